// qvmail end to end: the real program against the real peers of tests/peers (Postfix with
// Dovecot, the Cyrus NTLM smtpd, squid with each authentication scheme, the SOCKS 4, 4a and 5
// servers, the TLS peers). Every send is checked in the Maildir it was delivered to; every
// failure gives one line on standard error and its exit status. Secrets reach the program only
// through its environment, never its arguments, and never its trace.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/qvQvmailRun.h"
#include "mail/qvMailTestSupport.h"
#include "message/qvEncoder.h"
#include "platform/qvSysUtils.h"
#include "support/qvChildProcess.h"
#include "support/qvPeers.h"
#include "support/qvLoopback.h"
#include "support/qvScriptedPeer.h"

using namespace qv;
using namespace qv::test;

namespace {

using namespace qv::test::qvmail;
namespace fs = std::filesystem;


// The header fields named AName in a message's header (unfolded values).
std::vector<std::string> HeaderValues(const std::string& AHeader, const std::string& AName) {
  std::vector<std::string> values;
  for (const std::string& l : Lines(AHeader)) {
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
      continue;
    }
    if (l.size() > AName.size() && l.compare(0, AName.size(), AName) == 0 && l[AName.size()] == ':')
      values.push_back(l.substr(AName.size() + 2));
  }
  return values;
}

// The text body every case sends: a line that is a single dot, a line that starts with one,
// a "From " line and an empty last line, all plain ASCII so that it travels as 7bit.
const std::string kBody =
    "Hello Bob,\r\n"
    ".\r\n"
    ".a line that starts with a dot\r\n"
    "From here on the body is plain text.\r\n"
    "\r\n"
    "Regards, Alice\r\n";

// The body as the Maildir stores it (line ends LF).
std::string StoredBody() {
  std::string s;
  for (char c : kBody)
    if (c != '\r') s += c;
  return s;
}

// Each secret and the Base64 forms it could leak in.
bool TraceLeaks(const std::string& ATrace, const std::string& ASecret) {
  if (ASecret.empty()) return false;
  for (const std::string& form : {ASecret, TqvEncoder::EncodeString(ASecret, cmBase64)})
    if (ATrace.find(form) != std::string::npos) return true;
  return false;
}

enum class TRoad { Direct, SquidNone, SquidBasic, SquidDigest, SquidNtlm, SquidMulti, SquidNegotiate, Socks4, Socks4a, Socks5 };

struct TCase {
  const char* Name;
  TRoad Road;
  const char* Tls;   // --tls value
  const char* Auth;  // --auth value
  bool Attach = false;
  const char* ProxyAuth = nullptr;  // --proxy-auth value
  bool Files = false;               // the secret from a file, the body from standard input
};

std::ostream& operator<<(std::ostream& AOut, const TCase& ACase) { return AOut << ACase.Name; }

// The arguments and environment of the road to the server (proxy or SOCKS); the secrets each
// road adds go to ASecrets for the trace check.
void AddRoad(TRoad ARoad, std::vector<std::string>& AArgs, TEnv& AEnv, std::vector<std::string>& ASecrets) {
  auto squid = [&](const std::string& AKey, const std::string& AHost, const std::string& AUser, const std::string& APass) {
    AArgs.insert(AArgs.end(), {"--proxy", AHost + ":" + *PeerValue(AKey)});
    if (AUser.empty()) return;
    AArgs.insert(AArgs.end(), {"--proxy-user", AUser, "--proxy-password-env", "QV_E2E_PROXY_PASS"});
    AEnv["QV_E2E_PROXY_PASS"] = APass;
    ASecrets.push_back(APass);
  };
  const std::string user = PeerValue("SQUID_USER").value_or(""), pass = PeerValue("SQUID_PASSWORD").value_or("");
  switch (ARoad) {
    case TRoad::Direct: break;
    case TRoad::SquidNone: squid("SQUID_NOAUTH_PORT", "127.0.0.1", "", ""); break;
    case TRoad::SquidBasic: squid("SQUID_BASIC_PORT", "127.0.0.1", user, pass); break;
    case TRoad::SquidDigest: squid("SQUID_DIGEST_PORT", "127.0.0.1", user, pass); break;
    // ntlm_fake_auth accepts any password for any user of the domain; its challenge carries a
    // target name whose offset lies outside the message.
    case TRoad::SquidNtlm: squid("SQUID_NTLM_PORT", "127.0.0.1", "QV\\ntlmuser", "any ntlm password"); break;
    case TRoad::SquidMulti: squid("SQUID_MULTI_PORT", "127.0.0.1", user, pass); break;
    case TRoad::SquidNegotiate: {
      // The proxy's service is HTTP/localhost; the ticket comes from the loopback KDC.
      squid("SQUID_NEGOTIATE_PORT", "localhost", *PeerValue("QV_KRB5_USER"), *PeerValue("QV_KRB5_PASSWORD"));
      AEnv["KRB5_CONFIG"] = *PeerValue("QV_KRB5_CONFIG");
      AEnv["KRB5CCNAME"] = "FILE:" + (Scratch() / "krb5cc").string();
      break;
    }
    case TRoad::Socks4:
      // SOCKS 4 carries an address only.
      AArgs.insert(AArgs.end(), {"--socks4", "127.0.0.1:" + *PeerValue("DANTE_PORT"), "--socks-local-dns"});
      break;
    case TRoad::Socks4a: AArgs.insert(AArgs.end(), {"--socks4a", "127.0.0.1:" + *PeerValue("SOCKS4A_PORT")}); break;
    case TRoad::Socks5:
      AArgs.insert(AArgs.end(), {"--socks5", "127.0.0.1:" + *PeerValue("SOCKS5_PORT"), "--socks-user",
                                 *PeerValue("SOCKS5_USER"), "--socks-password-env", "QV_E2E_SOCKS_PASS"});
      AEnv["QV_E2E_SOCKS_PASS"] = *PeerValue("SOCKS5_PASSWORD");
      ASecrets.push_back(*PeerValue("SOCKS5_PASSWORD"));
      break;
  }
}

