// The roads to a server against peers that drip their replies: a SOCKS firewall's
// replies and a TLS server's handshake flight each have the time-out as a whole, and the
// overall deadline ends a road that keeps every single reply in time.

#include <gtest/gtest.h>

#include "platform/qvSysUtils.h"
#include "support/qvScriptedPeer.h"
#include "tcp/qvTcpClient.h"
#include "tcp/qvTcpClientTls.h"

using namespace qv;
using qv::test::TqvScriptedPeer;

namespace {

std::string B(std::initializer_list<int> ABytes) {
  std::string s;
  for (int b : ABytes) s.push_back(static_cast<char>(b));
  return s;
}

// Opens AClient, which must fail with the time-out no sooner than AAtLeast ms.
void ExpectTimeOut(TqvTcpClient& AClient, uint64_t AAtLeast) {
  const uint64_t start = GetTickCount64();
  try {
    AClient.Open();
    ADD_FAILURE() << "opened";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), qvErrTimeout) << e.Message();
  }
  EXPECT_GE(GetTickCount64() - start, AAtLeast);
  EXPECT_FALSE(AClient.Active());
}

// A client for 127.0.0.1:25 through the SOCKS firewall at APort.
void ThroughSocks(TqvTcpClient& AClient, int APort, TqvFirewallType AType, int ATimeOut) {
  AClient.SetServer("127.0.0.1");
  AClient.SetPort(25);
  AClient.SetTimeOut(ATimeOut);
  AClient.SetDisableGuiProcessing(true);
  AClient.FirewallSettings().SetServer("127.0.0.1");
  AClient.FirewallSettings().SetPort(APort);
  AClient.FirewallSettings().SetFirewallType(AType);
}

}  // namespace

TEST(HostileRoads, SlowSocksRepliesTimeOutAsAWhole) {
  struct Case {
    const char* name;
    TqvFirewallType type;
    std::string request, before, reply;
    int interval;
  } cases[] = {
      {"SOCKS 4 grant", ftSocks4, B({4, 1, 0, 25, 127, 0, 0, 1, 0}), "", B({0, 90, 0, 0, 0, 0, 0, 0}), 60},
      {"SOCKS 5 method", ftSocks5, B({5, 1, 0}), "", B({5, 0}), 200},
      {"SOCKS 5 connect", ftSocks5, B({5, 1, 0}), B({5, 0}), B({5, 0, 0, 1, 127, 0, 0, 1, 0, 25}), 50},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    peer.ExpectBytes(k.request);
    if (!k.before.empty()) peer.Send(k.before).ReadBytes(10, nullptr);
    // A good reply, one byte at a time: each byte arrives well within the time-out, the whole
    // reply does not.
    peer.Drip(k.reply, k.interval).ReadLinesUntil("never", nullptr).Start();
    TqvTcpClient c;
    ThroughSocks(c, peer.Port(), k.type, 300);
    ExpectTimeOut(c, 250);
    peer.Finish();
  }
}

TEST(HostileRoads, TlsHandshakeFlightThatDripsForEverTimesOut) {
  // A record header announcing 16 KiB of handshake, then one byte at a time.
  TqvScriptedPeer peer;
  peer.ReadBytes(5, nullptr).DripForever(B({0x16, 3, 3, 0x40, 0}) + std::string(16379, 'x'), 10).Start();
  TqvTcpClientTls c;
  c.SetServer("127.0.0.1");
  c.SetPort(peer.Port());
  c.SetUseTLS(ctImplicit);
  c.SetTimeOut(300);
  c.SetDisableGuiProcessing(true);
  ExpectTimeOut(c, 250);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(HostileRoads, DeadlineEndsARoadWhoseRepliesEachComeInTime) {
  // Each SOCKS reply comes within the time-out; the road as a whole takes too long.
  TqvScriptedPeer peer;
  peer.ExpectBytes(B({5, 1, 2}))
      .Drip(B({5, 2}), 150)
      .ReadLinesUntil("never", nullptr)
      .Start();
  TqvTcpClient c;
  ThroughSocks(c, peer.Port(), ftSocks5, 5000);
  c.FirewallSettings().SetUserName("u");
  c.FirewallSettings().SetPassword("p");
  c.SetDeadline(GetTickCount64() + 400);
  ExpectTimeOut(c, 350);
  peer.Finish();
}
