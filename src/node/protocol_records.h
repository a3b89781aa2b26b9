// The JSON records exchanged with the paired Lumora server's node interface:
// the heartbeat report and its answer, the work unit of a claim and the
// result body of a finished unit.
//
// Writers produce the exact bytes the server expects: keys in field order,
// maps sorted by key, fields marked "left out when empty" omitted when empty.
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

namespace node {

// ---- Heartbeat report (the node's side) ----

// The default engine's state.
struct engineReport {
  bool Ready = false;
  std::string Runtime;
  std::string Error;  // left out when empty
  bool operator==(const engineReport&) const = default;
};

// Work counters.
struct statsReport {
  std::int64_t Served = 0;    // units finished since start
  std::int64_t InFlight = 0;  // units running
  bool operator==(const statsReport&) const = default;
};

// Progress of a running GPU runtime installation.
struct installReport {
  bool Installing = true;
  int Step = 0;
  int Total = 0;
  std::string Label;
  bool operator==(const installReport&) const = default;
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
};

// The Comic Vine carrier's state.
struct carrierReport {
  bool On = false;
  std::int64_t CallsHour = 0;
  std::string KeyID;  // left out when empty
  bool operator==(const carrierReport&) const = default;
};

// The body of a heartbeat. Keys in this order; the optional ones are left
// out when empty (Install and ModelDownload when absent).
struct heartbeatReport {
  std::string OS;            // "os": the platform word (platform::osName())
  std::string AgentVersion;  // "agent_version"
  std::string IP;            // "ip", left out when empty
  std::vector<models::AIMachineDevice> Devices;        // "devices", always written
  std::optional<installReport> Install;                // "install"
  std::optional<modelDownloadReport> ModelDownload;    // "model_download"
  engineReport Engine;                                 // "engine", always written
  statsReport Stats;                                   // "stats", always written
  std::string GPUVariant;                              // "gpu_variant"
  std::vector<std::string> AvailableVariants;          // "available_variants"
  std::vector<std::string> Capabilities;               // "capabilities"
  std::map<std::string, bool> Resident;                // "resident": engine key -> loaded
  std::map<std::string, std::vector<std::string>> TaskAllow;  // "task_allow"
  std::map<std::string, bool> TaskOwned;               // "task_owned"
  std::vector<taskEvent> TaskEvents;                   // "task_events"
  carrierReport Carrier;                               // "carrier", always written
};

// The report as one compact JSON document (no line feed). It holds no
// floating-point value, so encoding cannot fail.
std::string encodeHeartbeatReport(const heartbeatReport& r);

// ---- Heartbeat answer (the server's side) ----

// One node the server keeps for this machine.
struct nodeDirective {
  std::string NodeID;                  // "node_id"
  std::string Name;                    // "name"
  std::optional<std::int64_t> DeviceIndex;  // "device_index"; null reads as 0 (derefInt)
  std::string DeviceKind;              // "device_kind": "gpu" or "cpu"
  bool MayServe = false;               // "may_serve"
  std::string Reason;                  // "reason"
  std::string Schedule;                // "schedule": proposed serving hours
  bool Enabled = false;                // "enabled"
  bool AdminDisabled = false;          // "admin_disabled"
  std::string ConnectionScope;         // "connection_scope"
  std::optional<std::int64_t> VramMB;  // "vram_mb"
  std::string GPU;                     // "gpu"
  std::optional<std::int64_t> MaxPagesPerDay;     // "max_pages_per_day"
  std::optional<std::int64_t> MaxArchivesPerDay;  // "max_archives_per_day"
  std::int64_t PagesUsed = 0;          // "pages_used"
  std::int64_t ArchivesUsed = 0;       // "archives_used"
  std::vector<std::string> AllowedTasks;  // "allowed_tasks"; absent reads as empty

  bool operator==(const nodeDirective&) const = default;

  // Every key, in field order; absent integers as null, an empty task list
  // as [] (the status document shows the record this way).
  void writeJson(corvel::json::Writer& w) const;
};

// A pointer-like integer read as 0 when absent.
inline std::int64_t derefInt(const std::optional<std::int64_t>& v) { return v.value_or(0); }

// One row of the server's model catalog ("model_specs"); the agent loop turns
// it into an ocr::CatalogEntry with the same eight values.
struct modelSpec {
  std::string Task;    // "task"
  std::string Name;    // "name"
  std::string File;    // "file"
  std::string URL;     // "url"
  std::string SHA256;  // "sha256"
  std::int64_t SizeMB = 0;  // "size_mb"
  std::string Role;    // "role"
  bool Deprecated = false;  // "deprecated"

  bool operator==(const modelSpec&) const = default;
  void writeJson(corvel::json::Writer& w) const;
};

// The dashboard look the server sends.
struct serverLook {
  std::map<std::string, std::string> Vars;  // "vars": CSS custom properties
  std::vector<std::string> Classes;         // "classes"
  std::string At;                           // "at": the server's version stamp

  bool operator==(const serverLook&) const = default;
  void writeJson(corvel::json::Writer& w) const;
};

// The answer of a good heartbeat.
struct heartbeatResponse {
  std::string MachineID;                  // "machine_id"
  std::vector<nodeDirective> Nodes;       // "nodes"
  std::string PreferredVariant;           // "preferred_variant"
  std::optional<serverLook> Look;         // "look": absent or null -> none
  std::vector<modelSpec> ModelSpecs;      // "model_specs"
  std::vector<std::string> PrefetchTasks; // "prefetch_tasks"
  std::vector<std::string> Libraries;     // "libraries"
  std::string ComicVineKey;               // "comic_vine_key"
  bool TakesComicVineKey = false;         // "takes_comic_vine_key"
  std::string FoldersOff;                 // "folders_off"
  // Accepted and ignored by the node (still type-checked).
  std::string NodeID;                     // "node_id"
  std::string Name;                       // "name"
  bool MayServe = false;                  // "may_serve"
  std::string Reason;                     // "reason"

  bool operator==(const heartbeatResponse&) const = default;
};

// Decodes the first JSON value of `body`. A top-level null is an empty
// answer.
corvel::Result<heartbeatResponse> decodeHeartbeatResponse(std::string_view body);

// Every key in field order ("look" null when absent); for the tests' fake
// server.
std::string encodeHeartbeatResponse(const heartbeatResponse& r);

// ---- Claim answer: one work unit ----

struct claimResponse {
  std::string WorkID;                  // "work_id"
  std::string Task;                    // "task"; empty means "ocr"
  std::string Text;                    // "text" of an "embed_text" unit
  std::vector<std::int64_t> TokenIDs;  // "token_ids" of an "embed_text" unit
  std::string Mime;                    // "mime"; not used
  std::string ImageBase64;             // "image_base64": standard base64 with padding
  bool RTL = false;                    // "rtl"
  // "box" of an "outline" unit: left, top, width, height in page fractions.
  // Read as Go reads a fixed array: extra numbers ignored, missing ones 0.
  std::array<double, 4> Box{};
  std::string Label;                   // "label"

  bool operator==(const claimResponse&) const = default;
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
