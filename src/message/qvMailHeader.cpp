/*
 * Writes mail header text as RFC 2047 encoded words or RFC 2231 parameter values, and reads both
 * back. On the way out, a text is given a charset that can carry it, then an encoding method, and
 * is then packed whole character by whole character into words or parts. The field list works out
 * how many columns are left after the field name, calls those encoders and inserts the resulting
 * lines into its source. On the way in, folded lines are joined first and decoded afterwards. A
 * field has to be in the list before a parameter can be added to it, because parameters are
 * attached to the field's last line.
 */
#include "message/qvMailHeader.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "util/qvIdnTranslator.h"
#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"
#include "platform/qvStream.h"

namespace qv {

namespace {

constexpr int MaxEncodedWord = 75;  // RFC 2047 section 2

// Callers pass UTF-8 here; bytes of 128 and above belong to non-ASCII characters, while TAB, CR
// and LF count as controls.
bool HasControl(std::string_view AText) {
  return std::any_of(AText.begin(), AText.end(), [](char C) { return AsciiIsControl(C); });
}

// The charset an encoded word or extended value is labelled with: the list's charset when it
// can carry the text, else UTF-8 (our text is UTF-8; a pass-through name cannot label it).
std::string WireCharSet(const std::string& AText, const std::string& ACharSet) {
  if (ACharSet.empty()) return "utf-8";
  if (TqvTranslator::IsPassThrough(ACharSet)) return TqvIdnTranslator::IsAscii(AText) ? ACharSet : "utf-8";
  // A list set to iso-8859-1 keeps that label for "é", but a text with a euro sign, which that
  // charset lacks, goes out as utf-8.
  if (!TqvTranslator::CanEncode(AText, ACharSet)) return "utf-8";
  return ACharSet;
}

// Q encoding (RFC 2047 4.2). In a phrase (5(3)) only letters, digits and !*+-/ stay as they
// are; in text (5(1)) every printable but "=", "?" and "_".
bool QSafe(uint8_t AByte, bool APhrase) {
  if (APhrase) return AsciiIsAlnum(static_cast<char>(AByte)) || std::string_view("!*+-/").find(static_cast<char>(AByte)) != std::string_view::npos;
  // "_" is left out because it stands for a space in Q data, "=" because it starts an escape, and
  // "?" because it delimits the parts of the word. Space is below 33, so QCost and QEncode handle
  // it before asking here.
  return AByte >= 33 && AByte <= 126 && AByte != '=' && AByte != '?' && AByte != '_';
}

// Has to count exactly what QEncode writes, since words are cut by this number. "é a" in UTF-8 is
// C3 A9 20 61, which becomes "=C3=A9_a": 3 + 3 + 1 + 1 = 8.
size_t QCost(const TqvByteArray& ABytes, bool APhrase) {
  size_t n = 0;
  for (uint8_t b : ABytes) n += (b == ' ' || QSafe(b, APhrase)) ? 1 : 3;
  return n;
}

// A space becomes "_" and so costs one character instead of the three of "=20"; a literal
// underscore is unsafe in both modes and becomes "=5F", so the two stay distinct.
std::string QEncode(const TqvByteArray& ABytes, bool APhrase) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : ABytes) {
    if (b == ' ') {
      out += '_';
    } else if (QSafe(b, APhrase)) {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += Hex[b >> 4];
      out += Hex[b & 15];
    }
  }
  return out;
}

// Length of the data part that WrapWord would produce, without building it. Base64 rounds up to
// whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. A method other than
// cmBase64 is counted as Q.
size_t EncodedCost(TqvEncodeMethod AMethod, const TqvByteArray& ABytes, bool APhrase) {
  return AMethod == cmBase64 ? (ABytes.size() + 2) / 3 * 4 : QCost(ABytes, APhrase);
}

