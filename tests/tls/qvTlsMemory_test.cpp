// The TLS stream against this library's server stream over an in-memory pair: the exchange is
// cut, split and broken at every point, which a socket peer cannot do exactly or without threads.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/qvMemoryStreamPair.h"
#include "support/qvTestCerts.h"
#include "tls/qvTlsErrors.h"
#include "tls/qvTlsStream.h"

namespace qv {
namespace {

using test::TqvMemoryConnection;
using test::TqvMemoryEnd;
using test::TqvMemoryNetworkStream;
using test::TqvMemoryStreamPair;
using test::TqvTestPki;
using TMemoryTls = TqvMemoryNetworkStream<TqvTlsNetworkStream>;

const TqvTlsFlags kTls12{tfUseTLS12};
const TqvTlsFlags kTls13{tfUseTLS13};

// A client and a server TLS stream on the two ends of a pair; the handshake is not started.
struct TTlsPair {
  explicit TTlsPair(TqvTlsFlags AFlags) : Cert(TqvTestPki::Get().Server().Make()) {
    auto c = std::make_unique<TMemoryTls>(Pair.Client());
    c->SetTLSFlags(AFlags);
    c->SetTargetName("localhost");
    c->SetCAFile(TqvTestPki::Get().Ca().CertFile);
    auto s = std::make_unique<TMemoryTls>(Pair.Server());
    s->SetTLSFlags(AFlags);
    s->ServerCertificates().Add(Cert.get());
    ClientStream = c.get();
    ServerStream = s.get();
    Client = std::make_unique<TqvMemoryConnection>(std::move(c));
    Server = std::make_unique<TqvMemoryConnection>(std::move(s));
  }
  void Handshake() {
    ClientStream->StartClientSession();
    ServerStream->StartServerSession();
    test::Pump(*Client, *Server);
  }
  // Sends AText from the client and returns what the server read of it.
  std::string ClientToServer(const std::string& AText) {
    TqvMemoryStream out(AText), in;
    Client->WriteData(&out);
    for (int i = 0; i < 100000 && static_cast<size_t>(in.Size()) < AText.size() && Server->Active(); ++i)
      Server->ReadData(&in);
    return in.DataString();
  }

