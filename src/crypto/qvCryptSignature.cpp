#include "crypto/qvCryptSignature.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "crypto/qvBigIntegerHelper.h"
#include "security/qvCryptAPI.h"

namespace qv {

const char* const SqvKeyRequired = "A key is required to complete the operation";
const char* const SqvInvalidSignature = "Invalid Signature";
const char* const SqvKeyMismatch = "The key does not fit the signature algorithm";
const char* const SqvKeySizeTooSmall = "The key size must be from 1024 to 16384 bits";
const char* const SqvInvalidExponent = "The public exponent must be odd, at least 3 and at most 4 bytes long";
const char* const SqvInvalidRawKey = "An Ed25519 key is 32 bytes long";

namespace {

constexpr int32_t kRsaMaxKeySize = 16384;  // libcrypto verifies no larger modulus
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;

[[noreturn]] void RaiseKeyRequired() { RaiseCryptError(SqvKeyRequired, qvErrKeyRequired); }

/// Raises for the failure of AApiName with a reason of libcrypto's own tables.
[[noreturn]] void RaiseReason(int ALib, int AReason, const char* AApiName) {
  ERR_clear_error();
  ERR_raise(ALib, AReason);
  RaiseCryptError(AApiName);
}

/// Reads one DER object with AReader, refusing trailing bytes and keys that are not AType.
template <class TReader>
EVP_PKEY* ReadDer(const TqvByteArray& ADer, const char* AType, const char* AApiName, TReader AReader) {
  if (ADer.empty()) RaiseKeyRequired();
  detail::CryptLoad();
  ERR_clear_error();
  const unsigned char* p = ADer.data();
  EVP_PKEY* key = AReader(&p, static_cast<long>(ADer.size()));
  if (!key) RaiseCryptError(AApiName);
  if (p != ADer.data() + ADer.size()) {
    EVP_PKEY_free(key);
    RaiseReason(ERR_LIB_ASN1, ASN1_R_TOO_LONG, AApiName);
  }
  if (!EVP_PKEY_is_a(key, AType)) {
    EVP_PKEY_free(key);
    RaiseReason(ERR_LIB_EVP, std::strcmp(AType, "RSA") == 0 ? EVP_R_EXPECTING_AN_RSA_KEY : EVP_R_EXPECTING_A_ECX_KEY,
                AApiName);
  }
  return key;
}

EVP_PKEY* ReadPrivateDer(const TqvByteArray& ADer, int AId, const char* AType) {
  return ReadDer(ADer, AType, "CryptDecodeObjectEx",
                 [AId](const unsigned char** p, long n) { return d2i_PrivateKey(AId, nullptr, p, n); });
}

EVP_PKEY* ReadPublicInfoDer(const TqvByteArray& ADer, const char* AType) {
  return ReadDer(ADer, AType, "CryptImportPublicKeyInfoEx",
                 [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
}

int PemPassword(char* ABuffer, int ASize, int, void* AUser) {
  const std::string* password = static_cast<const std::string*>(AUser);
  if (!password || password->empty() || ASize <= 0) return -1;  // never prompt
  int n = static_cast<int>(password->size()) < ASize ? static_cast<int>(password->size()) : ASize;
  std::memcpy(ABuffer, password->data(), static_cast<size_t>(n));
  return n;
}

EVP_PKEY* ReadPrivatePem(const std::string& APem, const std::string& APassword, const char* AType) {
  if (APem.empty()) RaiseKeyRequired();
  detail::CryptLoad();
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size()));
  if (!bio) RaiseCryptError("CryptDecodeObjectEx");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &PemPassword, const_cast<std::string*>(&APassword));
  BIO_free(bio);
  if (!key) RaiseCryptError("CryptDecodeObjectEx");
  if (!EVP_PKEY_is_a(key, AType)) {
    EVP_PKEY_free(key);
    RaiseReason(ERR_LIB_EVP, std::strcmp(AType, "RSA") == 0 ? EVP_R_EXPECTING_AN_RSA_KEY : EVP_R_EXPECTING_A_ECX_KEY,
                "CryptDecodeObjectEx");
  }
  ERR_clear_error();
  return key;
}

std::string WritePrivatePem(EVP_PKEY* AKey, const std::string& APassword) {
  // A secure-heap memory buffer: wiped when freed.
  BIO* bio = BIO_new(BIO_s_secmem());
  if (!bio) RaiseCryptError("CryptEncodeObjectEx");
  const EVP_CIPHER* cipher = APassword.empty() ? nullptr : EVP_aes_256_cbc();
  int ok = PEM_write_bio_PKCS8PrivateKey(bio, AKey, cipher, APassword.empty() ? nullptr : const_cast<char*>(APassword.data()),
                                         static_cast<int>(APassword.size()), nullptr, nullptr);
  if (ok != 1) {
    BIO_free(bio);
    RaiseCryptError("CryptEncodeObjectEx");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return pem;
}

/// DER of AKey written by AWriter (i2d form); the temporary copy is wiped.
template <class TWriter>
TqvByteArray WriteDer(EVP_PKEY* AKey, const char* AApiName, TWriter AWriter) {
  ERR_clear_error();
  unsigned char* buf = nullptr;
  int n = AWriter(AKey, &buf);
  if (n <= 0 || !buf) RaiseCryptError(AApiName);
  TqvByteArray out(buf, buf + n);
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

TqvByteArray BigNumParam(EVP_PKEY* AKey, const char* AName) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(AKey, AName, &bn) != 1) RaiseCryptError("CryptExportKey");
  TqvByteArray out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

/// The libcrypto key to use for a signature: shared with a key object of this library, or
/// decoded from the DER of any other implementation of TBase (that DER is wiped after use).
template <class TBase, class TOwn>
EVP_PKEY* TakeKey(TqvSignatureKey& AKey, bool APrivate) {
  if (auto* own = dynamic_cast<TOwn*>(&AKey)) {
    if (!own->HasKey() || (APrivate && !own->HasPrivateKey())) RaiseKeyRequired();
    EVP_PKEY_up_ref(own->Handle());
    return own->Handle();
  }
  auto* base = dynamic_cast<TBase*>(&AKey);
  if (!base) RaiseCryptError(SqvKeyMismatch, CRYPT_ERROR_INVALID_PARAMETER);
  TqvByteArray der = APrivate ? base->ExportPrivateKey() : base->ExportPublicKey();
  if (der.empty()) RaiseKeyRequired();
  TOwn copy;
  copy.Init();
  try {
    if (APrivate)
      copy.ImportPrivateKey(der);
    else
      copy.ImportPublicKey(der);
  } catch (...) {
    WipeBytes(der);
    throw;
  }
  WipeBytes(der);
  EVP_PKEY_up_ref(copy.Handle());
  return copy.Handle();
}

}  // namespace

namespace detail {

void TqvKeyHolder::Set(evp_pkey_st* AKey, bool AHasPrivate) {
  if (FKey && FKey != AKey) EVP_PKEY_free(FKey);  // libcrypto wipes private parts on free
  FKey = AKey;
  FHasPrivate = AKey != nullptr && AHasPrivate;
}

/// What a signature object holds: the running digest of the data, the key, and the libcrypto
/// contexts that sign and verify with it (made on first use and kept for the key).
struct TqvSignatureState {
  ~TqvSignatureState() { Release(); }

