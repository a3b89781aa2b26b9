/*
 * Checks and reads one server connection. ChunkFraming is a byte-by-byte state machine that
 * validates chunked framing and copies the data. RateWindow keeps running byte totals in a ring of
 * buckets to find when an upload falls under its minimum rate. ConnStream reads the socket through
 * one 4096-byte buffer, bounds each wait by the read time-out and the current phase's limit, and
 * records a Verdict when a limit ends the wait. A request runs beginRequest, then readLine for the
 * head, then endHeaders, then readBody or readChunked; writeAll writes the answer, and closeGently
 * ends the connection. A verdict stays set until the next beginRequest.
 */
#include "http/http_conn.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/gotext.h"

namespace corvel::http::detail {

using Clock = std::chrono::steady_clock;

bool ChunkFraming::takeExtra(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  // One count covers all extension and trailer bytes of a body and is raised first, so the byte
  // numbered extraCap_ + 1 is the one refused.
  return ++extra_ <= extraCap_;
}

bool ChunkFraming::feed(const char* data, std::size_t n) {
  take(data, n, nullptr);
  return !bad_;
}

// A refused byte still gets the loop's ++i, so the result steps back over it. The LF that reaches
// done counts as taken, and any later bytes, such as a pipelined request, are left untaken.
std::size_t ChunkFraming::take(const char* data, std::size_t n, std::string* out) {
  std::size_t i = 0;
  for (; i < n && !bad_ && state_ != State::done; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::sizeStart:
      case State::size: {
        const int v = hexValue(c);
        if (v >= 0) {
          // Fifteen hex digits keep size_ under 2^60, so neither size_ nor total_ can overflow.
          // Leading zeros count as digits.
          if (++digits_ > 15) bad_ = true;
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
          state_ = State::size;
        } else if (state_ == State::size && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::extension;
        } else if (state_ == State::size && c == '\r') {
          state_ = State::sizeLF;
        } else {
          bad_ = true;  // a sign, an empty size, any other byte
        }
        break;
      }
      case State::extension:
        if (c == '\r')
          state_ = State::sizeLF;
        else if (!takeExtra(c))
          bad_ = true;
        break;
      case State::sizeLF:
        if (c != '\n') {
          bad_ = true;
          break;
        }
        // Example: cap 100 with chunks of 60 and 50. After the second size line total_ is 110, so
        // the body fails as over the cap before any of that chunk's data is taken.
        total_ += size_;
        if (total_ > cap_) {
          bad_ = over_ = true;
          break;
        }
        // A zero size is the last chunk. lineEmpty_ starts true, so a bare CRLF right after it
        // ends the body. size_ needs no reset, because the data state counts it down to zero.
        state_ = size_ == 0 ? State::trailer : State::data;
        lineEmpty_ = true;
        digits_ = 0;
        break;
      case State::data: {
        // Skip the rest of this chunk's data at once.
        const std::uint64_t part = std::min<std::uint64_t>(size_, n - i);
        if (out != nullptr) out->append(data + i, static_cast<std::size_t>(part));
        size_ -= part;
        // part is at least 1, since a data chunk is never empty and i < n; the minus one offsets
        // the loop's ++i. Example: 10 bytes left in the chunk and 4 in this call gives all 4
        // copied, size_ 6, and the state stays data.
        i += static_cast<std::size_t>(part) - 1;
        if (size_ == 0) state_ = State::dataCR;
        break;
      }
      case State::dataCR:
        if (c == '\r')
          state_ = State::dataLF;
        else
          bad_ = true;
        break;
      case State::dataLF:
        if (c == '\n')
          state_ = State::sizeStart;
        else
          bad_ = true;
        break;
      case State::trailer:
        if (c == '\r') {
          state_ = State::trailerLF;
        } else if (takeExtra(c)) {
          // Any byte taken marks the trailer line as non-empty, so its CRLF starts another trailer
          // line instead of ending the body.
          lineEmpty_ = false;
        } else {
          bad_ = true;
        }
        break;
      case State::trailerLF:
        if (c != '\n') {
          bad_ = true;
        } else if (lineEmpty_) {
          state_ = State::done;
        } else {
          lineEmpty_ = true;
          state_ = State::trailer;
        }
        break;
      case State::done: break;  // bytes of the next request
    }
  }
  // A refused byte was looked at, not taken.
  return bad_ && i > 0 ? i - 1 : i;
}

// The window is at least 16 ms, so a sixteenth of it is a non-zero bucket width. Example: rate
// 16384 over a 10 s window needs 163840 bytes in each window; rate 0 needs none, which disables
// the limit.
RateWindow::RateWindow(Clock::duration grace, Clock::duration window, std::size_t rate)
    : grace_(grace),
      window_(std::max(window, Clock::duration(std::chrono::milliseconds(16)))),
      needed_(rate == 0 ? 0
                        : static_cast<std::uint64_t>(
                              std::ceil(static_cast<double>(rate) * std::chrono::duration<double>(window_).count()))) {}