// The peer values a road needs (the test skips locally, fails in CI, when one is missing).
std::vector<std::string> RoadKeys(TRoad ARoad) {
  switch (ARoad) {
    case TRoad::Direct: return {};
    case TRoad::SquidNone: return {"SQUID_NOAUTH_PORT"};
    case TRoad::SquidBasic: return {"SQUID_BASIC_PORT", "SQUID_USER", "SQUID_PASSWORD"};
    case TRoad::SquidDigest: return {"SQUID_DIGEST_PORT", "SQUID_USER", "SQUID_PASSWORD"};
    case TRoad::SquidNtlm: return {"SQUID_NTLM_PORT"};
    case TRoad::SquidMulti: return {"SQUID_MULTI_PORT", "SQUID_USER", "SQUID_PASSWORD"};
    case TRoad::SquidNegotiate: return {"SQUID_NEGOTIATE_PORT", "QV_KRB5_USER", "QV_KRB5_PASSWORD", "QV_KRB5_CONFIG"};
    case TRoad::Socks4: return {"DANTE_PORT"};
    case TRoad::Socks4a: return {"SOCKS4A_PORT"};
    case TRoad::Socks5: return {"SOCKS5_PORT", "SOCKS5_USER", "SOCKS5_PASSWORD"};
  }
  return {};
}

class QvmailSend : public testing::TestWithParam<TCase> {};

}  // namespace