  void ReleaseKey() {
    EVP_PKEY_CTX_free(PKeyCtx);
    PKeyCtx = nullptr;
    PKeyCtxSigns = false;
    EVP_MD_CTX_free(OneShot);
    OneShot = nullptr;
    OneShotSigns = false;
    Key.Release();
  }

  void Release() {
    ReleaseKey();
    EVP_MD_CTX_free(Hash);
    Hash = nullptr;
    Md = nullptr;
  }

  void Start(uint32_t AAlgorithm) {
    Release();
    const EVP_MD* md = CryptDigest(AAlgorithm);
    if (!md) RaiseCryptError(GetCryptErrorText(0, "CryptCreateHash"), CRYPT_ERROR_INVALID_PARAMETER);
    Hash = EVP_MD_CTX_new();
    if (!Hash || EVP_DigestInit_ex2(Hash, md, nullptr) != 1) RaiseCryptError("CryptCreateHash");
    Md = md;
  }

  void Feed(const TqvByteArray& ABuffer, int AStart, int ALength) {
    CheckCryptRange(ABuffer, AStart, ALength);
    if (!Hash) RaiseCryptError(GetCryptErrorText(0, "CryptHashData"), CRYPT_ERROR_INVALID_PARAMETER);
    if (ALength == 0) return;
    if (EVP_DigestUpdate(Hash, ABuffer.data() + AStart, static_cast<size_t>(ALength)) != 1) RaiseCryptError("CryptHashData");
  }

