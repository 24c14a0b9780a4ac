#pragma once
/// \file
/// The DKIM component (RFC 6376, RFC 8463): signs outgoing messages and checks the signatures of
/// received ones, with keys from the application or from DNS.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dkim/qvDkimConfig.h"
#include "dkim/qvDkimKey.h"
#include "dkim/qvDkimSignature.h"
#include "message/qvMessageSigner.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvDnsQuery;
class TqvSignatureKey;
class TqvDkim;

/// How Verify treats several signatures.
enum class TqvDkimVerifyMode {
  dvmVerifyUntilFail,     ///< the first failing signature raises
  dvmVerifyUntilSuccess,  ///< failures are recorded; stop at the first verified signature
  dvmVerifyAll            ///< check all; failures are recorded
};
using enum TqvDkimVerifyMode;

/// Supply the public key of ASignature yourself: DER SubjectPublicKeyInfo or RSAPublicKey for
/// rsa, the 32 key bytes for ed25519. Leave AKey empty to look it up in DNS.
using TqvDkimGetPublicKeyEvent = std::function<void(TqvObject* Sender, TqvDkimSignature* ASignature, TqvByteArray& AKey)>;
/// After each signature check.
using TqvDkimVerifyEvent = std::function<void(TqvObject* Sender, TqvDkimSignature* ASignature, TqvStringList& AMessage,
                                              const TqvDkimSignatureVerifyStatus& AVerifyStatus)>;
/// After signing.
using TqvDkimSignEvent = std::function<void(TqvObject* Sender, TqvDkimSignature* ASignature, TqvStringList& AMessage)>;
/// A key record was used, or met revoked.
using TqvDkimKeyEvent = std::function<void(TqvObject* Sender, TqvDkimSignature* ASignature, TqvDkimKey* AKey)>;

/// The description of the key record the application publishes (TqvDkimKey::Build); nothing
/// in the component reads it.
class TqvDkimDnsSettings : public TqvPersistent {
public:
  TqvStringList& AcceptableHashAlgorithms() { return FAcceptableHashAlgorithms; }
  const TqvStringList& AcceptableHashAlgorithms() const { return FAcceptableHashAlgorithms; }
  const std::string& Notes() const { return FNotes; }
  void SetNotes(const std::string& AValue) { FNotes = AValue; }
  TqvDkimKeyServiceTypes ServiceType() const { return FServiceType; }
  void SetServiceType(TqvDkimKeyServiceTypes AValue) { FServiceType = AValue; }
  TqvDkimKeyFlags Flags() const { return FFlags; }
  void SetFlags(TqvDkimKeyFlags AValue) { FFlags = AValue; }
  void Assign(const TqvPersistent& ASource) override;
  /// Copies h, n, s and t into AKey.
  void ApplyTo(TqvDkimKey& AKey) const;

private:
  TqvStringList FAcceptableHashAlgorithms;
  std::string FNotes;
  TqvDkimKeyServiceTypes FServiceType;
  TqvDkimKeyFlags FFlags;
};

/// One more signature that Sign adds, with its own algorithm, key and selector (the other
/// values are the component's). So one Sign can write an RSA and an Ed25519 signature.
class TqvDkimSigner : public TqvObject {
public:
  TqvDkimSigner(const TqvDkimConfig& AConfig, const std::string& ASignatureAlgorithm);
  ~TqvDkimSigner() override;
  TqvDkimSigner(const TqvDkimSigner&) = delete;
  TqvDkimSigner& operator=(const TqvDkimSigner&) = delete;

  const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
  /// d=, s=, c=: empty takes the component's value.
  const std::string& Domain() const { return FDomain; }
  void SetDomain(const std::string& AValue) { FDomain = AValue; }
  const std::string& Selector() const { return FSelector; }
  void SetSelector(const std::string& AValue) { FSelector = AValue; }
  const std::string& Canonicalization() const { return FCanonicalization; }
  void SetCanonicalization(const std::string& AValue) { FCanonicalization = AValue; }
  /// The private key; import it before Sign.
  TqvSignatureKey& Key() { return *FKey; }

private:
  std::string FSignatureAlgorithm;
  std::string FDomain;
  std::string FSelector;
  std::string FCanonicalization;
  std::unique_ptr<TqvSignatureKey> FKey;
};

/// The DKIM component.
class TqvDkim : public TqvMessageSigner {
public:
  explicit TqvDkim(TqvComponent* AOwner = nullptr);
  ~TqvDkim() override;

