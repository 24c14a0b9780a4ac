// NTLM and Negotiate against real acceptors: gss-ntlmssp checking the password from its user
// file, and MIT Kerberos (the loopback KDC of tests/peers/kdc) with the HTTP/localhost keytab.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/qvStream.h"
#include "security/qvSspi.h"
#include "security/qvSspiAuth.h"
#include "support/qvPeers.h"
#include "support/qvLoopback.h"

namespace qv {
namespace {

std::string B64(const TqvByteArray& AIn) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < AIn.size(); i += 3) {
    uint32_t v = AIn[i] << 16 | (i + 1 < AIn.size() ? AIn[i + 1] << 8 : 0) | (i + 2 < AIn.size() ? AIn[i + 2] : 0);
    out += T[v >> 18 & 63];
    out += T[v >> 12 & 63];
    out += i + 1 < AIn.size() ? T[v >> 6 & 63] : '=';
    out += i + 2 < AIn.size() ? T[v & 63] : '=';
  }
  return out;
}

TqvByteArray UnB64(const std::string& AIn) {
  TqvByteArray out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : AIn) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (v < 0) continue;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// A line-oriented loopback connection to a peer.
class TqvLines {
public:
  explicit TqvLines(int APort) {
    FSocket = qv::test::ConnectLoopback(APort);
    if (FSocket < 0) ADD_FAILURE() << "connect";
  }
  ~TqvLines() { close(FSocket); }
  void Send(const std::string& AText) { send(FSocket, AText.data(), AText.size(), MSG_NOSIGNAL); }
  std::string Line() {
    std::string r;
    char c;
    while (recv(FSocket, &c, 1, 0) == 1 && c != '\n') r += c;
    if (!r.empty() && r.back() == '\r') r.pop_back();
    return r;
  }
  // An SMTP reply: its last line.
  std::string Reply() {
    std::string l;
    do l = Line(); while (l.size() > 3 && l[3] == '-');
    return l;
  }

private:
  int FSocket = -1;
};

// A connection to tests/peers/kdc/acceptor.py.
class TqvAcceptor {
public:
  explicit TqvAcceptor(int APort) : FLines(APort) {}
  // Sends a token, returns the reply line.
  std::string Step(const std::string& AMech, const TqvByteArray& AToken) {
    FLines.Send(AMech + " " + B64(AToken) + "\n");
    return FLines.Line();
  }

private:
  TqvLines FLines;
};

struct TqvExchange {
  bool ClientDone = false;
  std::string Last;  // the acceptor's last reply
};

// Runs a whole exchange: client token -> acceptor -> client, until both are done or one fails.
TqvExchange Exchange(TqvNtAuthClientSspi& AClient, const std::string& APackage, const std::string& AMech,
                TqvAuthIdentity* AIdentity, const std::string& ATarget, int APort) {
  TqvAcceptor acceptor(APort);
  TqvMemoryStream tokens;
  TqvExchange x;
  x.ClientDone = AClient.GenerateToken(APackage, tokens, AIdentity, ATarget);
  for (int round = 0; round < 6; ++round) {
    tokens.SetPosition(0);
    x.Last = acceptor.Step(AMech, tokens.ReadBytes());
    if (x.Last.rfind("CONTINUE ", 0) != 0 && x.Last.rfind("COMPLETE ", 0) != 0) return x;
    std::string b64 = x.Last.substr(9, x.Last.find(' ', 9) - 9);
    if (b64 == "-") return x;
    tokens.SetSize(0);
    TqvByteArray t = UnB64(b64);
    tokens.WriteBuffer(t.data(), static_cast<int64_t>(t.size()));
    tokens.SetPosition(0);
    x.ClientDone = AClient.GenerateToken(APackage, tokens, AIdentity, ATarget);
    if (x.Last.rfind("COMPLETE ", 0) == 0) return x;
  }
  return x;
}

class SspiPeers : public ::testing::Test {
protected:
  void SetUp() override {
    auto get = [](const char* k) { return test::PeerValue(k).value_or(""); };
    Port = test::PeerPort("QV_GSS_ACCEPTOR_PORT");
    Config = get("QV_KRB5_CONFIG");
    if (!Port || Config.empty()) {
      if (test::InCi()) FAIL() << "kdc peer missing";
      GTEST_SKIP() << "kdc peer missing (run ./test.sh)";
    }
    setenv("KRB5_CONFIG", Config.c_str(), 1);
    Ccache = "FILE:" + std::string(::testing::TempDir()) + "qv-sspi-ccache-" + std::to_string(getpid());
    setenv("KRB5CCNAME", Ccache.c_str(), 1);
    unsetenv("NTLM_USER_FILE");
    NtlmUser = get("QV_NTLM_DOMAIN") + "\\" + get("QV_NTLM_USER");
    NtlmPassword = get("QV_NTLM_PASSWORD");
    KrbUser = get("QV_KRB5_USER");
    KrbPassword = get("QV_KRB5_PASSWORD");
    Realm = get("QV_KRB5_REALM");
  }
  void TearDown() override {
    std::remove(Ccache.substr(5).c_str());
  }
  int Port = 0;
  std::string Config, Ccache, NtlmUser, NtlmPassword, KrbUser, KrbPassword, Realm;
};

