#pragma once
/// \file
/// Shared pieces of DKIM (RFC 6376): the error exception and its codes, tag lists, the DKIM
/// quoted-printable encoding and the DKIM flavour of the header field list.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/qvHeaderFieldList.h"
#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Error codes of EqvDkimError.
namespace dkim_error {
constexpr int32_t InvalidFormat = -10;        ///< a required tag missing or empty, a bad number, a bad tag list
constexpr int32_t InvalidParameters = -11;    ///< values missing when a field is written
constexpr int32_t InvalidAlgorithm = -12;     ///< a= is not "<key type>-<hash>"
constexpr int32_t BodyHashMismatch = -13;     ///< the body hash differs
constexpr int32_t UnknownVersion = -14;       ///< v= is not 1
constexpr int32_t KeyRequired = -15;          ///< no key record (NXDOMAIN, no TXT record, none supplied)
constexpr int32_t UnsupportedAlgorithm = -16; ///< an algorithm or canonicalization this library does not know
constexpr int32_t KeyRevoked = -18;           ///< the key record has an empty p=
constexpr int32_t InvalidKey = -19;           ///< the key record does not fit the signature
constexpr int32_t FromNotSigned = -20;        ///< h= lacks From
constexpr int32_t IdentityNotInDomain = -21;  ///< i= is not in d= or a subdomain of it
constexpr int32_t SignatureExpired = -22;     ///< x= has passed
constexpr int32_t BodyTooShort = -23;         ///< l= is longer than the canonical body
constexpr int32_t KeyTooShort = -24;          ///< an RSA key under 1024 bits
constexpr int32_t KeyUnavailable = -25;       ///< the key could not be fetched now (time-out, SERVFAIL)
}  // namespace dkim_error

/// The fixed message of a DKIM error code (empty for a code that has none).
std::string DkimErrorMessage(int32_t AErrorCode);

/// A DKIM format or verification failure: message and ErrorCode (dkim_error).
class EqvDkimError : public EqvException {
public:
  EqvDkimError(std::string AMessage, int32_t AErrorCode) : EqvException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  /// The error with the fixed message of AErrorCode.
  explicit EqvDkimError(int32_t AErrorCode) : EqvDkimError(DkimErrorMessage(AErrorCode), AErrorCode) {}
  int32_t ErrorCode() const { return FErrorCode; }

private:
  int32_t FErrorCode;
};

/// Raises EqvDkimError with the fixed message of AErrorCode.
[[noreturn]] void RaiseDkimError(int32_t AErrorCode);

/// A DKIM tag list (RFC 6376 3.2): "name=value" pairs separated by ";". Names are compared
/// exactly (case matters); values are trimmed of surrounding white space and folding.
class TqvDkimTagList {
public:
  TqvDkimTagList() = default;
  /// Reads AText. Raises EqvDkimError -10 for a tag without "=", an invalid tag name or a tag
  /// that occurs twice; an empty text or a trailing ";" is allowed.
  explicit TqvDkimTagList(std::string_view AText) { Parse(AText); }

  /// As the constructor; the list is cleared first.
  void Parse(std::string_view AText);
  /// As Parse, without raising: false (and an empty list) for a malformed text.
  bool TryParse(std::string_view AText);

  bool Has(std::string_view AName) const;
  /// The value of AName, or empty.
  std::string Value(std::string_view AName) const;
  /// The tags in the order of the text.
  const std::vector<std::pair<std::string, std::string>>& Tags() const { return FTags; }

private:
  std::vector<std::pair<std::string, std::string>> FTags;
};

/// AText without any white space (TAB, CR, LF, space): Base64 values may be folded anywhere.
std::string RemoveWhiteSpace(std::string_view AText);
/// True when AText (white space removed) is made of Base64 characters only, "=" only at its end.
bool IsBase64Text(std::string_view AText);

/// The DKIM quoted-printable encoding (RFC 6376 2.11).
class TqvDkimQuotedPrintableEncoder {
public:
  /// Bytes 0x21-0x3A, 0x3C and 0x3E-0x7E stay; every other byte becomes "=XX" (upper-case hex).
  static std::string Encode(std::string_view AText);
  /// The reverse of Encode; a broken escape is kept as text, an escape cut by the end of the
  /// text is dropped.
  static std::string Decode(std::string_view AText);
};

/// A header field list for DKIM: ";" alone delimits items, values unfold with continuation
/// lines trimmed (so folded Base64 reads as one string), and FindNextField walks the instances
/// of a name from the bottom of the header upwards (RFC 6376 5.4.2).
class TqvDkimHeaderFieldList : public TqvHeaderFieldList {
public:
  std::string GetItemDelimiters() const override;
  /// The first line after the colon, trimmed, then each continuation line trimmed, appended
  /// with nothing between them; empty for an invalid index.
  std::string GetUnfoldedValue(int AFieldIndex) const override;

  /// The next instance of AName (trimmed, case ignored) above the one this call returned last
  /// for it, starting from the bottom; -1 when none is left.
  int FindNextField(const std::string& AName);
  /// Forgets the positions of FindNextField.
  void ResetFieldCursor() { FCursor.clear(); }
  int Parse(int AStartLine, TqvStringList& ALines) override;

private:
  std::map<std::string, int> FCursor;
};

namespace detail {
/// ASCII lower case of a field name with its surrounding blanks removed.
std::string DkimFieldKey(std::string_view AName);
}  // namespace detail

}  // namespace qv
