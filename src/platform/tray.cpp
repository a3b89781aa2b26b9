/*
 * Keeps the click queue and quit flag every tray shares under one mutex: implementations push
 * clicks through clicked(), nextClick() hands them out in order, and quit() closes the queue once,
 * then calls onQuit(). Also holds the headless tray and the reading of PNG images out of an ICO
 * file.
 */
#include "platform/tray.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace platform {

trayFacility::~trayFacility() {
  // A click or quit from another thread is done with the lock (and the
  // condition it signals) once this has it.
  std::lock_guard lock(mu_);
}

std::optional<trayItem> trayFacility::nextClick() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return quit_ || !clicks_.empty(); });
  if (quit_) return std::nullopt;
  trayItem item = clicks_.front();
  clicks_.pop_front();
  return item;
}

void trayFacility::quit() {
  {
    std::lock_guard lock(mu_);
    // A second quit returns here, so onQuit runs at most once.
    if (quit_) return;
    quit_ = true;
    clicks_.clear();
    // Under the lock: the tray may be destroyed as soon as the quit is seen.
    cv_.notify_all();
  }
  // Called after the lock is released, so an onQuit that takes it, through quitting() for
  // instance, does not deadlock.
  onQuit();
}

bool trayFacility::quitting() const {
  std::lock_guard lock(mu_);
  return quit_;
}

void trayFacility::clicked(trayItem item) {
  {
    std::lock_guard lock(mu_);
    // Once quit has cleared the queue, later clicks are dropped so it stays empty.
    if (quit_) return;
    clicks_.push_back(item);
    cv_.notify_all();
  }
}

void trayFacility::waitForQuit() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return quit_; });
}

void trayFacility::runUntilQuit(const std::function<void()>& onReady, const std::function<void()>& onExit) {
  {
    // The jthread joins at the end of this block, so onExit runs only after onReady has returned,
    // even when quit came first.
    std::jthread ready([&] {
      if (onReady) onReady();
    });
    waitForQuit();
  }
  if (onExit) onExit();
}

namespace {

class headlessTray final : public trayFacility {
 public:
  void run(std::function<void()> onReady, std::function<void()> onExit) override { runUntilQuit(onReady, onExit); }
  void setIcon(std::span<const std::uint8_t>) override {}
  void setTooltip(const std::string&) override {}
  // Atomic, since addItem may be called from any thread.
  trayItem addItem(const std::string&, const std::string&) override { return next_++; }
  void addSeparator() override {}
  void disable(trayItem) override {}
  void setTitle(trayItem, const std::string&) override {}

 private:
  std::atomic<trayItem> next_{0};
};

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  // Little-endian: the bytes 0x01, 0x02 give 0x0201, which is 513.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

}  // namespace

std::unique_ptr<trayFacility> newHeadlessTray() { return std::make_unique<headlessTray>(); }

std::vector<std::span<const std::uint8_t>> icoPngImages(std::span<const std::uint8_t> ico) {
  static constexpr std::uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> found;  // (width, image)
  // Header: reserved 0, type 1 (icon), image count.
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return {};
  const std::size_t count = le16(ico, 4);
  if (ico.size() < 6 + 16 * count) return {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // In an ICO entry a width byte of 0 stands for 256.
    const std::uint32_t width = ico[entry] == 0 ? 256 : ico[entry];
    const std::uint64_t size = le32(ico, entry + 8);
    const std::uint64_t offset = le32(ico, entry + 12);
    // Testing size against ico.size() - offset only after offset <= ico.size() keeps the check
    // free of overflow. An entry too small for the PNG signature, or lying outside the file, is
    // skipped.
    if (size < sizeof(kPngMagic) || offset > ico.size() || size > ico.size() - offset) continue;
    auto image = ico.subspan(offset, size);
    if (!std::equal(std::begin(kPngMagic), std::end(kPngMagic), image.begin())) continue;
    found.emplace_back(width, image);
  }
  // A stable sort keeps file order among images of equal width.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::span<const std::uint8_t>> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace platform
