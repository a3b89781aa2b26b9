// Writing the node's records in the exact form the server reads.
#include "node/protocol_records.h"

#include <utility>

namespace node {

using corvel::json::Writer;

namespace {

void writeStringList(Writer& w, const std::vector<std::string>& l) {
  w.beginArray();
  for (const auto& s : l) w.string(s);
  w.endArray();
}

void writeOptInt(Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) {
    w.integer(*v);
  } else {
    w.null();
  }
}

void writeBoolMap(Writer& w, const std::map<std::string, bool>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.field(k, v);
  w.endObject();
}

}  // namespace

std::string encodeHeartbeatReport(const heartbeatReport& r) {
  Writer w;
  w.beginObject();
  w.field("os", r.OS);
  w.field("agent_version", r.AgentVersion);
  if (!r.IP.empty()) w.field("ip", r.IP);
  w.key("devices").beginArray();
  for (const auto& d : r.Devices) d.writeJson(w);
  w.endArray();
  if (r.Install) {
    const installReport& i = *r.Install;
    w.key("install").beginObject();
    w.field("installing", i.Installing).field("step", i.Step).field("total", i.Total).field("label", i.Label);
    w.endObject();
  }
  if (r.ModelDownload) {
    const modelDownloadReport& m = *r.ModelDownload;
    w.key("model_download").beginObject();
    w.field("name", m.Name).field("done", m.Done).field("total", m.Total);
    w.field("bytes", m.Bytes).field("bytes_total", m.BytesTotal);
    w.field("rate_bps", m.RateBps).field("eta_seconds", m.EtaSeconds);
    w.endObject();
  }
  w.key("engine").beginObject();
  w.field("ready", r.Engine.Ready).field("runtime", r.Engine.Runtime);
  if (!r.Engine.Error.empty()) w.field("error", r.Engine.Error);
  w.endObject();
  w.key("stats").beginObject();
  w.field("served", r.Stats.Served).field("in_flight", r.Stats.InFlight);
  w.endObject();
  if (!r.GPUVariant.empty()) w.field("gpu_variant", r.GPUVariant);
  if (!r.AvailableVariants.empty()) {
    w.key("available_variants");
    writeStringList(w, r.AvailableVariants);
  }
  if (!r.Capabilities.empty()) {
    w.key("capabilities");
    writeStringList(w, r.Capabilities);
  }
  if (!r.Resident.empty()) {
    w.key("resident");
    writeBoolMap(w, r.Resident);
  }
  if (!r.TaskAllow.empty()) {
    w.key("task_allow").beginObject();
    for (const auto& [k, v] : r.TaskAllow) {
      w.key(k);
      writeStringList(w, v);
    }
    w.endObject();
  }
  if (!r.TaskOwned.empty()) {
    w.key("task_owned");
    writeBoolMap(w, r.TaskOwned);
  }
  if (!r.TaskEvents.empty()) {
    w.key("task_events").beginArray();
    for (const auto& e : r.TaskEvents) {
      w.beginObject().field("node_id", e.NodeID).field("task", e.Task).field("on", e.On).endObject();
    }
    w.endArray();
  }
  w.key("carrier").beginObject();
  w.field("on", r.Carrier.On).field("calls_hour", r.Carrier.CallsHour);
  if (!r.Carrier.KeyID.empty()) w.field("key_id", r.Carrier.KeyID);
  w.endObject();
  w.endObject();
  // Strings, integers and booleans only: nothing can fail.
  return std::move(w).finish().value_or(std::string());
}

void nodeDirective::writeJson(Writer& w) const {
  w.beginObject();
  w.field("node_id", NodeID);
  w.field("name", Name);
  writeOptInt(w, "device_index", DeviceIndex);
  w.field("device_kind", DeviceKind);
  w.field("may_serve", MayServe);
  w.field("reason", Reason);
  w.field("schedule", Schedule);
  w.field("enabled", Enabled);
  w.field("admin_disabled", AdminDisabled);
  w.field("connection_scope", ConnectionScope);
  writeOptInt(w, "vram_mb", VramMB);
  w.field("gpu", GPU);
  writeOptInt(w, "max_pages_per_day", MaxPagesPerDay);
  writeOptInt(w, "max_archives_per_day", MaxArchivesPerDay);
  w.field("pages_used", PagesUsed);
  w.field("archives_used", ArchivesUsed);
  w.key("allowed_tasks");
  writeStringList(w, AllowedTasks);
  w.endObject();
}

void modelSpec::writeJson(Writer& w) const {
  w.beginObject();
  w.field("task", Task).field("name", Name).field("file", File).field("url", URL).field("sha256", SHA256);
  w.field("size_mb", SizeMB).field("role", Role).field("deprecated", Deprecated);
  w.endObject();
}

void serverLook::writeJson(Writer& w) const {
  w.beginObject();
  w.key("vars").beginObject();
  for (const auto& [k, v] : Vars) w.field(k, v);
  w.endObject();
  w.key("classes");
  writeStringList(w, Classes);
  w.field("at", At);
  w.endObject();
}

std::string encodeHeartbeatResponse(const heartbeatResponse& r) {
  Writer w;
  w.beginObject();
  w.field("machine_id", r.MachineID);
  w.key("nodes").beginArray();
  for (const auto& n : r.Nodes) n.writeJson(w);
  w.endArray();
  w.field("preferred_variant", r.PreferredVariant);
  w.key("look");
  if (r.Look) {
    r.Look->writeJson(w);
  } else {
    w.null();
  }
  w.key("model_specs").beginArray();
  for (const auto& m : r.ModelSpecs) m.writeJson(w);
  w.endArray();
  w.key("prefetch_tasks");
  writeStringList(w, r.PrefetchTasks);
  w.key("libraries");
  writeStringList(w, r.Libraries);
  w.field("comic_vine_key", r.ComicVineKey);
  w.field("takes_comic_vine_key", r.TakesComicVineKey);
  w.field("folders_off", r.FoldersOff);
  w.field("node_id", r.NodeID);
  w.field("name", r.Name);
  w.field("may_serve", r.MayServe);
  w.field("reason", r.Reason);
  w.endObject();
  return std::move(w).finish().value_or(std::string());
}

corvel::Result<std::string> encodeClaimResponse(const claimResponse& c) {
  Writer w;
  w.beginObject();
  w.field("work_id", c.WorkID).field("task", c.Task).field("text", c.Text);
  w.key("token_ids").beginArray();
  for (std::int64_t id : c.TokenIDs) w.integer(id);
  w.endArray();
  w.field("mime", c.Mime).field("image_base64", c.ImageBase64).field("rtl", c.RTL);
  w.key("box").beginArray();
  for (double v : c.Box) w.number(v);
  w.endArray();
  w.field("label", c.Label);
  w.endObject();
  return std::move(w).finish();
}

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
    case resultBody::Kind::error:
      w.field("error", r.Error);
      break;
  }
  w.endObject();
  return std::move(w).finish();
}

}  // namespace node