TEST_P(QvmailSend, DeliversTheMessage) {
  const TCase& k = GetParam();
  const std::string tls = k.Tls, auth = k.Auth;
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(token, "SMTP_XOAUTH2_TOKEN");
  QV_REQUIRE_PEER(maildir, "SMTP_MAILDIR");
  QV_REQUIRE_PEER(ca, "SMTP_CA_FILE");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  // The Cyrus smtpd offers NTLM; Postfix with Dovecot the rest, with STARTTLS on its submission
  // port and implicit TLS on another (--tls auto takes STARTTLS when the server offers it).
  const char* portKey = auth == "ntlm" ? "SMTP_NTLM_PORT" : tls == "implicit" ? "SMTPS_PORT" : "SMTP_PORT";
  QV_REQUIRE_PEER(port, portKey);
  for (const std::string& key : RoadKeys(k.Road)) {
    QV_REQUIRE_PEER(value, key);
  }

  // The process id keeps the subjects of two runs at once (normal and sanitizer builds) apart.
  const std::string subject = std::string("qvmail e2e ") + k.Name + " " + std::to_string(::getpid());
  const fs::path bodyFile = Scratch() / (std::string(k.Name) + ".txt");
  WriteAll(bodyFile, kBody);
  std::vector<std::string> args{"send", "--server", "localhost", "--port", port, "--tls", tls, "--cacert", ca,
                                "--user", user, "--auth", auth, "--helo", "client.test", "--timeout", "20000",
                                "--from", "Alice <alice@" + domain + ">", "--to", "bob@" + domain,
                                "--subject", subject, "--verbose"};
  if (!k.Files) args.insert(args.end(), {"--body-file", bodyFile.string()});
  TEnv env;
  std::vector<std::string> secrets{password};
  const fs::path secretFile = Scratch() / (std::string(k.Name) + ".secret");
  const bool tokenAuth = auth == "xoauth2" || auth == "oauthbearer";
  if (k.Files) {
    // The secret file's first line is the secret; its line end is not part of it.
    WriteAll(secretFile, (tokenAuth ? token : password) + "\r\n");
    fs::permissions(secretFile, fs::perms::owner_read | fs::perms::owner_write);
    args.insert(args.end(), {tokenAuth ? "--token-file" : "--password-file", secretFile.string()});
    if (tokenAuth) secrets.push_back(token);
  } else if (tokenAuth) {
    args.insert(args.end(), {"--token-env", "QV_E2E_TOKEN"});
    env["QV_E2E_TOKEN"] = token;
    secrets.push_back(token);
  } else {
    args.insert(args.end(), {"--password-env", "QV_E2E_SMTP_PASS"});
    env["QV_E2E_SMTP_PASS"] = password;
  }
  std::string attachment;
  if (k.Attach) {
    for (int i = 0; i < 3000; ++i) attachment += static_cast<char>((i * 7 + i / 256) & 0xFF);
    WriteAll(Scratch() / "report.bin", attachment);
    args.insert(args.end(), {"--attach", (Scratch() / "report.bin").string(), "--cc", "carol@" + domain,
                             "--bcc", "dave@" + domain});
  }
  AddRoad(k.Road, args, env, secrets);
  if (k.ProxyAuth) args.insert(args.end(), {"--proxy-auth", k.ProxyAuth});

  const TRun r = RunQvmail(args, env, k.Files ? bodyFile.string() : "/dev/null");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto lines = Lines(r.Err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "qvmail: sent to " + std::string(k.Attach ? "3 recipients" : "1 recipient") + " through localhost");

  // The trace: the chosen mechanism, STARTTLS exactly when asked for, the proxy's challenge
  // answered, and no secret in any form.
  // auto prefers SCRAM-SHA-256, which Dovecot offers (without -PLUS: it cannot bind through Postfix).
  const std::string mech = auth == "auto" ? "SCRAM-SHA-256" : auth == "login" ? "LOGIN" : UpperCase(auth);
  EXPECT_NE(r.Err.find("\nsmtp> AUTH " + mech), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("smtp> STARTTLS") != std::string::npos, tls == "explicit" || (tls == "auto" && auth != "ntlm"))
      << r.Err;
  if (k.Road >= TRoad::SquidBasic && k.Road <= TRoad::SquidNegotiate) {
    // Pre-emptive Basic needs no challenge; every other scheme answers the proxy's 407.
    EXPECT_EQ(r.Err.find("proxy< HTTP/1.1 407") != std::string::npos, k.ProxyAuth == nullptr) << r.Err;
    EXPECT_NE(r.Err.find(" ********\n"), std::string::npos) << r.Err;
  }
  for (const std::string& s : secrets) EXPECT_FALSE(TraceLeaks(r.Err, s)) << "a secret in the trace of " << k.Name;

  // The delivered message: every header field the sender gave, no Bcc, and the body byte for byte.
  const std::string delivered = WaitForDelivery(maildir + "/bob", subject);
  ASSERT_FALSE(delivered.empty()) << "nothing delivered to bob with subject " << subject;
  const std::string message = WithoutTraceFields(delivered);
  const size_t split = message.find("\n\n");
  ASSERT_NE(split, std::string::npos);
  const std::string header = message.substr(0, split + 1);
  EXPECT_EQ(HeaderValues(header, "From"), std::vector<std::string>{"Alice <alice@" + domain + ">"}) << header;
  EXPECT_EQ(HeaderValues(header, "To"), std::vector<std::string>{"bob@" + domain}) << header;
  EXPECT_EQ(HeaderValues(header, "Subject"), std::vector<std::string>{subject}) << header;
  EXPECT_EQ(HeaderValues(header, "Message-ID").size(), 1u) << header;
  EXPECT_EQ(HeaderValues(header, "Date").size(), 1u) << header;
  EXPECT_TRUE(HeaderValues(header, "Bcc").empty()) << header;
  if (!k.Attach) {
    EXPECT_EQ(message.substr(split + 2), StoredBody());
    return;
  }
  // With an attachment, Python's email package reads the parts back: the text and the file,
  // byte for byte; the copy and the blind copy arrived too.
  EXPECT_EQ(HeaderValues(header, "Cc"), std::vector<std::string>{"carol@" + domain}) << header;
  for (const char* other : {"carol", "dave"}) EXPECT_FALSE(WaitForDelivery(maildir + "/" + other, subject).empty()) << other;
  const fs::path stored = Scratch() / "delivered.eml";
  WriteAll(stored, delivered);
  const char* script = R"(
import email, email.policy, sys
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
parts = [p for p in m.walk() if not p.is_multipart()]
text = [p for p in parts if p.get_content_type() == 'text/plain' and p.get_filename() is None]
files = [p for p in parts if p.get_filename()]
body = open(sys.argv[2], 'rb').read().replace(b'\r\n', b'\n')
want = open(sys.argv[3], 'rb').read()
ok = len(text) == 1 and text[0].get_payload(decode=True).replace(b'\r\n', b'\n') == body
ok = ok and len(files) == 1 and files[0].get_filename() == 'report.bin' and files[0].get_payload(decode=True) == want
print('parts', [(p.get_content_type(), p.get_filename()) for p in parts])
sys.exit(0 if ok else 1)
)";
  WriteAll(Scratch() / "check.py", script);
  const std::string cmd = "/usr/bin/python3 '" + (Scratch() / "check.py").string() + "' '" + stored.string() + "' '" +
                          bodyFile.string() + "' '" + (Scratch() / "report.bin").string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << output << message;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, QvmailSend,
    testing::Values(TCase{"direct_plain_login", TRoad::Direct, "none", "login"},
                    TCase{"direct_starttls_crammd5", TRoad::Direct, "explicit", "cram-md5"},
                    TCase{"direct_implicit_xoauth2", TRoad::Direct, "implicit", "xoauth2"},
                    TCase{"direct_starttls_ntlm", TRoad::Direct, "explicit", "ntlm"},
                    TCase{"direct_plain_ntlm", TRoad::Direct, "none", "ntlm"},
                    TCase{"direct_auto_auto_attachment", TRoad::Direct, "auto", "auto", true},
                    TCase{"direct_starttls_scram", TRoad::Direct, "explicit", "scram-sha-256"},
                    TCase{"direct_plain_plain", TRoad::Direct, "none", "plain"},
                    TCase{"direct_starttls_oauthbearer", TRoad::Direct, "explicit", "oauthbearer"},
                    TCase{"squid_noauth_starttls_login", TRoad::SquidNone, "explicit", "login"},
                    TCase{"squid_basic_starttls_crammd5", TRoad::SquidBasic, "explicit", "cram-md5"},
                    TCase{"squid_basic_implicit_xoauth2", TRoad::SquidBasic, "implicit", "xoauth2"},
                    TCase{"squid_digest_plain_ntlm", TRoad::SquidDigest, "none", "ntlm"},
                    TCase{"squid_digest_implicit_login_files", TRoad::SquidDigest, "implicit", "login", false, nullptr, true},
                    TCase{"squid_ntlm_starttls_login", TRoad::SquidNtlm, "explicit", "login"},
                    TCase{"squid_multi_implicit_crammd5", TRoad::SquidMulti, "implicit", "cram-md5"},
                    TCase{"squid_multi_basic_starttls_login", TRoad::SquidMulti, "explicit", "login", false, "basic"},
                    TCase{"squid_negotiate_starttls_xoauth2", TRoad::SquidNegotiate, "explicit", "xoauth2"},
                    TCase{"socks4_starttls_login", TRoad::Socks4, "explicit", "login"},
                    TCase{"socks4a_implicit_crammd5", TRoad::Socks4a, "implicit", "cram-md5"},
                    TCase{"socks4a_plain_xoauth2_files", TRoad::Socks4a, "none", "xoauth2", false, nullptr, true},
                    TCase{"socks5_starttls_ntlm", TRoad::Socks5, "explicit", "ntlm"},
                    TCase{"socks5_implicit_login", TRoad::Socks5, "implicit", "login"}),
    [](const testing::TestParamInfo<TCase>& AInfo) { return std::string(AInfo.param.Name); });

