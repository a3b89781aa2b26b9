// Writing the node's records in the exact form the server reads.
#include "node/protocol_records.h"

#include <utility>

namespace node {

using corvel::json::Writer;

using records::writeValue;

std::string encodeHeartbeatReport(const heartbeatReport& r) {
  Writer w;
  writeValue(w, r);
  // Strings, integers and booleans only: nothing can fail.
  return std::move(w).finish().value_or(std::string());
}

// These records have a field list, so writeValue takes its field-list branch for them and does not
// call back into writeJson.
void nodeDirective::writeJson(Writer& w) const { writeValue(w, *this); }

void modelSpec::writeJson(Writer& w) const { writeValue(w, *this); }

void serverLook::writeJson(Writer& w) const { writeValue(w, *this); }

// Falls back to an empty string if the writer fails.
std::string encodeHeartbeatResponse(const heartbeatResponse& r) {
  Writer w;
  writeValue(w, r);
  return std::move(w).finish().value_or(std::string());
}

// Box holds doubles, so the writer's failure is returned as it is rather than replaced with an
// empty string.
corvel::Result<std::string> encodeClaimResponse(const claimResponse& c) {
  Writer w;
  writeValue(w, c);
  return std::move(w).finish();
}

// Each factory sets `kind` together with the one member that encodeResultBody writes for that
// kind; the other members stay empty.
resultBody resultBody::regions(std::string workID, std::vector<models::OCRRegion> v) {
  return {.WorkID = std::move(workID), .kind = Kind::regions, .Regions = std::move(v)};
}

resultBody resultBody::embedding(std::string workID, std::vector<float> v) {
  return {.WorkID = std::move(workID), .kind = Kind::embedding, .Embedding = std::move(v)};
}

resultBody resultBody::polygon(std::string workID, std::vector<polygonPoint> v) {
  return {.WorkID = std::move(workID), .kind = Kind::polygon, .Polygon = std::move(v)};
}

resultBody resultBody::error(std::string workID, std::string text) {
  return {.WorkID = std::move(workID), .kind = Kind::error, .Error = std::move(text)};
}

// Only the member chosen by `kind` is written after work_id, so a filled member of another kind
// never reaches the JSON. Each polygon point becomes a two-number array [x, y], and embedding
// values go through number32.
corvel::Result<std::string> encodeResultBody(const resultBody& r) {
  Writer w;
  w.beginObject();
  w.field("work_id", r.WorkID);
  switch (r.kind) {
    case resultBody::Kind::regions:
      w.key("regions").beginArray();
      for (const auto& region : r.Regions) region.writeJson(w);
      w.endArray();
      break;
    case resultBody::Kind::embedding:
      w.key("embedding").beginArray();
      for (float f : r.Embedding) w.number32(f);
      w.endArray();
      break;
    case resultBody::Kind::polygon:
      w.key("polygon").beginArray();
      for (const auto& p : r.Polygon) w.beginArray().number(p[0]).number(p[1]).endArray();
      w.endArray();
      break;
    case resultBody::Kind::error: w.field("error", r.Error); break;
  }
  w.endObject();
  return std::move(w).finish();
}

}  // namespace node
