#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/qvMessages.h"
#include "platform/qvSockets.h"
#include "support/qvLoopback.h"

using namespace qv;

TEST(SocketErrors, ErrnoMapsToWinsockNumbersWithTheSystemText) {
  struct Case {
    int err, code;
  } cases[] = {{EAGAIN, 10035},      {EINPROGRESS, 10035}, {EBADF, 10038},       {ENOTSOCK, 10038},
               {EMSGSIZE, 10040},    {EADDRINUSE, 10048},  {EACCES, 10013},      {EPERM, 10013},
               {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},  {ENETUNREACH, 10051}, {ENETRESET, 10052},
               {ECONNABORTED, 10053}, {ECONNRESET, 10054}, {EPIPE, 10053},       {ETIMEDOUT, 10060},
               {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}};
  for (const auto& c : cases) EXPECT_EQ(ErrnoToWinsock(c.err), c.code) << std::strerror(c.err);
  EXPECT_EQ(SocketErrorText(10054), std::strerror(ECONNRESET));
  EXPECT_EQ(SocketErrorText(10061), std::strerror(ECONNREFUSED));
  EXPECT_EQ(SocketErrorText(10038), std::strerror(ENOTSOCK));
  EXPECT_EQ(GaiToWinsock(EAI_NONAME), 11001);
  EXPECT_EQ(GaiToWinsock(EAI_AGAIN), 11002);
  EXPECT_EQ(GaiToWinsock(EAI_FAIL), 11003);
  EXPECT_EQ(SocketErrorText(11001), ::gai_strerror(EAI_NONAME));
  EXPECT_EQ(QvAddressFamily(AF_INET6), 23);
  EXPECT_EQ(OsAddressFamily(qvAF_INET6), AF_INET6);
}

