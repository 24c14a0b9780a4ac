// The SMTP client against the scripted peer: exact command lines, reply handling, DATA
// framing, failed transactions and the AUTH choice.

#include "mail/qvSmtp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "message/qvEncoder.h"
#include "message/qvMailMessage.h"
#include "net/qvSocket.h"
#include "platform/qvMessages.h"
#include "platform/qvSysUtils.h"
#include "security/qvCryptUtils.h"
#include "mail/qvSmtpTestSupport.h"
#include "support/qvScriptedPeer.h"

using namespace qv;
using qv::test::TqvScriptedPeer;

namespace {

// Checks the client's side of the SMTP dialogue line by line. A test first writes the peer's whole
// script, with Hello, Accepted, UpToData and Bye appending their steps to the same peer in wire
// order, then starts it and drives the client against its port. Finish tells whether the script
// ran as written and Error says where it did not, so an unexpected, missing or reordered command
// fails the test even without an expectation of its own. Error cases also look at the error code,
// at Active and at the raw bytes the peer received.
const std::string& Greeting = qv::test::SmtpGreeting;
// Offers neither AUTH nor STARTTLS nor SIZE, so the next command after EHLO is the test's own.
// "250-" marks a line with more to follow, "250 " the last one.
const std::string EhloPlain = "250-peer.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";


// Returns the peer so that further steps can be chained. A test that needs other extensions passes
// its own reply, with the final line in the "250 " form.
TqvScriptedPeer& Hello(TqvScriptedPeer& APeer, const std::string& AEhloReply = EhloPlain) {
  return APeer.Send(Greeting).ExpectLine("EHLO client.test").Send(AEhloReply);
}

std::unique_ptr<TqvSmtp> Client(int APort) { return qv::test::SmtpClient(APort); }
// Adds steps only; the caller still has to call Start.
TqvScriptedPeer& Bye(TqvScriptedPeer& APeer) { return qv::test::SmtpBye(APeer); }

// One accepted transaction for AFrom to ATo; the data lines go to *AData (may be null).
TqvScriptedPeer& Accepted(TqvScriptedPeer& APeer, const std::string& AFrom, const std::string& ATo,
                          std::vector<std::string>* AData = nullptr) {
  // AData gets the lines as they were on the wire: leading dots still doubled, and the closing "."
  // as the last entry.
  return APeer.ExpectLine("MAIL FROM: <" + AFrom + ">")
      .Send("250 ok\r\n")
      .ExpectLine("RCPT TO: <" + ATo + ">")
      .Send("250 ok\r\n")
      .ExpectLine("DATA")
      .Send("354 go\r\n")
      .ReadLinesUntil(".", AData)
      .Send("250 queued\r\n");
}

// Has neither Message-ID nor X-Mailer, so the client adds lines to it; tests that compare the
// exact block use data of their own.
TqvStringList Letter() {
  return TqvStringList{"From: a@example.test", "To: b@example.test", "Subject: hi", "", "body"};
}

// The DATA block in what the client sent: from after "DATA\r\n" up to and with CR LF . CR LF.
std::string DataBlock(const std::string& AReceived) {
  // The 6 skips "DATA\r\n", the 5 takes in the end mark. For "DATA\r\nab\r\n.\r\n" s is 6 and e is
  // 8, which gives 7 characters: "ab\r\n.\r\n". Without an end mark the rest is returned, so that
  // a failed comparison shows it.
  size_t s = AReceived.find("DATA\r\n");
  if (s == std::string::npos) return {};
  s += 6;
  size_t e = AReceived.find("\r\n.\r\n", s);
  return e == std::string::npos ? AReceived.substr(s) : AReceived.substr(s, e + 5 - s);
}

using qv::test::ExpectFailure;

}  // namespace

TEST(SmtpClient, SessionSendsTheExactCommandsAndDataBlock) {
  TqvScriptedPeer peer;
  std::vector<std::string> data;
  Accepted(Hello(peer), "alice@example.test", "bob@example.test", &data);
  Bye(peer).Start();
  auto c = Client(peer.Port());
  std::vector<std::string> trace;
  c->SetOnSendCommand([&](TqvObject*, const std::string& AText) { trace.push_back(AText); });
  c->Open();
  // The display name is for people; the script expects just the part in angle brackets in MAIL
  // FROM and RCPT TO.
  c->SetMailFrom("Alice <alice@example.test>");
  c->MailToList().Add("Bob Smith <bob@example.test>");
  // Eight lines go in. Two Bcc fields and the continuation line are dropped, a Message-ID is added
  // and the end line follows, which makes the seven lines expected below. X-Mailer stands between
  // the Bcc fields to show that dropping one stops at the next field.
  c->SetMailData(TqvStringList{"Subject: hi", "Bcc: hidden@example.test", "X-Mailer: mine", "Bcc: second@x",
                               "\tcontinued", "", ".leading dot", "last"});
  c->Send();
  c->Close();
  ASSERT_TRUE(peer.Finish()) << peer.Error();
  // Every Bcc field is gone with its continuation, the own X-Mailer stays, one Message-ID
  // was added at the end of the header.
  ASSERT_EQ(data.size(), 7u);
  EXPECT_EQ(data[0], "Subject: hi");
  EXPECT_EQ(data[1], "X-Mailer: mine");
  // rfind with position 0 tests for a prefix without searching the rest of the line.
  EXPECT_EQ(data[2].rfind("Message-ID: <", 0), 0u) << data[2];
  // The right-hand side of the generated Message-ID is the client's host name.
  EXPECT_NE(data[2].find("@client.test>"), std::string::npos) << data[2];
  EXPECT_EQ(std::vector<std::string>(data.begin() + 3, data.end()),
            (std::vector<std::string>{"", "..leading dot", "last", "."}));
  ASSERT_FALSE(trace.empty());
  // The trace holds commands with their CR LF, from the first to the last of the session.
  EXPECT_EQ(trace.front(), "EHLO client.test\r\n");
  EXPECT_EQ(trace.back(), "QUIT\r\n");
}