void RateWindow::start(Clock::time_point now) {
  start_ = now;
  total_ = 0;
  first_ = count_ = 0;
}

void RateWindow::add(std::size_t n, Clock::time_point now) {
  if (n == 0) return;
  total_ += n;
  // Buckets older than the window no longer matter: the window's start is
  // the latest of them that lies before it, kept as the base.
  while (count_ >= 2 && ring_[(first_ + 1) % kBuckets].at <= now - window_) {
    first_ = (first_ + 1) % kBuckets;
    --count_;
  }
  // Example: a 10 s window has 625 ms buckets. An arrival within that time of the last bucket, or
  // any arrival once all 18 buckets are in use, moves the last bucket forward instead of adding
  // one.
  const Clock::duration width = window_ / 16;
  if (count_ > 0) {
    Bucket& last = ring_[(first_ + count_ - 1) % kBuckets];
    if (now - last.at < width || count_ == kBuckets) {
      last.at = now;
      last.total = total_;
      return;
    }
  }
  ring_[(first_ + count_) % kBuckets] = Bucket{now, total_};
  ++count_;
}

RateWindow::Clock::time_point RateWindow::limit() const {
  if (needed_ == 0) return Clock::time_point::max();
  const Clock::time_point earliest = start_ + grace_;
  if (total_ < needed_) return earliest;
  // Without more bytes, the window that ends at t holds total - (bytes up
  // to t - window); it falls short once t - window passes the first bucket
  // after which fewer than `needed` bytes remain.
  const std::uint64_t enough = total_ - needed_;  // received by then: short after
  for (std::size_t i = 0; i < count_; ++i) {
    const Bucket& b = ring_[(first_ + i) % kBuckets];
    // Example: need 100 and total 250 give enough 150, with buckets (t1: 100), (t2: 200), (t3:
    // 250). The first above 150 is t2: once the window starts past t2, at most 50 bytes lie inside
    // it, so the limit is t2 + window.
    if (b.total > enough) return std::max(earliest, b.at + window_);
  }
  return earliest;
}

ConnStream::ConnStream(platform::Socket sock, ConnLimits limits, const std::atomic<bool>* evicted)
    : sock_(sock),
      limits_(limits),
      bodyRate_(limits.bodyGrace, limits.bodyRateWindow, limits.bodyMinRate),
      evicted_(evicted) {}

void ConnStream::beginRequest() {
  inHeaders_ = true;
  inBody_ = false;
  deadline_ = Clock::now() + limits_.headerDeadline;
  headerBytes_ = 0;
  headerLines_ = 0;
  verdict_ = Verdict::none;
  written_ = false;
  beginAnswer();  // an interim answer (100 Continue) has the same bound
}

void ConnStream::endHeaders() {
  inHeaders_ = false;
  inBody_ = true;
  // The grace period and the body deadline count from the end of the headers.
  bodyStart_ = Clock::now();
  bodyRate_.start(bodyStart_);
}

Clock::time_point ConnStream::bodyLimit() const {
  return std::min(bodyStart_ + limits_.bodyDeadline, bodyRate_.limit());
}

bool ConnStream::waitReadable(Clock::time_point limit) const {
  const auto left = std::max(Clock::duration::zero(), limit - Clock::now());
  return platform::waitReadable(sock_, std::chrono::ceil<std::chrono::milliseconds>(left), evicted_) ==
         platform::Wait::ready;
}

bool ConnStream::is_writable() {
  // The wait is the smaller of the per-wait time-out and the answer's remaining budget, and the
  // budget shrinks by the time actually waited. Example: with 29.6 s of 30 s used, this waits at
  // most 400 ms, and after that returns false without waiting.
  const auto wait = std::min<Clock::duration>(limits_.writeTimeout, writeLeft_);
  if (wait <= Clock::duration::zero()) return false;
  const Clock::time_point from = Clock::now();
  const bool ready =
      platform::waitWritable(sock_, std::chrono::ceil<std::chrono::milliseconds>(wait)) == platform::Wait::ready;
  writeLeft_ -= Clock::now() - from;
  return ready;
}

