// What the build recorded about itself (generated source, see cmake/).
#pragma once

namespace node {

struct BuildInfo {
  const char* toolchain;  // e.g. "gcc12.2.0"
  const char* revision;   // source revision, empty when none was recorded
  bool modified;          // the source tree had local modifications
};

const BuildInfo& buildInfo();

}  // namespace node
