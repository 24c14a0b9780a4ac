#pragma once
/// \file
/// One DKIM-Signature header field (RFC 6376 3.5): its tags, how it is read from a message and
/// written into one, and the outcome of its check.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dkim/qvDkimUtils.h"
#include "platform/qvObject.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// The value of TqvDkimSignatureVerifyStatus::Status.
namespace dkim_status {
constexpr uint8_t NotVerified = 0;
constexpr uint8_t Verified = 1;
/// A permanent failure: the signature is broken, or cannot be checked ever.
constexpr uint8_t Failed = 2;
/// A temporary failure: the key could not be fetched now (RFC 6376 6.1.2, TEMPFAIL).
constexpr uint8_t TempFailed = 3;
}  // namespace dkim_status

/// The outcome of the last check of a signature.
class TqvDkimSignatureVerifyStatus : public TqvObject {
public:
  const std::string& ErrorText() const { return FErrorText; }
  /// dkim_status.
  uint8_t Status() const { return FStatus; }
  int32_t ErrorCode() const { return FErrorCode; }
  /// The signature uses rsa-sha1 (RFC 8301): it verifies, but counts as weak.
  bool WeakAlgorithm() const { return FWeakAlgorithm; }
  void SetWeakAlgorithm(bool AValue) { FWeakAlgorithm = AValue; }
  /// l= covers less than the body: content after it is not signed.
  bool UnsignedContent() const { return FUnsignedContent; }
  void SetUnsignedContent(bool AValue) { FUnsignedContent = AValue; }

  void Reset();
  void SetVerified();
  void SetFailed(const std::string& AErrorText, int32_t AErrorCode);
  void SetTempFailed(const std::string& AErrorText, int32_t AErrorCode);

private:
  std::string FErrorText;
  uint8_t FStatus = dkim_status::NotVerified;
  int32_t FErrorCode = 0;
  bool FWeakAlgorithm = false;
  bool FUnsignedContent = false;
};

/// The tags of one DKIM-Signature field.
class TqvDkimSignature : public TqvObject {
public:
  TqvDkimSignature() = default;
  TqvDkimSignature(const TqvDkimSignature&) = delete;
  TqvDkimSignature& operator=(const TqvDkimSignature&) = delete;

  /// v=, 1 for signatures made here.
  int32_t Version() const { return FVersion; }
  void SetVersion(int32_t AValue) { FVersion = AValue; }
  /// t=, local time; 0 = none.
  TqvDateTime SignatureTimestamp() const { return FSignatureTimestamp; }
  void SetSignatureTimestamp(TqvDateTime AValue) { FSignatureTimestamp = AValue; }
  /// d=.
  const std::string& Domain() const { return FDomain; }
  void SetDomain(const std::string& AValue) { FDomain = AValue; }
  /// i=, decoded.
  const std::string& UserIdentity() const { return FUserIdentity; }
  void SetUserIdentity(const std::string& AValue) { FUserIdentity = AValue; }
  /// l=; 0 = the whole body when HasBodyLength is off.
  int64_t BodyLength() const { return FBodyLength; }
  void SetBodyLength(int64_t AValue) { FBodyLength = AValue; }
  /// The field has an l= tag (a received l=0 signs an empty body); BuildField writes l= when
  /// this is set or BodyLength is above 0.
  bool HasBodyLength() const { return FHasBodyLength; }
  void SetHasBodyLength(bool AValue) { FHasBodyLength = AValue; }
  /// bh=, Base64.
  const std::string& BodyHash() const { return FBodyHash; }
  void SetBodyHash(const std::string& AValue) { FBodyHash = AValue; }
  /// q=.
  const std::string& PublicKeyLocation() const { return FPublicKeyLocation; }
  void SetPublicKeyLocation(const std::string& AValue) { FPublicKeyLocation = AValue; }
  /// a=: "rsa-sha256", "ed25519-sha256", "rsa-sha1".
  const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
  void SetSignatureAlgorithm(const std::string& AValue) { FSignatureAlgorithm = AValue; }
  /// z=: the copied header lines (a folded field keeps its continuation lines).
  TqvStringList& CopiedHeaderFields() { return FCopiedHeaderFields; }
  const TqvStringList& CopiedHeaderFields() const { return FCopiedHeaderFields; }
  /// b=, Base64 without white space.
  const std::string& Signature() const { return FSignature; }
  void SetSignature(const std::string& AValue) { FSignature = AValue; }
  /// x=, local time; 0 = none.
  TqvDateTime SignatureExpiration() const { return FSignatureExpiration; }
  void SetSignatureExpiration(TqvDateTime AValue) { FSignatureExpiration = AValue; }
  /// h=: the signed field names in order.
  TqvStringList& SignedHeaderFields() { return FSignedHeaderFields; }
  const TqvStringList& SignedHeaderFields() const { return FSignedHeaderFields; }
  /// c=: "header/body"; empty = simple/simple.
  const std::string& Canonicalization() const { return FCanonicalization; }
  void SetCanonicalization(const std::string& AValue) { FCanonicalization = AValue; }
  /// s=.
  const std::string& Selector() const { return FSelector; }
  void SetSelector(const std::string& AValue) { FSelector = AValue; }
  TqvDkimSignatureVerifyStatus& VerifyStatus() { return FVerifyStatus; }
  const TqvDkimSignatureVerifyStatus& VerifyStatus() const { return FVerifyStatus; }

