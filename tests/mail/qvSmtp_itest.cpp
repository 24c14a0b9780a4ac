// The SMTP client against the real Postfix/Dovecot server of tests/peers/smtp: every road
// (direct, SOCKS 4/4a/5, squid CONNECT with each scheme) with plain, STARTTLS and implicit TLS
// and each AUTH mechanism. Each case checks the message that arrived in the Maildir, byte for
// byte after the server's own trace fields.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "http/qvHttpProxy.h"
#include "mail/qvMailTestSupport.h"
#include "mail/qvSmtp.h"
#include "message/qvMailMessage.h"
#include "support/qvPeers.h"
#include "tcp/qvFirewallUtils.h"

using namespace qv;
using namespace qv::test;

namespace {

// Drives one client through a table of cases and then through the refusals. A case row is turned
// into client settings in a fixed order (base settings, road, TLS, credentials), all before Open;
// the message is then sent and looked up in bob's Maildir by its Message-ID. The command trace
// tells which mechanism and TLS start were really used, the Maildir file whether the content
// survived. Ports, users and secrets come from named peer settings through QV_REQUIRE_PEER. The
// second test checks that failed logins leave the client inactive, while refused recipients leave
// the session open.
enum class TRoad { Direct, Socks5, Socks4, Socks4a, SquidNone, SquidBasic, SquidDigest, SquidNtlm, SquidMulti, SquidNegotiate };
// Mapped to ctNone, ctExplicit and ctImplicit before Open; Implicit also selects another server
// port.
enum class TTls { Plain, StartTls, Implicit };
// CramMd5 and Ntlm give the client the same settings and differ in the server port alone, so what
// that port offers decides the mechanism; the trace check confirms the outcome.
enum class TAuth { Login, CramMd5, XOAuth2, Ntlm };

// One row of the matrix. Name also ends the gtest case name and goes into subject and body, so it
// has to be unique and may hold only letters, digits and underscores.
struct TCase {
  const char* Name;
  TRoad Road;
  TTls Tls;
  TAuth Auth;
};

// Lets gtest print a failing case by its name; without it the parameter would be shown as raw
// bytes.
std::ostream& operator<<(std::ostream& AOut, const TCase& ACase) { return AOut << ACase.Name; }

// The Maildir file ends its lines with LF, not CR LF. The lines "Subject: x", "" and "t" become
// "Subject: x\n\nt\n", with a break after the last line too.
std::string ExpectedDelivery(const TqvStringList& ASource) {
  std::string s;
  for (const std::string& l : ASource) s += l + "\n";
  return s;
}

class SmtpRealServer : public testing::TestWithParam<TCase> {};

}  // namespace

