// Files compiled into the program: a path relative to the tree's root and
// the file's bytes.
#pragma once

#include <span>
#include <string_view>

namespace local {

struct embeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// The dashboard's built files (web/dist), generated at build time.
std::span<const embeddedFile> dashboardBundle();

}  // namespace local
