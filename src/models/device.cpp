/*
 * Writes one device as a JSON object with all seven keys in field order, none left out.
 */
#include "models/device.h"

namespace models {

void AIMachineDevice::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  w.field("index", Index);
  w.field("name", Name);
  w.field("vram_mb", VramMb);
  w.field("provider", Provider);
  w.field("kind", Kind);
  w.field("runtime_ready", RuntimeReady);
  w.field("runtime_mb", RuntimeMb);
  w.endObject();
}

}  // namespace models
