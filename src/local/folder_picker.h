// The folder window behind the dashboard's Browse button: POST /library/pick
// asks the owner for a folder on this computer and answers its path. One
// window at a time; a window whose caller went away is closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "local/libraries.h"
#include "platform/desktop.h"

namespace local {

inline constexpr std::size_t kPickBodyBytes = 4096;
inline constexpr std::size_t kPickTitleBytes = 120;
inline constexpr std::string_view kPickDefaultTitle = "Choose a folder";

// The title shown: trimmed; kPickDefaultTitle when that is empty, longer
// than 120 bytes, or holds CR, LF, a double or single quote, a backquote or
// "$".
std::string pickTitle(std::string_view requested);

// POST /library/pick (the route table has checked the caller and method).
// Body {"start": folder, "title": text}, read through 4,096 bytes; a bad
// body counts as empty fields. Answers {"path": cleaned folder},
// {"cancelled": true}, 409 while another window is open, 501 when no window
// can be shown here, 500 when it failed. The start folder is used only when
// it is on this computer's own drives (isLocalDrivePath, checked before it is
// looked at); a chosen folder that is not answers the library route's 400
// "not_local".
corvel::http::Handler libraryPickHandler(std::shared_ptr<platform::desktop> desktop,
                                         networkDriveQuery networkDrive = platform::onNetworkDrive);

}  // namespace local
