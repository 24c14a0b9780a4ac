// Peak memory of a client that meets a peer sending without end, side by side with curl in
// one run. A loopback peer answers correctly up to one phase and then sends up to 2 GiB there
// (a reply line without end, continuation lines without end, interim proxy replies without
// end, a proxy error body without end); each client runs in its own process, and the report
// gives its peak resident size, the bytes it took before it gave up, its time and its result.
//
//   build/bench/qv_bench_hostile            (QV_ENDLESS_MB=N feeds N MiB instead of 2048)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/qvHttpProxy.h"
#include "mail/qvSmtp.h"

namespace {

struct TPhase {
  const char* Name;
  std::vector<std::string> Before;  // the good replies, each followed by one line of the client's
  bool Connect;                      // the peer first reads a CONNECT request
  std::string Prefix, Fill;
  bool Proxy;
};

// A peer for one client: reads the client's lines, plays ABefore, then APrefix and AFill until
// AMax bytes went out or the client went away; returns the bytes sent after the good part.
class TEndlessPeer {
public:
  TEndlessPeer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 4);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TEndlessPeer() {
    if (FThread.joinable()) FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }
  void Start(const TPhase& APhase, uint64_t AMax) {
    FThread = std::thread([this, APhase, AMax] { Run(APhase, AMax); });
  }
  uint64_t Finish() {
    if (FThread.joinable()) FThread.join();
    return FSent;
  }

private:
  void Run(const TPhase& APhase, uint64_t AMax) {
    pollfd p{FListen, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    auto readLine = [&]() {
      for (;;) {
        size_t nl = in.find('\n');
        if (nl != std::string::npos) {
          in.erase(0, nl + 1);
          return true;
        }
        char b[4096];
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) return false;
        in.append(b, static_cast<size_t>(n));
      }
    };
    auto sendAll = [&](const std::string& AData) {
      size_t done = 0;
      while (done < AData.size()) {
        ssize_t n = ::send(c, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      return true;
    };
    bool ok = true;
    if (APhase.Connect) {
      // A CONNECT request: its lines up to the empty one.
      std::string line;
      for (;;) {
        size_t nl;
        while ((nl = in.find('\n')) == std::string::npos) {
          char b[4096];
          ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) {
            ::close(c);
            return;
          }
          in.append(b, static_cast<size_t>(n));
        }
        line = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (line == "\r" || line.empty()) break;
      }
    } else {
      // Good replies, each followed by the client's next line, which the endless reply answers.
      for (const std::string& reply : APhase.Before) ok = ok && sendAll(reply) && readLine();
    }
    std::string block;
    while (block.size() < 256 * 1024) block += APhase.Fill;
    if (ok) ok = sendAll(APhase.Prefix);
    while (ok && FSent < AMax) {
      ok = sendAll(block);
      if (ok) FSent += block.size();
    }
    ::close(c);
  }

  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::atomic<uint64_t> FSent{0};
};

struct TResult {
  long PeakKiB = 0;
  double Seconds = 0;
  int Status = -1;
  uint64_t Fed = 0;
};

template <class F>
TResult InChild(TEndlessPeer& APeer, F AWork) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 0;
    try {
      rc = AWork();
    } catch (...) {
      rc = 99;
    }
    std::_Exit(rc);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  TResult r;
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.PeakKiB = ru.ru_maxrss;
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.Fed = APeer.Finish();
  return r;
}

// qv's client in the child: 0 = it failed as it should (a send that succeeded is 1).
int RunQv(const TPhase& APhase, int APort) {
  if (APhase.Proxy) {
    qv::TqvHttpProxy proxy;
    proxy.SetServer("127.0.0.1");
    proxy.SetPort(APort);
    proxy.SetTimeOut(20000);
    proxy.SetDisableGuiProcessing(true);
    try {
      proxy.OpenTunnel("mail.example", 25);
      return 1;
    } catch (const qv::EqvSocketError&) {
      return 0;
    }
  }
  qv::TqvSmtp smtp;
  smtp.SetServer("127.0.0.1");
  smtp.SetPort(APort);
  smtp.SetHostName("client.test");
  smtp.SetTimeOut(20000);
  smtp.SetDisableGuiProcessing(true);
  smtp.SetMailFrom("a@x.test");
  smtp.MailToList().Add("b@x.test");
  smtp.SetMailData(qv::TqvStringList{"Subject: endless", "", "body"});
  try {
    smtp.Open();
    smtp.Send();
    smtp.Close();
    return 1;
  } catch (const qv::EqvSocketError&) {
    return 0;
  }
}

// curl on the same phase; its exit status as it is (0 would be a success).
int RunCurl(const TPhase& APhase, int APort) {
  const std::string devnull = "/dev/null";
  if (APhase.Proxy) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(APort);
    execl("/usr/bin/curl", "curl", "-s", "-o", "/dev/null", "-p", "-x", proxy.c_str(), "--max-time", "60",
          "telnet://mail.example:25", static_cast<char*>(nullptr));
  } else {
    const std::string url = "smtp://127.0.0.1:" + std::to_string(APort) + "/client.test";
    execl("/usr/bin/curl", "curl", "-s", "--mail-from", "a@x.test", "--mail-rcpt", "b@x.test", "-T", devnull.c_str(),
          "--max-time", "60", url.c_str(), static_cast<char*>(nullptr));
  }
  return 127;
}

}  // namespace

int main() {
  const char* mb = std::getenv("QV_ENDLESS_MB");
  const uint64_t max = static_cast<uint64_t>(mb ? std::atoll(mb) : 2048) * 1024 * 1024;
  const std::string greet = "220 peer.test ESMTP\r\n", ehlo = "250-peer.test\r\n250 8BITMIME\r\n";
  const std::vector<TPhase> phases = {
      {"greeting: one line without end", {}, false, "220 ", "x", false},
      {"greeting: continuation lines without end", {}, false, "220-", "220-and more of the same\r\n", false},
      {"EHLO reply: one line without end", {greet}, false, "250-", "x", false},
      {"MAIL reply: continuation lines", {greet, ehlo}, false, "250-", "250-ok so far\r\n", false},
      {"CONNECT: interim replies without end", {}, true, "", "HTTP/1.1 100 Continue\r\n\r\n", true},
      {"CONNECT: one header line without end", {}, true, "HTTP/1.1 200 OK\r\nX-Pad: ", "x", true},
      {"CONNECT: 403 body without end", {}, true, "HTTP/1.0 403 Forbidden\r\n\r\n", "denied ", true},
  };
  std::printf("%-42s %-5s %10s %12s %8s %6s\n", "phase", "who", "peak MiB", "fed MiB", "seconds", "exit");
  for (const TPhase& p : phases) {
    for (int who = 0; who < 2; ++who) {
      TEndlessPeer peer;
      peer.Start(p, max);
      const int port = peer.Port();
      const TResult r = who == 0 ? InChild(peer, [&] { return RunQv(p, port); })
                                 : InChild(peer, [&] { return RunCurl(p, port); });
      std::printf("%-42s %-5s %10.1f %12.1f %8.2f %6d\n", p.Name, who == 0 ? "qv" : "curl", r.PeakKiB / 1024.0,
                  static_cast<double>(r.Fed) / (1024 * 1024), r.Seconds, r.Status);
      std::fflush(stdout);
    }
  }
  return 0;
}
