#include "support/qvScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {
std::string Printable(const std::string& AText) {
  std::string r;
  for (unsigned char c : AText) {
    if (c == '\r')
      r += "\\r";
    else if (c == '\n')
      r += "\\n";
    else if (c < 32 || c >= 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      r += b;
    } else
      r += static_cast<char>(c);
  }
  return r;
}
}  // namespace

TqvScriptedPeer::TqvScriptedPeer(bool AIPv6) : FListener({.IPv6 = AIPv6}) {
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeFd < 0) throw std::runtime_error("scripted peer: no event descriptor");
  FListen = FListener.Fd();
  FPort = FListener.Port();
}

TqvScriptedPeer::~TqvScriptedPeer() {
  FStop = true;
  uint64_t one = 1;
  (void)!::write(FWakeFd, &one, sizeof one);
  Release();
  if (FThread.joinable()) FThread.join();
  CloseClient();
  if (FWakeFd >= 0) ::close(FWakeFd);
}

TqvScriptedPeer& TqvScriptedPeer::Add(Step AStep) {
  FSteps.push_back(std::move(AStep));
  return *this;
}

TqvScriptedPeer& TqvScriptedPeer::Accept() { return Add({Step::Accept}); }
TqvScriptedPeer& TqvScriptedPeer::ExpectLine(const std::string& ALine) { return Add({Step::ExpectLine, ALine}); }
TqvScriptedPeer& TqvScriptedPeer::ExpectBytes(const std::string& ABytes) { return Add({Step::ExpectBytes, ABytes}); }
TqvScriptedPeer& TqvScriptedPeer::ReadLine(std::string* ALine) {
  Step s{Step::ReadLine};
  s.out = ALine;
  return Add(std::move(s));
}
TqvScriptedPeer& TqvScriptedPeer::ReadBytes(size_t ACount, std::string* ABytes) {
  Step s{Step::ReadBytes};
  s.count = ACount;
  s.out = ABytes;
  return Add(std::move(s));
}
TqvScriptedPeer& TqvScriptedPeer::ReadLinesUntil(const std::string& ALine, std::vector<std::string>* ALines) {
  Step s{Step::ReadUntil, ALine};
  s.lines = ALines;
  return Add(std::move(s));
}
TqvScriptedPeer& TqvScriptedPeer::Send(const std::string& AData) { return Add({Step::Send, AData}); }
TqvScriptedPeer& TqvScriptedPeer::SendMerged(const std::string& AData) { return Add({Step::SendMerged, AData}); }
TqvScriptedPeer& TqvScriptedPeer::SendSplit(const std::string& AData) { return Add({Step::SendSplit, AData}); }
TqvScriptedPeer& TqvScriptedPeer::Drip(const std::string& AData, int AIntervalMs) {
  Step s{Step::Drip, AData};
  s.interval = AIntervalMs;
  return Add(std::move(s));
}
TqvScriptedPeer& TqvScriptedPeer::Endless(const std::string& APrefix, const std::string& AFill) {
  Step s{Step::Endless, APrefix};
  s.fill = AFill.empty() ? std::string("x") : AFill;
  return Add(std::move(s));
}
TqvScriptedPeer& TqvScriptedPeer::DripForever(const std::string& AData, int AIntervalMs) {
  Step s{Step::DripForever, AData.empty() ? std::string("x") : AData};
  s.interval = AIntervalMs;
  return Add(std::move(s));
}
TqvScriptedPeer& TqvScriptedPeer::Pause(int AMs) {
  Step s{Step::Pause};
  s.interval = AMs;
  return Add(std::move(s));
}
TqvScriptedPeer& TqvScriptedPeer::ExpectClose() { return Add({Step::ExpectClose}); }
TqvScriptedPeer& TqvScriptedPeer::Close() { return Add({Step::Close}); }
TqvScriptedPeer& TqvScriptedPeer::Reset() { return Add({Step::Reset}); }
TqvScriptedPeer& TqvScriptedPeer::Hold() { return Add({Step::Hold}); }
TqvScriptedPeer& TqvScriptedPeer::Do(std::function<void(int)> AAction) {
  Step s{Step::Do};
  s.action = std::move(AAction);
  return Add(std::move(s));
}

void TqvScriptedPeer::Start() {
  FThread = std::thread([this] { Run(); });
}

