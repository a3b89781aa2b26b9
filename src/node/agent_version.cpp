// The one definition of the program's version (node/version.h declares it;
// CORVEL_AGENT_VERSION comes from the build). The header is not included, so
// that this file builds with nothing but the compiler.
namespace node {

extern const char kAgentVersion[];
const char kAgentVersion[] = CORVEL_AGENT_VERSION;

}  // namespace node
