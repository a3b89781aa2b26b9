// Owning handles for ONNX Runtime objects and the conversion of its status
// objects into error values.
//
// Every object the runtime hands out is released through a function of the
// API table it came from, so each handle keeps that table beside the object.
// The code asks for API version 24 of a newer header: only functions that
// version 24 already has may be called through the table.
#pragma once

#include <onnxruntime_c_api.h>

#include <utility>

#include "common/error.h"

namespace ocr {

// The API version this program is written against.
inline constexpr uint32_t ortApiVersion = 24;

// Owns one runtime object of type T, released with the table member Release.
template <class T, auto Release>
class ortHandle {
 public:
  ortHandle() = default;
  ortHandle(const OrtApi* api, T* p) : api_(api), p_(p) {}
  ~ortHandle() { reset(); }
  ortHandle(const ortHandle&) = delete;
  ortHandle& operator=(const ortHandle&) = delete;
  ortHandle(ortHandle&& o) noexcept : api_(o.api_), p_(std::exchange(o.p_, nullptr)) {}
  ortHandle& operator=(ortHandle&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  const OrtApi* api() const { return api_; }
  // Gives up ownership without releasing.
  T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (p_ != nullptr) (api_->*Release)(std::exchange(p_, nullptr));
  }

 private:
  const OrtApi* api_ = nullptr;
  T* p_ = nullptr;
};

using ortStatus = ortHandle<OrtStatus, &OrtApi::ReleaseStatus>;
using sessionOptionsPtr = ortHandle<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using cudaOptionsPtr = ortHandle<OrtCUDAProviderOptionsV2, &OrtApi::ReleaseCUDAProviderOptions>;
using sessionPtr = ortHandle<OrtSession, &OrtApi::ReleaseSession>;
using runOptionsPtr = ortHandle<OrtRunOptions, &OrtApi::ReleaseRunOptions>;
using valuePtr = ortHandle<OrtValue, &OrtApi::ReleaseValue>;
using typeShapePtr = ortHandle<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;
using memoryInfoPtr = ortHandle<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using envPtr = ortHandle<OrtEnv, &OrtApi::ReleaseEnv>;

// Takes ownership of `status` (which may be null for success) and turns a
// failure into an error holding the runtime's message.
corvel::Status ortCheck(const OrtApi& api, OrtStatus* status);

}  // namespace ocr
