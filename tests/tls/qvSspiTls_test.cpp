// The TLS session over memory: a client and a server session of this library talk to each
// other through byte strings that the tests cut and join at will.

#include "tls/qvSspiTls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/qvTestCerts.h"
#include "tls/qvTlsErrors.h"

namespace qv {
namespace {

using test::TqvTestPki;
namespace ts = tls_status;

std::string Bytes(const TqvMemoryStream& AStream) { return AStream.DataString(); }

struct TSide {
  TqvTlsSspi& S;
  TqvMemoryStream Tokens;
  TqvCertificateList Certs{false};
  bool Force = false;
  bool Done = false;
  bool NeededCertificate = false;
  bool VerifiedAtDone = false;
  int32_t StatusAtDone = -1;
  std::string Plain;
  std::vector<TqvTlsStepResult> Results;
  std::function<void(TSide&)> OnNeedCertificate;
  explicit TSide(TqvTlsSspi& AS) : S(AS) {}

  // Hands the peer's bytes to the session; returns what it must send back.
  std::string Receive(const std::string& ABytes) {
    if (Done) {
      TqvMemoryStream in(ABytes);
      TqvMemoryStream out;
      TqvTlsStepResult r = S.Decrypt(in, out, in);
      Results.push_back(r);
      Plain += out.DataString();
      return {};
    }
    Tokens.Clear();
    Tokens.WriteString(ABytes);
    Tokens.SetPosition(0);
    return Step();
  }

  std::string Step() {
    TqvTlsStepResult r = S.Handshake(Tokens, Certs, Force);
    Results.push_back(r);
    if (r == trNeedCertificate) {
      NeededCertificate = true;
      if (OnNeedCertificate) OnNeedCertificate(*this);
      Force = true;
      Tokens.Clear();
      return Step();
    }
    if (r == trSendToken) return Bytes(Tokens);
    if (r == trOk || r == trOkWithExtra) {
      Done = true;
      VerifiedAtDone = S.PeerVerified();
      StatusAtDone = S.LastStatus();
      std::string out = Bytes(S.FinalToken());
      S.FinalToken().Clear();
      if (r == trOkWithExtra) {
        TqvMemoryStream plain;
        TqvTlsStepResult d = S.Decrypt(Tokens, plain, Tokens);
        Results.push_back(d);
        Plain += plain.DataString();
      }
      return out;
    }
    EXPECT_EQ(r, trNeedMoreData);
    return {};
  }

