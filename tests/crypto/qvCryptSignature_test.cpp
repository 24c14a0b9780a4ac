// RSA and Ed25519 keys and signatures, checked against the openssl command both ways and against
// the RFC 8032 test vectors.

#include "crypto/qvCryptSignature.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "OpenSslTool.h"
#include "crypto/qvBigIntegerHelper.h"
#include "message/qvEncoder.h"
#include "security/qvCryptAPI.h"
#include "security/qvCryptHash.h"
#include "util/qvConfig.h"
#include "util/qvUtils.h"

using namespace qv;
using qvtest::OpenSsl;
using qvtest::OpenSslOk;
using qvtest::ReadBytes;
using qvtest::ReadText;
using qvtest::WriteFile;

namespace {

TqvByteArray Bytes(const std::string& AText) { return TqvByteArray(AText.begin(), AText.end()); }

TqvByteArray Hex(const std::string& AHex) { return HexToBytes(AHex); }

/// Runs AOperation and returns the EqvCryptError it raised; fails the test when it raises none.
template <class F>
EqvCryptError CryptErrorOf(F AOperation) {
  try {
    AOperation();
  } catch (const EqvCryptError& e) {
    return e;
  }
  ADD_FAILURE() << "no EqvCryptError raised";
  return EqvCryptError("", 0);
}

void ExpectKeyRequired(const EqvCryptError& AError) {
  EXPECT_EQ(AError.ErrorCode(), qvErrKeyRequired);
  EXPECT_STREQ(AError.what(), "A key is required to complete the operation");
}

TqvByteArray SignWith(TqvSignature& ASignature, TqvSignatureKey& AKey, const TqvByteArray& AData) {
  ASignature.Init();
  ASignature.SetPrivateKey(AKey);
  ASignature.Update(AData, 0, static_cast<int>(AData.size()));
  return ASignature.Sign();
}

bool VerifyWith(TqvSignature& ASignature, TqvSignatureKey& AKey, const TqvByteArray& AData, const TqvByteArray& ASig) {
  ASignature.Init();
  ASignature.SetPublicKey(AKey);
  ASignature.Update(AData, 0, static_cast<int>(AData.size()));
  return ASignature.TryVerify(ASig);
}

// Keys made by openssl genpkey, with their other encodings: each family of files is made on its
// first use in this test program, so a test makes only the keys it reads.
class OpenSslKeys {
public:
  static OpenSslKeys& Get() {
    static OpenSslKeys keys;
    return keys;
  }

