// Proxies that misbehave in the usual ways, played by the scripted peer: a close in the middle
// of an NTLM handshake, a proxy that closes after every 407, a 200 at once after the first
// NTLM message, several challenges in one field, very large challenges and credentials, and a
// 200 whose header arrives in pieces.

#include <gtest/gtest.h>

#include "http/qvHttpAuth.h"
#include "http/qvHttpProxy.h"
#include "message/qvEncoder.h"
#include "support/qvScriptedPeer.h"

namespace qv {
namespace {

using test::TqvScriptedPeer;

// A type-2 message: no target name, target information holding only MsvAvEOL.
std::string Type2Token() {
  TqvByteArray challenge = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0,
                            0x05, 0x82, 0x88, 0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                            4, 0, 4, 0, 48, 0, 0, 0, 0, 0, 0, 0};
  return TqvEncoder::EncodeBytes(challenge, TqvEncodeMethod::cmBase64);
}

const std::string kFirst407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";

std::string Type2Reply(bool AClose) {
  return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + Type2Token() +
         (AClose ? "\r\nConnection: close" : "\r\nConnection: keep-alive") + "\r\nContent-Length: 0\r\n\r\n";
}

// The NTLM message type (1, 2, 3) of the request's Proxy-Authorization, 0 when none.
int NtlmType(const std::vector<std::string>& ALines) {
  for (const auto& l : ALines)
    if (l.rfind("Proxy-Authorization: NTLM ", 0) == 0) {
      TqvByteArray b = TqvEncoder::DecodeBytes(l.substr(26), TqvEncodeMethod::cmBase64);
      return b.size() > 8 ? b[8] : 0;
    }
  return 0;
}

std::string FieldOf(const std::vector<std::string>& ALines, const std::string& AName) {
  for (const auto& l : ALines)
    if (l.rfind(AName + ": ", 0) == 0) return l.substr(AName.size() + 2);
  return {};
}

struct HardProxy : ::testing::Test {
  TqvScriptedPeer Peer;
  TqvHttpProxy Proxy;
  HardProxy() {
    Proxy.SetServer("127.0.0.1");
    Proxy.SetPort(Peer.Port());
    Proxy.SetTimeOut(10000);
    Proxy.SetUserName("QV\\u");
    Proxy.SetPassword("p");
  }
  std::string ReadTunnel(TqvTcpClientConnection* AConnection, size_t AWant) {
    TqvMemoryStream m;
    while (static_cast<size_t>(m.Size()) < AWant && AConnection->Active()) AConnection->ReadData(&m);
    return m.DataString();
  }
};

TEST_F(HardProxy, ACloseInTheMiddleOfNtlmRestartsTheHandshakeOnce) {
  std::vector<std::string> r1, r2, r3, r4;
  Peer.ReadLinesUntil("", &r1)
      .Send(kFirst407)
      .ExpectClose()
      .Accept()
      .ReadLinesUntil("", &r2)
      .Send(Type2Reply(true))  // the challenge, and the connection goes
      .Close()
      .Accept()
      .ReadLinesUntil("", &r3)  // the first message again, on a new connection
      .Send(Type2Reply(false))
      .ReadLinesUntil("", &r4)
      .Send("HTTP/1.1 200 Connection established\r\n\r\n220 through\r\n");
  Peer.Start();
  TqvTcpClientConnection* c = Proxy.OpenTunnel("h", 25);
  EXPECT_EQ(ReadTunnel(c, 13), "220 through\r\n");
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  EXPECT_EQ(Peer.Connections(), 3);
  EXPECT_EQ(NtlmType(r1), 0);
  EXPECT_EQ(NtlmType(r2), 1);
  EXPECT_EQ(NtlmType(r3), 1);
  EXPECT_EQ(NtlmType(r4), 3);
  EXPECT_EQ(TqvHttpAuthorization::TotalOwnerStates(), 0u);
}

TEST_F(HardProxy, AProxyThatClosesAfterEvery407DoesNotLoop) {
  Proxy.SetMaxAuthRetries(0);  // no limit: only the restart rule ends it
  Peer.ReadLinesUntil("", nullptr)
      .Send(kFirst407)
      .ExpectClose()
      .Accept()
      .ReadLinesUntil("", nullptr)
      .Send(Type2Reply(true))
      .Close()
      .Accept()
      .ReadLinesUntil("", nullptr)
      .Send(Type2Reply(true))
      .Close();
  Peer.Start();
  try {
    Proxy.OpenTunnel("h", 25);
    FAIL() << "the tunnel stood";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 407);
    EXPECT_EQ(std::string(e.what()), "HTTP/1.1 407 Proxy Authentication Required");
  }
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  EXPECT_EQ(Peer.Connections(), 3);
}