  std::string Encrypt(const std::string& AText) {
    TqvMemoryStream src(AText), dst;
    EXPECT_EQ(S.Encrypt(&src, dst, static_cast<int64_t>(AText.size())), trOk);
    EXPECT_EQ(src.Position(), 0);
    return dst.DataString();
  }
};

// Cuts one flight into the pieces that are delivered one by one.
using TSplitter = std::function<std::vector<std::string>(int AFlight, const std::string& ABytes)>;

std::vector<std::string> Whole(int, const std::string& ABytes) { return {ABytes}; }

// Runs the handshake to its end; AAfter[flight] is appended to that flight before cutting
// (to send records right behind the last handshake message).
void Pump(TSide& AClient, TSide& AServer, const TSplitter& ASplit = Whole, int AMaxFlights = 10) {
  AClient.Tokens.Clear();
  std::string toServer = AClient.Step();
  int flight = 0;
  while (!(AClient.Done && AServer.Done) && flight < AMaxFlights) {
    std::string toClient;
    for (const auto& piece : ASplit(flight++, toServer)) toClient += AServer.Receive(piece);
    toServer.clear();
    if (toClient.empty()) break;
    for (const auto& piece : ASplit(flight++, toClient)) toServer += AClient.Receive(piece);
    if (!toServer.empty() && AServer.Done) {
      std::string last = AServer.Receive(toServer);
      toServer.clear();
      if (!last.empty()) AClient.Receive(last);
    }
  }
  if (!toServer.empty()) {
    std::string last = AServer.Receive(toServer);
    if (!last.empty()) AClient.Receive(last);
  }
}

struct TPair {
  TqvTlsClientSspi Client;
  TqvTlsServerSspi Server;
  TSide C{Client};
  TSide S{Server};
  std::unique_ptr<TqvCertificate> ServerCert;
  explicit TPair(TqvTlsFlags AFlags = {tfUseTLS12, tfUseTLS13}) {
    auto& pki = TqvTestPki::Get();
    Client.SetTLSFlags(AFlags);
    Server.SetTLSFlags(AFlags);
    Client.SetCAFile(pki.Ca().CertFile);
    Client.SetTargetName("localhost");
    ServerCert = pki.Server().Make();
    S.Certs.Add(ServerCert.get());
  }
};

TEST(TlsSession, HandshakeAndDataBothWaysForEachVersion) {
  for (auto [flags, version] : {std::pair{TqvTlsFlags{tfUseTLS12}, "TLSv1.2"}, {TqvTlsFlags{tfUseTLS13}, "TLSv1.3"},
                                {TqvTlsFlags{tfUseTLS12, tfUseTLS13}, "TLSv1.3"}}) {
    TPair p(flags);
    Pump(p.C, p.S);
    ASSERT_TRUE(p.C.Done && p.S.Done) << version;
    EXPECT_EQ(p.Client.ProtocolVersion(), version);
    EXPECT_TRUE(p.Client.PeerVerified());
    EXPECT_EQ(p.Client.LastStatus(), 0);
    ASSERT_NE(p.Client.PeerCertificate(), nullptr);
    EXPECT_EQ(p.Client.PeerCertificate()->SubjectName(), "localhost");
    EXPECT_TRUE(p.Server.PeerVerified());
    p.C.Receive(p.S.Encrypt("pong"));
    p.S.Receive(p.C.Encrypt("ping"));
    EXPECT_EQ(p.S.Plain, "ping");
    EXPECT_EQ(p.C.Plain, "pong");
    auto sizes = p.Client.GetStreamSizes();
    EXPECT_GE(sizes.Header, 5u);
    EXPECT_EQ(sizes.MaximumMessage, 16384u);
  }
}

// The chain as the server sent it: its own certificate first, then what it sent with it;
// nothing before the server's certificate has arrived.
TEST(TlsSession, PeerCertificateChainIsWhatTheServerSent) {
  for (bool withChain : {false, true}) {
    SCOPED_TRACE(withChain ? "with a chain" : "alone");
    TPair p;
    EXPECT_TRUE(p.Client.PeerCertificateChain().empty());
    if (withChain) {
      p.S.Certs.Clear();
      p.ServerCert = TqvTestPki::Get().Server().Make({TqvTestPki::Get().Ca().Cert});
      p.S.Certs.Add(p.ServerCert.get());
      p.Server.SetSendRootCertificate(true);  // the chain here is the root itself
    }
    Pump(p.C, p.S);
    ASSERT_TRUE(p.C.Done && p.S.Done);
    auto chain = p.Client.PeerCertificateChain();
    ASSERT_EQ(chain.size(), withChain ? 2u : 1u);
    EXPECT_EQ(chain[0]->SubjectName(), "localhost");
    EXPECT_EQ(chain[0]->Sha1Hash(), p.Client.PeerCertificate()->Sha1Hash());
    if (withChain) {
      EXPECT_EQ(chain[1]->SubjectName(), chain[0]->IssuerName());
    }
  }
}

// Every cut of every flight: each piece but the last asks for more data, nothing is lost.
TEST(TlsSession, FlightsCutAtEveryOffset) {
  for (TqvTlsFlags flags : {TqvTlsFlags{tfUseTLS12}, TqvTlsFlags{tfUseTLS13}}) {
    for (int target = 0; target < 4; ++target) {
      // Measure the flight first.
      size_t length = 0;
      {
        TPair p(flags);
        Pump(p.C, p.S, [&](int AFlight, const std::string& B) {
          if (AFlight == target) length = B.size();
          return std::vector<std::string>{B};
        });
      }
      if (length == 0) continue;  // TLS 1.3 has three flights
      for (size_t cut = 1; cut < length; ++cut) {
        TPair p(flags);
        Pump(p.C, p.S, [&](int AFlight, const std::string& B) {
          if (AFlight != target || cut >= B.size()) return std::vector<std::string>{B};
          return std::vector<std::string>{B.substr(0, cut), B.substr(cut)};
        });
        ASSERT_TRUE(p.C.Done && p.S.Done) << "flight " << target << " cut at " << cut;
        p.S.Receive(p.C.Encrypt("after"));
        ASSERT_EQ(p.S.Plain, "after");
      }
    }
  }
}

// The step that completes the client's TLS 1.3 handshake also has its Finished to send; the
// completion is reported (trOk, the server verified) and the Finished waits in FinalToken.
TEST(TlsSession, CompletionWithTokenToSend) {
  TPair p({tfUseTLS13});
  p.C.Tokens.Clear();
  std::string hello = p.C.Step();
  std::string flight = p.S.Receive(hello);
  p.C.Tokens.Clear();
  p.C.Tokens.WriteString(flight);
  p.C.Tokens.SetPosition(0);
  EXPECT_EQ(p.Client.Handshake(p.C.Tokens, p.C.Certs, false), trOk);
  EXPECT_TRUE(p.Client.PeerVerified());
  EXPECT_TRUE(p.Client.HandshakeComplete());
  std::string finished = Bytes(p.Client.FinalToken());
  ASSERT_FALSE(finished.empty());
  p.Client.FinalToken().Clear();
  // Application data right behind the Finished, in one delivery: the server completes and
  // delivers the data of the same delivery.
  p.S.Receive(finished + p.C.Encrypt("early words"));
  EXPECT_TRUE(p.S.Done);
  EXPECT_EQ(p.S.Results.back(), trOk);
  EXPECT_NE(std::find(p.S.Results.begin(), p.S.Results.end(), trOkWithExtra), p.S.Results.end());
  EXPECT_EQ(p.S.Plain, "early words");
}

// TLS 1.2: records right behind the server's Finished come back as extra, positioned at 0.
TEST(TlsSession, DataBehindServerFinishedIsExtra) {
  TPair p({tfUseTLS12});
  p.C.Tokens.Clear();
  std::string f1 = p.S.Receive(p.C.Step());
  std::string f2 = p.C.Receive(f1);
  std::string f3 = p.S.Receive(f2);
  ASSERT_TRUE(p.S.Done);
  std::string data = p.S.Encrypt("hello after finished");
  p.C.Tokens.Clear();
  p.C.Tokens.WriteString(f3 + data);
  p.C.Tokens.SetPosition(0);
  EXPECT_EQ(p.Client.Handshake(p.C.Tokens, p.C.Certs, false), trOkWithExtra);
  EXPECT_EQ(p.C.Tokens.Position(), 0);
  EXPECT_EQ(Bytes(p.C.Tokens), data);
  TqvMemoryStream plain;
  EXPECT_EQ(p.Client.Decrypt(p.C.Tokens, plain, p.C.Tokens), trOk);
  EXPECT_EQ(plain.DataString(), "hello after finished");
}

TEST(TlsSession, RecordsCutAndJoined) {
  TPair p;
  Pump(p.C, p.S);
  ASSERT_TRUE(p.C.Done && p.S.Done);
  p.C.Receive(p.S.Encrypt("warm-up"));
  ASSERT_EQ(p.C.Plain, "warm-up");
  std::string r1 = p.S.Encrypt("first record"), r2 = p.S.Encrypt("second"), r3 = p.S.Encrypt("third one");
  std::string all = r1 + r2 + r3;
  // Two whole records and half of the third: both plaintexts, and an incomplete rest.
  {
    TqvMemoryStream in(all.substr(0, r1.size() + r2.size() + r3.size() / 2)), out;
    EXPECT_EQ(p.Client.Decrypt(in, out, in), trIncompleteRest);
    EXPECT_EQ(out.DataString(), "first recordsecond");
    TqvMemoryStream in2(all.substr(r1.size() + r2.size() + r3.size() / 2)), out2;
    EXPECT_EQ(p.Client.Decrypt(in2, out2, in2), trOk);
    EXPECT_EQ(out2.DataString(), "third one");
  }
  // A few bytes only: incomplete, nothing delivered.
  std::string r4 = p.S.Encrypt("x");
  {
    TqvMemoryStream in(r4.substr(0, 5)), out;
    EXPECT_EQ(p.Client.Decrypt(in, out, in), trIncomplete);
    EXPECT_EQ(out.Size(), 0);
    TqvMemoryStream in2(r4.substr(5)), out2;
    EXPECT_EQ(p.Client.Decrypt(in2, out2, in2), trOk);
    EXPECT_EQ(out2.DataString(), "x");
  }
  // Every cut of a stream of three records delivers every byte once (fresh records for each
  // cut, since both sides count records).
  std::string text;
  for (int i = 0; i < 3; ++i) text += std::string(100 + i, static_cast<char>('a' + i));
  for (size_t k = 0;; ++k) {
    std::string s = p.S.Encrypt(text.substr(0, 100));
    s += p.S.Encrypt(text.substr(100, 101));
    s += p.S.Encrypt(text.substr(201));
    if (k > s.size()) break;
    TqvMemoryStream i1(s.substr(0, k)), i2(s.substr(k)), out;
    p.Client.Decrypt(i1, out, i1);
    EXPECT_EQ(p.Client.Decrypt(i2, out, i2), k < s.size() ? trOk : trIncomplete);
    ASSERT_EQ(out.DataString(), text) << "cut " << k;
  }
}

TEST(TlsSession, LargeWriteIsSplitIntoRecords) {
  TPair p;
  Pump(p.C, p.S);
  std::string big(100000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TqvMemoryStream src(big), dst;
  src.SetPosition(0);
  EXPECT_EQ(p.Client.Encrypt(&src, dst, 70000), trOk);
  EXPECT_EQ(src.Position(), 0);
  p.S.Receive(dst.DataString());
  EXPECT_EQ(p.S.Plain, big.substr(0, 70000));
}

TEST(TlsSession, ShutdownAndClose) {
  {
    TqvTlsClientSspi c;
    TqvMemoryStream t;
    EXPECT_EQ(c.Shutdown(t), trOk);
    EXPECT_EQ(t.Size(), 0);
  }
  TPair p;
  Pump(p.C, p.S);
  TqvMemoryStream alert;
  EXPECT_EQ(p.Client.Shutdown(alert), trSendClose);
  EXPECT_GT(alert.Size(), 0);
  EXPECT_FALSE(p.Client.PeerVerified());
  TqvMemoryStream in(alert.DataString()), out;
  EXPECT_EQ(p.Server.Decrypt(in, out, in), trClosed);
}

TEST(TlsSession, ProtocolFlags) {
  // Only SSL 2/3: not supported.
  {
    TqvTlsClientSspi c;
    c.SetTLSFlags({tfUseSSL3});
    TqvMemoryStream t;
    TqvCertificateList l(false);
    try {
      c.Handshake(t, l, false);
      FAIL() << "no exception";
    } catch (const EqvSSPIError& e) {
      EXPECT_EQ(e.ErrorCode(), -12);
    }
  }
  // The default set negotiates TLS 1.2 with a server that also offers 1.3, and does not go
  // below TLS 1.2 even though the set names 1.0 and 1.1.
  {
    TPair p;
    p.Client.SetTLSFlags({tfUseTLS, tfUseTLS11, tfUseTLS12});
    Pump(p.C, p.S);
    ASSERT_TRUE(p.C.Done);
    EXPECT_EQ(p.Client.ProtocolVersion(), "TLSv1.2");
  }
  {
    TPair p;
    p.Client.SetTLSFlags({tfUseTLS, tfUseTLS11, tfUseTLS12});
    p.Server.SetTLSFlags({tfUseTLS, tfUseTLS11});
    EXPECT_THROW(Pump(p.C, p.S), EqvSSPIError);
  }
}

// A failing step leaves its alert in the token buffer and raises; the peer that receives the
// alert raises too (instead of waiting for an answer that never comes).
TEST(TlsSession, FailedStepLeavesAlertAndRaises) {
  TPair p({tfUseTLS13});
  p.Server.SetTLSFlags({tfUseTLS12});
  p.C.Tokens.Clear();
  std::string hello = p.C.Step();
  p.S.Tokens.Clear();
  p.S.Tokens.WriteString(hello);
  try {
    p.Server.Handshake(p.S.Tokens, p.S.Certs, false);
    FAIL() << "no exception";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), ts::UnsupportedFunction) << e.Message();
  }
  std::string alert = Bytes(p.S.Tokens);
  ASSERT_FALSE(alert.empty());
  EXPECT_EQ(alert[0], 21);  // an alert record
  p.C.Tokens.Clear();
  p.C.Tokens.WriteString(alert);
  p.C.Tokens.SetPosition(0);
  try {
    p.Client.Handshake(p.C.Tokens, p.C.Certs, false);
    FAIL() << "no exception";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), ts::UnsupportedFunction) << e.Message();
  }
}