  /// The path of AName, made first if it is not there yet.
  std::string Path(const std::string& AName) {
    std::string family = AName.substr(0, AName.find('.'));
    if (FMade.insert(family).second) Make(family);
    return FDir.Path(AName);
  }

private:
  void Make(const std::string& AFamily) {
    auto path = [this](const std::string& AName) { return FDir.Path(AName); };
    if (AFamily.rfind("rsa", 0) == 0) {
      const std::string k = AFamily, bits = AFamily.substr(3);
      OpenSslOk("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + bits + " -out " + path(k + ".pem"));
      OpenSslOk("rsa -in " + path(k + ".pem") + " -traditional -outform DER -out " + path(k + ".pkcs1.der"));
      OpenSslOk("rsa -in " + path(k + ".pem") + " -traditional -out " + path(k + ".pkcs1.pem"));
      OpenSslOk("pkey -in " + path(k + ".pem") + " -outform DER -out " + path(k + ".pkcs8.der"));
      OpenSslOk("rsa -in " + path(k + ".pem") + " -RSAPublicKey_out -outform DER -out " + path(k + ".rsapub.der"));
      OpenSslOk("pkey -in " + path(k + ".pem") + " -pubout -out " + path(k + ".pub.pem"));
      OpenSslOk("pkey -in " + path(k + ".pem") + " -pubout -outform DER -out " + path(k + ".spki.der"));
      OpenSslOk("pkcs8 -topk8 -v2 aes-256-cbc -in " + path(k + ".pem") + " -passout pass:s3cret -out " + path(k + ".enc.pem"));
    } else if (AFamily == "ed" || AFamily == "ec") {
      OpenSslOk(AFamily == "ed" ? "genpkey -algorithm ED25519 -out " + path(AFamily + ".pem")
                                : "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path(AFamily + ".pem"));
      OpenSslOk("pkey -in " + path(AFamily + ".pem") + " -outform DER -out " + path(AFamily + ".pkcs8.der"));
      OpenSslOk("pkey -in " + path(AFamily + ".pem") + " -pubout -out " + path(AFamily + ".pub.pem"));
      OpenSslOk("pkey -in " + path(AFamily + ".pem") + " -pubout -outform DER -out " + path(AFamily + ".spki.der"));
    } else if (AFamily == "cert") {
      OpenSslOk("req -x509 -key " + Path("rsa1024.pem") + " -subj /CN=qv-test -days 1 -outform DER -out " + path("cert.der"));
    }
  }

  qvtest::TempDir FDir;
  std::set<std::string> FMade;
};

std::string P(const std::string& AName) { return OpenSslKeys::Get().Path(AName); }

// ---------------------------------------------------------------------------------------------

TEST(BigIntegerHelper, TrimLeadingZeros) {
  const std::map<std::string, std::string> cases = {
      {"", ""}, {"00", "00"}, {"0000", "0000"}, {"000102", "0102"}, {"0100", "0100"}, {"00000005", "05"}, {"FF", "FF"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(BytesToHex(TqvBigIntegerHelper::TrimLeadingZeros(Hex(in))), out) << in;
}

TEST(SignatureRegistry, NamesCreateTheirClasses) {
  TqvConfig config;
  RegisterSignatureTypes(config);
  EXPECT_NE(dynamic_cast<TqvCryptApiRsaKey*>(config.CreateInstance("rsa").get()), nullptr);
  EXPECT_NE(dynamic_cast<TqvEd25519Key*>(config.CreateInstance("ED25519").get()), nullptr);
  EXPECT_NE(dynamic_cast<TqvSignatureRsaSha1*>(config.CreateInstance("rsa-sha1").get()), nullptr);
  EXPECT_NE(dynamic_cast<TqvSignatureRsaSha256*>(config.CreateInstance("RSA-SHA256").get()), nullptr);
  EXPECT_NE(dynamic_cast<TqvSignatureEd25519Sha256*>(config.CreateInstance("ed25519-sha256").get()), nullptr);
  EXPECT_EQ(config.CreateInstance("rsa-md5"), nullptr);
  EXPECT_EQ(TqvSignatureRsaSha1().GetAlgorithm(), CALG_SHA1);
  EXPECT_EQ(TqvSignatureRsaSha256().GetAlgorithm(), CALG_SHA_256);
  EXPECT_EQ(TqvCryptApiRsaKey().GetProviderName(), "default");
}

// ---------------------------------------------------------------------------------------------
// RSA keys from openssl, in every encoding, per key size.

class RsaOpenSsl : public ::testing::TestWithParam<int> {
protected:
  std::string K(const std::string& ASuffix) const { return P("rsa" + std::to_string(GetParam()) + ASuffix); }
};

TEST_P(RsaOpenSsl, PemKeyImportsAndExportsByteForByte) {
  TqvCryptApiRsaKey key;
  key.Init();
  key.ImportPrivateKeyPem(ReadText(K(".pem")));
  EXPECT_TRUE(key.HasPrivateKey());
  EXPECT_EQ(key.KeySize(), GetParam());
  EXPECT_EQ(key.ExportPrivateKeyPem(), ReadText(K(".pem")));
  EXPECT_EQ(key.ExportPrivateKey(), ReadBytes(K(".pkcs1.der")));
  EXPECT_EQ(key.ExportPublicKey(), ReadBytes(K(".rsapub.der")));
  EXPECT_EQ(key.ExportPublicKeyInfo(), ReadBytes(K(".spki.der")));

  // The traditional PKCS#1 PEM and both DER forms give the same key.
  for (const char* form : {".pkcs1.pem"}) {
    TqvCryptApiRsaKey other;
    other.Init();
    other.ImportPrivateKeyPem("leading text\n" + ReadText(K(form)) + "trailing text\n");
    EXPECT_EQ(other.ExportPrivateKey(), ReadBytes(K(".pkcs1.der"))) << form;
  }
  for (const char* form : {".pkcs1.der", ".pkcs8.der"}) {
    TqvCryptApiRsaKey other;
    other.Init();
    other.ImportPrivateKey(ReadBytes(K(form)));
    EXPECT_EQ(other.ExportPrivateKey(), ReadBytes(K(".pkcs1.der"))) << form;
    EXPECT_EQ(other.KeySize(), GetParam());
  }
}

TEST_P(RsaOpenSsl, PublicKeyFormsAndModulus) {
  TqvCryptApiRsaKey info, bare;
  info.Init();
  info.ImportPublicKeyInfo(ReadBytes(K(".spki.der")));
  bare.Init();
  bare.ImportPublicKey(ReadBytes(K(".rsapub.der")));
  EXPECT_FALSE(info.HasPrivateKey());
  EXPECT_EQ(info.KeySize(), GetParam());
  EXPECT_EQ(bare.ExportPublicKeyInfo(), ReadBytes(K(".spki.der")));
  EXPECT_EQ(info.ExportPublicKey(), ReadBytes(K(".rsapub.der")));

  TqvByteArray modulus, exponent;
  info.ExportModulus(modulus, exponent);
  std::string text = OpenSslOk("rsa -pubin -in " + K(".pub.pem") + " -noout -modulus");
  EXPECT_EQ("Modulus=" + BytesToHex(modulus) + "\n", text);
  EXPECT_EQ(BytesToHex(exponent), "010001");
  EXPECT_EQ(modulus.size() * 8, static_cast<size_t>(GetParam()));
}

TEST_P(RsaOpenSsl, SignaturesBothWays) {
  const TqvByteArray data = Bytes("From: a@example.org\r\nSubject: signed both ways\r\n");
  WriteFile(K(".data"), data);
  TqvCryptApiRsaKey priv, pub;
  priv.Init();
  priv.ImportPrivateKeyPem(ReadText(K(".pem")));
  pub.Init();
  pub.ImportPublicKeyInfo(ReadBytes(K(".spki.der")));
  for (const std::string digest : {"sha1", "sha256"}) {
    std::unique_ptr<TqvCryptApiSignatureRsa> sig;
    if (digest == "sha1")
      sig = std::make_unique<TqvSignatureRsaSha1>();
    else
      sig = std::make_unique<TqvSignatureRsaSha256>();

    // Ours, checked by openssl dgst and openssl pkeyutl.
    TqvByteArray ours = SignWith(*sig, priv, data);
    EXPECT_EQ(ours.size() * 8, static_cast<size_t>(GetParam()));
    WriteFile(K(".ours.sig"), ours);
    EXPECT_NE(OpenSslOk("dgst -" + digest + " -verify " + K(".pub.pem") + " -signature " + K(".ours.sig") + " " + K(".data"))
                  .find("Verified OK"),
              std::string::npos);
    EXPECT_NE(OpenSslOk("pkeyutl -verify -pubin -inkey " + K(".pub.pem") + " -rawin -digest " + digest + " -in " +
                        K(".data") + " -sigfile " + K(".ours.sig"))
                  .find("Signature Verified Successfully"),
              std::string::npos);

    // Theirs, checked by ours; PKCS#1 v1.5 is deterministic, so the bytes agree too.
    OpenSslOk("dgst -" + digest + " -sign " + K(".pem") + " -out " + K(".theirs.sig") + " " + K(".data"));
    TqvByteArray theirs = ReadBytes(K(".theirs.sig"));
    EXPECT_EQ(theirs, ours);
    EXPECT_TRUE(VerifyWith(*sig, pub, data, theirs)) << digest;
    sig->Verify(theirs);

    // One changed byte of data or signature: false, not an error.
    TqvByteArray changed = data;
    changed[3] ^= 0x01;
    EXPECT_FALSE(VerifyWith(*sig, pub, changed, theirs)) << digest;
    TqvByteArray bad = theirs;
    bad[bad.size() / 2] ^= 0x80;
    EXPECT_FALSE(VerifyWith(*sig, pub, data, bad)) << digest;
    TqvByteArray shorter(theirs.begin() + 1, theirs.end());
    EXPECT_FALSE(VerifyWith(*sig, pub, data, shorter)) << digest;
  }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, RsaOpenSsl, ::testing::Values(1024, 2048, 4096));

// The key files opendkim-genkey writes: the private key imports, its key info is the record's
// p=, and a signature of ours verifies with the key taken from the record.
TEST(RsaKey, OpendkimGenkeyFilesImport) {
  qvtest::TempDir dir;
  int rc = 0;
  std::string out = qvtest::RunCommand("/usr/sbin/opendkim-genkey -b 2048 -d example.org -s sel -D " + dir.Path("") + " 2>&1", {}, rc);
  ASSERT_EQ(rc, 0) << out;
  TqvCryptApiRsaKey key;
  key.Init();
  key.ImportPrivateKeyPem(ReadText(dir.Path("sel.private")));
  EXPECT_EQ(key.KeySize(), 2048);

  std::string record = ReadText(dir.Path("sel.txt"));
  size_t p = record.find("p=");
  ASSERT_NE(p, std::string::npos) << record;
  std::string base64;
  for (size_t i = p + 2; i < record.size() && record[i] != ')'; ++i)
    if (record[i] != '"' && record[i] != ' ' && record[i] != '\t' && record[i] != '\n') base64 += record[i];
  TqvByteArray info = TqvEncoder::DecodeBytes(base64, TqvEncodeMethod::cmBase64);
  EXPECT_EQ(key.ExportPublicKeyInfo(), info);

  TqvConfig config;
  RegisterSignatureTypes(config);
  auto pub = config.CreateInstanceOf<TqvSignatureKey>("rsa");
  auto sig = config.CreateInstanceOf<TqvSignature>("rsa-sha256");
  ASSERT_TRUE(pub && sig);
  pub->Init();
  pub->ImportPublicKeyInfo(info);
  const TqvByteArray data = Bytes("from: a@example.org\r\n");
  EXPECT_TRUE(VerifyWith(*sig, *pub, data, SignWith(*sig, key, data)));
}

// ---------------------------------------------------------------------------------------------
// RSA edge cases

TEST(RsaKey, ModulusWithLeadingZeroGivesTheSameKey) {
  TqvCryptApiRsaKey source;
  source.Init();
  source.ImportPublicKeyInfo(ReadBytes(P("rsa1024.spki.der")));
  TqvByteArray modulus, exponent;
  source.ExportModulus(modulus, exponent);

  TqvByteArray padded = modulus;
  padded.insert(padded.begin(), 0x00);
  TqvCryptApiRsaKey plain, zero;
  plain.Init();
  plain.ImportModulus(modulus, exponent);
  zero.Init();
  zero.ImportModulus(padded, Hex("00010001"));
  EXPECT_EQ(plain.ExportPublicKeyInfo(), ReadBytes(P("rsa1024.spki.der")));
  EXPECT_EQ(zero.ExportPublicKeyInfo(), plain.ExportPublicKeyInfo());
  EXPECT_EQ(zero.KeySize(), 1024);

  // The key info begins with the rsaEncryption identifier and NULL parameters.
  TqvByteArray info = zero.ExportPublicKeyInfo();
  EXPECT_EQ(BytesToHex(info).substr(0, 36), "30819F300D06092A864886F70D0101010500");

  // And it checks openssl's signature.
  WriteFile(P("mod.data"), Bytes("modulus"));
  OpenSslOk("dgst -sha256 -sign " + P("rsa1024.pem") + " -out " + P("mod.sig") + " " + P("mod.data"));
  TqvSignatureRsaSha256 sig;
  EXPECT_TRUE(VerifyWith(sig, zero, Bytes("modulus"), ReadBytes(P("mod.sig"))));
}

TEST(RsaKey, ExponentChecks) {
  TqvCryptApiRsaKey source;
  source.Init();
  source.ImportPublicKeyInfo(ReadBytes(P("rsa1024.spki.der")));
  TqvByteArray modulus, exponent;
  source.ExportModulus(modulus, exponent);
  struct Case {
    const char* Exponent;
    const char* Exported;  // null: refused with 87; "-4": refused as empty
  };
  const Case cases[] = {
      {"010001", "010001"}, {"0000000000010001", "010001"}, {"03", "03"}, {"FFFFFFFF", "FFFFFFFF"},
      {"", "-4"},           {"00", nullptr},                {"01", nullptr}, {"02", nullptr},
      {"010000", nullptr},  {"0100000001", nullptr},
  };
  for (const Case& c : cases) {
    TqvCryptApiRsaKey key;
    key.Init();
    if (c.Exported && std::string(c.Exported) != "-4") {
      key.ImportModulus(modulus, Hex(c.Exponent));
      TqvByteArray m, e;
      key.ExportModulus(m, e);
      EXPECT_EQ(BytesToHex(e), c.Exported) << c.Exponent;
      EXPECT_EQ(m, modulus);
    } else {
      EqvCryptError e = CryptErrorOf([&] { key.ImportModulus(modulus, Hex(c.Exponent)); });
      EXPECT_EQ(e.ErrorCode(), c.Exported ? qvErrKeyRequired : CRYPT_ERROR_INVALID_PARAMETER) << c.Exponent;
      EXPECT_FALSE(key.HasKey());
    }
  }
  TqvCryptApiRsaKey key;
  key.Init();
  ExpectKeyRequired(CryptErrorOf([&] { key.ImportModulus({}, Hex("010001")); }));
  ExpectKeyRequired(CryptErrorOf([&] { key.ImportModulus(Hex("0000"), Hex("010001")); }));
}

TEST(RsaKey, GeneratedKeysAreVerifiedByOpenSsl) {
  TqvCryptApiRsaKey key;
  EXPECT_EQ(key.KeySize(), 2048);
  key.Init();
  key.SetKeySize(1024);
  key.GenerateKey();
  EXPECT_EQ(key.KeySize(), 1024);
  TqvByteArray m, e;
  key.ExportModulus(m, e);
  EXPECT_EQ(BytesToHex(e), "010001");

  WriteFile(P("gen.pem"), key.ExportPrivateKeyPem());
  OpenSslOk("pkey -in " + P("gen.pem") + " -pubout -out " + P("gen.pub.pem"));
  OpenSslOk("pkey -in " + P("gen.pem") + " -check -noout");
  const TqvByteArray data = Bytes("generated");
  WriteFile(P("gen.data"), data);
  TqvSignatureRsaSha256 sig;
  WriteFile(P("gen.sig"), SignWith(sig, key, data));
  EXPECT_NE(OpenSslOk("dgst -sha256 -verify " + P("gen.pub.pem") + " -signature " + P("gen.sig") + " " + P("gen.data"))
                .find("Verified OK"),
            std::string::npos);

  TqvCryptApiRsaKey fresh;
  fresh.Init();
  fresh.GenerateKey();
  EXPECT_EQ(fresh.KeySize(), 2048);
}

TEST(RsaKey, KeySizesOutsideTheRangeAreRefused) {
  for (int bits : {0, 512, 1023, 16385}) {
    TqvCryptApiRsaKey key;
    key.Init();
    key.SetKeySize(bits);
    EqvCryptError e = CryptErrorOf([&] { key.GenerateKey(); });
    EXPECT_EQ(e.ErrorCode(), CRYPT_ERROR_INVALID_PARAMETER) << bits;
    EXPECT_FALSE(key.HasKey());
  }
}

TEST(RsaKey, DerThatIsNoRsaKeyRaisesLibcryptoReason) {
  TqvByteArray pkcs1 = ReadBytes(P("rsa1024.pkcs1.der"));
  TqvByteArray spki = ReadBytes(P("rsa1024.spki.der"));
  TqvByteArray truncated(pkcs1.begin(), pkcs1.end() - 10);
  TqvByteArray trailing = pkcs1;
  trailing.push_back(0x00);
  TqvByteArray spkiTrailing = spki;
  spkiTrailing.push_back(0x05);
  struct Case {
    const char* Name;
    TqvByteArray Der;
    int Kind;  // 0 private, 1 public info, 2 bare public
  };
  const Case cases[] = {
      {"truncated private", truncated, 0},
      {"private with a trailing byte", trailing, 0},
      {"certificate as private", ReadBytes(P("cert.der")), 0},
      {"EC private key", ReadBytes(P("ec.pkcs8.der")), 0},
      {"Ed25519 private key", ReadBytes(P("ed.pkcs8.der")), 0},
      {"garbage private", Bytes("not a key at all"), 0},
      {"truncated key info", TqvByteArray(spki.begin(), spki.end() - 1), 1},
      {"key info with a trailing byte", spkiTrailing, 1},
      {"certificate as key info", ReadBytes(P("cert.der")), 1},
      {"EC key info", ReadBytes(P("ec.spki.der")), 1},
      {"Ed25519 key info", ReadBytes(P("ed.spki.der")), 1},
      {"key info as bare public key", spki, 2},
      {"one byte", Hex("30"), 2},
  };
  for (const Case& c : cases) {
    TqvCryptApiRsaKey key;
    key.Init();
    key.ImportPublicKeyInfo(spki);  // replaced (and dropped) by the failing import
    EqvCryptError e = CryptErrorOf([&] {
      if (c.Kind == 0)
        key.ImportPrivateKey(c.Der);
      else if (c.Kind == 1)
        key.ImportPublicKeyInfo(c.Der);
      else
        key.ImportPublicKey(c.Der);
    });
    EXPECT_NE(e.ErrorCode(), 0) << c.Name;
    EXPECT_NE(e.ErrorCode(), qvErrKeyRequired) << c.Name;
    EXPECT_NE(std::string(e.what()), "") << c.Name;
    EXPECT_EQ(std::string(e.what()).find(" error - "), std::string::npos) << c.Name << ": " << e.what();
    EXPECT_FALSE(key.HasKey()) << c.Name;
  }
  TqvCryptApiRsaKey key;
  key.Init();
  ExpectKeyRequired(CryptErrorOf([&] { key.ImportPrivateKey({}); }));
  ExpectKeyRequired(CryptErrorOf([&] { key.ImportPublicKeyInfo({}); }));
  ExpectKeyRequired(CryptErrorOf([&] { key.ImportPublicKey({}); }));
  EXPECT_STREQ(CryptErrorOf([&] { key.ImportPublicKeyInfo(ReadBytes(P("ec.spki.der"))); }).what(), "expecting an rsa key");
}

TEST(RsaKey, EncryptedPkcs8NeedsItsPassword) {
  const std::string pem = ReadText(P("rsa2048.enc.pem"));
  TqvCryptApiRsaKey key;
  key.Init();
  key.ImportPrivateKeyPem(pem, "s3cret");
  EXPECT_EQ(key.ExportPrivateKey(), ReadBytes(P("rsa2048.pkcs1.der")));
  for (const char* password : {"", "wrong"}) {
    TqvCryptApiRsaKey other;
    other.Init();
    EqvCryptError e = CryptErrorOf([&] { other.ImportPrivateKeyPem(pem, password); });
    EXPECT_NE(e.ErrorCode(), 0) << password;
    EXPECT_FALSE(other.HasKey());
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
  // Our encrypted export opens with openssl under the same password.
  WriteFile(P("ours.enc.pem"), key.ExportPrivateKeyPem("pa55"));
  EXPECT_NE(ReadText(P("ours.enc.pem")).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  OpenSslOk("rsa -in " + P("ours.enc.pem") + " -passin pass:pa55 -traditional -outform DER -out " + P("ours.dec.der"));
  EXPECT_EQ(ReadBytes(P("ours.dec.der")), ReadBytes(P("rsa2048.pkcs1.der")));

  TqvCryptApiRsaKey none;
  none.Init();
  ExpectKeyRequired(CryptErrorOf([&] { none.ImportPrivateKeyPem(""); }));
  EXPECT_NE(CryptErrorOf([&] { none.ImportPrivateKeyPem("no PEM here"); }).ErrorCode(), 0);
  EXPECT_NE(CryptErrorOf([&] { none.ImportPrivateKeyPem(ReadText(P("ed.pem"))); }).ErrorCode(), 0);
}

TEST(RsaSignature, MissingKeysAndWrongUse) {
  TqvCryptApiRsaKey pub, priv, empty;
  pub.Init();
  pub.ImportPublicKeyInfo(ReadBytes(P("rsa1024.spki.der")));
  priv.Init();
  priv.ImportPrivateKey(ReadBytes(P("rsa1024.pkcs1.der")));
  empty.Init();
  const TqvByteArray data = Bytes("data");
  TqvSignatureRsaSha256 sig;
  sig.Init();
  sig.Update(data, 0, 4);
  ExpectKeyRequired(CryptErrorOf([&] { sig.Sign(); }));
  ExpectKeyRequired(CryptErrorOf([&] { sig.TryVerify(Hex("00")); }));
  ExpectKeyRequired(CryptErrorOf([&] { sig.SetPrivateKey(pub); }));  // public only
  ExpectKeyRequired(CryptErrorOf([&] { sig.SetPrivateKey(empty); }));
  ExpectKeyRequired(CryptErrorOf([&] { sig.SetPublicKey(empty); }));
  ExpectKeyRequired(CryptErrorOf([&] { pub.ExportPrivateKey(); }));
  ExpectKeyRequired(CryptErrorOf([&] { empty.ExportPublicKeyInfo(); }));
  TqvByteArray m, e;
  ExpectKeyRequired(CryptErrorOf([&] { empty.ExportModulus(m, e); }));

  // Verifying with a public key, signing needs the private one; an empty signature is -4.
  sig.SetPublicKey(pub);
  ExpectKeyRequired(CryptErrorOf([&] { sig.Sign(); }));
  ExpectKeyRequired(CryptErrorOf([&] { sig.TryVerify({}); }));
  EqvCryptError bad = CryptErrorOf([&] { sig.Verify(Hex("0102")); });
  EXPECT_EQ(bad.ErrorCode(), CRYPT_ERROR_BAD_SIGNATURE);
  EXPECT_STREQ(bad.what(), "Invalid Signature");

  // A key of another kind does not fit.
  TqvEd25519Key ed;
  ed.Init();
  ed.GenerateKey();
  EqvCryptError mismatch = CryptErrorOf([&] { sig.SetPrivateKey(ed); });
  EXPECT_EQ(mismatch.ErrorCode(), CRYPT_ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(mismatch.what(), "The key does not fit the signature algorithm");

  // Init drops the key and the data.
  sig.SetPrivateKey(priv);
  sig.Init();
  ExpectKeyRequired(CryptErrorOf([&] { sig.Sign(); }));
}

TEST(RsaSignature, UpdateChecksItsRange) {
  TqvSignatureRsaSha256 sig;
  sig.Init();
  const TqvByteArray data(8, 0x41);
  struct Range {
    int Start, Length;
  };
  for (Range r : {Range{5, 10}, Range{-1, 2}, Range{0, -1}, Range{9, 0}, Range{8, 1}}) {
    EqvCryptError e = CryptErrorOf([&] { sig.Update(data, r.Start, r.Length); });
    EXPECT_EQ(e.ErrorCode(), CRYPT_ERROR_INVALID_PARAMETER) << r.Start << "," << r.Length;
  }
  sig.Update(data, 8, 0);
  sig.Update(data, 2, 6);
  TqvSignatureRsaSha256 fresh;
  EXPECT_EQ(CryptErrorOf([&] { fresh.Update(data, 0, 1); }).ErrorCode(), CRYPT_ERROR_INVALID_PARAMETER);
}

TEST(RsaSignature, PiecesAndRepeatedSignsCoverTheDataSoFar) {
  TqvCryptApiRsaKey priv;
  priv.Init();
  priv.ImportPrivateKeyPem(ReadText(P("rsa1024.pem")));
  const TqvByteArray whole = Bytes("first part, second part");
  TqvSignatureRsaSha1 a, b;
  TqvByteArray once = SignWith(a, priv, whole);
  b.Init();
  b.SetPrivateKey(priv);
  b.Update(whole, 0, 11);
  TqvByteArray prefix = b.Sign();
  b.Update(whole, 11, static_cast<int>(whole.size()) - 11);
  EXPECT_EQ(b.Sign(), once);
  EXPECT_EQ(prefix, SignWith(a, priv, TqvByteArray(whole.begin(), whole.begin() + 11)));
  // The same signature object verifies after signing: the private key holds the public one.
  b.Init();
  b.SetPublicKey(priv);
  b.Update(whole, 0, static_cast<int>(whole.size()));
  EXPECT_TRUE(b.TryVerify(once));
}

// A key of another implementation reaches the signature through its DER.
class ForeignRsaKey : public TqvRsaKey {
public:
  void Init() override { FInner.Init(); }
  void GenerateKey() override { FInner.GenerateKey(); }
  TqvByteArray ExportPrivateKey() override { return FInner.ExportPrivateKey(); }
  TqvByteArray ExportPublicKey() override { return FInner.ExportPublicKey(); }
  TqvByteArray ExportPublicKeyInfo() override { return FInner.ExportPublicKeyInfo(); }
  void ImportPrivateKey(const TqvByteArray& AKey) override { FInner.ImportPrivateKey(AKey); }
  void ImportPublicKey(const TqvByteArray& AKey) override { FInner.ImportPublicKey(AKey); }
  void ImportPublicKeyInfo(const TqvByteArray& AKey) override { FInner.ImportPublicKeyInfo(AKey); }
  void ImportModulus(const TqvByteArray& AModulus, const TqvByteArray& AExponent) override {
    FInner.ImportModulus(AModulus, AExponent);
  }
  void ExportModulus(TqvByteArray& AModulus, TqvByteArray& AExponent) override { FInner.ExportModulus(AModulus, AExponent); }
  void ImportPrivateKeyPem(const std::string& APem, const std::string& APassword) override {
    FInner.ImportPrivateKeyPem(APem, APassword);
  }
  std::string ExportPrivateKeyPem(const std::string& APassword) override { return FInner.ExportPrivateKeyPem(APassword); }
  bool HasKey() const override { return FInner.HasKey(); }
  bool HasPrivateKey() const override { return FInner.HasPrivateKey(); }

private:
  TqvCryptApiRsaKey FInner;
};

TEST(RsaSignature, KeysOfAnotherImplementationWork) {
  ForeignRsaKey priv, pub;
  priv.Init();
  priv.ImportPrivateKey(ReadBytes(P("rsa2048.pkcs1.der")));
  priv.SetKeySpec(AT_SIGNATURE);
  pub.Init();
  pub.ImportPublicKeyInfo(ReadBytes(P("rsa2048.spki.der")));
  const TqvByteArray data = Bytes("foreign");
  TqvSignatureRsaSha256 sig;
  TqvByteArray s = SignWith(sig, priv, data);
  EXPECT_EQ(sig.KeySpec(), AT_SIGNATURE);
  EXPECT_TRUE(VerifyWith(sig, pub, data, s));
  sig.Init();
  ExpectKeyRequired(CryptErrorOf([&] { sig.SetPrivateKey(pub); }));
}

// ---------------------------------------------------------------------------------------------
// Ed25519

struct Rfc8032Vector {
  const char* Secret;
  const char* Public;
  const char* Message;
  const char* Signature;
};

// RFC 8032, section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
const Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465514143"
     "8e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d2916"
     "12bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027bece"
     "ea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94f"
     "a54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef117"
     "7331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Rfc8032Vector& v : kRfc8032) {
    TqvEd25519Key priv, pub;
    priv.Init();
    priv.ImportRawPrivateKey(Hex(v.Secret));
    EXPECT_EQ(BytesToHex(priv.ExportPublicKey()), BytesToHex(Hex(v.Public)));
    EXPECT_EQ(priv.ExportRawPrivateKey(), Hex(v.Secret));
    pub.Init();
    pub.ImportPublicKey(Hex(v.Public));
    EXPECT_FALSE(pub.HasPrivateKey());

    const TqvByteArray message = Hex(v.Message);
    TqvSignatureEd25519 sig;
    sig.Init();
    sig.SetPrivateKey(priv);
    // Fed in two pieces: the signature is over the whole message.
    int half = static_cast<int>(message.size()) / 2;
    sig.Update(message, 0, half);
    sig.Update(message, half, static_cast<int>(message.size()) - half);
    EXPECT_EQ(BytesToHex(sig.Sign()), BytesToHex(Hex(v.Signature))) << v.Public;

    EXPECT_TRUE(VerifyWith(sig, pub, message, Hex(v.Signature)));
    TqvByteArray bad = Hex(v.Signature);
    bad[10] ^= 0x04;
    EXPECT_FALSE(VerifyWith(sig, pub, message, bad));
    TqvByteArray longer = message;
    longer.push_back(0x00);
    EXPECT_FALSE(VerifyWith(sig, pub, longer, Hex(v.Signature)));
  }
}

TEST(Ed25519, OpenSslKeysImportAndExportByteForByte) {
  TqvEd25519Key key;
  key.Init();
  key.ImportPrivateKeyPem(ReadText(P("ed.pem")));
  EXPECT_TRUE(key.HasPrivateKey());
  EXPECT_EQ(key.ExportPrivateKeyPem(), ReadText(P("ed.pem")));
  EXPECT_EQ(key.ExportPrivateKey(), ReadBytes(P("ed.pkcs8.der")));
  TqvByteArray spki = ReadBytes(P("ed.spki.der"));
  EXPECT_EQ(key.ExportPublicKeyInfo(), spki);
  EXPECT_EQ(key.ExportPublicKey(), TqvByteArray(spki.end() - 32, spki.end()));

  TqvEd25519Key der, info;
  der.Init();
  der.ImportPrivateKey(ReadBytes(P("ed.pkcs8.der")));
  EXPECT_EQ(der.ExportRawPrivateKey(), key.ExportRawPrivateKey());
  info.Init();
  info.ImportPublicKeyInfo(spki);
  EXPECT_EQ(info.ExportPublicKey(), key.ExportPublicKey());
}

TEST(Ed25519, Sha256SignaturesBothWaysWithOpenSsl) {
  // RFC 8463: Ed25519 over the SHA-256 of the data; openssl signs that digest as its message.
  const TqvByteArray data = Bytes("DKIM-Signature: v=1; a=ed25519-sha256; b=");
  TqvSha256 sha;
  sha.Init();
  sha.Update(data, 0, static_cast<int>(data.size()));
  TqvByteArray digest;
  sha.Done(digest);
  WriteFile(P("ed.digest"), digest);

  TqvEd25519Key priv, pub;
  priv.Init();
  priv.ImportPrivateKeyPem(ReadText(P("ed.pem")));
  TqvByteArray spki = ReadBytes(P("ed.spki.der"));
  pub.Init();
  pub.ImportPublicKey(TqvByteArray(spki.end() - 32, spki.end()));

  TqvConfig config;
  RegisterSignatureTypes(config);
  auto sig = config.CreateInstanceOf<TqvSignature>("ed25519-sha256");
  ASSERT_NE(sig, nullptr);
  TqvByteArray ours = SignWith(*sig, priv, data);
  EXPECT_EQ(ours.size(), 64u);
  WriteFile(P("ed.ours.sig"), ours);
  EXPECT_NE(OpenSslOk("pkeyutl -verify -pubin -inkey " + P("ed.pub.pem") + " -rawin -in " + P("ed.digest") + " -sigfile " +
                      P("ed.ours.sig"))
                .find("Signature Verified Successfully"),
            std::string::npos);

  OpenSslOk("pkeyutl -sign -inkey " + P("ed.pem") + " -rawin -in " + P("ed.digest") + " -out " + P("ed.theirs.sig"));
  TqvByteArray theirs = ReadBytes(P("ed.theirs.sig"));
  EXPECT_EQ(theirs, ours);  // Ed25519 is deterministic
  EXPECT_TRUE(VerifyWith(*sig, pub, data, theirs));
  sig->Verify(theirs);
  TqvByteArray changed = data;
  changed.back() = 'c';
  EXPECT_FALSE(VerifyWith(*sig, pub, changed, theirs));
  EXPECT_FALSE(VerifyWith(*sig, pub, data, TqvByteArray(theirs.begin(), theirs.end() - 1)));
  EXPECT_EQ(CryptErrorOf([&] { sig->Verify(TqvByteArray(64, 0)); }).ErrorCode(), CRYPT_ERROR_BAD_SIGNATURE);

  // Many signatures on one object (the contexts are kept).
  sig->Init();
  sig->SetPrivateKey(priv);
  sig->Update(data, 0, static_cast<int>(data.size()));
  EXPECT_EQ(sig->Sign(), ours);
  EXPECT_EQ(sig->Sign(), ours);
}

TEST(Ed25519, BadKeysAndMissingKeys) {
  TqvEd25519Key key;
  key.Init();
  ExpectKeyRequired(CryptErrorOf([&] { key.ImportPublicKey({}); }));
  ExpectKeyRequired(CryptErrorOf([&] { key.ImportRawPrivateKey({}); }));
  ExpectKeyRequired(CryptErrorOf([&] { key.ImportPrivateKey({}); }));
  ExpectKeyRequired(CryptErrorOf([&] { key.ExportPublicKey(); }));
  for (size_t n : {31u, 33u, 64u}) {
    EXPECT_EQ(CryptErrorOf([&] { key.ImportPublicKey(TqvByteArray(n, 1)); }).ErrorCode(), CRYPT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CryptErrorOf([&] { key.ImportRawPrivateKey(TqvByteArray(n, 1)); }).ErrorCode(), CRYPT_ERROR_INVALID_PARAMETER);
  }
  for (const char* file : {"rsa1024.pkcs8.der", "ec.pkcs8.der", "cert.der"})
    EXPECT_NE(CryptErrorOf([&] { key.ImportPrivateKey(ReadBytes(P(file))); }).ErrorCode(), 0) << file;
  for (const char* file : {"rsa1024.spki.der", "ec.spki.der", "cert.der"})
    EXPECT_NE(CryptErrorOf([&] { key.ImportPublicKeyInfo(ReadBytes(P(file))); }).ErrorCode(), 0) << file;
  EXPECT_STREQ(CryptErrorOf([&] { key.ImportPublicKeyInfo(ReadBytes(P("rsa1024.spki.der"))); }).what(), "expecting an ecx key");
  EXPECT_NE(CryptErrorOf([&] { key.ImportPrivateKeyPem(ReadText(P("rsa1024.pem"))); }).ErrorCode(), 0);
  EXPECT_FALSE(key.HasKey());

  TqvEd25519Key pub;
  pub.Init();
  TqvByteArray spki = ReadBytes(P("ed.spki.der"));
  pub.ImportPublicKey(TqvByteArray(spki.end() - 32, spki.end()));
  ExpectKeyRequired(CryptErrorOf([&] { pub.ExportPrivateKey(); }));
  ExpectKeyRequired(CryptErrorOf([&] { pub.ExportRawPrivateKey(); }));
  TqvSignatureEd25519Sha256 sig;
  sig.Init();
  ExpectKeyRequired(CryptErrorOf([&] { sig.Sign(); }));
  ExpectKeyRequired(CryptErrorOf([&] { sig.SetPrivateKey(pub); }));
  sig.SetPublicKey(pub);
  ExpectKeyRequired(CryptErrorOf([&] { sig.Sign(); }));
  ExpectKeyRequired(CryptErrorOf([&] { sig.TryVerify({}); }));
  TqvCryptApiRsaKey rsa;
  rsa.Init();
  rsa.ImportPublicKeyInfo(ReadBytes(P("rsa1024.spki.der")));
  EXPECT_EQ(CryptErrorOf([&] { sig.SetPublicKey(rsa); }).ErrorCode(), CRYPT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CryptErrorOf([&] { sig.Update(spki, 40, 10); }).ErrorCode(), CRYPT_ERROR_INVALID_PARAMETER);
}

TEST(Ed25519, GeneratedKeysAreCheckedByOpenSsl) {
  TqvEd25519Key key;
  key.Init();
  key.GenerateKey();
  WriteFile(P("edgen.pem"), key.ExportPrivateKeyPem());
  OpenSslOk("pkey -in " + P("edgen.pem") + " -pubout -outform DER -out " + P("edgen.spki.der"));
  EXPECT_EQ(ReadBytes(P("edgen.spki.der")), key.ExportPublicKeyInfo());
  TqvEd25519Key other;
  other.Init();
  other.GenerateKey();
  EXPECT_NE(other.ExportPublicKey(), key.ExportPublicKey());
}

}  // namespace
