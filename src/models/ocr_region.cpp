/*
 * Writes one region as a JSON object: box is a four-number array, and id, kind and order_source
 * appear only when set.
 */
#include "models/ocr_region.h"

namespace models {

void OCRRegion::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  if (ID) w.field("id", *ID);
  w.field("text", Text);
  w.key("box").beginArray();
  for (double v : Box) w.number(v);
  w.endArray();
  w.key("conf").number(Conf);
  w.field("block", Block);
  if (!Kind.empty()) w.field("kind", Kind);
  if (OrderSource) w.field("order_source", *OrderSource);
  w.endObject();
}

}  // namespace models