  TqvMemoryStreamPair Pair;
  std::unique_ptr<TqvCertificate> Cert;
  TMemoryTls* ClientStream = nullptr;
  TMemoryTls* ServerStream = nullptr;
  std::unique_ptr<TqvMemoryConnection> Client;
  std::unique_ptr<TqvMemoryConnection> Server;
};

// The largest delivery of one uncut exchange: every offset below it is a cut worth trying.
size_t LargestDelivery(TqvTlsFlags AFlags) {
  TTlsPair p(AFlags);
  p.Handshake();
  size_t most = 0;
  for (TqvMemoryEnd* e : {&p.Pair.Client(), &p.Pair.Server()})
    for (const auto& d : e->Sent()) most = std::max(most, d.size());
  return most;
}

TEST(TlsMemory, HandshakeAndDataWhole) {
  for (TqvTlsFlags flags : {kTls12, kTls13}) {
    TTlsPair p(flags);
    p.Handshake();
    EXPECT_EQ(p.Client->ReadyCount(), 1);
    EXPECT_EQ(p.Server->ReadyCount(), 1);
    EXPECT_TRUE(p.ClientStream->PeerChecked());
    EXPECT_EQ(p.ClientToServer("hello through memory"), "hello through memory");
  }
}

// Every delivery of either side arrives in two reads, cut at each offset in turn: the handshake
// completes and the data arrives whole for every cut.
TEST(TlsMemory, EveryDeliveryCutAtEveryOffset) {
  for (TqvTlsFlags flags : {kTls12, kTls13}) {
    const size_t most = LargestDelivery(flags);
    ASSERT_GT(most, 100u);
    for (size_t cut = 1; cut < most; ++cut) {
      TTlsPair p(flags);
      p.Pair.Client().CutDeliveries(cut);
      p.Pair.Server().CutDeliveries(cut);
      p.Handshake();
      ASSERT_EQ(p.Client->ReadyCount(), 1) << "cut at " << cut;
      ASSERT_EQ(p.Server->ReadyCount(), 1) << "cut at " << cut;
      ASSERT_EQ(p.ClientToServer("after the cut"), "after the cut") << "cut at " << cut;
    }
  }
}

// One byte per read on both sides, and a write larger than one batch: the handshake completes
// and the data arrives whole and in order.
TEST(TlsMemory, OneBytePerReadAndChunkedWrites) {
  for (TqvTlsFlags flags : {kTls12, kTls13}) {
    TTlsPair p(flags);
    p.Pair.Client().SetReadLimit(1);
    p.Pair.Server().SetReadLimit(1);
    p.Client->SetBatchSize(1000);
    p.Handshake();
    ASSERT_EQ(p.Client->ReadyCount(), 1);
    std::string text(5000, 'q');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(p.ClientToServer(text), text);
    EXPECT_GE(p.Pair.Client().Sent().size(), 5u);  // five chunks, at least one write each
  }
}

// The connection ends after each number of the server's bytes in turn: the client reports a
// session as ready only with the peer checked (never within the server's first flight), and
// otherwise ends either with an error or with the connection marked lost; it never hangs.
TEST(TlsMemory, ConnectionLostAtEveryByteOfTheHandshake) {
  for (TqvTlsFlags flags : {kTls12, kTls13}) {
    TTlsPair whole(flags);
    whole.Handshake();
    const int64_t total = whole.Pair.Client().BytesRead();
    ASSERT_GT(total, 0);
    for (int64_t at = 0; at < total; ++at) {
      for (int code : {0, WSAECONNRESET}) {
        TTlsPair p(flags);
        p.Pair.Client().LoseAfter(at, code);
        bool raised = false;
        try {
          p.Handshake();
        } catch (const EqvSocketError& e) {
          raised = true;
          if (code != 0) {
            EXPECT_EQ(e.ErrorCode(), code);
          }
        } catch (const EqvSSPIError&) {
          raised = true;
        }
        if (p.Client->ReadyCount() > 0) {
          // (The flight's size is taken from this run: signatures differ in length.)
          ASSERT_FALSE(p.Pair.Server().Sent().empty());
          EXPECT_GE(at, static_cast<int64_t>(p.Pair.Server().Sent().front().size()));
          EXPECT_TRUE(p.ClientStream->PeerChecked()) << "lost after " << at;
        } else {
          EXPECT_TRUE(raised || !p.Client->Active()) << "lost after " << at;
        }
        EXPECT_LE(p.Pair.Client().BytesRead(), at);
      }
    }
  }
}

// The Nth read or write of the client fails: the error reaches the caller with its code, the
// stream marks the connection lost, and no session is reported ready.
TEST(TlsMemory, NthReadOrWriteFails) {
  for (TqvTlsFlags flags : {kTls12, kTls13}) {
    TTlsPair whole(flags);
    whole.Handshake();
    const int reads = whole.Pair.Client().Reads();
    const int writes = whole.Pair.Client().Writes();
    ASSERT_GT(reads, 0);
    ASSERT_GT(writes, 0);
    for (bool reading : {true, false}) {
      for (int n = 1; n <= (reading ? reads : writes); ++n) {
        TTlsPair p(flags);
        if (reading)
          p.Pair.Client().FailRead(n, WSAECONNRESET);
        else
          p.Pair.Client().FailWrite(n, WSAECONNRESET);
        try {
          p.Handshake();
          ADD_FAILURE() << (reading ? "read " : "write ") << n << " failed silently";
        } catch (const EqvSocketError& e) {
          EXPECT_EQ(e.ErrorCode(), WSAECONNRESET);
        }
        EXPECT_TRUE(p.ClientStream->ConnectionLost()) << (reading ? "read " : "write ") << n;
        EXPECT_EQ(p.Client->ReadyCount(), 0) << (reading ? "read " : "write ") << n;
      }
    }
  }
}

// A peer whose window is full: the write stops without an error, the source stands at the
// first byte of the first chunk whose records did not all go out (a whole number of chunks was
// sent), and once the peer reads, the rest follows and arrives whole.
TEST(TlsMemory, WriteIntoAFullWindow) {
  TTlsPair p(kTls13);
  p.Handshake();
  p.Client->SetBatchSize(4096);
  p.Pair.Server().SetCapacity(20000);
  std::string big(100000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TqvMemoryStream out(big);
  EXPECT_FALSE(p.Client->WriteData(&out));
  EXPECT_GT(out.Position(), 0);
  EXPECT_LT(out.Position(), out.Size());
  EXPECT_EQ(out.Position() % 4096, 0);
  TqvMemoryStream in;
  for (int i = 0; i < 1000 && in.Size() < out.Size(); ++i) {
    p.Server->ReadData(&in);
    p.Client->WriteData(&out);
  }
  EXPECT_EQ(in.DataString(), big);
}

// Application data in the same delivery as the server's last flight is decrypted with it and
// waits in the stream for the first read.
TEST(TlsMemory, DataInTheDeliveryOfTheLastFlight) {
  TTlsPair p(kTls12);
  p.ClientStream->StartClientSession();
  p.ServerStream->StartServerSession();
  // The server completes and writes before the client reads its last flight.
  for (int i = 0; i < 100 && p.Server->ReadyCount() == 0; ++i) {
    p.Client->RunActions();
    p.Server->RunActions();
  }
  ASSERT_EQ(p.Server->ReadyCount(), 1);
  ASSERT_EQ(p.Client->ReadyCount(), 0);
  TqvMemoryStream hello(std::string("hello right behind the handshake"));
  p.Server->WriteData(&hello);
  test::Pump(*p.Client, *p.Server);
  ASSERT_EQ(p.Client->ReadyCount(), 1);
  EXPECT_TRUE(p.ClientStream->ReadPending());
  TqvMemoryStream in;
  p.Client->ReadData(&in);
  EXPECT_EQ(in.DataString(), "hello right behind the handshake");
}

}  // namespace
}  // namespace qv
