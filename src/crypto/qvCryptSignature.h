#pragma once
/// \file
/// Keys and signatures over libcrypto: RSA keys with RSASSA-PKCS1-v1_5 signatures over SHA-1 and
/// SHA-256 (RFC 8017), and Ed25519 keys with Ed25519 signatures over the SHA-256 of the data
/// (RFC 8032, RFC 8463). Every class is created by name through a configuration registry:
/// "rsa", "ed25519" (keys), "rsa-sha1", "rsa-sha256", "ed25519-sha256" (signatures).
///
/// Signing: key Init, ImportPrivateKey (or ImportPrivateKeyPem, or GenerateKey); signature Init,
/// SetPrivateKey, Update..., Sign. Verifying: key Init, ImportPublicKey or ImportPublicKeyInfo;
/// signature Init, SetPublicKey, Update..., Verify or TryVerify. Signatures are big-endian bytes
/// as the standards write them.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/qvObject.h"
#include "util/qvConfig.h"
#include "platform/qvExport.h"

struct evp_pkey_st;

namespace QV_API qv {

/// The error code of a missing key or empty input.
inline constexpr int32_t qvErrKeyRequired = -4;
/// The error code of a signature that does not match (the classic "bad signature" code).
inline constexpr int32_t CRYPT_ERROR_BAD_SIGNATURE = static_cast<int32_t>(0x80090006u);

/// Key usages of an RSA key; kept as a property, they restrict nothing.
inline constexpr int32_t AT_KEYEXCHANGE = 1;
inline constexpr int32_t AT_SIGNATURE = 2;

/// The least RSA key size GenerateKey makes, and the size it makes by default.
inline constexpr int32_t qvRsaMinKeySize = 1024;
inline constexpr int32_t qvRsaDefaultKeySize = 2048;

extern const char* const SqvKeyRequired;       ///< "A key is required to complete the operation"
extern const char* const SqvInvalidSignature;  ///< "Invalid Signature"
extern const char* const SqvKeyMismatch;       ///< "The key does not fit the signature algorithm"
extern const char* const SqvKeySizeTooSmall;   ///< "The key size must be from 1024 to 16384 bits"
extern const char* const SqvInvalidExponent;   ///< "The public exponent must be odd, at least 3 and at most 4 bytes long"
extern const char* const SqvInvalidRawKey;     ///< "An Ed25519 key is 32 bytes long"

namespace detail {
/// The libcrypto key of a key object: owned, freed (and its private part wiped) on release.
class TqvKeyHolder {
public:
  TqvKeyHolder() = default;
  ~TqvKeyHolder() { Release(); }
  TqvKeyHolder(const TqvKeyHolder&) = delete;
  TqvKeyHolder& operator=(const TqvKeyHolder&) = delete;