TEST_P(SmtpRealServer, DeliversTheMessageUnchanged) {
  const TCase& k = GetParam();
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(maildir, "SMTP_MAILDIR");
  QV_REQUIRE_PEER(ca, "SMTP_CA_FILE");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  // NTLM is tested before TLS, so a row with Implicit and Ntlm would get the NTLM port; the matrix
  // has no such row.
  const std::string portKey = k.Auth == TAuth::Ntlm ? "SMTP_NTLM_PORT" : k.Tls == TTls::Implicit ? "SMTPS_PORT" : "SMTP_PORT";
  QV_REQUIRE_PEER(port, portKey);

  // Declared before smtp, which is handed its address on the squid roads, so that it is destroyed
  // after the client.
  TqvHttpProxy proxy;
  TqvSmtp smtp;
  // A name, not an address: the two SOCKS 4 roads differ in who resolves it.
  smtp.SetServer("localhost");
  smtp.SetPort(std::stoi(port));
  smtp.SetHostName("client.test");
  smtp.SetTimeOut(20000);
  smtp.SetCAFile(ca);
  // Stays empty on the other roads, and the clean-up after Close relies on that.
  std::string ccache;  // the Kerberos credential cache of the Negotiate road
  switch (k.Road) {
    case TRoad::Direct: break;
    case TRoad::Socks5: {
      QV_REQUIRE_PEER(sp, "SOCKS5_PORT");
      QV_REQUIRE_PEER(su, "SOCKS5_USER");
      QV_REQUIRE_PEER(sw, "SOCKS5_PASSWORD");
      smtp.FirewallSettings().SetFirewallType(ftSocks5);
      smtp.FirewallSettings().SetServer("127.0.0.1");
      smtp.FirewallSettings().SetPort(std::stoi(sp));
      smtp.FirewallSettings().SetUserName(su);
      smtp.FirewallSettings().SetPassword(sw);
      break;
    }
    case TRoad::Socks4:
    case TRoad::Socks4a: {
      QV_REQUIRE_PEER(sp, k.Road == TRoad::Socks4 ? "DANTE_PORT" : "SOCKS4A_PORT");
      smtp.FirewallSettings().SetFirewallType(k.Road == TRoad::Socks4 ? ftSocks4 : ftSocks4a);
      smtp.FirewallSettings().SetServer("127.0.0.1");
      smtp.FirewallSettings().SetPort(std::stoi(sp));
      // SOCKS 4 carries an address only: the client resolves "localhost" itself.
      smtp.FirewallSettings().SetNeedResolveIP(k.Road == TRoad::Socks4a);
      break;
    }
    case TRoad::SquidNegotiate: {
      QV_REQUIRE_PEER(pp, "SQUID_NEGOTIATE_PORT");
      QV_REQUIRE_PEER(config, "QV_KRB5_CONFIG");
      QV_REQUIRE_PEER(ku, "QV_KRB5_USER");
      QV_REQUIRE_PEER(kw, "QV_KRB5_PASSWORD");
      // The environment must be set before Open, where the proxy login needs it. It belongs to the
      // whole process and is still set in the cases that follow.
      setenv("KRB5_CONFIG", config.c_str(), 1);
      // The process id keeps test processes running side by side from sharing one credential
      // cache.
      ccache = std::string(testing::TempDir()) + "qv-mail-ccache-" + std::to_string(getpid());
      setenv("KRB5CCNAME", ("FILE:" + ccache).c_str(), 1);
      proxy.SetServer("localhost");  // the service is HTTP/localhost, the proxy's name
      proxy.SetPort(std::stoi(pp));
      proxy.SetUserName(ku);
      proxy.SetPassword(kw);
      smtp.SetProxy(&proxy);
      break;
    }
    // The five other squid roads differ in the port alone. A new TRoad value without a case of its
    // own would land here and use the port of SquidMulti.
    default: {
      const char* key = k.Road == TRoad::SquidNone    ? "SQUID_NOAUTH_PORT"
                        : k.Road == TRoad::SquidBasic ? "SQUID_BASIC_PORT"
                        : k.Road == TRoad::SquidDigest ? "SQUID_DIGEST_PORT"
                        : k.Road == TRoad::SquidNtlm  ? "SQUID_NTLM_PORT"
                                                      : "SQUID_MULTI_PORT";
      QV_REQUIRE_PEER(pp, key);
      QV_REQUIRE_PEER(pu, "SQUID_USER");
      QV_REQUIRE_PEER(pw, "SQUID_PASSWORD");
      proxy.SetServer("127.0.0.1");
      proxy.SetPort(std::stoi(pp));
      proxy.SetUserName(pu);
      proxy.SetPassword(pw);
      smtp.SetProxy(&proxy);
      smtp.SetTimeOut(20000);
      break;
    }
  }
  smtp.SetUseTLS(k.Tls == TTls::Plain ? ctNone : k.Tls == TTls::StartTls ? ctExplicit : ctImplicit);
  smtp.SetUserName(user);
  smtp.SetPassword(password);
  switch (k.Auth) {
    // User name and password are enough: without UseSasl and a token the client uses AUTH LOGIN.
    case TAuth::Login: break;
    case TAuth::CramMd5: smtp.SetUseSasl(true); break;
    case TAuth::Ntlm: smtp.SetUseSasl(true); break;
    // The token alone selects XOAUTH2; UseSasl stays off and the password set above goes unused.
    case TAuth::XOAuth2: {
      QV_REQUIRE_PEER(token, "SMTP_XOAUTH2_TOKEN");
      smtp.SetAuthorization("Bearer " + token);
      break;
    }
  }
  std::string trace;
  smtp.SetOnSendCommand([&](TqvObject*, const std::string& AText) { trace += AText; });

  TqvMailMessage m;
  // The second line starts with a dot, which the client must double and the server strip again.
  // Sent as it stands, it would arrive as "a line with a dot" without its dot.
  m.BuildMessage(std::string("Hello Bob,\r\n.a line with a dot\r\n") + k.Name + "\r\n" + std::string(120, 'x'));
  m.From().SetFullAddress("Alice <alice@" + domain + ">");
  m.ToList().Add("Bob <bob@" + domain + ">");
  m.SetSubject(std::string("Matrix ") + k.Name);
  // With a mailer of its own the message gets no X-Mailer line from the client, which
  // GetMessageSource would not show and the comparison would trip over.
  m.SetMailer("qv matrix test");
  smtp.Open();
  smtp.Send(&m);
  smtp.Close();
  if (!ccache.empty()) std::remove(ccache.c_str());

  const char* mech = k.Auth == TAuth::Login ? "AUTH LOGIN" : k.Auth == TAuth::CramMd5 ? "AUTH CRAM-MD5"
                     : k.Auth == TAuth::Ntlm ? "AUTH NTLM" : "AUTH XOAUTH2";
  EXPECT_NE(trace.find(mech), std::string::npos) << trace;
  EXPECT_EQ(trace.find(password), std::string::npos);
  // Compares two truth values, so it fails both when STARTTLS is missing from a StartTls case and
  // when it turns up in a Plain or Implicit one.
  EXPECT_EQ(trace.find("STARTTLS") != std::string::npos, k.Tls == TTls::StartTls) << trace;

  // The server's 250 means that it took the message over, not that the file is there yet, hence
  // the wait. The Message-ID tells this delivery from those of other cases in the same mailbox.
  const std::string delivered = WaitForMessage(maildir + "/bob", m.MessageID());
  ASSERT_FALSE(delivered.empty()) << "no delivery of " << m.MessageID();
  // The server puts its trace fields in front of the message; once they are removed, nothing else
  // may differ from the source.
  EXPECT_EQ(WithoutTraceFields(delivered), ExpectedDelivery(m.GetMessageSource()));
}

