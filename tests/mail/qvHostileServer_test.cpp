// The SMTP client against servers that misbehave on purpose: replies without end, drips that
// never end, lines whose codes disagree, characters cut between reads, a close before the
// reply. Each case ends within its bound with its own error, never in success.

#include <gtest/gtest.h>

#include "mail/qvSmtp.h"
#include "net/qvSocket.h"
#include "platform/qvSysUtils.h"
#include "support/qvScriptedPeer.h"

using namespace qv;
using qv::test::TqvScriptedPeer;

namespace {

const std::string Greeting = "220 peer.test ESMTP\r\n";

std::unique_ptr<TqvSmtp> Client(int APort, int ATimeOut = 10000) {
  auto c = std::make_unique<TqvSmtp>();
  c->SetServer("127.0.0.1");
  c->SetPort(APort);
  c->SetHostName("client.test");
  c->SetTimeOut(ATimeOut);
  c->SetDisableGuiProcessing(true);
  return c;
}

// Runs AAction, which must raise E with ACode; returns the message.
template <class E, class F>
std::string ExpectFailure(F AAction, int ACode) {
  try {
    AAction();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    EXPECT_EQ(e.ErrorCode(), ACode) << e.Message();
    return e.Message();
  }
  return {};
}

}  // namespace

TEST(HostileServer, EndlessRepliesStopAtTheirLimit) {
  struct Case {
    const char* name;
    std::string prefix, fill;
  } cases[] = {
      {"a greeting line without end", "220 ", "x"},
      {"continuation lines without end", "220-", "220-more of the same\r\n"},
      {"a greeting line of NUL bytes", "220 ", std::string(1, '\0')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    peer.Endless(k.prefix, k.fill).Start();
    auto c = Client(peer.Port());
    ExpectFailure<EqvTcpClientError>([&] { c->Open(); }, qvResponseTooLong);
    EXPECT_FALSE(c->Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    // The limit is checked after each bounded read: the client stops soon after 1 MiB.
    EXPECT_LT(peer.EndlessBytes(), 64u * 1024 * 1024);
  }
}

TEST(HostileServer, TimeOutBoundsAWholeReplyNotEachByte) {
  // One byte every 20 ms would restart a per-wait clock for ever; the reply's clock ends it.
  TqvScriptedPeer peer;
  peer.DripForever("220 slow", 20).Start();
  auto c = Client(peer.Port(), 300);
  const uint64_t start = GetTickCount64();
  ExpectFailure<EqvSocketError>([&] { c->Open(); }, qvErrTimeout);
  EXPECT_GE(GetTickCount64() - start, 250u);
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(HostileServer, EachReplyHasItsOwnClock) {
  // Replies that each take a while, but less than the time-out, all go through.
  TqvScriptedPeer peer;
  peer.Drip(Greeting, 10)
      .ExpectLine("EHLO client.test")
      .Drip("250-peer.test\r\n250 8BITMIME\r\n", 5)
      .ExpectLine("NOOP")
      .Drip("250 fine\r\n", 20)
      .ExpectLine("QUIT")
      .Send("221 bye\r\n")
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port(), 600);
  c->Open();
  c->Noop();
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(HostileServer, DeadlineBoundsTheWholeSession) {
  // Every reply comes in time, but the session as a whole may not take longer than allowed.
  TqvScriptedPeer peer;
  peer.Drip(Greeting, 40).ExpectLine("EHLO client.test").DripForever("250-peer.test\r\n", 5).Start();
  auto c = Client(peer.Port(), 60000);
  const uint64_t start = GetTickCount64();
  c->SetDeadline(start + 1500);
  ExpectFailure<EqvSocketError>([&] { c->Open(); }, qvErrTimeout);
  const uint64_t took = GetTickCount64() - start;
  EXPECT_GE(took, 1400u);
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(HostileServer, LinesOfOneReplyWithDifferentCodesAreAProtocolError) {
  struct Case {
    const char* name;
    std::string reply;
    bool accepted;
  } cases[] = {
      {"250 lines then 554", "250-peer.test\r\n250-SIZE 10\r\n554 no after all\r\n", false},
      {"554 lines then 250", "554-no\r\n250 yes\r\n", false},
      {"all lines 250", "250-peer.test\r\n250-SIZE 10\r\n250 8BITMIME\r\n", true},
      {"a continuation line without code", "250-peer.test\r\n  wrapped text\r\n250 ok\r\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send(k.reply);
    if (k.accepted) peer.ExpectLine("QUIT").Send("221 bye\r\n");
    peer.ExpectClose().Start();
    auto c = Client(peer.Port());
    if (k.accepted) {
      EXPECT_NO_THROW(c->Open());
      c->Close();
    } else {
      ExpectFailure<EqvTcpClientError>([&] { c->Open(); }, qvResponseMalformed);
      EXPECT_FALSE(c->Active());
    }
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(HostileServer, ReplyTextIsDecodedAcrossReads) {
  // "fermé" in UTF-8, the two bytes of the é arriving in two reads.
  TqvScriptedPeer peer;
  peer.Send(Greeting)
      .ExpectLine("EHLO client.test")
      .Send("554 ferm\xC3")
      .Pause(50)
      .Send("\xA9 caf\xC3\xA9\r\n")
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port());
  c->SetCharSet("utf-8");
  const std::string message = ExpectFailure<EqvTcpClientError>([&] { c->Open(); }, 554);
  EXPECT_EQ(message, "554 ferm\xC3\xA9 caf\xC3\xA9");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(HostileServer, CrLfCutBetweenReadsEndsOneLine) {
  TqvScriptedPeer peer;
  peer.Send(Greeting)
      .ExpectLine("EHLO client.test")
      .Send("250-peer.test\r")
      .Pause(50)
      .Send("\n250 8BITMIME\r\n")
      .ExpectLine("QUIT")
      .Send("221 bye\r\n")
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port());
  c->Open();
  ASSERT_EQ(c->ResponseLines().Count(), 2);
  EXPECT_EQ(c->ResponseLines()[1], "250 8BITMIME");
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(HostileServer, ACloseBeforeTheReplyIsReportedAsSuch) {
  struct Case {
    const char* name;
    std::string before;
  } cases[] = {{"nothing at all", ""}, {"half a line", "220 peer"}, {"a continuation line", "220-peer.test\r\n"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    if (!k.before.empty()) peer.Send(k.before);
    peer.Close().Start();
    auto c = Client(peer.Port());
    const std::string message = ExpectFailure<EqvSocketError>([&] { c->Open(); }, qvServerClosed);
    EXPECT_EQ(message, "The server closed the connection");
    EXPECT_FALSE(c->Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}
