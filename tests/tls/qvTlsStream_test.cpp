// The TLS stream and client over loopback against a scripted TLS peer (this library's server
// session on a plain socket in a thread), for what a real server cannot be made to do: send
// its flights one byte per segment, or application data in the same segment as its Finished.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/qvLoopback.h"
#include "support/qvTestCerts.h"
#include "tcp/qvTcpClientTls.h"
#include "tls/qvTlsErrors.h"

namespace qv {
namespace {

using test::TqvTestPki;

struct TPeerOptions {
  TqvTlsFlags Flags{tfUseTLS12, tfUseTLS13};
  bool Drip = false;            // one byte per send
  std::string WithFinished;     // application data sent in the segment of the last flight
  bool CloseAfterReply = false;  // send close_notify and close after the first answer
  bool Stall = false;            // stop reading after the handshake until Release()
};

// Serves one connection: handshake, then answers every chunk of plaintext with its upper-case
// form, until the client's close_notify.
class TScriptedPeer {
public:
  explicit TScriptedPeer(TPeerOptions AOptions) : FOptions(std::move(AOptions)), FListener({.Backlog = 1}) {
    FThread = std::thread([this] { Run(); });
  }
  ~TScriptedPeer() {
    FListener.Shutdown();
    Join();
  }
  void Join() {
    Release();
    if (FThread.joinable()) FThread.join();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(FMutex);
    FReleased = true;
    FCondition.notify_all();
  }
  int Port() const { return FListener.Port(); }
  bool SawClose() const { return FSawClose; }
  const std::string& Received() const { return FReceived; }

private:
  void Send(int AFd, const std::string& AData) {
    if (!FOptions.Drip) {
      ::send(AFd, AData.data(), AData.size(), MSG_NOSIGNAL);
      return;
    }
    for (char c : AData) ::send(AFd, &c, 1, MSG_NOSIGNAL);
  }
  void Run() {
    int fd = FListener.Accept(-1);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      Serve(fd);
    } catch (const std::exception&) {
    }
    close(fd);
  }
  void Serve(int AFd) {
    auto& pki = TqvTestPki::Get();
    auto cert = pki.Server().Make();
    TqvTlsServerSspi s;
    s.SetTLSFlags(FOptions.Flags);
    TqvCertificateList certs(false);
    certs.Add(cert.get());
    TqvMemoryStream tokens;
    bool done = false;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(AFd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!done) {
        tokens.Clear();
        tokens.WriteBuffer(buf, n);
        TqvTlsStepResult r = s.Handshake(tokens, certs, false);
        if (r == trSendToken) {
          Send(AFd, tokens.DataString());
          continue;
        }
        if (r != trOk && r != trOkWithExtra) continue;
        done = true;
        std::string out = s.FinalToken().DataString();
        s.FinalToken().Clear();
        if (!FOptions.WithFinished.empty()) {
          TqvMemoryStream src(FOptions.WithFinished), rec;
          s.Encrypt(&src, rec, src.Size());
          out += rec.DataString();
        }
        Send(AFd, out);
        if (FOptions.Stall) {
          std::unique_lock<std::mutex> lock(FMutex);
          FCondition.wait(lock, [this] { return FReleased; });
          return;
        }
        if (r != trOkWithExtra) continue;
      } else {
        tokens.Clear();
        tokens.WriteBuffer(buf, n);
        tokens.SetPosition(0);
      }
      TqvMemoryStream plain;
      TqvTlsStepResult d = s.Decrypt(tokens, plain, tokens);
      std::string text = plain.DataString();
      FReceived += text;
      if (!text.empty()) {
        for (char& c : text) c = static_cast<char>(AsciiUpper(c));
        TqvMemoryStream src(text), rec;
        s.Encrypt(&src, rec, src.Size());
        if (FOptions.CloseAfterReply) {
          // The answer and the close_notify in one segment, then the connection ends.
          TqvMemoryStream alert;
          s.Shutdown(alert);
          Send(AFd, rec.DataString() + alert.DataString());
          return;
        }
        Send(AFd, rec.DataString());
      }
      if (d == trClosed) {
        FSawClose = true;
        return;
      }
    }
  }
  static int AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

  TPeerOptions FOptions;
  test::TqvLoopbackListener FListener;
  std::thread FThread;
  std::atomic<bool> FSawClose{false};
  std::mutex FMutex;
  std::condition_variable FCondition;
  bool FReleased = false;
  std::string FReceived;
};

void Configure(TqvTcpClientTls& AClient, int APort, TqvTlsFlags AFlags) {
  AClient.SetServer("localhost");
  AClient.SetPort(APort);
  AClient.SetTimeOut(10000);
  AClient.SetUseTLS(ctImplicit);
  AClient.SetTLSFlags(AFlags);
  AClient.SetCAFile(TqvTestPki::Get().Ca().CertFile);
}

std::string ReadAtLeast(TqvTcpClientTls& AClient, size_t ACount) {
  TqvMemoryStream in;
  for (int i = 0; i < 10000 && static_cast<size_t>(in.Size()) < ACount && AClient.Active(); ++i)
    AClient.GetConnection()->ReadData(&in);
  return in.DataString();
}

