// Tensors over caller buffers for model inputs, and checked reads of the
// tensors a model run returns: the element type and the element count are
// checked before a single element is read.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "ocr/ort_handle.h"
#include "ocr/ort_runtime.h"

namespace ocr {

// The number of elements of a shape; an error for a negative dimension or a
// count that does not fit.
corvel::Result<std::size_t> shapeElementCount(std::span<const int64_t> shape);

// A float32 or int64 tensor over `data`, which must hold exactly the shape's
// element count and must outlive the tensor (the runtime does not copy it).
corvel::Result<valuePtr> tensorOver(const ortRuntime& rt, std::span<float> data, std::span<const int64_t> shape);
corvel::Result<valuePtr> tensorOver(const ortRuntime& rt, std::span<int64_t> data, std::span<const int64_t> shape);

struct tensorInfo {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;
  std::size_t count = 0;
};

// Element type, shape and element count of a tensor value.
corvel::Result<tensorInfo> describeTensor(const OrtApi& api, const OrtValue* value);

// "float32", "int64", ... for error texts.
std::string elementTypeName(ONNXTensorElementDataType t);

// The elements of a tensor value after checking that it is a tensor of T
// (float or int64_t) with at least `minCount` elements. The span covers every
// element and lives as long as the value.
template <class T>
corvel::Result<std::span<const T>> tensorData(const OrtApi& api, const OrtValue* value, std::size_t minCount);

}  // namespace ocr
