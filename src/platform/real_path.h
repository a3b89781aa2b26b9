// Where a path on this computer really leads: the real path of a file or
// folder with every link on the way resolved, and whether a drive is one the
// system reaches over the network.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace platform {

// realPath's refusal of a path that really leads to another computer.
extern const corvel::Error errNotOnThisComputer;

// The real path of an existing file or folder, as the system finds it: every
// link on the way resolved. On Windows the file is opened (attributes only,
// folders too) and the path is the handle's final name, without its "\\?\"
// prefix; a name on a network share ("\\?\UNC\...") is refused with
// errNotOnThisComputer. An error when nothing is there or it cannot be
// opened. Call it only with a path already known to be on a local drive: the
// path itself is opened.
corvel::Result<std::filesystem::path> realPath(const std::filesystem::path& path);

// Whether an absolute path's drive ("D:" of "D:\Comics") is one the system
// reaches over the network (a mapped network drive). Only the drive's kind
// is asked for, never the path. False for a path without a drive letter, and
// always on Linux, whose paths have no drives.
bool onNetworkDrive(std::string_view path);

}  // namespace platform