struct TVerifyCase {
  const char* Name;
  const test::TqvTestCert& (TqvTestPki::*Cert)() const;
  std::string Target;
  int32_t Status;
  TqvCertificateVerifyFlag Flag;
};

// Each bad certificate fails with its status and passes with exactly its ignore flag.
TEST(TlsSession, ServerVerificationTable) {
  const TVerifyCase cases[] = {
      {"expired", &TqvTestPki::Expired, "localhost", ts::CertExpired, cfIgnoreDateInvalid},
      {"other name", &TqvTestPki::OtherName, "localhost", ts::CnNoMatch, cfIgnoreCommonNameInvalid},
      {"ip mismatch", &TqvTestPki::OtherName, "127.0.0.1", ts::CnNoMatch, cfIgnoreCommonNameInvalid},
      {"no target name", &TqvTestPki::Server, "", ts::CnNoMatch, cfIgnoreCommonNameInvalid},
      {"unknown issuer", &TqvTestPki::Untrusted, "localhost", ts::UntrustedRoot, cfIgnoreUnknownAuthority},
      {"wrong usage", &TqvTestPki::WrongUsage, "localhost", ts::WrongUsage, cfIgnoreWrongUsage},
  };
  const TqvCertificateVerifyFlag all[] = {cfIgnoreCommonNameInvalid, cfIgnoreDateInvalid, cfIgnoreUnknownAuthority,
                                          cfIgnoreRevocation, cfIgnoreWrongUsage};
  auto& pki = TqvTestPki::Get();
  for (const auto& c : cases) {
    auto run = [&](TqvCertificateVerifyFlags AFlags) {
      TPair p;
      p.Client.SetTargetName(c.Target);
      p.Client.SetCertificateFlags(AFlags);
      auto cert = (pki.*c.Cert)().Make();
      p.S.Certs.Clear();
      p.S.Certs.Add(cert.get());
      Pump(p.C, p.S);
      EXPECT_TRUE(p.C.Done) << c.Name;
      return std::pair{p.C.VerifiedAtDone, p.C.StatusAtDone};
    };
    auto [ok, status] = run({});
    EXPECT_FALSE(ok) << c.Name;
    EXPECT_EQ(status, c.Status) << c.Name << ": " << TlsStatusText(status);
    for (auto f : all) {
      auto [ok2, status2] = run({f});
      EXPECT_EQ(ok2, f == c.Flag) << c.Name << " with flag " << f;
      if (f != c.Flag) {
        EXPECT_EQ(status2, c.Status) << c.Name;
      }
    }
    EXPECT_TRUE(run({cfIgnoreChainPolicyErrors}).first) << c.Name;
  }
  // The good certificate by name and by address.
  for (const char* target : {"localhost", "127.0.0.1"}) {
    TPair p;
    p.Client.SetTargetName(target);
    Pump(p.C, p.S);
    EXPECT_TRUE(p.Client.PeerVerified()) << target << ": " << TlsStatusText(p.Client.LastStatus());
  }
}

