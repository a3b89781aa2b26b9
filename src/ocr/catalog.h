// The model catalog rows and the lookups that pick a model file by its role.
// The catalog starts empty; while it holds no row for a role, the engine uses
// the built-in default file of that role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ocr {

struct CatalogEntry {
  std::string Task;
  std::string Name;
  std::string File;  // relative to the models folder, forward slashes
  std::string URL;
  std::string SHA256;
  int64_t SizeMB = 0;
  std::string Role;
  bool Deprecated = false;

  bool operator==(const CatalogEntry&) const = default;
};

// Replaces the process-wide catalog with a copy of `rows`.
void SetCatalog(const std::vector<CatalogEntry>& rows);

// The non-deprecated rows of `task` (exact match), in catalog order.
std::vector<CatalogEntry> catalogFor(std::string_view task);

// The File of the first row whose Role equals `role` exactly and whose File is
// not empty.
std::optional<std::string> FileForRole(const std::vector<CatalogEntry>& rows, std::string_view role);

// `a` when it is not empty, else `b`.
std::string pick(std::string_view a, std::string_view b);

}  // namespace ocr