// Writes "Q" for whatever is not cmBase64, so callers must have settled on one of the two methods
// first. ABytes must already be in ACharSet, because nothing is converted here.
std::string WrapWord(const std::string& ACharSet, TqvEncodeMethod AMethod, const TqvByteArray& ABytes, bool APhrase) {
  const std::string data = AMethod == cmBase64 ? TqvEncoder::EncodeBytes(ABytes, cmBase64) : QEncode(ABytes, APhrase);
  return "=?" + ACharSet + "?" + (AMethod == cmBase64 ? "B" : "Q") + "?" + data + "?=";
}

// The method for a text when cmNone is asked: the encoder's choice over its bytes.
TqvEncodeMethod ChooseMethod(const TqvByteArray& ABytes, const std::string& AText) {
  TqvEncoder encoder;
  TqvMemoryStream stream(ABytes);
  TqvEncodeMethod method = encoder.GetPreferredEncoding(stream);
  // Plain text that holds a control character, or something a reader would take for an encoded
  // word, is encoded so that it reads back as it was.
  if (method == cmNone && (HasControl(AText) || AText.find("=?") != std::string::npos)) method = cmQuotedPrintable;
  return method;
}

// The code points of AText as their UTF-8 pieces (invalid bytes kept as they are).
std::vector<std::string> CharPieces(const std::string& AText) {
  // DecodeUtf8At moves pos past one character, and the loop relies on that to end. The pieces
  // joined together give AText again; "é1" yields "é" and "1".
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < AText.size()) {
    const size_t start = pos;
    TqvTranslator::DecodeUtf8At(AText, pos);
    pieces.push_back(AText.substr(start, pos - start));
  }
  return pieces;
}

// Shared by text, display names and quoted parameters, with APhrase selecting the stricter Q set.
// Getting AText back unchanged is the signal that no encoding took place, and EncodeAddressParts
// tests for it. An AMaxLength of zero or less means that only the 75 character limit of a word
// applies.
std::string EncodeTextImpl(const std::string& AText, const std::string& ACharSet, int AMaxLength,
                           TqvEncodeMethod AMethod, bool APhrase) {
  // Blank text is left alone, and cmUUEncode has no letter that could name it in an encoded word.
  if (Trim(AText).empty() || AMethod == cmUUEncode) return AText;
  const std::string charSet = WireCharSet(AText, ACharSet);
  TqvEncodeMethod method = AMethod;
  if (method == cmNone) {
    method = ChooseMethod(TqvTranslator::GetBytes(AText, charSet), AText);
    if (method == cmNone) {
      if (AMaxLength <= 0 || static_cast<int>(AText.size()) <= AMaxLength) return AText;
      method = cmQuotedPrintable;  // long plain text goes as quoted-printable words
    }
  }
  if (method != cmBase64 && method != cmQuotedPrintable) return AText;
  const int limit = AMaxLength > 0 ? std::min(MaxEncodedWord, AMaxLength) : MaxEncodedWord;
  const size_t overhead = charSet.size() + 7;  // "=?" cs "?X?" "?="
  // With utf-8 the overhead is 5 + 7 = 12, so a limit of 75 leaves 63 characters of data: 63 in Q,
  // or 60 in Base64, which is 45 bytes. The floor of 12 is the Q cost of a four-byte UTF-8
  // character; with a very small AMaxLength it lets a word exceed the limit rather than leave no
  // space for data.
  const size_t capacity = std::max<size_t>(limit > static_cast<int>(overhead) ? limit - overhead : 0, 12);
  std::vector<std::string> words;
  TqvByteArray current;
  for (const std::string& piece : CharPieces(AText)) {
    // Each character is converted on its own, so a word boundary can never fall inside a
    // multi-byte sequence and each word decodes independently.
    const TqvByteArray bytes = TqvTranslator::GetBytes(piece, charSet);
    TqvByteArray joined = current;
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    // The test for an empty word lets a character that alone exceeds the capacity still get a word
    // of its own; without it an empty word would be written.
    if (!current.empty() && EncodedCost(method, joined, APhrase) > capacity) {
      words.push_back(WrapWord(charSet, method, current, APhrase));
      current = bytes;
    } else {
      current = std::move(joined);
    }
  }
  if (!current.empty()) words.push_back(WrapWord(charSet, method, current, APhrase));
  std::string result;
  for (const std::string& w : words) result += (result.empty() ? "" : "\r\n") + w;
  result = Trim(result);
  return result.empty() ? AText : result;
}

