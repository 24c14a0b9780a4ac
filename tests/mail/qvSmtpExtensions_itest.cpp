// The service extensions against the real Postfix of tests/peers/smtp: declared size and body,
// delivery status notifications that come back to the sender, enhanced status codes of
// refusals, and SMTPUTF8 refused because this Postfix does not offer it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

#include "mail/qvMailTestSupport.h"
#include "mail/qvSmtp.h"
#include "support/qvPeers.h"

using namespace qv;
using namespace qv::test;

namespace {

struct TServer {
  std::string Port, User, Password, Maildir, Domain;
};

// The server's values into a TServer S; a missing peer skips (or in CI fails) the test.
#define QV_REQUIRE_SMTP_SERVER(S)                         \
  QV_REQUIRE_PEER(port_, "SMTP_PORT");                    \
  QV_REQUIRE_PEER(user_, "SMTP_USER");                    \
  QV_REQUIRE_PEER(password_, "SMTP_PASSWORD");            \
  QV_REQUIRE_PEER(maildir_, "SMTP_MAILDIR");              \
  QV_REQUIRE_PEER(domain_, "SMTP_DOMAIN");                \
  const TServer S { port_, user_, password_, maildir_, domain_ }

void Configure(TqvSmtp& ASmtp, const TServer& AServer) {
  ASmtp.SetServer("127.0.0.1");
  ASmtp.SetPort(std::stoi(AServer.Port));
  ASmtp.SetHostName("client.test");
  ASmtp.SetTimeOut(20000);
  ASmtp.SetUserName(AServer.User);
  ASmtp.SetPassword(AServer.Password);
  ASmtp.SetUseSize(true);
  ASmtp.SetUse8BitMime(true);
  ASmtp.SetUseSmtpUtf8(true);
  ASmtp.SetUseEnhancedStatusCodes(true);
}

}  // namespace

TEST(SmtpExtensionsRealServer, SizeBodyAndDsnAreAcceptedAndReported) {
  QV_REQUIRE_SMTP_SERVER(s);
  TqvSmtp smtp;
  Configure(smtp, s);
  smtp.SetDsnReturn(drHeaders);
  smtp.SetDsnEnvelopeId("qv env+id 1");
  smtp.SetDsnNotify({dnSuccess, dnFailure});
  smtp.SetDsnOriginalRecipient(true);
  std::string trace;
  smtp.SetOnSendCommand([&](TqvObject*, const std::string& AText) { trace += AText; });
  smtp.Open();
  EXPECT_TRUE(smtp.HasExtension("DSN"));
  EXPECT_GT(smtp.ServerSizeLimit(), 0);
  const std::string subject = "extensions " + std::to_string(::getpid()) + "-" + std::to_string(time(nullptr));
  smtp.SetMailFrom("alice@" + s.Domain);
  smtp.MailToList().Add("bob@" + s.Domain);
  smtp.SetMailData(TqvStringList{"From: alice@" + s.Domain, "To: bob@" + s.Domain, "Subject: " + subject,
                                 "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                                 "Content-Transfer-Encoding: 8bit", "", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"});
  smtp.Send();
  smtp.Close();
  EXPECT_NE(trace.find(" SIZE="), std::string::npos) << trace;
  EXPECT_NE(trace.find(" BODY=8BITMIME RET=HDRS ENVID=qv+20env+2Bid+201\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;bob@" + s.Domain), std::string::npos) << trace;
  const std::string delivered = WaitForMessage(s.Maildir + "/bob", "Subject: " + subject);
  ASSERT_FALSE(delivered.empty());
  EXPECT_NE(delivered.find("Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"), std::string::npos);
  // NOTIFY=SUCCESS: the server reports the delivery to the sender, naming the envelope id.
  const std::string report = WaitForMessage(s.Maildir + "/alice", "Original-Envelope-Id: qv env+id 1");
  ASSERT_FALSE(report.empty()) << "no delivery status notification";
  EXPECT_NE(report.find("Original-Recipient: rfc822;bob@" + s.Domain), std::string::npos) << report;
}

