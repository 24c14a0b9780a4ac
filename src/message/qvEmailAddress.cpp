/*
 * Turns free-form address text into a name and an e-mail address, and writes the pair back as one
 * header-ready string. A list splits its text at separators outside quotes, comments and angle
 * brackets, and hands each piece to an item, which extracts the address first and then takes the
 * name from what is left. That order matters, since the name is found by cutting the extracted
 * address out of the text. Addresses holding control characters are refused by exception before an
 * item stores them.
 */
#include "message/qvEmailAddress.h"

#include <algorithm>

#include "message/qvEncoder.h"
#include "message/qvHeaderFieldList.h"
#include "platform/qvSysUtils.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

constexpr const char* SInvalidAddress = "The e-mail address holds a control character";

bool HasNonAscii(std::string_view AText) {
  return std::any_of(AText.begin(), AText.end(), [](char C) { return static_cast<unsigned char>(C) >= 128; });
}

// Once the text holds any byte from 128 up, everything except angle brackets counts, so UTF-8
// bytes do not end a run, but neither do spaces. The double quote is in the ASCII set so that a
// quoted local part stays joined to its "@".
bool IsAddressChar(char C, bool ANonAscii) {
  if (ANonAscii) return C != '<' && C != '>';
  return AsciiIsAlnum(C) || std::string_view("!#$%&'*+-/=?_`{}|~^.@\"").find(C) != std::string_view::npos;
}

// RFC 5322 atext (UTF-8 sequences count as atext, RFC 6532).
bool IsAtext(char C) {
  return AsciiIsAlnum(C) || static_cast<unsigned char>(C) >= 128 ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(C) != std::string_view::npos;
}

size_t FindNoCase(std::string_view AText, std::string_view ASub) {
  if (ASub.empty() || ASub.size() > AText.size()) return std::string_view::npos;
  for (size_t i = 0; i + ASub.size() <= AText.size(); ++i)
    if (SameText(AText.substr(i, ASub.size()), ASub)) return i;
  return std::string_view::npos;
}

size_t FindLastNoCase(std::string_view AText, std::string_view ASub) {
  if (ASub.empty() || ASub.size() > AText.size()) return std::string_view::npos;
  // Starts one past the last possible position because the condition decrements before the body
  // runs: for sizes 5 and 3, i starts at 3 and the positions tried are 2, 1, 0.
  for (size_t i = AText.size() - ASub.size() + 1; i-- > 0;)
    if (SameText(AText.substr(i, ASub.size()), ASub)) return i;
  return std::string_view::npos;
}

}  // namespace

// An empty address passes; only control characters raise.
void CheckEmailAddress(std::string_view AEmail) {
  if (std::any_of(AEmail.begin(), AEmail.end(), [](char C) { return AsciiIsControl(C); }))
    throw EqvEmailAddressError(SInvalidAddress);
}

