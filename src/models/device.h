// One compute device as reported to the server and shown on the dashboard.
#pragma once

#include <string>

#include "common/json.h"

namespace models {

struct AIMachineDevice {
  int Index = 0;         // GPU index from detection; 0 for the CPU
  std::string Name;      // GPU name, or "CPU (N cores)"
  int VramMb = 0;        // total video memory in MiB; 0 when unknown
  std::string Provider;  // "cuda" or "cpu"
  std::string Kind;      // "gpu" or "cpu"
  bool RuntimeReady = false;
  int RuntimeMb = 0;  // size of the runtime download still missing

  // Every key is always written, in field order.
  void writeJson(corvel::json::Writer& w) const;
};

}  // namespace models
