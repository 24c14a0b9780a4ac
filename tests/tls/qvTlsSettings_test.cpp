// The TLS settings as one value: compared and hashed as a whole, and passed unchanged from the
// client to each TLS stream it makes and from the stream to each session.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <unordered_set>

#include "tcp/qvTcpClientTls.h"
#include "tls/qvTlsStream.h"

namespace qv {
namespace {

// Every field changed in turn from the defaults.
std::vector<TqvTlsSettings> OneChangeEach() {
  std::vector<TqvTlsSettings> r(10);
  r[0].TLSFlags = TqvTlsFlags{tfUseTLS13};
  r[1].UseSystemTLSFlags = false;
  r[2].SendRootCertificate = true;
  r[3].UseStrongCryptoAlgorithms = true;
  r[4].SecurityPackage = "Schannel";
  r[5].CertificateFlags = TqvCertificateVerifyFlags{cfIgnoreDateInvalid};
  r[6].CertChainFlags = TqvCertificateChainVerifyFlags{rfCheckEndOnly};
  r[7].CertChainRetrievalTimeout = 15000;
  r[8].CAFile = "/etc/ssl/ca.pem";
  r[9].CRLFile = "/etc/ssl/crl.pem";
  return r;
}

TEST(TlsSettings, EqualityAndHashCoverEveryField) {
  const TqvTlsSettings defaults;
  EXPECT_EQ(defaults, TqvTlsSettings{});
  EXPECT_EQ(std::hash<TqvTlsSettings>{}(defaults), std::hash<TqvTlsSettings>{}(TqvTlsSettings{}));
  std::unordered_set<TqvTlsSettings> seen{defaults};
  for (const TqvTlsSettings& s : OneChangeEach()) {
    EXPECT_NE(s, defaults);
    TqvTlsSettings copy = s;
    EXPECT_EQ(copy, s);
    EXPECT_EQ(std::hash<TqvTlsSettings>{}(copy), std::hash<TqvTlsSettings>{}(s));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 11u);  // (a set keyed by the value tells all of them apart)
}

class TClient : public TqvTcpClientTls {
public:
  using TqvTcpClientTls::CreateTlsStream;
};

// The client's single setters write the one value; the stream it makes carries that value, its
// target name being the server; the session of the stream gets the same value, and a setting
// changed on the stream reaches the running session.
TEST(TlsSettings, ClientStreamAndSessionShareOneValue) {
  TClient client;
  int changes = 0;
  client.SetOnChanged([&](TqvObject*) { ++changes; });
  client.SetServer("mail.example");
  client.SetTLSFlags(TqvTlsFlags{tfUseTLS12, tfUseTLS13});
  client.SetCertificateFlags(TqvCertificateVerifyFlags{cfIgnoreRevocation});
  client.SetCAFile("/tmp/ca.pem");
  client.SetCAFile("/tmp/ca.pem");  // no change, no notification
  EXPECT_EQ(changes, 4);
  TqvTlsSettings expected;
  expected.TLSFlags = TqvTlsFlags{tfUseTLS12, tfUseTLS13};
  expected.CertificateFlags = TqvCertificateVerifyFlags{cfIgnoreRevocation};
  expected.CAFile = "/tmp/ca.pem";
  EXPECT_EQ(client.TlsSettings(), expected);

  std::unique_ptr<TqvTlsNetworkStream> stream = client.CreateTlsStream();
  EXPECT_EQ(stream->Settings(), expected);
  EXPECT_EQ(stream->TargetName(), "mail.example");
  stream->StartClientSession();
  ASSERT_NE(stream->TlsSession(), nullptr);
  EXPECT_EQ(stream->TlsSession()->Settings(), expected);
  stream->SetCRLFile("/tmp/crl.pem");
  expected.CRLFile = "/tmp/crl.pem";
  EXPECT_EQ(stream->TlsSession()->Settings(), expected);

  // The whole value at once, also with one notification.
  TqvTlsSettings other;
  other.UseStrongCryptoAlgorithms = true;
  client.SetTlsSettings(other);
  EXPECT_EQ(changes, 5);
  EXPECT_TRUE(client.UseStrongCryptoAlgorithms());
  EXPECT_EQ(client.CAFile(), "");
}

}  // namespace
}  // namespace qv