  /// The digest of the data so far; the running digest goes on.
  unsigned int Digest(unsigned char (&AOut)[EVP_MAX_MD_SIZE], const char* AApiName) {
    if (!Hash) RaiseCryptError(GetCryptErrorText(0, AApiName), CRYPT_ERROR_INVALID_PARAMETER);
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int len = 0;
    bool ok = copy && EVP_MD_CTX_copy_ex(copy, Hash) == 1 && EVP_DigestFinal_ex(copy, AOut, &len) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) RaiseCryptError(AApiName);
    return len;
  }

  /// A key context ready for EVP_PKEY_sign (ASign) or EVP_PKEY_verify, RSASSA-PKCS1-v1_5.
  EVP_PKEY_CTX* RsaContext(bool ASign, const char* AApiName) {
    if (PKeyCtx && PKeyCtxSigns == ASign) return PKeyCtx;
    EVP_PKEY_CTX_free(PKeyCtx);
    PKeyCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, Key.Key(), nullptr);
    if (!PKeyCtx) RaiseCryptError(AApiName);
    PKeyCtxSigns = ASign;
    bool ok = (ASign ? EVP_PKEY_sign_init(PKeyCtx) : EVP_PKEY_verify_init(PKeyCtx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(PKeyCtx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(PKeyCtx, Md) == 1;
    if (!ok) {
      EVP_PKEY_CTX_free(PKeyCtx);
      PKeyCtx = nullptr;
      RaiseCryptError(AApiName);
    }
    return PKeyCtx;
  }

  /// A one-shot context ready for EVP_DigestSign (ASign) or EVP_DigestVerify (Ed25519).
  EVP_MD_CTX* OneShotContext(bool ASign, const char* AApiName) {
    if (OneShot && OneShotSigns == ASign) return OneShot;
    EVP_MD_CTX_free(OneShot);
    OneShot = EVP_MD_CTX_new();
    if (!OneShot) RaiseCryptError(AApiName);
    OneShotSigns = ASign;
    int ok = ASign ? EVP_DigestSignInit_ex(OneShot, nullptr, nullptr, nullptr, nullptr, Key.Key(), nullptr)
                   : EVP_DigestVerifyInit_ex(OneShot, nullptr, nullptr, nullptr, nullptr, Key.Key(), nullptr);
    if (ok != 1) {
      EVP_MD_CTX_free(OneShot);
      OneShot = nullptr;
      RaiseCryptError(AApiName);
    }
    return OneShot;
  }

  EVP_MD_CTX* Hash = nullptr;
  const EVP_MD* Md = nullptr;
  TqvKeyHolder Key;
  EVP_PKEY_CTX* PKeyCtx = nullptr;
  bool PKeyCtxSigns = false;
  EVP_MD_CTX* OneShot = nullptr;
  bool OneShotSigns = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// RSA keys

void TqvCryptApiRsaKey::Init() {
  FKey.Release();
  FProviderName = GetProviderName();
  (void)GetProviderType();
  detail::CryptLoad();
}

void TqvCryptApiRsaKey::ReadKeyInfo() {
  int bits = EVP_PKEY_get_bits(FKey.Key());
  if (bits > 0) FKeySize = bits;
}

void TqvCryptApiRsaKey::GenerateKey() {
  if (FKeySize < qvRsaMinKeySize || FKeySize > kRsaMaxKeySize)
    RaiseCryptError(SqvKeySizeTooSmall, CRYPT_ERROR_INVALID_PARAMETER);
  FKey.Release();
  detail::CryptLoad();
  ERR_clear_error();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, FKeySize) == 1 &&
            EVP_PKEY_generate(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) RaiseCryptError("CryptGenKey");
  FKey.Set(key, true);
  ReadKeyInfo();
}

TqvByteArray TqvCryptApiRsaKey::ExportPrivateKey() {
  if (!HasPrivateKey()) RaiseKeyRequired();
  return WriteDer(FKey.Key(), "CryptExportKey", [](EVP_PKEY* k, unsigned char** p) { return i2d_PrivateKey(k, p); });
}

TqvByteArray TqvCryptApiRsaKey::ExportPublicKey() {
  if (!HasKey()) RaiseKeyRequired();
  return WriteDer(FKey.Key(), "CryptExportKey", [](EVP_PKEY* k, unsigned char** p) { return i2d_PublicKey(k, p); });
}

TqvByteArray TqvCryptApiRsaKey::ExportPublicKeyInfo() {
  if (!HasKey()) RaiseKeyRequired();
  return WriteDer(FKey.Key(), "CryptEncodeObjectEx", [](EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });
}

void TqvCryptApiRsaKey::ImportPrivateKey(const TqvByteArray& AKey) {
  FKey.Release();
  FKey.Set(ReadPrivateDer(AKey, EVP_PKEY_RSA, "RSA"), true);
  ReadKeyInfo();
}

void TqvCryptApiRsaKey::ImportPublicKey(const TqvByteArray& AKey) {
  FKey.Release();
  FKey.Set(ReadDer(AKey, "RSA", "CryptDecodeObjectEx",
                   [](const unsigned char** p, long n) { return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, n); }),
           false);
  ReadKeyInfo();
}

void TqvCryptApiRsaKey::ImportPublicKeyInfo(const TqvByteArray& AKey) {
  FKey.Release();
  FKey.Set(ReadPublicInfoDer(AKey, "RSA"), false);
  ReadKeyInfo();
}

void TqvCryptApiRsaKey::ImportModulus(const TqvByteArray& AModulus, const TqvByteArray& AExponent) {
  TqvByteArray modulus = TqvBigIntegerHelper::TrimLeadingZeros(AModulus);
  TqvByteArray exponent = TqvBigIntegerHelper::TrimLeadingZeros(AExponent);
  if (modulus.empty() || modulus[0] == 0 || exponent.empty()) RaiseKeyRequired();
  if (exponent[0] == 0 || exponent.size() > 4 || (exponent.back() & 1) == 0 ||
      (exponent.size() == 1 && exponent[0] < 3))
    RaiseCryptError(SqvInvalidExponent, CRYPT_ERROR_INVALID_PARAMETER);
  FKey.Release();
  detail::CryptLoad();
  ERR_clear_error();
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  bool ok = n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  if (!ok) RaiseCryptError("CryptImportKey");
  FKey.Set(key, false);
  ReadKeyInfo();
}

void TqvCryptApiRsaKey::ExportModulus(TqvByteArray& AModulus, TqvByteArray& AExponent) {
  if (!HasKey()) RaiseKeyRequired();
  AModulus = BigNumParam(FKey.Key(), OSSL_PKEY_PARAM_RSA_N);
  AExponent = TqvBigIntegerHelper::TrimLeadingZeros(BigNumParam(FKey.Key(), OSSL_PKEY_PARAM_RSA_E));
}

void TqvCryptApiRsaKey::ImportPrivateKeyPem(const std::string& APem, const std::string& APassword) {
  FKey.Release();
  FKey.Set(ReadPrivatePem(APem, APassword, "RSA"), true);
  ReadKeyInfo();
}

std::string TqvCryptApiRsaKey::ExportPrivateKeyPem(const std::string& APassword) {
  if (!HasPrivateKey()) RaiseKeyRequired();
  return WritePrivatePem(FKey.Key(), APassword);
}

std::string TqvCryptApiRsaKey::GetProviderName() { return "default"; }
uint32_t TqvCryptApiRsaKey::GetProviderType() { return PROV_RSA_FULL; }

// ---------------------------------------------------------------------------------------------
// Ed25519 keys

void TqvEd25519Key::Init() {
  FKey.Release();
  detail::CryptLoad();
}

void TqvEd25519Key::GenerateKey() {
  FKey.Release();
  detail::CryptLoad();
  ERR_clear_error();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) RaiseCryptError("CryptGenKey");
  FKey.Set(key, true);
}

TqvByteArray TqvEd25519Key::ExportPrivateKey() {
  if (!HasPrivateKey()) RaiseKeyRequired();
  return WriteDer(FKey.Key(), "CryptExportKey", [](EVP_PKEY* k, unsigned char** p) { return i2d_PrivateKey(k, p); });
}

TqvByteArray TqvEd25519Key::ExportPublicKey() { return ExportRaw(false); }

TqvByteArray TqvEd25519Key::ExportPublicKeyInfo() {
  if (!HasKey()) RaiseKeyRequired();
  return WriteDer(FKey.Key(), "CryptEncodeObjectEx", [](EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });
}

void TqvEd25519Key::ImportPrivateKey(const TqvByteArray& AKey) {
  FKey.Release();
  FKey.Set(ReadPrivateDer(AKey, EVP_PKEY_ED25519, "ED25519"), true);
}

void TqvEd25519Key::ImportPublicKey(const TqvByteArray& AKey) { ImportRaw(AKey, false); }

void TqvEd25519Key::ImportPublicKeyInfo(const TqvByteArray& AKey) {
  FKey.Release();
  FKey.Set(ReadPublicInfoDer(AKey, "ED25519"), false);
}

void TqvEd25519Key::ImportRawPrivateKey(const TqvByteArray& ASeed) { ImportRaw(ASeed, true); }

void TqvEd25519Key::ImportRaw(const TqvByteArray& AKey, bool APrivate) {
  FKey.Release();
  if (AKey.empty()) RaiseKeyRequired();
  if (AKey.size() != kEd25519KeySize) RaiseCryptError(SqvInvalidRawKey, CRYPT_ERROR_INVALID_PARAMETER);
  detail::CryptLoad();
  ERR_clear_error();
  EVP_PKEY* key = APrivate ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, AKey.data(), AKey.size())
                           : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, AKey.data(), AKey.size());
  if (!key) RaiseCryptError("CryptImportKey");
  FKey.Set(key, APrivate);
}

