// DNS: queries per second against dnsmasq over UDP and TCP, ours against dnspython's
// dns.query in the same run, and decoding speed of a large answer (about 4 KB, 80 records,
// compressed names) against dnspython's dns.message.from_wire.
//   tests/peers/up.sh /tmp/p && QV_PEERS_ENV=/tmp/p/peers.env build/bench/qv_bench_dns
// The dnspython rows use manual time: the seconds its own loop measured (interpreter start-up
// not counted), per batch of queries or decodings.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "dns/qvDnsQuery.h"

using namespace qv;

namespace {

// Pairs each in-process benchmark of the library with one that launches a Python helper, which
// times its own loop. RunPeer is the only way to that helper and returns what it printed, either
// hex bytes or seconds. Both query rows take their port from DnsPort, and both parsing rows decode
// the bytes from LargeAnswer, so the two sides work on the same input.
const std::string kPeerScript = [] {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/') + 1) + "dnspython_peer.py";
}();

// Gives an empty string when the variable is unset or no line matches, which the callers turn into
// a skipped benchmark. "DNS_PORT=5353" yields "5353", 9 being the length of the prefix.
std::string DnsPort() {
  const char* path = std::getenv("QV_PEERS_ENV");
  if (!path) return {};
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("DNS_PORT=", 0) == 0) return line.substr(9);
  return {};
}

// AArgs passes through the shell unquoted, so callers must give plain words. Trailing line ends
// are stripped.
std::string RunPeer(const std::string& AArgs) {
  std::string out;
  FILE* p = ::popen(("/usr/bin/python3 " + kPeerScript + " " + AArgs).c_str(), "r");
  if (!p) return out;
  char buf[16384];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TqvByteArray LargeAnswer() {
  // Static, so the helper builds the answer once, on the first call, and later calls copy it.
  static const TqvByteArray bytes = [] {
    const std::string hex = RunPeer("make");
    TqvByteArray b;
    // Two digits make one byte: "0a1f" becomes 10, 31. An odd last digit is left out.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
  }();
  return bytes;
}

void OurQueries(benchmark::State& AState, TqvDnsProtocol AProtocol) {
  const std::string port = DnsPort();
  if (port.empty()) {
    AState.SkipWithError("no DNS_PORT (run tests/peers/up.sh and set QV_PEERS_ENV)");
    return;
  }
  // Set up once outside the loop, so the timing covers only the queries.
  TqvDnsQuery q;
  q.SetServer("127.0.0.1");
  q.SetPort(std::stoi(port));
  q.SetProtocol(AProtocol);
  q.SetDisableGuiProcessing(true);
  for (auto _ : AState) {
    auto r = q.ResolveTXTRecords("one.test.qv");
    benchmark::DoNotOptimize(r);
  }
  AState.SetItemsProcessed(AState.iterations());
}

void PeerQueries(benchmark::State& AState, const char* AProtocol) {
  const std::string port = DnsPort();
  if (port.empty()) {
    AState.SkipWithError("no DNS_PORT (run tests/peers/up.sh and set QV_PEERS_ENV)");
    return;
  }
  constexpr int kBatch = 500;
  for (auto _ : AState) {
    const std::string secs = RunPeer(std::string(AProtocol) + " " + port + " one.test.qv " + std::to_string(kBatch));
    // One iteration runs 500 queries but reports the time of one: 0.05 s becomes 0.0001 s.
    // Counting one item per iteration therefore gives a rate comparable with OurQueries.
    AState.SetIterationTime(std::atof(secs.c_str()) / kBatch);
  }
  AState.SetItemsProcessed(AState.iterations());
}

void BM_OursUdp(benchmark::State& AState) { OurQueries(AState, dpUseUdp); }
void BM_OursTcp(benchmark::State& AState) { OurQueries(AState, dpUseTcp); }
void BM_DnspythonUdp(benchmark::State& AState) { PeerQueries(AState, "udp"); }
void BM_DnspythonTcp(benchmark::State& AState) { PeerQueries(AState, "tcp"); }

void BM_OursParseLargeAnswer(benchmark::State& AState) {
  const TqvByteArray wire = LargeAnswer();
  for (auto _ : AState) {
    // A fresh message each time, so its construction and destruction are timed too.
    TqvDnsMessage m;
    m.ParseBytes(wire.data(), wire.size());
    benchmark::DoNotOptimize(m.Answers().Count());
  }
  AState.SetItemsProcessed(AState.iterations());
  AState.SetBytesProcessed(AState.iterations() * static_cast<int64_t>(wire.size()));
}

void BM_DnspythonParseLargeAnswer(benchmark::State& AState) {
  const TqvByteArray wire = LargeAnswer();
  std::string hex;
  static const char* const digits = "0123456789abcdef";
  for (uint8_t b : wire) {
    // High half first, the order LargeAnswer reads: 0xc0 becomes "c0".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  constexpr int kBatch = 2000;
  for (auto _ : AState) {
    const std::string secs = RunPeer("parse " + hex + " " + std::to_string(kBatch));
    AState.SetIterationTime(std::atof(secs.c_str()) / kBatch);
  }
  AState.SetItemsProcessed(AState.iterations());
  AState.SetBytesProcessed(AState.iterations() * static_cast<int64_t>(wire.size()));
}

}  // namespace

// Wall time, because waiting for the server uses no CPU time.
BENCHMARK(BM_OursUdp)->UseRealTime();
// A fixed count is needed: with such small reported times, the automatic choice would start
// thousands of Python processes.
BENCHMARK(BM_DnspythonUdp)->UseManualTime()->Iterations(10);
BENCHMARK(BM_OursTcp)->UseRealTime();
BENCHMARK(BM_DnspythonTcp)->UseManualTime()->Iterations(10);
BENCHMARK(BM_OursParseLargeAnswer)->UseRealTime();
BENCHMARK(BM_DnspythonParseLargeAnswer)->UseManualTime()->Iterations(5);

BENCHMARK_MAIN();
