/*
 * Reads a DKIM-Signature value into typed fields, writes such a field into the lines of a message,
 * and records the outcome of verification. Signing takes two steps in a fixed order: BuildField
 * inserts the field at the top with b= empty and last, and SetSignatureValue later finds the field
 * and folds the Base64 signature in after b=. Both lay out text through TqvDkimFolder, which
 * appends to the last of the lines it holds. Parse clears the object first and raises on a missing
 * required tag or a malformed number.
 */
#include "dkim/qvDkimSignature.h"

#include <algorithm>
#include <cmath>

#include "message/qvMailUtils.h"
#include "platform/qvSysUtils.h"
#include "util/qvIdnTranslator.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

constexpr const char* DkimSignatureField = "DKIM-Signature";
constexpr double UnixEpochDays = 25569.0;  // 1 January 1970 as a day count
constexpr double SecondsPerDay = 86400.0;

// CR and LF count as white space, so the scans below also step over the line breaks of a folded
// field.
inline bool IsWsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBlankText(const std::string& AText) {
  for (char c : AText)
    if (!IsWsp(c)) return false;
  return true;
}

// A non-negative decimal number of at most AMaxDigits digits (longer texts are cut there).
bool ReadNumber(const std::string& AText, size_t AMaxDigits, int64_t& AValue) {
  std::string digits = AText.substr(0, AMaxDigits);
  if (digits.empty()) return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Tests for overflow before multiplying: v * 10 + digit fits exactly when v is at most
    // (INT64_MAX - digit) / 10, so the next line cannot overflow.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  AValue = v;
  return true;
}

