// Whether a library file is the ONNX Runtime release the program asks for:
// it loads, and its API base names that version.
#pragma once

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

#include "platform/runtime_names.h"
#include "platform/system.h"

namespace hostingtest {

inline void expectOrtRelease(const std::string& lib) {
  auto handle = platform::loadLibrary(lib, "cannot load");
  ASSERT_TRUE(handle) << handle.error().text();
  auto getApiBase = platform::librarySymbol(*handle, "OrtGetApiBase", "no OrtGetApiBase");
  ASSERT_TRUE(getApiBase) << getApiBase.error().text();
  const OrtApiBase* base = reinterpret_cast<const OrtApiBase* (*)()>(*getApiBase)();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::string(base->GetVersionString()), platform::ortVersion);
}

}  // namespace hostingtest
