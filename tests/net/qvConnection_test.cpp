#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <vector>

#include "net/qvSocket.h"
#include "platform/qvStringList.h"
#include "support/qvLoopback.h"
#include "support/qvScriptedPeer.h"
#include "support/qvTestStreams.h"
#include "support/qvSocketErrors.h"

using namespace qv;
using qv::test::HandshakeStream;
using qv::test::TqvScriptedPeer;

namespace {

std::unique_ptr<TqvTcpClientConnection> NewConnection(int ATimeOut = 3000) {
  auto c = std::make_unique<TqvTcpClientConnection>();
  c->SetNetworkStream(std::make_unique<TqvNetworkStream>());
  c->SetTimeOut(ATimeOut);
  return c;
}

std::string ReadOnce(TqvConnection& AConn) {
  TqvMemoryStream m;
  AConn.ReadData(&m);
  return m.DataString();
}

/// A listener whose accept queue is full, so that a new connect stays pending.
struct StalledListener {
  test::TqvLoopbackListener Listener{{.Backlog = 0}};
  int Port = Listener.Port();
  std::vector<int> Fillers;
  StalledListener() {
    for (int i = 0; i < 16; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      Fillers.push_back(f);
      ::connect(f, Listener.Address(), Listener.AddressLength());
      pollfd p{f, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) break;  // this one stays pending: the queue is full
    }
  }
  ~StalledListener() {
    for (int f : Fillers) ::close(f);
  }
};

/// A stream that sends "BYE" when closed politely; with Stuck, the bye never goes out
/// completely (the stream keeps asking to write).
class ClosingStream : public TqvNetworkStream {
public:
  bool Stuck = false;
  void CloseStream(bool ANotifyPeer) override {
    TqvNetworkStream::CloseStream(ANotifyPeer);
    if (ANotifyPeer) {
      FBye = true;
      RequestAction(paWrite);
    }
  }
  bool Write(TqvStream* ASource) override {
    if (!FBye) return TqvNetworkStream::Write(ASource);
    ClearPendingAction();
    if (Stuck) {
      RequestAction(paWrite);
      return false;
    }
    FBye = false;
    TqvMemoryStream bye(std::string("BYE\r\n"));
    return TqvNetworkStream::Write(&bye);
  }

private:
  bool FBye = false;
};

}  // namespace

