// One recognised text line of a page, as the server stores it.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "common/json.h"

namespace models {

struct OCRRegion {
  std::optional<std::string> ID;  // "id"; page OCR never sets it
  std::string Text;               // as decoded, not trimmed
  // Left, top, width, height as fractions of the page's width and height.
  std::array<double, 4> Box{};
  double Conf = 0;  // mean recognition confidence
  // The owning "bubble" region's index, a free-text block number (counted
  // from the number of regions up), or -1 for a lone line.
  int Block = 0;
  std::string Kind;                        // "bubble" or "free"; left out when empty
  std::optional<std::string> OrderSource;  // "order_source"; page OCR never sets it

  bool operator==(const OCRRegion&) const = default;

  // Keys in field order: "id" only when set, "kind" only when not empty,
  // "order_source" only when set. A NaN or infinite number makes the
  // writer's document fail.
  void writeJson(corvel::json::Writer& w) const;
};

}  // namespace models
