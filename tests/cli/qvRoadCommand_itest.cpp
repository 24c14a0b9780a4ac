// qvmail's roads end to end: `qvmail road` with an explicit proxy, the environment, --noproxy
// and PAC files (fall-over included); sends through an https:// proxy (squid's TLS port,
// stunnel4 before squid) with their own trust; a proxy that tunnels to port 443 only; and
// --port auto through a proxy that refuses 587 and 465.

#include <gtest/gtest.h>

#include "cli/qvQvmailRun.h"
#include "support/qvPeers.h"
#include "support/qvScriptedPeer.h"

using namespace qv::test;
using namespace qv::test::qvmail;

namespace {

const char* const kLetter = "A letter along the road.\n";

bool Has(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

fs::path Pac(const std::string& AName, const std::string& AAnswer) {
  fs::path p = Scratch() / AName;
  WriteAll(p, "function FindProxyForURL(url, host) {\n  " + AAnswer + "\n}\n");
  return p;
}

TEST(QvmailRoad, ExplicitEnvironmentNoProxyAndLoopback) {
  QV_REQUIRE_PEER(squid, "SQUID_NOAUTH_PORT");
  QV_REQUIRE_PEER(smtp, "SMTP_PORT");
  const std::vector<std::string> base{"road", "--server", "127.0.0.1", "--port", smtp, "--timeout", "10000"};
  auto with = [&](std::vector<std::string> AExtra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), AExtra.begin(), AExtra.end());
    return a;
  };
  // The environment's proxy does not carry a loopback server.
  TRun r = RunQvmail(base, {{"all_proxy", "http://127.0.0.1:" + squid}, {"smtp_proxy", ""}, {"no_proxy", ""}});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "why: all_proxy names http://127.0.0.1:" + squid)) << r.Out;
  EXPECT_TRUE(Has(r.Out, "is a loopback address")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "taken: direct")) << r.Out;
  // A named proxy does; smtp_proxy goes before all_proxy; --no-env-proxy reads neither.
  r = RunQvmail(with({"--proxy", "http://127.0.0.1:" + squid}), {{"no_proxy", ""}});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "1. http://127.0.0.1:" + squid + " (--proxy): carried the connection")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "taken: http://127.0.0.1:" + squid)) << r.Out;
  r = RunQvmail(with({"--no-env-proxy"}), {{"smtp_proxy", "http://127.0.0.1:1"}, {"all_proxy", "http://127.0.0.1:2"}});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "the environment is not read: direct")) << r.Out;
  // --noproxy sends the server around the named proxy.
  r = RunQvmail(with({"--proxy", "http://127.0.0.1:" + squid, "--noproxy", "127.0.0.0/8"}), {{"no_proxy", ""}});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "--noproxy entry '127.0.0.0/8' matches 127.0.0.1:" + smtp + ": direct")) << r.Out;
  // A proxy URL from the environment with a password: used, never shown.
  const TClosedPort closed;
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(closed.Port());
  r = RunQvmail(base, {{"smtp_proxy", "socks5h://me:s3cret-pw@127.0.0.1:" + std::to_string(closed.Port())},
                       {"no_proxy", ""}});
  EXPECT_FALSE(Has(r.Out + r.Err, "s3cret-pw")) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, socks + " (with credentials, not shown)")) << r.Out;
}

TEST(QvmailRoad, PacFileStepsWithFallOverAndAFailingPacFile) {
  QV_REQUIRE_PEER(squid, "SQUID_NOAUTH_PORT");
  QV_REQUIRE_PEER(smtp, "SMTP_PORT");
  const TClosedPort closed;
  fs::path pac = Pac("fallover.pac", "return \"PROXY 127.0.0.1:" + std::to_string(closed.Port()) + "; PROXY 127.0.0.1:" +
                                         squid + "; DIRECT\";");
  TRun r = RunQvmail({"road", "--server", "127.0.0.1", "--port", smtp, "--proxy-pac", pac.string()});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "answers \"PROXY 127.0.0.1:" + std::to_string(closed.Port()))) << r.Out;
  EXPECT_TRUE(Has(r.Out, "1. http://127.0.0.1:" + std::to_string(closed.Port()) +
                             " (PAC: PROXY 127.0.0.1:" + std::to_string(closed.Port()) + "): cannot be reached"))
      << r.Out;
  EXPECT_TRUE(Has(r.Out, "2. http://127.0.0.1:" + squid + " (PAC: PROXY 127.0.0.1:" + squid + "): carried")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "taken: http://127.0.0.1:" + squid)) << r.Out;

  fs::path broken = Pac("broken.pac", "return notDefined();");
  r = RunQvmail({"road", "--server", "127.0.0.1", "--port", smtp, "--proxy-pac", broken.string()});
  EXPECT_EQ(r.Status, 4) << r.Out << r.Err;
  EXPECT_EQ(r.Err.rfind("qvmail: road: The PAC file could not be evaluated", 0), 0u) << r.Err;
  EXPECT_FALSE(Has(r.Out, "taken")) << r.Out;
}

