#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "net/qvUdpClient.h"
#include "support/qvLoopback.h"
#include "support/qvSocketErrors.h"

using namespace qv;

namespace {

/// A UDP socket on 127.0.0.1 driven by the test itself.
struct UdpPeer {
  qv::test::TqvLoopbackListener Socket{{.Type = SOCK_DGRAM}};
  int Fd = Socket.Fd();
  int Port = Socket.Port();
  /// The next datagram (waits up to 5 s) and its sender.
  std::string Receive(sockaddr_in* AFrom = nullptr) {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "<nothing>";
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (AFrom) *AFrom = from;
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  void SendTo(const sockaddr_in& ATo, const std::string& AData) {
    ::sendto(Fd, AData.data(), AData.size(), 0, reinterpret_cast<const sockaddr*>(&ATo), sizeof ATo);
  }
};

}  // namespace

TEST(UdpClient, ExchangesDatagramsAndReportsThem) {
  UdpPeer server;
  TqvUdpClient c;
  EXPECT_EQ(c.DatagramSize(), 8192);
  EXPECT_EQ(c.TimeOut(), 5000);
  c.SetServer("localhost");
  c.SetPort(server.Port);
  int sent = 0, received = 0;
  c.SetOnSendPacket([&](TqvObject* ASender, TqvStream*) {
    EXPECT_EQ(ASender, &c);
    ++sent;
  });
  c.SetOnReceivePacket([&](TqvObject*, TqvStream* AData) {
    ++received;
    EXPECT_EQ(AData->Size(), 5);
  });
  c.Open();
  ASSERT_TRUE(c.Active());
  EXPECT_EQ(c.Connection().RemoteIP(), "127.0.0.1");
  TqvMemoryStream q(std::string("query"));
  c.SendPacket(q);
  sockaddr_in from{};
  EXPECT_EQ(server.Receive(&from), "query");
  server.SendTo(from, "reply");
  TqvMemoryStream r;
  c.ReceivePacket(r);
  EXPECT_EQ(r.DataString(), "reply");
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(received, 1);
  c.Close();
  EXPECT_FALSE(c.Active());
}

TEST(UdpClient, EmptyAndOversizedSources) {
  UdpPeer server;
  TqvUdpClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(server.Port);
  c.SetDatagramSize(10);
  int sent = 0;
  c.SetOnSendPacket([&](TqvObject*, TqvStream*) { ++sent; });
  c.Open();
  TqvMemoryStream empty;
  c.SendPacket(empty);
  EXPECT_EQ(sent, 1) << "an empty packet sends nothing but is still reported";
  TqvMemoryStream big(std::string("0123456789abcdefghij"));
  c.SendPacket(big);
  EXPECT_EQ(big.Position(), 10);
  EXPECT_EQ(server.Receive(), "0123456789") << "the first datagram is the oversized one, cut";
  c.SendPacket(big);
  EXPECT_EQ(server.Receive(), "abcdefghij");
}

TEST(UdpClient, DatagramsFromAnyoneButTheServerAreDropped) {
  UdpPeer server, stranger;
  TqvUdpClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(server.Port);
  c.Open();
  TqvMemoryStream q(std::string("q"));
  c.SendPacket(q);
  sockaddr_in client{};
  ASSERT_EQ(server.Receive(&client), "q");
  stranger.SendTo(client, "spoofed");
  server.SendTo(client, "genuine");
  TqvMemoryStream r;
  c.ReceivePacket(r);
  EXPECT_EQ(r.DataString(), "genuine");
  EXPECT_EQ(c.Connection().RemotePort(), server.Port) << "later packets still go to the server";
}

TEST(UdpClient, SilenceTimesOutAndOversizedDatagramsFail) {
  UdpPeer server;
  TqvUdpClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(server.Port);
  c.SetTimeOut(100);
  c.SetDatagramSize(4);
  c.Open();
  TqvMemoryStream r;
  EXPECT_EQ(test::SocketErrorCode([&] { c.ReceivePacket(r); }), qvErrTimeout);
  TqvMemoryStream q(std::string("q"));
  c.SendPacket(q);
  sockaddr_in client{};
  ASSERT_EQ(server.Receive(&client), "q");
  server.SendTo(client, "too long");
  EXPECT_EQ(test::SocketErrorCode([&] { c.ReceivePacket(r); }), WSAEMSGSIZE);
}

TEST(UdpClient, BindingsAndPorts) {
  UdpPeer server;
  TqvUdpClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(server.Port);
  c.SetLocalBinding("   ");
  c.Open();
  TqvMemoryStream q(std::string("q"));
  c.SendPacket(q);
  sockaddr_in from{};
  EXPECT_EQ(server.Receive(&from), "q");
  c.Close();
  c.SetLocalBinding("127.0.0.1");
  c.Open();
  q.SetPosition(0);
  c.SendPacket(q);
  EXPECT_EQ(server.Receive(&from), "q");
  EXPECT_EQ(c.Connection().LocalIP(), "127.0.0.1");
  c.Close();
  c.SetPort(0);
  EXPECT_EQ(test::SocketErrorCode([&] { c.Open(); }), qvErrInvalidPort);
  c.SetPort(70000);
  EXPECT_EQ(test::SocketErrorCode([&] { c.Open(); }), qvErrInvalidPort);
}
