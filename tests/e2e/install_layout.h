// A copy of the built program in a folder of its own, laid out as the
// installer, a portable unpacking or a lone download leaves it.
#pragma once

#include <filesystem>
#include <string>

#include "e2e/node_harness.h"
#include "support/temp_dir.h"

namespace e2e {

enum class layoutKind { installed, portable, lone };

struct CopiedProgram {
  testsupport::TempDir dir;
  std::filesystem::path exe = dir.path() / "corvel";

  explicit CopiedProgram(layoutKind kind) {
    namespace fs = std::filesystem;
    fs::copy_file(kBinary, exe);
    if (kind == layoutKind::installed) testsupport::writeAll(dir.path() / "unins000.exe", "");
    if (kind == layoutKind::portable) fs::create_directories(dir.path() / "models");
  }
};

}  // namespace e2e
