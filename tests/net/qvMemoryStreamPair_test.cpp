// The in-memory stream pair of the test support: its ends behave like non-blocking sockets and
// inject the failures they are asked for, exactly where they are asked for.

#include "support/qvMemoryStreamPair.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using test::TqvMemoryConnection;
using test::TqvMemoryEnd;
using test::TqvMemoryNetworkStream;
using test::TqvMemoryStreamPair;

// One Receive of at most ASize bytes: the bytes, or "<0>" for an end, or "<E:code>".
std::string Take(TqvMemoryEnd& AEnd, int ASize = 1000) {
  std::string buf(static_cast<size_t>(ASize), '\0');
  int r = AEnd.Receive(buf.data(), ASize);
  if (r == SOCKET_ERROR) return "<E:" + std::to_string(WSAGetLastError()) + ">";
  if (r == 0) return "<0>";
  return buf.substr(0, static_cast<size_t>(r));
}

void Put(TqvMemoryEnd& AEnd, const std::string& AData) {
  ASSERT_EQ(AEnd.Send(AData.data(), static_cast<int>(AData.size())), static_cast<int>(AData.size()));
}

const std::string kWouldBlock = "<E:" + std::to_string(WSAEWOULDBLOCK) + ">";
const std::string kReset = "<E:" + std::to_string(WSAECONNRESET) + ">";

TEST(MemoryStreamPair, DeliveriesJoinLikeASocket) {
  TqvMemoryStreamPair p;
  EXPECT_EQ(Take(p.Server()), kWouldBlock);
  Put(p.Client(), "abc");
  Put(p.Client(), "def");
  EXPECT_EQ(p.Server().Unread(), "abcdef");
  EXPECT_EQ(Take(p.Server(), 4), "abcd");
  EXPECT_EQ(Take(p.Server()), "ef");
  EXPECT_EQ(Take(p.Server()), kWouldBlock);
  p.Client().Close();
  EXPECT_EQ(Take(p.Server()), "<0>");
  EXPECT_EQ(p.Server().Received(), "abcdef");
  EXPECT_EQ(p.Client().BytesWritten(), 6);
  EXPECT_EQ(p.Server().Reads(), 5);
  // The closed side cannot write any more.
  EXPECT_EQ(p.Client().Send("x", 1), SOCKET_ERROR);
}

TEST(MemoryStreamPair, CutDeliveriesAndReadLimit) {
  struct {
    size_t Cut, Limit;
    std::vector<std::string> Reads;
  } cases[] = {
      {0, 0, {"abcdefgh"}},
      {2, 0, {"ab", "cde", "fg", "h"}},  // each delivery in two parts; deliveries never join
      {5, 0, {"abcde", "fgh"}},          // a cut beyond a delivery leaves it whole
      {0, 3, {"abc", "def", "gh"}},
      {1, 1, {"a", "b", "c", "d", "e", "f", "g", "h"}},
  };
  for (const auto& c : cases) {
    TqvMemoryStreamPair p;
    p.Server().CutDeliveries(c.Cut);
    p.Server().SetReadLimit(c.Limit);
    Put(p.Client(), "abcde");
    Put(p.Client(), "fgh");
    std::vector<std::string> reads;
    for (std::string r; (r = Take(p.Server())) != kWouldBlock;) reads.push_back(r);
    EXPECT_EQ(reads, c.Reads) << "cut " << c.Cut << " limit " << c.Limit;
  }
}

TEST(MemoryStreamPair, LoseAfterAndFailures) {
  TqvMemoryStreamPair p;
  p.Server().LoseAfter(4);
  Put(p.Client(), "abcdef");
  EXPECT_EQ(Take(p.Server()), "abcd");
  EXPECT_EQ(Take(p.Server()), "<0>");
  EXPECT_EQ(Take(p.Server()), "<0>");

  TqvMemoryStreamPair q;
  q.Server().LoseAfter(2, WSAECONNRESET);
  q.Server().FailWrite(2);
  Put(q.Client(), "abc");
  EXPECT_EQ(Take(q.Server()), "ab");
  EXPECT_EQ(Take(q.Server()), kReset);
  Put(q.Server(), "first");
  EXPECT_EQ(q.Server().Send("x", 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(q.Server().Send("x", 1), SOCKET_ERROR);  // a failed connection stays failed

  TqvMemoryStreamPair r;
  r.Server().FailRead(2, WSAECONNABORTED);
  EXPECT_EQ(Take(r.Server()), kWouldBlock);  // a call that would block counts too
  Put(r.Client(), "x");
  EXPECT_EQ(Take(r.Server()), "<E:" + std::to_string(WSAECONNABORTED) + ">");
}

TEST(MemoryStreamPair, CapacityMakesTheWriterBlock) {
  TqvMemoryStreamPair p;
  p.Server().SetCapacity(5);
  EXPECT_EQ(p.Client().Send("abcdefg", 7), 5);
  EXPECT_EQ(p.Client().Send("x", 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(Take(p.Server(), 2), "ab");
  EXPECT_EQ(p.Client().Send("fgh", 3), 2);
  EXPECT_EQ(Take(p.Server()), "cdefg");
}

// A plain network stream on a memory connection: writes arrive, the peer's close ends the
// connection, and an injected failure reaches the caller as a socket error.
TEST(MemoryStreamPair, NetworkStreamOnAMemoryConnection) {
  TqvMemoryStreamPair p;
  TqvMemoryConnection c(std::make_unique<TqvMemoryNetworkStream<>>(p.Client()));
  EXPECT_TRUE(c.Active());
  TqvMemoryStream out(std::string("hello")), in;
  EXPECT_TRUE(c.WriteData(&out));
  EXPECT_EQ(p.Server().Unread(), "hello");
  Put(p.Server(), "answer");
  c.ReadData(&in);
  EXPECT_EQ(in.DataString(), "answer");
  p.Server().Close();
  c.ReadData(&in);
  EXPECT_FALSE(c.Active());

  TqvMemoryStreamPair q;
  TqvMemoryConnection d(std::make_unique<TqvMemoryNetworkStream<>>(q.Client()));
  q.Client().FailWrite(1, WSAECONNRESET);
  TqvMemoryStream data(std::string("lost"));
  try {
    d.WriteData(&data);
    FAIL() << "the failed write went unnoticed";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAECONNRESET);
  }
  EXPECT_EQ(data.Position(), 0);
  EXPECT_TRUE(d.NetworkStream()->ConnectionLost());
}

}  // namespace
}  // namespace qv