TqvByteArray TqvEd25519Key::ExportRawPrivateKey() { return ExportRaw(true); }

TqvByteArray TqvEd25519Key::ExportRaw(bool APrivate) {
  if (APrivate ? !HasPrivateKey() : !HasKey()) RaiseKeyRequired();
  TqvByteArray out(kEd25519KeySize);
  size_t len = out.size();
  int ok = APrivate ? EVP_PKEY_get_raw_private_key(FKey.Key(), out.data(), &len)
                    : EVP_PKEY_get_raw_public_key(FKey.Key(), out.data(), &len);
  if (ok != 1 || len != kEd25519KeySize) {
    WipeBytes(out);
    RaiseCryptError("CryptExportKey");
  }
  return out;
}

void TqvEd25519Key::ImportPrivateKeyPem(const std::string& APem, const std::string& APassword) {
  FKey.Release();
  FKey.Set(ReadPrivatePem(APem, APassword, "ED25519"), true);
}

std::string TqvEd25519Key::ExportPrivateKeyPem(const std::string& APassword) {
  if (!HasPrivateKey()) RaiseKeyRequired();
  return WritePrivatePem(FKey.Key(), APassword);
}

// ---------------------------------------------------------------------------------------------
// Signatures

void TqvSignature::Verify(const TqvByteArray& ASignature) {
  if (!TryVerify(ASignature)) RaiseCryptError(SqvInvalidSignature, CRYPT_ERROR_BAD_SIGNATURE);
}

