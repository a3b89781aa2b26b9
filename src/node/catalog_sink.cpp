/*
 * This file adapts the node's catalog records to the process-wide ocr catalog. The agent loop's
 * catalog step installs rows and removes stale files through ocrCatalogSink. The status document
 * gets its "models" array from the ocr manifest, with each row marked resident or not from the
 * tasks the loaded engines hold.
 */
#include "node/catalog_sink.h"

#include "common/json.h"

namespace node {

ocr::CatalogEntry toCatalogEntry(const modelSpec& s) {
  return ocr::CatalogEntry{.Task = s.Task,
                           .Name = s.Name,
                           .File = s.File,
                           .URL = s.URL,
                           .SHA256 = s.SHA256,
                           .SizeMB = s.SizeMB,
                           .Role = s.Role,
                           .Deprecated = s.Deprecated};
}

void ocrCatalogSink::setCatalog(const std::vector<modelSpec>& rows) {
  std::vector<ocr::CatalogEntry> entries;
  entries.reserve(rows.size());
  for (const auto& r : rows) entries.push_back(toCatalogEntry(r));
  // The whole catalog is replaced in one call with the converted rows.
  ocr::SetCatalog(entries);
}

std::vector<std::string> ocrCatalogSink::gcStaleModels() {
  // Without an inUse callback an empty list goes in, so no file is kept on the grounds that it is
  // loaded.
  return ocr::GCStaleModels(modelsDir_, inUse_ ? inUse_() : std::vector<std::filesystem::path>{});
}

std::string modelRowsJson(const std::vector<ocr::ModelStatus>& rows, const residentModelSets& loaded) {
  corvel::json::Writer w;
  w.beginArray();
  for (const auto& r : rows) {
    w.beginObject();
    r.writeFields(w);
    // A row counts as resident only when its file is on disk and its task's set is loaded. A
    // loaded task whose file is missing shows false.
    w.field("resident", r.OnDisk && loaded.contains(r.Task));
    w.endObject();
  }
  w.endArray();
  auto text = std::move(w).finish();
  // If the writer fails, an empty string comes back, and the provider turns that into no section.
  return text ? std::move(*text) : std::string();
}

statusProvider modelsStatusProvider(std::filesystem::path modelsDir, std::function<residentModelSets()> loaded) {
  return [dir = std::move(modelsDir), loaded = std::move(loaded)](const statusInputs&) -> std::optional<std::string> {
    // The loaded sets are read once per document, not once per row.
    residentModelSets sets = loaded ? loaded() : residentModelSets{};
    std::string text = modelRowsJson(ocr::ModelManifest(dir), sets);
    if (text.empty()) return std::nullopt;
    return text;
  };
}

std::function<std::string(const std::string&)> catalogFileTask() {
  return [](const std::string& file) { return ocr::TaskForFile(file); };
}

}  // namespace node