TEST(SmtpClient, RepliesInDripsAndCutLinesAreJoined) {
  TqvScriptedPeer peer;
  // The cuts fall inside a word ("250-SI", then "ZE 100") and between CR and LF. A client that
  // took a received piece for a line, or a lone CR for a line end, would count other lines than
  // the four below.
  peer.SendSplit("220 peer.test ESMTP\r\n")
      .ExpectLine("EHLO client.test")
      .Send("250-peer.test\r\n250-SI")
      .Drip("ZE 100\r\n250-AUTH LOGIN\r", 5)
      .Send("\n250 SIZE 35882577\r\n");
  Bye(peer).Start();
  auto c = Client(peer.Port());
  c->Open();
  EXPECT_EQ(c->ResponseLines().Count(), 4);
  EXPECT_EQ(c->LastResponseCode(), 250);
  // The server names SIZE twice, 100 and 35882577; the later value counts.
  EXPECT_EQ(c->ServerMaxSize(), 35882577);
  // The first reply line carries the server's name and is no extension. Repeated keywords are kept
  // in the order received.
  EXPECT_EQ(c->Extensions().Lines(), (std::vector<std::string>{"SIZE 100", "AUTH LOGIN", "SIZE 35882577"}));
  EXPECT_EQ(c->AuthMethods().Lines(), (std::vector<std::string>{"LOGIN"}));
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(SmtpClient, RefusedGreetingFailsOpenWithoutQuit) {
  TqvScriptedPeer peer;
  // ExpectClose right after the refusal means that a QUIT from the client would fail the script.
  peer.Send("554 go away\r\n").ExpectClose().Start();
  auto c = Client(peer.Port());
  try {
    c->Open();
    FAIL() << "Open succeeded";
  } catch (const EqvTcpClientError& e) {
    EXPECT_EQ(e.ErrorCode(), 554);
    EXPECT_EQ(e.Message(), "554 go away");
  }
  EXPECT_FALSE(c->Active());
  // The refusing reply can still be read from the client after Open has failed.
  EXPECT_EQ(c->ResponseLines().Lines(), (std::vector<std::string>{"554 go away"}));
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(SmtpClient, CommandsWithLineBreaksAreRefusedBeforeAnythingIsWritten) {
  TqvScriptedPeer peer;
  peer.Send(Greeting).ExpectClose().Start();
  auto c = Client(peer.Port());
  // Written into EHLO as it is, this name would put a second command on the wire.
  c->SetHostName("client.test\r\nMAIL FROM:<spoof@example.test>");
  // (Refused as a host name that is no domain, before any command line is built.)
  ExpectFailure<EqvTcpClientError>([&] { c->Open(); }, qvSmtpBadHostName);
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  // The greeting was sent and yet the client wrote no byte.
  EXPECT_EQ(peer.Received(), "");
}

TEST(SmtpClient, AddressesThatWouldAddParametersAreRefused) {
  TqvScriptedPeer peer;
  // Refused before the transaction starts: no MAIL FROM, nothing to reset.
  Hello(peer);
  Bye(peer).Start();
  auto c = Client(peer.Port());
  // Skipping covers recipients the server refuses. It is on here to show that a malformed address
  // still raises instead of being skipped.
  c->SetSkipFailedRecipients(true);
  c->Open();
  c->SetMailFrom("a@example.test");
  // Quotes, blanks and several angle brackets: a plain cut between the first "<" and a ">" would
  // carry text into RCPT TO that a server may read as parameters after the address.
  c->MailToList().Add("x <@e= x.r\\\" name\" <q@x>");
  c->SetMailData(Letter());
  ExpectFailure<EqvSmtpError>([&] { c->Send(); }, qvSmtpBadAddress);
  // The session was not disturbed, so it ends with an ordinary QUIT.
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(SmtpClient, DataLinesCannotEndTheBlockEarly) {
  TqvScriptedPeer peer;
  Accepted(Hello(peer), "a@example.test", "b@example.test");
  Bye(peer).Start();
  auto c = Client(peer.Port());
  // Small batches spread the block over many writes, so the dot rule has to hold across their
  // borders.
  c->SetBatchSize(64);
  c->Open();
  c->SetMailFrom("a@example.test");
  c->MailToList().Add("b@example.test");
  // 9001 characters, far longer than a batch, with the dot that needs doubling at its start.
  const std::string longDot = "." + std::string(9000, 'x');
  // Brings its own Message-ID and X-Mailer, so the client adds nothing and the whole block can be
  // compared.
  c->SetMailData(TqvStringList{"Message-ID: <1@x>", "X-Mailer: t", "", "a", ".b", "", "evil\n.\nMAIL FROM:<x>",
                               "bare\rCR", longDot, "end"});
  std::vector<std::pair<int64_t, int64_t>> progress;
  c->SetOnProgress([&](TqvObject*, int64_t ADone, int64_t ATotal) { progress.emplace_back(ADone, ATotal); });
  c->Send();
  // One report per write of the block, never beyond the total.
  ASSERT_GE(progress.size(), 3u);
  // Progress may stand still between two reports but not go back.
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_LE(progress[i].first, progress[i].second);
    if (i > 0) {
      EXPECT_GE(progress[i].first, progress[i - 1].first);
    }
  }
  c->Close();
  ASSERT_TRUE(peer.Finish()) << peer.Error();
  // Line breaks inside an entry become real CR LF breaks before dots are doubled: "evil\n.\nMAIL
  // FROM:<x>" goes out as "evil", ".." and "MAIL FROM:<x>", and "bare\rCR" as two lines. Were the
  // inner "." left single, the server would end the message there and take the rest as commands.
  EXPECT_EQ(DataBlock(peer.Received()),
            "Message-ID: <1@x>\r\nX-Mailer: t\r\n\r\na\r\n..b\r\n\r\nevil\r\n..\r\nMAIL FROM:<x>\r\nbare\r\nCR\r\n." +
                longDot + "\r\nend\r\n.\r\n");
}

TEST(SmtpClient, FailedRecipientsAndFailedTransactionsEndWithReset) {
  // code 0 stands for a Send without an exception; failed is the expected length of
  // FailedRecipients.
  struct Case {
    const char* name;
    bool skip;
    std::string bob, nobody;  // RCPT replies
    bool dataSent;
    int code;
    int failed;
  } cases[] = {
      {"refused, not skipped", false, "250 ok\r\n", "550 no such user\r\n", false, 550, 0},
      {"refused, skipped", true, "250 ok\r\n", "550 no such user\r\n", true, qvSmtpRecipientsFailed, 1},
      {"all refused, skipped", true, "550 no\r\n", "550 no\r\n", false, qvSmtpRecipientsFailed, 2},
      {"251 forwards", false, "251 will forward\r\n", "250 ok\r\n", true, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    Hello(peer)
        .ExpectLine("MAIL FROM: <a@example.test>")
        .Send("250 ok\r\n")
        .ExpectLine("RCPT TO: <bob@example.test>")
        .Send(k.bob)
        .ExpectLine("RCPT TO: <nobody@example.test>")
        .Send(k.nobody);
    // DATA follows when a recipient was accepted and no refusal stopped the transaction; otherwise
    // the begun transaction has to be taken back with RSET before QUIT.
    if (k.dataSent) {
      peer.ExpectLine("DATA").Send("354 go\r\n").ReadLinesUntil(".", nullptr).Send("250 queued\r\n");
    } else {
      peer.ExpectLine("RSET").Send("250 reset\r\n");
    }
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->SetSkipFailedRecipients(k.skip);
    c->Open();
    c->MailToList().Add("bob@example.test");
    c->MailToList().Add("nobody@example.test");
    // Set after the recipients on purpose or not, the order of these setters does not matter to
    // Send.
    c->SetMailFrom("a@example.test");
    c->SetMailData(Letter());
    int code = 0;
    // The base class catches both kinds: the server's own code such as 550, and the client's
    // qvSmtpRecipientsFailed.
    try {
      c->Send();
    } catch (const EqvTcpClientError& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, k.code);
    // The list is filled only when skipping is on. In the first row the 550 arrives as the
    // exception and the list stays empty.
    ASSERT_EQ(c->FailedRecipients().Count(), k.failed);
    if (k.failed > 0) {
      // The list follows the order of the RCPT commands, so nobody is the last entry both for one
      // failure (index 0) and for two (index 1).
      EXPECT_EQ(c->FailedRecipients()[k.failed - 1].Email(), "nobody@example.test");
      EXPECT_EQ(c->FailedRecipients()[k.failed - 1].ErrorCode(), 550);
    }
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpClient, RefusedDataIsResetAndTheSessionStaysUsable) {
  TqvScriptedPeer peer;
  // One connection for both attempts: the second transaction is scripted right after RSET, with no
  // new greeting or EHLO.
  Hello(peer)
      .ExpectLine("MAIL FROM: <a@example.test>")
      .Send("250 ok\r\n")
      .ExpectLine("RCPT TO: <b@example.test>")
      .Send("250 ok\r\n")
      .ExpectLine("DATA")
      .Send("554 no data today\r\n")
      .ExpectLine("RSET")
      .Send("250 reset\r\n");
  Accepted(peer, "a@example.test", "b@example.test");
  Bye(peer).Start();
  auto c = Client(peer.Port());
  c->Open();
  c->SetMailFrom("a@example.test");
  c->MailToList().Add("b@example.test");
  c->SetMailData(Letter());
  EXPECT_THROW(c->Send(), EqvTcpClientError);
  EXPECT_TRUE(c->Active());
  // Nothing is set again: sender, recipients and data survive the failed Send.
  c->Send();
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(SmtpClient, OverlongRepliesAreRefused) {
  // A line has 76 bytes with its CR LF, so it takes more than 14,800 of them to reach 1100 KiB.
  // That passes the limit for the whole reply while no single line is long.
  std::string many;
  while (many.size() < 1100 * 1024) many += "250-" + std::string(70, 'y') + "\r\n";
  // The two limits need separate rows: 70 KiB in one line breaks the line limit long before the
  // total, many short lines break the total alone.
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {{"one line over 64 KiB", "250-" + std::string(70 * 1024, 'x') + "\r\n250 ok\r\n"},
               {"short lines over 1 MiB", many + "250 ok\r\n"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send(k.reply).ExpectClose().Start();
    auto c = Client(peer.Port());
    ExpectFailure<EqvTcpClientError>([&] { c->Open(); }, qvResponseTooLong);
    EXPECT_FALSE(c->Active());
    // The client hangs up in the middle of the reply; the peer's writes may fail then.
    peer.Finish();
  }
}

TEST(SmtpClient, SilenceAndResetsFailTheExchange) {
  {
    TqvScriptedPeer peer;
    peer.Send(Greeting).ExpectLine("EHLO client.test").ExpectClose().Start();
    auto c = Client(peer.Port());
    // The peer stays silent after EHLO; the short time-out keeps the test quick. The failure comes
    // as a socket error with code -1, not as a reply code.
    c->SetTimeOut(300);
    ExpectFailure<EqvSocketError>([&] { c->Open(); }, -1);
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    TqvScriptedPeer peer;
    // The connection is reset in the middle of a reply line; the half line must not pass for an
    // answer to EHLO.
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send("250-peer.test\r\n250-PIPE").Reset().Start();
    auto c = Client(peer.Port());
    EXPECT_THROW(c->Open(), EqvSocketError);
    EXPECT_FALSE(c->Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    // The server goes away in the middle of a transaction: Send fails, Close stays quiet.
    TqvScriptedPeer peer;
    Hello(peer).ExpectLine("MAIL FROM: <a@example.test>").Close().Start();
    auto c = Client(peer.Port());
    c->Open();
    c->SetMailFrom("a@example.test");
    c->MailToList().Add("b@example.test");
    c->SetMailData(Letter());
    EXPECT_THROW(c->Send(), EqvSocketError);
    // With the connection gone there is no one to answer QUIT, and Close must cope with that.
    EXPECT_NO_THROW(c->Close());
    EXPECT_FALSE(c->Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpClient, EmptyDataAndRecipientListsAreRefusedBeforeTheTransaction) {
  TqvScriptedPeer peer;
  // Two calls of Send fail below, but the script has one MAIL FROM and one RSET. So one failure is
  // found before anything is written, and the other after MAIL FROM, where the transaction has to
  // be reset.
  Hello(peer).ExpectLine("MAIL FROM: <a@example.test>").Send("250 ok\r\n").ExpectLine("RSET").Send("250 reset\r\n");
  Bye(peer).Start();
  auto c = Client(peer.Port());
  c->Open();
  c->SetMailFrom("a@example.test");
  c->MailToList().Add("b@example.test");
  try {
    c->Send();  // no data and no message
    FAIL() << "Send succeeded";
  } catch (const EqvSmtpError& e) {
    EXPECT_EQ(e.ErrorCode(), qvSmtpDataEmpty);
  }
  // The failed Send has not put anything into the data list.
  EXPECT_EQ(c->MailData().Count(), 0);
  c->MailToList().Clear();
  c->SetMailData(Letter());
  ExpectFailure<EqvSmtpError>([&] { c->Send(); }, qvSmtpRecipientsEmpty);
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(SmtpClient, KeepAliveSendsNoop) {
  TqvScriptedPeer peer;
  Hello(peer).ExpectLine("NOOP").Send("250 ok\r\n");
  Bye(peer).Start();
  auto c = Client(peer.Port());
  // The handler runs for keep-alive commands too, which makes it the place to see the timer at
  // work.
  bool noop = false;
  c->SetOnSendCommand([&](TqvObject*, const std::string& AText) {
    if (AText == "NOOP\r\n") {
      noop = true;
      // The script expects a single NOOP; a second one would meet the peer waiting for QUIT.
      c->SetKeepAlive(0);  // one tick is enough: the timer is not set again
    }
  });
  c->SetKeepAlive(20);
  c->Open();
  // Ends the loop after 10 s if no NOOP is sent, so that a dead timer fails the test instead of
  // hanging it.
  const uint64_t deadline = GetTickCount64() + 10000;
  while (!noop && GetTickCount64() < deadline) {
    // This event is not set by anyone, so the wait ends with a message or after 50 ms. The
    // keep-alive timer works through the message queue: without ProcessMessages its tick would not
    // reach the client.
    TqvEvent never;
    TqvWaitable* h[1] = {&never};
    MsgWaitForMultipleObjects(h, 1, 50, QS_ALLEVENTS);
    ProcessMessages();
  }
  EXPECT_TRUE(noop);
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(SmtpClient, RefusedStartTlsFailsOpenWithoutFallingBackToPlain) {
  TqvScriptedPeer peer;
  // AUTH LOGIN is offered before TLS and credentials are set, so a client falling back to plain
  // text would send AUTH here and break the script.
  Hello(peer, "250-peer.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n")
      .ExpectLine("STARTTLS")
      .Send("454 4.7.0 TLS not available\r\n")
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port());
  c->SetUseTLS(ctExplicit);
  c->SetUserName("u");
  c->SetPassword("p");
  // The server's code reaches the caller unchanged.
  ExpectFailure<EqvTcpClientError>([&] { c->Open(); }, 454);
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(SmtpClient, EhloAndHeloVariants) {
  {
    // 530 to the first EHLO is accepted; extensions come from that reply.
    TqvScriptedPeer peer;
    // Both lines carry 530; the first is the server's name, and so STARTTLS is the one extension
    // found.
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send("530-peer.test\r\n530 STARTTLS\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->Open();
    EXPECT_EQ(c->Extensions().Lines(), (std::vector<std::string>{"STARTTLS"}));
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    // HELO never authenticates, whatever credentials are set and the server offers.
    TqvScriptedPeer peer;
    // The offer stands in the text of a HELO reply. The script goes straight on to QUIT, so an
    // AUTH command would fail it.
    peer.Send(Greeting).ExpectLine("HELO client.test").Send("250 peer.test AUTH LOGIN\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->SetUseEHLO(false);
    c->SetUserName("u");
    c->SetPassword("p");
    c->Open();
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpClient, AuthMechanismsOnTheWire) {
  const std::string b64user = TqvEncoder::EncodeString("user", cmBase64);
  const std::string b64pass = TqvEncoder::EncodeString("secret pass", cmBase64);
  const std::string challenge = "<1896.697170952@peer.test>";
  // The CRAM-MD5 answer is the user name, a blank and the hex HMAC-MD5 of the challenge with the
  // password as key, all in Base64. The password itself is not sent.
  const std::string cram = TqvEncoder::EncodeString("user " + HmacMd5Hex(challenge, "secret pass"), cmBase64);
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows: in
  // one piece, "\x01auth" would start with the character 0x1A and lose its "a".
  const std::string xo = TqvEncoder::EncodeString(std::string("user=user\x01" "auth=Bearer tok\x01\x01"), cmBase64);
  // auth is the last line of the EHLO reply and therefore starts with "250 " instead of "250-".
  struct Case {
    const char* name;
    std::string auth;  // the AUTH extension line
    bool sasl;
    std::string token;
    // Ends with the 235 that completes the login; QUIT is expected right after the last pair.
    std::vector<std::pair<std::string, std::string>> exchange;  // client line, server reply
  } cases[] = {
      {"LOGIN without UseSasl although only CRAM-MD5 is offered",
       "250 AUTH CRAM-MD5\r\n",
       false,
       "",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {b64user, "334 UGFzc3dvcmQ6\r\n"}, {b64pass, "235 ok\r\n"}}},
      {"CRAM-MD5 with UseSasl",
       "250 AUTH LOGIN CRAM-MD5\r\n",
       true,
       "",
       {{"AUTH CRAM-MD5", "334 " + TqvEncoder::EncodeString(challenge, cmBase64) + "\r\n"}, {cram, "235 ok\r\n"}}},
      {"XOAUTH2 with the initial response in the command",
       "250 AUTH LOGIN XOAUTH2\r\n",
       false,
       "Bearer tok",
       {{"AUTH XOAUTH2 " + xo, "235 ok\r\n"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send("250-peer.test\r\n" + k.auth);
    for (const auto& [line, reply] : k.exchange) peer.ExpectLine(line).Send(reply);
    Bye(peer).Start();
    auto c = Client(peer.Port());
    // User name and password are set in the token row too, which shows that the token takes
    // precedence.
    c->SetUserName("user");
    c->SetPassword("secret pass");
    c->SetUseSasl(k.sasl);
    if (!k.token.empty()) c->SetAuthorization(k.token);
    std::string trace;
    c->SetOnSendCommand([&](TqvObject*, const std::string& AText) { trace += AText; });
    c->Open();
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    // The trace never shows a credential.
    for (const std::string& secret : {b64user, b64pass, cram, xo}) EXPECT_EQ(trace.find(secret), std::string::npos);
    // The mask proves that the secret line was reported in hidden form and not just left out.
    EXPECT_NE(trace.find("********"), std::string::npos) << trace;
  }
}

TEST(SmtpClient, AuthMechanismChosenByTheProgram) {
  const std::string challenge = "<1.2@peer.test>";
  {
    TqvScriptedPeer peer;
    // The mechanism is lower case both in the server's offer and in the program's choice, yet the
    // command goes out in upper case: names are compared without regard to case.
    peer.Send(Greeting)
        .ExpectLine("EHLO client.test")
        .Send("250-peer.test\r\n250 AUTH login cram-md5\r\n")
        .ExpectLine("AUTH CRAM-MD5")
        .Send("334 " + TqvEncoder::EncodeString(challenge, cmBase64) + "\r\n")
        .ExpectLine(TqvEncoder::EncodeString("u " + HmacMd5Hex(challenge, "p"), cmBase64))
        .Send("235 ok\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->SetUserName("u");
    c->SetPassword("p");
    c->SetAuthMechanism("cram-md5");  // without UseSasl, and the server lists it in lower case
    c->Open();
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    TqvScriptedPeer peer;
    // ExpectClose after the EHLO reply: the client neither tries NTLM nor turns to the LOGIN that
    // is on offer.
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send("250-peer.test\r\n250 AUTH LOGIN\r\n").ExpectClose().Start();
    auto c = Client(peer.Port());
    c->SetUserName("u");
    c->SetPassword("p");
    c->SetAuthMechanism("NTLM");
    ExpectFailure<EqvSmtpError>([&] { c->Open(); }, qvSmtpMechanismNotOffered);
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpClient, XOAuth2ErrorChallengeAndSaslOnlyRefusals) {
  {
    TqvScriptedPeer peer;
    // A failed XOAUTH2 login takes two steps: the server explains the error in a 334 challenge,
    // and the client has to answer with an empty line to get the final 535. The ReadLine step
    // takes the AUTH line unchecked; the search in Received makes up for it.
    peer.Send(Greeting)
        .ExpectLine("EHLO client.test")
        .Send("250-peer.test\r\n250 AUTH OAUTHBEARER\r\n")
        .ReadLine(nullptr)
        .Send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n")
        .ExpectLine("")
        .Send("535 5.7.8 token refused\r\n")
        .ExpectClose()
        .Start();
    auto c = Client(peer.Port());
    c->SetUserName("user");
    c->SetAuthorization("Bearer bad");
    try {
      c->Open();
      FAIL() << "Open succeeded";
    } catch (const EqvTcpClientError& e) {
      // The error is the final reply, not the 334 before it.
      EXPECT_EQ(e.ErrorCode(), 535);
      EXPECT_EQ(e.Message(), "535 5.7.8 token refused");
    }
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    // The server offered OAUTHBEARER alone, and the client still used the XOAUTH2 command for the
    // token.
    EXPECT_NE(peer.Received().find("\r\nAUTH XOAUTH2 "), std::string::npos);
  }
  // The first server offers LOGIN and PLAIN, the second no AUTH at all. With SaslOnly neither will
  // do, and the client closes before any credential is sent.
  for (const std::string auth : {"250 AUTH LOGIN PLAIN\r\n", "250 8BITMIME\r\n"}) {
    TqvScriptedPeer peer;
    peer.Send(Greeting).ExpectLine("EHLO client.test").Send("250-peer.test\r\n" + auth).ExpectClose().Start();
    auto c = Client(peer.Port());
    c->SetUserName("user");
    c->SetPassword("p");
    c->SetUseSasl(true);
    c->SetSaslOnly(true);
    ExpectFailure<EqvSmtpError>([&] { c->Open(); }, qvSmtpSaslRefused);
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpClient, SendTakesEnvelopeFromTheMessage) {
  TqvScriptedPeer peer;
  std::vector<std::string> data;
  // Neither sender nor recipients are set on the client: MAIL FROM comes from the From field, the
  // RCPT commands from the To, Cc and Bcc lists in that order.
  Hello(peer)
      .ExpectLine("MAIL FROM: <alice@example.test>")
      .Send("250 ok\r\n")
      .ExpectLine("RCPT TO: <bob@example.test>")
      .Send("250 ok\r\n")
      .ExpectLine("RCPT TO: <carol@example.test>")
      .Send("250 ok\r\n")
      .ExpectLine("RCPT TO: <dave@example.test>")
      .Send("250 ok\r\n")
      .ExpectLine("DATA")
      .Send("354 go\r\n")
      .ReadLinesUntil(".", &data)
      .Send("250 queued\r\n");
  Bye(peer).Start();
  TqvMailMessage m;
  m.BuildMessage("Hello\r\nworld");
  m.From().SetFullAddress("Alice <alice@example.test>");
  m.ToList().Add("Bob <bob@example.test>");
  m.CCList().Add("carol@example.test");
  m.BCCList().Add("Dave <dave@example.test>");
  m.SetSubject("Hi");
  auto c = Client(peer.Port());
  // Send without an argument takes the message set here. It is a local object and has to live
  // until Send is done.
  c->SetMailMessage(&m);
  c->Open();
  c->Send();
  c->Close();
  ASSERT_TRUE(peer.Finish()) << peer.Error();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data[0].rfind("Message-ID: <", 0), 0u) << data[0];
  bool mailer = false;
  for (const std::string& l : data) {
    // dave got a RCPT command through the Bcc list, but the text the others receive must not name
    // him.
    EXPECT_EQ(l.find("dave@"), std::string::npos) << l;
    mailer = mailer || l.rfind("X-Mailer: ", 0) == 0;
  }
  EXPECT_TRUE(mailer);
  // The message keeps its own source: the Bcc field is still in it.
  bool bcc = false;
  for (const std::string& l : m.GetMessageSource()) bcc = bcc || l.rfind("Bcc: ", 0) == 0;
  EXPECT_TRUE(bcc);
}

namespace {
// A text protocol whose data blocks end with a line "." (code 1 for it), as in POP3.
class TqvDotClient : public TqvTcpCommandClient {
public:
  using TqvTcpCommandClient::TqvTcpCommandClient;

protected:
  // The code 1 lets a lone dot end a block just as a final reply line would; other lines are
  // judged as in SMTP.
  int32_t ParseResponseCode(const std::string& ALine) override {
    if (ALine == ".") return 1;
    return detail::ParseSmtpResponseCode(ALine);
  }
};
}  // namespace

TEST(CommandClient, ReceiveMultiLineReadsADotTerminatedBlock) {
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "block with the reply" : "block after the reply");
    TqvScriptedPeer peer;
    // The text expected from the format "LIST %d %s" with 7 and "all".
    peer.ExpectLine("LIST 7 all");
    // Sent together, the block may already be in the client's buffer when the 250 line is taken,
    // and must not be thrown away with it. Sent in drips, it has to be waited for.
    if (together) {
      peer.Send("250 follows\r\nfirst\r\n..dotted\r\n.\r\n");
    } else {
      peer.Send("250 follows\r\n").Drip("first\r\n..dotted\r\n.\r\n", 2);
    }
    peer.ExpectClose().Start();
    TqvDotClient c;
    c.SetServer("127.0.0.1");
    c.SetPort(peer.Port());
    c.SetTimeOut(10000);
    c.Open();
    // The list in braces holds the reply codes that count as success.
    c.SendCommandSync({250}, "LIST %d %s", 7, std::string("all"));
    c.ReceiveMultiLine(0);
    // The block replaces the "250 follows" line, the doubled dot is single again and the end line
    // is left out.
    EXPECT_EQ(c.ResponseLines().Lines(), (std::vector<std::string>{"first", ".dotted"}));
    c.Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

namespace {
// A message whose attachment (ASize bytes, supplied from memory) goes out in Base64.
void BigAttachment(TqvMailMessage& AMessage, size_t ASize) {
  std::string bytes(ASize, '\0');
  // A fixed pattern, the same in each run: byte 1 is 7919 >> 3 = 989, of which the low eight bits,
  // 221, are kept.
  for (size_t i = 0; i < ASize; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  // The handler holds its own copy of the bytes, because it runs after this function has returned.
  // It makes a new stream at each call, so the source can be built more than once.
  AMessage.SetOnLoadAttachment(
      [bytes](TqvObject*, TqvMessageBody*, std::string&, std::unique_ptr<TqvStream>& AStream, bool& AHandled) {
        AStream = std::make_unique<TqvMemoryStream>(bytes);
        AHandled = true;
      });
  AMessage.BuildMessage("see the file", "", {"big.bin"});
  // Body 0 is the text, body 1 the attachment.
  AMessage.Bodies()[1]->SetEncoding(cmBase64);
  AMessage.From().SetFullAddress("a@example.test");
  AMessage.ToList().Add("b@example.test");
}

// Reads and drops what the client sends until it closes (at most 20 s).
void DrainUntilClosed(int ASocket) {
  // Keeps reading so that a client with much left to write is not blocked by full socket buffers.
  // A close, an error or 20 s without data ends the loop; the wait starts anew after each piece.
  char buf[65536];
  for (;;) {
    pollfd p{ASocket, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    if (::recv(ASocket, buf, sizeof buf, 0) <= 0) return;
  }
}

// Stops at the DATA command so that the test can choose the answer to it.
TqvScriptedPeer& UpToData(TqvScriptedPeer& APeer) {
  return Hello(APeer)
      .ExpectLine("MAIL FROM: <a@example.test>")
      .Send("250 ok\r\n")
      .ExpectLine("RCPT TO: <b@example.test>")
      .Send("250 ok\r\n")
      .ExpectLine("DATA");
}
}  // namespace

TEST(SmtpClient, OnlyTwoFiftyAfterTheEndLineAcceptsTheMessage) {
  // 354 is the answer to DATA, never to the end of the data.
  for (const auto& [reply, code] : std::vector<std::pair<std::string, int>>{{"354 go on\r\n", 354},
                                                                            {"554 rejected\r\n", 554},
                                                                            {"451 try later\r\n", 451}}) {
    SCOPED_TRACE(reply);
    TqvScriptedPeer peer;
    // The refusal comes after the whole block, when client and server are in step again, so RSET
    // is possible and the session goes on.
    UpToData(peer).Send("354 go\r\n").ReadLinesUntil(".", nullptr).Send(reply).ExpectLine("RSET").Send("250 ok\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->Open();
    c->SetMailFrom("a@example.test");
    c->MailToList().Add("b@example.test");
    c->SetMailData(Letter());
    ExpectFailure<EqvTcpClientError>([&] { c->Send(); }, code);
    EXPECT_TRUE(c->Active());
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpClient, AReplyBeforeTheEndLineFailsTheMessage) {
  struct Case {
    const char* Name;
    bool Big;  // the reply comes while a message of 32 MB is on its way; else with the 354
  };
  for (const Case& k : {Case{"with the 354", false}, Case{"during the data", true}}) {
    SCOPED_TRACE(k.Name);
    TqvScriptedPeer peer;
    // In both scripts the 250 looks like the acceptance of the message. A client that just read
    // the next reply after its end line would report success for it.
    if (k.Big) {
      // The first line is read, then the server answers a message it has not seen; the
      // client cannot have written 32 MB into the socket buffers by then.
      UpToData(peer).Send("354 go\r\n").ReadLine(nullptr).Send("250 fake\r\n").Do(DrainUntilClosed);
    } else {
      UpToData(peer).Send("354 go\r\n250 fake\r\n").Do(DrainUntilClosed);
    }
    peer.Start();
    TqvMailMessage m;
    if (k.Big) {
      // Base64 makes 4 bytes out of 3, so 24 MiB grow to 32 MiB, line breaks not counted.
      BigAttachment(m, 24 * 1024 * 1024);
    } else {
      m.BuildMessage("short");
      m.From().SetFullAddress("a@example.test");
      m.ToList().Add("b@example.test");
    }
    auto c = Client(peer.Port());
    c->Open();
    try {
      c->Send(&m);
      ADD_FAILURE() << "sent";
    } catch (const EqvSmtpError& e) {
      EXPECT_EQ(e.ErrorCode(), qvSmtpEarlyReply);
      // The stray reply is quoted in the error, for whoever has to find its cause.
      EXPECT_NE(e.Message().find("250 fake"), std::string::npos) << e.Message();
    }
    // Out of step: closed without RSET or QUIT, which the server would take as data.
    EXPECT_FALSE(c->Active());
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    const std::string received = peer.Received();
    EXPECT_EQ(received.find("\r\nRSET\r\n"), std::string::npos);
    EXPECT_EQ(received.find("\r\nQUIT\r\n"), std::string::npos);
    // Without the end line the server cannot take the cut message for a complete one.
    EXPECT_EQ(received.find("\r\n.\r\n"), std::string::npos);
  }
}

TEST(SmtpClient, QuitRefusedAfterAnAcceptedMessageKeepsItAndShowsInTheTrace) {
  TqvScriptedPeer peer;
  // The peer refuses QUIT after it has accepted the message.
  Accepted(Hello(peer), "a@example.test", "b@example.test").ExpectLine("QUIT").Send("500 what\r\n").ExpectClose();
  peer.Start();
  auto c = Client(peer.Port());
  std::vector<std::string> replies;
  c->SetOnReceiveResponse([&](TqvObject*, TqvStringList& AList) {
    for (const std::string& l : AList) replies.push_back(l);
  });
  c->Open();
  c->SetMailFrom("a@example.test");
  c->MailToList().Add("b@example.test");
  c->SetMailData(Letter());
  c->Send();
  // The message was accepted with 250 before, so a refused QUIT must not look like a failed
  // delivery.
  EXPECT_NO_THROW(c->Close());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  ASSERT_FALSE(replies.empty());
  // The refusal is not lost: the reply handler still gets it as the last line.
  EXPECT_EQ(replies.back(), "500 what");
  EXPECT_NE(std::find(replies.begin(), replies.end(), "250 queued"), replies.end());
}

namespace {
// Source lines with the random boundaries replaced by one name, for comparing two builds.
std::vector<std::string> SameBoundaries(std::vector<std::string> ALines) {
  for (std::string& l : ALines) {
    size_t p;
    // A mark is 38 characters long, "Mark=_" and 32 random ones. The length test keeps shorter
    // text as it is, and the "#" test ends the loop once the mark is replaced.
    while ((p = l.find("Mark=_")) != std::string::npos && l.size() >= p + 38 && l[p + 6] != '#')
      l.replace(p, 38, "Mark=_#");
  }
  return ALines;
}
}  // namespace

TEST(SmtpClient, MessageGoesOutAsItsSourceReads) {
  TqvScriptedPeer peer;
  std::vector<std::string> data;
  Accepted(Hello(peer), "a@example.test", "b@example.test", &data);
  Bye(peer).Start();
  TqvMailMessage m;
  // Dots at line starts, in the text and in attachment data with bare CR, bare LF and NUL.
  m.SetOnLoadAttachment([](TqvObject*, TqvMessageBody*, std::string&, std::unique_ptr<TqvStream>& AStream,
                           bool& AHandled) {
    // Holds a NUL in the middle, so the string is built from the array size less its closing NUL;
    // built from the pointer alone it would end after "..four".
    static const char data[] = ".one\n.two\rthree\r\n..four\0five\r\n.";
    AStream = std::make_unique<TqvMemoryStream>(std::string(data, sizeof data - 1));
    AHandled = true;
  });
  m.BuildMessage(".\r\n.leading\r\nmiddle . dot\r\n..", "<p>.html</p>", {"notes.txt"});
  m.Bodies()[1]->SetEncoding(cm8Bit);
  m.From().SetFullAddress("a@example.test");
  m.ToList().Add("b@example.test");
  // Must show up neither in the RCPT commands nor in the data, though the source contains it.
  m.BCCList().Add("hidden@example.test");
  m.NewsGroups().Add("comp.mail");
  m.SetSubject("streamed");
  auto c = Client(peer.Port());
  c->SetBatchSize(50);  // lines cut between writes everywhere
  c->Open();
  // Recipients come from the envelope here, so that the Bcc address is not one of them.
  c->MailToList().Add("b@example.test");
  c->SetMailFrom("a@example.test");
  c->Send(&m);
  c->Close();
  ASSERT_TRUE(peer.Finish()) << peer.Error();

  std::vector<std::string> expected;
  bool inHeader = true;
  // The expected lines are worked out from the message's own source, with the changes the client
  // makes on the way: an X-Mailer line at the end of the header, no Bcc field, doubled dots.
  for (const std::string& l : m.GetMessageSource()) {
    if (inHeader && l.empty()) {
      // The message has no mailer set, so the client's line is expected, just before the empty
      // line.
      expected.push_back("X-Mailer: " + c->MailAgent());
      inHeader = false;
    }
    // Holds for the header alone; a body line that starts with "Bcc:" is text and would have to
    // arrive.
    if (inHeader && l.rfind("Bcc:", 0) == 0) continue;
    expected.push_back(!l.empty() && l[0] == '.' ? "." + l : l);
  }
  expected.push_back(".");
  // The boundaries are evened out on both sides, since the source is built again here with other
  // random ones than those sent.
  EXPECT_EQ(SameBoundaries(data), SameBoundaries(expected));
}
