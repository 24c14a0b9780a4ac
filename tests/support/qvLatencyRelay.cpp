#include "support/qvLatencyRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <stdexcept>

namespace qv::test {

namespace {
using TClock = std::chrono::steady_clock;

bool IsLoopback(const in_addr& AAddress) { return (ntohl(AAddress.s_addr) >> 24) == 127; }

bool SendAll(int AFd, const char* AData, size_t ASize) {
  while (ASize > 0) {
    ssize_t n = ::send(AFd, AData, ASize, MSG_NOSIGNAL);
    if (n <= 0) return false;
    AData += n;
    ASize -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

TqvLatencyRelay::TqvLatencyRelay(const std::string& ATargetHost, int ATargetPort, int ADelayMs)
    : FTargetHost(ATargetHost), FTargetPort(ATargetPort), FDelayMs(ADelayMs) {
  in_addr target{};
  if (inet_pton(AF_INET, FTargetHost.c_str(), &target) != 1 || !IsLoopback(target))
    throw std::runtime_error("the latency relay forwards to IPv4 loopback addresses only");
  FListen = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 64) != 0) {
    ::close(FListen);
    throw std::runtime_error("the latency relay cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TqvLatencyRelay::~TqvLatencyRelay() {
  FStop = true;
  ::shutdown(FListen, SHUT_RDWR);
  if (FAcceptThread.joinable()) FAcceptThread.join();
  ::close(FListen);
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (int s : FSockets) ::shutdown(s, SHUT_RDWR);
  }
  for (std::thread& t : FPumps)
    if (t.joinable()) t.join();
  for (int s : FSockets) ::close(s);
}

void TqvLatencyRelay::AcceptLoop() {
  while (!FStop) {
    int client = ::accept(FListen, nullptr, nullptr);
    if (client < 0) {
      if (FStop) return;
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons(static_cast<uint16_t>(FTargetPort));
    inet_pton(AF_INET, FTargetHost.c_str(), &t.sin_addr);
    if (::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++FConnections;
    std::lock_guard<std::mutex> lock(FLock);
    FSockets.push_back(client);
    FSockets.push_back(server);
    FPumps.emplace_back([this, client, server] { Pump(client, server); });
    FPumps.emplace_back([this, client, server] { Pump(server, client); });
  }
}

void TqvLatencyRelay::Pump(int AFrom, int ATo) {
  // Each piece read is due for the other side FDelayMs after it arrived.
  struct TPiece {
    TClock::time_point Due;
    std::string Bytes;
  };
  std::deque<TPiece> queue;
  bool open = true;
  char buf[65536];
  while (!FStop && (open || !queue.empty())) {
    int timeout = open ? 100 : 0;
    if (!queue.empty()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue.front().Due - TClock::now()).count();
      timeout = wait <= 0 ? 0 : static_cast<int>(wait);
    }
    if (open) {
      pollfd p{AFrom, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) {
        ssize_t n = ::recv(AFrom, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
        } else {
          queue.push_back({TClock::now() + std::chrono::milliseconds(FDelayMs), std::string(buf, static_cast<size_t>(n))});
        }
      }
    } else if (timeout > 0) {
      std::this_thread::sleep_until(queue.front().Due);
    }
    while (!queue.empty() && queue.front().Due <= TClock::now()) {
      if (!SendAll(ATo, queue.front().Bytes.data(), queue.front().Bytes.size())) {
        queue.clear();
        open = false;
        break;
      }
      queue.pop_front();
    }
  }
  ::shutdown(ATo, SHUT_WR);
}

}  // namespace qv::test
