// One accepted connection of the HTTP server, as the server reads and writes
// it: a buffered socket stream that bounds what a client can make the server
// wait for or hold.
//
// Each request has a header phase (from its first byte until the server has
// read the blank line after the headers) and a body phase:
// - header phase: at most maxHeaderBytes bytes and maxHeaderLines lines (the
//   request line included) must arrive before `headerDeadline` has passed
//   since the phase began; past either limit reads fail and the verdict says
//   why (431 or 408);
// - body phase: a chunked body has its chunk-size lines checked as they
//   arrive (hexadecimal, at most 15 digits, within the body cap); a malformed
//   one fails the read at once (400) instead of being waited on. The whole
//   body must have arrived `bodyDeadline` after the headers, and from
//   `bodyGrace` on every `bodyRateWindow` must have brought at least
//   `bodyMinRate` bytes a second (RateWindow); a slower upload fails its
//   read (408) instead of holding the connection. A burst followed by
//   silence buys no more than one window.
// Every single read or write waits at most the read or write time-out, and
// one answer may keep the server waiting for room at most `writeDeadline`
// in all: a client that does not take its answer fails the write, and the
// connection ends.
// A connection the server ends while its client may still be sending (the
// last request it serves, a refused request) is closed gently: the answer
// written, the sending side shut down (the client reads to the end and sees
// the close, not a reset), and what still arrives read and dropped, at most
// `drainBytes` for at most `drainTime`.
// A connection the server takes back (sets `evicted`, then shuts its reading
// side down: platform::shutdownRead) fails its reads from then on
// (503), and a read already waiting wakes at once.
// Internal to the HTTP server (http_server.cpp); not for other callers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/socket.h"

namespace corvel::http::detail {

struct ConnLimits {
  std::chrono::milliseconds readTimeout{std::chrono::minutes(5)};
  std::chrono::milliseconds writeTimeout{std::chrono::minutes(5)};
  std::chrono::milliseconds headerDeadline{std::chrono::seconds(20)};
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxHeaderLines = 100;
  std::chrono::milliseconds bodyDeadline{std::chrono::minutes(5)};
  std::chrono::milliseconds bodyGrace{std::chrono::seconds(10)};
  std::chrono::milliseconds bodyRateWindow{std::chrono::seconds(10)};
  std::size_t bodyMinRate = 16 * 1024;  // bytes a second; 0: no minimum
  std::chrono::milliseconds writeDeadline{std::chrono::seconds(30)};
  std::size_t drainBytes = 1024 * 1024;
  std::chrono::milliseconds drainTime{std::chrono::seconds(2)};
};

// The minimum rate of an upload, judged over a sliding window: from `grace`
// after the start on, the bytes that arrived in the last `window` must be at
// least `rate` x `window`. Arrivals are kept in a few buckets of a sixteenth
// of the window each (a bucket counts at the time of its last arrival), so
// its memory is fixed whatever the client sends. Pure; tested directly.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindow(Clock::duration grace, Clock::duration window, std::size_t rate);
  void start(Clock::time_point now);
  void add(std::size_t n, Clock::time_point now);
  // When the upload falls below the rate if nothing more arrives;
  // time_point::max() with no minimum rate.
  Clock::time_point limit() const;

 private:
  struct Bucket {
    Clock::time_point at;     // its last arrival
    std::uint64_t total = 0;  // bytes received up to and with it
  };
  static constexpr std::size_t kBuckets = 18;
  Clock::duration grace_, window_;
  std::uint64_t needed_;  // rate x window, bytes
  Clock::time_point start_{};
  std::uint64_t total_ = 0;
  Bucket ring_[kBuckets];
  std::size_t first_ = 0, count_ = 0;
};

// Why a read failed, when the stream itself refused.
enum class Verdict { none, headersTooLarge, headerTimeout, badChunk, bodyTooLarge, bodyTimeout, evicted };

// Checks the framing of a chunked body as its bytes go by: chunk-size lines
// must be hexadecimal (extensions after ';' allowed), at most 15 digits, and
// the chunks together must stay within `cap`. Extensions and trailer lines
// are skipped, not kept: together they may hold at most `extraCap` bytes, and
// no control byte but HTAB. Every line ends in CRLF (a bare LF is refused,
// as in the head). Pure; tested directly.
class ChunkFraming {
 public:
  explicit ChunkFraming(std::size_t cap, std::size_t extraCap = 64 * 1024) : cap_(cap), extraCap_(extraCap) {}
  // Feeds bytes; false once the framing is wrong (and from then on).
  bool feed(const char* data, std::size_t n);
  // Feeds bytes up to the end of the body: how many were taken (fewer than
  // `n` once the body has ended, or the framing went wrong). The chunks'
  // data bytes are appended to `out` when given.
  std::size_t take(const char* data, std::size_t n, std::string* out);
  // The framing failed because the chunks passed the cap.
  bool overCap() const { return over_; }
  bool failed() const { return bad_; }
  // The last chunk and the trailer have gone by.
  bool done() const { return state_ == State::done; }

