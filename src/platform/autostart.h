// Starting the node headless when the user signs in.
//
// On Linux this is an XDG autostart entry: the desktop entry file
// "lumora-corvel.desktop" in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), whose Exec line
// runs the executable with --service. On Windows it is the value
// "Lumora Corvel" of the per-user Run key
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Run), read and written
// through `reg`; there `file` below is not used, and autostartEntry is the
// value's data.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// The entry's file name.
inline constexpr std::string_view autostartFileName = "lumora-corvel.desktop";

// The entry's path for this user; empty when there is neither an absolute
// XDG_CONFIG_HOME nor a HOME. Windows: the Run key and the value's name.
std::string autostartFile();

// One argument of an Exec line, quoted by the Desktop Entry rules: in double
// quotes, with '"', '`', '$' and '\' escaped by a backslash, '%' written
// "%%", and then every backslash doubled as the string escaping of a value
// asks. An argument with a control character (a line break would end the
// entry's line) cannot be written and fails.
corvel::Result<std::string> desktopExecArg(std::string_view arg);

// The whole entry that starts `exePath` with --service. Windows: the Run
// value's data, "\"<exePath>\" --service" (a path with a double quote or a
// control character fails).
corvel::Result<std::string> autostartEntry(std::string_view exePath);

// Whether the entry file exists at `file`.
bool autostartEnabled(const std::string& file);

// on: writes the entry for `exePath` to `file` (the folder is made when
// missing; the file replaced atomically). off: removes the file; nothing to
// remove is a success.
corvel::Status setAutostart(const std::string& file, bool on, std::string_view exePath);

}  // namespace platform