namespace {

struct TFailure {
  const char* Name;
  int Status;
  std::string Line;     // what the one line on standard error starts with
  std::string Message;  // and what it holds further on (the message, the code)
  std::vector<std::string> Args;
  TEnv Env;
};

}  // namespace

// Each failure: exactly one line on standard error naming the layer, its message and code,
// the exit status of its layer, nothing on standard output, never "sent".
TEST(QvmailFailures, OneLineAndTheStatusOfTheLayer) {
  QV_REQUIRE_PEER(smtpPort, "SMTP_PORT");
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(ca, "SMTP_CA_FILE");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  QV_REQUIRE_PEER(basic, "SQUID_BASIC_PORT");
  QV_REQUIRE_PEER(proxyUser, "SQUID_USER");
  QV_REQUIRE_PEER(proxyPassword, "SQUID_PASSWORD");
  QV_REQUIRE_PEER(socks5, "SOCKS5_PORT");
  QV_REQUIRE_PEER(socksUser, "SOCKS5_USER");
  QV_REQUIRE_PEER(otherName, "TLS_OTHERNAME_PORT");
  QV_REQUIRE_PEER(tlsCa, "TLS_CA_FILE");
  QV_REQUIRE_PEER(lineServer, "TLS_STARTTLS_PORT");
  const TClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  const fs::path body = Scratch() / "failure-body.txt";
  WriteAll(body, kBody);

  // A send to Postfix that the cases change.
  auto send = [&](std::vector<std::string> AExtra, const std::string& ABody = "") {
    std::vector<std::string> a{"send", "--server", "localhost", "--port", smtpPort, "--tls", "explicit", "--cacert", ca,
                               "--user", user, "--password-env", "QV_E2E_SMTP_PASS", "--timeout", "20000",
                               "--from", "alice@" + domain, "--to", "bob@" + domain, "--subject", "refused",
                               "--body-file", ABody.empty() ? body.string() : ABody};
    a.insert(a.end(), AExtra.begin(), AExtra.end());
    return a;
  };
  const TEnv smtpEnv{{"QV_E2E_SMTP_PASS", password}};
  TEnv proxyEnv = smtpEnv;
  proxyEnv["QV_E2E_PROXY_PASS"] = proxyPassword + "-wrong";
  TEnv socksEnv = smtpEnv;
  socksEnv["QV_E2E_SOCKS_PASS"] = "not the socks password";

  const std::vector<TFailure> cases = {
      // A user of its own: squid keeps one Basic credential per user name, and a wrong password
      // that arrives while another test's right one for the same user is being checked can be
      // given that answer.
      {"refused proxy password", 4, "qvmail: proxy: ", "407",
       send({"--proxy", "127.0.0.1:" + basic, "--proxy-user", proxyUser + "-refused", "--proxy-password-env",
             "QV_E2E_PROXY_PASS"}),
       proxyEnv},
      {"refused SOCKS password", 4, "qvmail: socks: ", "code",
       send({"--socks5", "127.0.0.1:" + socks5, "--socks-user", socksUser, "--socks-password-env", "QV_E2E_SOCKS_PASS"}),
       socksEnv},
      {"unreachable proxy", 3, "qvmail: network: ", "Connection refused (code 10061)",
       send({"--proxy", "127.0.0.1:" + std::to_string(closed.Port())}), smtpEnv},
      {"unreachable SOCKS firewall", 3, "qvmail: network: ", "Connection refused (code 10061)",
       send({"--socks4a", "127.0.0.1:" + std::to_string(closed.Port())}), smtpEnv},
      {"unreachable server", 3, "qvmail: network: ", "Connection refused (code 10061)",
       {"send", "--server", "127.0.0.1", "--port", std::to_string(closed.Port()), "--from", "a@" + domain, "--to",
        "b@" + domain, "--body-file", body.string()}},
      {"refused recipient", 6, "qvmail: smtp: ", "(code 550) (status 5.1.1)", send({"--to", "nobody@" + domain}), smtpEnv},
      {"refused SMTP password", 6, "qvmail: smtp: ", "(code 535)", send({"--auth", "login"}),
       TEnv{{"QV_E2E_SMTP_PASS", password + "-wrong"}}},
      {"mechanism not offered", 6, "qvmail: smtp: The server does not offer the CRAM-MD5 authentication mechanism", "",
       {"send", "--server", "127.0.0.1", "--port", lineServer, "--tls", "none", "--user", user, "--password-env",
        "QV_E2E_SMTP_PASS", "--auth", "cram-md5", "--from", "a@" + domain, "--to", "b@" + domain, "--body-file",
        body.string()},
       smtpEnv},
      {"certificate for another name", 5, "qvmail: tls: ", "code",
       {"send", "--server", "localhost", "--port", otherName, "--tls", "implicit", "--cacert", tlsCa, "--from",
        "a@" + domain, "--to", "b@" + domain, "--body-file", body.string()}},
      {"certificate of an unknown issuer", 5, "qvmail: tls: ", "code",
       {"send", "--server", "localhost", "--port", smtpPort, "--tls", "explicit", "--cacert", tlsCa, "--from",
        "a@" + domain, "--to", "b@" + domain, "--body-file", body.string()}},
      {"port that is not a number", 2, "qvmail: usage: ", "--port", send({"--port", "25x"}), smtpEnv},
      {"missing body file", 2, "qvmail: usage: ", "/nonexistent/letter.txt",
       send({}, "/nonexistent/letter.txt"), smtpEnv},
      {"missing attachment", 2, "qvmail: usage: ", "/nonexistent/report.pdf",
       send({"--attach", "/nonexistent/report.pdf"}), smtpEnv},
      {"password variable not set", 2, "qvmail: usage: ", "QV_E2E_SMTP_PASS", send({}), {}},
      {"proxy without a port", 2, "qvmail: usage: ", "HOST:PORT", send({"--proxy", "127.0.0.1"}), smtpEnv},
  };
  for (const TFailure& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun r = RunQvmail(c.Args, c.Env);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    const auto lines = Lines(r.Err);
    ASSERT_EQ(lines.size(), 1u) << r.Err;
    EXPECT_EQ(lines[0].rfind(c.Line, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.Message, c.Line.size()), std::string::npos) << lines[0];
    EXPECT_EQ(r.Err.find("sent"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
    for (const auto& [k, v] : c.Env) EXPECT_FALSE(TraceLeaks(r.Err, v)) << k;
  }
}

// The refused recipient with --verbose: the whole trace, the refusal at RCPT, still no secret
// and no "sent"; nothing reached bob's Maildir.
TEST(QvmailFailures, VerboseTraceOfARefusalHoldsNoSecret) {
  QV_REQUIRE_PEER(port, "SMTP_PORT");
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  QV_REQUIRE_PEER(basic, "SQUID_BASIC_PORT");
  QV_REQUIRE_PEER(proxyUser, "SQUID_USER");
  QV_REQUIRE_PEER(proxyPassword, "SQUID_PASSWORD");
  const fs::path body = Scratch() / "verbose-body.txt";
  WriteAll(body, kBody);
  TRun r = RunQvmail({"send", "--server", "127.0.0.1", "--port", port, "--tls", "none", "--user", user,
                      "--password-env", "QV_E2E_SMTP_PASS", "--auth", "login", "--proxy", "127.0.0.1:" + basic,
                      "--proxy-user", proxyUser, "--proxy-password-env", "QV_E2E_PROXY_PASS", "--proxy-auth", "basic",
                      "--from", "alice@" + domain, "--to", "nobody@" + domain, "--body-file", body.string(), "--verbose"},
                     {{"QV_E2E_SMTP_PASS", password}, {"QV_E2E_PROXY_PASS", proxyPassword}});
  EXPECT_EQ(r.Status, 6) << r.Err;
  EXPECT_NE(r.Err.find("proxy> Proxy-Authorization: Basic ********\n"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("smtp> AUTH LOGIN\n"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("smtp> RCPT TO: <nobody@" + domain + ">"), std::string::npos) << r.Err;
  EXPECT_EQ(Lines(r.Err).back().rfind("qvmail: smtp: ", 0), 0u) << r.Err;
  EXPECT_EQ(r.Err.find("sent"), std::string::npos) << r.Err;
  EXPECT_FALSE(TraceLeaks(r.Err, password)) << r.Err;
  EXPECT_FALSE(TraceLeaks(r.Err, proxyPassword)) << r.Err;
  EXPECT_FALSE(TraceLeaks(r.Err, proxyUser + ":" + proxyPassword)) << r.Err;
}

// The extensions are used where offered unless --without names them; DSN as asked.
TEST(QvmailExtensions, OnByDefaultOffOnRequest) {
  QV_REQUIRE_PEER(port, "SMTP_PORT");
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  const fs::path body = Scratch() / "extensions-body.txt";
  WriteAll(body, kBody);
  auto run = [&](std::vector<std::string> AExtra) {
    std::vector<std::string> args{"send", "--server", "127.0.0.1", "--port", port, "--tls", "none", "--user", user,
                                  "--password-env", "QV_E2E_SMTP_PASS", "--from", "alice@" + domain, "--to",
                                  "carol@" + domain, "--body-file", body.string(), "--verbose"};
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    return RunQvmail(args, {{"QV_E2E_SMTP_PASS", password}});
  };
  TRun on = run({"--dsn-notify", "failure,delay", "--dsn-ret", "hdrs", "--envid", "batch 7"});
  ASSERT_EQ(on.Status, 0) << on.Err;
  EXPECT_NE(on.Err.find("smtp> MAIL FROM: <alice@" + domain + "> SIZE="), std::string::npos) << on.Err;
  EXPECT_NE(on.Err.find(" RET=HDRS ENVID=batch+207\n"), std::string::npos) << on.Err;
  EXPECT_NE(on.Err.find("smtp> RCPT TO: <carol@" + domain + "> NOTIFY=FAILURE,DELAY\n"), std::string::npos) << on.Err;
  TRun off = run({"--without", "size,8bitmime", "--without", "enhancedstatuscodes"});
  ASSERT_EQ(off.Status, 0) << off.Err;
  EXPECT_NE(off.Err.find("smtp> MAIL FROM: <alice@" + domain + ">\n"), std::string::npos) << off.Err;
  TRun bad = run({"--without", "everything"});
  EXPECT_EQ(bad.Status, 2) << bad.Err;
  // REQUIRETLS is a demand: this server does not offer it, so nothing is sent.
  TRun tls = run({"--require-tls"});
  EXPECT_EQ(tls.Status, 6) << tls.Err;
  EXPECT_NE(tls.Err.find("REQUIRETLS needs a TLS session"), std::string::npos) << tls.Err;
  EXPECT_EQ(tls.Err.find("smtp> MAIL FROM"), std::string::npos) << tls.Err;
}

// The built-in road: a loopback SMTP server and a Digest proxy in the same process.
TEST(QvmailDemo, SendsTheSampleLetterThroughTheBuiltInPeers) {
  TRun r = RunQvmail({"demo"});
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("proxy> Proxy-Authorization: Digest ********"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("smtp< 250"), std::string::npos) << r.Out;
  const size_t received = r.Out.find("== the message as the server received it\n");
  ASSERT_NE(received, std::string::npos) << r.Out;
  const std::string message = r.Out.substr(received);
  EXPECT_NE(message.find("RCPT TO: <recipient@example.com>"), std::string::npos) << message;
  EXPECT_NE(message.find("Subject: ABC Company: New Catalog"), std::string::npos) << message;
  EXPECT_NE(message.find("Dear Sir/Madam,"), std::string::npos) << message;
  EXPECT_NE(message.find("John Smith"), std::string::npos) << message;
  EXPECT_NE(r.Out.find("delivered"), std::string::npos) << r.Out;
}

// The README's worked examples are valid invocations: every option exists and parses; with
// the hosts pointed at a refusing loopback port and the files and variables made here, each
// gets as far as the network (exit status 3).
TEST(QvmailReadme, WorkedExamplesAreValidInvocations) {
  const std::string readme = ReadFile(fs::path(QV_SOURCE_DIR) / "README.md");
  const size_t from = readme.find("## Sending through a real proxy with `qvmail`");
  ASSERT_NE(from, std::string::npos);
  const size_t to = readme.find("\n## ", from + 3);
  const std::string section = readme.substr(from, to - from);
  const TClosedPort closed;
  const std::string refusing = "127.0.0.1:" + std::to_string(closed.Port());
  for (const char* f : {"letter.txt", "report.pdf", ".smtp-pass", ".proxy-pass"}) WriteAll(Scratch() / f, "text\n");
  const TEnv env{{"SMTP_PASS", "p1"}, {"PROXY_PASS", "p2"}, {"SOCKS_PASS", "p3"}, {"HOME", Scratch().string()}};

  int examples = 0;
  for (size_t at = section.find("```sh\n"); at != std::string::npos; at = section.find("```sh\n", at)) {
    at += 6;
    const size_t end = section.find("```", at);
    std::string block = section.substr(at, end - at);
    at = end + 3;
    // Shell words of the qvmail line: continuation lines joined, quotes removed, "< FILE" kept apart.
    std::string joined;
    for (const std::string& l : Lines(block)) {
      if (l.rfind("export ", 0) == 0) continue;
      joined += (!l.empty() && l.back() == '\\') ? l.substr(0, l.size() - 1) : l + " ";
    }
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (char c : joined) {
      if (c == '"') {
        quoted = !quoted;
        inWord = true;
      } else if (c == ' ' && !quoted) {
        if (inWord) words.push_back(word);
        word.clear();
        inWord = false;
      } else {
        word += c;
        inWord = true;
      }
    }
    if (inWord) words.push_back(word);
    ASSERT_GE(words.size(), 2u);
    ASSERT_EQ(words[0], "qvmail") << block;
    SCOPED_TRACE(joined);
    std::vector<std::string> args;
    std::string input = "/dev/null";
    for (size_t i = 1; i < words.size(); ++i) {
      std::string w = words[i];
      const std::string prev = args.empty() ? "" : args.back();
      if (w == "<") {
        input = (Scratch() / words[++i]).string();
        continue;
      }
      if (w.rfind("~/", 0) == 0) w = (Scratch() / w.substr(2)).string();
      if (prev == "--server") w = "127.0.0.1";
      if (prev == "--proxy" || prev == "--socks5" || prev == "--socks4" || prev == "--socks4a") w = refusing;
      if (prev == "--body-file" || prev == "--attach") w = (Scratch() / w).string();
      args.push_back(w);
    }
    TRun r = RunQvmail(args, env, input);
    EXPECT_EQ(r.Status, 3) << r.Err;
    EXPECT_EQ(r.Err.rfind("qvmail: network: ", 0), 0u) << r.Err;
    ++examples;
  }
  EXPECT_EQ(examples, 3);
}

// ---- hostile servers and input: scripted peers on loopback, no real peer needed ----

namespace {

// A send to the scripted peer at APort, without TLS, greeting as client.test; an option of
// AExtra replaces the same one of these.
std::vector<std::string> ScriptedSend(int APort, std::vector<std::string> AExtra = {}) {
  const std::vector<std::pair<std::string, std::string>> base{
      {"--server", "127.0.0.1"}, {"--port", std::to_string(APort)}, {"--tls", "none"}, {"--helo", "client.test"},
      {"--timeout", "5000"},     {"--from", "a@x.test"},            {"--to", "b@x.test"}, {"--subject", "hostile"}};
  std::vector<std::string> a{"send"};
  for (const auto& [option, value] : base) {
    if (std::find(AExtra.begin(), AExtra.end(), option) != AExtra.end()) continue;
    a.push_back(option);
    a.push_back(value);
  }
  a.insert(a.end(), AExtra.begin(), AExtra.end());
  return a;
}

bool HasControlBytes(const std::string& AText) {
  for (char ch : AText) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\n') || c == 127) return true;
  }
  return false;
}

}  // namespace

TEST(QvmailHostile, ServerTextIsEscapedAndARefusalIsOneLine) {
  qv::test::TqvScriptedPeer peer;
  peer.Send("220 peer \x1b]0;owned\x07 ready\r\n")
      .ExpectLine("EHLO client.test")
      .Send("250-peer\x08\x08\x08\r\n250 8BITMIME\r\n")
      .ExpectLine("MAIL FROM: <a@x.test>")
      .Send("554-no \x1b[2J\r\n554 not \xC2\x9B" "31m from you\r\n")
      .ExpectLine("RSET")
      .Send("250 ok\r\n")
      .ExpectLine("QUIT")
      .Send("221 bye\r\n")
      .Start();
  TRun r = RunQvmail(ScriptedSend(peer.Port(), {"--verbose"}));
  EXPECT_EQ(r.Status, 6) << r.Err;
  EXPECT_FALSE(HasControlBytes(r.Err)) << r.Err;
  EXPECT_EQ(r.Err.find("\xC2\x9B"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("smtp< 220 peer \\x1b]0;owned\\x07 ready\n"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("smtp< 250-peer\\x08\\x08\\x08\n"), std::string::npos) << r.Err;
  EXPECT_EQ(Lines(r.Err).back(), "qvmail: smtp: 554-no \\x1b[2J 554 not \\x9b31m from you (code 554)") << r.Err;
  peer.Finish();
}

TEST(QvmailHostile, SecretsAreMaskedWhereverTheServerEchoesThem) {
  const std::string password = "s3cret-pass-word";
  const std::string echoed = qv::TqvEncoder::EncodeString(password, qv::cmBase64);
  qv::test::TqvScriptedPeer peer;
  peer.Send("220 peer ready\r\n")
      .ExpectLine("EHLO client.test")
      .Send("250-peer\r\n250 AUTH LOGIN\r\n")
      .ExpectLine("AUTH LOGIN")
      .Send("334 VXNlcm5hbWU6\r\n")
      .ExpectLine(qv::TqvEncoder::EncodeString("me", qv::cmBase64))
      .Send("334 " + echoed + "\r\n")  // "your password?" with the user name's answer... echoed
      .ExpectLine(echoed)
      .Send("535 5.7.8 " + echoed + " (" + password + ") is not accepted\r\n")
      .Start();
  TRun r = RunQvmail(ScriptedSend(peer.Port(), {"--user", "me", "--password-env", "QV_E2E_PASS", "--auth", "login",
                                                "--verbose"}),
                     {{"QV_E2E_PASS", password}});
  EXPECT_EQ(r.Status, 6) << r.Err;
  EXPECT_EQ(r.Err.find(echoed), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find(password), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("smtp< 334 ********"), std::string::npos) << r.Err;
  EXPECT_EQ(Lines(r.Err).back(), "qvmail: smtp: 535 5.7.8 ******** (********) is not accepted (code 535)") << r.Err;
  peer.Finish();
}

TEST(QvmailHostile, ExitStatusNamesTheLayerThatFailed) {
  struct Case {
    const char* name;
    std::function<void(qv::test::TqvScriptedPeer&)> script;
    std::vector<std::string> extra;
    int status;
    std::string line;
  } cases[] = {
      {"a recipient with a line break", nullptr, {"--to", "c@x.test\r\nRCPT TO:<evil@x.test>"}, 2, "qvmail: input: "},
      {"a sender with a line break", nullptr, {"--from", "a@x.test\nevil@x.test"}, 2, "qvmail: input: "},
      {"a proxy host that is no host name", nullptr, {"--proxy", "127.0.0.1\r\nX: y:8080"}, 2, "qvmail: input: "},
      // (Refused before the proxy is connected, so no proxy listens here.)
      {"a proxy user name with a line break", nullptr, {"--proxy", "127.0.0.1:9", "--proxy-user", "u\r\nX-Evil: y"},
       2, "qvmail: input: Invalid character in a proxy request value"},
      {"a greeting name that is no domain",
       [](qv::test::TqvScriptedPeer& P) { P.Send("220 ready\r\n"); },
       {"--helo", "bad_name"}, 2, "qvmail: input: The host name cannot be used in EHLO or HELO"},
      {"a greeting without end",
       [](qv::test::TqvScriptedPeer& P) { P.Endless("220 ", "x"); },
       {}, 6, "qvmail: smtp: The server's reply is too long (code -103)"},
      {"lines of one reply with different codes",
       [](qv::test::TqvScriptedPeer& P) {
         P.Send("220 ready\r\n").ExpectLine("EHLO client.test").Send("250-peer\r\n554 no\r\n");
       },
       {}, 6, "qvmail: smtp: The server's reply is malformed"},
      {"a server that hangs up",
       [](qv::test::TqvScriptedPeer& P) { P.Send("220 ready\r\n").ExpectLine("EHLO client.test").Close(); },
       {}, 3, "qvmail: smtp: The server closed the connection (code -104)"},
      {"a greeting that drips for ever, with --max-time",
       [](qv::test::TqvScriptedPeer& P) { P.DripForever("220-slow but steady\r\n", 20); },
       {"--max-time", "1"}, 3, "qvmail: network: Timeout error occured (code -1)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qv::test::TqvScriptedPeer peer;
    if (k.script) {
      k.script(peer);
      peer.Start();
    }
    const auto start = std::chrono::steady_clock::now();
    TRun r = RunQvmail(ScriptedSend(peer.Port(), k.extra));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(r.Status, k.status) << r.Err;
    const auto lines = Lines(r.Err);
    ASSERT_EQ(lines.size(), 1u) << r.Err;
    EXPECT_EQ(lines[0].rfind(k.line, 0), 0u) << lines[0];
    EXPECT_EQ(r.Err.find("sent"), std::string::npos) << r.Err;
    if (k.script) peer.Finish();
  }
}