// The server's name goes out as SNI only when it is a DNS name.
TEST(TlsSession, ServerNameIndication) {
  for (auto [target, sent] : {std::pair{"localhost", "localhost"}, {"127.0.0.1", ""}, {"::1", ""}, {"", ""}}) {
    TPair p;
    p.Client.SetTargetName(target);
    p.Client.SetCertificateFlags({cfIgnoreCommonNameInvalid});
    Pump(p.C, p.S);
    ASSERT_TRUE(p.S.Done) << target;
    EXPECT_EQ(p.Server.RequestedServerName(), sent) << target;
  }
}

TEST(TlsSession, ClientCertificate) {
  auto& pki = TqvTestPki::Get();
  for (TqvTlsFlags flags : {TqvTlsFlags{tfUseTLS12}, TqvTlsFlags{tfUseTLS13}}) {
    // Asked, given when the handshake stops for it: the server sees and accepts it.
    {
      TPair p(flags);
      p.Server.SetRequestClientCertificate(true);
      p.Server.SetCAFile(pki.Ca().CertFile);
      auto mine = pki.Client().Make();
      p.C.OnNeedCertificate = [&](TSide& ASide) { ASide.Certs.Add(mine.get()); };
      Pump(p.C, p.S);
      ASSERT_TRUE(p.C.Done && p.S.Done);
      EXPECT_TRUE(p.C.NeededCertificate);
      EXPECT_TRUE(p.Server.PeerVerified()) << TlsStatusText(p.Server.LastStatus());
      ASSERT_NE(p.Server.PeerCertificate(), nullptr);
      EXPECT_EQ(p.Server.PeerCertificate()->SubjectName(), "qv test client");
      p.S.Receive(p.C.Encrypt("with cert"));
      EXPECT_EQ(p.S.Plain, "with cert");
    }
    // None given: the handshake goes on; the server has nothing to verify.
    {
      TPair p(flags);
      p.Server.SetRequestClientCertificate(true);
      Pump(p.C, p.S);
      ASSERT_TRUE(p.S.Done);
      EXPECT_TRUE(p.C.NeededCertificate);
      EXPECT_FALSE(p.S.VerifiedAtDone);
      EXPECT_EQ(p.S.StatusAtDone, ts::NoCredentials);
    }
    // One from an unknown issuer: the server's trust store rejects it.
    {
      TPair p(flags);
      p.Server.SetRequestClientCertificate(true);
      p.Server.SetCAFile(pki.Ca().CertFile);
      auto mine = pki.UntrustedClient().Make();
      p.C.OnNeedCertificate = [&](TSide& ASide) { ASide.Certs.Add(mine.get()); };
      Pump(p.C, p.S);
      ASSERT_TRUE(p.S.Done);
      EXPECT_FALSE(p.S.VerifiedAtDone);
      EXPECT_EQ(p.S.StatusAtDone, ts::UntrustedRoot);
    }
  }
  // Not asked: no certificate request.
  TPair p;
  Pump(p.C, p.S);
  EXPECT_FALSE(p.C.NeededCertificate);
  // A server without a certificate asks for one.
  TqvTlsServerSspi s;
  TqvMemoryStream t;
  TqvCertificateList none(false);
  EXPECT_EQ(s.Handshake(t, none, false), trNeedCertificate);
}

