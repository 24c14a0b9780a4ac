// The service extensions against the scripted peer: the exact MAIL FROM and RCPT TO lines
// with SIZE, BODY, SMTPUTF8, DSN and REQUIRETLS, the refusals before MAIL FROM, and the
// enhanced status codes of refusals.

#include <gtest/gtest.h>

#include <typeinfo>

#include "mail/qvSmtp.h"
#include "message/qvMailMessage.h"
#include "mail/qvSmtpTestSupport.h"
#include "support/qvScriptedPeer.h"
#include "support/qvTestCerts.h"
#include "support/qvTlsLinePeer.h"

using namespace qv;
using qv::test::ExpectFailure;
using qv::test::TqvScriptedPeer;

namespace {

// Checks the optional parameters of the SMTP envelope by comparing whole command lines. A test
// first writes the peer's script (greeting, EHLO reply, expected lines and their answers), starts
// the peer, and then drives a client against its port. A parameter that is missing, extra or in
// another order fails the exact match, even when the client itself reports success. Hello opens a
// script, Transaction adds one accepted message and Bye adds the end; the calls must come in that
// order because the peer works through its steps one after the other. The verdict on the script
// comes from Finish, once the client has closed.
const std::string& Greeting = qv::test::SmtpGreeting;
// In a multi-line reply "250-" marks a line that more lines follow and "250 " the last one, so a
// new extension must go in before PIPELINING. The limit of 1000 is far above the letters used
// here, so it refuses none of them.
const std::string EhloAll =
    "250-peer.test\r\n250-SIZE 1000\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250-DSN\r\n250-ENHANCEDSTATUSCODES\r\n"
    "250-REQUIRETLS\r\n250 PIPELINING\r\n";


// Tests that need a smaller offer pass their own reply; the default offers everything, so a
// parameter that stays away then does so by the client's choice.
TqvScriptedPeer& Hello(TqvScriptedPeer& APeer, const std::string& AEhlo = EhloAll) {
  return APeer.Send(Greeting).ExpectLine("EHLO client.test").Send(AEhlo);
}

std::unique_ptr<TqvSmtp> Client(int APort) { return qv::test::SmtpClient(APort); }
TqvScriptedPeer& Bye(TqvScriptedPeer& APeer) { return qv::test::SmtpBye(APeer); }

// MAIL FROM and RCPT TO lines as given, then an accepted DATA.
TqvScriptedPeer& Transaction(TqvScriptedPeer& APeer, const std::string& AMail, const std::vector<std::string>& ARcpts) {
  APeer.ExpectLine(AMail).Send("250 ok\r\n");
  for (const std::string& r : ARcpts) APeer.ExpectLine(r).Send("250 ok\r\n");
  // The text of the message is read up to the lone dot and dropped (nullptr): these tests judge
  // the envelope only.
  return APeer.ExpectLine("DATA").Send("354 go\r\n").ReadLinesUntil(".", nullptr).Send("250 queued\r\n");
}

// The size the client declares for ALines: each line and its CR LF, after the header fields
// that sending adds (checked by the peer's exact line, so computed here the same way).
TqvStringList Letter(const std::string& ABody = "body") {
  // X-Mailer and Message-ID are already in the letter, with fixed values. The declared size can
  // therefore be worked out from these lines alone, which a generated id would prevent.
  return TqvStringList{"From: a@example.test", "X-Mailer: t", "Message-ID: <1@t>", "", ABody};
}
// For the plain letter this gives 22 + 13 + 19 + 2 + 6 = 62, the empty line counting as its CR LF.
// With "caf\xc3\xa9" it is 63, because the size counts bytes and the accented letter takes two.
int64_t SizeOf(const TqvStringList& ALines) {
  int64_t n = 0;
  for (const std::string& l : ALines) n += static_cast<int64_t>(l.size()) + 2;
  return n;
}


}  // namespace