TEST_F(SspiPeers, NtlmRightPasswordAcceptedWrongRefused) {
  {
    TqvNtAuthClientSspi client;
    TqvAuthIdentity id(NtlmUser, NtlmPassword);
    TqvExchange x = Exchange(client, "NTLM", "ntlm", &id, "HTTP/localhost", Port);
    EXPECT_TRUE(x.ClientDone);
    EXPECT_EQ(x.Last.rfind("COMPLETE ", 0), 0u) << x.Last;
    EXPECT_NE(x.Last.find("ntlmuser"), std::string::npos) << x.Last;
  }
  {
    TqvNtAuthClientSspi client;
    TqvAuthIdentity id(NtlmUser, NtlmPassword + "x");
    TqvExchange x = Exchange(client, "NTLM", "ntlm", &id, "HTTP/localhost", Port);
    EXPECT_EQ(x.Last.rfind("ERROR", 0), 0u) << x.Last;
  }
}

TEST_F(SspiPeers, NtlmWithoutIdentityReadsTheUserFile) {
  std::string file = std::string(::testing::TempDir()) + "qv-ntlm-users";
  {
    std::ofstream f(file);
    f << "# comment\n\nQV:ntlmuser:" << NtlmPassword << "\n";
  }
  setenv("NTLM_USER_FILE", file.c_str(), 1);
  TqvNtAuthClientSspi client;
  TqvExchange x = Exchange(client, "NTLM", "ntlm", nullptr, "HTTP/localhost", Port);
  EXPECT_EQ(x.Last.rfind("COMPLETE ", 0), 0u) << x.Last;
  unsetenv("NTLM_USER_FILE");
  std::remove(file.c_str());
  TqvMemoryStream tokens;
  try {
    client.GenerateToken("NTLM", tokens, nullptr, "HTTP/localhost");
    FAIL() << "no credentials accepted";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SEC_E_NO_CREDENTIALS);
  }
}

TEST_F(SspiPeers, NegotiateWithPasswordCompletesMutualAuthentication) {
  TqvNtAuthClientSspi client;
  TqvAuthIdentity id(KrbUser, KrbPassword);
  TqvExchange x = Exchange(client, "Negotiate", "negotiate", &id, "HTTP/localhost", Port);
  EXPECT_EQ(x.Last.rfind("COMPLETE ", 0), 0u) << x.Last;
  EXPECT_NE(x.Last.find(KrbUser + "@" + Realm), std::string::npos) << x.Last;
  EXPECT_TRUE(x.ClientDone);  // the acceptor's final token (mutual authentication) was checked
  // The ticket is forwardable, but the realm does not mark HTTP/localhost ok-as-delegate: the
  // user's ticket must not reach the service.
  EXPECT_NE(x.Last.find(" not-delegated"), std::string::npos) << x.Last;

  // The domain form names the realm in any case.
  std::string lower;
  for (char c : Realm) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  TqvNtAuthClientSspi again;
  TqvAuthIdentity domainForm(lower + "\\" + KrbUser, KrbPassword);
  x = Exchange(again, "Negotiate", "negotiate", &domainForm, "HTTP/localhost", Port);
  EXPECT_NE(x.Last.find(KrbUser + "@" + Realm), std::string::npos) << x.Last;
}

TEST_F(SspiPeers, NegotiateDelegatesOnlyWhereTheRealmSaysOkAsDelegate) {
  TqvNtAuthClientSspi client;
  TqvAuthIdentity id(KrbUser, KrbPassword);
  TqvExchange x = Exchange(client, "Negotiate", "negotiate", &id, "HTTP/delegate.localhost", Port);
  EXPECT_EQ(x.Last.rfind("COMPLETE ", 0), 0u) << x.Last;
  EXPECT_NE(x.Last.find(" delegated"), std::string::npos) << x.Last;
}