// An empty value is refused as well, so "d=" with nothing after it raises InvalidFormat.
std::string RequiredTag(const TqvDkimTagList& ATags, const char* AName) {
  std::string v = ATags.Value(AName);
  if (v.empty()) RaiseDkimError(dkim_error::InvalidFormat);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void TqvDkimSignatureVerifyStatus::Reset() {
  FErrorText.clear();
  FStatus = dkim_status::NotVerified;
  FErrorCode = 0;
  FWeakAlgorithm = false;
  FUnsignedContent = false;
}

// Sets the verdict but leaves FWeakAlgorithm and FUnsignedContent as they are, as do SetFailed and
// SetTempFailed; Reset is what clears them here.
void TqvDkimSignatureVerifyStatus::SetVerified() {
  FErrorText.clear();
  FStatus = dkim_status::Verified;
  FErrorCode = 0;
}

void TqvDkimSignatureVerifyStatus::SetFailed(const std::string& AErrorText, int32_t AErrorCode) {
  FErrorText = AErrorText;
  FStatus = dkim_status::Failed;
  FErrorCode = AErrorCode;
}

void TqvDkimSignatureVerifyStatus::SetTempFailed(const std::string& AErrorText, int32_t AErrorCode) {
  FErrorText = AErrorText;
  FStatus = dkim_status::TempFailed;
  FErrorCode = AErrorCode;
}

// ---------------------------------------------------------------------------------------------

namespace detail {

// The day count is first taken to UTC, then measured from the epoch: 25570.5 in UTC is 1.5 days,
// or 129600 seconds. Rounding matters because a fraction of a day is rarely exact in a double, and
// plain truncation could lose a second.
int64_t LocalDateTimeToUnix(TqvDateTime ALocal) {
  return static_cast<int64_t>(std::llround((LocalTimeToUtc(ALocal) - UnixEpochDays) * SecondsPerDay));
}

// Empties the b= tag and keeps all other text, folding included: "DKIM-Signature: v=1; b=abc; d=x"
// becomes "DKIM-Signature: v=1; b=; d=x". A text without a colon or without b= comes back
// unchanged.
std::string DeleteDkimSignatureValue(const std::string& AFieldText) {
  // The value starts after the colon of the field name.
  const size_t colon = AFieldText.find(':');
  if (colon == std::string::npos) return AFieldText;
  size_t pos = colon + 1;
  while (pos <= AFieldText.size()) {
    size_t p = pos;
    while (p < AFieldText.size() && IsWsp(AFieldText[p])) ++p;
    size_t end = AFieldText.find(';', p);
    if (end == std::string::npos) end = AFieldText.size();
    // A tag matches when "b" is followed by "=" with at most white space between, so "bh=" is
    // passed over: its "h" is neither.
    if (p < AFieldText.size() && AFieldText[p] == 'b') {
      size_t q = p + 1;
      while (q < end && IsWsp(AFieldText[q])) ++q;
      if (q < end && AFieldText[q] == '=') return AFieldText.substr(0, q + 1) + AFieldText.substr(end);
    }
    pos = end + 1;
  }
  return AFieldText;
}

// A width of zero or less selects MaxHeaderLineLength, and a larger one is capped to it. FLines
// starts with one line, which is what makes the back() calls in the other methods valid.
TqvDkimFolder::TqvDkimFolder(std::string AFirstLine, int ACharsPerLine)
    : FWidth(ACharsPerLine > 0 ? std::min(ACharsPerLine, MaxHeaderLineLength) : MaxHeaderLineLength) {
  FLines.push_back(std::move(AFirstLine));
}

void TqvDkimFolder::Append(const std::string& APiece) {
  std::string& last = FLines.back();
  // A line of at most one character, such as a lone TAB, takes the piece whatever its length,
  // since a further new line would give it no more room.
  if (static_cast<int>(last.size() + APiece.size()) <= FWidth || last.size() <= 1) last += APiece;
  else FLines.push_back("\t" + APiece);
}

void TqvDkimFolder::Add(const std::string& ATag, const std::string& AValue, const std::string& ABreakAfter,
                        bool ABreakAnywhere, bool ANewLine) {
  // The ";" is written when a next tag arrives, not after each one, so the last tag stays open.
  // SetSignatureValue relies on this: it needs the field to end in "b=".
  if (!FFirstItem) FLines.back() += ";";
  std::string head = ATag + "=";
  if (ANewLine) {
    FLines.push_back("\t" + head);
  } else {
    const std::string lead = FFirstItem ? std::string() : " ";
    // Keep the tag name with its value, or with the start of a value that may be broken.
    const bool breakable = ABreakAnywhere || !ABreakAfter.empty();
    // A value that can't be broken is counted whole: " d=example.org" needs 1 + 2 + 11 = 14
    // columns. A breakable one counts at most 8 characters, so a 44-character bh= value needs 1 +
    // 3 + 8 = 12 and continues on the next line.
    const size_t need = lead.size() + head.size() + (breakable ? std::min<size_t>(AValue.size(), 8) : AValue.size());
    if (static_cast<int>(FLines.back().size() + need) <= FWidth) FLines.back() += lead + head;
    else FLines.push_back("\t" + head);
  }
  FFirstItem = false;
  AddValue(AValue, ABreakAfter, ABreakAnywhere);
}

void TqvDkimFolder::AddValue(const std::string& AValue, const std::string& ABreakAfter, bool ABreakAnywhere) {
  // The value in pieces that may each go on a new line.
  size_t i = 0;
  while (i < AValue.size()) {
    // The last line may already be longer than FWidth; testing first keeps the unsigned
    // subtraction from wrapping to a huge room.
    const size_t room = FLines.back().size() < static_cast<size_t>(FWidth) ? FWidth - FLines.back().size() : 0;
    size_t take;
    if (ABreakAnywhere) {
      // Never cut inside a quoted-printable "=XX": folding white space may not stand there.
      auto fit = [&](size_t ARoom) {
        // Steps back while the cut would fall one or two characters after a "=". For "ab=3D" with
        // room for 4, the cuts at 4 and 3 are refused and 2 is taken, so "=3D" moves whole to the
        // next line.
        size_t t = std::min(AValue.size() - i, ARoom);
        for (;;) {
          const size_t j = i + t;
          if (t == 0 || j >= AValue.size() || (AValue[j - 1] != '=' && (j < 2 || AValue[j - 2] != '='))) return t;
          --t;
        }
      };
      take = fit(room);
      if (take == 0) {
        FLines.push_back("\t");
        take = fit(static_cast<size_t>(FWidth - 1));
        // Takes up to three characters even beyond the width, because a take of zero would repeat
        // this loop forever.
        if (take == 0) take = std::min<size_t>(AValue.size() - i, 3);  // width below one escape
      }
      FLines.back() += AValue.substr(i, take);
      i += take;
      continue;
    }
    size_t next = ABreakAfter.empty() ? std::string::npos : AValue.find_first_of(ABreakAfter, i);
    // The separator stays at the end of its piece: "From:To:Subject" broken after ":" gives
    // "From:", "To:" and "Subject", and a new line starts with a name.
    take = next == std::string::npos ? AValue.size() - i : next + 1 - i;
    Append(AValue.substr(i, take));
    i += take;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

void TqvDkimSignature::Clear() {
  FVersion = 0;
  FSignatureTimestamp = 0;
  FDomain.clear();
  FUserIdentity.clear();
  FBodyLength = 0;
  FHasBodyLength = false;
  FBodyHash.clear();
  FPublicKeyLocation.clear();
  FSignatureAlgorithm.clear();
  FCopiedHeaderFields.Clear();
  FSignature.clear();
  FSignatureExpiration = 0;
  FSignedHeaderFields.Clear();
  FCanonicalization.clear();
  FSelector.clear();
  // The verdict belongs to the old content, so it goes with it; Parse thereby also starts as
  // NotVerified.
  FVerifyStatus.Reset();
  FTimestampSeconds = 0;
  FExpirationSeconds = 0;
}

void TqvDkimSignature::Parse(const std::string& AValue) {
  Clear();
  TqvDkimTagList tags(AValue);
  int64_t number = 0;
  // v
  if (!ReadNumber(RequiredTag(tags, "v"), 10, number) || number == 0 || number > INT32_MAX)
    RaiseDkimError(dkim_error::InvalidFormat);
  FVersion = static_cast<int32_t>(number);
  // a, c, d, s
  FSignatureAlgorithm = RequiredTag(tags, "a");
  FCanonicalization = tags.Value("c");
  FDomain = RequiredTag(tags, "d");
  FSelector = RequiredTag(tags, "s");
  // h
  std::string h = RequiredTag(tags, "h");
  size_t pos = 0;
  // The loop also runs at pos == h.size(), where a trailing ":" leaves an empty piece that is
  // dropped. The order of the names is kept, as it is the order in which the fields are hashed.
  while (pos <= h.size()) {
    size_t end = h.find(':', pos);
    if (end == std::string::npos) end = h.size();
    std::string name = Trim(std::string_view(h).substr(pos, end - pos));
    if (!name.empty()) FSignedHeaderFields.Add(name);
    pos = end + 1;
  }
  if (FSignedHeaderFields.Empty()) RaiseDkimError(dkim_error::InvalidFormat);
  // l
  if (tags.Has("l")) {
    std::string l = tags.Value("l");
    // An empty l= counts as no limit, while "l=0" sets FHasBodyLength, so a limit of zero stays
    // distinct from none. Passing l.size() means no digit is cut off: a number too big for int64_t
    // raises.
    if (!l.empty()) {
      if (!ReadNumber(l, l.size(), number)) RaiseDkimError(dkim_error::InvalidFormat);
      FBodyLength = number;
      FHasBodyLength = true;
    }
  }
  // i, q
  FUserIdentity = TqvDkimQuotedPrintableEncoder::Decode(RemoveWhiteSpace(tags.Value("i")));
  FPublicKeyLocation = tags.Value("q");
  // t, x: seconds since 1970 (the first 12 digits)
  for (auto [name, seconds, time] : {std::tuple{"t", &FTimestampSeconds, &FSignatureTimestamp},
                                     std::tuple{"x", &FExpirationSeconds, &FSignatureExpiration}}) {
    std::string v = tags.Value(name);
    if (v.empty()) continue;
    // ReadNumber looks at the first 12 digits alone, so the second test is needed to refuse other
    // characters further on.
    if (!ReadNumber(v, 12, number) || v.find_first_not_of("0123456789") != std::string::npos)
      RaiseDkimError(dkim_error::InvalidFormat);
    *seconds = number;
    *time = number == 0 ? 0 : UnixTimeToLocalDateTime(number);
  }
  // z
  std::string z = RemoveWhiteSpace(tags.Value("z"));
  if (!z.empty()) {
    pos = 0;
    while (pos <= z.size()) {
      // Splitting comes before decoding: a "|" inside a copied field is written as "=7C" and would
      // otherwise be taken for a separator.
      size_t end = z.find('|', pos);
      if (end == std::string::npos) end = z.size();
      // A decoded field may hold line breaks (a folded field); an empty line carries nothing and
      // could not be written again, so it is not kept, nor are blanks before the first field
      // (they would be a field of blanks alone; later ones fold the field before them).
      TqvStringList decoded;
      AddTextStr(decoded, TqvDkimQuotedPrintableEncoder::Decode(z.substr(pos, end - pos)), false);
      for (const std::string& line : decoded)
        if (!line.empty() && !(FCopiedHeaderFields.Count() == 0 && IsBlankText(line))) FCopiedHeaderFields.Add(line);
      pos = end + 1;
    }
  }
  // bh, b: Base64, folding removed
  FBodyHash = RemoveWhiteSpace(RequiredTag(tags, "bh"));
  FSignature = RemoveWhiteSpace(RequiredTag(tags, "b"));
  if (!IsBase64Text(FBodyHash) || !IsBase64Text(FSignature)) RaiseDkimError(dkim_error::InvalidFormat);
}

// Demands exactly one dash with text on both sides: "rsa-sha256" gives "sha256", while "rsa",
// "rsa-" and "a-b-c" raise InvalidAlgorithm.
std::string TqvDkimSignature::GetHashAlgorithm() const {
  const size_t dash = FSignatureAlgorithm.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= FSignatureAlgorithm.size() ||
      FSignatureAlgorithm.find('-', dash + 1) != std::string::npos)
    RaiseDkimError(dkim_error::InvalidAlgorithm);
  return FSignatureAlgorithm.substr(dash + 1);
}

// Calls GetHashAlgorithm for its check alone, which guarantees that the dash searched for here
// exists.
std::string TqvDkimSignature::GetKeyType() const {
  (void)GetHashAlgorithm();
  return FSignatureAlgorithm.substr(0, FSignatureAlgorithm.find('-'));
}

std::string TqvDkimSignature::GetHeaderCanonicalization() const {
  std::string c = Trim(FCanonicalization);
  if (c.empty()) return "simple";
  const size_t slash = c.find('/');
  return slash == std::string::npos ? c : Trim(std::string_view(c).substr(0, slash));
}

// Without a slash the name covers the header alone and the body falls back to "simple": "relaxed"
// means relaxed/simple.
std::string TqvDkimSignature::GetBodyCanonicalization() const {
  std::string c = Trim(FCanonicalization);
  const size_t slash = c.find('/');
  if (slash == std::string::npos) return "simple";
  return Trim(std::string_view(c).substr(slash + 1));
}

std::vector<std::string> TqvDkimSignature::CopiedFields() const {
  std::vector<std::string> fields;
  for (const std::string& line : FCopiedHeaderFields) {
    // A line that starts with a blank continues the field before it, so "Subject: a" and "\tb"
    // become the one field "Subject: a\r\n\tb".
    if (!fields.empty() && !line.empty() && (line[0] == '\t' || line[0] == ' ')) fields.back() += "\r\n" + line;
    else fields.push_back(line);
  }
  return fields;
}

std::string TqvDkimSignature::GetCopiedHeaderFieldsText() const {
  std::string text;
  for (const std::string& field : CopiedFields()) text += (text.empty() ? "" : "|") + field;
  return text;
}

void TqvDkimSignature::BuildField(TqvStringList& ALines, int ACharsPerLine) {
  // Every value is checked before the field goes in, so a failure leaves the lines unchanged.
  if (FVersion < 0) RaiseDkimError(dkim_error::InvalidParameters);
  if (IsBlankText(FSignatureAlgorithm) || IsBlankText(FDomain) || IsBlankText(FSelector) ||
      FSignedHeaderFields.Empty() || IsBlankText(FBodyHash))
    RaiseDkimError(dkim_error::InvalidParameters);
  (void)GetHashAlgorithm();
  // Compared when both times are set; zero means unset, and its tag is left out below.
  if (FSignatureTimestamp > 0 && FSignatureExpiration > 0 && FSignatureTimestamp >= FSignatureExpiration)
    RaiseDkimError(dkim_error::InvalidParameters);
  // A field name is printable ASCII without ":" (RFC 5322 2.2).
  std::string h;
  for (const std::string& name : FSignedHeaderFields) {
    std::string n = Trim(name);
    const bool printable = std::all_of(n.begin(), n.end(), [](char c) { return c > ' ' && c < 0x7F && c != ':'; });
    if (n.empty() || !printable || n.find(';') != std::string::npos) RaiseDkimError(dkim_error::InvalidParameters);
    h += (h.empty() ? "" : ":") + n;
  }
  // Values that a tag list cannot carry as they stand: ";", "=", control characters; bh= must
  // be Base64.
  auto carriable = [](const std::string& AValue) {
    return std::all_of(AValue.begin(), AValue.end(), [](char c) {
      // Through unsigned char, bytes from 0x80 up pass this test; as a signed char they would be
      // negative and fail it.
      const auto u = static_cast<unsigned char>(c);
      return (u >= ' ' || u == '\t') && u != 0x7F && c != ';' && c != '=';
    });
  };
  for (const std::string* v : {&FSignatureAlgorithm, &FDomain, &FSelector, &FCanonicalization, &FPublicKeyLocation})
    if (!carriable(*v)) RaiseDkimError(dkim_error::InvalidParameters);
  if (!IsBase64Text(FBodyHash)) RaiseDkimError(dkim_error::InvalidParameters);

  detail::TqvDkimFolder f(std::string(DkimSignatureField) + ": ", ACharsPerLine);
  f.Add("v", std::to_string(FVersion));
  f.Add("a", Trim(FSignatureAlgorithm));
  f.Add("d", TqvIdnTranslator::ToAsciiDomain(Trim(FDomain)));
  f.Add("s", Trim(FSelector));
  if (!IsBlankText(FCanonicalization)) f.Add("c", Trim(FCanonicalization));
  // Either condition is enough: a length set without the flag is written, and so is a zero length
  // with the flag.
  if (FBodyLength > 0 || FHasBodyLength) f.Add("l", std::to_string(FBodyLength));
  if (!IsBlankText(FPublicKeyLocation)) f.Add("q", Trim(FPublicKeyLocation));
  if (!IsBlankText(FUserIdentity))
    f.Add("i", TqvDkimQuotedPrintableEncoder::Encode(GetIdnEmail(Trim(FUserIdentity))), {}, true);
  if (FSignatureTimestamp > 0) f.Add("t", std::to_string(detail::LocalDateTimeToUnix(FSignatureTimestamp)));
  if (FSignatureExpiration > 0) f.Add("x", std::to_string(detail::LocalDateTimeToUnix(FSignatureExpiration)));
  f.Add("h", h, ":");
  // z=: each copied field encoded on its own, a "|" inside one written as =7C (RFC 6376 3.5).
  std::string z;
  for (const std::string& copy : CopiedFields()) {
    if (IsBlankText(copy)) continue;
    std::string encoded = TqvDkimQuotedPrintableEncoder::Encode(copy);
    std::string piece;
    for (char c : encoded) piece += c == '|' ? std::string("=7C") : std::string(1, c);
    z += (z.empty() ? "" : "|") + piece;
  }
  if (!z.empty()) f.Add("z", z, "|", true);
  f.Add("bh", FBodyHash, {}, true);
  // b= starts a line of its own and comes last, so SetSignatureValue can add the value without
  // moving the text before it, which the signature covers.
  f.Add("b", {}, {}, false, true);
  int at = 0;
  for (const std::string& line : f.Lines()) ALines.Insert(at++, line);
}

// Needs a field whose b= is the last tag, as BuildField writes it. A value already there is
// replaced, so a second call is possible. The checks that raise come before the first change to
// ALines.
void TqvDkimSignature::SetSignatureValue(TqvStringList& ALines, int ACharsPerLine) {
  const std::string value = RemoveWhiteSpace(FSignature);
  if (value.empty() || !IsBase64Text(value)) RaiseDkimError(dkim_error::InvalidParameters);
  TqvDkimHeaderFieldList header;
  header.Parse(0, ALines);
  const int index = header.GetFieldIndex(DkimSignatureField);
  if (index < 0) RaiseDkimError(dkim_error::InvalidParameters);
  const int first = header.GetFieldFirstLine(index);
  const int last = header.GetFieldLastLine(index);
  // Cut the b= value that may be there and write the new one after "b=".
  std::string text;
  for (int i = first; i <= last; ++i) text += (i > first ? "\r\n" : "") + ALines[i];
  text = detail::DeleteDkimSignatureValue(text);
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "b=") != 0) RaiseDkimError(dkim_error::InvalidParameters);
  TqvStringList lines;
  lines.SetText(text);
  // The folder starts from the field's last line, so the value fills what is left of it. With a
  // width of 10 and "\tb=", 20 characters are laid out as 7, 9 and 4.
  detail::TqvDkimFolder f(lines.Last(), ACharsPerLine);
  f.AddValue(value, {}, true);
  ALines.BeginUpdate();
  // Deleting from the bottom up keeps the indexes of the lines still to be deleted valid.
  for (int i = last; i >= first; --i) ALines.Delete(i);
  int at = first;
  for (int i = 0; i + 1 < lines.Count(); ++i) ALines.Insert(at++, lines[i]);
  for (const std::string& line : f.Lines()) ALines.Insert(at++, line);
  ALines.EndUpdate();
}

// ---------------------------------------------------------------------------------------------

TqvDkimSignature* TqvDkimSignatureList::Add(std::unique_ptr<TqvDkimSignature> ASignature) {
  FItems.push_back(std::move(ASignature));
  return FItems.back().get();
}

TqvDkimSignature* TqvDkimSignatureList::Items(int AIndex) const {
  // The test for a negative index must precede the cast, which would turn -1 into a huge position.
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError(Format("List index out of bounds (%d)", AIndex));
  return FItems[static_cast<size_t>(AIndex)].get();
}

}  // namespace qv
