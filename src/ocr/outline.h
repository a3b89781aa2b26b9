// The balloon outline task ("outline"): its model files (a MobileSAM image
// encoder and a single-mask decoder prompted with a box), their presence test
// and download step. The engine's lazy loading of the two sessions and the
// outline itself are ocr::Engine::ensureSAM, samOutline and Outline
// (outline.cpp); the geometry lives in ocr/outline_geometry.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "common/error.h"
#include "modelfiles/assets.h"
#include "modelfiles/catalog.h"

namespace ocr {

// The fixed names the loader opens, whatever the catalog calls the files.
inline constexpr const char* kSAMEncoderFile = "mobile_sam_image_encoder.onnx";
inline constexpr const char* kSAMDecoderFile = "sam_mask_decoder_single.onnx";

// The built-in asset list of the "outline" task: encoder, then decoder,
// each with its public download location and no digest.
const std::vector<assetSpec>& samAssets();

// Every file of the outline task's effective list is present (size above 0).
bool SAMAssetsPresent(const std::filesystem::path& modelsDir);

// The outline download step's client: one whole-request time-out of 10
// minutes per file.
downloadClient samDownloadClient();

// Downloads the outline files that are missing or fail verification. A
// missing file without a download location is logged ("sam: <file> missing
// and has no download URL in the model catalog") and is no error here. A
// failed download: "sam asset <file>: <cause>"; later files are not tried.
corvel::Status EnsureSAMAssets(const std::filesystem::path& modelsDir, const assetLogFn& log,
                               const downloadClient& client = samDownloadClient());

}  // namespace ocr
