#include "support/qvLoopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {

socklen_t LoopbackAddress(bool AIPv6, int APort, sockaddr_storage& AAddress) {
  AAddress = {};
  if (AIPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&AAddress);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(APort));
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&AAddress);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<uint16_t>(APort));
  return sizeof *a;
}

[[noreturn]] void Refused(const char* AWhat) {
  throw std::runtime_error(std::string("loopback socket: ") + AWhat + ": " + std::strerror(errno));
}

}  // namespace

TqvLoopbackListener::TqvLoopbackListener(TqvLoopbackOptions AOptions) {
  FFd = ::socket(AOptions.IPv6 ? AF_INET6 : AF_INET, AOptions.Type | SOCK_CLOEXEC, 0);
  if (FFd < 0) Refused("socket");
  FAddressLength = LoopbackAddress(AOptions.IPv6, 0, FAddress);
  if (::bind(FFd, Address(), FAddressLength) < 0) {
    Close();
    Refused("bind");
  }
  if (AOptions.Type == SOCK_STREAM && AOptions.Listen && ::listen(FFd, AOptions.Backlog) < 0) {
    Close();
    Refused("listen");
  }
  socklen_t len = sizeof FAddress;
  ::getsockname(FFd, reinterpret_cast<sockaddr*>(&FAddress), &len);
  FPort = ntohs(AOptions.IPv6 ? reinterpret_cast<sockaddr_in6*>(&FAddress)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&FAddress)->sin_port);
}

TqvLoopbackListener::~TqvLoopbackListener() { Close(); }

std::string TqvLoopbackListener::Host() const { return FAddress.ss_family == AF_INET6 ? "::1" : "127.0.0.1"; }

int TqvLoopbackListener::Accept(int ATimeoutMs) const {
  if (FFd < 0) return -1;
  pollfd p{FFd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, ATimeoutMs);
  while (r < 0 && errno == EINTR);
  if (r <= 0 || (p.revents & POLLIN) == 0) return -1;
  return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void TqvLoopbackListener::Shutdown() {
  if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
}

void TqvLoopbackListener::Close() {
  if (FFd < 0) return;
  ::close(FFd);
  FFd = -1;
}

int ConnectLoopback(int APort, bool AIPv6) {
  int fd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage a;
  socklen_t len = LoopbackAddress(AIPv6, APort, a);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qv::test
