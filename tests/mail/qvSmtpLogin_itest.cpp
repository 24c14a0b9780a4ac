// The logins PLAIN, SCRAM-SHA-256 and OAUTHBEARER and the preference order against the real
// Postfix with Dovecot SASL of tests/peers/smtp, plain and under STARTTLS.

#include <gtest/gtest.h>

#include "mail/qvMailTestSupport.h"
#include "mail/qvSmtp.h"
#include "message/qvMailMessage.h"
#include "support/qvPeers.h"

using namespace qv;
using namespace qv::test;

namespace {

// Logs in to a live server with one SASL mechanism after another, and checks both the command sent
// and the result. A TLogin row says how the client is set up; LogsInAndDelivers applies it, opens
// the session, sends a message and waits for it in the recipient's mailbox, so a login counts only
// if mail can be sent with it. The refusals run separately, over their own table, and must all end
// in code 535 with the client inactive. Server, accounts and tokens come from the QV_REQUIRE_PEER
// settings.
struct TLogin {
  const char* Name;
  std::vector<std::string> Preference;  // empty: AuthMechanism = Mechanism
  std::string Mechanism;                // the AUTH command that must be sent
  bool StartTls;
  bool Token;
  std::string AuthzId;
};

// Lets the test framework print a row by its name when a case fails.
std::ostream& operator<<(std::ostream& AOut, const TLogin& ALogin) { return AOut << ALogin.Name; }

class SmtpLogins : public testing::TestWithParam<TLogin> {};

}  // namespace

TEST_P(SmtpLogins, LogsInAndDelivers) {
  const TLogin& k = GetParam();
  QV_REQUIRE_PEER(port, "SMTP_PORT");
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(token, "SMTP_XOAUTH2_TOKEN");
  QV_REQUIRE_PEER(maildir, "SMTP_MAILDIR");
  QV_REQUIRE_PEER(ca, "SMTP_CA_FILE");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  TqvSmtp smtp;
  smtp.SetServer("localhost");
  smtp.SetPort(std::stoi(port));
  smtp.SetHostName("client.test");
  smtp.SetTimeOut(20000);
  smtp.SetCAFile(ca);
  smtp.SetUseTLS(k.StartTls ? ctExplicit : ctNone);
  smtp.SetUserName(user);
  smtp.SetPassword(password);
  smtp.SetUseSasl(true);
  smtp.SetAuthorizationIdentity(k.AuthzId);
  // The password is set as well, so in rows with a token the preference order decides, not a lack
  // of credentials.
  if (k.Token) smtp.SetAuthorization("Bearer " + token);
  if (k.Preference.empty()) smtp.SetAuthMechanism(k.Mechanism);
  else {
    // The list is emptied first, so that only the row's names, in the row's order, are left to
    // choose from.
    smtp.SaslMechanisms().Clear();
    for (const std::string& n : k.Preference) smtp.SaslMechanisms().Add(n);
  }
  std::string trace;
  // Set before Open, since the AUTH command is sent during Open.
  smtp.SetOnSendCommand([&](TqvObject*, const std::string& AText) { trace += AText; });
  smtp.Open();
  TqvMailMessage m;
  m.BuildMessage(std::string("Logged in with ") + k.Name);
  m.From().SetFullAddress("alice@" + domain);
  m.ToList().Add("bob@" + domain);
  m.SetSubject(k.Name);
  smtp.Send(&m);
  smtp.Close();
  // The space after the name matters: without it "AUTH SCRAM-SHA-256" would also match the -PLUS
  // variant. It also means that the first response goes on the same line as the command.
  EXPECT_NE(trace.find("AUTH " + k.Mechanism + " "), std::string::npos) << trace;
  EXPECT_EQ(trace.find(password), std::string::npos);
  // Looks in bob's mailbox for the Message-ID that the component holds after sending.
  EXPECT_FALSE(WaitForMessage(maildir + "/bob", m.MessageID()).empty());
}

// The last argument names each test after its row, so the names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Dovecot, SmtpLogins,
    testing::Values(
        TLogin{"scram_plain", {}, "SCRAM-SHA-256", false, false, ""},
        // Under TLS the client could bind, the server offers no -PLUS: "y" and still accepted.
        TLogin{"scram_starttls", {}, "SCRAM-SHA-256", true, false, ""},
        TLogin{"plain", {}, "PLAIN", false, false, ""},
        TLogin{"plain_authzid_self", {}, "PLAIN", true, false, "alice"},
        TLogin{"oauthbearer", {}, "OAUTHBEARER", true, true, ""},
        TLogin{"preference_scram_first",
               {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256", "OAUTHBEARER", "XOAUTH2", "NTLM", "CRAM-MD5", "PLAIN"},
               "SCRAM-SHA-256", true, true, ""},
        TLogin{"preference_oauthbearer", {"OAUTHBEARER", "XOAUTH2"}, "OAUTHBEARER", false, true, ""},
        TLogin{"preference_plain_over_cram", {"PLAIN", "CRAM-MD5"}, "PLAIN", false, false, ""}),
    [](const testing::TestParamInfo<TLogin>& AInfo) { return std::string(AInfo.param.Name); });

// The third row has the right password and is refused for the identity "bob" alone; the others
// fail on the credentials.
TEST(SmtpLoginRefusals, WrongPasswordBadTokenForeignIdentity) {
  QV_REQUIRE_PEER(port, "SMTP_PORT");
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(bad, "SMTP_BAD_XOAUTH2_TOKEN");
  struct Case {
    const char* name;
    std::string mechanism, pass, token, authzid;
    std::string inMessage;  // a piece the error's message must hold
  } cases[] = {
      {"SCRAM-SHA-256, wrong password", "SCRAM-SHA-256", "wrong", "", "", ""},
      {"PLAIN, wrong password", "PLAIN", "wrong", "", "", ""},
      {"PLAIN, somebody else's identity", "PLAIN", password, "", "bob", ""},
      {"OAUTHBEARER, token signed with another key", "OAUTHBEARER", "", "Bearer " + bad, "", "status="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqvSmtp smtp;
    smtp.SetServer("127.0.0.1");
    smtp.SetPort(std::stoi(port));
    smtp.SetHostName("client.test");
    smtp.SetUserName(user);
    smtp.SetPassword(c.pass);
    smtp.SetAuthorizationIdentity(c.authzid);
    if (!c.token.empty()) smtp.SetAuthorization(c.token);
    smtp.SetAuthMechanism(c.mechanism);
    try {
      smtp.Open();
      ADD_FAILURE() << "Open succeeded";
    } catch (const EqvTcpClientError& e) {
      EXPECT_EQ(e.ErrorCode(), 535) << e.Message();
      // An empty piece is found in every text, so this checks only the OAUTHBEARER row, whose
      // message must hold "status=".
      EXPECT_NE(e.Message().find(c.inMessage), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(smtp.Active());
  }
}
