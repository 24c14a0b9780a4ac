#pragma once
// A TCP relay on 127.0.0.1 that forwards every connection to a target on loopback and holds
// each piece of data for a set time in each direction, so that round trips cost what they
// cost on a road with latency (a client far from its proxy) while everything stays local.
//
//   qv::test::TqvLatencyRelay relay("127.0.0.1", proxyPort, 20);  // 20 ms each way
//   ... connect to 127.0.0.1:relay.Port() instead of the proxy ...
//
// The order of the bytes is kept; a close is passed on after the data before it. Each
// connection runs on two threads of its own (one per direction).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class TqvLatencyRelay {
public:
  /// Listens on 127.0.0.1 at a free port; ATargetHost must be a loopback address.
  TqvLatencyRelay(const std::string& ATargetHost, int ATargetPort, int ADelayMs);
  /// Stops accepting and ends every connection.
  ~TqvLatencyRelay();
  TqvLatencyRelay(const TqvLatencyRelay&) = delete;
  TqvLatencyRelay& operator=(const TqvLatencyRelay&) = delete;

  int Port() const { return FPort; }
  int DelayMs() const { return FDelayMs; }
  /// Connections accepted so far.
  int Connections() const { return FConnections.load(); }

private:
  void AcceptLoop();
  void Pump(int AFrom, int ATo);

  std::string FTargetHost;
  int FTargetPort;
  int FDelayMs;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::thread FAcceptThread;
  std::mutex FLock;
  std::vector<std::thread> FPumps;
  std::vector<int> FSockets;
};

}  // namespace qv::test