  evp_pkey_st* Key() const { return FKey; }
  bool HasPrivate() const { return FKey != nullptr && FHasPrivate; }
  /// Takes ownership of AKey (null releases).
  void Set(evp_pkey_st* AKey, bool AHasPrivate);
  void Release() { Set(nullptr, false); }

private:
  evp_pkey_st* FKey = nullptr;
  bool FHasPrivate = false;
};
}  // namespace detail

/// Any key a signature can use: one key pair, or its public half, and its standard encodings.
/// Init must precede every other operation. Every import replaces the current key. Failures
/// raise EqvCryptError: libcrypto's reason and code for bad input, qvErrKeyRequired (-4) when
/// an operation needs a key and has none or is given an empty array.
class TqvSignatureKey : public TqvConfigObject {
public:
  /// Releases the current key.
  virtual void Init() = 0;
  /// Makes a new key pair.
  virtual void GenerateKey() = 0;
  /// The private key in DER (for RSA the PKCS#1 RSAPrivateKey, for Ed25519 PKCS#8).
  virtual TqvByteArray ExportPrivateKey() = 0;
  /// The public key (for RSA DER RSAPublicKey, for Ed25519 the raw 32 bytes).
  virtual TqvByteArray ExportPublicKey() = 0;
  /// The public key as DER X.509 SubjectPublicKeyInfo.
  virtual TqvByteArray ExportPublicKeyInfo() = 0;
  /// Imports a private key from DER (the forms ExportPrivateKey writes, and PKCS#8).
  virtual void ImportPrivateKey(const TqvByteArray& AKey) = 0;
  /// Imports a public key in the form ExportPublicKey writes.
  virtual void ImportPublicKey(const TqvByteArray& AKey) = 0;
  /// Imports a public key from DER SubjectPublicKeyInfo.
  virtual void ImportPublicKeyInfo(const TqvByteArray& AKey) = 0;
  /// Imports a private key from PEM text: "PRIVATE KEY" (PKCS#8), "ENCRYPTED PRIVATE KEY"
  /// (PKCS#8 under APassword) or, for RSA, "RSA PRIVATE KEY" (PKCS#1). Text before and after
  /// the block is ignored. A missing or wrong password raises EqvCryptError; nothing prompts.
  virtual void ImportPrivateKeyPem(const std::string& APem, const std::string& APassword = {}) = 0;
  /// The private key as PEM PKCS#8, encrypted with AES-256-CBC under APassword when one is
  /// given ("ENCRYPTED PRIVATE KEY"), else in clear ("PRIVATE KEY").
  virtual std::string ExportPrivateKeyPem(const std::string& APassword = {}) = 0;
  /// Whether a key is loaded, and whether it has its private half.
  virtual bool HasKey() const = 0;
  virtual bool HasPrivateKey() const = 0;
};

/// An RSA key.
class TqvRsaKey : public TqvSignatureKey {
public:
  /// The size in bits of the key GenerateKey makes (1024 to 16384); refreshed by every import.
  int32_t KeySize() const { return FKeySize; }
  void SetKeySize(int32_t AValue) { FKeySize = AValue; }
  /// The key usage (AT_KEYEXCHANGE or AT_SIGNATURE); copied by the signature that uses the key.
  int32_t KeySpec() const { return FKeySpec; }
  void SetKeySpec(int32_t AValue) { FKeySpec = AValue; }

  /// Imports a public key from its modulus and public exponent, big-endian. Leading zero bytes
  /// of both are ignored. The exponent must be odd, at least 3 and at most 4 bytes long.
  virtual void ImportModulus(const TqvByteArray& AModulus, const TqvByteArray& AExponent) = 0;
  /// The modulus and the public exponent, big-endian, without leading zero bytes.
  virtual void ExportModulus(TqvByteArray& AModulus, TqvByteArray& AExponent) = 0;

protected:
  int32_t FKeySize = qvRsaDefaultKeySize;
  int32_t FKeySpec = AT_KEYEXCHANGE;
};

/// An RSA key held by libcrypto. GenerateKey makes KeySize bits (at least 1024) with the public
/// exponent 65537. Private key material is wiped when the key is released.
class TqvCryptApiRsaKey : public TqvRsaKey {
public:
  TqvCryptApiRsaKey() = default;
  TqvCryptApiRsaKey(const TqvCryptApiRsaKey&) = delete;
  TqvCryptApiRsaKey& operator=(const TqvCryptApiRsaKey&) = delete;

  void Init() override;
  void GenerateKey() override;
  TqvByteArray ExportPrivateKey() override;
  TqvByteArray ExportPublicKey() override;
  TqvByteArray ExportPublicKeyInfo() override;
  void ImportPrivateKey(const TqvByteArray& AKey) override;
  void ImportPublicKey(const TqvByteArray& AKey) override;
  void ImportPublicKeyInfo(const TqvByteArray& AKey) override;
  void ImportModulus(const TqvByteArray& AModulus, const TqvByteArray& AExponent) override;
  void ExportModulus(TqvByteArray& AModulus, TqvByteArray& AExponent) override;
  void ImportPrivateKeyPem(const std::string& APem, const std::string& APassword = {}) override;
  std::string ExportPrivateKeyPem(const std::string& APassword = {}) override;
  bool HasKey() const override { return FKey.Key() != nullptr; }
  bool HasPrivateKey() const override { return FKey.HasPrivate(); }