std::string EncodeAddressParts(const std::string& AName, const std::string& AEmail, const std::string& ACharSet,
                               int AMaxLength, TqvEncodeMethod AMethod) {
  // Two columns are held back for the quotes a plain name may need. A limit of zero stays "no
  // limit", as it turns negative.
  const std::string encoded = EncodeTextImpl(AName, ACharSet, AMaxLength - 2, AMethod, true);
  // An unchanged name is plain and goes through QuoteName. Encoded words are used bare, because
  // RFC 2047 does not allow them inside a quoted string.
  const std::string name = encoded == AName ? QuoteName(AName) : encoded;
  const std::string address = "<" + AEmail + ">";
  const size_t lastBreak = name.rfind('\n');
  // Only the line on which the address would land matters, as an encoded name may already span
  // several. With a limit of 70, a name of 40 characters and an address of 32 with its brackets
  // need 40 + 1 + 32 = 73, so the address moves to the next line.
  const size_t lastLine = lastBreak == std::string::npos ? name.size() : name.size() - lastBreak - 1;
  if (AMaxLength > 0 && lastLine + 1 + address.size() > static_cast<size_t>(AMaxLength)) return name + "\r\n" + address;
  return name + " " + address;
}

std::string EncodeAddressItem(const TqvEmailAddressItem& AItem, const std::string& ACharSet, int AMaxLength,
                              TqvEncodeMethod AMethod) {
  // A name that merely repeats the email adds nothing, so the bare email is written without angle
  // brackets.
  if (AItem.Name().empty() || AItem.Name() == AItem.Email()) return AItem.Email();
  return EncodeAddressParts(AItem.Name(), AItem.Email(), ACharSet, AMaxLength, AMethod);
}

// A well-formed encoded word at APos: "=?" charset "?" letter "?" data "?=".
bool ParseEncodedWord(const std::string& AText, size_t APos, std::string& ACharSet, char& ALetter, std::string& AData,
                      size_t& AEnd) {
  // Callers must keep APos within the text, since compare throws beyond its end; a position
  // exactly at the end just fails to match.
  if (AText.compare(APos, 2, "=?") != 0) return false;
  const size_t q1 = AText.find('?', APos + 2);
  if (q1 == std::string::npos || q1 == APos + 2 || q1 + 2 >= AText.size() || AText[q1 + 2] != '?') return false;
  // The search starts behind the "?" that follows the letter. In "=?utf-8?Q?=41?=" that "?" and
  // the first "=" of the data would otherwise look like the closing "?=".
  const size_t end = AText.find("?=", q1 + 3);
  if (end == std::string::npos) return false;
  ACharSet = AText.substr(APos + 2, q1 - APos - 2);
  if (ACharSet.find_first_of(" \t\r\n") != std::string::npos) return false;
  ALetter = AText[q1 + 1];
  AData = AText.substr(q1 + 3, end - q1 - 3);
  // Blanks disqualify the word, so loose text that happens to contain "=?" and "?=" stays text.
  // The output strings may already be filled when False is returned; AEnd is set only on success.
  if (AData.find_first_of(" \t\r\n") != std::string::npos) return false;
  AEnd = end + 2;
  return true;
}

