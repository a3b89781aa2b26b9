#include "hosting/managed_runner.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "common/log.h"
#include "platform/thread_priority.h"

namespace hosting {

template <class Op>
auto managedRunner::onEngine(Op&& op) const -> decltype(op(std::declval<engineOps&>())) {
  // Claimed work runs below the owner's programs from here on; the
  // calling thread is the unit's own, so lowering it for good is right.
  if (auto low = platform::setCurrentThreadPriority(f_->settings().workPriority); !low) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) corvel::log::logf("engine: work priority not set: {}", low.error().text());
  }
  auto lease = de_->acquire(f_->modelsDir(), f_->lib());
  if (!lease) return corvel::propagate(lease);
  // The lease ends when this function is left, however it is left.
  return op(lease->engine());
}

corvel::Result<std::vector<float>> managedRunner::EmbedImage(std::string_view image) const {
  if (de_->ep() != "cuda" && de_->ep() != "coreml") {
    return corvel::fail(fmt::format("embed needs a GPU device — node {} runs on {}", de_->key(), de_->ep()));
  }
  return onEngine([&](engineOps& e) { return e.EmbedImage(image); });
}

corvel::Result<std::vector<float>> managedRunner::EmbedText(const std::vector<std::int64_t>& tokenIDs,
                                                            const std::string& /*text*/) const {
  if (tokenIDs.empty()) return corvel::fail("embed_text: no token ids in the unit — an older Lumora sent raw text");
  return onEngine([&](engineOps& e) { return e.EmbedText(tokenIDs); });
}

corvel::Result<std::vector<models::OCRRegion>> managedRunner::OCR(std::string_view image, bool rtl) const {
  return onEngine([&](engineOps& e) { return e.OCR(image, rtl); });
}

corvel::Result<std::vector<polygonPoint>> managedRunner::Outline(std::string_view image,
                                                                 const std::array<double, 4>& box) const {
  return onEngine([&](engineOps& e) { return e.Outline(image, box); });
}

std::shared_ptr<const ocrRunner> engineFactory::runnerFor(const std::string& kind, std::int64_t index) {
  return std::make_shared<const managedRunner>(shared_from_this(), device(kind, index));
}

}  // namespace hosting