TqvCryptApiSignatureRsa::TqvCryptApiSignatureRsa() : FState(std::make_unique<detail::TqvSignatureState>()) {}
TqvCryptApiSignatureRsa::~TqvCryptApiSignatureRsa() = default;

void TqvCryptApiSignatureRsa::Init() {
  (void)GetProviderName();
  (void)GetProviderType();
  FState->Start(GetAlgorithm());
}

void TqvCryptApiSignatureRsa::Update(const TqvByteArray& ABuffer, int AStart, int ALength) {
  FState->Feed(ABuffer, AStart, ALength);
}

void TqvCryptApiSignatureRsa::SetKey(TqvSignatureKey& AKey, bool APrivate) {
  EVP_PKEY* key = TakeKey<TqvRsaKey, TqvCryptApiRsaKey>(AKey, APrivate);
  FKeySpec = static_cast<TqvRsaKey&>(AKey).KeySpec();
  FState->ReleaseKey();
  FState->Key.Set(key, APrivate);
}

void TqvCryptApiSignatureRsa::SetPrivateKey(TqvSignatureKey& AKey) { SetKey(AKey, true); }
void TqvCryptApiSignatureRsa::SetPublicKey(TqvSignatureKey& AKey) { SetKey(AKey, false); }

TqvByteArray TqvCryptApiSignatureRsa::Sign() {
  if (!FState->Key.HasPrivate()) RaiseKeyRequired();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = FState->Digest(digest, "CryptSignHash");
  EVP_PKEY_CTX* ctx = FState->RsaContext(true, "CryptSignHash");
  size_t len = 0;
  if (EVP_PKEY_sign(ctx, nullptr, &len, digest, dlen) != 1) RaiseCryptError("CryptSignHash");
  TqvByteArray out(len);
  if (EVP_PKEY_sign(ctx, out.data(), &len, digest, dlen) != 1) RaiseCryptError("CryptSignHash");
  out.resize(len);
  return out;
}

bool TqvCryptApiSignatureRsa::TryVerify(const TqvByteArray& ASignature) {
  if (!FState->Key.Key() || ASignature.empty()) RaiseKeyRequired();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = FState->Digest(digest, "CryptVerifySignature");
  EVP_PKEY_CTX* ctx = FState->RsaContext(false, "CryptVerifySignature");
  int r = EVP_PKEY_verify(ctx, ASignature.data(), ASignature.size(), digest, dlen);
  ERR_clear_error();
  return r == 1;
}

