#pragma once
// A scripted DNS server on 127.0.0.1 for what a real one will not do: it listens on one port for
// UDP and TCP, hands every query to the test's handler on its own thread and plays the reply
// the handler returns (datagrams, datagrams from another port, TCP bytes cut into pieces,
// or silence).

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class TqvDnsResponder {
public:
  /// What to send for one query.
  struct TReply {
    /// Datagrams sent first from another socket (another source port).
    std::vector<std::string> FromOtherPort;
    /// Datagrams sent in order from the server's own port.
    std::vector<std::string> Datagrams;
    /// TCP: the bytes to send (Framed adds the length prefix), in pieces of these sizes (the
    /// rest in one piece), each written apart.
    std::string Tcp;
    std::vector<size_t> TcpPieces;
  };
  /// AQuery is the query message (over TCP without its length prefix).
  using THandler = std::function<TReply(const std::string& AQuery, bool ATcp)>;

  /// Listens on AAddress (a 127.x.y.z address) at APort (0: a free port, for UDP and TCP).
  /// Raises std::runtime_error when the port cannot be had.
  explicit TqvDnsResponder(THandler AHandler, const std::string& AAddress = "127.0.0.1", int APort = 0);
  ~TqvDnsResponder();
  TqvDnsResponder(const TqvDnsResponder&) = delete;
  TqvDnsResponder& operator=(const TqvDnsResponder&) = delete;

  int Port() const { return FPort; }
  int UdpQueries() const { return FUdpQueries.load(); }
  int TcpQueries() const { return FTcpQueries.load(); }
  /// Every query received so far, in order.
  std::vector<std::string> Queries() const;
  /// The source port of every UDP query, in order.
  std::vector<int> SourcePorts() const;
  /// AMessage with its two-byte length prefix.
  static std::string Framed(const std::string& AMessage);

private:
  void Run();
  void ServeTcp(int AClient);
  THandler FHandler;
  int FUdp = -1, FTcp = -1, FOther = -1, FWake[2] = {-1, -1};
  int FPort = 0;
  std::thread FThread;
  std::atomic<int> FUdpQueries{0}, FTcpQueries{0};
  mutable std::mutex FLock;
  std::vector<std::string> FQueries;
  std::vector<int> FSourcePorts;
};

}  // namespace qv::test