// The direct road has each pairing of TLS and mechanism except Implicit with NTLM; the other roads
// take a selection. Names come out as
// Matrix/SmtpRealServer.DeliversTheMessageUnchanged/direct_plain_login.
INSTANTIATE_TEST_SUITE_P(
    Matrix, SmtpRealServer,
    testing::Values(TCase{"direct_plain_login", TRoad::Direct, TTls::Plain, TAuth::Login},
                    TCase{"direct_plain_crammd5", TRoad::Direct, TTls::Plain, TAuth::CramMd5},
                    TCase{"direct_plain_xoauth2", TRoad::Direct, TTls::Plain, TAuth::XOAuth2},
                    TCase{"direct_plain_ntlm", TRoad::Direct, TTls::Plain, TAuth::Ntlm},
                    TCase{"direct_starttls_login", TRoad::Direct, TTls::StartTls, TAuth::Login},
                    TCase{"direct_starttls_crammd5", TRoad::Direct, TTls::StartTls, TAuth::CramMd5},
                    TCase{"direct_starttls_xoauth2", TRoad::Direct, TTls::StartTls, TAuth::XOAuth2},
                    TCase{"direct_starttls_ntlm", TRoad::Direct, TTls::StartTls, TAuth::Ntlm},
                    TCase{"direct_implicit_login", TRoad::Direct, TTls::Implicit, TAuth::Login},
                    TCase{"direct_implicit_crammd5", TRoad::Direct, TTls::Implicit, TAuth::CramMd5},
                    TCase{"direct_implicit_xoauth2", TRoad::Direct, TTls::Implicit, TAuth::XOAuth2},
                    TCase{"socks5_plain_login", TRoad::Socks5, TTls::Plain, TAuth::Login},
                    TCase{"socks5_starttls_ntlm", TRoad::Socks5, TTls::StartTls, TAuth::Ntlm},
                    TCase{"socks5_implicit_xoauth2", TRoad::Socks5, TTls::Implicit, TAuth::XOAuth2},
                    TCase{"socks4_starttls_crammd5", TRoad::Socks4, TTls::StartTls, TAuth::CramMd5},
                    TCase{"socks4_implicit_login", TRoad::Socks4, TTls::Implicit, TAuth::Login},
                    TCase{"socks4a_plain_xoauth2", TRoad::Socks4a, TTls::Plain, TAuth::XOAuth2},
                    TCase{"socks4a_implicit_crammd5", TRoad::Socks4a, TTls::Implicit, TAuth::CramMd5},
                    TCase{"squid_noauth_starttls_login", TRoad::SquidNone, TTls::StartTls, TAuth::Login},
                    TCase{"squid_basic_plain_login", TRoad::SquidBasic, TTls::Plain, TAuth::Login},
                    TCase{"squid_basic_implicit_xoauth2", TRoad::SquidBasic, TTls::Implicit, TAuth::XOAuth2},
                    TCase{"squid_digest_starttls_crammd5", TRoad::SquidDigest, TTls::StartTls, TAuth::CramMd5},
                    TCase{"squid_digest_implicit_login", TRoad::SquidDigest, TTls::Implicit, TAuth::Login},
                    TCase{"squid_ntlm_starttls_ntlm", TRoad::SquidNtlm, TTls::StartTls, TAuth::Ntlm},
                    TCase{"squid_ntlm_implicit_crammd5", TRoad::SquidNtlm, TTls::Implicit, TAuth::CramMd5},
                    TCase{"squid_multi_plain_xoauth2", TRoad::SquidMulti, TTls::Plain, TAuth::XOAuth2},
                    TCase{"squid_negotiate_starttls_login", TRoad::SquidNegotiate, TTls::StartTls, TAuth::Login},
                    TCase{"squid_negotiate_starttls_ntlm", TRoad::SquidNegotiate, TTls::StartTls, TAuth::Ntlm}),
    [](const testing::TestParamInfo<TCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(SmtpRealServerRefusals, WrongCredentialsAndRecipients) {
  QV_REQUIRE_PEER(port, "SMTP_PORT");
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(bad, "SMTP_BAD_XOAUTH2_TOKEN");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  // The first two rows fail by password and differ in UseSasl, which moves the client from LOGIN
  // to CRAM-MD5; the third leaves the password empty and fails by its token.
  struct Case {
    const char* name;
    std::string pass, token;
    bool sasl;
  } cases[] = {{"LOGIN, wrong password", "wrong", "", false},
               {"CRAM-MD5, wrong password", "wrong", "", true},
               {"XOAUTH2, token signed with another key", "", "Bearer " + bad, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqvSmtp smtp;
    smtp.SetServer("127.0.0.1");
    smtp.SetPort(std::stoi(port));
    smtp.SetHostName("client.test");
    smtp.SetUserName(user);
    smtp.SetPassword(c.pass);
    smtp.SetUseSasl(c.sasl);
    // An empty token is not passed on, so that the password rows stay password logins.
    if (!c.token.empty()) smtp.SetAuthorization(c.token);
    try {
      smtp.Open();
      FAIL() << "Open succeeded";
    } catch (const EqvTcpClientError& e) {
      // 535 is the server's own reply code for refused credentials, handed through unchanged.
      EXPECT_EQ(e.ErrorCode(), 535) << e.Message();
    }
    EXPECT_FALSE(smtp.Active());
  }
  // A refused recipient with SkipFailedRecipients: the other one gets the message, the
  // session stays usable for the next message.
  TqvSmtp smtp;
  smtp.SetServer("127.0.0.1");
  smtp.SetPort(std::stoi(port));
  smtp.SetHostName("client.test");
  smtp.SetUserName(user);
  smtp.SetPassword(password);
  smtp.SetSkipFailedRecipients(true);
  smtp.Open();
  smtp.SetMailFrom("alice@" + domain);
  // The unknown recipient comes first, so carol is reached only if the client goes on after the
  // refusal.
  smtp.MailToList().Add("nobody@" + domain);
  smtp.MailToList().Add("carol@" + domain);
  smtp.SetMailData(TqvStringList{"Subject: partly", "", "text"});
  try {
    // Send raises although carol gets the message: the error reports the skipped recipient, not a
    // lost message, and sending again would deliver a second copy to her.
    smtp.Send();
    FAIL() << "Send succeeded";
  } catch (const EqvSmtpError& e) {
    EXPECT_EQ(e.ErrorCode(), qvSmtpRecipientsFailed);
  }
  // Asserted, because the next line indexes the list.
  ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
  EXPECT_EQ(smtp.FailedRecipients()[0].ErrorCode(), 550);
  // Without skipping, one refused recipient fails the whole message.
  smtp.SetSkipFailedRecipients(false);
  smtp.MailToList().Clear();
  smtp.MailToList().Add("nobody@" + domain);
  EXPECT_THROW(smtp.Send(), EqvTcpClientError);
  smtp.MailToList().Clear();
  // Sender and data are still those set for the first message; the recipient list alone is
  // exchanged. That Send works shows that the failed one left no open transaction behind.
  smtp.MailToList().Add("dave@" + domain);
  EXPECT_NO_THROW(smtp.Send());
  smtp.Close();
}