  /// The name of the libcrypto provider that holds the key ("default"); informational.
  virtual std::string GetProviderName();
  /// The classic provider type (PROV_RSA_FULL); informational.
  virtual uint32_t GetProviderType();

  /// The libcrypto key, or null (for the signature classes of this library).
  evp_pkey_st* Handle() const { return FKey.Key(); }

private:
  void ReadKeyInfo();

  detail::TqvKeyHolder FKey;
  std::string FProviderName;
};

/// An Ed25519 key (RFC 8032) held by libcrypto. Its public key is the raw 32 bytes (as in the
/// p= of a DKIM key record, RFC 8463); its private key is PKCS#8 DER (RFC 8410) or, through
/// ImportRawPrivateKey, the raw 32-byte seed.
class TqvEd25519Key : public TqvSignatureKey {
public:
  TqvEd25519Key() = default;
  TqvEd25519Key(const TqvEd25519Key&) = delete;
  TqvEd25519Key& operator=(const TqvEd25519Key&) = delete;

  void Init() override;
  void GenerateKey() override;
  TqvByteArray ExportPrivateKey() override;
  TqvByteArray ExportPublicKey() override;
  TqvByteArray ExportPublicKeyInfo() override;
  void ImportPrivateKey(const TqvByteArray& AKey) override;
  void ImportPublicKey(const TqvByteArray& AKey) override;
  void ImportPublicKeyInfo(const TqvByteArray& AKey) override;
  void ImportPrivateKeyPem(const std::string& APem, const std::string& APassword = {}) override;
  std::string ExportPrivateKeyPem(const std::string& APassword = {}) override;
  bool HasKey() const override { return FKey.Key() != nullptr; }
  bool HasPrivateKey() const override { return FKey.HasPrivate(); }

  /// Imports a private key from its raw 32-byte seed (RFC 8032 "secret key").
  void ImportRawPrivateKey(const TqvByteArray& ASeed);
  /// The raw 32-byte seed of the private key. The caller wipes it after use.
  TqvByteArray ExportRawPrivateKey();

  /// The libcrypto key, or null (for the signature classes of this library).
  evp_pkey_st* Handle() const { return FKey.Key(); }

private:
  void ImportRaw(const TqvByteArray& AKey, bool APrivate);
  TqvByteArray ExportRaw(bool APrivate);

  detail::TqvKeyHolder FKey;
};

/// A signature over data fed in pieces. Init must precede every other operation; the key is set
/// before Sign or Verify. Failures raise EqvCryptError.
class TqvSignature : public TqvConfigObject {
public:
  /// Releases the key and starts a new digest of the data.
  virtual void Init() = 0;
  /// Feeds ALength bytes of ABuffer from index AStart. A range outside the buffer raises
  /// EqvCryptError 87.
  virtual void Update(const TqvByteArray& ABuffer, int AStart, int ALength) = 0;
  /// TryVerify; a signature that does not match raises EqvCryptError SqvInvalidSignature
  /// (CRYPT_ERROR_BAD_SIGNATURE).
  virtual void Verify(const TqvByteArray& ASignature);
  /// Whether ASignature is a valid signature of the data fed so far under the key. Without a
  /// key, or with an empty signature: EqvCryptError qvErrKeyRequired.
  virtual bool TryVerify(const TqvByteArray& ASignature) = 0;
  /// The signature of the data fed so far. Without a private key: EqvCryptError
  /// qvErrKeyRequired. The data stays fed: Update may go on, and Sign sign the longer data.
  virtual TqvByteArray Sign() = 0;
  /// Sets the key for Sign. A key without a private half raises qvErrKeyRequired; a key of
  /// another kind raises EqvCryptError 87 (SqvKeyMismatch).
  virtual void SetPrivateKey(TqvSignatureKey& AKey) = 0;
  /// Sets the key for Verify; errors as SetPrivateKey (a key without a public key: -4).
  virtual void SetPublicKey(TqvSignatureKey& AKey) = 0;
};

namespace detail {
struct TqvSignatureState;
}

/// An RSA signature; its keys are TqvRsaKey objects.
class TqvSignatureRsa : public TqvSignature {};

/// RSASSA-PKCS1-v1_5 over libcrypto, with the digest that GetAlgorithm names.
class TqvCryptApiSignatureRsa : public TqvSignatureRsa {
public:
  TqvCryptApiSignatureRsa();
  ~TqvCryptApiSignatureRsa() override;
  TqvCryptApiSignatureRsa(const TqvCryptApiSignatureRsa&) = delete;
  TqvCryptApiSignatureRsa& operator=(const TqvCryptApiSignatureRsa&) = delete;

