// The status document's JSON form and the folders-off sentences.
#include "node/node_state.h"

namespace node {

// An empty code gives an empty sentence, which callers use to leave folders_off_why out. Three
// known codes have their own wording, and any other non-empty code gets the general sentence, so
// an unknown code still shows something.
std::string foldersOffSentence(std::string_view code) {
  if (code.empty()) return {};
  if (code == "offline") return "Corvel can't reach Lumora right now, so folders can't be opened from here.";
  if (code == "off_network") {
    return "This computer isn't on Lumora's network right now, so folders can't be opened from here. It comes "
           "back by itself when you're on that network again (a VPN into it counts).";
  }
  if (code == "no_permission") return "Your Lumora account can't manage files, so folders can't be opened from here.";
  return "Folders can't be opened from here right now.";
}

// task and seconds are always written, even as "" and 0. node_id, label and error appear only when
// non-empty, so a unit that succeeded has no error key.
void workDoneJSON::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  if (!nodeID.empty()) w.field("node_id", nodeID);
  w.field("task", task);
  if (!label.empty()) w.field("label", label);
  w.key("seconds").number(seconds);
  if (!error.empty()) w.field("error", error);
  w.endObject();
}

// Unlike a finished unit, task is also left out when empty. With no current unit the object holds
// only seconds as 0, plus recent when there is any.
void workJSON::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  if (!nodeID.empty()) w.field("node_id", nodeID);
  if (!task.empty()) w.field("task", task);
  if (!label.empty()) w.field("label", label);
  w.key("seconds").number(seconds);
  if (!recent.empty()) {
    w.key("recent").beginArray();
    for (const auto& r : recent) r.writeJson(w);
    w.endArray();
  }
  w.endObject();
}

void modelDLJSON::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  w.field("done", done);
  w.field("total", total);
  w.field("name", name);
  if (!task.empty()) w.field("task", task);
  w.field("bytes", bytes);
  w.field("bytes_total", bytesTotal);
  w.field("rate_bps", rateBps);
  w.field("eta_seconds", etaSeconds);
  w.endObject();
}

void claimsPausedJSON::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  w.field("reason", reason);
  w.field("failures", failures);
  w.key("seconds_left").number(secondsLeft);
  w.endObject();
}

void resultOutboxJSON::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  w.field("count", count);
  w.field("bytes", bytes);
  w.key("oldest_seconds").number(oldestSeconds);
  w.endObject();
}

// section splices a provider's already-encoded value in with raw, unquoted and unchecked here.
// text writes a string only when non-empty. The engine, devices, stats, gpu and work entries are
// always present.
void statusJSON::writeJson(corvel::json::Writer& w) const {
  auto section = [&w](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.key(key).raw(*v);
  };
  auto text = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.field(key, v);
  };

  w.beginObject();
  w.field("app", app);
  w.field("version", version);
  w.field("conn", conn);
  text("code", code);
  text("server", server);
  text("reason", reason);

  w.key("engine").beginObject();
  w.field("ready", engineReady);
  w.field("runtime", runtime);
  text("error", engineErr);
  w.endObject();

  // A null device pointer and an empty list both give [].
  w.key("devices").beginArray();
  if (devices) {
    for (const auto& d : *devices) d.writeJson(w);
  }
  w.endArray();

  w.key("stats").beginObject();
  w.field("served", served);
  w.field("in_flight", inFlight);
  text("last_error", lastErr);
  w.endObject();

  w.key("gpu").beginObject();
  w.field("installing", gpu.installing);
  w.field("step", gpu.step);
  w.field("total", gpu.total);
  w.field("label", gpu.label);
  w.endObject();

  section("schedules", schedules);
  section("tasks", tasks);
  section("engines", engines);
  section("models", models);
  // Written as an array of strings only when at least one task is disabled.
  if (!disabledTasks.empty()) {
    w.key("disabled_tasks").beginArray();
    for (const auto& t : disabledTasks) w.string(t);
    w.endArray();
  }
  // These blocks appear only when the optional holds a value.
  if (modelDownload) {
    w.key("model_download");
    modelDownload->writeJson(w);
  }
  section("libraries", libraries);
  text("folders_off", foldersOff);
  text("folders_off_why", foldersOffWhy);
  text("machine_id", machineID);
  section("nodes", nodes);
  section("capabilities", capabilities);
  text("variant", variant);
  if (claimsPaused) {
    w.key("claims_paused");
    claimsPaused->writeJson(w);
  }
  if (resultOutbox) {
    w.key("results_outbox");
    resultOutbox->writeJson(w);
  }
  w.key("work");
  work.writeJson(w);
  w.endObject();
}

// A fresh writer builds the compact text, and whatever finish reports is returned, so a failed
// write comes back as an error instead of partial text.
corvel::Result<std::string> statusJSON::encode() const {
  corvel::json::Writer w;
  writeJson(w);
  return std::move(w).finish();
}

}  // namespace node