TEST(Connection, OpenReadWriteClose) {
  TqvScriptedPeer peer;
  peer.Send("hello\r\n").ExpectLine("ping").Send("pong\r\n").ExpectClose();
  peer.Start();
  auto c = NewConnection();
  c->Open("127.0.0.1", peer.Port());
  ASSERT_TRUE(c->Active());
  EXPECT_EQ(c->RemoteIP(), "127.0.0.1");
  EXPECT_EQ(c->RemotePort(), peer.Port());
  EXPECT_EQ(c->LocalIP(), "127.0.0.1");
  EXPECT_GT(c->LocalPort(), 0);
  EXPECT_EQ(ReadOnce(*c), "hello\r\n");
  WriteText(*c, "ping\r\n", "");
  EXPECT_EQ(ReadOnce(*c), "pong\r\n");
  c->Close(true);
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(Connection, OverIPv6Loopback) {
  std::unique_ptr<TqvScriptedPeer> peer;
  try {
    peer = std::make_unique<TqvScriptedPeer>(true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  peer->Send("six\r\n").ExpectClose();
  peer->Start();
  auto c = NewConnection();
  c->Open("::1", peer->Port());
  EXPECT_EQ(c->Socket().Family(), qvAF_INET6);
  EXPECT_EQ(c->RemoteIP(), "::1");
  EXPECT_EQ(ReadOnce(*c), "six\r\n");
  c->Close(false);
  EXPECT_TRUE(peer->Finish()) << peer->Error();
}

TEST(Connection, OpenRefusesBadAddressesPortsAndMissingStreams) {
  auto c = NewConnection();
  EXPECT_EQ(test::SocketErrorCode([&] { c->Open("not an address", 25); }), qvErrInvalidHost);
  EXPECT_EQ(test::SocketErrorCode([&] { c->Open("", 25); }), qvErrInvalidHost);
  EXPECT_EQ(test::SocketErrorCode([&] { c->Open("127.0.0.1", 0); }), qvErrInvalidPort);
  // 65536 + 25 would be port 25 in 16 bits.
  EXPECT_EQ(test::SocketErrorCode([&] { c->Open("127.0.0.1", 65536 + 25); }), qvErrInvalidPort);
  std::string msg;
  test::TqvLoopbackListener closed({.Listen = false});
  EXPECT_EQ(test::SocketErrorCode([&] { c->Open("127.0.0.1", closed.Port()); }, &msg), WSAECONNREFUSED);
  EXPECT_EQ(msg, "Connection refused");
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(test::SocketErrorCode([&] { c->StartSession(); }, &msg), qvErrNotActive);
  EXPECT_EQ(msg, "The connection to the server is not active");
  c->SetNetworkStream(nullptr);
  EXPECT_EQ(test::SocketErrorCode([&] { c->NetworkStream(); }, &msg), qvErrNoNetworkStream);
  EXPECT_EQ(msg, "NetworkStream is required");
  // Reads and writes on an inactive connection.
  c->SetNetworkStream(std::make_unique<TqvNetworkStream>());
  TqvMemoryStream m;
  EXPECT_EQ(test::SocketErrorCode([&] { c->ReadData(&m); }), WSAENOTSOCK);
  EXPECT_EQ(test::SocketErrorCode([&] { c->WriteData(&m); }), WSAENOTSOCK);
}

TEST(Connection, BatchSizeZeroFailsTheFirstTransfer) {
  TqvScriptedPeer peer;
  peer.Send("x").ExpectClose();
  peer.Start();
  auto c = NewConnection();
  c->SetBatchSize(0);
  c->Open("127.0.0.1", peer.Port());
  std::string msg;
  TqvMemoryStream m;
  EXPECT_EQ(test::SocketErrorCode([&] { c->ReadData(&m); }, &msg), qvErrInvalidBatchSize);
  EXPECT_EQ(msg, "Invalid Batch Size");
  c->Close(false);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(Connection, AByteLimitOfOneReadsExactlyOneByte) {
  TqvScriptedPeer peer;
  peer.Send("abc").ExpectClose();
  peer.Start();
  auto c = NewConnection();
  c->Open("127.0.0.1", peer.Port());
  c->SetByteLimit(1);
  std::string got;
  for (int i = 0; i < 3; ++i) {
    c->InitProgress(0, 0);
    got += ReadOnce(*c);
    EXPECT_EQ(got.size(), static_cast<size_t>(i + 1));
  }
  EXPECT_EQ(got, "abc");
  c->Close(false);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(Connection, APeerThatClosesRightAfterItsDataDeliversTheDataThenCloses) {
  for (bool keepOpen : {false, true}) {
    TqvScriptedPeer peer;
    peer.Send("221 bye\r\n").Close();
    peer.Start();
    auto c = NewConnection();
    c->SetKeepOpenOnPeerClose(keepOpen);
    c->Open("127.0.0.1", peer.Port());
    std::string got;
    for (int i = 0; i < 10 && c->Active() && !c->EndOfStream(); ++i) got += ReadOnce(*c);
    EXPECT_EQ(got, "221 bye\r\n");
    EXPECT_TRUE(c->NetworkStream()->ConnectionLost());
    EXPECT_EQ(c->Active(), keepOpen);
    c->CloseIfPeerClosed();
    EXPECT_FALSE(c->Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(Connection, AnAbortWhileConnectingReturnsWithTheConnectionInactive) {
  StalledListener stalled;
  auto c = NewConnection(10000);
  // The abort comes from a message handler that runs inside the connect wait.
  TqvWindowHandle w = AllocateWindow([&](TqvMessage&) { c->Abort(); });
  PostMessage(w, WM_USER, 0, 0);
  EXPECT_NO_THROW(c->Open("127.0.0.1", stalled.Port));
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(c->AbortRequested());
  DeallocateWindow(w);
}

TEST(Connection, ConnectTimeOutBoundsAPendingConnect) {
  StalledListener stalled;
  auto c = NewConnection(60000);
  c->SetConnectTimeOut(100);
  std::string msg;
  EXPECT_EQ(test::SocketErrorCode([&] { c->Open("127.0.0.1", stalled.Port); }, &msg), qvErrTimeout);
  EXPECT_EQ(msg, "Timeout error occured");
}

TEST(Connection, SilenceRaisesTheTimeOutAndReadUntilCloseCountsFromTheLastArrival) {
  {
    TqvScriptedPeer peer;
    peer.Hold().ExpectClose();
    peer.Start();
    auto c = NewConnection(150);
    c->Open("127.0.0.1", peer.Port());
    TqvMemoryStream m;
    EXPECT_EQ(test::SocketErrorCode([&] { c->ReadData(&m); }), qvErrTimeout);
    EXPECT_TRUE(c->Active()) << "a time-out does not close the connection";
    peer.Release();
    c->Close(false);
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    // 30 bytes 50 ms apart take far longer than the 500 ms time-out; each arrival restarts it.
    std::string data = "0123456789abcdefghijklmnopqrst";
    TqvScriptedPeer peer;
    peer.Drip(data, 50).Close();
    peer.Start();
    auto c = NewConnection(500);
    c->Open("127.0.0.1", peer.Port());
    c->SetReadUntilClose(true);
    EXPECT_EQ(ReadOnce(*c), data);
    EXPECT_FALSE(c->Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(Connection, ThrottlePausesAreComputedIn64Bits) {
  EXPECT_EQ(TqvNetworkStream::ThrottleDelay(8192, 8000), 8192);
  // 300000 * 8000 does not fit 32 bits.
  EXPECT_EQ(TqvNetworkStream::ThrottleDelay(300000, 8000), 300000);
  EXPECT_EQ(TqvNetworkStream::ThrottleDelay(1 << 20, INT_MAX), 3);
  EXPECT_EQ(TqvNetworkStream::ThrottleDelay(100, 0), 0);
  EXPECT_EQ(TqvNetworkStream::ThrottleDelay(100, -5), 0);
}

TEST(Connection, ThrottledTransferStillArrivesWhole) {
  TqvScriptedPeer peer;
  std::string got;
  peer.ReadBytes(2000, &got).Send("k").ExpectClose();
  peer.Start();
  auto c = NewConnection();
  c->SetBatchSize(500);
  c->SetBitsPerSec(400000);  // 10 ms per 500-byte chunk
  c->Open("127.0.0.1", peer.Port());
  std::string data(2000, 'z');
  TqvMemoryStream m(data);
  c->WriteData(&m);
  EXPECT_EQ(ReadOnce(*c), "k");
  c->Close(false);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  EXPECT_EQ(got, data);
}

TEST(Connection, DataThatArrivesDuringABlockedWriteIsReadFirst) {
  const size_t big = 16u << 20;
  std::string sink;
  TqvScriptedPeer peer;
  peer.Send("x").Hold().ReadBytes(big, &sink).Send("y").ExpectClose();
  peer.Start();
  auto c = NewConnection(5000);
  c->Open("127.0.0.1", peer.Port());
  // The peer reads only once the write is blocked for a while.
  TqvWindowHandle w = AllocateWindow([&](TqvMessage&) { peer.Release(); });
  SetTimer(w, 1, 100);
  TqvMemoryStream m(std::string(big, 'd'));
  c->WriteData(&m);
  KillTimer(w, 1);
  DeallocateWindow(w);
  EXPECT_TRUE(c->NetworkStream()->ReadPending());
  // The FD_READ of "x" was taken by the write's wait; the read must not wait for another one.
  EXPECT_EQ(ReadOnce(*c), "x");
  EXPECT_EQ(ReadOnce(*c), "y");
  c->Close(false);
  EXPECT_TRUE(peer.Finish(60000)) << peer.Error();
}

TEST(Connection, AWriteToABrokenConnectionRaises) {
  {
    TqvScriptedPeer peer;
    peer.ReadBytes(1, nullptr).Reset();
    peer.Start();
    auto c = NewConnection();
    c->Open("127.0.0.1", peer.Port());
    TqvMemoryStream first(std::string("x"));
    c->WriteData(&first);
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    int code = 0;
    std::string chunk(65536, 'w');
    for (int i = 0; i < 50 && code == 0 && c->Active(); ++i) {
      TqvMemoryStream m(chunk);
      code = test::SocketErrorCode([&] { c->WriteData(&m); });
    }
    EXPECT_TRUE(code == WSAECONNRESET || code == WSAECONNABORTED) << code;
    EXPECT_FALSE(c->Active());
  }
  {
    // The reset comes while the write waits for room: the wait's FD_CLOSE carries the error.
    TqvScriptedPeer peer;
    peer.Hold().Reset();
    peer.Start();
    auto c = NewConnection(5000);
    c->Open("127.0.0.1", peer.Port());
    TqvWindowHandle w = AllocateWindow([&](TqvMessage&) { peer.Release(); });
    SetTimer(w, 1, 50);
    TqvMemoryStream m(std::string(64u << 20, 'w'));
    int code = test::SocketErrorCode([&] { c->WriteData(&m); });
    DeallocateWindow(w);
    EXPECT_TRUE(code == WSAECONNRESET || code == WSAECONNABORTED) << code;
    EXPECT_FALSE(c->Active()) << "a reset connection is closed";
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    // The peer closed and the close was seen; data written afterwards cannot arrive.
    TqvScriptedPeer peer;
    peer.Close();
    peer.Start();
    auto c = NewConnection();
    c->SetKeepOpenOnPeerClose(true);
    c->Open("127.0.0.1", peer.Port());
    for (int i = 0; i < 10 && !c->EndOfStream(); ++i) ReadOnce(*c);
    ASSERT_TRUE(c->NetworkStream()->ConnectionLost());
    TqvMemoryStream m(std::string("QUIT\r\n"));
    EXPECT_EQ(test::SocketErrorCode([&] { c->WriteData(&m); }), WSAECONNABORTED);
    EXPECT_FALSE(c->Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(Connection, TheStreamsHandshakeRunsInsideOpen) {
  TqvScriptedPeer peer;
  peer.ExpectLine("HELLO").SendSplit("OK\r\n").Send("data").ExpectClose();
  peer.Start();
  auto c = NewConnection();
  auto hs = std::make_unique<HandshakeStream>();
  HandshakeStream* s = hs.get();
  c->SetNetworkStream(std::move(hs));
  int ready = 0;
  c->SetReadyHandler([&](TqvConnection*) { ++ready; });
  c->Open("127.0.0.1", peer.Port());
  EXPECT_TRUE(s->Done);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(s->PendingAction(), paNone);
  EXPECT_EQ(ReadOnce(*c), "data");
  c->Close(false);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(Connection, APoliteCloseRunsTheStreamsClosingIO) {
  TqvScriptedPeer peer;
  peer.ExpectLine("BYE").ExpectClose();
  peer.Start();
  auto c = NewConnection();
  c->SetNetworkStream(std::make_unique<ClosingStream>());
  c->Open("127.0.0.1", peer.Port());
  c->Close(true);
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(Connection, APoliteCloseWithIOStillPendingKeepsTheSocketUntilAHardClose) {
  TqvScriptedPeer peer;
  peer.ExpectClose();
  peer.Start();
  auto c = NewConnection(200);
  auto cs = std::make_unique<ClosingStream>();
  cs->Stuck = true;
  c->SetNetworkStream(std::move(cs));
  c->Open("127.0.0.1", peer.Port());
  c->Abort();  // as a client's close does first: the pending write gives up at once
  c->Close(true);
  EXPECT_TRUE(c->Active());
  EXPECT_NE(c->Socket().Handle(), INVALID_SOCKET);
  c->Close(false);
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->Socket().Handle(), INVALID_SOCKET);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(Connection, ANewStreamKeepsTheAddressesAndThePendingRead) {
  TqvScriptedPeer peer;
  peer.Send("after").ExpectClose();
  peer.Start();
  auto c = NewConnection();
  c->Open("127.0.0.1", peer.Port());
  TqvNetworkStream* old = c->NetworkStream();
  old->SetReadPending(true);
  const std::string local = old->LocalIP();
  const int localPort = old->LocalPort();
  c->SetNetworkStream(std::make_unique<TqvNetworkStream>());
  TqvNetworkStream* s = c->NetworkStream();
  EXPECT_NE(s, old);
  EXPECT_EQ(s->OwnerConnection(), c.get());
  EXPECT_EQ(s->RemoteIP(), "127.0.0.1");
  EXPECT_EQ(s->RemotePort(), peer.Port());
  EXPECT_EQ(s->LocalIP(), local);
  EXPECT_EQ(s->LocalPort(), localPort);
  EXPECT_TRUE(s->ReadPending());
  c->StartSession();
  std::string got;
  for (int i = 0; i < 5 && got.size() < 5; ++i) got += ReadOnce(*c);
  EXPECT_EQ(got, "after");
  c->Close(false);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(Connection, ProgressCountsEveryByte) {
  TqvScriptedPeer peer;
  std::string sent;
  peer.ReadBytes(10000, &sent).Send(std::string(7000, 'r')).ExpectClose();
  peer.Start();
  auto c = NewConnection();
  c->SetBatchSize(1000);
  c->Open("127.0.0.1", peer.Port());
  std::vector<int64_t> reports;
  c->SetProgressHandler([&](TqvConnection*, int64_t ADone, int64_t ATotal) {
    reports.push_back(ADone);
    EXPECT_EQ(ATotal, 10000);
  });
  c->InitProgress(0, 10000);
  TqvMemoryStream m(std::string(10000, 's'));
  c->WriteData(&m);
  EXPECT_EQ(c->ProgressDone(), 10000);
  ASSERT_EQ(reports.size(), 10u) << "one report per socket write of BatchSize bytes";
  c->SetProgressHandler(nullptr);
  c->InitProgress(0, 0);
  c->SetReadUntilClose(false);
  std::string got;
  for (int i = 0; i < 50 && got.size() < 7000; ++i) got += ReadOnce(*c);
  EXPECT_EQ(got.size(), 7000u);
  EXPECT_EQ(c->ProgressDone(), 7000);
  c->Close(false);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(Connection, ServerSideListenAcceptAndBindRange) {
  TqvTcpConnection server;
  server.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  server.SetTimeOut(3000);
  server.CreateSocket(qvAF_INET, SOCK_STREAM, IPPROTO_TCP);
  TqvNetworkStream* s = server.NetworkStream();
  auto any = TqvIPAddress::NewFromText("127.0.0.1");
  // A range whose first port is taken binds the next one.
  test::TqvLoopbackListener taken({.Backlog = 1});
  const int first = taken.Port();
  const bool roomy = first < 65535 - 20;
  if (roomy) {
    EXPECT_EQ(test::SocketErrorCode([&] { s->BindRange(*any, first, first); }), WSAEADDRINUSE);
    s->BindRange(*any, first, first + 20);
  } else {
    s->Bind(*any, 0);
  }
  EXPECT_EQ(test::SocketErrorCode([&] { s->BindRange(*any, 0, 10); }), qvErrInvalidPort);
  s->Listen();
  const int port = s->LocalPort();
  EXPECT_GT(port, 0);
  if (roomy) {
    EXPECT_GT(port, first);
    EXPECT_LE(port, first + 20);
  }
  EXPECT_EQ(server.LocalPort(), port);
  server.SelectSocketEvents(FD_ACCEPT);
  int client = test::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  ::send(client, "from client", 11, 0);
  server.StartWaitClock();
  ASSERT_TRUE(WaitForNetworkEvent(&server.SocketEvent(), &server.AbortEvent(), server.WaitStart(), true, 3000));
  s->Accept();
  server.SelectSocketEvents(FD_READ | FD_WRITE | FD_CLOSE);
  server.SetActive(true);
  s->Accepted();
  EXPECT_EQ(s->RemoteIP(), "127.0.0.1");
  EXPECT_EQ(s->LocalPort(), port);
  std::string got;
  for (int i = 0; i < 5 && got.size() < 11; ++i) {
    TqvMemoryStream m;
    server.ReadData(&m);
    got += m.DataString();
  }
  EXPECT_EQ(got, "from client");
  ::close(client);
  // Broadcast is for IPv4 only.
  TqvTcpConnection six;
  six.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  six.CreateSocket(qvAF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  EXPECT_EQ(test::SocketErrorCode([&] { six.NetworkStream()->EnableBroadcast(); }), qvErrInvalidFamily);
}

TEST(HostNames, OnlyNamesThatCanBeHostNamesAreLookedUp) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"localhost", true},          {"mail.example.org", true}, {"mail.example.org.", true},
               {"under_score.example", true}, {"xn--bcher-kva.example", true}, {"b\xC3\xBC" "cher.example", true},
               {"127.0.0.1\r\njunk", false},  {"a b.example", false},      {"", false},
               {"a..b", false},               {".a", false},               {"a/b", false},
               {"user@host", false},          {std::string(64, 'a') + ".example", false},
               {std::string(63, 'a') + ".example", true}, {"host\x01", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(IsValidHostName(k.name), k.valid);
  }
  // Before the resolver is asked (glibc resolves "127.0.0.1\r\njunk" as 127.0.0.1).
  try {
    TqvHostResolver::Resolve("127.0.0.1\r\njunk", false);
    ADD_FAILURE() << "resolved";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), qvErrInvalidHost);
  }
  TqvStringList list;
  TqvHostResolver6 r(false);
  r.ResolveHostList("::1", list);
  EXPECT_EQ(list.Count(), 1);
}
