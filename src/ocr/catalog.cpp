/*
 * Keeps the installed catalog rows in one process-wide store behind a read-write lock. SetCatalog
 * replaces them whole under the exclusive lock, and the lookups copy matching rows out under a
 * shared lock.
 */
#include "ocr/catalog.h"

#include <mutex>
#include <shared_mutex>

namespace ocr {

namespace {

struct catalogStore {
  std::shared_mutex mu;
  std::vector<CatalogEntry> rows;
};

catalogStore& store() {
  // Created on first use and never deleted.
  static catalogStore* s = new catalogStore();
  return *s;
}

}  // namespace

void SetCatalog(const std::vector<CatalogEntry>& rows) {
  // The copy is made before the lock, so the exclusive lock covers only the move.
  std::vector<CatalogEntry> copy = rows;
  auto& s = store();
  std::unique_lock lock(s.mu);
  s.rows = std::move(copy);
}

std::vector<CatalogEntry> catalogFor(std::string_view task) {
  auto& s = store();
  std::shared_lock lock(s.mu);
  std::vector<CatalogEntry> out;
  for (const auto& r : s.rows) {
    if (r.Task == task && !r.Deprecated) out.push_back(r);
  }
  return out;
}

std::optional<std::string> FileForRole(const std::vector<CatalogEntry>& rows, std::string_view role) {
  for (const auto& r : rows) {
    if (r.Role == role && !r.File.empty()) return r.File;
  }
  return std::nullopt;
}

std::string pick(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

}  // namespace ocr
