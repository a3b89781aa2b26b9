// The JSON records exchanged with the paired Lumora server's node interface:
// the heartbeat report and its answer, the work unit of a claim and the
// result body of a finished unit.
//
// Each record lists its fields once, in wire order, in a static
// `fields(self, visit)`: visit(key, member, marks). The writer and the
// decoder both walk that list.
//
// Writers produce the exact bytes the server expects: keys in field order,
// maps sorted by key, fields marked kOmitEmpty omitted when empty, an absent
// optional otherwise written as null.
// Decoders take the first JSON value of the text, ignore keys that name no
// field, match keys without regard to ASCII case when no key matches
// exactly, read null as "leave the field empty", and fail on a value of the
// wrong type with Go's wording ("json: cannot unmarshal string into Go
// struct field heartbeatResponse.nodes of type []main.nodeDirective").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "models/device.h"
#include "models/ocr_region.h"
#include "node/config.h"  // taskEvent
#include "node/record_writer.h"  // fieldMark

namespace node {

// ---- Heartbeat report (the node's side) ----

// The default engine's state.
struct engineReport {
  bool Ready = false;
  std::string Runtime;
  std::string Error;  // left out when empty
  bool operator==(const engineReport&) const = default;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("ready", s.Ready);
    v("runtime", s.Runtime);
    v("error", s.Error, kOmitEmpty);
  }
};

// Work counters.
struct statsReport {
  std::int64_t Served = 0;    // units finished since start
  std::int64_t InFlight = 0;  // units running
  bool operator==(const statsReport&) const = default;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("served", s.Served);
    v("in_flight", s.InFlight);
  }
};

// Progress of a running GPU runtime installation.
struct installReport {
  bool Installing = true;
  int Step = 0;
  int Total = 0;
  std::string Label;
  bool operator==(const installReport&) const = default;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("installing", s.Installing);
    v("step", s.Step);
    v("total", s.Total);
    v("label", s.Label);
  }
};

// Progress of a running model download.
struct modelDownloadReport {
  std::string Name;
  int Done = 0;
  int Total = 0;
  std::int64_t Bytes = 0;
  std::int64_t BytesTotal = 0;
  std::int64_t RateBps = 0;
  std::int64_t EtaSeconds = 0;
  bool operator==(const modelDownloadReport&) const = default;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("name", s.Name);
    v("done", s.Done);
    v("total", s.Total);
    v("bytes", s.Bytes);
    v("bytes_total", s.BytesTotal);
    v("rate_bps", s.RateBps);
    v("eta_seconds", s.EtaSeconds);
  }
};

// The Comic Vine carrier's state.
struct carrierReport {
  bool On = false;
  std::int64_t CallsHour = 0;
  std::string KeyID;  // left out when empty
  bool operator==(const carrierReport&) const = default;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("on", s.On);
    v("calls_hour", s.CallsHour);
    v("key_id", s.KeyID, kOmitEmpty);
  }
};

// The body of a heartbeat. Keys in this order; the optional ones are left
// out when empty (Install and ModelDownload when absent).
struct heartbeatReport {
  std::string OS;  // the platform word (platform::osName())
  std::string AgentVersion;
  std::string IP;
  std::vector<models::AIMachineDevice> Devices;
  std::optional<installReport> Install;
  std::optional<modelDownloadReport> ModelDownload;
  engineReport Engine;
  statsReport Stats;
  std::string GPUVariant;
  std::vector<std::string> AvailableVariants;
  std::vector<std::string> Capabilities;
  std::map<std::string, bool> Resident;  // engine key -> loaded
  std::map<std::string, std::vector<std::string>> TaskAllow;
  std::map<std::string, bool> TaskOwned;
  std::vector<taskEvent> TaskEvents;
  carrierReport Carrier;

  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("os", s.OS);
    v("agent_version", s.AgentVersion);
    v("ip", s.IP, kOmitEmpty);
    v("devices", s.Devices);
    v("install", s.Install, kOmitEmpty);
    v("model_download", s.ModelDownload, kOmitEmpty);
    v("engine", s.Engine);
    v("stats", s.Stats);
    v("gpu_variant", s.GPUVariant, kOmitEmpty);
    v("available_variants", s.AvailableVariants, kOmitEmpty);
    v("capabilities", s.Capabilities, kOmitEmpty);
    v("resident", s.Resident, kOmitEmpty);
    v("task_allow", s.TaskAllow, kOmitEmpty);
    v("task_owned", s.TaskOwned, kOmitEmpty);
    v("task_events", s.TaskEvents, kOmitEmpty);
    v("carrier", s.Carrier);
  }
};

