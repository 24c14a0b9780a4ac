#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/qvScriptedPeer.h"
#include "tcp/qvTcpClient.h"
#include "support/qvSocketErrors.h"

using namespace qv;
using qv::test::TqvScriptedPeer;

namespace {

std::string ReadOnce(TqvTcpClient& AClient) {
  TqvMemoryStream m;
  AClient.GetConnection()->ReadData(&m);
  return m.DataString();
}

/// Reads one line of the connection one byte at a time (nothing after it is taken).
std::string ReadLineExact(TqvTcpClientConnection& AConnection) {
  std::string line;
  const int64_t saved = AConnection.ByteLimit();
  AConnection.SetByteLimit(1);
  while (line.empty() || line.back() != '\n') {
    TqvMemoryStream m;
    AConnection.InitProgress(0, 0);
    AConnection.ReadData(&m);
    if (m.Size() == 0 && !AConnection.Active()) break;
    line += m.DataString();
  }
  AConnection.SetByteLimit(saved);
  return line;
}

/// A proxy that asks its server for a tunnel with one line and takes one line of reply.
class LineProxy : public TqvTcpProxy {
public:
  using TqvTcpProxy::TqvTcpProxy;
  TqvTcpClientConnection* OpenTunnel(const std::string& AHost, int APort) override {
    return OpenTunnelOn(nullptr, AHost, APort);
  }
  TqvTcpClientConnection* OpenTunnelOn(TqvTcpClientConnection*, const std::string& AHost, int APort) override {
    Open();
    WriteText(*GetConnection(), "TUNNEL " + AHost + ":" + std::to_string(APort) + "\r\n", "");
    std::string reply = ReadLineExact(*GetConnection());
    if (reply != "OK\r\n") throw EqvTcpClientError("tunnel refused", 1);
    return GetConnection();
  }
};

/// A client that answers keep-alive ticks with a NOOP line.
class NoopClient : public TqvTcpClient {
public:
  using TqvTcpClient::TqvTcpClient;
  int Ticks = 0;
  int FailFirst = 0;
  std::function<void()> OnTick;
  using TqvTcpClient::InExchange;

protected:
  void SendKeepAlive() override {
    ++Ticks;
    if (OnTick) OnTick();
    if (FailFirst > 0) {
      --FailFirst;
      throw std::runtime_error("tick failed");
    }
    WriteText(*GetConnection(), "NOOP\r\n", "");
  }
};

/// Dispatches messages until ADone() (each wait bounded).
void PumpUntil(const std::function<bool()>& ADone) {
  TqvEvent never;
  TqvWaitable* h[1] = {&never};
  for (int i = 0; i < 100000 && !ADone(); ++i) {
    if (MsgWaitForMultipleObjects(h, 1, 5000, QS_ALLEVENTS) == WAIT_TIMEOUT) break;
    ProcessMessages();
  }
}

/// A stream whose polite close never completes.
class StuckClosingStream : public TqvNetworkStream {
public:
  void CloseStream(bool ANotifyPeer) override {
    TqvNetworkStream::CloseStream(ANotifyPeer);
    if (ANotifyPeer) RequestAction(paWrite);
  }
  bool Write(TqvStream* ASource) override {
    if (!ASource) {
      ClearPendingAction();
      RequestAction(paWrite);
      return false;
    }
    return TqvNetworkStream::Write(ASource);
  }
};

class StuckClient : public TqvTcpClient {
public:
  using TqvTcpClient::TqvTcpClient;

protected:
  std::unique_ptr<TqvNetworkStream> CreateNetworkStream() override { return std::make_unique<StuckClosingStream>(); }
};

}  // namespace