TEST_F(SspiPeers, NegotiateWithTheCredentialCacheOfKinit) {
  TqvMemoryStream tokens;
  {
    TqvNtAuthClientSspi client;
    try {
      client.GenerateToken("Negotiate", tokens, nullptr, "HTTP/localhost");
      FAIL() << "no credential cache, yet a token";
    } catch (const EqvSSPIError& e) {
      EXPECT_EQ(e.ErrorCode(), SEC_E_NO_CREDENTIALS) << e.what();
    }
  }
  std::string log = Ccache.substr(5) + ".log";
  std::string cmd = "/usr/bin/kinit " + KrbUser + "@" + Realm + " >" + log + " 2>&1";
  FILE* p = popen(cmd.c_str(), "w");
  ASSERT_TRUE(p);
  fprintf(p, "%s\n", KrbPassword.c_str());
  int rc = pclose(p);
  std::ifstream l(log);
  std::string output((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>());
  std::remove(log.c_str());
  ASSERT_EQ(rc, 0) << output;
  TqvNtAuthClientSspi client;
  TqvExchange x = Exchange(client, "Negotiate", "negotiate", nullptr, "HTTP/localhost", Port);
  EXPECT_EQ(x.Last.rfind("COMPLETE ", 0), 0u) << x.Last;
  EXPECT_TRUE(x.ClientDone);
}

TEST_F(SspiPeers, NegotiateRefusesAWrongPasswordAndAnUnknownTarget) {
  {
    TqvNtAuthClientSspi client;
    TqvAuthIdentity id(KrbUser, KrbPassword + "x");
    TqvMemoryStream tokens;
    try {
      client.GenerateToken("Negotiate", tokens, &id, "HTTP/localhost");
      FAIL();
    } catch (const EqvSSPIError& e) {
      EXPECT_EQ(e.ErrorCode(), SEC_E_LOGON_DENIED) << e.what();
    }
  }
  {
    TqvNtAuthClientSspi client;
    TqvAuthIdentity id(KrbUser, KrbPassword);
    TqvMemoryStream tokens;
    try {
      client.GenerateToken("Negotiate", tokens, &id, "HTTP/no-such-host.qv.test");
      FAIL();
    } catch (const EqvSSPIError& e) {
      EXPECT_EQ(e.ErrorCode(), SEC_E_TARGET_UNKNOWN) << e.what();
    }
  }
}

TEST_F(SspiPeers, NegotiateFallsBackToNtlmWhenKerberosCannotServeTheUser) {
  TqvNtAuthClientSspi client;
  TqvAuthIdentity id(NtlmUser, NtlmPassword);  // realm "QV" has no KDC
  TqvExchange x = Exchange(client, "Negotiate", "ntlm", &id, "HTTP/localhost", Port);
  EXPECT_EQ(x.Last.rfind("COMPLETE ", 0), 0u) << x.Last;
  EXPECT_TRUE(x.ClientDone);
}


// SMTP AUTH NTLM against Cyrus SASL's NTLM server (sasldb), which checks the password.
std::string SmtpNtlm(int APort, const std::string& AUser, const std::string& APassword) {
  TqvLines c(APort);
  c.Reply();
  c.Send("EHLO client.qv.test\r\n");
  c.Reply();
  c.Send("AUTH NTLM\r\n");
  std::string r = c.Reply();
  if (r.rfind("334", 0) != 0) return r;
  TqvNtAuthClientSspi client;
  TqvAuthIdentity id(AUser, APassword);
  TqvMemoryStream tokens;
  client.GenerateToken("NTLM", tokens, &id, "localhost");
  for (int i = 0; i < 3; ++i) {
    tokens.SetPosition(0);
    c.Send(B64(tokens.ReadBytes()) + "\r\n");
    r = c.Reply();
    if (r.rfind("334 ", 0) != 0) return r;
    TqvByteArray t = UnB64(r.substr(4));
    tokens.SetSize(0);
    tokens.WriteBuffer(t.data(), static_cast<int64_t>(t.size()));
    tokens.SetPosition(0);
    client.GenerateToken("NTLM", tokens, &id, "localhost");
  }
  return r;
}

TEST(SspiSmtpPeer, NtlmV2AgainstCyrusSasl) {
  QV_REQUIRE_PEER(port, "SMTP_NTLM_PORT");
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  // Cyrus upper-cases the domain before it derives the key (MS-NLMP does not; Windows domains
  // are upper case anyway), so the domain is given in upper case here.
  std::string upper;
  for (char ch : domain) upper += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  EXPECT_EQ(SmtpNtlm(std::stoi(port), user, password).substr(0, 3), "235");
  EXPECT_EQ(SmtpNtlm(std::stoi(port), upper + "\\" + user, password).substr(0, 3), "235");
  EXPECT_EQ(SmtpNtlm(std::stoi(port), upper + "\\" + user, password + "x").substr(0, 1), "5");
}

// A CONNECT through squid's negotiate_kerberos_auth (the kdc peer's HTTP/localhost keytab).
TEST_F(SspiPeers, NegotiateThroughSquid) {
  QV_REQUIRE_PEER(squid, "SQUID_NEGOTIATE_PORT");
  QV_REQUIRE_PEER(echo, "ECHO_PORT");
  TqvLines c(std::stoi(squid));
  TqvNtAuthClientSspi client;
  TqvAuthIdentity id(KrbUser, KrbPassword);
  TqvMemoryStream tokens;
  client.GenerateToken("Negotiate", tokens, &id, "HTTP/localhost");
  tokens.SetPosition(0);
  c.Send("CONNECT 127.0.0.1:" + echo + " HTTP/1.1\r\nHost: 127.0.0.1:" + echo +
         "\r\nProxy-Authorization: Negotiate " + B64(tokens.ReadBytes()) + "\r\n\r\n");
  std::string status = c.Line();
  EXPECT_NE(status.find(" 200 "), std::string::npos) << status;
}

}  // namespace
}  // namespace qv