void TqvScriptedPeer::Release() {
  std::lock_guard<std::mutex> g(FLock);
  FReleased = true;
  FCond.notify_all();
}

bool TqvScriptedPeer::Finish(int ATimeoutMs) {
  std::unique_lock<std::mutex> g(FLock);
  if (!FCond.wait_for(g, std::chrono::milliseconds(ATimeoutMs), [&] { return FDone; })) {
    if (FError.empty()) FError = "the script did not finish in time";
    return false;
  }
  return FError.empty();
}

std::string TqvScriptedPeer::Error() const {
  std::lock_guard<std::mutex> g(FLock);
  return FError;
}

std::string TqvScriptedPeer::Received() const {
  std::lock_guard<std::mutex> g(FLock);
  return FReceived;
}

void TqvScriptedPeer::Fail(const std::string& AWhy) {
  std::lock_guard<std::mutex> g(FLock);
  if (FError.empty()) FError = AWhy;
}

void TqvScriptedPeer::CloseClient() {
  if (FClient >= 0) ::close(FClient);
  FClient = -1;
  FBuffer.clear();
}

bool TqvScriptedPeer::WaitReadable(int AMs) {
  pollfd p[2] = {{FClient, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, AMs);
  } while (r < 0 && errno == EINTR);
  if (Stopping()) return false;
  return r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
}

