#pragma once
// Loopback sockets for tests and benchmarks: a TCP listener (or a socket only bound, for a port
// that refuses, or a UDP peer) on 127.0.0.1 or ::1 at a port the system chooses, and a blocking
// connect to one. Plain descriptors, no library types: the peers built on them are independent
// of the code under test. Needs no test framework (the benchmarks use it too).

#include <sys/socket.h>

#include <string>

namespace qv::test {

/// How a loopback socket is made.
struct TqvLoopbackOptions {
  bool IPv6 = false;        ///< ::1 instead of 127.0.0.1
  int Type = SOCK_STREAM;   ///< SOCK_STREAM or SOCK_DGRAM
  bool Listen = true;       ///< listen (stream sockets); false: bound only, so connects are refused
  int Backlog = 8;          ///< the accept queue (0: the smallest the system allows)
};

/// A socket bound on loopback at a free port, closed with the object. Raises std::runtime_error
/// when the system refuses.
class TqvLoopbackListener {
public:
  explicit TqvLoopbackListener(TqvLoopbackOptions AOptions = {});
  ~TqvLoopbackListener();
  TqvLoopbackListener(const TqvLoopbackListener&) = delete;
  TqvLoopbackListener& operator=(const TqvLoopbackListener&) = delete;

  int Fd() const { return FFd; }
  int Port() const { return FPort; }
  /// The bound address ("127.0.0.1" or "::1") and as a socket address.
  std::string Host() const;
  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&FAddress); }
  socklen_t AddressLength() const { return FAddressLength; }
  /// Accepts one connection, waiting at most ATimeoutMs (-1: no bound); the new descriptor, or
  /// -1 after the time or when the listener was shut down.
  int Accept(int ATimeoutMs = 10000) const;
  /// Shuts the socket down, so that an Accept blocked on another thread returns -1.
  void Shutdown();
  /// Closes the socket now (also done by the destructor).
  void Close();

private:
  int FFd = -1;
  int FPort = 0;
  sockaddr_storage FAddress{};
  socklen_t FAddressLength = 0;
};

/// A blocking TCP connection to loopback APort (::1 with AIPv6); the descriptor, or -1.
int ConnectLoopback(int APort, bool AIPv6 = false);

}  // namespace qv::test
