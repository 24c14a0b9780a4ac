#include "http/qvHttpProxy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "http/qvHttpAuth.h"
#include "message/qvEncoder.h"
#include "support/qvScriptedPeer.h"

namespace qv {
namespace {

using test::TqvScriptedPeer;

const std::string kUa = "User-Agent: Mozilla/4.0 (compatible; qv internet components)";

// The request lines of a first attempt for host:port.
void ExpectFirstRequest(TqvScriptedPeer& APeer, const std::string& AHostPort) {
  APeer.ExpectLine("CONNECT " + AHostPort + " HTTP/1.0")
      .ExpectLine("Host: " + AHostPort)
      .ExpectLine(kUa)
      .ExpectLine("Proxy-Connection: Keep-Alive")
      .ExpectLine("Connection: Keep-Alive")
      .ExpectLine("");
}

// The repeated request to h:25 with Basic u:p, and the proxy's 200.
void ExpectBasicAnswer(TqvScriptedPeer& APeer) {
  APeer.ExpectLine("CONNECT h:25 HTTP/1.0")
      .ExpectLine(kUa)
      .ExpectLine("Proxy-Connection: Keep-Alive")
      .ExpectLine("Connection: Keep-Alive")
      .ExpectLine("Proxy-Authorization: Basic " + TqvEncoder::EncodeString("u:p", TqvEncodeMethod::cmBase64))
      .ExpectLine("Host: h:25")
      .ExpectLine("")
      .Send("HTTP/1.1 200 OK\r\n\r\n");
}

struct ProxyFixture : ::testing::Test {
  TqvScriptedPeer Peer;
  TqvHttpProxy Proxy;
  ProxyFixture() {
    Proxy.SetServer("127.0.0.1");
    Proxy.SetPort(Peer.Port());
    Proxy.SetTimeOut(10000);
  }
  // Reads what the tunnel holds after the reply header.
  std::string ReadTunnel(TqvTcpClientConnection* AConnection, size_t AWant) {
    TqvMemoryStream m;
    while (static_cast<size_t>(m.Size()) < AWant && AConnection->Active()) AConnection->ReadData(&m);
    return m.DataString();
  }
  int ErrorCodeOf(const std::string& AHost, int APort, std::string* AResponse = nullptr, std::string* AMessage = nullptr) {
    try {
      Proxy.OpenTunnel(AHost, APort);
    } catch (const EqvHttpProxyError& e) {
      if (AResponse) *AResponse = e.ResponseText();
      if (AMessage) *AMessage = e.Message();
      return e.ErrorCode();
    }
    return 0;
  }
};

TEST_F(ProxyFixture, TunnelBytesInTheSamePacketStayUnread) {
  ExpectFirstRequest(Peer, "mail.example:25");
  Peer.Send("HTTP/1.0 200 Connection established\r\nContent-Length: 100\r\n\r\n220 smtp ready\r\n")
      .ExpectLine("EHLO me")
      .Close();
  Peer.Start();
  TqvStringList seenHeader;
  Proxy.SetOnReceiveResponse([&](TqvObject*, const std::string&, int, TqvStringList& AHeader, TqvStringList& ABody) {
    seenHeader = AHeader;
    EXPECT_EQ(ABody.Count(), 0);
  });
  TqvTcpClientConnection* c = Proxy.OpenTunnel("mail.example", 25);
  EXPECT_EQ(Proxy.StatusCode(), 200);
  EXPECT_EQ(Proxy.StatusText(), "Connection established");
  EXPECT_EQ(Proxy.ResponseVersion(), hvHttp1_0);
  EXPECT_EQ(seenHeader[0], "HTTP/1.0 200 Connection established");
  EXPECT_EQ(ReadTunnel(c, 16), "220 smtp ready\r\n");
  WriteText(*c, "EHLO me\r\n", "us-ascii");
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

TEST_F(ProxyFixture, InterimSplitAndNoReasonPhrase) {
  ExpectFirstRequest(Peer, "h:25");
  Peer.SendSplit("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200\r\n\r\n").Send("x").Close();
  Peer.Start();
  TqvStringList seenHeader;
  Proxy.SetOnReceiveResponse([&](TqvObject*, const std::string&, int, TqvStringList& AHeader, TqvStringList&) { seenHeader = AHeader; });
  TqvTcpClientConnection* c = Proxy.OpenTunnel("h", 25);
  EXPECT_EQ(Proxy.StatusCode(), 200);
  EXPECT_EQ(Proxy.StatusText(), "");
  EXPECT_EQ(Proxy.ResponseVersion(), hvHttp1_1);
  ASSERT_FALSE(seenHeader.Empty());
  EXPECT_EQ(seenHeader[0], "HTTP/1.1 200");
  EXPECT_EQ(ReadTunnel(c, 1), "x");
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

TEST_F(ProxyFixture, BasicReconnectsForTheSecondRequest) {
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"q\"\r\n"
            "Content-Length: 5\r\nConnection: keep-alive\r\n\r\ndenied")
      .Accept();  // Basic asks for a new connection for its first answer
  ExpectBasicAnswer(Peer);
  Peer.Start();
  Proxy.SetUserName("u");
  Proxy.SetPassword("p");
  int requests = 0;
  Proxy.SetOnSendRequest([&](TqvObject*, const std::string& AHost, int APort, TqvStringList& AHeader) {
    ++requests;
    EXPECT_EQ(AHost, "h");
    EXPECT_EQ(APort, 25);
    EXPECT_EQ(AHeader.Last(), "");
  });
  Proxy.OpenTunnel("h", 25);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(Peer.Connections(), 2);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

TEST_F(ProxyFixture, AuthSchemesLimitTheChallengesAnswered) {
  // Only Basic is allowed: the NTLM challenge listed first is passed over.
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
            "Proxy-Authenticate: Basic realm=\"q\"\r\nContent-Length: 0\r\n\r\n")
      .Accept();
  ExpectBasicAnswer(Peer);
  Peer.Start();
  Proxy.SetUserName("u");
  Proxy.SetPassword("p");
  Proxy.SetAuthSchemes("basic");
  Proxy.OpenTunnel("h", 25);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

TEST_F(ProxyFixture, AProxyOfferingNoAllowedSchemeIsNotAnswered) {
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"q\"\r\n"
            "Content-Length: 0\r\n\r\n")
      .ExpectClose();
  Peer.Start();
  Proxy.SetUserName("u");
  Proxy.SetPassword("p");
  Proxy.SetAuthSchemes("Digest, NTLM");
  EXPECT_EQ(ErrorCodeOf("h", 25), 407);  // no password went out in Basic
  Proxy.Close();
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

TEST_F(ProxyFixture, KeptConnectionDroppedBeforeTheNextRequestIsRetried) {
  TqvHttpDigestAuthorization::SetClientNonceSource([] { return std::string(32, 'a'); });
  Proxy.SetUserName("u");
  Proxy.SetPassword("p");
  // The proxy closes politely or resets the kept connection after its 407 (Digest keeps the
  // connection): the next request meets EPIPE, a reset or an end of stream, and is sent again
  // once on a new connection.
  for (bool reset : {false, true}) {
    TqvScriptedPeer peer;
    Proxy.Close();
    Proxy.SetPort(peer.Port());
    ExpectFirstRequest(peer, "h:25");
    peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n");
    if (reset) peer.Reset(); else peer.Close();
    peer.Accept().ReadLinesUntil("", nullptr).Send("HTTP/1.1 200 OK\r\n\r\n");
    peer.Start();
    Proxy.OpenTunnel("h", 25);
    EXPECT_EQ(Proxy.StatusCode(), 200) << reset;
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_NE(peer.Received().find("Proxy-Authorization: Digest username=\"u\""), std::string::npos);
  }
  // A failure of the repeated attempt is reported.
  TqvScriptedPeer peer;
  Proxy.Close();
  Proxy.SetPort(peer.Port());
  ExpectFirstRequest(peer, "h:25");
  peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Length: 0\r\n\r\n")
      .Close()
      .Accept()
      .ReadLinesUntil("", nullptr)
      .Close();
  peer.Start();
  EXPECT_EQ(ErrorCodeOf("h", 25), qvErrProxyNoReply);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  TqvHttpDigestAuthorization::SetClientNonceSource({});
}

TEST_F(ProxyFixture, Http10ReplyWithoutLengthIsReadUntilClose) {
  Proxy.SetUserName("u");
  Proxy.SetPassword("p");
  Proxy.SetAuthorizationType(atAutoDetect);
  std::vector<std::string> second;
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n"
            "<html>login first</html>")
      .Close()
      .Accept()
      .ReadLinesUntil("", &second)
      .Send("HTTP/1.0 200 OK\r\n\r\n");
  Peer.Start();
  TqvStringList bodies;
  Proxy.SetOnReceiveResponse([&](TqvObject*, const std::string&, int, TqvStringList&, TqvStringList& ABody) {
    bodies.AddStrings(ABody);
  });
  // A field a handler adds to the request stays in every later attempt.
  Proxy.SetOnSendRequest([&](TqvObject*, const std::string&, int, TqvStringList& AHeader) {
    if (AHeader.IndexOf("X-Added: 1") < 0) AHeader.Insert(1, "X-Added: 1");
  });
  Proxy.OpenTunnel("h", 25);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  EXPECT_EQ(bodies.Text(), "<html>login first</html>\r\n");
  EXPECT_NE(std::find(second.begin(), second.end(), "X-Added: 1"), second.end());
}

std::string GzipOf(const std::string& AText) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(AText.size() + 128, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AText.data()));
  s.avail_in = static_cast<uInt>(AText.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string Chunked(const std::string& AData, size_t APiece) {
  std::string r;
  for (size_t i = 0; i < AData.size(); i += APiece) {
    std::string part = AData.substr(i, APiece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    r += std::string(size) + ";ext=1\r\n" + part + "\r\n";
  }
  return r + "0\r\n\r\n";
}

TEST_F(ProxyFixture, ChunkedGzipErrorBody) {
  const std::string page = "<html>Access denied by policy</html>\r\nline two";
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send("HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n" + Chunked(GzipOf(page), 7));
  Peer.Start();
  std::string response, message;
  EXPECT_EQ(ErrorCodeOf("h", 25, &response, &message), 403);
  EXPECT_EQ(message, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(response, page);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();

  // A corrupt gzip page still reports the proxy's status.
  TqvScriptedPeer peer;
  Proxy.Close();
  Proxy.SetPort(peer.Port());
  ExpectFirstRequest(peer, "h:25");
  std::string bad = GzipOf(page);
  bad[12] = static_cast<char>(0xFF);
  peer.Send("HTTP/1.1 403 Forbidden\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bad.size()) + "\r\n\r\n" + bad);
  peer.Start();
  EXPECT_EQ(ErrorCodeOf("h", 25), 403);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(ProxyFixture, RepliesThatDoNotOpenATunnel) {
  // 1xx other than 100, 3xx (304 and 305 included), 401: errors; no status line at all: an error.
  for (const char* status : {"101 Switching Protocols", "304 Not Modified", "305 Use Proxy", "301 Moved", "401 No"}) {
    TqvScriptedPeer peer;
    Proxy.Close();
    Proxy.SetPort(peer.Port());
    ExpectFirstRequest(peer, "h:25");
    peer.Send(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n\r\n");
    peer.Start();
    EXPECT_EQ(ErrorCodeOf("h", 25), std::atoi(status)) << status;
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  for (const char* reply : {"", "HTTP/1.1 200 OK\r\n", "garbage\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n"}) {
    TqvScriptedPeer peer;
    Proxy.Close();
    Proxy.SetPort(peer.Port());
    ExpectFirstRequest(peer, "h:25");
    peer.Send(reply).Close();
    peer.Start();
    EXPECT_EQ(ErrorCodeOf("h", 25), qvErrProxyNoReply) << reply;
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST_F(ProxyFixture, CapsHeaderAndBody) {
  {
    ExpectFirstRequest(Peer, "h:25");
    Peer.Send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(TqvHttpProxy::kMaxHeaderSize + 4096, 'a') + "\r\n\r\n");
    Peer.Start();
    EXPECT_EQ(ErrorCodeOf("h", 25), qvErrProxyHeaderTooLong);
    Peer.Finish();
  }
  TqvScriptedPeer peer;
  Proxy.Close();
  Proxy.SetPort(peer.Port());
  ExpectFirstRequest(peer, "h:25");
  const size_t big = 3 * 1024 * 1024;
  peer.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: " + std::to_string(big) + "\r\n\r\n")
      .Send(std::string(big, 'b'));
  peer.Start();
  std::string response;
  EXPECT_EQ(ErrorCodeOf("h", 25, &response), 502);
  EXPECT_EQ(response.size(), static_cast<size_t>(TqvHttpProxy::kMaxBodySize));
  peer.Finish(1000);
}

TEST_F(ProxyFixture, MaxAuthRetriesAndMissingCredentials) {
  Proxy.SetMaxAuthRetries(1);
  Proxy.SetUserName("u");
  Proxy.SetPassword("p");
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"q\"\r\nContent-Length: 0\r\n\r\n";
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send(challenge).Accept().ReadLinesUntil("", nullptr).Send(challenge);
  Peer.Start();
  std::string message;
  EXPECT_EQ(ErrorCodeOf("h", 25, nullptr, &message), 407);
  EXPECT_EQ(message, "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();

  TqvScriptedPeer peer;
  Proxy.Close();
  Proxy.SetPort(peer.Port());
  Proxy.SetUserName("");
  Proxy.SetPassword("");
  ExpectFirstRequest(peer, "h:25");
  peer.Send(challenge);
  peer.Start();
  EXPECT_EQ(ErrorCodeOf("h", 25), 407);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(ProxyFixture, UnsafeValuesAreRefusedAndIpv6IsBracketed) {
  Proxy.SetUserName("u\r\nX-Injected: 1");
  EXPECT_EQ(ErrorCodeOf("h", 25), qvErrProxyBadRequest);
  Proxy.SetUserName("");
  EXPECT_EQ(ErrorCodeOf("h\r\nX: y", 25), qvErrProxyBadRequest);
  Proxy.SetUserAgent(std::string("ua\0x", 4));
  EXPECT_EQ(ErrorCodeOf("h", 25), qvErrProxyBadRequest);
  Proxy.SetUserAgent("ua");
  Peer.ExpectLine("CONNECT [2001:db8::1]:25 HTTP/1.0")
      .ExpectLine("Host: [2001:db8::1]:25")
      .ExpectLine("User-Agent: ua")
      .ReadLinesUntil("", nullptr)
      .Send("HTTP/1.0 200 OK\r\n\r\n");
  Peer.Start();
  Proxy.OpenTunnel("2001:db8::1", 25);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  EXPECT_EQ(Peer.Connections(), 1);
}

TEST_F(ProxyFixture, ReconnectsWhenOnlyThePortChanges) {
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send("HTTP/1.1 200 OK\r\n\r\n");
  Peer.Start();
  Proxy.OpenTunnel("h", 25);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  TqvScriptedPeer other;
  ExpectFirstRequest(other, "h:26");
  other.Send("HTTP/1.1 200 OK\r\n\r\n");
  other.Start();
  Proxy.SetPort(other.Port());  // same host, new port: the old connection must not be used
  Proxy.OpenTunnel("h", 26);
  EXPECT_TRUE(other.Finish()) << other.Error();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// NTLM: the first 407 has no token (new connection), the 407 with the server's challenge keeps
// the connection (an HTTP/1.1 reply with "Connection: keep-alive" and no Proxy-Connection, as
// squid sends it), and the third message goes out on that same connection.
TEST_F(ProxyFixture, NtlmHandshakeStaysOnTheKeptConnection) {
  // A type-2 message: no target name, target information holding only MsvAvEOL.
  TqvByteArray challenge = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0,
                            0x05, 0x82, 0x88, 0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                            4, 0, 4, 0, 48, 0, 0, 0, 0, 0, 0, 0};
  const std::string token = TqvEncoder::EncodeBytes(challenge, TqvEncodeMethod::cmBase64);
  std::vector<std::string> second, third;
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
            "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n")
      .Accept()
      .ReadLinesUntil("", &second)
      .Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + token +
            "\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nwait")
      .ReadLinesUntil("", &third)
      .Send("HTTP/1.1 200 Connection established\r\n\r\n");
  Peer.Start();
  Proxy.SetUserName("QV\\u");
  Proxy.SetPassword("p");
  Proxy.OpenTunnel("h", 25);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  EXPECT_EQ(Peer.Connections(), 2);
  auto auth = [](const std::vector<std::string>& ALines) {
    for (const auto& l : ALines)
      if (l.rfind("Proxy-Authorization: NTLM ", 0) == 0) return TqvEncoder::DecodeBytes(l.substr(26), TqvEncodeMethod::cmBase64);
    return TqvByteArray{};
  };
  TqvByteArray type1 = auth(second), type3 = auth(third);
  ASSERT_GE(type1.size(), 12u);
  ASSERT_GE(type3.size(), 12u);
  EXPECT_EQ(type1[8], 1);
  EXPECT_EQ(type3[8], 3);
}

TEST_F(ProxyFixture, DestroyedProxyLeavesNoSchemeState) {
  ExpectFirstRequest(Peer, "h:25");
  Peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")
      .Accept()
      .ReadLinesUntil("", nullptr)
      .Close();
  Peer.Start();
  const size_t before = TqvHttpAuthorization::TotalOwnerStates();
  {
    TqvHttpProxy p;
    p.SetServer("127.0.0.1");
    p.SetPort(Peer.Port());
    p.SetUserName("QV\\u");
    p.SetPassword("p");
    EXPECT_THROW(p.OpenTunnel("h", 25), EqvHttpProxyError);  // the proxy went away mid-handshake
    EXPECT_EQ(TqvHttpAuthorization::TotalOwnerStates(), before + 1);
  }
  EXPECT_EQ(TqvHttpAuthorization::TotalOwnerStates(), before);
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

}  // namespace
}  // namespace qv