TEST(SocketErrors, FailedCallsSetTheThreadsLastError) {
  char b;
  EXPECT_EQ(WsRecv(987654, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  TSocket s = WsSocket(qvAF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  // A closed port on loopback refuses at once or after the pending connect.
  qv::test::TqvLoopbackListener closed({.Listen = false});
  TqvSocketEvent ev;
  ASSERT_EQ(WSAEventSelect(s, &ev, FD_CONNECT), 0);
  int r = WsConnect(s, closed.Address(), closed.AddressLength());
  if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    TqvWaitable* h[1] = {&ev};
    ASSERT_EQ(MsgWaitForMultipleObjects(h, 1, 5000, 0), WAIT_OBJECT_0);
    TqvNetworkEvents ne;
    ASSERT_EQ(WSAEnumNetworkEvents(s, &ev, ne), 0);
    EXPECT_EQ(ne.NetworkEvents, FD_CONNECT);
    EXPECT_EQ(ne.ErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
  } else {
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  }
  WsCloseSocket(s);
}

namespace {

/// A connected pair: our socket (with events) and a plain peer descriptor.
struct Pair {
  TSocket Ours = INVALID_SOCKET;
  int Peer = -1;
  TqvSocketEvent Event;
  Pair() {
    qv::test::TqvLoopbackListener l({.Backlog = 1});
    Ours = WsSocket(qvAF_INET, SOCK_STREAM, IPPROTO_TCP);
    WSAEventSelect(Ours, &Event, FD_CONNECT);
    if (WsConnect(Ours, l.Address(), l.AddressLength()) == SOCKET_ERROR) {
      TqvWaitable* h[1] = {&Event};
      MsgWaitForMultipleObjects(h, 1, 5000, 0);
      TqvNetworkEvents ne;
      WSAEnumNetworkEvents(Ours, &Event, ne);
    }
    Peer = l.Accept();
    WSAEventSelect(Ours, &Event, FD_READ | FD_WRITE | FD_CLOSE);
  }
  ~Pair() {
    if (Ours != INVALID_SOCKET) WsCloseSocket(Ours);
    if (Peer >= 0) ::close(Peer);
  }
  /// The events of one wait of ATimeout ms (0 when it timed out).
  int Wait(uint32_t ATimeout, int* ACloseCode = nullptr) {
    TqvWaitable* h[1] = {&Event};
    uint32_t r = MsgWaitForMultipleObjects(h, 1, ATimeout, 0);
    if (r == WAIT_TIMEOUT) return 0;
    EXPECT_EQ(r, WAIT_OBJECT_0);
    TqvNetworkEvents ne;
    EXPECT_EQ(WSAEnumNetworkEvents(Ours, &Event, ne), 0);
    if (ACloseCode) *ACloseCode = ne.ErrorCode[FD_CLOSE_BIT];
    return ne.NetworkEvents;
  }
};

}  // namespace

TEST(SocketEvents, AnIdleConnectedSocketReportsWriteOnceThenStaysQuiet) {
  Pair p;
  EXPECT_EQ(p.Wait(2000), FD_WRITE);
  // Level-triggered readiness would make every later wait return at once.
  EXPECT_EQ(p.Wait(50), 0);
  EXPECT_EQ(p.Wait(50), 0);
}

TEST(SocketEvents, ReadIsReportedOnceAndReArmedOnlyByAReceive) {
  Pair p;
  p.Wait(2000);
  ASSERT_EQ(::send(p.Peer, "abcdef", 6, 0), 6);
  EXPECT_EQ(p.Wait(2000), FD_READ);
  EXPECT_EQ(p.Wait(50), 0) << "data still waiting must not be reported again before a receive";
  char b[2];
  EXPECT_EQ(WsRecv(p.Ours, b, 2, 0), 2);
  EXPECT_EQ(p.Wait(2000), FD_READ) << "a receive that leaves data re-arms the event";
  char rest[16];
  EXPECT_EQ(WsRecv(p.Ours, rest, sizeof rest, 0), 4);
  EXPECT_EQ(p.Wait(50), 0);
}

TEST(SocketEvents, CloseComesOnceAndOnlyAfterThePeersDataIsDrained) {
  Pair p;
  p.Wait(2000);
  ASSERT_EQ(::send(p.Peer, "last reply", 10, 0), 10);
  ::close(p.Peer);
  p.Peer = -1;
  int first = p.Wait(2000);
  EXPECT_EQ(first, FD_READ) << "the close may not be reported while the last reply is unread";
  char b[64];
  EXPECT_EQ(WsRecv(p.Ours, b, sizeof b, 0), 10);
  int code = -1;
  EXPECT_EQ(p.Wait(2000, &code), FD_CLOSE);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(p.Wait(50), 0) << "the close is reported once";
}

TEST(SocketEvents, AResetIsACloseWithItsErrorCode) {
  Pair p;
  p.Wait(2000);
  linger l{1, 0};
  ::setsockopt(p.Peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(p.Peer);
  p.Peer = -1;
  int code = 0;
  EXPECT_EQ(p.Wait(2000, &code), FD_CLOSE);
  EXPECT_EQ(code, WSAECONNRESET);
  EXPECT_EQ(p.Wait(50), 0);
}

TEST(SocketEvents, ASendThatWouldBlockArmsWrite) {
  Pair p;
  EXPECT_EQ(p.Wait(2000), FD_WRITE);
  int small = 4096;
  ::setsockopt(p.Ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string chunk(65536, 'x');
  // Fill our send buffer and the peer's receive buffer; each send that would block arms one
  // FD_WRITE, reported when the data has moved on, until nothing moves any more.
  bool quiet = false;
  for (int round = 0; round < 2000 && !quiet; ++round) {
    while (WsSend(p.Ours, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
    }
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    quiet = p.Wait(20) == 0;
  }
  ASSERT_TRUE(quiet) << "a full socket is not writable";
  // The peer drains; the socket becomes writable and says so once.
  std::string sink(1 << 20, 0);
  int events = 0;
  for (int i = 0; i < 200 && events == 0; ++i) {
    (void)::recv(p.Peer, sink.data(), sink.size(), MSG_DONTWAIT);
    events = p.Wait(10);
  }
  EXPECT_EQ(events, FD_WRITE);
  EXPECT_EQ(p.Wait(20), 0);
}

TEST(SocketEvents, DatagramLargerThanTheBufferFailsWithMessageSize) {
  TSocket s = WsSocket(qvAF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(WsBind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  WsGetSockName(s, reinterpret_cast<sockaddr*>(&a), &len);
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::sendto(u, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 10);
  ASSERT_EQ(::sendto(u, "ab", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
  TqvSocketEvent ev;
  WSAEventSelect(s, &ev, FD_READ);
  TqvWaitable* h[1] = {&ev};
  ASSERT_EQ(MsgWaitForMultipleObjects(h, 1, 2000, 0), WAIT_OBJECT_0);
  char b[4];
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  EXPECT_EQ(WsRecvFrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  fl = sizeof from;
  EXPECT_EQ(WsRecvFrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl), 2);
  ::close(u);
  WsCloseSocket(s);
}