// The report as one compact JSON document (no line feed). It holds no
// floating-point value, so encoding cannot fail.
std::string encodeHeartbeatReport(const heartbeatReport& r);

// ---- Heartbeat answer (the server's side) ----

// One node the server keeps for this machine.
struct nodeDirective {
  std::string NodeID;
  std::string Name;
  std::optional<std::int64_t> DeviceIndex;  // null reads as 0 (derefInt)
  std::string DeviceKind;                   // "gpu" or "cpu"
  bool MayServe = false;
  std::string Reason;
  std::string Schedule;  // proposed serving hours
  bool Enabled = false;
  bool AdminDisabled = false;
  std::string ConnectionScope;
  std::optional<std::int64_t> VramMB;
  std::string GPU;
  std::optional<std::int64_t> MaxPagesPerDay;
  std::optional<std::int64_t> MaxArchivesPerDay;
  std::int64_t PagesUsed = 0;
  std::int64_t ArchivesUsed = 0;
  std::vector<std::string> AllowedTasks;  // absent reads as empty

  bool operator==(const nodeDirective&) const = default;
  static constexpr std::string_view goName = "nodeDirective";
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("node_id", s.NodeID);
    v("name", s.Name);
    v("device_index", s.DeviceIndex);
    v("device_kind", s.DeviceKind);
    v("may_serve", s.MayServe);
    v("reason", s.Reason);
    v("schedule", s.Schedule);
    v("enabled", s.Enabled);
    v("admin_disabled", s.AdminDisabled);
    v("connection_scope", s.ConnectionScope);
    v("vram_mb", s.VramMB);
    v("gpu", s.GPU);
    v("max_pages_per_day", s.MaxPagesPerDay);
    v("max_archives_per_day", s.MaxArchivesPerDay);
    v("pages_used", s.PagesUsed, kGoInt);
    v("archives_used", s.ArchivesUsed, kGoInt);
    v("allowed_tasks", s.AllowedTasks);
  }

  // Every key, in field order; absent integers as null, an empty task list
  // as [] (the status document shows the record this way).
  void writeJson(corvel::json::Writer& w) const;
};

// A pointer-like integer read as 0 when absent.
inline std::int64_t derefInt(const std::optional<std::int64_t>& v) { return v.value_or(0); }

// One row of the server's model catalog ("model_specs"); the agent loop turns
// it into an ocr::CatalogEntry with the same eight values.
struct modelSpec {
  std::string Task;
  std::string Name;
  std::string File;
  std::string URL;
  std::string SHA256;
  std::int64_t SizeMB = 0;
  std::string Role;
  bool Deprecated = false;

  bool operator==(const modelSpec&) const = default;
  static constexpr std::string_view goName = "modelSpec";
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("task", s.Task);
    v("name", s.Name);
    v("file", s.File);
    v("url", s.URL);
    v("sha256", s.SHA256);
    v("size_mb", s.SizeMB);
    v("role", s.Role);
    v("deprecated", s.Deprecated);
  }
  void writeJson(corvel::json::Writer& w) const;
};

// The dashboard look the server sends.
struct serverLook {
  std::map<std::string, std::string> Vars;  // CSS custom properties
  std::vector<std::string> Classes;
  std::string At;  // the server's version stamp

  bool operator==(const serverLook&) const = default;
  static constexpr std::string_view goName = "serverLook";
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("vars", s.Vars);
    v("classes", s.Classes);
    v("at", s.At);
  }
  void writeJson(corvel::json::Writer& w) const;
};