  void Init() override;
  void Update(const TqvByteArray& ABuffer, int AStart, int ALength) override;
  bool TryVerify(const TqvByteArray& ASignature) override;
  TqvByteArray Sign() override;
  void SetPrivateKey(TqvSignatureKey& AKey) override;
  void SetPublicKey(TqvSignatureKey& AKey) override;

  /// The digest's algorithm identifier (CALG_SHA1, CALG_SHA_256).
  virtual uint32_t GetAlgorithm() = 0;
  /// The provider's name and classic type; informational.
  virtual std::string GetProviderName() = 0;
  virtual uint32_t GetProviderType() = 0;

  /// The key usage copied from the last key set.
  int32_t KeySpec() const { return FKeySpec; }

private:
  void SetKey(TqvSignatureKey& AKey, bool APrivate);

  std::unique_ptr<detail::TqvSignatureState> FState;
  int32_t FKeySpec = AT_KEYEXCHANGE;
};

/// RSASSA-PKCS1-v1_5 with SHA-1 (registry name "rsa-sha1").
class TqvSignatureRsaSha1 : public TqvCryptApiSignatureRsa {
public:
  uint32_t GetAlgorithm() override;
  std::string GetProviderName() override;
  uint32_t GetProviderType() override;
};

/// RSASSA-PKCS1-v1_5 with SHA-256 (registry name "rsa-sha256").
class TqvSignatureRsaSha256 : public TqvCryptApiSignatureRsa {
public:
  uint32_t GetAlgorithm() override;
  std::string GetProviderName() override;
  uint32_t GetProviderType() override;
};

/// Ed25519 (RFC 8032, PureEdDSA) over the data fed, which it keeps until Sign or Verify. Keys
/// are TqvEd25519Key objects.
class TqvSignatureEd25519 : public TqvSignature {
public:
  TqvSignatureEd25519();
  ~TqvSignatureEd25519() override;
  TqvSignatureEd25519(const TqvSignatureEd25519&) = delete;
  TqvSignatureEd25519& operator=(const TqvSignatureEd25519&) = delete;

  void Init() override;
  void Update(const TqvByteArray& ABuffer, int AStart, int ALength) override;
  bool TryVerify(const TqvByteArray& ASignature) override;
  TqvByteArray Sign() override;
  void SetPrivateKey(TqvSignatureKey& AKey) override;
  void SetPublicKey(TqvSignatureKey& AKey) override;

protected:
  /// The message that is signed: the data fed so far. AApiName names the operation in errors.
  virtual TqvByteArray SignedData(const char* AApiName);

  std::unique_ptr<detail::TqvSignatureState> FState;

private:
  void SetKey(TqvSignatureKey& AKey, bool APrivate);

  TqvByteArray FData;
};

/// Ed25519 over the SHA-256 of the data (RFC 8463; registry name "ed25519-sha256"): Update feeds
/// the data, Sign signs its 32-byte digest.
class TqvSignatureEd25519Sha256 : public TqvSignatureEd25519 {
public:
  void Init() override;
  void Update(const TqvByteArray& ABuffer, int AStart, int ALength) override;

protected:
  TqvByteArray SignedData(const char* AApiName) override;
};

/// Registers "rsa", "ed25519", "rsa-sha1", "rsa-sha256" and "ed25519-sha256" in AConfig.
void RegisterSignatureTypes(TqvConfig& AConfig);

}  // namespace qv
