// The texts that name this build, and the start-up lines that use them.
#pragma once

#include <string>
#include <vector>

#include "models/device.h"

namespace node {

inline constexpr const char* kAgentVersion = "0.2.2";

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
