// Roads against real peers: HTTPS proxies (squid's https_port with Basic, stunnel4 in front of
// a plain squid) carrying plain SMTP, STARTTLS and implicit TLS to the Postfix peer (TLS
// inside TLS); the proxy's own trust; a road from the environment and one from a PAC file
// served over HTTP with fall-over; a squid that tunnels to port 443 only.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

#include "http/qvHttpProxy.h"
#include "mail/qvMailTestSupport.h"
#include "mail/qvSmtp.h"
#include "message/qvMailMessage.h"
#include "road/qvRoad.h"
#include "support/qvPeers.h"
#include "road/qvRoadTestSupport.h"
#include "support/qvScriptedPeer.h"

namespace qv {
namespace {

using test::TqvScriptedPeer;

using test::RefusingPort;

std::string WaitForDelivery(const std::string& AMaildir, const std::string& AMessageId) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& f : test::MaildirMessages(AMaildir)) {
      std::string m = test::ReadFile(f);
      if (m.find(AMessageId) != std::string::npos) return m;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

struct RoadFixture : ::testing::Test {
  TqvRoadConnector Road;
  TqvSmtp Smtp;
  std::map<std::string, std::string> Env;
  std::string Maildir, Domain;

  RoadFixture() {
    Road.Resolver().SetEnvironment([this](const std::string& AName) -> std::optional<std::string> {
      auto it = Env.find(AName);
      if (it == Env.end()) return std::nullopt;
      return it->second;
    });
    Road.HttpProxy().SetTimeOut(20000);
    Smtp.SetTimeOut(20000);
    Smtp.SetHostName("client.test");
  }
  // Prepares the SMTP client for the peer: TLS mode, its port, credentials and trust.
  bool PrepareSmtp(TqvClientTlsMode AMode) {
    auto user = test::PeerValue("SMTP_USER"), password = test::PeerValue("SMTP_PASSWORD");
    auto ca = test::PeerValue("SMTP_CA_FILE"), maildir = test::PeerValue("SMTP_MAILDIR");
    auto domain = test::PeerValue("SMTP_DOMAIN");
    auto port = test::PeerValue(AMode == ctImplicit ? "SMTPS_PORT" : "SMTP_PORT");
    if (!user || !password || !ca || !maildir || !domain || !port) return false;
    Smtp.SetServer("localhost");
    Smtp.SetPort(std::stoi(*port));
    Smtp.SetUseTLS(AMode);
    Smtp.SetCAFile(*ca);
    Smtp.SetUserName(*user);
    Smtp.SetPassword(*password);
    Maildir = *maildir;
    Domain = *domain;
    return true;
  }
  // Resolves the road to the SMTP peer, opens along it, sends one message and checks that it
  // arrived. Returns the road.
  TqvRoad SendAlongTheRoad(const std::string& AName) {
    TqvRoad r = Road.Resolver().Resolve(Smtp.Server(), Smtp.Port(), Smtp.UseTLS() == ctImplicit);
    Road.Open(Smtp, r);
    TqvMailMessage m;
    m.BuildMessage("Along the road: " + AName + "\r\n");
    m.From().SetFullAddress("Alice <alice@" + Domain + ">");
    m.ToList().Add("Bob <bob@" + Domain + ">");
    m.SetSubject("Road " + AName);
    Smtp.Send(&m);
    Smtp.Close();
    EXPECT_FALSE(WaitForDelivery(Maildir + "/bob", m.MessageID()).empty()) << "no delivery of " << AName;
    return r;
  }
};

#define QV_REQUIRE_SMTP(MODE)                                                         \
  do {                                                                                \
    if (!PrepareSmtp(MODE)) {                                                         \
      if (test::InCi()) FAIL() << "the smtp peer is missing";                         \
      GTEST_SKIP() << "the smtp peer is missing (run ./test.sh)";                     \
    }                                                                                 \
  } while (0)

struct HttpsCase {
  const char* Name;
  const char* PortKey;
  bool Basic;
  TqvClientTlsMode Mode;
};

class HttpsProxy : public RoadFixture, public ::testing::WithParamInterface<HttpsCase> {};

TEST_P(HttpsProxy, CarriesSmtpInsideItsTlsSession) {
  const HttpsCase& k = GetParam();
  QV_REQUIRE_PEER(port, k.PortKey);
  QV_REQUIRE_PEER(proxyCa, "SQUID_TLS_CA_FILE");
  QV_REQUIRE_PEER(user, "SQUID_USER");
  QV_REQUIRE_PEER(password, "SQUID_PASSWORD");
  QV_REQUIRE_SMTP(k.Mode);
  // The proxy by name (SNI and the name check for "localhost").
  Road.Resolver().SetProxyUrl("https://localhost:" + port);
  if (k.Basic) Road.SetProxyCredentials(user, password);
  Road.SetProxyCAFile(proxyCa);
  int tlsReplies = 0;
  Road.HttpProxy().SetOnReceiveResponse([&](TqvObject*, const std::string&, int, TqvStringList&, TqvStringList&) {
    ++tlsReplies;
  });
  TqvRoad r = SendAlongTheRoad(k.Name);
  EXPECT_EQ(r.Taken, 0);
  EXPECT_EQ(Road.HttpProxy().StatusCode(), 200);
  EXPECT_EQ(tlsReplies, k.Basic ? 2 : 1);  // Basic: the 407, then the 200
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HttpsProxy,
    ::testing::Values(HttpsCase{"squid_https_basic_starttls", "SQUID_HTTPS_TLS_PORT", true, ctExplicit},
                      HttpsCase{"squid_https_basic_implicit", "SQUID_HTTPS_TLS_PORT", true, ctImplicit},
                      HttpsCase{"squid_https_basic_plain", "SQUID_HTTPS_TLS_PORT", true, ctNone},
                      HttpsCase{"stunnel_squid_starttls", "STUNNEL_PROXY_PORT", false, ctExplicit},
                      HttpsCase{"stunnel_squid_implicit", "STUNNEL_PROXY_PORT", false, ctImplicit}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(RoadFixture, TheProxysTrustIsItsOwn) {
  QV_REQUIRE_PEER(port, "STUNNEL_PROXY_PORT");
  QV_REQUIRE_SMTP(ctImplicit);
  // The server's authority (Smtp's CAFile) does not vouch for the proxy.
  Road.Resolver().SetProxyUrl("https://127.0.0.1:" + port);
  TqvRoad r = Road.Resolver().Resolve(Smtp.Server(), Smtp.Port(), true);
  try {
    Road.Open(Smtp, r);
    FAIL() << "the proxy's certificate was taken on the server's trust";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode()) & 0xFFFF0000u, 0x800B0000u) << e.what();
  }
  EXPECT_FALSE(Smtp.Active());
  // --proxy-insecure turns the proxy's checks off, and only those.
  Road.SetProxyInsecure(true);
  SendAlongTheRoad("stunnel_insecure");
}

TEST_F(RoadFixture, EnvironmentRoadThroughSquidWithCredentialsInTheUrl) {
  // The Basic squid of the https peer (its plain port): no other test logs in there with a
  // wrong password at the same time (squid checks one user's logins in one queue).
  QV_REQUIRE_PEER(port, "SQUID_HTTPS_PORT");
  QV_REQUIRE_PEER(user, "SQUID_USER");
  QV_REQUIRE_PEER(password, "SQUID_PASSWORD");
  QV_REQUIRE_SMTP(ctExplicit);
  Env["smtp_proxy"] = "http://" + user + ":" + password + "@127.0.0.1:" + port;
  Road.Resolver().SetProxyLoopback(true);
  std::vector<std::string> trace;
  Road.SetOnTrace([&](const std::string& ALine) { trace.push_back(ALine); });
  TqvRoad r = SendAlongTheRoad("env_smtp_proxy");
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Source, "smtp_proxy");
  EXPECT_EQ(Road.HttpProxy().StatusCode(), 200);
  for (const auto& line : r.Trace) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(RoadFixture, PacFromAnHttpServerFallsOverToTheNextProxy) {
  QV_REQUIRE_PEER(port, "SQUID_NOAUTH_PORT");
  QV_REQUIRE_SMTP(ctExplicit);
  const std::string pac = "function FindProxyForURL(url, host) {\n"
                          "  if (url.substring(0, 7) != \"smtp://\") return \"BAD\";\n"
                          "  return \"PROXY 127.0.0.1:" + std::to_string(RefusingPort()) + "; PROXY 127.0.0.1:" + port +
                          "; DIRECT\";\n}\n";
  TqvScriptedPeer http;
  http.ReadLinesUntil("", nullptr)
      .Send("HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
            std::to_string(pac.size()) + "\r\n\r\n" + pac)
      .Close();
  http.Start();
  Road.Resolver().SetPacSource("http://127.0.0.1:" + std::to_string(http.Port()) + "/proxy.pac");
  TqvRoad r = SendAlongTheRoad("pac_fallover");
  EXPECT_TRUE(http.Finish()) << http.Error();
  ASSERT_EQ(r.Steps.size(), 3u);
  EXPECT_EQ(r.Taken, 1);
  EXPECT_NE(r.Steps[0].Outcome.find("cannot be reached"), std::string::npos) << r.Steps[0].Outcome;
  EXPECT_EQ(r.Steps[1].Outcome, "carried the connection");
}

TEST_F(RoadFixture, AProxyForPort443OnlySaysItRefusedThePort) {
  QV_REQUIRE_PEER(port, "SQUID_PORT443_PORT");
  QV_REQUIRE_SMTP(ctExplicit);
  Road.Resolver().SetProxyUrl("127.0.0.1:" + port);
  TqvRoad r = Road.Resolver().Resolve(Smtp.Server(), Smtp.Port(), false);
  try {
    Road.Open(Smtp, r);
    FAIL() << "the tunnel stood";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 403);
    EXPECT_EQ(std::string(e.what()).rfind("The proxy refused a tunnel to port " + std::to_string(Smtp.Port()), 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// WPAD by DNS against dnsmasq: wpad.a.corp.test.qv does not exist, wpad.corp.test.qv is
// 127.0.0.1, where a local HTTP server serves wpad.dat; its answer then makes the road.
TEST(WpadRoad, FindsThePacFileByDnsAndFollowsIt) {
  QV_REQUIRE_PEER(dns, "DNS_PORT");
  QV_REQUIRE_PEER(squid, "SQUID_NOAUTH_PORT");
  const std::string pac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" + squid + "\"; }";
  TqvScriptedPeer http;
  std::vector<std::string> request;
  http.ReadLinesUntil("", &request)
      .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pac.size()) + "\r\nConnection: close\r\n\r\n" + pac)
      .Close();
  http.Start();
  TqvRoadResolver resolver;
  resolver.SetPacSource("auto");
  resolver.SetPacTimeOut(5000);
  resolver.Wpad().DnsServer = "127.0.0.1";
  resolver.Wpad().DnsPort = std::stoi(dns);
  resolver.Wpad().Domains = {"a.corp.test.qv"};
  resolver.Wpad().HttpPort = http.Port();
  TqvRoad r = resolver.Resolve("mail.example", 587, false);
  EXPECT_TRUE(http.Finish()) << http.Error();
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Proxy.Text(), "http://127.0.0.1:" + squid);
  ASSERT_GE(r.Trace.size(), 3u);
  EXPECT_EQ(r.Trace[0].rfind("WPAD: wpad.a.corp.test.qv: ", 0), 0u) << r.Trace[0];
  EXPECT_EQ(r.Trace[1], "WPAD: wpad.corp.test.qv is 127.0.0.1; http://wpad.corp.test.qv:" + std::to_string(http.Port()) +
                            "/wpad.dat fetched");
  ASSERT_GE(request.size(), 2u);
  EXPECT_EQ(request[0], "GET /wpad.dat HTTP/1.0");
  EXPECT_EQ(request[1], "Host: wpad.corp.test.qv:" + std::to_string(http.Port()));
  // A zone without a WPAD server: an error, never a silent direct road.
  resolver.Wpad().Domains = {"nowpad.test.qv"};
  EXPECT_THROW(resolver.Resolve("mail.example", 587, false), EqvRoadError);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The connection-bound schemes inside the proxy's TLS session: the checked NTLM squid and the
// Negotiate squid (with the loopback KDC) on their TLS ports.
TEST_F(RoadFixture, NtlmAndNegotiateInsideTheProxysTls) {
  QV_REQUIRE_PEER(ntlm, "SQUID_NTLM_CHECKED_TLS_PORT");
  QV_REQUIRE_PEER(proxyCa, "SQUID_TLS_CA_FILE");
  QV_REQUIRE_PEER(user, "SQUID_USER");
  QV_REQUIRE_PEER(password, "SQUID_PASSWORD");
  QV_REQUIRE_SMTP(ctExplicit);
  Road.SetProxyCAFile(proxyCa);
  Road.Resolver().SetProxyUrl("https://localhost:" + ntlm);
  Road.SetProxyCredentials(user, password);
  int replies = 0;
  Road.HttpProxy().SetOnReceiveResponse([&](TqvObject*, const std::string&, int, TqvStringList&, TqvStringList&) {
    ++replies;
  });
  SendAlongTheRoad("ntlm_over_tls");
  EXPECT_EQ(replies, 3);  // 407 NTLM, 407 with the challenge, 200
  // A wrong password is refused with the proxy's 407, not mistaken for a broken road.
  TqvSmtp other;
  other.SetServer(Smtp.Server());
  other.SetPort(Smtp.Port());
  other.SetTimeOut(20000);
  Road.SetProxyCredentials(user, password + "-wrong");
  TqvRoad r = Road.Resolver().Resolve(Smtp.Server(), Smtp.Port(), false);
  try {
    Road.Open(other, r);
    FAIL() << "the wrong password was taken";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 407);
  }

  auto negotiate = test::PeerValue("SQUID_NEGOTIATE_TLS_PORT");
  auto config = test::PeerValue("QV_KRB5_CONFIG"), ku = test::PeerValue("QV_KRB5_USER");
  auto kw = test::PeerValue("QV_KRB5_PASSWORD");
  if (!negotiate || !config || !ku || !kw) {
    if (test::InCi()) FAIL() << "the Negotiate squid or the KDC is missing";
    return;
  }
  setenv("KRB5_CONFIG", config->c_str(), 1);
  const std::string ccache = std::string(::testing::TempDir()) + "qv-road-ccache-" + std::to_string(getpid());
  setenv("KRB5CCNAME", ("FILE:" + ccache).c_str(), 1);
  Road.Resolver().SetProxyUrl("https://localhost:" + *negotiate);  // the service is HTTP/localhost
  Road.SetProxyCredentials(*ku, *kw);
  replies = 0;
  SendAlongTheRoad("negotiate_over_tls");
  EXPECT_GE(replies, 2);
  std::remove(ccache.c_str());
}

}  // namespace
}  // namespace qv
