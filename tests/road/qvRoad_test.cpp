#include "road/qvRoad.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>

#include "http/qvHttpProxy.h"
#include "road/qvPac.h"
#include "road/qvWpad.h"
#include "road/qvRoadTestSupport.h"
#include "support/qvScriptedPeer.h"
#include "support/qvSocketErrors.h"
#include "tcp/qvTcpClient.h"

namespace qv {
namespace {

using test::TqvScriptedPeer;

using test::RefusingPort;

using test::SocketErrorCode;

// ---- proxy URLs ----

struct UrlCase {
  const char* Text;
  TqvRoadKind Kind;
  const char* Host;
  int Port;
  const char* User;
  const char* Password;
};

TEST(ProxyUrl, ReadsEveryKindWithDefaultsAndDecodedCredentials) {
  const UrlCase cases[] = {
      {"proxy.corp:3128", rkHttp, "proxy.corp", 3128, "", ""},
      {"proxy.corp", rkHttp, "proxy.corp", 1080, "", ""},
      {"HTTP://Proxy:8080/", rkHttp, "Proxy", 8080, "", ""},
      {"https://secure.corp", rkHttps, "secure.corp", 443, "", ""},
      {"socks4://s:1081", rkSocks4, "s", 1081, "", ""},
      {"socks4a://s", rkSocks4a, "s", 1080, "", ""},
      {"socks://s:9", rkSocks4, "s", 9, "", ""},
      {"socks5://me@s:1", rkSocks5, "s", 1, "me", ""},
      {"socks5h://[::1]:1080", rkSocks5h, "::1", 1080, "", ""},
      {"http://u%40corp:p%3Aw%25@h:3128", rkHttp, "h", 3128, "u@corp", "p:w%"},
      {"http://DOM%5Cuser:@h:1", rkHttp, "h", 1, "DOM\\user", ""},
      {"  http://10.0.0.1:8080  ", rkHttp, "10.0.0.1", 8080, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TqvProxyUrl u = TqvProxyUrl::Parse(c.Text);
    EXPECT_EQ(u.Kind, c.Kind);
    EXPECT_EQ(u.Host, c.Host);
    EXPECT_EQ(u.Port, c.Port);
    EXPECT_EQ(u.UserName, c.User);
    EXPECT_EQ(u.Password, c.Password);
  }
}

TEST(ProxyUrl, RefusesWhatNamesNoProxy) {
  for (const char* bad : {"", "ftp://h:21", "http://:80", "http://h:0", "http://h:65536", "http://h:x",
                          "http://h/path", "http://u%4@h", "http://u%zz@h", "http://h\r\nX: y", "http://[::1",
                          "http://u%0A@h", "http://h:"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SocketErrorCode([&] { TqvProxyUrl::Parse(bad); }), qvErrRoadBadProxyUrl);
  }
}

TEST(ProxyUrl, TextNeverShowsCredentials) {
  TqvProxyUrl u = TqvProxyUrl::Parse("socks5h://me:s3cret@[fe80::1]:1080");
  EXPECT_EQ(u.Text(), "socks5h://[fe80::1]:1080");
  EXPECT_TRUE(u.HasCredentials());
  std::string message;
  SocketErrorCode([&] { TqvProxyUrl::Parse("gopher://me:s3cret@h"); }, &message);
  EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
}

// ---- no_proxy ----

TEST(NoProxy, MatchesNamesSuffixesAddressesRangesAndPorts) {
  TqvNoProxyList list(".corp.example, intranet  10.0.0.0/8,192.168.1.7, [fd00::]/8 ,::2, mail.test:25, *.wild.test");
  struct {
    const char* Host;
    int Port;
    const char* Entry;
  } cases[] = {
      {"corp.example", 25, ".corp.example"},
      {"a.b.corp.example", 25, ".corp.example"},
      {"A.CORP.EXAMPLE.", 25, ".corp.example"},
      {"xcorp.example", 25, ""},
      {"intranet", 587, "intranet"},
      {"www.intranet", 587, "intranet"},
      {"intranet.other", 587, ""},
      {"10.1.2.3", 25, "10.0.0.0/8"},
      {"11.1.2.3", 25, ""},
      {"192.168.1.7", 465, "192.168.1.7"},
      {"192.168.1.8", 465, ""},
      {"fd12::1", 25, "[fd00::]/8"},
      {"[fd12::1]", 25, "[fd00::]/8"},
      {"fe80::1", 25, ""},
      {"::2", 25, "::2"},
      {"mail.test", 25, "mail.test:25"},
      {"mail.test", 587, ""},
      {"x.wild.test", 25, "*.wild.test"},
      {"wild.test", 25, "*.wild.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(list.Match(c.Host, c.Port), c.Entry);
  }
}

TEST(NoProxy, StarMatchesAllAndGarbageIsIgnored) {
  EXPECT_TRUE(TqvNoProxyList("*").Matches("anything.example", 25));
  TqvNoProxyList junk("10.0.0.0/99, ., host:notaport, , ");
  EXPECT_TRUE(junk.Empty());
  EXPECT_FALSE(junk.Matches("10.0.0.1", 25));
  // A name entry never matches an address, nor an address entry a name.
  EXPECT_FALSE(TqvNoProxyList("example").Matches("10.0.0.1", 25));
  EXPECT_FALSE(TqvNoProxyList("10.0.0.1").Matches("host10.0.0.1", 25));
}

TEST(NoProxy, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST.", "a.localhost", "127.0.0.1", "127.9.8.7", "::1", "[::1]",
                        "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"localhost.example", "128.0.0.1", "::2", "mail.example"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

// ---- the resolver ----

struct ResolverFixture : ::testing::Test {
  std::map<std::string, std::string> Env;
  TqvRoadResolver Resolver;
  ResolverFixture() {
    Resolver.SetEnvironment([this](const std::string& AName) -> std::optional<std::string> {
      auto it = Env.find(AName);
      if (it == Env.end()) return std::nullopt;
      return it->second;
    });
  }
  // The steps as "kind://host:port <- source".
  std::vector<std::string> Steps(const std::string& AHost, int APort, bool AImplicit = false) {
    std::vector<std::string> out;
    for (const auto& s : Resolver.Resolve(AHost, APort, AImplicit).Steps) out.push_back(s.Proxy.Text() + " <- " + s.Source);
    return out;
  }
  using V = std::vector<std::string>;
};

TEST_F(ResolverFixture, EnvironmentVariablesInCurlsOrder) {
  EXPECT_EQ(Steps("mail.example", 25), (V{"direct <- no proxy"}));
  Env["HTTP_PROXY"] = "http://never:1";
  Env["http_proxy"] = "http://never:2";
  EXPECT_EQ(Steps("mail.example", 25), (V{"direct <- no proxy"}));
  Env["ALL_PROXY"] = "socks5h://all-upper:1080";
  EXPECT_EQ(Steps("mail.example", 25), (V{"socks5h://all-upper:1080 <- ALL_PROXY"}));
  Env["all_proxy"] = "socks5://all-lower:1080";
  EXPECT_EQ(Steps("mail.example", 25), (V{"socks5://all-lower:1080 <- all_proxy"}));
  Env["SMTP_PROXY"] = "http://smtp-upper:3128";
  EXPECT_EQ(Steps("mail.example", 25), (V{"http://smtp-upper:3128 <- SMTP_PROXY"}));
  Env["smtp_proxy"] = "http://smtp-lower:3128";
  EXPECT_EQ(Steps("mail.example", 587), (V{"http://smtp-lower:3128 <- smtp_proxy"}));
  // Implicit TLS reads smtps_proxy, and falls back to all_proxy rather than smtp_proxy.
  EXPECT_EQ(Steps("mail.example", 465, true), (V{"socks5://all-lower:1080 <- all_proxy"}));
  Env["smtps_proxy"] = "https://smtps:443";
  EXPECT_EQ(Steps("mail.example", 465, true), (V{"https://smtps:443 <- smtps_proxy"}));
  // An empty variable counts as unset.
  Env["smtp_proxy"] = "";
  EXPECT_EQ(Steps("mail.example", 25), (V{"http://smtp-upper:3128 <- SMTP_PROXY"}));
  Resolver.SetUseEnvironment(false);
  EXPECT_EQ(Steps("mail.example", 25), (V{"direct <- no proxy"}));
}

TEST_F(ResolverFixture, NoProxyAndLoopback) {
  Env["all_proxy"] = "http://p:3128";
  Env["no_proxy"] = ".corp";
  Env["NO_PROXY"] = "*";
  EXPECT_EQ(Steps("mail.corp", 25), (V{"direct <- no_proxy '.corp'"}));
  EXPECT_EQ(Steps("mail.example", 25), (V{"http://p:3128 <- all_proxy"}));
  // Loopback goes direct, unless the caller lets the proxy carry it.
  EXPECT_EQ(Steps("127.0.0.1", 25), (V{"direct <- loopback"}));
  EXPECT_EQ(Steps("localhost", 25), (V{"direct <- loopback"}));
  Resolver.SetProxyLoopback(true);
  EXPECT_EQ(Steps("127.0.0.1", 25), (V{"http://p:3128 <- all_proxy"}));
  // --noproxy replaces the environment's list (also with an empty one).
  Resolver.SetNoProxy(std::string("mail.example"));
  EXPECT_EQ(Steps("mail.example", 25), (V{"direct <- --noproxy 'mail.example'"}));
  EXPECT_EQ(Steps("mail.corp", 25), (V{"http://p:3128 <- all_proxy"}));
  Resolver.SetNoProxy(std::string());
  EXPECT_EQ(Steps("mail.corp", 25), (V{"http://p:3128 <- all_proxy"}));
}

TEST_F(ResolverFixture, ExplicitProxyWinsAndStillHonoursNoProxy) {
  Env["smtp_proxy"] = "http://env:1";
  Env["no_proxy"] = "skip.example";
  Resolver.SetProxyUrl("socks5h://me:pw@explicit:1080");
  EXPECT_EQ(Steps("mail.example", 25), (V{"socks5h://explicit:1080 <- --proxy"}));
  EXPECT_EQ(Steps("skip.example", 25), (V{"direct <- no_proxy 'skip.example'"}));
  // A named proxy carries loopback too.
  EXPECT_EQ(Steps("127.0.0.1", 25), (V{"socks5h://explicit:1080 <- --proxy"}));
  TqvRoad r = Resolver.Resolve("mail.example", 25, false);
  for (const auto& line : r.Trace) EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  EXPECT_EQ(r.Trace[0], "--proxy names socks5h://explicit:1080 (with credentials, not shown)");
}

TEST_F(ResolverFixture, ABadUrlNamesTheVariableNotItsSecret) {
  Env["smtp_proxy"] = "ftp://me:hidden@p";
  std::string message;
  EXPECT_EQ(SocketErrorCode([&] { Resolver.Resolve("mail.example", 25, false); }, &message), qvErrRoadBadProxyUrl);
  EXPECT_NE(message.find("smtp_proxy"), std::string::npos) << message;
  EXPECT_EQ(message.find("hidden"), std::string::npos) << message;
}

// ---- PAC ----

const char* const kPac = R"(
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (shExpMatch(url, "smtps://*")) return "HTTPS tls.proxy:443";
  if (dnsDomainIs(host, ".corp")) return "PROXY a.proxy:3128; SOCKS b.proxy:1080; DIRECT";
  if (host == "weird.x") return "PROXY nohostport; QUIC x:1; SOCKS5 c:1080";
  return "PROXY fallback:8080";
}
)";

TEST_F(ResolverFixture, PacAnswersInOrder) {
  Resolver.SetPacScript(kPac);
  Env["smtp_proxy"] = "http://env:1";  // a PAC file goes before the environment
  EXPECT_EQ(Steps("mail.corp", 25),
            (V{"http://a.proxy:3128 <- PAC: PROXY a.proxy:3128", "socks4://b.proxy:1080 <- PAC: SOCKS b.proxy:1080",
               "direct <- PAC: DIRECT"}));
  EXPECT_EQ(Steps("intranet", 25), (V{"direct <- PAC: DIRECT"}));
  EXPECT_EQ(Steps("mail.example", 465, true), (V{"https://tls.proxy:443 <- PAC: HTTPS tls.proxy:443"}));
  TqvRoad r = Resolver.Resolve("weird.x", 25, false);
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Proxy.Text(), "socks5h://c:1080");
  EXPECT_EQ(r.Trace[0], "PAC file the PAC script answers \"PROXY nohostport; QUIC x:1; SOCKS5 c:1080\" for smtp://weird.x:25");
  EXPECT_NE(r.Trace[1].find("PROXY nohostport"), std::string::npos);
  EXPECT_NE(r.Trace[2].find("QUIC x:1"), std::string::npos);
}

TEST_F(ResolverFixture, APacFileThatFailsIsAnErrorNeverDirect) {
  struct {
    const char* Script;
    int Code;
  } cases[] = {
      {"function FindProxyForURL(url, host) { return \"DIRECT\"", qvErrRoadPacFailed},
      {"function FindProxyForURL(url, host) { throw 'no'; }", qvErrRoadPacFailed},
      {"function FindProxyForURL(url, host) { return undefinedName.x; }", qvErrRoadPacFailed},
      {"var x = 1;", qvErrRoadPacFailed},
      {"function FindProxyForURL(url, host) { return \"\"; }", qvErrRoadPacAnswer},
      {"function FindProxyForURL(url, host) { return \"BOGUS x:1\"; }", qvErrRoadPacAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    Resolver.SetPacScript(c.Script);
    EXPECT_EQ(SocketErrorCode([&] { Resolver.Resolve("mail.example", 25, false); }), c.Code);
  }
  // The engine works again after a failure.
  Resolver.SetPacScript(kPac);
  EXPECT_EQ(Steps("x.corp", 25).size(), 3u);
}

TEST(Pac, AnswerEntriesAndTheirKinds) {
  std::vector<std::string> skipped;
  auto e = TqvPac::ParseAnswer(" PROXY a:1 ;HTTP b:2; HTTPS c:3;SOCKS d:4; SOCKS4 e:5; SOCKS5 [::1]:6; direct; "
                               "PROXY [::1]; PROXY f:1 extra;;",
                               &skipped);
  std::vector<std::string> got;
  for (const auto& x : e) got.push_back(x.Proxy.Text());
  EXPECT_EQ(got, (std::vector<std::string>{"http://a:1", "http://b:2", "https://c:3", "socks4://d:4", "socks4://e:5",
                                           "socks5h://[::1]:6", "direct"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"PROXY [::1]", "PROXY f:1 extra"}));
}

TEST(Pac, FetchesFromAFileAndOverHttp) {
  const std::string path = ::testing::TempDir() + "/road_test.pac";
  {
    std::ofstream out(path);
    out << kPac;
  }
  EXPECT_EQ(TqvPac::Fetch(path, 5000), kPac);
  EXPECT_EQ(TqvPac::Fetch("file://" + path, 5000), kPac);
  EXPECT_EQ(SocketErrorCode([&] { TqvPac::Fetch(path + ".missing", 5000); }), qvErrRoadPacFetch);

  TqvScriptedPeer peer;
  std::vector<std::string> request;
  peer.ReadLinesUntil("", &request)
      .Send("HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nTransfer-Encoding: chunked\r\n\r\n"
            "10\r\nfunction FindPro\r\n0\r\n\r\n")
      .Close();
  peer.Start();
  EXPECT_EQ(TqvPac::Fetch("http://127.0.0.1:" + std::to_string(peer.Port()) + "/wpad.dat", 5000), "function FindPro");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(request[0], "GET /wpad.dat HTTP/1.0");
  EXPECT_EQ(request[1], "Host: 127.0.0.1:" + std::to_string(peer.Port()));

  TqvScriptedPeer missing;
  missing.ReadLinesUntil("", nullptr).Send("HTTP/1.0 404 Not Found\r\n\r\ngone").Close();
  missing.Start();
  std::string message;
  EXPECT_EQ(SocketErrorCode([&] { TqvPac::Fetch("http://127.0.0.1:" + std::to_string(missing.Port()) + "/", 5000); },
                        &message),
            qvErrRoadPacFetch);
  EXPECT_NE(message.find("404"), std::string::npos) << message;
  EXPECT_TRUE(missing.Finish()) << missing.Error();
}

// ---- the connector ----

TEST(RoadConnector, FallsOverOnlyWhenAStepCannotBeReached) {
  TqvScriptedPeer proxy;
  proxy.ReadLinesUntil("", nullptr).Send("HTTP/1.1 200 Connection established\r\n\r\n220 through\r\n").ExpectClose();
  proxy.Start();
  TqvRoadConnector road;
  road.HttpProxy().SetTimeOut(5000);
  TqvRoad r;
  r.Steps.push_back({TqvProxyUrl::Parse("http://127.0.0.1:" + std::to_string(RefusingPort())), "PAC: PROXY a", {}});
  r.Steps.push_back({TqvProxyUrl::Parse("socks5://127.0.0.1:" + std::to_string(RefusingPort())), "PAC: SOCKS5 b", {}});
  r.Steps.push_back({TqvProxyUrl::Parse("http://127.0.0.1:" + std::to_string(proxy.Port())), "PAC: PROXY c", {}});
  r.Steps.push_back({TqvProxyUrl{}, "PAC: DIRECT", {}});
  std::vector<std::string> traced;
  road.SetOnTrace([&](const std::string& ALine) { traced.push_back(ALine); });
  TqvTcpClient client;
  client.SetServer("mail.example");
  client.SetPort(25);
  client.SetTimeOut(5000);
  road.Open(client, r);
  EXPECT_EQ(r.Taken, 2);
  EXPECT_EQ(client.Proxy(), &road.HttpProxy());
  EXPECT_TRUE(client.FirewallSettings().Server().empty());
  ASSERT_EQ(traced.size(), 3u);
  EXPECT_NE(traced[0].find("cannot be reached"), std::string::npos) << traced[0];
  EXPECT_NE(traced[0].find("10061"), std::string::npos) << traced[0];
  EXPECT_NE(traced[0].find("trying the next step"), std::string::npos) << traced[0];
  EXPECT_NE(traced[1].find("socks5://"), std::string::npos) << traced[1];
  EXPECT_EQ(traced[2], "3. http://127.0.0.1:" + std::to_string(proxy.Port()) + " (PAC: PROXY c): carried the connection");
  EXPECT_EQ(r.Steps[3].Outcome, "");
  client.Close();
  EXPECT_TRUE(proxy.Finish()) << proxy.Error();
}

TEST(RoadConnector, AProxyThatRefusesEndsTheRoadAndTheErrorNamesThePort) {
  TqvScriptedPeer proxy;
  proxy.ReadLinesUntil("", nullptr)
      .Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied")
      .Close();
  proxy.Start();
  TqvRoadConnector road;
  TqvRoad r;
  r.Steps.push_back({TqvProxyUrl::Parse("http://127.0.0.1:" + std::to_string(proxy.Port())), "PAC: PROXY a", {}});
  r.Steps.push_back({TqvProxyUrl{}, "PAC: DIRECT", {}});
  TqvTcpClient client;
  client.SetServer("mail.example");
  client.SetPort(587);
  client.SetTimeOut(5000);
  try {
    road.Open(client, r);
    FAIL() << "no error";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 403);
    EXPECT_EQ(std::string(e.what()), "The proxy refused a tunnel to port 587 (HTTP/1.1 403 Forbidden)");
    EXPECT_EQ(e.ResponseText(), "denied");
  }
  EXPECT_EQ(r.Taken, -1);
  EXPECT_EQ(r.Steps[1].Outcome, "");  // never tried
  EXPECT_TRUE(proxy.Finish()) << proxy.Error();
}

TEST(RoadConnector, TheLastUnreachableStepReportsItsError) {
  TqvRoadConnector road;
  TqvRoad r;
  r.Steps.push_back({TqvProxyUrl{}, "no proxy", {}});
  TqvTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(RefusingPort());
  client.SetTimeOut(5000);
  EXPECT_EQ(SocketErrorCode([&] { road.Open(client, r); }), 10061);
  EXPECT_NE(r.Steps[0].Outcome.find("cannot be reached"), std::string::npos);
  TqvRoad none;
  EXPECT_EQ(SocketErrorCode([&] { road.Open(client, none); }), qvErrRoadNoRoad);
}

TEST(RoadConnector, StepsFillTheClientsSettingsAndCredentialsStayWithTheirProxy) {
  TqvRoadConnector road;
  road.SetProxyCredentials("given", "given-pw");
  TqvTcpClient client;
  struct {
    const char* Url;
    TqvFirewallType Type;
    bool RemoteNames;
    const char* User;
  } socks[] = {
      {"socks4://s:1", ftSocks4, false, "given"},
      {"socks4a://s:1", ftSocks4a, true, "given"},
      {"socks5://own:pw@s:1", ftSocks5, false, "own"},
      {"socks5h://s:1", ftSocks5, true, "given"},
  };
  for (const auto& c : socks) {
    SCOPED_TRACE(c.Url);
    road.Apply({TqvProxyUrl::Parse(c.Url), "test", {}}, client);
    EXPECT_EQ(client.Proxy(), nullptr);
    EXPECT_EQ(client.FirewallSettings().Server(), "s");
    EXPECT_EQ(client.FirewallSettings().FirewallType(), c.Type);
    EXPECT_EQ(client.FirewallSettings().NeedResolveIP(), c.RemoteNames);
    EXPECT_EQ(client.FirewallSettings().UserName(), c.User);
  }
  road.Apply({TqvProxyUrl::Parse("https://own:pw@p:8443"), "test", {}}, client);
  EXPECT_EQ(client.Proxy(), &road.HttpProxy());
  EXPECT_TRUE(client.FirewallSettings().Server().empty());
  EXPECT_TRUE(road.HttpProxy().UseTLS());
  EXPECT_EQ(road.HttpProxy().UserName(), "own");
  EXPECT_EQ(road.HttpProxy().Password(), "pw");
  road.Apply({TqvProxyUrl::Parse("http://p:3128"), "test", {}}, client);
  EXPECT_FALSE(road.HttpProxy().UseTLS());
  EXPECT_EQ(road.HttpProxy().UserName(), "given");
  road.Apply({TqvProxyUrl{}, "test", {}}, client);
  EXPECT_EQ(client.Proxy(), nullptr);
  EXPECT_TRUE(client.FirewallSettings().Server().empty());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Wpad, CandidatesStopAboveTheTopLevelDomain) {
  EXPECT_EQ(TqvWpad::Candidates({"a.b.Corp.Example.", "corp.example", "localdomain", "", "bad name.example"}),
            (std::vector<std::string>{"wpad.a.b.corp.example", "wpad.b.corp.example", "wpad.corp.example"}));
  EXPECT_TRUE(TqvWpad::Candidates({"com"}).empty());
}

TEST(Wpad, SearchDomainsOfTheResolverFile) {
  const std::string path = ::testing::TempDir() + "/road_resolv.conf";
  {
    std::ofstream out(path);
    out << "# comment\ndomain old.example\nnameserver 127.0.0.1\nsearch a.corp.example corp.example\n";
  }
  EXPECT_EQ(TqvWpad::SearchDomains(path), (std::vector<std::string>{"a.corp.example", "corp.example"}));
  {
    std::ofstream out(path);
    out << "domain only.example\n";
  }
  EXPECT_EQ(TqvWpad::SearchDomains(path), (std::vector<std::string>{"only.example"}));
  EXPECT_TRUE(TqvWpad::SearchDomains(path + ".missing").empty());
  TqvWpadSettings none;
  none.Domains = {"com"};
  std::vector<std::string> trace;
  std::string from;
  EXPECT_EQ(SocketErrorCode([&] { TqvWpad::Discover(none, trace, from); }), qvErrRoadPacFetch);
}

}  // namespace
}  // namespace qv