// Scans once, tracking a run of address characters that counts only if it has an "@" between two
// such characters. A bracketed part replaces any earlier result, with or without "@", and empty
// brackets give "<>" so that the null address differs from no address found, which gives an empty
// string.
std::string ExtractEmail(std::string_view AValue) {
  const bool nonAscii = HasNonAscii(AValue);
  const size_t n = AValue.size();
  bool inQuote = false, inComment = false, inAngle = false, runHasAt = false;
  size_t runStart = std::string_view::npos, angleStart = 0;
  std::string result;
  bool escaped = false;  // the character follows a backslash that is not itself escaped
  for (size_t i = 0; i < n; ++i) {
    const char c = AValue[i];
    // In two backslashes followed by a quote, the second backslash is escaped and the quote is
    // not, so the quote still toggles inQuote.
    if (i > 0) escaped = !escaped && AValue[i - 1] == '\\';
    if (c == '@' && !inQuote && !inComment && i > 0 && i + 1 < n && IsAddressChar(AValue[i - 1], nonAscii) &&
        IsAddressChar(AValue[i + 1], nonAscii))
      runHasAt = true;
    if (!escaped) {
      if (c == '"') {
        inQuote = !inQuote;
      } else if (c == '<' && !inQuote && !inComment) {
        runStart = std::string_view::npos;
        runHasAt = false;
        inAngle = true;
        angleStart = i + 1;
        continue;
      } else if (c == '>' && inAngle && !inQuote) {
        result = i == angleStart ? std::string("<>") : std::string(AValue.substr(angleStart, i - angleStart));
        runStart = std::string_view::npos;
        runHasAt = false;
        inAngle = false;
        continue;
      } else if (c == '(' && !inQuote && !inAngle) {
        inComment = true;
      } else if (c == ')' && inComment) {
        inComment = false;
      }
    }
    // Quoted characters extend the run whatever they are, so "a b"@x comes out whole, quotes and
    // space included.
    if (inQuote || inAngle || IsAddressChar(c, nonAscii)) {
      if (runStart == std::string_view::npos) runStart = i;
    } else {
      if (runStart != std::string_view::npos && runHasAt) result = std::string(AValue.substr(runStart, i - runStart));
      runStart = std::string_view::npos;
      runHasAt = false;
    }
  }
  // Text that ends inside a run has no closing character to store it. It is used only when nothing
  // was found before: "x <a@b> c@d" keeps a@b, while the unclosed "<a@b" still yields a@b.
  if (runStart != std::string_view::npos && result.empty() && (runHasAt || inAngle))
    result = std::string(AValue.substr(runStart));
  return result;
}

std::string ExtractName(std::string_view AValue, std::string_view AEmail) {
  std::string text(AValue);
  if (!AEmail.empty()) {
    // the address in angle brackets follows the name, which may hold the same text itself
    const std::string angled = "<" + std::string(AEmail) + ">";
    size_t p = FindLastNoCase(text, angled);
    if (p != std::string::npos) {
      text.erase(p, angled.size());
    } else if ((p = FindNoCase(text, AEmail)) != std::string::npos) {
      // Also serves the null address: AEmail is then "<>", the bracketed form "<<>>" is not found,
      // and the plain "<>" is cut out here.
      text.erase(p, AEmail.size());
    }
  }
  std::string name;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // Takes the character after a backslash literally, so an escaped quote survives while a bare
      // one becomes a space that Trim can remove at the ends.
      name += text[++i];
    } else {
      name += text[i] == '"' ? ' ' : text[i];
    }
  }
  name = Trim(name);
  name = Trim(ExtractQuotedString(name, '\''));
  name = Trim(ExtractQuotedString(name, '(', ')'));
  return name;
}

std::string QuoteName(std::string_view AName) {
  if (std::any_of(AName.begin(), AName.end(), [](char C) { return AsciiIsControl(C); }))
    return "=?utf-8?B?" + TqvEncoder::EncodeString(std::string(AName), cmBase64) + "?=";
  // A name containing "=?" is quoted even if all its characters are atext, so that it does not
  // stand bare like the start of an encoded word. A space is not atext, so "Ann Lee" is quoted
  // too.
  if (!AName.empty() && std::all_of(AName.begin(), AName.end(), IsAtext) && AName.find("=?") == std::string_view::npos)
    return std::string(AName);
  return QuoteFieldValue(AName);
}

// Returns whether the text had a name of its own; without one, AName receives the address.
bool GetEmailAddressParts(const std::string& AValue, std::string& AName, std::string& AEmail) {
  AEmail = ExtractEmail(AValue);
  CheckEmailAddress(AEmail);
  AName = ExtractName(AValue, AEmail);
  const bool hasName = !AName.empty();
  if (!hasName) AName = AEmail;
  return hasName;
}

TqvEmailAddressItem::TqvEmailAddressItem(TqvCollection* ACollection) : TqvCollectionItem(ACollection) {
  InitializeItem();
}

void TqvEmailAddressItem::InitializeItem() { FNameDelimiter = " "; }

void TqvEmailAddressItem::SetName(const std::string& AValue) {
  StoreProperty(FName, AValue, [this] { Changed(); });
}

// The check comes before the assignment, so a refused address leaves the item unchanged.
void TqvEmailAddressItem::SetEmail(const std::string& AValue) {
  if (FEmail == AValue) return;
  CheckEmailAddress(AValue);
  FEmail = AValue;
  Changed();
}