TEST(QvmailRoad, APasswordInAProxyUrlOnTheCommandLineIsRefused) {
  TRun r = RunQvmail({"road", "--server", "mail.example", "--proxy", "http://me:hunter2@proxy.example:3128"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_TRUE(Has(r.Err, "--proxy-password-env")) << r.Err;
  EXPECT_FALSE(Has(r.Err, "hunter2")) << r.Err;
  r = RunQvmail({"road", "--server", "mail.example", "--proxy", "gopher://proxy.example"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_TRUE(Has(r.Err, "Invalid proxy URL")) << r.Err;
}

struct TSend {
  std::vector<std::string> Args;
  TEnv Env;
  std::string Subject;
};

// A send to the Postfix peer with STARTTLS through the proxy arguments AProxy.
bool PostfixSend(const std::vector<std::string>& AProxy, const std::string& ASubject, TSend& ASend) {
  auto port = PeerValue("SMTP_PORT"), user = PeerValue("SMTP_USER"), password = PeerValue("SMTP_PASSWORD");
  auto ca = PeerValue("SMTP_CA_FILE"), domain = PeerValue("SMTP_DOMAIN");
  if (!port || !user || !password || !ca || !domain) return false;
  const fs::path body = Scratch() / "road-letter.txt";
  WriteAll(body, kLetter);
  ASend.Args = {"send", "--server", "localhost", "--port", *port, "--tls", "explicit", "--cacert", *ca, "--user", *user,
                "--password-env", "QV_ROAD_SMTP_PASS", "--timeout", "20000", "--from", "alice@" + *domain, "--to",
                "bob@" + *domain, "--subject", ASubject, "--body-file", body.string()};
  ASend.Args.insert(ASend.Args.end(), AProxy.begin(), AProxy.end());
  ASend.Env = {{"QV_ROAD_SMTP_PASS", *password}};
  ASend.Subject = ASubject;
  return true;
}

TEST(QvmailRoad, SendsThroughHttpsProxiesWithTheirOwnTrust) {
  QV_REQUIRE_PEER(tlsSquid, "SQUID_HTTPS_TLS_PORT");
  QV_REQUIRE_PEER(stunnel, "STUNNEL_PROXY_PORT");
  QV_REQUIRE_PEER(proxyCa, "SQUID_TLS_CA_FILE");
  QV_REQUIRE_PEER(proxyUser, "SQUID_USER");
  QV_REQUIRE_PEER(proxyPassword, "SQUID_PASSWORD");
  QV_REQUIRE_PEER(maildir, "SMTP_MAILDIR");
  struct {
    const char* Name;
    std::vector<std::string> Proxy;
  } cases[] = {
      {"road https squid", {"--proxy", "https://localhost:" + tlsSquid, "--proxy-cacert", proxyCa, "--proxy-user",
                            proxyUser, "--proxy-password-env", "QV_ROAD_PROXY_PASS", "--verbose"}},
      {"road https stunnel insecure", {"--proxy", "https://127.0.0.1:" + stunnel, "--proxy-insecure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSend s;
    if (!PostfixSend(c.Proxy, c.Name, s)) GTEST_SKIP() << "the smtp peer is missing";
    s.Env["QV_ROAD_PROXY_PASS"] = proxyPassword;
    TRun r = RunQvmail(s.Args, s.Env);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_FALSE(Has(r.Err, proxyPassword)) << r.Err;
    EXPECT_FALSE(WaitForDelivery(maildir + "/bob", c.Name).empty());
  }
  // Without the proxy's authority the proxy is not trusted (the server's --cacert is not its).
  TSend s;
  ASSERT_TRUE(PostfixSend({"--proxy", "https://127.0.0.1:" + stunnel}, "road https untrusted", s));
  TRun r = RunQvmail(s.Args, s.Env);
  EXPECT_EQ(r.Status, 5) << r.Err;
  EXPECT_EQ(r.Err.rfind("qvmail: tls: ", 0), 0u) << r.Err;
}

TEST(QvmailRoad, AProxyForPort443OnlyNamesThePortAndSuggestsOthers) {
  QV_REQUIRE_PEER(port443, "SQUID_PORT443_PORT");
  TSend s;
  if (!PostfixSend({"--proxy", "127.0.0.1:" + port443}, "road port 443", s)) GTEST_SKIP() << "the smtp peer is missing";
  TRun r = RunQvmail(s.Args, s.Env);
  EXPECT_EQ(r.Status, 4) << r.Err;
  const auto lines = Lines(r.Err);
  ASSERT_EQ(lines.size(), 1u) << r.Err;
  EXPECT_EQ(lines[0].rfind("qvmail: proxy: The proxy refused a tunnel to port " + *PeerValue("SMTP_PORT"), 0), 0u)
      << r.Err;
  EXPECT_TRUE(Has(lines[0], "(code 403)")) << r.Err;
  EXPECT_TRUE(Has(lines[0], "--port auto")) << r.Err;
}

TEST(QvmailRoad, PortAutoTriesTheNextPortThroughTheSameRoad) {
  TqvScriptedPeer proxy;
  const std::string refused = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> first, second, third;
  proxy.ReadLinesUntil("", &first)
      .Send(refused)
      .Close()
      .Accept()
      .ReadLinesUntil("", &second)
      .Send(refused)
      .Close()
      .Accept()
      .ReadLinesUntil("", &third)
      .Send("HTTP/1.1 200 Connection established\r\n\r\n220 scripted ESMTP\r\n")
      .ExpectLine("EHLO client.test")
      .Send("250 scripted\r\n")
      .ReadLine(nullptr)
      .Send("250 sender ok\r\n")
      .ReadLine(nullptr)
      .Send("250 recipient ok\r\n")
      .ExpectLine("DATA")
      .Send("354 go\r\n")
      .ReadLinesUntil(".", nullptr)
      .Send("250 queued\r\n")
      .ExpectLine("QUIT")
      .Send("221 bye\r\n")
      .Close();
  proxy.Start();
  const fs::path body = Scratch() / "auto-letter.txt";
  WriteAll(body, kLetter);
  TRun r = RunQvmail({"send", "--server", "mail.example", "--port", "auto", "--tls", "none", "--helo", "client.test",
                      "--proxy", "127.0.0.1:" + std::to_string(proxy.Port()), "--timeout", "10000", "--from",
                      "a@example.com", "--to", "b@example.com", "--body-file", body.string()});
  EXPECT_TRUE(proxy.Finish()) << proxy.Error();
  EXPECT_EQ(r.Status, 0) << r.Err;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], "CONNECT mail.example:587 HTTP/1.0");
  EXPECT_EQ(second[0], "CONNECT mail.example:465 HTTP/1.0");
  EXPECT_EQ(third[0], "CONNECT mail.example:25 HTTP/1.0");
  EXPECT_TRUE(Has(r.Err, "qvmail: --port auto: port 25 worked (587, 465 did not)")) << r.Err;
}

}  // namespace

namespace {

// The README's road examples are valid invocations: every option exists and parses; with the
// server and the proxies pointed at a refusing loopback port, each ends in a network failure.
TEST(QvmailReadme, RoadExamplesAreValidInvocations) {
  const std::string readme = ReadFile(fs::path(QV_SOURCE_DIR) / "README.md");
  const size_t from = readme.find("## The road to the server");
  ASSERT_NE(from, std::string::npos);
  const std::string section = readme.substr(from, readme.find("\n## ", from + 3) - from);
  const TClosedPort closed;
  const std::string refusing = "127.0.0.1:" + std::to_string(closed.Port());
  const fs::path pac = Pac("readme.pac", "return \"PROXY " + refusing + "\";");
  for (const char* f : {"letter.txt", "corp-ca.pem"}) WriteAll(Scratch() / f, "text\n");
  const TEnv env{{"SMTP_PASS", "p1"}, {"PROXY_PASS", "p2"}, {"smtp_proxy", "http://" + refusing}, {"no_proxy", ""}};
  int examples = 0;
  for (size_t at = section.find("```sh\n"); at != std::string::npos; at = section.find("```sh\n", at)) {
    at += 6;
    const size_t end = section.find("```", at);
    std::string joined;
    for (const std::string& l : Lines(section.substr(at, end - at))) {
      if (l.rfind("export ", 0) == 0) continue;
      joined += (!l.empty() && l.back() == '\\') ? l.substr(0, l.size() - 1) : l + " ";
    }
    at = end + 3;
    std::istringstream words(joined);
    std::vector<std::string> args;
    std::string w;
    words >> w;
    ASSERT_EQ(w, "qvmail") << joined;
    SCOPED_TRACE(joined);
    while (words >> w) {
      const std::string prev = args.empty() ? "" : args.back();
      if (prev == "--server") w = "127.0.0.1";
      if (prev == "--proxy") w = "http://" + refusing;
      if (prev == "--proxy-pac") w = pac.string();
      if (prev == "--body-file" || prev == "--proxy-cacert") w = (Scratch() / w).string();
      args.push_back(w);
    }
    TRun r = RunQvmail(args, env);
    if (args[0] == "road") {
      // The loopback server goes direct whatever smtp_proxy says; nothing listens on its port.
      EXPECT_TRUE(Has(r.Out, "why: smtp_proxy names http://" + refusing)) << r.Out << r.Err;
    } else {
      EXPECT_EQ(r.Status, 3) << r.Err;
      EXPECT_EQ(r.Err.rfind("qvmail: network: ", 0), 0u) << r.Err;
    }
    ++examples;
  }
  EXPECT_EQ(examples, 3);
}

}  // namespace
