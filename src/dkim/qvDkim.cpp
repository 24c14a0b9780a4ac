/*
 * Signs messages with DKIM and checks the DKIM signatures they carry. Signing runs once for the
 * component's own key and once per added signer: it hashes the body, inserts a field without its
 * signature, signs the canonical headers plus that field, then writes the signature in. Verifying
 * walks the signature fields and for each runs the checks that need no key, then the body hash,
 * then the candidate public keys until one matches. Both directions share the body hashing and the
 * building of the field with b= emptied, so a change to either affects what is signed and what is
 * accepted. Failures travel as exceptions, which verification also records in the status of the
 * signature concerned.
 */
#include "dkim/qvDkim.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "crypto/qvCryptSignature.h"
#include "dkim/qvDkimCanonicalizer.h"
#include "dns/qvDnsQuery.h"
#include "message/qvEncoder.h"
#include "platform/qvSysUtils.h"
#include "security/qvCryptAPI.h"
#include "security/qvCryptHash.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

constexpr const char* DkimSignatureField = "DKIM-Signature";

// Letter case is ignored. The entries are trimmed but AName is compared as given, so callers pass
// it without surrounding blanks.
bool ListsName(const TqvStringList& AList, const std::string& AName) {
  for (const std::string& n : AList)
    if (SameText(Trim(n), AName)) return true;
  return false;
}

// Callers never get a null object: a name for which the registry yields no T raises
// UnsupportedAlgorithm. The name is trimmed first, so " rsa-sha256 " finds the same entry as
// "rsa-sha256".
template <class T>
std::unique_ptr<T> CreateOrFail(const TqvDkimConfig& AConfig, const std::string& AName) {
  std::unique_ptr<T> obj = AConfig.CreateInstanceOf<T>(Trim(AName));
  if (!obj) RaiseDkimError(dkim_error::UnsupportedAlgorithm);
  return obj;
}

// The key type part of an a= value ("rsa" of "rsa-sha256").
std::string KeyTypeOf(const std::string& AAlgorithm) {
  TqvDkimSignature s;
  s.SetSignatureAlgorithm(Trim(AAlgorithm));
  return s.GetKeyType();
}

TqvByteArray ToBytes(const std::string& AText) { return TqvByteArray(AText.begin(), AText.end()); }


// Turns the encoder's exception into a DKIM error of the caller's choice, because the same bad
// base64 means a bad signature field in one place and a bad key record in another.
TqvByteArray DecodeBase64(const std::string& AText, int32_t AErrorCode) {
  try {
    return TqvEncoder::DecodeBytes(AText, cmBase64);
  } catch (const EqvEncoderError&) {
    RaiseDkimError(AErrorCode);
  }
}

