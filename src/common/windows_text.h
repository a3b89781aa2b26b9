// Text at the edges of the Windows API (Windows build only): the program
// keeps UTF-8 everywhere and speaks UTF-16 to every call, and shows the
// system's own words for its error codes. Includes no system header.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvel::win {

// UTF-8 to UTF-16 and back. A byte sequence that is not UTF-8 (or a lone
// surrogate on the way back) becomes U+FFFD; nothing is dropped silently.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Windows error code (GetLastError), its first
// letter in lower case and without the final full stop, as Go shows it:
// "the system cannot find the file specified". Unknown codes read
// "Windows error <n>".
std::string errorText(unsigned long code);

// `n` random letters and digits, for names of new files and folders.
std::string randomNamePart(std::size_t n);

// "<op> <path>: <error text>", the Windows form of corvel::pathError.
Error pathError(std::string_view op, const std::filesystem::path& path, unsigned long code);

}  // namespace corvel::win