// The answer of a good heartbeat.
struct heartbeatResponse {
  std::string MachineID;
  std::vector<nodeDirective> Nodes;
  std::string PreferredVariant;
  std::optional<serverLook> Look;  // absent or null -> none
  std::vector<modelSpec> ModelSpecs;
  std::vector<std::string> PrefetchTasks;
  std::vector<std::string> Libraries;
  std::string ComicVineKey;
  bool TakesComicVineKey = false;
  std::string FoldersOff;
  // Accepted and ignored by the node (still type-checked).
  std::string NodeID;
  std::string Name;
  bool MayServe = false;
  std::string Reason;

  bool operator==(const heartbeatResponse&) const = default;
  static constexpr std::string_view goName = "heartbeatResponse";
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("machine_id", s.MachineID);
    v("nodes", s.Nodes);
    v("preferred_variant", s.PreferredVariant);
    v("look", s.Look);
    v("model_specs", s.ModelSpecs);
    v("prefetch_tasks", s.PrefetchTasks);
    v("libraries", s.Libraries);
    v("comic_vine_key", s.ComicVineKey);
    v("takes_comic_vine_key", s.TakesComicVineKey);
    v("folders_off", s.FoldersOff);
    v("node_id", s.NodeID);
    v("name", s.Name);
    v("may_serve", s.MayServe);
    v("reason", s.Reason);
  }
};

// Decodes the first JSON value of `body`. A top-level null is an empty
// answer.
corvel::Result<heartbeatResponse> decodeHeartbeatResponse(std::string_view body);

// Every key in field order ("look" null when absent); for the tests' fake
// server.
std::string encodeHeartbeatResponse(const heartbeatResponse& r);

// ---- Claim answer: one work unit ----

struct claimResponse {
  std::string WorkID;
  std::string Task;                    // empty means "ocr"
  std::string Text;                    // of an "embed_text" unit
  std::vector<std::int64_t> TokenIDs;  // of an "embed_text" unit
  std::string Mime;                    // not used
  std::string ImageBase64;             // standard base64 with padding
  bool RTL = false;
  // An "outline" unit's box: left, top, width, height in page fractions.
  // Read as Go reads a fixed array: extra numbers ignored, missing ones 0.
  std::array<double, 4> Box{};
  std::string Label;

  bool operator==(const claimResponse&) const = default;
  static constexpr std::string_view goName = "claimResponse";
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("work_id", s.WorkID);
    v("task", s.Task);
    v("text", s.Text);
    v("token_ids", s.TokenIDs);
    v("mime", s.Mime);
    v("image_base64", s.ImageBase64);
    v("rtl", s.RTL);
    v("box", s.Box);
    v("label", s.Label);
  }
};

// Decodes the first JSON value of `body`; the decoder's error as it is.
corvel::Result<claimResponse> decodeClaimResponse(std::string_view body);

// Every key in field order; for the tests' fake server. Fails on a box
// number that is NaN or infinite.
corvel::Result<std::string> encodeClaimResponse(const claimResponse& c);

// ---- Result body: the outcome of one unit ----

// One outline point: x, y in page fractions.
using polygonPoint = std::array<double, 2>;

// {"work_id": ..., and exactly one of "regions", "embedding", "polygon",
// "error"}. The chosen key is written even when its list is empty.
struct resultBody {
  enum class Kind { regions, embedding, polygon, error };

  std::string WorkID;
  Kind kind = Kind::error;
  std::vector<models::OCRRegion> Regions;
  std::vector<float> Embedding;
  std::vector<polygonPoint> Polygon;
  std::string Error;

  static resultBody regions(std::string workID, std::vector<models::OCRRegion> v);
  static resultBody embedding(std::string workID, std::vector<float> v);
  static resultBody polygon(std::string workID, std::vector<polygonPoint> v);
  static resultBody error(std::string workID, std::string text);
};

// Embeddings in float32 shortest form (0.1f -> 0.1, 1e-7f -> 1e-7). Fails
// on a NaN or infinite number.
corvel::Result<std::string> encodeResultBody(const resultBody& r);

}  // namespace node