TEST(TcpClient, DefaultsAndChangeNotification) {
  TqvTcpClient c;
  EXPECT_EQ(c.BatchSize(), 8192);
  EXPECT_EQ(c.TimeOut(), 60000);
  EXPECT_EQ(c.BitsPerSec(), 0);
  EXPECT_FALSE(c.UseIpV6());
  EXPECT_EQ(c.KeepAlive(), 0);
  EXPECT_EQ(c.Port(), 0);
  EXPECT_EQ(c.ConnectTimeOut(), 0);
  EXPECT_FALSE(c.DisableGuiProcessing());
  EXPECT_EQ(c.FirewallSettings().FirewallType(), ftSocks4);
  EXPECT_EQ(c.FirewallSettings().Port(), 1080);
  EXPECT_TRUE(c.FirewallSettings().NeedResolveIP());
  int changes = 0;
  c.SetOnChanged([&](TqvObject* ASender) {
    EXPECT_EQ(ASender, &c);
    ++changes;
  });
  c.SetServer("a");
  c.SetServer("a");
  c.SetTimeOut(1000);
  c.SetTimeOut(1000);
  c.SetLocalBinding(" ");
  c.SetKeepAlive(5);
  EXPECT_EQ(changes, 4);
  {
    TqvUpdateGuard<TqvTcpClient> g(c);
    c.SetPort(1);
    c.SetPort(2);
    EXPECT_EQ(changes, 4);
  }
  EXPECT_EQ(changes, 5);
  TqvFirewallSettings f;
  f.SetServer("fw");
  f.SetFirewallType(ftSocks5);
  c.SetFirewallSettings(f);
  EXPECT_EQ(c.FirewallSettings().Server(), "fw");
  EXPECT_EQ(c.FirewallSettings().FirewallType(), ftSocks5);
}

