// Where the node keeps its files when the command line does not say: beside
// the executable (portable layout), else in the per-user data folder, else in
// the working folder.
#pragma once

#include <string>
#include <utility>

namespace node {

inline constexpr const char* kProductName = "Lumora Corvel";
inline constexpr const char* kModelsName = "models";
inline constexpr const char* kConfigName = "node.config";
inline constexpr const char* kLogName = "corvel.log";

// The per-user data folder joined with "Lumora Corvel"; empty when there is
// no per-user data folder. Not created.
std::string userDataDir();

// The executable's folder joined with `name`, and whether something of that
// name exists there; ("", false) when nothing is there or the executable's
// path is unknown.
std::pair<std::string, bool> besideBinary(const std::string& name);

std::string defaultModelsDir();
std::string defaultConfigPath();

}  // namespace node