uint32_t TqvSignatureRsaSha1::GetAlgorithm() { return CALG_SHA1; }
std::string TqvSignatureRsaSha1::GetProviderName() { return "default"; }
uint32_t TqvSignatureRsaSha1::GetProviderType() { return PROV_RSA_FULL; }

uint32_t TqvSignatureRsaSha256::GetAlgorithm() { return CALG_SHA_256; }
std::string TqvSignatureRsaSha256::GetProviderName() { return "default"; }
uint32_t TqvSignatureRsaSha256::GetProviderType() { return PROV_RSA_AES; }

TqvSignatureEd25519::TqvSignatureEd25519() : FState(std::make_unique<detail::TqvSignatureState>()) {}
TqvSignatureEd25519::~TqvSignatureEd25519() { WipeBytes(FData); }

void TqvSignatureEd25519::Init() {
  FState->Release();
  WipeBytes(FData);
  detail::CryptLoad();
}

void TqvSignatureEd25519::Update(const TqvByteArray& ABuffer, int AStart, int ALength) {
  detail::CheckCryptRange(ABuffer, AStart, ALength);
  FData.insert(FData.end(), ABuffer.begin() + AStart, ABuffer.begin() + AStart + ALength);
}

TqvByteArray TqvSignatureEd25519::SignedData(const char*) { return FData; }

void TqvSignatureEd25519::SetKey(TqvSignatureKey& AKey, bool APrivate) {
  EVP_PKEY* key = TakeKey<TqvEd25519Key, TqvEd25519Key>(AKey, APrivate);
  FState->ReleaseKey();
  FState->Key.Set(key, APrivate);
}

void TqvSignatureEd25519::SetPrivateKey(TqvSignatureKey& AKey) { SetKey(AKey, true); }
void TqvSignatureEd25519::SetPublicKey(TqvSignatureKey& AKey) { SetKey(AKey, false); }

TqvByteArray TqvSignatureEd25519::Sign() {
  if (!FState->Key.HasPrivate()) RaiseKeyRequired();
  TqvByteArray data = SignedData("CryptSignHash");
  EVP_MD_CTX* ctx = FState->OneShotContext(true, "CryptSignHash");
  TqvByteArray out(kEd25519SignatureSize);
  size_t len = out.size();
  if (EVP_DigestSign(ctx, out.data(), &len, data.data(), data.size()) != 1) RaiseCryptError("CryptSignHash");
  out.resize(len);
  return out;
}

bool TqvSignatureEd25519::TryVerify(const TqvByteArray& ASignature) {
  if (!FState->Key.Key() || ASignature.empty()) RaiseKeyRequired();
  TqvByteArray data = SignedData("CryptVerifySignature");
  if (ASignature.size() != kEd25519SignatureSize) return false;
  EVP_MD_CTX* ctx = FState->OneShotContext(false, "CryptVerifySignature");
  int r = EVP_DigestVerify(ctx, ASignature.data(), ASignature.size(), data.data(), data.size());
  ERR_clear_error();
  return r == 1;
}

void TqvSignatureEd25519Sha256::Init() {
  TqvSignatureEd25519::Init();
  FState->Start(CALG_SHA_256);
}

void TqvSignatureEd25519Sha256::Update(const TqvByteArray& ABuffer, int AStart, int ALength) {
  FState->Feed(ABuffer, AStart, ALength);
}

TqvByteArray TqvSignatureEd25519Sha256::SignedData(const char* AApiName) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = FState->Digest(digest, AApiName);
  return TqvByteArray(digest, digest + len);
}

namespace {
// Class references of this unit's own (not exported from the shared library).
template <class T>
std::unique_ptr<TqvConfigObject> Construct() {
  return std::make_unique<T>();
}
}  // namespace

void RegisterSignatureTypes(TqvConfig& AConfig) {
  AConfig.SetType("rsa", &Construct<TqvCryptApiRsaKey>);
  AConfig.SetType("ed25519", &Construct<TqvEd25519Key>);
  AConfig.SetType("rsa-sha1", &Construct<TqvSignatureRsaSha1>);
  AConfig.SetType("rsa-sha256", &Construct<TqvSignatureRsaSha256>);
  AConfig.SetType("ed25519-sha256", &Construct<TqvSignatureEd25519Sha256>);
}

}  // namespace qv