TEST(TcpClient, OpenAndCloseFireTheirEventsOnce) {
  TqvScriptedPeer peer;
  peer.Send("220 hi\r\n").ExpectClose();
  peer.Start();
  TqvTcpClient c;
  c.SetServer("localhost");
  c.SetPort(peer.Port());
  int opens = 0, closes = 0;
  c.SetOnOpen([&](TqvObject*) { ++opens; });
  c.SetOnClose([&](TqvObject*) { ++closes; });
  c.Close();  // never opened: nothing happens
  EXPECT_EQ(closes, 0);
  c.Open();
  c.Open();
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(c.Active());
  EXPECT_NO_THROW(c.CheckConnected());
  EXPECT_EQ(ReadOnce(c), "220 hi\r\n");
  c.Close();
  c.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(test::SocketErrorCode([&] { c.CheckConnected(); }), qvErrNotActive);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(TcpClient, BatchSizeZeroFailsBeforeAnyNameIsResolved) {
  TqvTcpClient c;
  c.SetServer("no-such-host.invalid");
  c.SetPort(25);
  c.SetBatchSize(0);
  // (A lookup of the name would fail with 11001-11004; the check comes first.)
  EXPECT_EQ(test::SocketErrorCode([&] { c.Open(); }), qvErrInvalidBatchSize);
  EXPECT_FALSE(c.Active());
}

// The client and the proxy keep their own connection settings, whichever is set first and
// whether the proxy is assigned before or after: nothing set on one changes the other. Once the
// tunnel stands, the proxy's connection carries the client's traffic with the client's settings.
TEST(TcpClient, AProxysConnectionCarriesTheClientAndItsSettings) {
  for (bool proxyFirst : {true, false}) {
    TqvScriptedPeer peer;
    peer.ExpectLine("TUNNEL mail.example:25").SendMerged("OK\r\n").Send("220 through\r\n").ExpectLine("QUIT").ExpectClose();
    peer.Start();
    LineProxy proxy;
    proxy.SetServer("127.0.0.1");
    proxy.SetPort(peer.Port());
    proxy.SetTimeOut(4321);
    TqvTcpClient c;
    c.SetServer("mail.example");
    c.SetPort(25);
    auto setClient = [&] {
      c.SetTimeOut(9876);
      c.SetBatchSize(1000);
      c.SetDisableGuiProcessing(true);
      c.SetConnectTimeOut(77);
    };
    if (proxyFirst) {
      c.SetProxy(&proxy);
      setClient();
    } else {
      setClient();
      c.SetProxy(&proxy);
    }
    SCOPED_TRACE(proxyFirst ? "proxy assigned first" : "settings first");
    EXPECT_EQ(c.TimeOut(), 9876);
    EXPECT_EQ(c.BatchSize(), 1000);
    EXPECT_TRUE(c.DisableGuiProcessing());
    EXPECT_EQ(c.ConnectTimeOut(), 77);
    EXPECT_EQ(proxy.TimeOut(), 4321);
    EXPECT_EQ(proxy.BatchSize(), 8192);
    EXPECT_FALSE(proxy.DisableGuiProcessing());
    EXPECT_EQ(proxy.ConnectTimeOut(), 0);
    EXPECT_EQ(c.GetConnection(), proxy.GetConnection());
    EXPECT_EQ(proxy.GetConnection()->TimeOut(), 4321);  // the proxy's connection is the proxy's still
    c.Open();
    EXPECT_TRUE(c.Active());
    EXPECT_TRUE(proxy.Active());
    TqvTcpClientConnection* tunnel = c.GetConnection();
    EXPECT_EQ(tunnel->TimeOut(), 9876);
    EXPECT_EQ(tunnel->BatchSize(), 1000);
    EXPECT_TRUE(tunnel->DisableGuiProcessing());
    EXPECT_EQ(proxy.TimeOut(), 4321);
    // A change while open reaches the connection in use at once.
    c.SetTimeOut(5555);
    EXPECT_EQ(tunnel->TimeOut(), 5555);
    // The greeting came with the tunnel's reply and is the client's first data.
    EXPECT_EQ(ReadOnce(c), "220 through\r\n");
    WriteText(*c.GetConnection(), "QUIT\r\n", "");
    c.Close();
    EXPECT_FALSE(proxy.Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

// Two clients that share a proxy keep their own time-outs.
TEST(TcpClient, ClientsSharingAProxyKeepTheirOwnSettings) {
  LineProxy proxy;
  TqvTcpClient a, b;
  a.SetProxy(&proxy);
  b.SetProxy(&proxy);
  a.SetTimeOut(1111);
  b.SetTimeOut(2222);
  b.SetUseIpV6(true);
  EXPECT_EQ(a.TimeOut(), 1111);
  EXPECT_EQ(b.TimeOut(), 2222);
  EXPECT_FALSE(a.UseIpV6());
  EXPECT_TRUE(b.UseIpV6());
  EXPECT_EQ(proxy.TimeOut(), 60000);
  EXPECT_FALSE(proxy.UseIpV6());
  // Settings kept while a proxy was assigned stay after it goes.
  a.SetProxy(nullptr);
  EXPECT_EQ(a.TimeOut(), 1111);
  EXPECT_EQ(a.GetConnection()->TimeOut(), 1111);
}

namespace {
// A client with a closing command of its own and state that the command uses; it does nothing
// special in its destructor.
class ByeClient : public TqvTcpClient {
public:
  using TqvTcpClient::TqvTcpClient;
  std::string Bye = "BYE";

protected:
  void InternalClose(bool ANotifyPeer) override {
    if (Active()) WriteText(*GetConnection(), Bye + "\r\n", "");
    TqvTcpClient::InternalClose(ANotifyPeer);
  }
};
}  // namespace

// Destroying a subclass that does nothing special in its destructor is safe: an open client is
// closed by the base, without the subclass's closing command (its part is gone by then); Close
// before, or destruction by the owner, runs the command.
TEST(TcpClient, ASubclassNeedsNothingInItsDestructor) {
  struct {
    const char* Name;
    bool Owned;
    bool CloseFirst;
    bool ExpectBye;
  } cases[] = {
      {"destroyed open", false, false, false},
      {"closed, then destroyed", false, true, true},
      {"destroyed open by its owner", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvScriptedPeer peer;
    peer.Send("220 hello\r\n");
    if (c.ExpectBye) peer.ExpectLine("BYE");
    peer.ExpectClose();
    peer.Start();
    auto owner = std::make_unique<TqvComponent>();
    ByeClient* client = c.Owned ? new ByeClient(owner.get()) : new ByeClient();
    client->SetServer("127.0.0.1");
    client->SetPort(peer.Port());
    client->SetTimeOut(10000);
    client->Open();
    EXPECT_EQ(ReadOnce(*client), "220 hello\r\n");
    if (c.CloseFirst) client->Close();
    if (c.Owned)
      owner.reset();
    else
      delete client;
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(TcpClient, DestroyingTheProxyLeavesTheClientDirect) {
  TqvScriptedPeer peer;
  peer.Send("220 direct\r\n").ExpectClose();
  peer.Start();
  TqvTcpClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(peer.Port());
  {
    LineProxy proxy;
    c.SetProxy(&proxy);
    EXPECT_EQ(c.Proxy(), &proxy);
  }
  EXPECT_EQ(c.Proxy(), nullptr);
  c.Open();
  EXPECT_EQ(ReadOnce(c), "220 direct\r\n");
  c.Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(TcpClient, KeepAliveTicksWhileActiveAndSurvivesAFailingTick) {
  TqvScriptedPeer peer;
  peer.ExpectLine("NOOP").ExpectLine("NOOP").ExpectClose();
  peer.Start();
  NoopClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(peer.Port());
  c.SetKeepAlive(20);
  c.FailFirst = 1;
  c.Open();
  PumpUntil([&] { return c.Ticks >= 3; });
  EXPECT_EQ(c.Ticks, 3) << "the failed tick is ignored and the timer goes on";
  c.Close();
  int after = c.Ticks;
  TqvEvent never;
  TqvWaitable* h[1] = {&never};
  MsgWaitForMultipleObjects(h, 1, 60, QS_ALLEVENTS);
  ProcessMessages();
  EXPECT_EQ(c.Ticks, after) << "no ticks after Close";
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(TcpClient, NoKeepAliveMeansNoTicks) {
  TqvScriptedPeer peer;
  peer.ExpectClose();
  peer.Start();
  NoopClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(peer.Port());
  c.Open();
  EXPECT_EQ(MillisecondsToNextTimer(), -1);
  c.Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(TcpClient, AKeepAliveTickWaitsUntilTheExchangeIsOver) {
  TqvScriptedPeer peer;
  // The reply comes only once a tick has fallen inside the wait for it.
  peer.ExpectLine("MAIL FROM:<a@b>").Hold().Send("250 ok\r\n").ExpectLine("NOOP").ExpectClose();
  peer.Start();
  NoopClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(peer.Port());
  c.SetTimeOut(5000);
  c.SetKeepAlive(20);
  c.Open();
  bool duringExchange = false;
  c.OnTick = [&] { duringExchange = duringExchange || c.GetConnection()->Busy(); };
  TqvWindowHandle w = AllocateWindow([&](TqvMessage&) {
    if (c.KeepAliveDeferred()) peer.Release();
  });
  SetTimer(w, 1, 10);
  {
    TqvTcpClient::TqvExchangeGuard g(c);
    WriteText(*c.GetConnection(), "MAIL FROM:<a@b>\r\n", "");
    EXPECT_EQ(ReadOnce(c), "250 ok\r\n");
    EXPECT_EQ(c.Ticks, 0) << "no tick may run inside the exchange";
    EXPECT_TRUE(c.KeepAliveDeferred());
  }
  DeallocateWindow(w);
  EXPECT_EQ(c.Ticks, 1) << "the deferred tick runs when the exchange ends";
  EXPECT_FALSE(duringExchange);
  c.SetKeepAlive(0);
  c.Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(TcpClient, CloseLeavesTheConnectionClosedEvenWhenThePoliteEndStalls) {
  TqvScriptedPeer peer;
  peer.ExpectClose();
  peer.Start();
  StuckClient c;
  c.SetServer("127.0.0.1");
  c.SetPort(peer.Port());
  c.SetTimeOut(200);
  c.Open();
  c.Close();
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(c.GetConnection()->Socket().Handle(), INVALID_SOCKET);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(TcpClient, AFailedOpenLeavesTheClientClosedWithTheFirstError) {
  TqvScriptedPeer peer;
  peer.ExpectLine("TUNNEL x:1").Send("NO\r\n").ExpectClose();
  peer.Start();
  LineProxy proxy;
  proxy.SetServer("127.0.0.1");
  proxy.SetPort(peer.Port());
  TqvTcpClient c;
  c.SetServer("x");
  c.SetPort(1);
  c.SetProxy(&proxy);
  int opens = 0;
  c.SetOnOpen([&](TqvObject*) { ++opens; });
  try {
    c.Open();
    ADD_FAILURE() << "no error";
  } catch (const EqvTcpClientError& e) {
    EXPECT_EQ(e.Message(), "tunnel refused");
  }
  EXPECT_EQ(opens, 0);
  EXPECT_FALSE(c.Active());
  EXPECT_FALSE(proxy.Active());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}
