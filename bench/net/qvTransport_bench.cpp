// Transport benchmarks, each beside its reference in the same run:
// - bulk transfer over loopback through TqvTcpClientConnection against a plain blocking socket
//   loop moving the same bytes in the same chunks, directly and through microsocks;
// - the SOCKS 5 negotiation (connect + user/password + connect request) of TqvTcpClient against a
//   hand-written blocking one and against curl's --socks5 (curl's own time_pretransfer).
// The SOCKS parts need the test peers: QV_PEERS_ENV=.../peers.env (tests/peers/up.sh).
//
//   cmake -S . -B build-bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target qv_bench_net
//   QV_PEERS_ENV=/tmp/p/peers.env ./build-bench/bench/qv_bench_net
// The bulk cases repeat nine times, interleaved at random: read the medians (_median lines).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/qvSocket.h"
#include "support/qvLoopback.h"
#include "tcp/qvTcpClient.h"

using namespace qv;

namespace {

constexpr int64_t kBulkBytes = 64 << 20;

std::map<std::string, std::string> Peers() {
  std::map<std::string, std::string> v;
  const char* path = std::getenv("QV_PEERS_ENV");
  if (!path) return v;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

/// A loopback server that accepts connections and discards what they send.
class Sink {
public:
  Sink() : FListener({.Backlog = 64}) { FThread = std::thread([this] { Run(); }); }
  ~Sink() {
    FStop = true;
    FListener.Shutdown();
    FThread.join();
  }
  int Port() const { return FListener.Port(); }

private:
  void Run() {
    while (!FStop) {
      int c = FListener.Accept(-1);
      if (c < 0) break;
      std::thread([c] {
        std::vector<char> buf(1 << 20);
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        ::close(c);
      }).detach();
    }
  }
  qv::test::TqvLoopbackListener FListener;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

Sink& TheSink() {
  static Sink s;
  return s;
}

int PlainConnect(int APort) {
  int s = qv::test::ConnectLoopback(APort);
  if (s < 0) throw std::runtime_error("connect failed");
  return s;
}

void SendAll(int AFd, const char* AData, size_t ALen) {
  while (ALen > 0) {
    ssize_t n = ::send(AFd, AData, ALen, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    AData += n;
    ALen -= static_cast<size_t>(n);
  }
}

void RecvAll(int AFd, char* AData, size_t ALen) {
  while (ALen > 0) {
    ssize_t n = ::recv(AFd, AData, ALen, 0);
    if (n <= 0) throw std::runtime_error("recv failed");
    AData += n;
    ALen -= static_cast<size_t>(n);
  }
}

/// A blocking SOCKS 5 negotiation with user/password to 127.0.0.1:APort.
void PlainSocks5(int AFd, const std::string& AUser, const std::string& APass, int APort) {
  SendAll(AFd, "\x05\x01\x02", 3);
  char r[32];
  RecvAll(AFd, r, 2);
  std::string auth = std::string("\x01", 1) + static_cast<char>(AUser.size()) + AUser +
                     static_cast<char>(APass.size()) + APass;
  SendAll(AFd, auth.data(), auth.size());
  RecvAll(AFd, r, 2);
  if (r[1] != 0) throw std::runtime_error("socks auth failed");
  char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(APort >> 8), static_cast<char>(APort & 0xFF)};
  SendAll(AFd, req, sizeof req);
  RecvAll(AFd, r, 10);
  if (r[1] != 0) throw std::runtime_error("socks connect failed");
}

void BulkPlain(benchmark::State& AState, bool ASocks) {
  const int chunk = static_cast<int>(AState.range(0));
  auto peers = Peers();
  if (ASocks && !peers.count("SOCKS5_PORT")) {
    AState.SkipWithError("no SOCKS5_PORT (set QV_PEERS_ENV)");
    return;
  }
  std::vector<char> buf(static_cast<size_t>(chunk), 'b');
  for (auto _ : AState) {
    int s = PlainConnect(ASocks ? std::stoi(peers["SOCKS5_PORT"]) : TheSink().Port());
    if (ASocks) PlainSocks5(s, peers["SOCKS5_USER"], peers["SOCKS5_PASSWORD"], TheSink().Port());
    for (int64_t done = 0; done < kBulkBytes; done += chunk) SendAll(s, buf.data(), buf.size());
    ::close(s);
  }
  AState.SetBytesProcessed(AState.iterations() * kBulkBytes);
}

void BulkConnection(benchmark::State& AState, bool ASocks) {
  const int chunk = static_cast<int>(AState.range(0));
  auto peers = Peers();
  if (ASocks && !peers.count("SOCKS5_PORT")) {
    AState.SkipWithError("no SOCKS5_PORT (set QV_PEERS_ENV)");
    return;
  }
  TqvTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(TheSink().Port());
  client.SetBatchSize(chunk);
  client.SetTimeOut(30000);
  if (ASocks) {
    client.FirewallSettings().SetServer("127.0.0.1");
    client.FirewallSettings().SetPort(std::stoi(peers["SOCKS5_PORT"]));
    client.FirewallSettings().SetFirewallType(ftSocks5);
    client.FirewallSettings().SetUserName(peers["SOCKS5_USER"]);
    client.FirewallSettings().SetPassword(peers["SOCKS5_PASSWORD"]);
  }
  // One write per chunk from one buffer of the chunk's size, as the plain loop does (a larger
  // buffer would measure cache misses of the copy instead of the write path).
  TqvMemoryStream data(std::string(static_cast<size_t>(chunk), 'b'));
  for (auto _ : AState) {
    client.Open();
    for (int64_t done = 0; done < kBulkBytes; done += data.Size()) {
      data.SetPosition(0);
      client.GetConnection()->WriteData(&data);
    }
    client.Close();
  }
  AState.SetBytesProcessed(AState.iterations() * kBulkBytes);
}

void BM_Bulk_PlainSocket(benchmark::State& AState) { BulkPlain(AState, false); }
void BM_Bulk_Connection(benchmark::State& AState) { BulkConnection(AState, false); }
void BM_Bulk_PlainSocketViaMicrosocks(benchmark::State& AState) { BulkPlain(AState, true); }
void BM_Bulk_ConnectionViaMicrosocks(benchmark::State& AState) { BulkConnection(AState, true); }

// Each bulk case runs nine times, the repetitions of all four shuffled into one another
// (random interleaving, on by default in main below), so that a change in the machine's load
// during the run reaches the connection and its blocking reference alike; compare medians.
constexpr int kBulkRepetitions = 9;
BENCHMARK(BM_Bulk_PlainSocket)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(kBulkRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Bulk_Connection)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(kBulkRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Bulk_PlainSocketViaMicrosocks)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(kBulkRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Bulk_ConnectionViaMicrosocks)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(kBulkRepetitions)->ReportAggregatesOnly(true);

void BM_Socks5Negotiation_Client(benchmark::State& AState) {
  auto peers = Peers();
  if (!peers.count("SOCKS5_PORT")) {
    AState.SkipWithError("no SOCKS5_PORT (set QV_PEERS_ENV)");
    return;
  }
  TqvTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(TheSink().Port());
  client.FirewallSettings().SetServer("127.0.0.1");
  client.FirewallSettings().SetPort(std::stoi(peers["SOCKS5_PORT"]));
  client.FirewallSettings().SetFirewallType(ftSocks5);
  client.FirewallSettings().SetUserName(peers["SOCKS5_USER"]);
  client.FirewallSettings().SetPassword(peers["SOCKS5_PASSWORD"]);
  for (auto _ : AState) {
    client.Open();
    AState.PauseTiming();
    client.Close();
    AState.ResumeTiming();
  }
}

void BM_Socks5Negotiation_PlainSocket(benchmark::State& AState) {
  auto peers = Peers();
  if (!peers.count("SOCKS5_PORT")) {
    AState.SkipWithError("no SOCKS5_PORT (set QV_PEERS_ENV)");
    return;
  }
  const int fw = std::stoi(peers["SOCKS5_PORT"]);
  for (auto _ : AState) {
    int s = PlainConnect(fw);
    PlainSocks5(s, peers["SOCKS5_USER"], peers["SOCKS5_PASSWORD"], TheSink().Port());
    AState.PauseTiming();
    ::close(s);
    AState.ResumeTiming();
  }
}

/// curl's connect through microsocks to the echo peer's HTTP server: its time_pretransfer (TCP
/// connect and SOCKS 5 negotiation with user/password), measured by curl itself.
void BM_Socks5Negotiation_Curl(benchmark::State& AState) {
  auto peers = Peers();
  if (!peers.count("SOCKS5_PORT") || !peers.count("HTTP_PORT")) {
    AState.SkipWithError("no SOCKS5_PORT/HTTP_PORT (set QV_PEERS_ENV)");
    return;
  }
  char cfg[] = "/tmp/qv-bench-curl-XXXXXX";
  int fd = ::mkstemp(cfg);
  if (fd < 0) {
    AState.SkipWithError("no temporary file");
    return;
  }
  ::fchmod(fd, 0600);
  // The credentials go to curl in a private file, not on its command line.
  std::string conf = "proxy-user = \"" + peers["SOCKS5_USER"] + ":" + peers["SOCKS5_PASSWORD"] + "\"\n";
  (void)!::write(fd, conf.data(), conf.size());
  ::close(fd);
  const std::string cmd = "curl -s -o /dev/null -K " + std::string(cfg) + " --socks5 127.0.0.1:" +
                          peers["SOCKS5_PORT"] + " -w '%{time_pretransfer}' http://127.0.0.1:" + peers["HTTP_PORT"] + "/";
  for (auto _ : AState) {
    FILE* p = ::popen(cmd.c_str(), "r");
    double t = -1;
    if (p) {
      if (std::fscanf(p, "%lf", &t) != 1) t = -1;
      ::pclose(p);
    }
    if (t < 0) {
      AState.SkipWithError("curl failed");
      break;
    }
    AState.SetIterationTime(t);
  }
  ::unlink(cfg);
}

BENCHMARK(BM_Socks5Negotiation_Client)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Socks5Negotiation_PlainSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Socks5Negotiation_Curl)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

}  // namespace

// BENCHMARK_MAIN with random interleaving on unless the command line says otherwise (a flag
// given later overrides the one put first).
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
