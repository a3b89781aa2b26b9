// The helper programs and fixtures that the build puts beside a test
// program: their paths.
#pragma once

#include <filesystem>
#include <string>

#include "common/windows_text.h"
#include "platform/platform.h"

namespace testsupport {

// `name` (forward slashes allowed) in the folder of the running test.
inline std::filesystem::path besideTest(const std::string& name) {
  return std::filesystem::path(corvel::win::widen(platform::executablePath())).parent_path() / corvel::win::widen(name);
}

}  // namespace testsupport
