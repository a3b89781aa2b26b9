// TCP sockets for the HTTP server: a listening socket and the connections
// it accepts, with every wait bounded by a time-out. The same on every
// system; the socket itself is an opaque number.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// A connected socket (a descriptor or a Windows SOCKET), or kNoSocket.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// The identity of a listen that failed because another socket holds the
// address (test with Error::is; the text stays the system's own).
extern const corvel::Error errAddressInUse;

// A bound and listening TCP socket. accept() waits for the next connection;
// wake() (from any thread, at any time) makes a waiting accept() and every
// later one return kNoSocket at once. The socket is closed with the object.
class Listener {
 public:
  // Binds `host` (a literal, "localhost", a name to look up, or "" for all
  // interfaces: dual-stack where the system has IPv6, else IPv4) and `port`
  // (0: any free port) and listens. `addr` is the address as the caller
  // wrote it, for the errors, which read like Go's:
  // "listen tcp 127.0.0.1:9000: bind: address already in use",
  // "listen tcp name:80: lookup name: no such host".
  static corvel::Result<std::unique_ptr<Listener>> open(std::string_view addr, const std::string& host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port.
  int port() const;

  // The next accepted connection; kNoSocket once woken, or when the socket
  // failed (`failed` is then true; passing failures such as a connection
  // reset before it was taken, or a moment without descriptors, are waited
  // out here).
  Socket accept(bool& failed);

  // Stops accepting for good: no longer listening (the address can be bound
  // again once accept() has returned), and accept() returns at once.
  void wake();

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

enum class Wait { ready, timeout, failed };

// Waits until `s` has bytes to read (or its peer closed, or its reading side
// was shut down) for at most `timeout`. `cancel`, when given, ends the wait
// early (as a failure) once it holds.
Wait waitReadable(Socket s, std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr);
// Waits until `s` can take more bytes, for at most `timeout`.
Wait waitWritable(Socket s, std::chrono::milliseconds timeout);

// One receive: the bytes read, 0 when the peer closed (or the reading side
// was shut down), -1 on failure. Does not wait when called after
// waitReadable() said ready.
std::ptrdiff_t receive(Socket s, char* buf, std::size_t n);
// One send that does not wait: the bytes taken (0 when none fit now; wait
// with waitWritable), -1 on failure (never a signal for a closed peer).
std::ptrdiff_t send(Socket s, const char* data, std::size_t n);
// Sends what fits without waiting; for a last word before closing.
void sendNoWait(Socket s, std::string_view data);

// Small writes go out at once (TCP_NODELAY).
void setNoDelay(Socket s);
// Shuts the reading side down: a read waiting on `s` ends at once, reads
// return 0 from then on.
void shutdownRead(Socket s);
// Shuts the sending side down: what was sent still arrives, then the peer
// reads the end (a FIN, not a reset); reading goes on.
void shutdownWrite(Socket s);
// Shuts both sides down (the peer sees the end at once).
void shutdownBoth(Socket s);
void close(Socket s);

// The peer's and the local address ("127.0.0.1", "::1", "::ffff:192.0.2.1"
// on a dual-stack socket) and port; false when they cannot be read.
bool peerAddress(Socket s, std::string& ip, int& port);
bool localAddress(Socket s, std::string& ip, int& port);
// The peer is a loopback address (127.0.0.0/8, its IPv4-mapped form, ::1).
bool peerIsLoopback(Socket s);
// The peer has closed its side (or the connection failed); does not read.
bool peerClosed(Socket s);

}  // namespace platform
