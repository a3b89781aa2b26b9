// The Windows shell as the desktop facilities use it: Explorer, the folder
// window's PowerShell script, the default handler of a web address or file
// (internal to the Windows platform files and their tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/capture.h"

namespace platform::windows {

// runCapture with "NAME=value" entries laid over the inherited environment.
corvel::Result<Captured> runCaptureWith(const std::vector<std::string>& argv, const CaptureOptions& opts,
                                        const std::vector<std::string>& extraEnv);

// Explorer's whole command line for showing `path` (absolute, UTF-8; "/"
// read as "\"): explorer.exe /select,"<path>" for a file (its folder opens
// with the file selected), explorer.exe "<path>" for a folder. Explorer reads
// its command line itself, so the path goes in double quotes as it is; a
// path holding a double quote or a control character (no Windows path does)
// or an empty one is refused.
corvel::Result<std::wstring> revealCommandLine(std::string_view path, bool isFolder);

// The folder window's PowerShell script (UTF-8 source text).
std::string_view folderPickerScript();

// The folder window's command: powershell.exe with -EncodedCommand and the
// script as UTF-16LE in standard base64.
std::vector<std::string> folderPickerCommand();

// The address that the default handler is given for `target`: a web address
// (http:, https:) as it is, an absolute path as a file URI
// (C:\a b\x.log -> file:///C:/a%20b/x.log). Refused: anything else, and
// text with a double quote, a blank or a control character (it would not
// reach the handler as one piece).
corvel::Result<std::string> handlerTarget(std::string_view target);

}  // namespace platform::windows
