// An https:// proxy played in-process (this library's TLS server session on a plain socket in
// a thread), for what squid cannot be made to do: the 200 reply and the server's greeting in
// one TLS record, and the next record cut in the middle, so that the reply reader must stop
// after the header inside decrypted data and the tunnel must still get every byte after it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "http/qvHttpProxy.h"
#include "support/qvTestCerts.h"
#include "tls/qvSspiTls.h"

namespace qv {
namespace {

using test::TqvTestPki;

// Accepts one connection, runs the TLS handshake, reads the CONNECT request, then sends
// AAfterRequest (encrypted as records by AMakeRecords) and echoes what it decrypts.
class TTlsProxyPeer {
public:
  using TRecords = std::function<std::string(TqvTlsServerSspi&)>;
  explicit TTlsProxyPeer(TRecords AMakeRecords, const char* AAddress = "127.0.0.1")
      : FMakeRecords(std::move(AMakeRecords)) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, AAddress, &a.sin_addr);
    bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FListen, 1);
    socklen_t len = sizeof a;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TTlsProxyPeer() {
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    if (FThread.joinable()) FThread.join();
  }
  int Port() const { return FPort; }
  const std::string& Request() const { return FRequest; }

private:
  void Run() {
    int fd = accept(FListen, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      Serve(fd);
    } catch (const std::exception&) {
    }
    close(fd);
  }
  static void SendAll(int AFd, const std::string& AData) { ::send(AFd, AData.data(), AData.size(), MSG_NOSIGNAL); }
  void Serve(int AFd) {
    auto cert = TqvTestPki::Get().Server().Make();
    TqvTlsServerSspi s;
    s.SetTLSFlags({tfUseTLS12, tfUseTLS13});
    TqvCertificateList certs(false);
    certs.Add(cert.get());
    TqvMemoryStream tokens;
    char buf[65536];
    bool done = false;
    std::string plain;
    bool answered = false;
    for (;;) {
      ssize_t n = recv(AFd, buf, sizeof buf, 0);
      if (n <= 0) return;
      tokens.Clear();
      tokens.WriteBuffer(buf, n);
      if (!done) {
        TqvTlsStepResult r = s.Handshake(tokens, certs, false);
        if (r == trSendToken) {
          SendAll(AFd, tokens.DataString());
          continue;
        }
        if (r != trOk && r != trOkWithExtra) continue;
        done = true;
        SendAll(AFd, s.FinalToken().DataString());
        s.FinalToken().Clear();
        if (r != trOkWithExtra) continue;
      }
      tokens.SetPosition(0);
      TqvMemoryStream out;
      TqvTlsStepResult d = s.Decrypt(tokens, out, tokens);
      plain += out.DataString();
      if (!answered) {
        size_t end = plain.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        FRequest = plain.substr(0, end + 4);
        plain.erase(0, end + 4);
        answered = true;
        SendAll(AFd, FMakeRecords(s));
      }
      if (!plain.empty()) {
        TqvMemoryStream src(plain), rec;
        s.Encrypt(&src, rec, src.Size());
        SendAll(AFd, rec.DataString());
        plain.clear();
      }
      if (d == trClosed) return;
    }
  }

  TRecords FMakeRecords;
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::string FRequest;
};

std::string Record(TqvTlsServerSspi& ASession, const std::string& AText) {
  TqvMemoryStream src(AText), rec;
  ASession.Encrypt(&src, rec, src.Size());
  return rec.DataString();
}

std::string ReadTunnel(TqvTcpClientConnection* AConnection, size_t AWant) {
  TqvMemoryStream m;
  for (int i = 0; i < 1000 && static_cast<size_t>(m.Size()) < AWant && AConnection->Active(); ++i)
    AConnection->ReadData(&m);
  return m.DataString();
}

struct HttpsProxyCase {
  const char* Name;
  TTlsProxyPeer::TRecords Records;
};

TEST(HttpsProxy, TheBytesAfterTheReplyStayForTheTunnel) {
  const HttpsProxyCase cases[] = {
      {"reply and greeting in one record",
       [](TqvTlsServerSspi& S) { return Record(S, "HTTP/1.1 200 Connection established\r\n\r\n220 greeting\r\n"); }},
      {"the next record cut in the middle",
       [](TqvTlsServerSspi& S) {
         std::string first = Record(S, "HTTP/1.1 200 Connection established\r\nVia: tls\r\n\r\n220 gre");
         std::string second = Record(S, "eting\r\n");
         return first + second.substr(0, 3) + second.substr(3);
       }},
      {"the reply in many records",
       [](TqvTlsServerSspi& S) {
         std::string out;
         for (char c : std::string("HTTP/1.0 200 OK\r\n\r\n")) out += Record(S, std::string(1, c));
         return out + Record(S, "220 greeting\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsProxyPeer peer(c.Records);
    TqvHttpProxy proxy;
    proxy.SetServer("localhost");
    proxy.SetPort(peer.Port());
    proxy.SetTimeOut(10000);
    proxy.SetUseTLS(true);
    proxy.SetCAFile(TqvTestPki::Get().Ca().CertFile);
    TqvTcpClientConnection* conn = proxy.OpenTunnel("mail.example", 25);
    EXPECT_EQ(proxy.StatusCode(), 200);
    ASSERT_NE(conn->Carrier(), nullptr);
    EXPECT_EQ(ReadTunnel(conn, 14), "220 greeting\r\n");
    // Both ways through the carrier: the peer echoes.
    WriteText(*conn, "EHLO me\r\n", "us-ascii");
    EXPECT_EQ(ReadTunnel(conn, 9), "EHLO me\r\n");
    proxy.Close();
    EXPECT_EQ(conn->Carrier(), nullptr);  // dropped with its socket
    EXPECT_EQ(peer.Request().rfind("CONNECT mail.example:25 HTTP/1.0\r\n", 0), 0u);
  }
}

TEST(HttpsProxy, TheProxysNameIsChecked) {
  TTlsProxyPeer peer([](TqvTlsServerSspi& S) { return Record(S, "HTTP/1.1 200 OK\r\n\r\n"); }, "127.0.0.2");
  TqvHttpProxy proxy;
  proxy.SetServer("127.0.0.2");  // not a name of the certificate (localhost, 127.0.0.1)
  proxy.SetPort(peer.Port());
  proxy.SetTimeOut(10000);
  proxy.SetUseTLS(true);
  proxy.SetCAFile(TqvTestPki::Get().Ca().CertFile);
  try {
    proxy.OpenTunnel("mail.example", 25);
    FAIL() << "a certificate for another name was taken";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode()), 0x800B010Fu) << e.what();  // the name does not match
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

}  // namespace
}  // namespace qv