// The body is 8-bit and the server offers 8BITMIME and SIZE, yet both envelope lines must stay
// bare, since no option was switched on.
TEST(SmtpExtensions, OffByDefaultWhateverTheServerOffers) {
  TqvScriptedPeer peer;
  Transaction(Hello(peer), "MAIL FROM: <a@example.test>", {"RCPT TO: <b@example.test>"});
  Bye(peer).Start();
  auto c = Client(peer.Port());
  c->Open();
  c->SetMailFrom("a@example.test");
  c->MailToList().Add("b@example.test");
  c->SetMailData(Letter("caf\xc3\xa9"));
  c->Send();
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// Each case gives the server's offer, the message, the client's options and the exact lines that
// must follow. A parameter needs the offer, the option and, for BODY and SMTPUTF8, content that
// calls for it.
TEST(SmtpExtensions, EnvelopeParametersWhenOfferedAndAsked) {
  const TqvStringList eight = Letter("caf\xc3\xa9");
  const TqvStringList plain = Letter();
  struct Case {
    const char* name;
    std::string ehlo;
    TqvStringList data;
    std::function<void(TqvSmtp&)> setup;
    std::string mail;
    std::vector<std::string> rcpts;
  } cases[] = {
      {"SIZE and BODY for an 8-bit message", EhloAll, eight,
       [](TqvSmtp& c) {
         c.SetUseSize(true);
         c.SetUse8BitMime(true);
       },
       "MAIL FROM: <a@example.test> SIZE=" + std::to_string(SizeOf(eight)) + " BODY=8BITMIME",
       {"RCPT TO: <b@example.test>"}},
      {"no BODY for a 7-bit message", EhloAll, plain, [](TqvSmtp& c) { c.SetUse8BitMime(true); },
       "MAIL FROM: <a@example.test>", {"RCPT TO: <b@example.test>"}},
      {"asked but not offered", "250-peer.test\r\n250 HELP\r\n", eight,
       [](TqvSmtp& c) {
         // These four options are dropped silently when the server lacks the extension, and the
         // message still goes. SMTPUTF8 and REQUIRETLS act differently: RefusedBeforeMailFrom
         // shows them raising an error.
         c.SetUseSize(true);
         c.SetUse8BitMime(true);
         c.SetDsnReturn(drFull);
         c.SetDsnNotify({dnFailure});
       },
       "MAIL FROM: <a@example.test>", {"RCPT TO: <b@example.test>"}},
      {"DSN: RET, ENVID in xtext, NOTIFY and ORCPT", EhloAll, plain,
       [](TqvSmtp& c) {
         c.SetDsnReturn(drHeaders);
         // In xtext a plus sign, a space and an equals sign become + and two hex digits, so "id+1
         // =x" must arrive as "id+2B1+20+3Dx". Left alone, the space would end the parameter.
         c.SetDsnEnvelopeId("id+1 =x");
         c.SetDsnNotify({dnSuccess, dnFailure, dnDelay});
         c.SetDsnOriginalRecipient(true);
       },
       "MAIL FROM: <a@example.test> RET=HDRS ENVID=id+2B1+20+3Dx",
       {"RCPT TO: <b@example.test> NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;b@example.test"}},
      {"NEVER excludes the others", EhloAll, plain, [](TqvSmtp& c) { c.SetDsnNotify({dnNever, dnFailure}); },
       "MAIL FROM: <a@example.test>", {"RCPT TO: <b@example.test> NOTIFY=NEVER"}},
      {"SMTPUTF8 for a non-ASCII local part, the domain as A-labels", EhloAll, plain,
       [](TqvSmtp& c) {
         c.SetUseSmtpUtf8(true);
         // The literal is split after \xbc because a hex escape takes in every hex digit that
         // follows, and the "c" of "cher" is one. The display name is non-ASCII too, but only the
         // address reaches MAIL FROM.
         c.SetMailFrom("J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.example>");
       },
       "MAIL FROM: <j\xc3\xb6rg@xn--bcher-kva.example> SMTPUTF8", {"RCPT TO: <b@example.test>"}},
      {"a non-ASCII domain alone needs no SMTPUTF8", EhloAll, plain,
       [](TqvSmtp& c) {
         c.SetUseSmtpUtf8(true);
         c.SetMailFrom("a@b\xc3\xbc" "cher.example");
       },
       "MAIL FROM: <a@xn--bcher-kva.example>", {"RCPT TO: <b@example.test>"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    Transaction(Hello(peer, k.ehlo), k.mail, k.rcpts);
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->Open();
    c->SetMailFrom("a@example.test");
    c->MailToList().Add("b@example.test");
    // Runs after the default sender is set, so that a case can replace it, and before Send, which
    // reads the options.
    k.setup(*c);
    c->SetMailData(k.data);
    c->Send();
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpExtensions, RecipientDsnPerRecipient) {
  TqvScriptedPeer peer;
  Transaction(Hello(peer), "MAIL FROM: <a@example.test>",
              {"RCPT TO: <b@example.test> NOTIFY=FAILURE", "RCPT TO: <c@example.test> NOTIFY=NEVER ORCPT=rfc822;old+2Bc@example.test"});
  Bye(peer).Start();
  auto c = Client(peer.Port());
  c->SetDsnNotify({dnFailure});
  // The handler gets the client-wide NOTIFY by reference and may change it for one recipient. For
  // b it changes nothing, so b keeps FAILURE and has no ORCPT.
  c->SetOnRecipientDsn([](TqvObject*, const std::string& ARecipient, TqvDsnNotify& ANotify, std::string& AOrcpt) {
    // The recipient comes as it was added, display name included, while RCPT TO carries the bare
    // address.
    if (ARecipient == "Carol <c@example.test>") {
      ANotify = {dnNever};
      // Given as plain text: the client adds the "rfc822;" and the xtext form, which turns "old+c"
      // into "old+2Bc".
      AOrcpt = "old+c@example.test";
    }
  });
  c->Open();
  c->SetMailFrom("a@example.test");
  c->MailToList().Add("b@example.test");
  c->MailToList().Add("Carol <c@example.test>");
  c->SetMailData(Letter());
  c->Send();
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// Each refusal comes from the client itself, so the script holds only the second, accepted
// message. A MAIL FROM sent too early would take that message's place and upset the script.
TEST(SmtpExtensions, RefusedBeforeMailFrom) {
  struct Case {
    const char* name;
    std::string ehlo;
    std::function<void(TqvSmtp&)> setup;
    int code;
  } cases[] = {
      // The limit is on an earlier line than the last: it counts all the same.
      {"larger than the announced limit", "250-peer.test\r\n250-SIZE 60\r\n250 8BITMIME\r\n",
       [](TqvSmtp& c) { c.SetUseSize(true); }, qvSmtpMessageTooLarge},
      {"non-ASCII local part without SMTPUTF8", "250-peer.test\r\n250 8BITMIME\r\n",
       [](TqvSmtp& c) {
         c.SetUseSmtpUtf8(true);
         c.MailToList().Add("\xc3\xa9lise@example.test");
       },
       qvSmtpUtf8NotOffered},
      {"REQUIRETLS on a session without TLS", EhloAll, [](TqvSmtp& c) { c.SetRequireTls(true); },
       qvSmtpRequireTlsUnavailable},
      {"REQUIRETLS not offered", "250-peer.test\r\n250 8BITMIME\r\n", [](TqvSmtp& c) { c.SetRequireTls(true); },
       qvSmtpRequireTlsUnavailable},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    // Nothing of the refused message reaches the server; the session goes on.
    Transaction(Hello(peer, k.ehlo), "MAIL FROM: <a@example.test>", {"RCPT TO: <b@example.test>"});
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->Open();
    c->SetMailFrom("a@example.test");
    c->MailToList().Add("b@example.test");
    // With 100 bytes of body the letter counts 22 + 13 + 19 + 2 + 102 = 158, well over the limit
    // of 60 in the first case.
    c->SetMailData(Letter(std::string(100, 'x')));
    k.setup(*c);
    ExpectFailure<EqvSmtpError>([&] { c->Send(); }, k.code);
    ASSERT_TRUE(c->Active()) << peer.Error();
    // The options that caused the refusals are switched off, otherwise the second Send would be
    // refused again. The same 158 bytes now pass, since without SIZE the client does not check the
    // limit.
    c->SetUseSize(false);
    c->SetUseSmtpUtf8(false);
    c->SetRequireTls(false);
    // Needed for the case that added a non-ASCII recipient; the list still holds it after the
    // refusal.
    c->MailToList().Clear();
    c->MailToList().Add("b@example.test");
    c->Send();
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  // The announced limit itself: ServerMaxSize reads the last line only, ServerSizeLimit any.
  TqvScriptedPeer peer;
  Hello(peer, "250-peer.test\r\n250-SIZE 60\r\n250 8BITMIME\r\n");
  Bye(peer).Start();
  auto c = Client(peer.Port());
  c->Open();
  // SIZE is on the middle line here, so the reader of the last line finds no limit and returns 0.
  EXPECT_EQ(c->ServerMaxSize(), 0);
  EXPECT_EQ(c->ServerSizeLimit(), 60);
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// The same refusal is played twice. With ENHANCEDSTATUSCODES offered the error is an
// EqvSmtpReplyError with "5.1.1"; without it the digits are merely part of the text.
TEST(SmtpExtensions, EnhancedStatusCodeOfARefusal) {
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    TqvScriptedPeer peer;
    Hello(peer, offered ? EhloAll : std::string("250-peer.test\r\n250 8BITMIME\r\n"))
        .ExpectLine("MAIL FROM: <a@example.test>")
        .Send("250 2.1.0 ok\r\n")
        .ExpectLine("RCPT TO: <nobody@example.test>")
        .Send("550-5.1.1 <nobody@example.test>: Recipient address rejected:\r\n550 5.1.1 User unknown\r\n")
        .ExpectLine("RSET")
        .Send("250 2.0.0 ok\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->SetUseEnhancedStatusCodes(true);
    c->Open();
    c->SetMailFrom("a@example.test");
    c->MailToList().Add("nobody@example.test");
    c->SetMailData(Letter());
    try {
      c->Send();
      ADD_FAILURE() << "Send succeeded";
    } catch (const EqvTcpClientError& e) {
      EXPECT_EQ(e.ErrorCode(), 550);
      // Both lines of the reply are kept, joined by CR LF, with none after the last.
      EXPECT_EQ(e.Message(), "550-5.1.1 <nobody@example.test>: Recipient address rejected:\r\n550 5.1.1 User unknown");
      auto* reply = dynamic_cast<const EqvSmtpReplyError*>(&e);
      EXPECT_EQ(reply != nullptr, offered);
      if (reply) {
        EXPECT_EQ(reply->EnhancedStatusCode(), "5.1.1");
      }
    }
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  // A refused login carries it as well.
  TqvScriptedPeer peer;
  // The server refuses at the AUTH command, before asking for the user name. The client must then
  // close the connection without a QUIT.
  Hello(peer, "250-peer.test\r\n250-ENHANCEDSTATUSCODES\r\n250 AUTH LOGIN\r\n")
      .ExpectLine("AUTH LOGIN")
      .Send("535 5.7.8 Authentication credentials invalid\r\n")
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port());
  c->SetUseEnhancedStatusCodes(true);
  c->SetUserName("u");
  c->SetPassword("p");
  try {
    c->Open();
    ADD_FAILURE() << "Open succeeded";
  } catch (const EqvSmtpReplyError& e) {
    EXPECT_EQ(e.ErrorCode(), 535);
    EXPECT_EQ(e.EnhancedStatusCode(), "5.7.8");
  }
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// REQUIRETLS is offered only in the EHLO reply inside TLS, so the client must ask again after the
// handshake and go by the second answer.
TEST(SmtpExtensions, RequireTlsOverTlsWithAServerThatOffersIt) {
  TqvScriptedPeer peer;
  std::string mail, error;
  peer.Send(Greeting)
      .ExpectLine("EHLO client.test")
      .Send("250-peer.test\r\n250 STARTTLS\r\n")
      .ExpectLine("STARTTLS")
      .Send("220 go ahead\r\n")
      .Do([&](int AFd) {
        qv::test::TqvTlsLinePeer tls(AFd, true);
        // The cast to void lets the lambda, which returns nothing, note the error and leave in one
        // statement.
        if (!tls.Accept()) return void(error = "handshake failed");
        if (tls.ReadLine() != "EHLO client.test") return void(error = "no EHLO");
        tls.Write("250-peer.test\r\n250-SIZE 100000\r\n250 REQUIRETLS\r\n");
        // Kept rather than compared here, so that a mismatch shows up below with the full line.
        mail = tls.ReadLine();
        tls.Write("250 ok\r\n");
        if (tls.ReadLine() != "RCPT TO: <b@example.test>") return void(error = "no RCPT");
        tls.Write("250 ok\r\n");
        if (tls.ReadLine() != "DATA") return void(error = "no DATA");
        tls.Write("354 go\r\n");
        while (tls.ReadLine() != ".") {
        }
        tls.Write("250 queued\r\n");
        if (tls.ReadLine() != "QUIT") return void(error = "no QUIT");
        tls.Write("221 bye\r\n");
        tls.WaitForClose();
      })
      .Start();
  auto c = Client(peer.Port());
  c->SetServer("localhost");
  c->SetUseTLS(ctExplicit);
  c->SetCAFile(qv::test::TqvTestPki::Get().Ca().CertFile);
  c->SetRequireTls(true);
  c->SetUseSize(true);
  c->Open();
  c->SetMailFrom("a@example.test");
  c->MailToList().Add("b@example.test");
  c->SetMailData(Letter());
  c->Send();
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  // Steps inside TLS are outside the peer's own script, so their failures are reported through
  // this string.
  EXPECT_EQ(error, "");
  EXPECT_EQ(mail, "MAIL FROM: <a@example.test> SIZE=" + std::to_string(SizeOf(Letter())) + " REQUIRETLS");
}

// The component's encoding decides: 8-bit text goes out as it is and needs BODY=8BITMIME, while
// quoted-printable turns the same umlauts into ASCII and needs nothing.
TEST(SmtpExtensions, EightBitMessageComponentDeclaresItsBody) {
  for (bool eight : {true, false}) {
    SCOPED_TRACE(eight ? "8bit" : "quoted-printable");
    TqvScriptedPeer peer;
    std::string mail;
    Hello(peer).ReadLine(&mail).Send("250 ok\r\n").ExpectLine("RCPT TO: <b@example.test>").Send("250 ok\r\n");
    peer.ExpectLine("DATA").Send("354 go\r\n").ReadLinesUntil(".", nullptr).Send("250 queued\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port());
    c->SetUse8BitMime(true);
    c->Open();
    TqvMailMessage m;
    m.SetCharSet("utf-8");
    m.SetEncoding(eight ? cm8Bit : cmQuotedPrintable);
    m.BuildMessage("Gr\xc3\xbc\xc3\x9f" "e");
    m.From().SetFullAddress("a@example.test");
    m.ToList().Add("b@example.test");
    c->Send(&m);
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_EQ(mail, std::string("MAIL FROM: <a@example.test>") + (eight ? " BODY=8BITMIME" : ""));
  }
}