// The canonical DKIM-Signature field at AFieldIndex with its b= value deleted and without its
// final CR LF (RFC 6376 3.7), wherever the b= tag stands.
std::string CanonicalSignatureField(TqvDkimCanonicalizer& ACanonicalizer, const TqvDkimHeaderFieldList& AHeader,
                                    int AFieldIndex) {
  TqvStringList lines;
  AHeader.GetFieldLines(AFieldIndex, lines);
  std::string text;
  for (int i = 0; i < lines.Count(); ++i) text += (i > 0 ? "\r\n" : "") + lines[i];
  TqvStringList stripped;
  // The value is deleted from the text as written, before canonicalization, since the signature
  // cannot cover its own value. Signer and verifier both come through here, so they leave out the
  // same characters.
  stripped.SetText(detail::DeleteDkimSignatureValue(text));
  // The stripped text is parsed as a header of its own with a single field, which is why index 0
  // is used below whatever AFieldIndex was.
  TqvDkimHeaderFieldList one;
  one.Parse(0, stripped);
  std::string field = ACanonicalizer.CanonicalizeField(one, 0);
  if (field.size() >= 2 && field.compare(field.size() - 2, 2, "\r\n") == 0) field.resize(field.size() - 2);
  return field;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {
// Without an "@" the whole of AIdentity is taken as the domain; with several, the part after the
// last one counts. An empty domain on either side never matches, so a missing d= cannot accept an
// identity.
bool DkimIdentityInDomain(const std::string& AIdentity, const std::string& ADomain, bool AExact) {
  const size_t at = AIdentity.rfind('@');
  const std::string domain = LowerCase(Trim(at == std::string::npos ? AIdentity : AIdentity.substr(at + 1)));
  const std::string parent = LowerCase(Trim(ADomain));
  if (domain.empty() || parent.empty()) return false;
  if (domain == parent) return true;
  if (AExact) return false;
  // The character before the matching tail must be a dot. For "mail.example.com" and "example.com"
  // the tail starts at 5 and position 4 is ".", so it matches; "badexample.com" has "d" there and
  // does not. The size test also demands something before the dot, which rules out ".example.com".
  return domain.size() > parent.size() + 1 && domain.compare(domain.size() - parent.size(), parent.size(), parent) == 0 &&
         domain[domain.size() - parent.size() - 1] == '.';
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------

void TqvDkimDnsSettings::Assign(const TqvPersistent& ASource) {
  // Copies only from another settings object; a source of a different type is left to the base
  // class.
  if (const auto* s = dynamic_cast<const TqvDkimDnsSettings*>(&ASource)) {
    FAcceptableHashAlgorithms.Assign(s->FAcceptableHashAlgorithms);
    FNotes = s->FNotes;
    FServiceType = s->FServiceType;
    FFlags = s->FFlags;
    return;
  }
  TqvPersistent::Assign(ASource);
}

void TqvDkimDnsSettings::ApplyTo(TqvDkimKey& AKey) const {
  AKey.HashAlgorithms().Assign(FAcceptableHashAlgorithms);
  AKey.SetNotes(FNotes);
  AKey.SetServiceType(FServiceType);
  AKey.SetFlags(FFlags);
}

TqvDkimSigner::TqvDkimSigner(const TqvDkimConfig& AConfig, const std::string& ASignatureAlgorithm)
    : FSignatureAlgorithm(Trim(ASignatureAlgorithm)) {
  // The full algorithm name is checked here because the key below is looked up by its key type
  // alone: a name with a known key type but an unknown hash could still get a key and would fail
  // only at Sign.
  if (!AConfig.GetType(FSignatureAlgorithm)) RaiseDkimError(dkim_error::UnsupportedAlgorithm);
  FKey = CreateOrFail<TqvSignatureKey>(AConfig, KeyTypeOf(FSignatureAlgorithm));
  FKey->Init();
}

// Defined here rather than in the header, where the key class is only forward declared: unique_ptr
// needs the complete type to delete it. The destructor of TqvDkim stands here for the same reason.
TqvDkimSigner::~TqvDkimSigner() = default;

// ---------------------------------------------------------------------------------------------

TqvDkim::TqvDkim(TqvComponent* AOwner) : TqvMessageSigner(AOwner), FDns(std::make_unique<TqvDnsQuery>()) {
  FDns->SetIsRecursiveDesired(true);
  // A virtual call made during construction runs this class's version, even if a derived class
  // overrides it.
  AssignDefaultSignedFields();
}

TqvDkim::~TqvDkim() = default;

std::unique_ptr<TqvDkimConfig> TqvDkim::CreateConfig() { return std::make_unique<TqvDkimConfig>(); }

void TqvDkim::AssignDefaultSignedFields() {
  FSignedHeaderFields.Clear();
  for (const char* name : {"Date", "From", "To", "Subject", "MIME-Version", "Content-Type"}) FSignedHeaderFields.Add(name);
}

// The registry is made on first use and not in the constructor, so an override of CreateConfig in
// a derived class takes effect.
TqvDkimConfig& TqvDkim::Config() {
  if (!FConfig) FConfig = CreateConfig();
  return *FConfig;
}

// The key is kept as long as the key type stays the same, so changing only the hash part of the
// algorithm keeps an imported private key. A change of key type replaces the object: references to
// the old key dangle and the private key must be imported again.
TqvSignatureKey& TqvDkim::Key() {
  const std::string type = KeyTypeOf(FSignatureAlgorithm);
  if (!FKey || type != FKeyType) {
    FKey = CreateOrFail<TqvSignatureKey>(Config(), type);
    FKey->Init();
    FKeyType = type;
  }
  return *FKey;
}

TqvDnsQuery& TqvDkim::Dns() { return *FDns; }

// The vector holds pointers, so the returned reference survives further AddSigner calls; it ends
// with ClearSigners or with the component.
TqvDkimSigner& TqvDkim::AddSigner(const std::string& ASignatureAlgorithm) {
  FSigners.push_back(std::make_unique<TqvDkimSigner>(Config(), ASignatureAlgorithm));
  return *FSigners.back();
}

// Fills a new signature from the component's properties and hands it to FSignatures; the returned
// pointer does not own it. SignOne then overwrites the values that a signer may set for itself.
TqvDkimSignature* TqvDkim::CreateSignature() {
  auto s = std::make_unique<TqvDkimSignature>();
  s->SetVersion(1);
  s->SetSignatureAlgorithm(FSignatureAlgorithm);
  s->SetCanonicalization(FCanonicalization);
  s->SetDomain(FDomain);
  s->SetSelector(FSelector);
  s->SignedHeaderFields().Assign(FSignedHeaderFields);
  s->SetBodyLength(FBodyLength);
  s->SetUserIdentity(FUserIdentity);
  s->SetPublicKeyLocation(FPublicKeyLocation);
  s->SetSignatureTimestamp(FSignatureTimestamp);
  s->SetSignatureExpiration(FSignatureExpiration);
  return FSignatures.Add(std::move(s));
}

// With no handler AKey stays empty, which CheckWithKeys takes as the request to look the key up in
// DNS.
void TqvDkim::DoGetPublicKey(TqvDkimSignature* ASignature, TqvByteArray& AKey) {
  if (FOnGetPublicKey) FOnGetPublicKey(this, ASignature, AKey);
}

void TqvDkim::DoVerify(TqvDkimSignature* ASignature, TqvStringList& AMessage, const TqvDkimSignatureVerifyStatus& AStatus) {
  if (FOnVerify) FOnVerify(this, ASignature, AMessage, AStatus);
}

void TqvDkim::DoSign(TqvDkimSignature* ASignature, TqvStringList& AMessage) {
  if (FOnSign) FOnSign(this, ASignature, AMessage);
}

void TqvDkim::DoKeyReceived(TqvDkimSignature* ASignature, TqvDkimKey* AKey) {
  if (FOnKeyReceived) FOnKeyReceived(this, ASignature, AKey);
}

void TqvDkim::DoKeyRevoked(TqvDkimSignature* ASignature, TqvDkimKey* AKey) {
  if (FOnKeyRevoked) FOnKeyRevoked(this, ASignature, AKey);
}

// ---------------------------------------------------------------------------------------------
// Signing

TqvByteArray TqvDkim::BodyHash(TqvDkimSignature& ASignature, TqvStringList& ALines, bool AVerifying) {
  std::unique_ptr<TqvHash> hash = CreateOrFail<TqvHash>(Config(), ASignature.GetHashAlgorithm());
  std::unique_ptr<TqvDkimCanonicalizer> canonicalizer =
      CreateOrFail<TqvDkimCanonicalizer>(Config(), ASignature.GetBodyCanonicalization());
  hash->Init();
  // The canonical body goes to the hash in pieces, as the octets it holds (8-bit bodies
  // included); l= stops the hashing, not the counting.
  const bool limited = ASignature.HasBodyLength();
  const auto limit = static_cast<uint64_t>(ASignature.BodyLength());
  uint64_t total = 0;
  canonicalizer->CanonicalizeBodyTo(ALines, [&](const TqvByteArray& ABuffer, size_t ACount) {
    size_t take = ACount;
    // Only the octets still missing up to the limit are hashed. With l=100 and pieces of 64 and 60
    // octets, the first gives 64 and the second min(60, 36) = 36, while total ends at 124 and
    // shows that 24 octets are not covered.
    if (limited) take = total >= limit ? 0 : static_cast<size_t>(std::min<uint64_t>(ACount, limit - total));
    if (take > 0) hash->Update(ABuffer, 0, static_cast<int>(take));
    total += ACount;
  });
  if (limited) {
    if (limit > total) {
      // A verifier must not lower the length, because l= is part of the signed field; a body
      // shorter than claimed is a failure.
      if (AVerifying) RaiseDkimError(dkim_error::BodyTooShort);
      // A signer never claims more than the body holds: hash again with the real length.
      ASignature.SetBodyLength(static_cast<int64_t>(total));
      // The second pass starts with a new hash object. Its limit equals the total, so neither
      // length branch applies and the recursion ends there.
      return BodyHash(ASignature, ALines, AVerifying);
    }
    if (limit < total) ASignature.VerifyStatus().SetUnsignedContent(true);
  }
  TqvByteArray digest;
  hash->Done(digest);
  return digest;
}

void TqvDkim::Sign(TqvStringList& ALines) {
  // Pointers to signatures of an earlier Sign or Verify must not be used after this.
  FSignatures.Clear();
  // The component's own signature comes first and each signer's field then goes in front of it, so
  // the last signer's field ends up on top.
  SignOne(ALines, FSignatureAlgorithm, Key(), FDomain, FSelector, FCanonicalization);
  for (const auto& signer : FSigners)
    SignOne(ALines, signer->SignatureAlgorithm(), signer->Key(), signer->Domain().empty() ? FDomain : signer->Domain(),
            signer->Selector().empty() ? FSelector : signer->Selector(),
            signer->Canonicalization().empty() ? FCanonicalization : signer->Canonicalization());
}

void TqvDkim::SignOne(TqvStringList& ALines, const std::string& AAlgorithm, TqvSignatureKey& AKey,
                      const std::string& ADomain, const std::string& ASelector, const std::string& ACanonicalization) {
  std::unique_ptr<TqvSignature> sig = CreateOrFail<TqvSignature>(Config(), AAlgorithm);
  sig->Init();
  sig->SetPrivateKey(AKey);
  // The private key and the From rule are dealt with before anything is added to FSignatures or to
  // the message, so a failure here leaves no trace of this signature in either.
  if (!ListsName(FSignedHeaderFields, "From")) RaiseDkimError(dkim_error::FromNotSigned);

  TqvDkimSignature* s = CreateSignature();
  s->SetSignatureAlgorithm(Trim(AAlgorithm));
  s->SetDomain(ADomain);
  s->SetSelector(ASelector);
  s->SetCanonicalization(ACanonicalization);
  // A length of 0 stands for the whole body, so l= is used only for a positive length.
  s->SetHasBodyLength(FBodyLength > 0);
  std::unique_ptr<TqvDkimCanonicalizer> canonicalizer =
      CreateOrFail<TqvDkimCanonicalizer>(Config(), s->GetHeaderCanonicalization());

  TqvDkimHeaderFieldList header;
  header.Parse(0, ALines);
  // Over-signing: a name listed once more than the message holds it also signs its absence.
  for (const std::string& name : FOverSignedHeaderFields) {
    const std::string key = detail::DkimFieldKey(name);
    // Over-signing extends names that h= already has; a name missing from the signed fields is
    // skipped, not added.
    if (key.empty() || !ListsName(s->SignedHeaderFields(), key)) continue;
    int present = 0, listed = 0;
    for (const auto& f : header.FieldList())
      if (detail::DkimFieldKey(f.Name) == key) ++present;
    for (const std::string& n : s->SignedHeaderFields())
      if (detail::DkimFieldKey(n) == key) ++listed;
    // With one From in the message and one in h=, one more is added, giving two. With two in the
    // message and one in h=, two are added, giving three. If the message has no such field, the
    // single entry already exceeds the count and nothing is added.
    for (; listed <= present; ++listed) s->SignedHeaderFields().Add(Trim(name));
  }
  // z=: every line of the first field of each name.
  for (const std::string& name : FCopiedHeaderFields) {
    TqvStringList lines;
    header.GetFieldLines(header.GetFieldIndex(Trim(name)), lines);
    s->CopiedHeaderFields().AddStrings(lines);
  }
  // Must come before BuildField: the hash is part of the field text that gets signed, and BodyHash
  // may still lower the body length that the field states.
  s->SetBodyHash(TqvEncoder::EncodeBytes(BodyHash(*s, ALines, false), cmBase64));

  s->BuildField(ALines, FCharsPerLine);
  try {
    // BuildField has put the new field at the front, so the earlier parse no longer fits the
    // lines. The new field now has index 0.
    header.Parse(0, ALines);
    std::string data = canonicalizer->CanonicalizeHeaders(ALines, s->SignedHeaderFields());
    // The signed data are the listed header fields in h= order followed by the signature field
    // itself. CheckWithKey must build the same sequence, or no signature would match.
    data += CanonicalSignatureField(*canonicalizer, header, 0);
    const TqvByteArray bytes = ToBytes(data);
    sig->Update(bytes, 0, static_cast<int>(bytes.size()));
    s->SetSignature(TqvEncoder::EncodeBytes(sig->Sign(), cmBase64));
    s->SetSignatureValue(ALines, FCharsPerLine);
  } catch (...) {
    // The field without its signature does not stay in the message.
    header.Parse(0, ALines);
    header.RemoveField(0);
    throw;
  }
  // The handler runs outside the try block, so an exception it throws leaves the finished
  // signature field in the message.
  DoSign(s, ALines);
}

std::string TqvDkim::BuildKeyRecord() {
  // Called first because it also brings FKeyType up to date with the current algorithm, and the
  // lines below rely on that.
  TqvSignatureKey& key = Key();
  TqvDkimKey record;
  record.SetVersion("DKIM1");
  FDnsSettings.ApplyTo(record);
  record.SetKeyType(FKeyType);
  // An RSA key is published as SubjectPublicKeyInfo, other types as the plain public key, the
  // forms that CheckWithKey tries first when it reads a record.
  record.SetPublicKey(
      TqvEncoder::EncodeBytes(FKeyType == "rsa" ? key.ExportPublicKeyInfo() : key.ExportPublicKey(), cmBase64));
  return record.Build();
}

// ---------------------------------------------------------------------------------------------
// Verifying

void TqvDkim::Verify(TqvStringList& ALines) {
  FSignatures.Clear();
  TqvDkimHeaderFieldList header;
  header.Parse(0, ALines);
  // The indexes are collected once, while each check parses ALines again. They hold only as long
  // as no event handler adds or removes header fields during the loop. A message without signature
  // fields ends with an empty Signatures list and no exception.
  std::vector<int> fields;
  for (int i = 0; i < header.FieldCount(); ++i)
    if (detail::DkimFieldKey(header.FieldList()[i].Name) == "dkim-signature") fields.push_back(i);
  for (int index : fields) {
    try {
      VerifyField(ALines, index);
      // Reached only when VerifyField did not throw, that is, after a verified signature.
      if (FVerifyMode == dvmVerifyUntilSuccess) break;
    } catch (...) {
      // In the other two modes the exception ends here; VerifyField has already stored the outcome
      // in the signature's status.
      if (FVerifyMode == dvmVerifyUntilFail) throw;
    }
  }
}

// The signature joins FSignatures before it is checked, so a field that cannot even be parsed
// still has an entry with its status. The verify event fires on success and on failure, after the
// status is set.
void TqvDkim::VerifyField(TqvStringList& ALines, int AFieldIndex) {
  TqvDkimSignature* s = FSignatures.Add(std::make_unique<TqvDkimSignature>());
  try {
    CheckSignature(ALines, AFieldIndex, *s);
    s->VerifyStatus().SetVerified();
  } catch (const EqvDkimError& e) {
    // Being unable to ask for the key says nothing about the signature, so it counts as a
    // temporary failure that may pass on a later try; other DKIM errors are final.
    if (e.ErrorCode() == dkim_error::KeyUnavailable) s->VerifyStatus().SetTempFailed(e.Message(), e.ErrorCode());
    else s->VerifyStatus().SetFailed(e.Message(), e.ErrorCode());
    DoVerify(s, ALines, s->VerifyStatus());
    throw;
  } catch (const EqvCryptError& e) {
    s->VerifyStatus().SetFailed(e.Message(), e.ErrorCode());
    DoVerify(s, ALines, s->VerifyStatus());
    throw;
  } catch (const std::exception& e) {
    s->VerifyStatus().SetFailed(e.what(), -1);
    DoVerify(s, ALines, s->VerifyStatus());
    throw;
  }
  DoVerify(s, ALines, s->VerifyStatus());
}

// Returns normally only if the signature holds; each failed check raises. Checks on the field's
// own values come first, then the body hash, and the key lookup last, so a bad field or a changed
// body costs no DNS query.
void TqvDkim::CheckSignature(TqvStringList& ALines, int AFieldIndex, TqvDkimSignature& ASignature) {
  TqvDkimHeaderFieldList header;
  header.Parse(0, ALines);
  ASignature.Parse(header.GetFieldValue(AFieldIndex));
  if (ASignature.Version() != 1) RaiseDkimError(dkim_error::UnknownVersion);
  if (!ListsName(ASignature.SignedHeaderFields(), "From")) RaiseDkimError(dkim_error::FromNotSigned);
  if (!ASignature.UserIdentity().empty() && !detail::DkimIdentityInDomain(ASignature.UserIdentity(), ASignature.Domain()))
    RaiseDkimError(dkim_error::IdentityNotInDomain);
  if (ASignature.ExpirationSeconds() > 0) {
    if (ASignature.TimestampSeconds() > 0 && ASignature.ExpirationSeconds() < ASignature.TimestampSeconds())
      RaiseDkimError(dkim_error::InvalidFormat);
    // The skew extends the life of the signature: with x=1000 and a skew of 300, time 1300 still
    // passes and 1301 fails. A signature without x= does not expire.
    if (static_cast<int64_t>(std::time(nullptr)) > ASignature.ExpirationSeconds() + FClockSkew)
      RaiseDkimError(dkim_error::SignatureExpired);
  }
  (void)ASignature.GetHashAlgorithm();
  for (const std::string& name :
       {ASignature.SignatureAlgorithm(), ASignature.GetHeaderCanonicalization(), ASignature.GetBodyCanonicalization()})
    if (!Config().GetType(name)) RaiseDkimError(dkim_error::UnsupportedAlgorithm);
  // This only marks the signature; rsa-sha1 does not fail the check by itself. It is set before
  // the hash comparison, so the mark is there even when that fails.
  ASignature.VerifyStatus().SetWeakAlgorithm(SameText(ASignature.SignatureAlgorithm(), "rsa-sha1"));
  if (!SameBytes(BodyHash(ASignature, ALines, true), DecodeBase64(ASignature.BodyHash(), dkim_error::InvalidFormat)))
    RaiseDkimError(dkim_error::BodyHashMismatch);
  CheckWithKeys(ALines, AFieldIndex, ASignature);
}

void TqvDkim::CheckWithKeys(TqvStringList& ALines, int AFieldIndex, TqvDkimSignature& ASignature) {
  TqvDkimKeyList keys;
  TqvByteArray supplied;
  DoGetPublicKey(&ASignature, supplied);
  if (!supplied.empty()) {
    TqvDkimKey* key = keys.Add(std::make_unique<TqvDkimKey>());
    key->SetPublicKey(TqvEncoder::EncodeBytes(supplied, cmBase64));
    // A supplied key goes through the same loop as DNS records. Taking the key type from the
    // signature lets it pass the type test, and its unset version and lists pass the others.
    key->SetKeyType(ASignature.GetKeyType());
  } else {
    const TqvDnsTxtResult r = Dns().LookupTXT(ASignature.Selector() + "._domainkey." + ASignature.Domain());
    // Only a query that could not be made raises here. Any other outcome without records leaves
    // the list empty and becomes KeyRequired, which is a final failure.
    if (r.Outcome == doCouldNotAsk) {
      std::string message = DkimErrorMessage(dkim_error::KeyUnavailable);
      if (!r.ErrorMessage.empty()) message += ": " + r.ErrorMessage;
      throw EqvDkimError(message, dkim_error::KeyUnavailable);
    }
    for (const std::string& text : r.Records) keys.Add(std::make_unique<TqvDkimKey>())->Parse(text);
  }
  if (keys.Count() == 0) RaiseDkimError(dkim_error::KeyRequired);

  const std::string hash = ASignature.GetHashAlgorithm();
  const std::string keyType = ASignature.GetKeyType();
  std::exception_ptr error;
  for (int i = 0; i < keys.Count(); ++i) {
    TqvDkimKey* key = keys.Items(i);
    // Each key starts afresh, so if none matches, the error raised is that of the last key tried.
    error = nullptr;
    // Tags missing from a record do not restrict it: no hash list accepts every hash, no key type
    // means rsa, and no service type includes email.
    const bool hashAccepted = key->HashAlgorithms().Empty() || ListsName(key->HashAlgorithms(), hash);
    const std::string type = key->KeyType().empty() ? std::string("rsa") : key->KeyType();
    const bool forEmail = key->ServiceType().Empty() || key->ServiceType().Contains(TqvDkimKeyServiceType::ddsAll) ||
                          key->ServiceType().Contains(TqvDkimKeyServiceType::ddsEmail);
    if (key->Malformed() || (!key->Version().empty() && key->Version() != "DKIM1") || !hashAccepted || type != keyType ||
        !forEmail) {
      error = std::make_exception_ptr(EqvDkimError(dkim_error::InvalidKey));
      continue;
    }
    if (key->Flags().Contains(TqvDkimKeyFlag::ddfCheckUserIdentityDomain) && !ASignature.UserIdentity().empty() &&
        !detail::DkimIdentityInDomain(ASignature.UserIdentity(), ASignature.Domain(), true)) {
      error = std::make_exception_ptr(EqvDkimError(dkim_error::IdentityNotInDomain));
      continue;
    }
    // An empty p= marks a revoked key. The loop still goes on, since another record under the same
    // selector may match.
    if (key->PublicKey().empty()) {
      DoKeyRevoked(&ASignature, key);
      error = std::make_exception_ptr(EqvDkimError(dkim_error::KeyRevoked));
      continue;
    }
    try {
      CheckWithKey(ALines, AFieldIndex, ASignature, *key);
      // Reported only for the key that verified the signature, not for each record fetched.
      DoKeyReceived(&ASignature, key);
      return;
    } catch (const EqvDkimError& e) {
      error = std::make_exception_ptr(e);
    } catch (const EqvCryptError& e) {
      error = std::make_exception_ptr(e);
    } catch (const std::exception& e) {
      // Wrapped with its text because make_exception_ptr copies by the static type, and a plain
      // std::exception copy would lose the message.
      error = std::make_exception_ptr(EqvException(e.what()));
    }
  }
  if (error) std::rethrow_exception(error);
}

// Returns normally when the signature matches this key and raises otherwise; CheckWithKeys catches
// that and moves on to the next key.
void TqvDkim::CheckWithKey(TqvStringList& ALines, int AFieldIndex, TqvDkimSignature& ASignature, TqvDkimKey& AKey) {
  const TqvByteArray keyBytes = DecodeBase64(AKey.PublicKey(), dkim_error::InvalidKey);
  const std::string keyType = ASignature.GetKeyType();
  std::unique_ptr<TqvSignatureKey> key = CreateOrFail<TqvSignatureKey>(Config(), keyType);
  key->Init();
  if (auto* rsa = dynamic_cast<TqvRsaKey*>(key.get())) {
    // p= holds a SubjectPublicKeyInfo as a rule, a bare RSAPublicKey at times.
    try {
      rsa->ImportPublicKeyInfo(keyBytes);
    } catch (const EqvCryptError&) {
      try {
        rsa->ImportPublicKey(keyBytes);
      } catch (const EqvCryptError&) {
        RaiseDkimError(dkim_error::InvalidKey);
      }
    }
    // The limit applies to RSA only: 1024 bits pass, 1023 do not.
    if (rsa->KeySize() < 1024) RaiseDkimError(dkim_error::KeyTooShort);
  } else {
    try {
      key->ImportPublicKey(keyBytes);
    } catch (const EqvCryptError&) {
      RaiseDkimError(dkim_error::InvalidKey);
    }
  }
  std::unique_ptr<TqvSignature> sig = CreateOrFail<TqvSignature>(Config(), ASignature.SignatureAlgorithm());
  sig->Init();
  sig->SetPublicKey(*key);
  std::unique_ptr<TqvDkimCanonicalizer> canonicalizer =
      CreateOrFail<TqvDkimCanonicalizer>(Config(), ASignature.GetHeaderCanonicalization());
  TqvDkimHeaderFieldList header;
  header.Parse(0, ALines);
  std::string data = canonicalizer->CanonicalizeHeaders(ALines, ASignature.SignedHeaderFields());
  // Uses the index of the field under check, since a message may hold several signatures and each
  // covers its own field.
  data += CanonicalSignatureField(*canonicalizer, header, AFieldIndex);
  const TqvByteArray bytes = ToBytes(data);
  sig->Update(bytes, 0, static_cast<int>(bytes.size()));
  sig->Verify(DecodeBase64(ASignature.Signature(), dkim_error::InvalidFormat));
}

}  // namespace qv