TEST_F(HardProxy, A200RightAfterTheFirstNtlmMessage) {
  std::vector<std::string> r2;
  Peer.ReadLinesUntil("", nullptr)
      .Send(kFirst407)
      .ExpectClose()
      .Accept()
      .ReadLinesUntil("", &r2)
      .Send("HTTP/1.1 200 Connection established\r\n\r\n220 at once\r\n")
      .ExpectLine("QUIT");
  Peer.Start();
  TqvTcpClientConnection* c = Proxy.OpenTunnel("h", 25);
  EXPECT_EQ(Proxy.StatusCode(), 200);
  EXPECT_EQ(NtlmType(r2), 1);
  EXPECT_EQ(ReadTunnel(c, 13), "220 at once\r\n");
  WriteText(*c, "QUIT\r\n", "us-ascii");
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  Proxy.Close();
  // The next tunnel starts a fresh handshake.
  TqvScriptedPeer again;
  std::vector<std::string> first;
  again.ReadLinesUntil("", &first).Send("HTTP/1.1 200 OK\r\n\r\n");
  again.Start();
  Proxy.SetPort(again.Port());
  Proxy.OpenTunnel("h", 25);
  EXPECT_TRUE(again.Finish()) << again.Error();
  EXPECT_EQ(NtlmType(first), 0);
}

TEST_F(HardProxy, SeveralChallengesInOneFieldWithQuotedCommasAndUnknownSchemesFirst) {
  struct {
    const char* Name;
    std::string Field;
    std::string Expect;  // how the answer begins
  } cases[] = {
      {"digest after an unknown scheme",
       "Proxy-Authenticate: X-Corp-Token realm=\"a, Basic b\", Digest realm=\"r, s\", nonce=\"n1\", qop=\"auth\", "
       "Basic realm=\"b\"",
       "Digest username=\"QV\\\\u\", realm=\"r, s\", nonce=\"n1\""},
      {"basic behind a quoted comma",
       "Proxy-Authenticate: Foo a=\"x, Digest realm=fake\", Basic realm=\"b, c\"", "Basic "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvScriptedPeer peer;
    std::vector<std::string> answer;
    peer.ReadLinesUntil("", nullptr)
        .Send("HTTP/1.1 407 Proxy Authentication Required\r\n" + c.Field + "\r\nContent-Length: 0\r\n\r\n")
        .Accept()
        .ReadLinesUntil("", &answer)
        .Send("HTTP/1.1 200 OK\r\n\r\n");
    peer.StepTimeoutMs = 5000;
    peer.Start();
    TqvHttpProxy proxy;
    proxy.SetServer("127.0.0.1");
    proxy.SetPort(peer.Port());
    proxy.SetTimeOut(5000);
    proxy.SetUserName("QV\\u");
    proxy.SetPassword("p");
    proxy.OpenTunnel("h", 25);
    peer.Finish();
    const std::string got = FieldOf(answer, "Proxy-Authorization");
    EXPECT_EQ(got.rfind(c.Expect, 0), 0u) << got.substr(0, 200);
  }
}

TEST_F(HardProxy, AVeryLargeChallengeFitsTheHeaderAndALargeAnswerIsWrittenWhole) {
  // A challenge as large as a Negotiate token with a big Kerberos PAC (48 KiB, 64 KiB in
  // Base64), offered beside Basic; and a password whose Basic answer is as large.
  const std::string big(64 * 1024, 'A');
  const std::string password(48 * 1024, 'p');
  std::string answer;
  Peer.ReadLinesUntil("", nullptr)
      .Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: X-Big " + big +
            "\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n")
      .Accept()
      .ReadLinesUntil("", nullptr)
      .Send("HTTP/1.1 200 OK\r\n\r\n");
  Peer.Start();
  Proxy.SetUserName("u");
  Proxy.SetPassword(password);
  std::string sent;
  Proxy.SetOnSendRequest([&](TqvObject*, const std::string&, int, TqvStringList& AHeader) {
    for (const auto& l : AHeader)
      if (l.rfind("Proxy-Authorization: ", 0) == 0) sent = l.substr(21);
  });
  Proxy.OpenTunnel("h", 25);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  const std::string expected = "Basic " + TqvEncoder::EncodeString("u:" + password, TqvEncodeMethod::cmBase64);
  EXPECT_TRUE(sent == expected) << sent.substr(0, 80);
  // The whole line reached the proxy, unfolded.
  EXPECT_NE(Peer.Received().find("\r\nProxy-Authorization: " + expected + "\r\n"), std::string::npos);
}

TEST_F(HardProxy, A200WhoseHeaderComesInPiecesLeavesTheGreetingForSmtp) {
  Peer.ReadLinesUntil("", nullptr)
      .SendSplit("HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\nX-Note: in pieces\r\n")
      .SendMerged("\r\n")
      .Send("220 greeting in the same packet\r\n")
      .ExpectLine("EHLO me");
  Peer.Start();
  std::vector<std::string> header;
  Proxy.SetOnReceiveResponse([&](TqvObject*, const std::string&, int, TqvStringList& AHeader, TqvStringList&) {
    header.assign(AHeader.begin(), AHeader.end());
  });
  TqvTcpClientConnection* c = Proxy.OpenTunnel("h", 25);
  ASSERT_GE(header.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 4),
            (std::vector<std::string>{"HTTP/1.1 200 Connection established", "Via: 1.1 proxy", "X-Note: in pieces", ""}));
  EXPECT_EQ(ReadTunnel(c, 33), "220 greeting in the same packet\r\n");
  WriteText(*c, "EHLO me\r\n", "us-ascii");
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

}  // namespace
}  // namespace qv