bool TqvScriptedPeer::ReadMore() {
  if (FClient < 0) return false;
  if (!WaitReadable(StepTimeoutMs)) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = ::recv(FClient, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  FBuffer.append(buf, static_cast<size_t>(n));
  std::lock_guard<std::mutex> g(FLock);
  FReceived.append(buf, static_cast<size_t>(n));
  return true;
}

bool TqvScriptedPeer::TakeLine(std::string& ALine) {
  for (;;) {
    auto p = FBuffer.find('\n');
    if (p != std::string::npos) {
      ALine = FBuffer.substr(0, p);
      if (!ALine.empty() && ALine.back() == '\r') ALine.pop_back();
      FBuffer.erase(0, p + 1);
      return true;
    }
    if (!ReadMore()) return false;
  }
}

bool TqvScriptedPeer::TakeBytes(size_t ACount, std::string& ABytes) {
  while (FBuffer.size() < ACount)
    if (!ReadMore()) return false;
  ABytes = FBuffer.substr(0, ACount);
  FBuffer.erase(0, ACount);
  return true;
}

bool TqvScriptedPeer::SendAll(const std::string& AData) {
  size_t done = 0;
  while (done < AData.size()) {
    ssize_t n = ::send(FClient, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TqvScriptedPeer::ClientClosedWithin(int AMs) {
  if (FClient < 0) return true;
  pollfd p[2] = {{FClient, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, AMs);
  } while (r < 0 && errno == EINTR);
  if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = ::recv(FClient, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    FBuffer.append(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> g(FLock);
    FReceived.append(buf, static_cast<size_t>(n));
    return false;
  }
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

bool TqvScriptedPeer::SendWatching(const std::string& AData) {
  size_t done = 0;
  while (done < AData.size()) {
    if (Stopping()) return false;
    pollfd p[2] = {{FClient, POLLOUT | POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, 2, StepTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (Stopping()) return false;
    if (r == 0) {
      Fail("the client neither read nor closed");
      return false;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (ClientClosedWithin(0)) return false;
    }
    if (!(p[0].revents & POLLOUT)) continue;
    ssize_t n = ::send(FClient, AData.data() + done, AData.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;  // reset by the client
    }
    done += static_cast<size_t>(n);
    FEndlessBytes += static_cast<uint64_t>(n);
  }
  return true;
}

void TqvScriptedPeer::Run() {
  auto accept = [&]() -> bool {
    CloseClient();
    pollfd p[2] = {{FListen, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, 2, StepTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || !(p[0].revents & POLLIN)) return false;
    FClient = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (FClient < 0) return false;
    int one = 1;
    ::setsockopt(FClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++FConnections;
    return true;
  };
  auto pause = [&](int AMs) {
    pollfd p{FWakeFd, POLLIN, 0};
    ::poll(&p, 1, AMs);
  };
  size_t i = 0;
  if (FSteps.empty() || FSteps[0].kind != Step::Accept) {
    if (!accept()) Fail("no client connected");
  }
  for (; i < FSteps.size() && Error().empty() && !Stopping(); ++i) {
    Step& s = FSteps[i];
    std::string got;
    switch (s.kind) {
      case Step::Accept:
        if (!accept()) Fail("no client connected");
        break;
      case Step::ExpectLine:
        if (!TakeLine(got))
          Fail("expected line \"" + Printable(s.data) + "\", the client sent nothing more");
        else if (got != s.data)
          Fail("expected line \"" + Printable(s.data) + "\", got \"" + Printable(got) + "\"");
        break;
      case Step::ExpectBytes:
        if (!TakeBytes(s.data.size(), got))
          Fail("expected bytes \"" + Printable(s.data) + "\", got only \"" + Printable(FBuffer) + "\"");
        else if (got != s.data)
          Fail("expected bytes \"" + Printable(s.data) + "\", got \"" + Printable(got) + "\"");
        break;
      case Step::ReadLine:
        if (!TakeLine(got))
          Fail("expected a line, the client sent nothing more");
        else if (s.out)
          *s.out = got;
        break;
      case Step::ReadBytes:
        if (!TakeBytes(s.count, got))
          Fail("expected " + std::to_string(s.count) + " bytes");
        else if (s.out)
          *s.out = got;
        break;
      case Step::ReadUntil:
        for (;;) {
          if (!TakeLine(got)) {
            Fail("expected a line \"" + Printable(s.data) + "\", the client sent nothing more");
            break;
          }
          if (s.lines) s.lines->push_back(got);
          if (got == s.data) break;
        }
        break;
      case Step::Send: {
        std::string all = FPendingMerge + s.data;
        FPendingMerge.clear();
        if (!SendAll(all)) Fail("cannot send \"" + Printable(all) + "\"");
        break;
      }
      case Step::SendMerged: FPendingMerge += s.data; break;
      case Step::SendSplit:
      case Step::Drip: {
        std::string all = FPendingMerge + s.data;
        FPendingMerge.clear();
        for (size_t k = 0; k < all.size() && !Stopping(); ++k) {
          if (!SendAll(all.substr(k, 1))) {
            Fail("cannot send \"" + Printable(all) + "\"");
            break;
          }
          if (k + 1 < all.size()) pause(s.kind == Step::Drip ? s.interval : 2);
        }
        break;
      }
      case Step::Endless: {
        std::string block;
        while (block.size() < 64 * 1024) block += s.fill;
        bool open = SendWatching(FPendingMerge + s.data);
        FPendingMerge.clear();
        while (open && !Stopping()) open = SendWatching(block);
        break;
      }
      case Step::DripForever:
        for (size_t k = 0; !Stopping(); ++k) {
          if (!SendWatching(s.data.substr(k % s.data.size(), 1))) break;
          if (ClientClosedWithin(s.interval)) break;
        }
        break;
      case Step::Pause: pause(s.interval); break;
      case Step::ExpectClose:
        for (;;) {
          if (!FBuffer.empty()) {
            Fail("expected the client to close, got \"" + Printable(FBuffer) + "\"");
            break;
          }
          if (FClient < 0) break;
          if (!WaitReadable(StepTimeoutMs)) {
            Fail("the client did not close the connection");
            break;
          }
          char b[512];
          ssize_t n = ::recv(FClient, b, sizeof b, 0);
          if (n <= 0) break;
          FBuffer.append(b, static_cast<size_t>(n));
          std::lock_guard<std::mutex> g(FLock);
          FReceived.append(b, static_cast<size_t>(n));
        }
        CloseClient();
        break;
      case Step::Close:
        // FIN only: the socket stays open (and is closed at the next Accept or at the end), so
        // that data the client still sends does not turn the close into a reset.
        if (FClient >= 0) ::shutdown(FClient, SHUT_WR);
        break;
      case Step::Reset:
        if (FClient >= 0) {
          linger l{1, 0};
          ::setsockopt(FClient, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        CloseClient();
        break;
      case Step::Hold: {
        std::unique_lock<std::mutex> g(FLock);
        FCond.wait(g, [&] { return FReleased || FStop.load(); });
        FReleased = false;
        break;
      }
      case Step::Do:
        if (s.action) s.action(FClient);
        break;
    }
  }
  if (Stopping() && i < FSteps.size()) Fail("the peer was stopped before the end of its script");
  if (!Error().empty()) CloseClient();
  std::lock_guard<std::mutex> g(FLock);
  FDone = true;
  FCond.notify_all();
}

}  // namespace qv::test