 private:
  // One byte of an extension or trailer line: false for a control byte or
  // one past extraCap_.
  bool takeExtra(char c);

  enum class State { sizeStart, size, extension, sizeLF, data, dataCR, dataLF, trailer, trailerLF, done };
  State state_ = State::sizeStart;
  std::uint64_t size_ = 0;
  int digits_ = 0;
  std::uint64_t total_ = 0;
  std::size_t cap_;
  std::size_t extraCap_;
  std::size_t extra_ = 0;  // extension and trailer bytes so far
  bool lineEmpty_ = true;
  bool bad_ = false;
  bool over_ = false;
};

class ConnStream {
 public:
  // `evicted`, when given, is set by whoever takes the connection back
  // (before it shuts the socket's reading side down); it outlives the stream.
  ConnStream(platform::Socket sock, ConnLimits limits, const std::atomic<bool>* evicted = nullptr);

  // A new request begins: header phase, with the deadline from now.
  void beginRequest();
  // The server has read the headers: the body phase begins.
  void endHeaders();

  enum class Line { ok, closed, failed };
  // Reads one line of the request's head, its line feed included, into
  // `line`: `closed` when the client closed before it, `failed` on a
  // failed read or a limit (verdict()).
  Line readLine(std::string& line);
  // Reads a body of `n` bytes into `out` (appended); false on failure.
  bool readBody(std::size_t n, std::string& out);
  // Reads a chunked body into `out` (appended), its framing checked against
  // `cap` (its extensions and trailer against the header byte limit); false
  // on failure (verdict() says badChunk or bodyTooLarge when
  // the framing refused it).
  bool readChunked(std::size_t cap, std::string& out);
  // An answer begins: from now its writes may wait writeDeadline in all.
  void beginAnswer();
  // Writes all of `data`, each wait bounded by the write time-out and the
  // answer's deadline.
  bool writeAll(std::string_view data);
  // Ends the connection from this side after a request was answered: shuts
  // the sending side down and drains what the client still sends (bounded),
  // so that the answers written reach it. Nothing when the last write failed
  // or the connection was taken back. The socket stays open for the caller
  // to close.
  void closeGently();

  // Bytes already received and not yet handed to the server.
  bool hasBuffered() const { return pos_ < len_; }
  Verdict verdict() const { return verdict_; }

  // Waits (at most the write time-out, and what is left of the answer's
  // deadline) until the client can take more.
  bool is_writable();
  platform::Socket socket() const { return sock_; }

 private:
  // Waits until the socket is readable or `limit` passes; false on time-out.
  bool waitReadable(std::chrono::steady_clock::time_point limit) const;
  // When the body phase's reads run out of time: the overall deadline or
  // the minimum rate over the window, whichever comes first.
  std::chrono::steady_clock::time_point bodyLimit() const;
  std::ptrdiff_t fill();
  // One send, waiting for room at most the write time-out: the bytes taken,
  // -1 on failure.
  std::ptrdiff_t write(const char* ptr, std::size_t size);

  // Receives more bytes when none are buffered: false (verdict set when a
  // limit ended the wait) when none came.
  bool ensureBuffered();

  platform::Socket sock_;
  ConnLimits limits_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  bool inHeaders_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::size_t headerBytes_ = 0, headerLines_ = 0;
  bool inBody_ = false;
  std::chrono::steady_clock::time_point bodyStart_{};
  RateWindow bodyRate_;
  const std::atomic<bool>* evicted_;
  Verdict verdict_ = Verdict::none;
  std::chrono::steady_clock::duration writeLeft_{};  // the answer's waits may still take this
  bool written_ = false;                             // an answer was written, and whole
  bool writeFailed_ = false;
};

// Waits up to `timeout` for the socket to become readable, looking every
// `slice` whether `stop()` holds. False on time-out, stop, or a failed wait.
bool waitForRequest(platform::Socket sock, std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                    const std::function<bool()>& stop);

}  // namespace corvel::http::detail