// The comparison is exact, so the name has to be in lower case. The answer decides both how
// continuation lines are joined and whether the value is decoded address by address.
bool IsAddressField(const std::string& ALowerName) {
  static const char* const Names[] = {"from",      "sender",      "reply-to",      "to",        "cc",
                                      "bcc",       "resent-from", "resent-sender", "resent-to", "resent-cc",
                                      "resent-bcc", "disposition-notification-to", "return-receipt-to"};
  return std::any_of(std::begin(Names), std::end(Names), [&](const char* N) { return ALowerName == N; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool TqvRfc2231HeaderEncoder::IsUnsafeChar(uint8_t AByte) const {
  // Space, the control characters and every byte of a non-ASCII character fall in these two
  // ranges; for "é" in UTF-8 both C3 and A9 do.
  if (AByte <= 32 || AByte >= 127) return true;
  return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(AByte)) != std::string_view::npos;
}

bool TqvRfc2231HeaderEncoder::ParseExtendedValue(const std::string& AText, std::string& ACharSet, std::string& AValue,
                                                 std::string& ALanguage) const {
  // Only the first two apostrophes separate, so "utf-8'en'it's" gives the value "it's". Charset
  // and language may be empty. On False the charset and language arguments are left untouched.
  const size_t p1 = AText.find('\'');
  const size_t p2 = p1 == std::string::npos ? std::string::npos : AText.find('\'', p1 + 1);
  if (p2 == std::string::npos) {
    AValue = AText;
    return false;
  }
  ACharSet = AText.substr(0, p1);
  ALanguage = AText.substr(p1 + 1, p2 - p1 - 1);
  AValue = AText.substr(p2 + 1);
  return true;
}

void TqvRfc2231HeaderEncoder::FormatExtendedValue(const std::string& AValue, const std::string& ACharSet,
                                                  std::string& AResult, const std::string& ALanguage) const {
  AResult = ACharSet + "'" + ALanguage + "'" + AValue;
}

std::string TqvRfc2231HeaderEncoder::EncodeExtendedValue(const std::string& AText, const std::string& ACharSet,
                                                         const std::string& ALanguage) {
  // The charset is settled before encoding, as the same one must convert the bytes and label them.
  // It is kept so that EncodeExtendedParameter can ask for it afterwards.
  FCharSet = WireCharSet(AText, ACharSet);
  FLanguage = ALanguage;
  std::string result;
  FormatExtendedValue(Encode(AText, FCharSet), FCharSet, result, FLanguage);
  return result;
}

std::string TqvRfc2231HeaderEncoder::DecodeExtendedValue(const std::string& AText) {
  std::string charSet, value, language;
  // A text that is not an extended value leaves Language and CharSet as the previous call set
  // them.
  if (!ParseExtendedValue(AText, charSet, value, language)) return AText;
  FCharSet = charSet;
  FLanguage = language;
  return Decode(value, charSet);
}

// ---------------------------------------------------------------------------------------------

TqvEncodeMethod GetMethodByLetter(const std::string& ALetter) {
  if (ALetter == "B" || ALetter == "b") return cmBase64;
  if (ALetter == "Q" || ALetter == "q") return cmQuotedPrintable;
  return cmNone;
}

// Never splits, so the word can grow past 75 characters with a long AText; EncodeText is the one
// that cuts.
std::string EncodeWord(const std::string& AText, const std::string& ACharSet, TqvEncodeMethod& AMethod) {
  const std::string charSet = WireCharSet(AText, ACharSet);
  const TqvByteArray bytes = TqvTranslator::GetBytes(AText, charSet);
  if (AMethod == cmNone) AMethod = ChooseMethod(bytes, AText);
  if (AMethod != cmBase64 && AMethod != cmQuotedPrintable) return AText;
  return WrapWord(charSet, AMethod, bytes, false);
}

std::string EncodeText(const std::string& AText, const std::string& ACharSet, int AMaxLength, TqvEncodeMethod AMethod) {
  return EncodeTextImpl(AText, ACharSet, AMaxLength, AMethod, false);
}

std::string EncodeAddress(const std::string& AValue, const std::string& ACharSet, int AMaxLength,
                          TqvEncodeMethod AMethod) {
  // Parsing separates the display name from the address, so only the name gets encoded. Without a
  // name the value is returned exactly as given, not rebuilt from the item.
  TqvEmailAddressItem item;
  item.SetFullAddress(AValue);
  if (item.Name().empty()) return AValue;
  return EncodeAddressItem(item, ACharSet, AMaxLength, AMethod);
}

// The limit counts characters of the value, including charset'' on the first part, but not the
// parameter name. It is never below 16, and is 900 when AMaxLength is zero or less.
std::string EncodeExtendedParameter(const std::string& AItemName, const std::string& AValue, int AMaxLength,
                                    const std::string& ACharSet) {
  TqvRfc2231HeaderEncoder encoder;
  const std::string full = encoder.EncodeExtendedValue(AValue, ACharSet);
  const std::string charSet = encoder.CharSet();
  const size_t limit = AMaxLength > 0 ? std::max(AMaxLength, 16) : 900;
  if (full.size() <= limit) return FormatFieldItem(AItemName, full);
  // The trailing "*" is removed because the part number goes before it: "filename*" becomes
  // "filename*0*", "filename*1*" and so on.
  std::string base = AItemName;
  while (!base.empty() && base.back() == '*') base.pop_back();
  std::vector<std::string> parts;
  std::string current;
  size_t prefix = charSet.size() + 2;  // charset'' on the first part only
  for (const std::string& piece : CharPieces(AValue)) {
    const std::string enc = encoder.Encode(piece, charSet);
    // Two euro signs in utf-8 take nine characters each as %XX. With a limit of 16 the first part
    // holds 7 + 9 = 16, and the second sign starts part 1. A character that is too long by itself
    // still gets a part.
    if (!current.empty() && prefix + current.size() + enc.size() > limit) {
      parts.push_back(current);
      current.clear();
      // Later parts carry no charset, so their whole limit is free for data.
      prefix = 0;
    }
    current += enc;
  }
  if (!current.empty()) parts.push_back(current);
  std::string result;
  for (size_t n = 0; n < parts.size(); ++n) {
    const std::string name = base + "*" + std::to_string(n) + "*";
    result += (n ? ";\r\n" : "") + FormatFieldItem(name, n == 0 ? charSet + "''" + parts[n] : parts[n]);
  }
  return result;
}

// Expects the data alone, without the "=?...?=" frame. Underscores are not turned into spaces
// here; DecodeText does that beforehand.
std::string DecodeWord(const std::string& AText, const std::string& ACharSet, TqvEncodeMethod AMethod) {
  TqvByteArray bytes;
  if (AMethod == cmBase64) {
    bytes = TqvEncoder::DecodeBytes(AText, cmBase64);
  } else if (AMethod == cmQuotedPrintable) {
    for (size_t i = 0; i < AText.size(); ++i) {
      // A "=" without two hex digits after it is kept as a literal character, so damaged Q data
      // loses nothing and raises nothing.
      if (AText[i] == '=' && i + 2 < AText.size() && AsciiIsHexDigit(AText[i + 1]) && AsciiIsHexDigit(AText[i + 2])) {
        bytes.push_back(static_cast<uint8_t>(HexDigitValue(AText[i + 1]) << 4 | HexDigitValue(AText[i + 2])));
        i += 2;
      } else {
        bytes.push_back(static_cast<uint8_t>(AText[i]));
      }
    }
  } else {
    bytes.assign(AText.begin(), AText.end());
  }
  std::string result = TqvTranslator::GetString(bytes, ACharSet);
  // A label nobody knows (or a pass-through one such as us-ascii) hands the bytes back as they
  // are: read them as UTF-8 then, so that invalid bytes become U+FFFD.
  if (!TqvTranslator::IsValidUtf8(result)) result = TqvTranslator::GetString(bytes, "utf-8");
  return result;
}

namespace {

// Text outside encoded words: as it is when it is UTF-8 already, else read from ACharSet.
std::string DecodeRawText(const std::string& AText, const std::string& ACharSet) {
  // Valid UTF-8 wins over ACharSet, so the charset matters only for raw bytes that cannot be
  // UTF-8.
  return TqvTranslator::IsValidUtf8(AText) ? AText : DecodeWord(AText, ACharSet, cmNone);
}

}  // namespace

// Plain text is gathered in raw and converted as one run, which keeps a multi-byte character whole
// even when a stray "=?" interrupts the scan. A word that is malformed or fails to decode stays in
// the result as it was written.
std::string DecodeText(const std::string& AText, const std::string& ACharSet) {
  std::string result;
  std::string raw;  // text since the last encoded word
  size_t pos = 0;
  while (pos < AText.size()) {
    const size_t p = AText.find("=?", pos);
    if (p == std::string::npos) {
      raw.append(AText, pos, std::string::npos);
      break;
    }
    raw.append(AText, pos, p - pos);
    std::string charSet, data;
    char letter = 0;
    size_t end = 0;
    if (!ParseEncodedWord(AText, p, charSet, letter, data, end)) {
      // Stepping over just the "=?" guarantees progress and lets a real word later in the text
      // still be found.
      raw += "=?";
      pos = p + 2;
      continue;
    }
    const TqvEncodeMethod method = GetMethodByLetter(std::string(1, letter));
    // Must happen before the hex escapes are decoded, or an escaped underscore would become a
    // space too: "a_b=5Fc" has to read as "a b_c".
    if (method == cmQuotedPrintable) std::replace(data.begin(), data.end(), '_', ' ');
    const size_t star = charSet.find('*');  // RFC 2231 language suffix
    if (star != std::string::npos) charSet.resize(star);
    std::string word;
    try {
      word = DecodeWord(data, charSet, method);
    } catch (const EqvException&) {
      raw += "=?";
      pos = p + 2;
      continue;
    }
    // The raw text stood before this word, so it is added first. It is held back until the word
    // has decoded, because a failure adds the word's own characters to it.
    result += DecodeRawText(raw, ACharSet);
    raw.clear();
    result += word;
    pos = end;
    size_t k = pos;
    while (k < AText.size() && AsciiIsSpace(AText[k])) ++k;
    std::string c2, d2;
    char l2 = 0;
    size_t e2 = 0;
    // Blanks are skipped only if another well-formed word follows, so two words holding "a" and
    // "b" read as "ab", while a space before plain text is kept. A single TAB right after a word
    // is dropped, which undoes the TAB that folding puts before continuation lines.
    if (k > pos && ParseEncodedWord(AText, k, c2, l2, d2, e2))
      pos = k;
    else if (pos < AText.size() && AText[pos] == '\t')
      ++pos;
  }
  return result + DecodeRawText(raw, ACharSet);
}

// ---------------------------------------------------------------------------------------------

TqvMailHeaderFieldList::TqvMailHeaderFieldList(const std::string& ACharSet, int ACharsPerLine,
                                               TqvEncodeMethod AEncoding)
    : FCharSet(ACharSet), FEncoding(AEncoding) {
  SetCharsPerLine(ACharsPerLine);
}

std::string TqvMailHeaderFieldList::GetFieldValue(int AFieldIndex) const {
  if (!IsValidField(AFieldIndex)) return {};
  const std::string& name = FFieldList[AFieldIndex].Name;
  if (name == "subject") return GetUnfoldedValue(AFieldIndex);
  const bool addresses = IsAddressField(name);
  const int first = GetFieldFirstLine(AFieldIndex);
  const int last = GetFieldLastLine(AFieldIndex);
  const std::string& line = (*FSource)[first];
  // Skips the name and its colon; the min keeps substr in range when the line is shorter than
  // that.
  std::string result = line.substr(std::min(line.size(), name.size() + 1));
  if (!result.empty() && (result[0] == ' ' || result[0] == '\t')) result.erase(0, 1);
  for (int i = first + 1; i <= last; ++i) {
    const std::string& next = (*FSource)[i];
    if (addresses) {
      const std::string trimmed = TrimRight(result);
      // Without the comma, two addresses on separate lines would run together. A line ending in
      // ">," is left alone because its last character is already the separator.
      if (!trimmed.empty() && trimmed.back() == '>') result += ',';
    }
    // One leading TAB is taken as folding and removed; leading spaces are kept and so still
    // separate words.
    result.append(next, !next.empty() && next[0] == '\t' ? 1 : 0, std::string::npos);
  }
  return Trim(result);
}

void TqvMailHeaderFieldList::AddEncodedLines(const std::string& AText) {
  if (!FSource) return;
  TqvStringList lines;
  lines.SetText(AText);
  // Works on a line list because the encoders return CR LF separated text. The re-parse makes the
  // new field visible to GetFieldIndex, which AddEncodedFieldItem depends on.
  InsertPrefixedLines(FHeaderEnd, lines, "", "\t");
  Reparse();
}

void TqvMailHeaderFieldList::AddAddressField(const std::string& AName, const std::string& AValue) {
  if (Trim(AValue).empty()) return;
  // The 2 is for ": " after the name. With 76 characters per line, "From" leaves 76 - 4 - 2 = 70
  // for the value.
  const int room = FCharsPerLine - static_cast<int>(AName.size()) - 2;
  AddEncodedLines(FormatField(AName, EncodeAddress(AValue, FCharSet, room, FEncoding)));
}

void TqvMailHeaderFieldList::AddAddressItemField(const std::string& AName, const TqvEmailAddressItem& AItem) {
  // From the item, not from its FullAddress: that text already holds a name encoded for
  // quoting, which would be encoded a second time.
  if (AItem.FullAddress().empty()) return;
  const int room = FCharsPerLine - static_cast<int>(AName.size()) - 2;
  AddEncodedLines(FormatField(AName, EncodeAddressItem(AItem, FCharSet, room, FEncoding)));
}

void TqvMailHeaderFieldList::AddAddressListField(const std::string& AName, const TqvEmailAddressList& AList) {
  std::string text;
  for (int i = 0; i < AList.Count(); ++i) {
    const TqvEmailAddressItem& item = *AList.Items(i);
    // Empty items are skipped before a separator is written, so no stray comma appears, and a list
    // of only empty items adds no field.
    if (item.FullAddress().empty()) continue;
    const bool first = text.empty();
    // The first address shares its line with the field name; the others lose one column to the
    // TAB. All addresses are collected before the insertion, so they form one field and need one
    // re-parse.
    const int room = first ? FCharsPerLine - static_cast<int>(AName.size()) - 2 : FCharsPerLine - 1;
    const std::string address = EncodeAddressItem(item, FCharSet, room, FEncoding);
    text = first ? FormatField(AName, address) : text + ",\r\n" + address;
  }
  if (!text.empty()) AddEncodedLines(text);
}

void TqvMailHeaderFieldList::AddEncodedField(const std::string& AName, const std::string& AText) {
  if (Trim(AText).empty()) return;
  const int room = FCharsPerLine - static_cast<int>(AName.size()) - 2;
  AddEncodedLines(FormatField(AName, EncodeText(AText, FCharSet, room, FEncoding)));
}

void TqvMailHeaderFieldList::AddEncodedFieldItem(const std::string& AFieldName, const std::string& AItemName,
                                                 const std::string& AValue) {
  const int index = GetFieldIndex(AFieldName);
  if (!IsValidField(index) || Trim(AValue).empty()) return;
  std::string text;
  if (!AItemName.empty() && AItemName.back() == '*') {
    text = EncodeExtendedParameter(AItemName, AValue, FCharsPerLine - static_cast<int>(AItemName.size()) - 8, FCharSet);
  } else {
    // The 4 columns are the TAB, "=" and the two quotes. The phrase rule applies because the words
    // end up between quotes: it escapes '"' and '\' in Q data as =22 and =5C.
    const std::string encoded =
        EncodeTextImpl(AValue, FCharSet, FCharsPerLine - static_cast<int>(AItemName.size()) - 4, FEncoding, true);
    // A quoted string over the lines of the encoded words, '"' and '\' escaped on each.
    TqvStringList words;
    words.SetText(encoded);
    std::string quoted;
    for (int i = 0; i < words.Count(); ++i) {
      const std::string q = QuoteFieldValue(words[i]);
      // QuoteFieldValue quotes each line separately; its outer pair is cut off so that one pair
      // can enclose all the lines.
      quoted += (i ? "\r\n" : "") + q.substr(1, q.size() - 2);
    }
    text = AItemName + "=\"" + quoted + "\"";
  }
  const int lastLine = GetFieldLastLine(index);
  const std::string trimmed = TrimRight((*FSource)[lastLine]);
  // The previous content must end in ";" before a parameter can follow. A line ending in ":" has
  // no value yet, and one ending in ";" is already separated.
  if (!trimmed.empty() && trimmed.back() != ':' && trimmed.back() != ';') FSource->SetStrings(lastLine, trimmed + ";");
  TqvStringList lines;
  lines.SetText(text);
  InsertPrefixedLines(lastLine + 1, lines, "\t", "\t");
}

namespace {

// A decoded display name as it must be written to parse again: quoted when it holds a character
// that separates or delimits addresses.
std::string RequoteName(const std::string& AName) {
  if (AName.find_first_of(",;\"<>()\\@") == std::string::npos && !HasControl(AName)) return AName;
  return QuoteFieldValue(AName);
}

// An address list with encoded display names, decoded address by address: a name that decodes
// to a comma (say) comes back quoted, so the text still parses as the same addresses.
std::string DecodeAddressText(const std::string& AText, const std::string& ACharSet) {
  // Without an encoded word, nothing can decode into a new separator, so the text need not be
  // taken apart and keeps its own form.
  if (AText.find("=?") == std::string::npos) return DecodeText(AText, ACharSet);
  try {
    TqvEmailAddressList list;
    list.SetEmailAddresses(AText);
    std::string result;
    for (int i = 0; i < list.Count(); ++i) {
      const TqvEmailAddressItem& item = *list.Items(i);
      // The list is split while the names are still encoded, so a comma hidden in a word cannot
      // break an address in two. Decoding first would lose that distinction.
      const std::string name = DecodeText(item.Name(), ACharSet);
      std::string piece;
      const std::string email = DecodeRawText(item.Email(), ACharSet);
      if (email.empty())
        piece = name;
      else if (name.empty() || name == item.Email())
        piece = email;
      else
        piece = RequoteName(name) + " <" + email + ">";
      result += (result.empty() ? "" : ", ") + piece;
    }
    return result;
  } catch (const EqvException&) {
    // If the list cannot be parsed, the whole text is decoded at once, so the reader still gets
    // something legible, though without requoted names.
    return DecodeText(AText, ACharSet);
  }
}

}  // namespace

std::string TqvMailHeaderFieldList::GetDecodedFieldValue(const std::string& AName) const {
  const int index = GetFieldIndex(AName);
  // A missing field has a negative index; it takes the second path, where GetFieldValue returns an
  // empty string.
  if (index >= 0 && IsAddressField(FFieldList[index].Name)) return DecodeAddressText(GetFieldValue(index), FCharSet);
  return DecodeText(GetFieldValue(index), FCharSet);
}

std::string TqvMailHeaderFieldList::GetDecodedFieldItem(const std::string& ASource, const std::string& AItemName) {
  // Clears the mode on every way out, including an exception from decoding, so that later reads do
  // not run in extended mode.
  struct ModeGuard {
    bool& Flag;
    ~ModeGuard() { Flag = false; }
  } guard{FExtendedItemMode};
  FExtendedItemMode = !AItemName.empty() && AItemName.back() == '*';
  const std::string value = GetFieldItem(ASource, AItemName);
  if (!FExtendedItemMode) return DecodeText(value, FCharSet);
  TqvRfc2231HeaderEncoder encoder;
  // The unnumbered form is tried first; numbered parts are looked for only when it is absent or
  // empty.
  if (!value.empty()) return encoder.DecodeExtendedValue(value);
  std::string result, charSet;
  // AItemName keeps its "*", so "filename*" is looked up as "filename*0", then "filename*0*", and
  // so on. The loop ends at the first number found in neither form, so parts after a gap are
  // ignored.
  for (int n = 0;; ++n) {
    const std::string plain = GetFieldItem(ASource, AItemName + std::to_string(n));
    if (!plain.empty()) {
      result += DecodeText(plain, FCharSet);
      continue;
    }
    const std::string part = GetFieldItem(ASource, AItemName + std::to_string(n) + "*");
    if (part.empty()) break;
    // Only the first extended part names the charset, so it is remembered for the following ones.
    // They are decoded directly, and an apostrophe in them is plain data.
    if (n > 0 && !charSet.empty()) {
      result += encoder.Decode(part, charSet);
    } else {
      result += encoder.DecodeExtendedValue(part);
      charSet = encoder.CharSet();
    }
  }
  return result;
}

}  // namespace qv