TEST(TlsSession, StatusMapping) {
  EXPECT_EQ(TqvTlsSspi::MapTlsStatus(0), trOk);
  EXPECT_EQ(TqvTlsSspi::MapTlsStatus(0x90312), trContinue);
  EXPECT_EQ(TqvTlsSspi::MapTlsStatus(0x90313), trSendClose);
  EXPECT_EQ(TqvTlsSspi::MapTlsStatus(0x90317), trClosed);
  EXPECT_EQ(TqvTlsSspi::MapTlsStatus(0x90321), trRenegotiate);
  EXPECT_EQ(TqvTlsSspi::MapTlsStatus(int32_t(0x80090318)), trIncomplete);
  try {
    TqvTlsSspi::MapTlsStatus(int32_t(0x800B0109));
    FAIL();
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), int32_t(0x800B0109));
    EXPECT_EQ(e.Message(), TlsStatusText(int32_t(0x800B0109)));
  }
  EXPECT_EQ(TlsStatusText(0x12345), "The unknown error was occured: 12345");
  TqvTlsClientSspi c;
  EXPECT_EQ(c.GetPackageName(), "Microsoft Unified Security Protocol Provider");
  c.SetSecurityPackage("NTLM");
  TqvMemoryStream t;
  TqvCertificateList l(false);
  try {
    c.Handshake(t, l, false);
    FAIL();
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), ts::SecPkgNotFound);
  }
}

}  // namespace
}  // namespace qv