// Flights and records one byte per segment; a write larger than BatchSize goes as several
// chunks and comes back whole.
TEST(TlsStream, DrippedFlightsAndChunkedWrites) {
  for (TqvTlsFlags flags : {TqvTlsFlags{tfUseTLS12}, TqvTlsFlags{tfUseTLS13}}) {
    TPeerOptions o;
    o.Flags = flags;
    o.Drip = true;
    TScriptedPeer peer(o);
    TqvTcpClientTls client;
    Configure(client, peer.Port(), flags);
    client.SetBatchSize(1000);
    int64_t progress = 0;
    client.GetConnection()->SetProgressHandler([&](TqvConnection*, int64_t ADone, int64_t) { progress = ADone; });
    client.Open();
    ASSERT_TRUE(client.Active());
    std::string text(5000, 'q');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    TqvMemoryStream out(text);
    client.GetConnection()->InitProgress(0, 0);
    client.GetConnection()->WriteData(&out);
    EXPECT_EQ(out.Position(), out.Size());
    EXPECT_EQ(progress, 5000);  // plaintext bytes, not record bytes
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(c - 32);
    EXPECT_EQ(ReadAtLeast(client, text.size()), upper);
    client.Close();
  }
}

// Application data in the same segment as the server's last flight is delivered by the first
// read after the handshake, without waiting for the socket.
TEST(TlsStream, DataInTheSegmentOfTheLastFlight) {
  for (TqvTlsFlags flags : {TqvTlsFlags{tfUseTLS12}, TqvTlsFlags{tfUseTLS13}}) {
    TPeerOptions o;
    o.Flags = flags;
    o.WithFinished = "hello right behind the handshake\r\n";
    TScriptedPeer peer(o);
    TqvTcpClientTls client;
    Configure(client, peer.Port(), flags);
    client.Open();
    auto* tls = dynamic_cast<TqvTlsNetworkStream*>(client.GetConnection()->NetworkStream());
    ASSERT_NE(tls, nullptr);
    EXPECT_TRUE(tls->PeerChecked());
    // TLS 1.2: the data came with the server's Finished and waits, decrypted, in the stream.
    if (flags == TqvTlsFlags{tfUseTLS12}) {
      EXPECT_TRUE(tls->ReadPending());
    }
    EXPECT_EQ(ReadAtLeast(client, o.WithFinished.size()), o.WithFinished);
    client.Close();
  }
}

// Closing sends close_notify, which the peer sees before the connection ends.
TEST(TlsStream, CloseSendsCloseNotify) {
  TPeerOptions o;
  TScriptedPeer peer(o);
  TqvTcpClientTls client;
  Configure(client, peer.Port(), o.Flags);
  client.Open();
  WriteText(*client.GetConnection(), "bye", "");
  EXPECT_EQ(ReadAtLeast(client, 3), "BYE");
  client.Close();
  peer.Join();  // the peer ends with the connection
  EXPECT_TRUE(peer.SawClose());
  EXPECT_EQ(peer.Received(), "bye");
}

// The peer's close_notify right behind its answer: the answer is delivered, the connection
// ends, and closing afterwards (the socket already gone on the other side) raises nothing.
TEST(TlsStream, PeerCloseNotify) {
  for (TqvTlsFlags flags : {TqvTlsFlags{tfUseTLS12}, TqvTlsFlags{tfUseTLS13}}) {
    TPeerOptions o;
    o.Flags = flags;
    o.CloseAfterReply = true;
    TScriptedPeer peer(o);
    TqvTcpClientTls client;
    Configure(client, peer.Port(), flags);
    client.Open();
    WriteText(*client.GetConnection(), "last words", "");
    peer.Join();
    TqvMemoryStream in;
    for (int i = 0; i < 10 && client.Active(); ++i) client.GetConnection()->ReadData(&in);
    EXPECT_EQ(in.DataString(), "LAST WORDS");
    EXPECT_FALSE(client.Active());
    EXPECT_NO_THROW(client.Close());
  }
}

// A peer that stops reading: the write times out, and the source stands at the first byte of the
// first chunk whose records did not all go out (a whole number of chunks was sent).
TEST(TlsStream, WriteIntoAStalledPeer) {
  TPeerOptions o;
  o.Stall = true;
  TScriptedPeer peer(o);
  TqvTcpClientTls client;
  Configure(client, peer.Port(), o.Flags);
  client.SetBatchSize(4096);
  client.Open();
  client.SetTimeOut(300);
  std::string big(64 << 20, 'z');
  TqvMemoryStream out(big);
  try {
    client.GetConnection()->WriteData(&out);
    FAIL() << "the write did not stop";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), -1) << e.Message();
  }
  EXPECT_GT(out.Position(), 0);
  EXPECT_LT(out.Position(), out.Size());
  EXPECT_EQ(out.Position() % 4096, 0);
  peer.Release();
}

}  // namespace
}  // namespace qv
