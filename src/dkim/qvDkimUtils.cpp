/*
 * Gives the DKIM code its text-level tools: error texts looked up by code, a parser for
 * "name=value" tag lists, a quoted-printable coder, and header reading that unfolds values and
 * walks repeated fields from the bottom up. The parser works on views into the caller's text and
 * copies out just the names and values it keeps. Parse wraps TryParse and turns its false into an
 * exception, so both accept the same texts. State that outlives a call is the list's tags and the
 * per-name cursor of a header field list, which Parse resets.
 */
#include "dkim/qvDkimUtils.h"

#include <algorithm>

#include "platform/qvSysUtils.h"

namespace qv {

namespace {

struct TqvDkimMessage {
  int32_t Code;
  const char* Text;
};

// The messages of the DKIM error codes.
constexpr TqvDkimMessage DkimMessages[] = {
    {dkim_error::InvalidFormat, "The format of the DKIM-Signature header field is ivalid"},
    {dkim_error::InvalidParameters, "There are errors in signature parameters"},
    {dkim_error::InvalidAlgorithm, "The SignatureAlgorithm is invalid"},
    {dkim_error::BodyHashMismatch, "Body hash values differ"},
    {dkim_error::UnknownVersion, "The version of the DKIM-Signature is unknown"},
    {dkim_error::KeyRequired, "The key is required to complete the operation"},
    {dkim_error::UnsupportedAlgorithm, "The algorithm or canonicalization is not supported"},
    {dkim_error::KeyRevoked, "The key is revoked"},
    {dkim_error::InvalidKey, "The public key is invalid or has wrong parameters"},
    {dkim_error::FromNotSigned, "The DKIM-Signature does not sign the From header field"},
    {dkim_error::IdentityNotInDomain, "The user identity is not in the signing domain"},
    {dkim_error::SignatureExpired, "The DKIM-Signature has expired"},
    {dkim_error::BodyTooShort, "The body length of the DKIM-Signature exceeds the body"},
    {dkim_error::KeyTooShort, "The public key is too short"},
    {dkim_error::KeyUnavailable, "The key could not be retrieved now"},
};

// CR and LF count as blanks too, so trimming a piece of a folded field also removes the line break
// and the indent after it.
bool IsWsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into s, so the text behind s must outlive it.
std::string_view TrimWsp(std::string_view s) {
  while (!s.empty() && IsWsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWsp(s.back())) s.remove_suffix(1);
  return s;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// tag-name = ALPHA *ALNUMPUNC; ALNUMPUNC = ALPHA / DIGIT / "_"
bool IsTagName(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; });
}

// Lower-case digits give -1 like a non-digit: Decode therefore reads "=3D" as an escape but not
// "=3d".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DkimErrorMessage(int32_t AErrorCode) {
  for (const auto& m : DkimMessages)
    if (m.Code == AErrorCode) return m.Text;
  return {};
}

void RaiseDkimError(int32_t AErrorCode) { throw EqvDkimError(AErrorCode); }

// ---------------------------------------------------------------------------------------------

void TqvDkimTagList::Parse(std::string_view AText) {
  if (!TryParse(AText)) RaiseDkimError(dkim_error::InvalidFormat);
}