std::string TqvEmailAddressItem::FullAddress() const {
  // A name equal to the address adds nothing and is left out.
  if (!FName.empty() && FName != FEmail)
    return QuoteName(FName) + FNameDelimiter + (FEmail == "<>" ? FEmail : "<" + FEmail + ">");  // "<>": the null address
  return FEmail;
}

void TqvEmailAddressItem::SetFullAddress(const std::string& AValue) {
  // A line break would let the lenient reading below find another address or a name in what
  // follows it ("a@x\r\nBcc: b@y" reads as the name "Bcc: b@y"): such text is no address.
  if (AValue.find_first_of("\r\n") != std::string::npos) throw EqvEmailAddressError(SInvalidAddress);
  const std::string email = ExtractEmail(AValue);
  CheckEmailAddress(email);
  FEmail = email;
  FName = ExtractName(AValue, email);
  Changed();
}

void TqvEmailAddressItem::Clear() {
  FName.clear();
  FEmail.clear();
  Changed();
}

// The name delimiter is not copied; the target keeps its own.
void TqvEmailAddressItem::Assign(const TqvPersistent& ASource) {
  if (const auto* item = dynamic_cast<const TqvEmailAddressItem*>(&ASource)) {
    FName = item->FName;
    FEmail = item->FEmail;
    Changed();
    return;
  }
  TqvCollectionItem::Assign(ASource);
}

TqvEmailAddressItem* TqvEmailAddressList::Add(const std::string& AFullAddress) {
  TqvEmailAddressItem* item = Add();
  try {
    item->SetFullAddress(AFullAddress);
  } catch (...) {
    // Removes the new item again when its text is refused, so no empty entry stays in the list.
    Delete(item->Index());
    throw;
  }
  return item;
}

// Replaces the list's content. Commas, semicolons and line breaks separate addresses: "Lee, Ann"
// <a@x>; b@y gives two items, as the first comma is quoted. A refused piece raises after the old
// items are gone and the earlier pieces added.
void TqvEmailAddressList::SetEmailAddresses(const std::string& AText) {
  TqvUpdateGuard<TqvEmailAddressList> guard(*this);
  Clear();
  bool inQuote = false, inAngle = false;
  int commentDepth = 0;
  size_t start = 0;
  auto addPiece = [&](size_t AEnd) {
    const std::string piece = Trim(std::string_view(AText).substr(start, AEnd - start));
    if (!piece.empty()) Add(piece);
    // Skips the separator. The empty piece between CR and LF is then dropped by the test above.
    start = AEnd + 1;
  };
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (inQuote) {
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') {
        inQuote = false;
        continue;
      }
      // A line break falls through to the chain below, which also resets brackets and comments and
      // ends the piece, so an unclosed quote cannot swallow the following lines.
      if (c != '\r' && c != '\n') continue;
      inQuote = false;  // a quote never runs over a line break
    }
    if (c == '"') {
      inQuote = true;
    } else if (c == '(' && !inAngle) {
      ++commentDepth;
    } else if (c == ')' && commentDepth > 0) {
      --commentDepth;
    } else if (c == '\\' && commentDepth > 0) {
      ++i;
    } else if (c == '<' && commentDepth == 0) {
      inAngle = true;
    } else if (c == '>' && inAngle) {
      inAngle = false;
    } else if (c == '\r' || c == '\n') {
      inAngle = false;
      commentDepth = 0;
      addPiece(i);
    } else if ((c == ',' || c == ';') && !inAngle && commentDepth == 0) {
      addPiece(i);
    }
  }
  if (start < AText.size()) addPiece(AText.size());
}

void TqvEmailAddressList::GetFullAddresses(TqvStringList& AStrings, bool AClearFirst) const {
  TqvUpdateGuard<TqvStringList> guard(AStrings);
  if (AClearFirst) AStrings.Clear();
  for (int i = 0; i < Count(); ++i) AStrings.Add(Items(i)->FullAddress());
}

}  // namespace qv