TEST(SmtpExtensionsRealServer, RefusalsCarryTheEnhancedStatusCode) {
  QV_REQUIRE_SMTP_SERVER(s);
  TqvSmtp smtp;
  Configure(smtp, s);
  smtp.Open();
  smtp.SetMailFrom("alice@" + s.Domain);
  smtp.MailToList().Add("nobody@" + s.Domain);
  smtp.SetMailData(TqvStringList{"Subject: refused", "", "text"});
  try {
    smtp.Send();
    ADD_FAILURE() << "Send succeeded";
  } catch (const EqvSmtpReplyError& e) {
    EXPECT_EQ(e.ErrorCode(), 550);
    EXPECT_EQ(e.EnhancedStatusCode(), "5.1.1") << e.Message();
  }
  // This Postfix offers no SMTPUTF8: a non-ASCII local part stops before MAIL FROM and the
  // session goes on.
  smtp.MailToList().Clear();
  smtp.MailToList().Add("j\xc3\xb6rg@" + s.Domain);
  try {
    smtp.Send();
    ADD_FAILURE() << "Send succeeded";
  } catch (const EqvSmtpError& e) {
    EXPECT_EQ(e.ErrorCode(), qvSmtpUtf8NotOffered) << e.Message();
  }
  smtp.MailToList().Clear();
  smtp.MailToList().Add("carol@" + s.Domain);
  EXPECT_NO_THROW(smtp.Send());
  smtp.Close();
}

TEST(SmtpExtensionsRealServer, PipelinedEnvelopesWithAndWithoutSkipping) {
  QV_REQUIRE_SMTP_SERVER(s);
  struct Mode {
    bool skip, pipelining, chunking;
  } modes[] = {{false, true, false}, {true, true, false}, {false, true, true}, {true, true, true}, {false, false, true}};
  for (const Mode& mode : modes) {
    const bool skip = mode.skip;
    SCOPED_TRACE(std::string(skip ? "skipping" : "not skipping") + (mode.pipelining ? ", pipelining" : "") +
                 (mode.chunking ? ", chunking" : ""));
    TqvSmtp smtp;
    Configure(smtp, s);
    smtp.SetUsePipelining(mode.pipelining);
    smtp.SetUseChunking(mode.chunking);
    smtp.SetBatchSize(mode.pipelining ? 64 * 1024 : 16);  // chunks of 16 bytes: many BDAT
    smtp.SetSkipFailedRecipients(skip);
    std::string trace;
    smtp.SetOnSendCommand([&](TqvObject*, const std::string& AText) { trace += AText; });
    smtp.Open();
    ASSERT_TRUE(smtp.HasExtension("PIPELINING"));
    smtp.SetMailFrom("alice@" + s.Domain);
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(time(nullptr)) + (skip ? "-s" : "-n") +
                            (mode.pipelining ? "p" : "") + (mode.chunking ? "c" : "");
    // Two clean messages around one with a refused recipient: the session stays in step.
    for (int i = 0; i < 3; ++i) {
      smtp.MailToList().Clear();
      smtp.MailToList().Add("bob@" + s.Domain);
      if (i == 1) smtp.MailToList().Add("nobody@" + s.Domain);
      smtp.MailToList().Add("carol@" + s.Domain);
      smtp.SetMailData(TqvStringList{"Subject: pipelined " + tag + " " + std::to_string(i), "", "text", ".dot", "end"});
      if (i != 1) {
        smtp.Send();
        continue;
      }
      try {
        smtp.Send();
        ADD_FAILURE() << "Send succeeded";
      } catch (const EqvTcpClientError& e) {
        if (skip) {
          EXPECT_EQ(e.ErrorCode(), qvSmtpRecipientsFailed) << e.Message();
          ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
          EXPECT_EQ(smtp.FailedRecipients()[0].ErrorCode(), 550);
        } else {
          EXPECT_EQ(e.ErrorCode(), 550) << e.Message();
        }
      }
    }
    smtp.Close();
    for (int i : {0, 2})
      for (const char* box : {"/bob", "/carol"}) {
        const std::string m = WaitForMessage(s.Maildir + box, "Subject: pipelined " + tag + " " + std::to_string(i));
        EXPECT_NE(m.find("\ntext\n.dot\nend\n"), std::string::npos) << box << " " << i << ": " << m;
      }
    // With skipping, the message with the refused recipient reached the others; without, its
    // transaction ended before DATA.
    // DATA (or, chunking, a LAST chunk) once per message that went out: without skipping the
    // refused one never gets that far (its pipelined chunk is dropped by RSET).
    const std::string end = mode.chunking ? " LAST\r\n" : "DATA\r\n";
    size_t ends = 0;
    for (size_t at = trace.find(end); at != std::string::npos; at = trace.find(end, at + 1)) ++ends;
    EXPECT_EQ(ends, skip ? 3u : 2u) << trace;
    if (mode.chunking) {
      EXPECT_EQ(trace.find("DATA\r\n"), std::string::npos) << trace;
    }
    if (skip) {
      EXPECT_FALSE(WaitForMessage(s.Maildir + "/bob", "Subject: pipelined " + tag + " 1").empty());
    }
  }
}
