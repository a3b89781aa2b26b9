// The texts that name this build, and the start-up lines that use them.
#pragma once

#include <string>
#include <vector>

#include "models/device.h"

namespace node {

// The program's version, "0.2.2" in this build: the project's version, or the
// CORVEL_VERSION cache variable. It is compiled in one file of its own
// (agent_version.cpp), so that another version of the same program costs one
// compile and one link.
extern const char kAgentVersion[];

// " <first 12 characters of the revision>[-dirty]", or empty.
std::string vcsSuffix(const std::string& revision, bool modified);
// "Lumora Corvel 0.2.2 (linux/amd64, gcc12.2.0 0123456789ab)".
std::string versionString();

// The four banner lines: empty, name and version, runtime, empty.
void banner(const std::string& executionProvider);

// "agent: detected N device(s):" and one line per device.
void logDevices(const std::vector<models::AIMachineDevice>& devices);

// Opens a file or address with the desktop's default handler; an empty path
// does nothing; failures are ignored.
void openPath(const std::string& path);

}  // namespace node
