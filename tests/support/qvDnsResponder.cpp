#include "qvDnsResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace qv::test {

namespace {

sockaddr_in Loopback(int APort, const std::string& AAddress = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(APort));
  if (::inet_pton(AF_INET, AAddress.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("not a loopback address: " + AAddress);
  return a;
}

bool WaitIn(int AFd, int AMs) {
  pollfd p{AFd, POLLIN, 0};
  return ::poll(&p, 1, AMs) > 0;
}

/// Reads exactly ACount bytes within 5 s.
bool ReadExactly(int AFd, std::string& AOut, size_t ACount) {
  while (AOut.size() < ACount) {
    if (!WaitIn(AFd, 5000)) return false;
    char buf[4096];
    const size_t want = ACount - AOut.size() < sizeof buf ? ACount - AOut.size() : sizeof buf;
    const ssize_t n = ::recv(AFd, buf, want, 0);
    if (n <= 0) return false;
    AOut.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TqvDnsResponder::TqvDnsResponder(THandler AHandler, const std::string& AAddress, int APort)
    : FHandler(std::move(AHandler)) {
  for (int tries = 0; tries < (APort ? 1 : 50) && FPort == 0; ++tries) {
    FTcp = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(FTcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(APort, AAddress);
    socklen_t len = sizeof a;
    if (::bind(FTcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(FTcp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(FTcp);
      continue;
    }
    FUdp = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::bind(FUdp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(FUdp);
      ::close(FTcp);
      continue;
    }
    FPort = ntohs(a.sin_port);
  }
  if (FPort == 0) throw std::runtime_error("no free port for the DNS responder on " + AAddress);
  ::listen(FTcp, 8);
  FOther = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in o = Loopback(0, AAddress);
  ::bind(FOther, reinterpret_cast<sockaddr*>(&o), sizeof o);
  if (::pipe(FWake) != 0) throw std::runtime_error("pipe");
  FThread = std::thread([this] { Run(); });
}

TqvDnsResponder::~TqvDnsResponder() {
  const char c = 'x';
  (void)!::write(FWake[1], &c, 1);
  if (FThread.joinable()) FThread.join();
  for (int fd : {FUdp, FTcp, FOther, FWake[0], FWake[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> TqvDnsResponder::Queries() const {
  std::lock_guard<std::mutex> g(FLock);
  return FQueries;
}

std::vector<int> TqvDnsResponder::SourcePorts() const {
  std::lock_guard<std::mutex> g(FLock);
  return FSourcePorts;
}

std::string TqvDnsResponder::Framed(const std::string& AMessage) {
  std::string r;
  r += static_cast<char>((AMessage.size() >> 8) & 0xFF);
  r += static_cast<char>(AMessage.size() & 0xFF);
  return r + AMessage;
}

void TqvDnsResponder::Run() {
  for (;;) {
    pollfd p[3] = {{FWake[0], POLLIN, 0}, {FUdp, POLLIN, 0}, {FTcp, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;
    if (p[0].revents) return;
    if (p[1].revents & POLLIN) {
      char buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(FUdp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const std::string query(buf, static_cast<size_t>(n));
      ++FUdpQueries;
      {
        std::lock_guard<std::mutex> g(FLock);
        FQueries.push_back(query);
        FSourcePorts.push_back(ntohs(from.sin_port));
      }
      const TReply reply = FHandler(query, false);
      for (const std::string& d : reply.FromOtherPort)
        ::sendto(FOther, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      for (const std::string& d : reply.Datagrams)
        ::sendto(FUdp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    if (p[2].revents & POLLIN) {
      const int c = ::accept(FTcp, nullptr, nullptr);
      if (c >= 0) {
        ServeTcp(c);
        ::close(c);
      }
    }
  }
}

void TqvDnsResponder::ServeTcp(int AClient) {
  int one = 1;
  ::setsockopt(AClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string head;
  if (!ReadExactly(AClient, head, 2)) return;
  const size_t length = (static_cast<size_t>(static_cast<uint8_t>(head[0])) << 8) | static_cast<uint8_t>(head[1]);
  std::string query;
  if (!ReadExactly(AClient, query, length)) return;
  ++FTcpQueries;
  {
    std::lock_guard<std::mutex> g(FLock);
    FQueries.push_back(query);
  }
  const TReply reply = FHandler(query, true);
  size_t at = 0;
  auto send = [&](size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::send(AClient, reply.Tcp.data() + at + done, n - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    at += n;
    return true;
  };
  for (size_t piece : reply.TcpPieces) {
    if (at + piece > reply.Tcp.size()) piece = reply.Tcp.size() - at;
    if (!send(piece)) return;
    // Apart: the client must see the pieces as separate arrivals.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  if (at < reply.Tcp.size()) send(reply.Tcp.size() - at);
  ::shutdown(AClient, SHUT_WR);
  // Let the client read to the end before the socket goes.
  std::string rest;
  while (WaitIn(AClient, 2000)) {
    char buf[256];
    if (::recv(AClient, buf, sizeof buf, 0) <= 0) break;
  }
}

}  // namespace qv::test
