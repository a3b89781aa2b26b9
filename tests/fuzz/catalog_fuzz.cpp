// Catalog rows as the heartbeat answer carries them ("model_specs"), through
// what the agent loop does with them: each row becomes a catalog entry, the
// catalog is installed and every task's rows and downloads are looked up.
// No file the catalog hands out may leave the models folder.
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "fuzz_target.h"
#include "node/catalog_sink.h"
#include "node/protocol_records.h"
#include "modelfiles/catalog.h"

namespace {

void checkInside(const std::string& file) {
  fuzzCheck(ocr::safeCatalogFile(file), "only safe files are handed out");
  auto joined = corvel::safeJoin("/models", file);
  fuzzCheck(joined.has_value(), "a safe file joins under the models folder");
  fuzzCheck(joined->parent_path() == "/models" || joined->string().starts_with("/models/"),
            "a joined file stays in the models folder");
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string body = "{\"model_specs\":";
  body.append(fuzzText(data, size));
  body += "}";
  auto a = node::decodeHeartbeatResponse(body);
  if (!a) return 0;

  std::vector<ocr::CatalogEntry> rows;
  std::set<std::string> tasks;
  for (const auto& spec : a->ModelSpecs) {
    rows.push_back(node::toCatalogEntry(spec));
    tasks.insert(spec.Task);
    if (auto why = ocr::catalogFileRefusal(spec.File)) {
      fuzzCheck(!why->empty() && !ocr::safeCatalogFile(spec.File), "a refusal has a reason");
    }
  }
  ocr::SetCatalog(rows);
  for (const auto& task : tasks) {
    for (const auto& e : ocr::catalogFor(task)) checkInside(e.File);
    (void)ocr::refusedFor(task);
    (void)ocr::requiredRoles(task);
    for (const auto& asset : ocr::effectiveTaskAssets(task, {})) checkInside(asset.rel);
  }
  ocr::SetCatalog({});
  return 0;
}