  /// t= and x= as read, in seconds since 1970 (0 = none); kept exact for the checks.
  int64_t TimestampSeconds() const { return FTimestampSeconds; }
  int64_t ExpirationSeconds() const { return FExpirationSeconds; }

  /// Fills every field from a field value (unfolded, as TqvDkimHeaderFieldList gives it).
  /// Raises EqvDkimError -10 for a malformed tag list (a tag twice, a tag without "="), a
  /// missing or empty v, a, d, s, h, bh or b, a v that is no non-zero number, an l, t or x that
  /// is no non-negative number.
  virtual void Parse(const std::string& AValue);
  /// Inserts the DKIM-Signature field, with every tag and an empty b=, in front of the header
  /// of ALines, folded at ACharsPerLine. Raises EqvDkimError -11 when a required value is
  /// missing or the expiration is not after the timestamp, -12 for a bad a=; EqvIdnError when
  /// the domain or identity cannot be converted.
  virtual void BuildField(TqvStringList& ALines, int ACharsPerLine);
  /// Writes Signature into the empty b= of the field that BuildField inserted. Raises
  /// EqvDkimError -11 when Signature is blank.
  virtual void SetSignatureValue(TqvStringList& ALines, int ACharsPerLine);
  /// All fields to their empty values, the status reset.
  virtual void Clear();

  /// The hash part of a=: "sha256" for "rsa-sha256". Raises EqvDkimError -12 unless a= has
  /// exactly two parts.
  std::string GetHashAlgorithm() const;
  /// The key part of a=: "rsa" for "rsa-sha256". Raises as GetHashAlgorithm.
  std::string GetKeyType() const;
  /// The header and body canonicalization names of c=.
  std::string GetHeaderCanonicalization() const;
  std::string GetBodyCanonicalization() const;
  /// The z= text (before its quoted-printable encoding): the copied fields joined with "|",
  /// the lines of a folded one with CR LF.
  std::string GetCopiedHeaderFieldsText() const;
  /// The copied fields, one text each (a folded field's lines joined with CR LF).
  std::vector<std::string> CopiedFields() const;

private:
  int32_t FVersion = 0;
  TqvDateTime FSignatureTimestamp = 0;
  std::string FDomain;
  std::string FUserIdentity;
  int64_t FBodyLength = 0;
  bool FHasBodyLength = false;
  std::string FBodyHash;
  std::string FPublicKeyLocation;
  std::string FSignatureAlgorithm;
  TqvStringList FCopiedHeaderFields;
  std::string FSignature;
  TqvDateTime FSignatureExpiration = 0;
  TqvStringList FSignedHeaderFields;
  std::string FCanonicalization;
  std::string FSelector;
  TqvDkimSignatureVerifyStatus FVerifyStatus;
  int64_t FTimestampSeconds = 0;
  int64_t FExpirationSeconds = 0;
};

/// An owning, ordered list of signatures.
class TqvDkimSignatureList : public TqvObject {
public:
  /// Takes ASignature and returns it.
  TqvDkimSignature* Add(std::unique_ptr<TqvDkimSignature> ASignature);
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EqvListError out of range.
  TqvDkimSignature* Items(int AIndex) const;
  void Clear() { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TqvDkimSignature>> FItems;
};

namespace detail {
/// The text of a DKIM-Signature field (lines joined with CR LF) with the value of its b= tag
/// deleted, folding and blanks inside and around it included; "b=" stays (RFC 6376 3.7).
std::string DeleteDkimSignatureValue(const std::string& AFieldText);
/// A local date-time as whole seconds since 1970 (UTC), and back.
int64_t LocalDateTimeToUnix(TqvDateTime ALocal);
/// Folds "tag=value" items into header lines of at most ACharsPerLine octets: items are joined
/// with "; ", an item that does not fit goes on a new line after a TAB, and a long item is
/// broken after one of its ABreakChars (or anywhere in a Base64 value).
class TqvDkimFolder {
public:
  TqvDkimFolder(std::string AFirstLine, int ACharsPerLine);
  /// Adds "ATag=AValue". ABreakAfter: the characters after which the value may be broken; with
  /// ABreakAnywhere it may be broken at any place (Base64).
  void Add(const std::string& ATag, const std::string& AValue, const std::string& ABreakAfter = {},
           bool ABreakAnywhere = false, bool ANewLine = false);
  /// Appends a value (or more of one) to the last line, broken as Add breaks it.
  void AddValue(const std::string& AValue, const std::string& ABreakAfter = {}, bool ABreakAnywhere = false);
  const std::vector<std::string>& Lines() const { return FLines; }

private:
  void Append(const std::string& APiece);
  std::vector<std::string> FLines;
  int FWidth;
  bool FFirstItem = true;
};
}  // namespace detail

}  // namespace qv