// Cuts the text at each ";" and each piece at its first "=". A malformed piece clears the tags
// found so far, so a caller never sees half a list. An empty text makes one round with an empty
// piece and succeeds.
bool TqvDkimTagList::TryParse(std::string_view AText) {
  FTags.clear();
  size_t pos = 0;
  while (pos <= AText.size()) {
    size_t end = AText.find(';', pos);
    if (end == std::string_view::npos) end = AText.size();
    std::string_view spec = TrimWsp(AText.substr(pos, end - pos));
    // Once the last piece is taken, pos is one past the size, which ends the loop. After "a=1;"
    // pos is 4, equal to the size, so one more round sees the empty piece behind the ";".
    pos = end + 1;
    if (spec.empty()) {
      // Only the last tag may be followed by a ";" (an empty piece elsewhere is malformed).
      if (pos <= AText.size() && !TrimWsp(AText.substr(pos)).empty()) {
        FTags.clear();
        return false;
      }
      continue;
    }
    // Only the first "=" separates, so Base64 padding stays in the value: "bh=abc=" gives the name
    // "bh" and the value "abc=".
    const size_t eq = spec.find('=');
    if (eq == std::string_view::npos) {
      FTags.clear();
      return false;
    }
    std::string_view name = TrimWsp(spec.substr(0, eq));
    std::string_view value = TrimWsp(spec.substr(eq + 1));
    if (!IsTagName(name) || Has(name)) {
      FTags.clear();
      return false;
    }
    FTags.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

bool TqvDkimTagList::Has(std::string_view AName) const {
  return std::any_of(FTags.begin(), FTags.end(), [&](const auto& t) { return t.first == AName; });
}

std::string TqvDkimTagList::Value(std::string_view AName) const {
  for (const auto& t : FTags)
    if (t.first == AName) return t.second;
  return {};
}

std::string RemoveWhiteSpace(std::string_view AText) {
  std::string r;
  r.reserve(AText.size());
  for (char c : AText)
    if (!IsWsp(c)) r += c;
  return r;
}

// Goes by the characters alone: an empty text passes, and once a "=" is seen only further "=" may
// follow.
bool IsBase64Text(std::string_view AText) {
  bool padding = false;
  for (char c : AText) {
    if (c == '=') {
      padding = true;
    } else if (IsAlpha(c) || IsDigit(c) || c == '+' || c == '/') {
      if (padding) return false;
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

std::string TqvDkimQuotedPrintableEncoder::Encode(std::string_view AText) {
  static const char* const Hex = "0123456789ABCDEF";
  std::string r;
  r.reserve(AText.size());
  for (char ch : AText) {
    // Where char is signed, a byte above 0x7F would be negative and would index Hex out of its
    // range, hence the unsigned copy.
    const auto c = static_cast<unsigned char>(ch);
    // The gaps in the ranges are ";", which would end the tag, and "=", which starts an escape:
    // "a=b;" becomes "a=3Db=3B".
    if ((c >= 0x21 && c <= 0x3A) || c == 0x3C || (c >= 0x3E && c <= 0x7E)) {
      r += ch;
    } else {
      r += '=';
      r += Hex[c >> 4];
      r += Hex[c & 15];
    }
  }
  return r;
}

std::string TqvDkimQuotedPrintableEncoder::Decode(std::string_view AText) {
  std::string r;
  r.reserve(AText.size());
  size_t i = 0;
  while (i < AText.size()) {
    const char c = AText[i];
    if (c != '=') {
      r += c;
      ++i;
      continue;
    }
    // An escape: two upper-case hex digits.
    if (i + 1 >= AText.size()) break;  // cut by the end: nothing written
    // The character after a bad "=" is copied without being looked at again, so "==41" comes out
    // unchanged and its second "=" starts no escape.
    const int hi = HexValue(AText[i + 1]);
    if (hi < 0) {
      r += '=';
      r += AText[i + 1];
      i += 2;
      continue;
    }
    if (i + 2 >= AText.size()) break;
    const int lo = HexValue(AText[i + 2]);
    if (lo < 0) {
      // The first digit is dropped, the character that broke the escape is kept.
      r += '=';
      r += AText[i + 2];
      i += 3;
      continue;
    }
    r += static_cast<char>(hi << 4 | lo);
    i += 3;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------

namespace detail {
std::string DkimFieldKey(std::string_view AName) { return LowerCase(TrimWsp(AName)); }
}  // namespace detail

std::string TqvDkimHeaderFieldList::GetItemDelimiters() const { return ";"; }

std::string TqvDkimHeaderFieldList::GetUnfoldedValue(int AFieldIndex) const {
  if (!IsValidField(AFieldIndex)) return {};
  const int first = GetFieldFirstLine(AFieldIndex);
  const int last = GetFieldLastLine(AFieldIndex);
  const std::string& line = (*FSource)[first];
  // The value starts after the name and its colon. The min keeps substr from throwing when the
  // line is shorter than that; the value then starts empty.
  std::string result(TrimWsp(std::string_view(line).substr(std::min(line.size(), FFieldList[AFieldIndex].Name.size() + 1))));
  for (int i = first + 1; i <= last; ++i) result += TrimWsp((*FSource)[i]);
  return result;
}

int TqvDkimHeaderFieldList::Parse(int AStartLine, TqvStringList& ALines) {
  // The cursor holds indexes into the old field list, which the new parse replaces.
  FCursor.clear();
  return TqvHeaderFieldList::Parse(AStartLine, ALines);
}

// With fields of the same name at 0 and 2, successive calls return 2, 0 and then -1. The stored -1
// makes later calls return -1 as well, until the cursor is cleared.
int TqvDkimHeaderFieldList::FindNextField(const std::string& AName) {
  const std::string key = detail::DkimFieldKey(AName);
  auto it = FCursor.find(key);
  int start = it == FCursor.end() ? FieldCount() : it->second;
  // The cursor is an exclusive upper bound; the min keeps it inside the list should that have
  // become shorter since the last call.
  for (int i = std::min(start, FieldCount()) - 1; i >= 0; --i) {
    if (detail::DkimFieldKey(FFieldList[i].Name) == key) {
      FCursor[key] = i;
      return i;
    }
  }
  FCursor[key] = -1;
  return -1;
}

}  // namespace qv
