/*
 * Wraps caller buffers as runtime tensors and reads the tensors a run returns, checking them
 * first. Both tensorOver overloads go through makeTensor, which uses shapeElementCount to compare
 * the shape with the buffer length before the runtime wraps the buffer with rt.cpuMemory.
 * describeTensor reads a value's element type, dimensions and count. tensorData uses it to check
 * the element type and minimum count before it hands out a span over the runtime's data. Only
 * float and int64_t are instantiated.
 */
#include "ocr/ort_tensor.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

namespace ocr {

namespace {

// Only float and int64_t compile; any other T fails the static_assert at build time.
template <class T>
constexpr ONNXTensorElementDataType elementTypeOf() {
  if constexpr (std::is_same_v<T, float>) {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  }
}

template <class T>
corvel::Result<valuePtr> makeTensor(const ortRuntime& rt, std::span<T> data, std::span<const int64_t> shape) {
  // Example: shape {1, 2, 2} gives 4, so the float span must hold exactly 4 elements (16 bytes).
  // Any other length fails before the runtime is called.
  auto n = shapeElementCount(shape);
  if (!n) return corvel::propagate(n);
  if (*n != data.size()) {
    return corvel::fail(fmt::format("tensor of {} elements over a buffer of {}", *n, data.size()));
  }
  const OrtApi& api = *rt.api;
  OrtValue* v = nullptr;
  auto st = ortCheck(api, api.CreateTensorWithDataAsOrtValue(rt.cpuMemory, data.data(), data.size_bytes(), shape.data(),
                                                             shape.size(), elementTypeOf<T>(), &v));
  if (!st) return corvel::propagate(st);
  return valuePtr(&api, v);
}

}  // namespace

// An empty shape gives 1, a scalar. Example: {2, 3, 4} gives 24. A zero dimension gives 0 and
// skips the overflow test, which would otherwise divide by zero.
corvel::Result<std::size_t> shapeElementCount(std::span<const int64_t> shape) {
  std::size_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return corvel::fail(fmt::format("negative tensor dimension {}", d));
    auto ud = static_cast<std::size_t>(d);
    // Tests n * ud against the maximum by division before multiplying, so the product never wraps.
    if (ud != 0 && n > std::numeric_limits<std::size_t>::max() / ud) {
      return corvel::fail("tensor element count overflows");
    }
    n *= ud;
  }
  return n;
}

corvel::Result<valuePtr> tensorOver(const ortRuntime& rt, std::span<float> data, std::span<const int64_t> shape) {
  return makeTensor(rt, data, shape);
}

corvel::Result<valuePtr> tensorOver(const ortRuntime& rt, std::span<int64_t> data, std::span<const int64_t> shape) {
  return makeTensor(rt, data, shape);
}

// Types without a case give their numeric value, e.g. "element type 16".
std::string elementTypeName(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return fmt::format("element type {}", static_cast<int>(t));
  }
}

corvel::Result<tensorInfo> describeTensor(const OrtApi& api, const OrtValue* value) {
  // Null values and non-tensor values such as sequences or maps are errors before any shape query.
  if (value == nullptr) return corvel::fail("no tensor value");
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  if (auto st = ortCheck(api, api.GetValueType(value, &kind)); !st) return corvel::propagate(st);
  if (kind != ONNX_TYPE_TENSOR) return corvel::fail("value is not a tensor");
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto st = ortCheck(api, api.GetTensorTypeAndShape(value, &raw)); !st) return corvel::propagate(st);
  // info owns raw, and raw is read directly while info is alive.
  typeShapePtr info(&api, raw);
  tensorInfo out;
  if (auto st = ortCheck(api, api.GetTensorElementType(raw, &out.type)); !st) return corvel::propagate(st);
  std::size_t rank = 0;
  if (auto st = ortCheck(api, api.GetDimensionsCount(raw, &rank)); !st) return corvel::propagate(st);
  out.shape.resize(rank);
  // A rank-0 tensor skips the dimension query and keeps its empty shape, which counts as 1
  // element.
  if (rank > 0) {
    if (auto st = ortCheck(api, api.GetDimensions(raw, out.shape.data(), rank)); !st) {
      return corvel::propagate(st);
    }
  }
  // A negative (unknown) dimension makes the description fail, so count always equals the product
  // of the dimensions.
  auto n = shapeElementCount(out.shape);
  if (!n) return corvel::propagate(n);
  out.count = *n;
  return out;
}

template <class T>
corvel::Result<std::span<const T>> tensorData(const OrtApi& api, const OrtValue* value, std::size_t minCount) {
  auto info = describeTensor(api, value);
  if (!info) return corvel::propagate(info);
  // Example message: "tensor holds int64, want float32".
  if (info->type != elementTypeOf<T>()) {
    return corvel::fail(
        fmt::format("tensor holds {}, want {}", elementTypeName(info->type), elementTypeName(elementTypeOf<T>())));
  }
  if (info->count < minCount) {
    return corvel::fail(fmt::format("tensor holds {} elements, want at least {}", info->count, minCount));
  }
  // An empty tensor (possible only when minCount is 0) returns an empty span without asking for a
  // data pointer.
  if (info->count == 0) return std::span<const T>();
  void* p = nullptr;
  // The C API's getter takes a non-const value; the span returned only reads through it.
  if (auto st = ortCheck(api, api.GetTensorMutableData(const_cast<OrtValue*>(value), &p)); !st) {
    return corvel::propagate(st);
  }
  if (p == nullptr) return corvel::fail("tensor has no data");
  return std::span<const T>(static_cast<const T*>(p), info->count);
}

// The template is defined only in this file, so these two instantiations are the ones other files
// can link against.
template corvel::Result<std::span<const float>> tensorData<float>(const OrtApi&, const OrtValue*, std::size_t);
template corvel::Result<std::span<const int64_t>> tensorData<int64_t>(const OrtApi&, const OrtValue*, std::size_t);

}  // namespace ocr
