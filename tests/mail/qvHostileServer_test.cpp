// The SMTP client against servers that misbehave on purpose: replies without end, drips that
// never end, lines whose codes disagree, characters cut between reads, a close before the
// reply. Each case ends within its bound with its own error, never in success.

#include <gtest/gtest.h>

#include <functional>

#include "mail/qvSmtp.h"
#include "message/qvMailMessage.h"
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

// ---- values from the caller, checked before anything is sent ----

namespace {
const std::string EhloAuth = "250-peer.test\r\n250 AUTH LOGIN CRAM-MD5 XOAUTH2\r\n";
}

TEST(CallerInput, EnvelopeAddressesAreCheckedBeforeTheTransaction) {
  const std::string local64(64, 'l'), domain255 = std::string(251, 'd') + ".org";
  struct Case {
    const char* name;
    std::string from, to;
    bool refused;
  } cases[] = {
      {"a line break that would add a recipient", "a@x.test", "b@x.test\r\nRCPT TO:<evil@x.test>", true},
      {"a bare LF in the sender", "a@x.test\nRCPT TO:<evil@x.test>", "b@x.test", true},
      {"a local part of 65 octets", "a@x.test", local64 + "l@x.test", true},
      {"a local part of 64 octets", "a@x.test", local64 + "@x.test", false},
      {"a domain of 256 octets", "a@x.test", "b@" + domain255 + "x", true},
      {"a path over 512 octets", "a@x.test", local64 + "@" + std::string(200, 'a') + "." + std::string(250, 'b'), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send("250 peer.test\r\n");
    if (!k.refused) {
      peer.ExpectLine("MAIL FROM: <" + k.from + ">")
          .Send("250 ok\r\n")
          .ExpectLine("RCPT TO: <" + k.to + ">")
          .Send("250 ok\r\n")
          .ExpectLine("DATA")
          .Send("354 go\r\n")
          .ReadLinesUntil(".", nullptr)
          .Send("250 queued\r\n");
    }
    peer.ExpectLine("QUIT").Send("221 bye\r\n").ExpectClose().Start();
    auto c = Client(peer.Port());
    c->Open();
    c->SetMailFrom(k.from);
    c->MailToList().Add(k.to);
    c->SetMailData(TqvStringList{"Subject: hi", "", "body"});
    if (k.refused)
      ExpectFailure<EqvSmtpError>([&] { c->Send(); }, qvSmtpBadAddress);
    else
      EXPECT_NO_THROW(c->Send());
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(CallerInput, MessageAddressesWithLineBreaksAreRefused) {
  // The lenient reading of an address would find another address or a name after the break:
  // the text is refused when it is handed in.
  TqvMailMessage m;
  EXPECT_THROW(m.ToList().Add("b@x.test\r\nRCPT TO:<evil@x.test>"), EqvEmailAddressError);
  EXPECT_THROW(m.CCList().Add("c@x.test\r\nBcc: evil@x.test"), EqvEmailAddressError);
  EXPECT_THROW(m.BCCList().Add("d@x.test\nevil@x.test"), EqvEmailAddressError);
  EXPECT_THROW(m.From().SetFullAddress("a@x.test\r\nevil@x.test"), EqvEmailAddressError);
  EXPECT_EQ(m.ToList().Count(), 0);
  EXPECT_EQ(m.CCList().Count(), 0);
  // A name set on its own cannot carry one into the envelope or header either.
  TqvScriptedPeer peer;
  peer.Send(Greeting).ExpectLine("EHLO client.test").Send("250 peer.test\r\n");
  peer.ExpectLine("QUIT").Send("221 bye\r\n").ExpectClose().Start();
  auto c = Client(peer.Port());
  m.From().SetFullAddress("a@x.test");
  m.ToList().Add("b@x.test")->SetName("B\r\nBcc: evil@x.test");
  m.SetSubject("hi");
  c->Open();
  ExpectFailure<EqvSmtpError>([&] { c->Send(&m); }, qvSmtpBadAddress);
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(CallerInput, ReceivedAddressesStayLenient) {
  // An encoded word that decodes to a line break in a received From is read as a blank.
  TqvMailMessage m;
  TqvStringList source{"From: =?utf-8?q?Ann=0D=0ALee?= <ann@x.test>", "To: b@x.test", "Subject: hi", "", "body"};
  EXPECT_NO_THROW(m.LoadFromLines(source));
  EXPECT_EQ(m.From().Email(), "ann@x.test");
}

TEST(CallerInput, EhloNameMustBeADomainOrAddressLiteral) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"client.example.org", true}, {"[192.0.2.1]", true},      {"[IPv6:2001:db8::1]", true},
               {"client", true},             {"-bad.example", false},    {"has space.example", false},
               {"under_score.example", false}, {"a..b", false},          {"[not an address]", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    peer.Send(Greeting);
    if (k.ok) peer.ExpectLine(std::string("EHLO ") + k.name).Send("250 ok\r\n").ExpectLine("QUIT").Send("221 bye\r\n");
    peer.ExpectClose().Start();
    auto c = Client(peer.Port());
    c->SetHostName(k.name);
    if (k.ok) {
      EXPECT_NO_THROW(c->Open());
      c->Close();
    } else {
      ExpectFailure<EqvSmtpError>([&] { c->Open(); }, qvSmtpBadHostName);
    }
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(CallerInput, SaslValuesWithControlCharactersAreRefused) {
  struct Case {
    const char* name;
    std::string user, token;
  } cases[] = {
      {"XOAUTH2 user name with ^A", std::string("me@x.test\x01") + "auth=Bearer other", "Bearer t"},
      {"XOAUTH2 token with ^A", "me@x.test", std::string("Bearer t\x01x=y")},
      {"XOAUTH2 user name with CR LF", "me@x.test\r\nQUIT", "Bearer t"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send(EhloAuth).ExpectClose().Start();
    auto c = Client(peer.Port());
    c->SetUserName(k.user);
    c->SetAuthorization(k.token);
    ExpectFailure<EqvSmtpError>([&] { c->Open(); }, qvSmtpBadAuthValue);
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  // CRAM-MD5 joins the user name and the digest with a blank.
  TqvScriptedPeer peer;
  peer.Send(Greeting).ExpectLine("EHLO client.test").Send("250-peer.test\r\n250 AUTH CRAM-MD5\r\n").ExpectClose().Start();
  auto c = Client(peer.Port());
  c->SetUseSasl(true);
  c->SetUserName("me\x02you");
  c->SetPassword("secret");
  ExpectFailure<EqvSmtpError>([&] { c->Open(); }, qvSmtpBadAuthValue);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(ReplyAssembler, LinesAreTheSameWhereverTheBytesAreCut) {
  const std::string text("250-first\r\n250-bare\rcr\r\rtwo\n\nlf\r\n250 caf\xC3\xA9 \x00nul\r\n", 49);
  auto read = [&](size_t ACut) {
    detail::TqvReplyAssembler a;
    TqvStringList lines;
    a.Add(lines, std::string_view(text).substr(0, ACut), "utf-8");
    EXPECT_FALSE(a.Add(lines, std::string_view(text).substr(ACut), "utf-8"));
    return lines.Lines();
  };
  const std::vector<std::string> whole = {"250-first", "250-bare", "cr", "", "two", "", "lf", "250 caf\xC3\xA9  nul"};
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(read(cut), whole);
  }
}

TEST(HostileServer, ALfThatFollowsItsCrInTheNextReadIsNoEarlyReply) {
  // The 354's CR LF cut between two reads: the LF belongs to the 354, not to the data's answer.
  TqvScriptedPeer peer;
  peer.Send(Greeting)
      .ExpectLine("EHLO client.test")
      .Send("250 peer.test\r\n")
      .ExpectLine("MAIL FROM: <a@x.test>")
      .Send("250 ok\r")
      .Pause(30)
      .Send("\n")
      .ExpectLine("RCPT TO: <b@x.test>")
      .Send("250 ok\r\n")
      .ExpectLine("DATA")
      .Send("354 go\r")
      .Pause(5)
      .Send("\n")
      .ReadLinesUntil(".", nullptr)
      .Send("250 queued\r\n")
      .ExpectLine("QUIT")
      .Send("221 bye\r\n")
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port());
  c->Open();
  c->SetMailFrom("a@x.test");
  c->MailToList().Add("b@x.test");
  // A long message, so that the LF has arrived long before the data's end is written.
  TqvStringList data{"Subject: hi", ""};
  for (int i = 0; i < 40000; ++i) data.Add(std::string(76, 'd'));
  c->SetMailData(data);
  EXPECT_NO_THROW(c->Send());
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}