  TqvDkimDnsSettings& DnsSettings() { return FDnsSettings; }
  void SetDnsSettings(const TqvDkimDnsSettings& AValue) { FDnsSettings.Assign(AValue); }
  /// a= of new signatures: "rsa-sha256" (default), "ed25519-sha256"; "rsa-sha1" only when asked.
  const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
  void SetSignatureAlgorithm(const std::string& AValue) { FSignatureAlgorithm = AValue; }
  /// c= of new signatures (empty = simple/simple).
  const std::string& Canonicalization() const { return FCanonicalization; }
  void SetCanonicalization(const std::string& AValue) { FCanonicalization = AValue; }
  const std::string& Domain() const { return FDomain; }
  void SetDomain(const std::string& AValue) { FDomain = AValue; }
  const std::string& Selector() const { return FSelector; }
  void SetSelector(const std::string& AValue) { FSelector = AValue; }
  /// h= (default Date, From, To, Subject, MIME-Version, Content-Type); must name From.
  TqvStringList& SignedHeaderFields() { return FSignedHeaderFields; }
  void SetSignedHeaderFields(const TqvStringList& AValue) { FSignedHeaderFields.Assign(AValue); }
  /// Names of SignedHeaderFields that are also signed as absent: h= lists each once more than
  /// the message holds it, so a field of that name added later breaks the signature (From
  /// and Subject are the usual ones). Empty by default.
  TqvStringList& OverSignedHeaderFields() { return FOverSignedHeaderFields; }
  void SetOverSignedHeaderFields(const TqvStringList& AValue) { FOverSignedHeaderFields.Assign(AValue); }
  /// l= (0 = the whole body).
  int64_t BodyLength() const { return FBodyLength; }
  void SetBodyLength(int64_t AValue) { FBodyLength = AValue; }
  const std::string& UserIdentity() const { return FUserIdentity; }
  void SetUserIdentity(const std::string& AValue) { FUserIdentity = AValue; }
  const std::string& PublicKeyLocation() const { return FPublicKeyLocation; }
  void SetPublicKeyLocation(const std::string& AValue) { FPublicKeyLocation = AValue; }
  TqvDateTime SignatureTimestamp() const { return FSignatureTimestamp; }
  void SetSignatureTimestamp(TqvDateTime AValue) { FSignatureTimestamp = AValue; }
  TqvDateTime SignatureExpiration() const { return FSignatureExpiration; }
  void SetSignatureExpiration(TqvDateTime AValue) { FSignatureExpiration = AValue; }
  /// Names of the header fields copied into z=.
  TqvStringList& CopiedHeaderFields() { return FCopiedHeaderFields; }
  void SetCopiedHeaderFields(const TqvStringList& AValue) { FCopiedHeaderFields.Assign(AValue); }
  /// Folding width of the DKIM-Signature field (76).
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  TqvDkimVerifyMode VerifyMode() const { return FVerifyMode; }
  void SetVerifyMode(TqvDkimVerifyMode AValue) { FVerifyMode = AValue; }
  /// Seconds by which the verifier's clock may differ from the signer's for x= (300).
  int ClockSkew() const { return FClockSkew; }
  void SetClockSkew(int AValue) { FClockSkew = AValue; }

  void SetOnGetPublicKey(TqvDkimGetPublicKeyEvent AValue) { FOnGetPublicKey = std::move(AValue); }
  void SetOnVerify(TqvDkimVerifyEvent AValue) { FOnVerify = std::move(AValue); }
  void SetOnSign(TqvDkimSignEvent AValue) { FOnSign = std::move(AValue); }
  void SetOnKeyReceived(TqvDkimKeyEvent AValue) { FOnKeyReceived = std::move(AValue); }
  void SetOnKeyRevoked(TqvDkimKeyEvent AValue) { FOnKeyRevoked = std::move(AValue); }

  /// The signatures of the last Sign or Verify.
  TqvDkimSignatureList& Signatures() { return FSignatures; }
  /// The registry (created on first use).
  TqvDkimConfig& Config();
  /// The signing key of SignatureAlgorithm's key type (created on first use, and again when
  /// SignatureAlgorithm names another key type); import the private key before Sign.
  TqvSignatureKey& Key();
  /// The DNS client that fetches key records (recursion desired).
  TqvDnsQuery& Dns();
  /// Adds one more signature to make at each Sign (ASignatureAlgorithm: "rsa-sha256",
  /// "ed25519-sha256", ...); the component owns it.
  TqvDkimSigner& AddSigner(const std::string& ASignatureAlgorithm);
  int SignerCount() const { return static_cast<int>(FSigners.size()); }
  void ClearSigners() { FSigners.clear(); }