std::ptrdiff_t ConnStream::fill() {
  Clock::time_point limit = Clock::now() + limits_.readTimeout;
  const Clock::time_point phaseLimit = inHeaders_ ? deadline_ : inBody_ ? bodyLimit() : Clock::time_point::max();
  if (phaseLimit < limit) limit = phaseLimit;
  if (!waitReadable(limit)) {
    // Eviction is checked first, so a connection taken back reports evicted even when a limit also
    // ran out.
    if (evicted_ != nullptr && evicted_->load()) {
      verdict_ = Verdict::evicted;
    } else if (limit == phaseLimit) {
      verdict_ = inHeaders_ ? Verdict::headerTimeout : Verdict::bodyTimeout;
    }
    return -1;
  }
  const std::ptrdiff_t n = platform::receive(sock_, buf_, sizeof(buf_));
  // After eviction, a zero read comes from the shut-down reading side rather than the client
  // closing, so it is reported as evicted.
  if (n <= 0 && evicted_ != nullptr && evicted_->load()) {
    verdict_ = Verdict::evicted;
    return -1;
  }
  if (n > 0) {
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
  return n;
}

bool ConnStream::ensureBuffered() {
  if (verdict_ != Verdict::none) return false;
  return pos_ < len_ || fill() > 0;
}

ConnStream::Line ConnStream::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ >= len_) {
      if (verdict_ != Verdict::none) return Line::failed;
      const std::ptrdiff_t n = fill();
      // A close before any byte of a line is a clean end between requests; a close partway through
      // a line is a failure.
      if (n == 0 && line.empty()) return Line::closed;
      if (n <= 0) return Line::failed;
    }
    const char* from = buf_ + pos_;
    const void* lf = std::memchr(from, '\n', len_ - pos_);
    const std::size_t n =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : len_ - pos_;
    // Each piece adds to the header bytes, and a line is counted when its LF is found, so a line
    // split over two reads counts once. The limits are checked before the piece is kept.
    if (inHeaders_) {
      headerBytes_ += n;
      if (lf != nullptr) ++headerLines_;
      if (headerBytes_ > limits_.maxHeaderBytes || headerLines_ > limits_.maxHeaderLines) {
        verdict_ = Verdict::headersTooLarge;
        return Line::failed;
      }
    }
    line.append(from, n);
    pos_ += n;
    if (lf != nullptr) return Line::ok;
  }
}

bool ConnStream::readBody(std::size_t n, std::string& out) {
  while (n > 0) {
    if (!ensureBuffered()) return false;
    const std::size_t part = std::min(n, len_ - pos_);
    out.append(buf_ + pos_, part);
    pos_ += part;
    bodyRate_.add(part, Clock::now());
    n -= part;
  }
  return true;
}

bool ConnStream::readChunked(std::size_t cap, std::string& out) {
  ChunkFraming framing(cap, limits_.maxHeaderBytes);
  while (!framing.done()) {
    if (!ensureBuffered()) return false;
    const std::size_t took = framing.take(buf_ + pos_, len_ - pos_, &out);
    // Only the bytes that the framing took are consumed; after the last chunk, the rest stays
    // buffered for the next request.
    pos_ += took;
    bodyRate_.add(took, Clock::now());
    if (framing.failed()) {
      verdict_ = framing.overCap() ? Verdict::bodyTooLarge : Verdict::badChunk;
      return false;
    }
  }
  return true;
}

void ConnStream::beginAnswer() { writeLeft_ = limits_.writeDeadline; }

bool ConnStream::writeAll(std::string_view data) {
  // written_ is cleared first, so an answer cut short by a failed write does not count as written.
  // writeFailed_ is never cleared, so after one failure closeGently does nothing for the rest of
  // the connection.
  written_ = false;
  while (!data.empty()) {
    const std::ptrdiff_t n = write(data.data(), data.size());
    if (n < 0) {
      writeFailed_ = true;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  written_ = true;
  return true;
}

void ConnStream::closeGently() {
  if (!written_ || writeFailed_ || (evicted_ != nullptr && evicted_->load())) return;
  platform::shutdownWrite(sock_);
  const Clock::time_point end = Clock::now() + limits_.drainTime;
  // Bytes still buffered count toward drainBytes and are dropped along with the rest.
  std::size_t drained = len_ - pos_;
  pos_ = len_ = 0;
  while (drained < limits_.drainBytes && waitReadable(end)) {
    const std::ptrdiff_t n = platform::receive(sock_, buf_, sizeof(buf_));
    if (n <= 0) break;  // the client closed too
    drained += static_cast<std::size_t>(n);
  }
}

std::ptrdiff_t ConnStream::write(const char* ptr, std::size_t size) {
  // A send takes what fits at once; a client that stops reading is waited
  // for at most the write time-out each time.
  for (;;) {
    const std::ptrdiff_t n = platform::send(sock_, ptr, size);
    // A zero result with bytes still to send is taken as no room, so the method waits for the
    // socket and tries again. A zero-length send returns at once instead of looping.
    if (n != 0 || size == 0) return n;
    if (!is_writable()) return -1;
  }
}

bool waitForRequest(platform::Socket sock, std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                    const std::function<bool()>& stop) {
  const Clock::time_point end = Clock::now() + timeout;
  for (;;) {
    // stop is checked before each wait, so it is seen within one slice. Example: a 1000 ms timeout
    // with 300 ms slices waits 300, 300, 300 and then 100.
    if (stop()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= end) return false;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(end - now, Clock::duration(slice)));
    switch (platform::waitReadable(sock, wait)) {
      case platform::Wait::ready: return true;
      case platform::Wait::failed: return false;
      case platform::Wait::timeout: break;
    }
  }
}

}  // namespace corvel::http::detail