  /// Signs ALines and inserts a DKIM-Signature field (one per signer) in front of the header.
  /// Raises EqvCryptError -4 when the key holds no private key, EqvDkimError -20 when
  /// SignedHeaderFields lacks From, -16 for an algorithm or canonicalization that the registry
  /// does not know, -11/-12 for bad values.
  void Sign(TqvStringList& ALines) override;
  /// Checks every DKIM-Signature field of ALines; each outcome is in its signature's
  /// VerifyStatus. With dvmVerifyUntilFail the first failure raises (EqvDkimError,
  /// EqvCryptError for a signature that does not match).
  virtual void Verify(TqvStringList& ALines);

  /// The key record to publish for the signing key: p= from Key, k= from SignatureAlgorithm,
  /// h, n, s, t from DnsSettings.
  std::string BuildKeyRecord();

protected:
  virtual std::unique_ptr<TqvDkimConfig> CreateConfig();
  virtual void AssignDefaultSignedFields();
  virtual TqvDkimSignature* CreateSignature();
  virtual void DoGetPublicKey(TqvDkimSignature* ASignature, TqvByteArray& AKey);
  virtual void DoVerify(TqvDkimSignature* ASignature, TqvStringList& AMessage, const TqvDkimSignatureVerifyStatus& AStatus);
  virtual void DoSign(TqvDkimSignature* ASignature, TqvStringList& AMessage);
  virtual void DoKeyReceived(TqvDkimSignature* ASignature, TqvDkimKey* AKey);
  virtual void DoKeyRevoked(TqvDkimSignature* ASignature, TqvDkimKey* AKey);

private:
  void SignOne(TqvStringList& ALines, const std::string& AAlgorithm, TqvSignatureKey& AKey, const std::string& ADomain,
               const std::string& ASelector, const std::string& ACanonicalization);
  void VerifyField(TqvStringList& ALines, int AFieldIndex);
  void CheckSignature(TqvStringList& ALines, int AFieldIndex, TqvDkimSignature& ASignature);
  void CheckWithKeys(TqvStringList& ALines, int AFieldIndex, TqvDkimSignature& ASignature);
  void CheckWithKey(TqvStringList& ALines, int AFieldIndex, TqvDkimSignature& ASignature, TqvDkimKey& AKey);
  TqvByteArray BodyHash(TqvDkimSignature& ASignature, TqvStringList& ALines, bool AVerifying);

  TqvDkimDnsSettings FDnsSettings;
  std::string FSignatureAlgorithm = "rsa-sha256";
  std::string FCanonicalization;
  std::string FDomain;
  std::string FSelector;
  TqvStringList FSignedHeaderFields;
  TqvStringList FOverSignedHeaderFields;
  int64_t FBodyLength = 0;
  std::string FUserIdentity;
  std::string FPublicKeyLocation = "dns/txt";
  TqvDateTime FSignatureTimestamp = 0;
  TqvDateTime FSignatureExpiration = 0;
  TqvStringList FCopiedHeaderFields;
  int FCharsPerLine = 76;
  TqvDkimVerifyMode FVerifyMode = dvmVerifyUntilFail;
  int FClockSkew = 300;
  TqvDkimGetPublicKeyEvent FOnGetPublicKey;
  TqvDkimVerifyEvent FOnVerify;
  TqvDkimSignEvent FOnSign;
  TqvDkimKeyEvent FOnKeyReceived;
  TqvDkimKeyEvent FOnKeyRevoked;

  TqvDkimSignatureList FSignatures;
  std::unique_ptr<TqvDkimConfig> FConfig;
  std::unique_ptr<TqvSignatureKey> FKey;
  std::string FKeyType;
  std::unique_ptr<TqvDnsQuery> FDns;
  std::vector<std::unique_ptr<TqvDkimSigner>> FSigners;
};

namespace detail {
/// True when AIdentity's domain (after "@", or all of it) is ADomain or a subdomain of it
/// (ASCII case ignored); with AExact only ADomain itself.
bool DkimIdentityInDomain(const std::string& AIdentity, const std::string& ADomain, bool AExact = false);
}  // namespace detail

}  // namespace qv
