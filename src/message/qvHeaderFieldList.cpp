/*
 * Reads, searches and edits mail-style header fields directly in a caller's line list, keeping
 * beside it an index of lower-cased names and starting lines. Parse binds the list and builds that
 * index; until then edits find no source and do nothing. Text of a new field passes a check of its
 * name, a split at embedded line breaks and folding, and InsertRawLines then puts it into the
 * list. Parameters are removed or cleared as text: the field's lines are joined, FindFieldItem
 * locates the item, and the changed text replaces the old lines. Insertions and deletions can make
 * indexed line numbers stale, so an edit that does not re-parse needs a Parse or Reparse before
 * fields are looked up again.
 */
#include "message/qvHeaderFieldList.h"

#include <algorithm>

#include "platform/qvSysUtils.h"

namespace qv {

namespace {

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// True for empty text as well, which SplitHeaderBreaks relies on before it reads piece[0].
bool IsBlankOnly(std::string_view AText) {
  return std::all_of(AText.begin(), AText.end(), [](char C) { return IsBlank(C); });
}

bool Contains(const std::string& ASet, char C) { return ASet.find(C) != std::string::npos; }

// ALowerName must already be lower case, because only the characters of AText are lowered for the
// comparison.
bool SameTextAt(std::string_view AText, size_t APos, std::string_view ALowerName) {
  if (APos + ALowerName.size() > AText.size()) return false;
  for (size_t i = 0; i < ALowerName.size(); ++i)
    if (AsciiToLower(AText[APos + i]) != ALowerName[i]) return false;
  return true;
}

}  // namespace

namespace detail {

// "a\r\nb\n\n c" gives "a", " b" and " c": CR LF counts as one break, the empty piece vanishes,
// and "b" gets a space so that it cannot pass for a new field.
std::vector<std::string> SplitHeaderBreaks(std::string_view AText) {
  std::vector<std::string> result;
  std::string piece;
  bool first = true;
  auto flush = [&] {
    // Until a non-empty piece has been stored, empty ones are skipped without clearing the flag,
    // so leading breaks do not turn the real first line into a continuation.
    if (first) {
      if (!piece.empty()) {
        result.push_back(piece);
        first = false;
      }
    } else if (!IsBlankOnly(piece)) {
      result.push_back(IsBlank(piece[0]) ? piece : " " + piece);
    }
    piece.clear();
  };
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') ++i;
      flush();
    } else if (c != '\0') {
      piece += c;
    }
  }
  flush();
  return result;
}

// A run of CR, LF and NUL counts as one break. "a\r\nb" and "a\r\n b" both give "a b", since a
// space is added only where neither side has a blank; a break at the very start adds nothing.
std::string FlattenHeaderBreaks(std::string_view AText) {
  std::string result;
  result.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\r' || c == '\n') {
      while (i + 1 < AText.size() && (AText[i + 1] == '\r' || AText[i + 1] == '\n' || AText[i + 1] == '\0')) ++i;
      const bool blankFollows = i + 1 < AText.size() && IsBlank(AText[i + 1]);
      if (!blankFollows && !result.empty() && !IsBlank(result.back())) result += ' ';
    } else if (c != '\0') {
      result += c;
    }
  }
  return result;
}

size_t Utf8SafeCut(std::string_view AText, size_t ALimit) {
  if (ALimit >= AText.size()) return AText.size();
  // AText[n] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // would split a character, so it moves back: for bytes 61 C3 A9 and a limit of 2 the result is
  // 1.
  size_t n = ALimit;
  while (n > 0 && (static_cast<unsigned char>(AText[n]) & 0xC0) == 0x80) --n;
  // With no character boundary after the start, the plain limit is returned, so that a caller
  // cutting in a loop still advances.
  return n == 0 ? ALimit : n;
}

bool IsWritableFieldLine(std::string_view ALine) {
  if (ALine.empty() || IsBlank(ALine[0])) return true;  // continuation, not a field start
  const size_t colon = ALine.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view name = ALine.substr(0, colon);
  if (name.find_first_of("\r\n") != std::string_view::npos) return true;  // the colon is on a later line
  // The name's length equals the colon's index, so a name of 997 octets plus its colon just fills
  // a line of 998.
  if (colon + 1 > static_cast<size_t>(MaxHeaderLineLength)) return false;
  return std::none_of(name.begin(), name.end(), [](char C) { return C != '\t' && AsciiIsControl(C); });
}

}  // namespace detail

std::string FormatField(const std::string& AName, const std::string& AValue) {
  return AValue.empty() ? AName + ":" : AName + ": " + AValue;
}

std::string FormatFieldItem(const std::string& AItemName, const std::string& AValue) {
  if (AItemName.empty()) return AValue;
  if (AItemName.back() == '=') return AItemName + AValue;
  return AItemName + "=" + AValue;
}

// Breaks are flattened before escaping, so the result is a single line; a"b becomes "a\"b" with
// its outer quotes.
std::string QuoteFieldValue(std::string_view AValue) {
  const std::string flat = detail::FlattenHeaderBreaks(AValue);
  std::string result;
  result.reserve(flat.size() + 2);
  result += '"';
  for (char c : flat) {
    if (c == '"' || c == '\\') result += '\\';
    result += c;
  }
  result += '"';
  return result;
}

std::string UnquoteFieldValue(std::string_view AValue) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (AValue.size() < 2 || AValue.front() != '"' || AValue.back() != '"') return std::string(AValue);
  std::string result;
  const std::string_view inner = AValue.substr(1, AValue.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    // A backslash that is the last inner character has nothing to escape and is kept.
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    result += inner[i];
  }
  return result;
}

std::string TqvHeaderFieldList::GetQuoteChars() const { return "\""; }
std::string TqvHeaderFieldList::GetItemDelimiters() const { return ",;"; }
// FoldText avoids a break that would put one of these at the start of a line with only a blank or
// nothing after it. Like the other character sets here it is read through a virtual call, so an
// override changes the behaviour of the shared code.
std::string TqvHeaderFieldList::GetFoldGlueChars() const { return "\"'(),;<>"; }
// CR and LF belong to the set because parameters are also searched in field lines joined with CR
// LF.
std::string TqvHeaderFieldList::GetWhiteSpaces() const { return "\t\n\r "; }

// ALines is kept by pointer and must outlive its use here. A line without a colon is not indexed
// but does not end the header either; only an empty line or the end of the list does.
int TqvHeaderFieldList::Parse(int AStartLine, TqvStringList& ALines) {
  FSource = &ALines;
  FFieldList.clear();
  const int count = ALines.Count();
  FHeaderStart = std::clamp(AStartLine, 0, count);
  int i = FHeaderStart;
  for (; i < count; ++i) {
    const std::string& line = ALines[i];
    if (line.empty()) break;
    if (IsBlank(line[0])) continue;
    const size_t colon = line.find(':');
    // The name is everything before the colon, blanks included, so that its length doubles as the
    // colon's position for GetFieldName and GetUnfoldedValue.
    if (colon != std::string::npos) FFieldList.push_back({LowerCase(std::string_view(line).substr(0, colon)), i});
  }
  FHeaderEnd = i;
  return FHeaderEnd;
}

void TqvHeaderFieldList::Reparse() {
  if (FSource) Parse(FHeaderStart, *FSource);
}

// With duplicate names the first in the header wins, so the edits by name act on that one.
int TqvHeaderFieldList::GetFieldIndex(const std::string& AName) const {
  for (int i = 0; i < FieldCount(); ++i)
    if (SameText(FFieldList[i].Name, AName)) return i;
  return -1;
}

std::string TqvHeaderFieldList::GetFieldName(int AFieldIndex) const {
  if (!IsValidField(AFieldIndex)) return {};
  return (*FSource)[FFieldList[AFieldIndex].Line].substr(0, FFieldList[AFieldIndex].Name.size());
}

int TqvHeaderFieldList::GetFieldFirstLine(int AFieldIndex) const {
  return IsValidField(AFieldIndex) ? FFieldList[AFieldIndex].Line : -1;
}

// Found by looking at the source text each time, not from the index. The field ends before an
// empty line or one that does not begin with a blank, even if that line has no colon and is not
// indexed.
int TqvHeaderFieldList::GetFieldLastLine(int AFieldIndex) const {
  if (!IsValidField(AFieldIndex)) return -1;
  int line = FFieldList[AFieldIndex].Line;
  while (line + 1 < FSource->Count()) {
    const std::string& next = (*FSource)[line + 1];
    if (next.empty() || !IsBlank(next[0])) break;
    ++line;
  }
  return line;
}

// AList must not be the indexed source itself, because it is cleared before the field's lines are
// read.
void TqvHeaderFieldList::GetFieldLines(int AFieldIndex, TqvStringList& AList) const {
  TqvUpdateGuard<TqvStringList> guard(AList);
  AList.Clear();
  if (!IsValidField(AFieldIndex)) return;
  for (int i = GetFieldFirstLine(AFieldIndex); i <= GetFieldLastLine(AFieldIndex); ++i) AList.Add((*FSource)[i]);
}

std::string TqvHeaderFieldList::GetUnfoldedValue(int AFieldIndex) const {
  if (!IsValidField(AFieldIndex)) return {};
  const int first = GetFieldFirstLine(AFieldIndex);
  const int last = GetFieldLastLine(AFieldIndex);
  const std::string& line = (*FSource)[first];
  // The +1 passes the colon; the min keeps substr in range if the line has become shorter since it
  // was indexed.
  std::string result = line.substr(std::min(line.size(), FFieldList[AFieldIndex].Name.size() + 1));
  if (!result.empty() && IsBlank(result[0])) result.erase(0, 1);
  for (int i = first + 1; i <= last; ++i) {
    const std::string& next = (*FSource)[i];
    // A leading space belongs to the text and stays, while a TAB is the marker of a forced cut and
    // goes: "X: a" and " b" give "a b", "X: ab" and "\tcd" give "abcd". next[0] exists because a
    // continuation line is never empty.
    result.append(next, next[0] == '\t' ? 1 : 0, std::string::npos);
  }
  return result;
}

std::string TqvHeaderFieldList::GetFieldValue(int AFieldIndex) const { return Trim(GetUnfoldedValue(AFieldIndex)); }

std::string TqvHeaderFieldList::GetFieldValue(const std::string& AName) const {
  return GetFieldValue(GetFieldIndex(AName));
}

// In "text/plain; charset=utf-8; x=1" the item charset gives position 13, length 13 and value
// "utf-8". Position 0 is the sole sign of a missing item, since a present one may have an empty
// value.
void TqvHeaderFieldList::FindFieldItem(const std::string& ASource, const std::string& AItemName, int& APosition,
                                       int& ALength, std::string& AValue) const {
  APosition = 0;
  ALength = 0;
  AValue.clear();
  if (ASource.empty()) return;
  const std::string quotes = GetQuoteChars();
  const std::string delimiters = GetItemDelimiters();
  const std::string spaces = GetWhiteSpaces();
  size_t nameStart = 0;
  size_t valueStart = 0;
  // The main value has no name to search for, so it starts at the first character and is reported
  // as found at position 1, even when it is empty.
  if (AItemName.empty()) {
    nameStart = 0;
    valueStart = 0;
  } else {
    const std::string name = LowerCase(AItemName);
    bool found = false;
    char quote = 0;
    for (size_t i = 0; i < ASource.size() && !found; ++i) {
      const char c = ASource[i];
      if (quote) {
        // The escaped character is skipped, so \" does not close the quoted text and a name inside
        // quotes is not matched.
        if (c == '\\')
          ++i;
        else if (c == quote)
          quote = 0;
        continue;
      }
      if (Contains(quotes, c)) {
        quote = c;
        continue;
      }
      // Without this test "name" would match inside "filename=x".
      const bool boundary = i == 0 || Contains(delimiters, ASource[i - 1]) || Contains(spaces, ASource[i - 1]);
      if (!boundary || !SameTextAt(ASource, i, name)) continue;
      size_t j = i + name.size();
      while (j < ASource.size() && Contains(spaces, ASource[j])) ++j;
      if (j < ASource.size() && ASource[j] == '=') {
        nameStart = i;
        valueStart = j + 1;
        found = true;
      }
    }
    if (!found) return;
  }
  // The value runs to the first delimiter outside quotes, or to its closing quote.
  size_t end = valueStart;
  char quote = 0;
  for (; end < ASource.size(); ++end) {
    const char c = ASource[end];
    if (quote) {
      // The bounds check keeps a final backslash from pushing the end past the text.
      if (c == '\\' && end + 1 < ASource.size()) {
        ++end;
      } else if (c == quote) {
        // The closing quote is part of the raw value, and whatever follows it up to the next
        // delimiter is left out.
        ++end;
        break;
      }
    } else if (Contains(quotes, c)) {
      quote = c;
    } else if (Contains(delimiters, c)) {
      break;
    }
  }
  APosition = static_cast<int>(nameStart) + 1;
  ALength = static_cast<int>(end - nameStart);
  AValue = ASource.substr(valueStart, end - valueStart);
}

std::string TqvHeaderFieldList::GetFieldItem(const std::string& ASource, const std::string& AItemName) const {
  int position = 0, length = 0;
  std::string value;
  FindFieldItem(ASource, AItemName, position, length, value);
  if (position == 0) return {};
  value = Trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return UnquoteFieldValue(value);
  const std::string quotes = GetQuoteChars();
  // Reached for quote characters that an override of GetQuoteChars adds. Such a pair is stripped
  // without resolving escapes, and its two characters need not be equal.
  if (value.size() >= 2 && Contains(quotes, value.front()) && Contains(quotes, value.back()))
    return value.substr(1, value.size() - 2);
  return value;
}

// Takes the last permitted space within the width, else the first one beyond it, else cuts at the
// hard limit. "Ab: cd ef gh" at width 10 becomes "Ab: cd ef" and " gh"; 1500 ASCII characters
// without a space become 998 characters, then a TAB and the other 502. The result holds at least
// one line.
std::vector<std::string> TqvHeaderFieldList::FoldText(const std::string& AText, int AWidth,
                                                      const std::string& AFirstPrefix) const {
  std::vector<std::string> result;
  if (FCharsPerLine < 0) {
    // Never folded (HTTP: RFC 9112, 5.2): one line however long.
    result.push_back(AFirstPrefix + AText);
    return result;
  }
  const size_t limit = AWidth > 0 ? std::min(AWidth, MaxHeaderLineLength) : MaxHeaderLineLength;
  const std::string glue = GetFoldGlueChars();
  std::string_view rest(AText);
  std::string prefix = AFirstPrefix;
  bool first = true;
  // A break before rest[p] is allowed when rest[p] is a space, the piece before it holds text
  // (for the first piece: text that does not end in the field's colon), and what follows is not
  // a lone glue character.
  auto canBreak = [&](size_t p) {
    if (rest[p] != ' ') return false;
    size_t k = p;
    while (k > 0 && IsBlank(rest[k - 1])) --k;
    // With nothing but blanks before the break, the line written would be blank-only.
    if (k == 0 && (prefix.empty() || IsBlankOnly(prefix))) return false;
    // Keeps the start of the value on the line of the field name.
    if (first && k > 0 && rest[k - 1] == ':') return false;
    size_t n = p;
    while (n < rest.size() && IsBlank(rest[n])) ++n;
    // Only blanks remain after p, so a break here would leave a blank-only continuation line.
    if (n == rest.size()) return false;
    if (Contains(glue, rest[n]) && (n + 1 == rest.size() || IsBlank(rest[n + 1]))) return false;
    return true;
  };
  while (true) {
    if (prefix.size() + rest.size() <= limit) {
      result.push_back(prefix + std::string(rest));
      break;
    }
    const size_t room = limit > prefix.size() ? limit - prefix.size() : 0;
    // The room up to MaxHeaderLineLength, whatever width was asked for; it bounds both the forward
    // search and the forced cut.
    const size_t hardRoom = MaxHeaderLineLength > prefix.size() ? MaxHeaderLineLength - prefix.size() : 1;
    size_t cut = 0;
    // p stops above 0: a continuation begins with its own space at rest[0], and breaking there
    // again would make no progress.
    for (size_t p = std::min(room, rest.size() - 1); p > 0; --p)
      if (canBreak(p)) {
        cut = p;
        break;
      }
    // No break fits the width, so the line may overrun it as far as the next permitted space, but
    // not past the hard limit.
    for (size_t p = room + 1; cut == 0 && p < rest.size() && p <= hardRoom; ++p)
      if (canBreak(p)) cut = p;
    if (cut > 0) {
      result.push_back(prefix + std::string(rest.substr(0, cut)));
      rest.remove_prefix(cut);
      // The space at the cut stays in rest and itself marks the next line as a continuation, so no
      // prefix is needed.
      prefix.clear();
    } else {
      cut = detail::Utf8SafeCut(rest, std::max<size_t>(hardRoom, 1));
      result.push_back(prefix + std::string(rest.substr(0, cut)));
      rest.remove_prefix(cut);
      // A long word can exceed the width yet fit the hard limit whole; without this exit a line
      // holding just a TAB would follow.
      if (rest.empty()) break;
      prefix = "\t";
    }
    first = false;
  }
  return result;
}

// FHeaderEnd grows by the full count wherever the lines go, so the index should lie within the
// header. Indexed line numbers are not adjusted.
int TqvHeaderFieldList::InsertRawLines(int ALineIndex, const std::vector<std::string>& ALines) {
  if (!FSource) return 0;
  int index = std::clamp(ALineIndex, 0, FSource->Count());
  TqvUpdateGuard<TqvStringList> guard(*FSource);
  for (const std::string& line : ALines) FSource->Insert(index++, line);
  FHeaderEnd += static_cast<int>(ALines.size());
  return static_cast<int>(ALines.size());
}

int TqvHeaderFieldList::InsertFolded(int ALineIndex, const std::string& AText, const std::string& AFirstPrefix,
                                     int AWidth) {
  return InsertRawLines(ALineIndex, FoldText(AText, AWidth, AFirstPrefix));
}

int TqvHeaderFieldList::InsertLine(int ALineIndex, const std::string& ALine, bool AFold) {
  if (!FSource) return FHeaderEnd;
  if (!ALine.empty() && detail::IsWritableFieldLine(ALine)) {
    int index = std::clamp(ALineIndex, 0, FHeaderEnd);
    // Width 0 still folds at MaxHeaderLineLength, so an unfolded line is not unlimited unless
    // FCharsPerLine is negative.
    const int width = AFold ? FCharsPerLine : 0;
    // The index advances by the number of lines each piece took, which keeps the pieces in order.
    for (const std::string& piece : detail::SplitHeaderBreaks(ALine)) index += InsertFolded(index, piece, "", width);
  }
  Reparse();
  return FHeaderEnd;
}

void TqvHeaderFieldList::InsertLines(int ALineIndex, const TqvStringList& ALines) {
  InsertPrefixedLines(ALineIndex, ALines, "", "");
}

void TqvHeaderFieldList::InsertPrefixedLines(int ALineIndex, const TqvStringList& ALines,
                                             const std::string& AFirstPrefix, const std::string& ANextPrefix) {
  if (!FSource) return;
  std::vector<std::string> lines;
  bool skipping = false;  // inside a field that cannot be written
  for (int i = 0; i < ALines.Count(); ++i) {
    const std::string text = (i == 0 ? AFirstPrefix : ANextPrefix) + ALines[i];
    // The line that starts a field decides for its continuation lines too; otherwise those of a
    // dropped field would attach themselves to the field before it.
    if (!text.empty() && !IsBlank(text[0])) skipping = !detail::IsWritableFieldLine(text);
    if (skipping) continue;
    for (const std::string& piece : detail::SplitHeaderBreaks(text))
      for (std::string& line : FoldText(piece, 0, "")) lines.push_back(std::move(line));
  }
  // Inserted in one step after all folding is done, so the single index stays valid for the whole
  // group.
  InsertRawLines(ALineIndex, lines);
}

void TqvHeaderFieldList::AddField(const std::string& AName, const std::string& AValue) {
  // FHeaderEnd is the line of the closing empty line or the end of the list, so inserting there
  // puts the field last.
  if (!AValue.empty()) InsertLine(FHeaderEnd, FormatField(AName, AValue), true);
}

void TqvHeaderFieldList::AddField(const std::string& AName) { InsertLine(FHeaderEnd, AName + ":", true); }

void TqvHeaderFieldList::AddFieldUnfolded(const std::string& AName, const std::string& AValue) {
  if (!AValue.empty()) InsertLine(FHeaderEnd, FormatField(AName, AValue), false);
}

void TqvHeaderFieldList::AddFieldIfAbsent(const std::string& AName, const std::string& AValue) {
  if (GetFieldIndex(AName) < 0) AddField(AName, AValue);
}

void TqvHeaderFieldList::AddFields(const TqvStringList& ALines) {
  // FHeaderEnd is read anew for each line, as InsertLine has moved it; the lines therefore keep
  // their order.
  for (const std::string& line : ALines) InsertLine(FHeaderEnd, line, true);
}

void TqvHeaderFieldList::InsertField(int ALineIndex, const std::string& AName) {
  InsertLine(ALineIndex, AName + ":", true);
}

void TqvHeaderFieldList::InsertFieldItem(int AFieldIndex, const std::string& AItemName, const std::string& AValue,
                                         bool ANewLine) {
  if (!IsValidField(AFieldIndex)) return;
  // Breaks are flattened first, so the item is one line of text. Trim leaves blanks inside a
  // quoted value alone because the quotes stand outside them.
  const std::string item =
      FormatFieldItem(detail::FlattenHeaderBreaks(AItemName), Trim(detail::FlattenHeaderBreaks(AValue)));
  const int lastLine = GetFieldLastLine(AFieldIndex);
  std::string line = (*FSource)[lastLine];
  const std::string trimmed = TrimRight(line);
  // A delimiter is added only after existing content: "Content-Type: text/plain" gets one, a bare
  // "Name:" or a line already ending in the delimiter does not. Testing for a blank line first
  // makes trimmed.back() valid.
  if (!Trim(line).empty() && trimmed.back() != ':' && trimmed.back() != FItemDelimiter) {
    line = trimmed + FItemDelimiter;
  }
  // One octet is counted for the joining space and, under a folding width, one more that leaves
  // room for a later delimiter. At width 76 a line of 50 takes an item of 24 but not of 25. With a
  // width set, a last line that begins with a space, as FoldText leaves after a break, is not
  // extended.
  const bool fits = line.size() + item.size() + 1 <= static_cast<size_t>(MaxHeaderLineLength) &&
                    (FCharsPerLine <= 0 || (line.size() + item.size() + 2 <= static_cast<size_t>(FCharsPerLine) &&
                                            !(line.size() > 1 && line[0] == ' ')));
  if (!ANewLine && fits) {
    FSource->SetStrings(lastLine, line + (line.empty() || IsBlank(line.back()) ? "" : " ") + item);
    return;
  }
  // the delimiter may take a full last line past the limit: fold it then
  std::vector<std::string> folded = FoldText(line, 0, "");
  // folded[0] exists because FoldText returns at least one line; it replaces the old last line and
  // any others are inserted below it.
  FSource->SetStrings(lastLine, folded[0]);
  folded.erase(folded.begin());
  const int added = InsertRawLines(lastLine + 1, folded);
  // Unfolding removes this TAB, so the delimiter at the end of the line above is what keeps the
  // item apart from the text before it.
  InsertFolded(lastLine + 1 + added, item, "\t", FCharsPerLine);
}

void TqvHeaderFieldList::AddFieldItem(const std::string& AName, const std::string& AItemName,
                                      const std::string& AValue, bool ANewLine) {
  if (Trim(AValue).empty()) return;
  // A missing field gives index -1, which InsertFieldItem ignores; the field is not created.
  InsertFieldItem(GetFieldIndex(AName), AItemName, AValue, ANewLine);
  Reparse();
}

void TqvHeaderFieldList::AddQuotedFieldItem(const std::string& AName, const std::string& AItemName,
                                            const std::string& AValue) {
  // An empty value is written too, as name="", unlike in AddFieldItem, which skips blank values.
  InsertFieldItem(GetFieldIndex(AName), AItemName, QuoteFieldValue(AValue), false);
  Reparse();
}

void TqvHeaderFieldList::AddEmptyFieldItem(const std::string& AName, const std::string& AItemName, bool ANewLine) {
  InsertFieldItem(GetFieldIndex(AName), AItemName, "", ANewLine);
  Reparse();
}

void TqvHeaderFieldList::DeleteFieldLines(int AFieldIndex) {
  if (!IsValidField(AFieldIndex)) return;
  const int first = GetFieldFirstLine(AFieldIndex);
  const int last = GetFieldLastLine(AFieldIndex);
  TqvUpdateGuard<TqvStringList> guard(*FSource);
  // Deleting from the bottom up keeps the remaining line numbers valid. Both ends were found
  // beforehand, since they are read from the lines being deleted.
  for (int i = last; i >= first; --i) FSource->Delete(i);
  FHeaderEnd -= last - first + 1;
}

void TqvHeaderFieldList::RemoveField(int AFieldIndex) {
  if (!IsValidField(AFieldIndex)) return;
  DeleteFieldLines(AFieldIndex);
  Reparse();
}

void TqvHeaderFieldList::RemoveField(const std::string& AName) { RemoveField(GetFieldIndex(AName)); }

// AFieldIndex must be valid; the callers check it. Empty AText leaves the field removed.
void TqvHeaderFieldList::ReplaceFieldText(int AFieldIndex, const std::string& AText) {
  // Read before the deletion, while the index still matches the source.
  const int first = GetFieldFirstLine(AFieldIndex);
  DeleteFieldLines(AFieldIndex);
  // an edit can join lines (a removed item takes the break before it along): fold what would
  // now exceed the line limit
  std::vector<std::string> lines;
  for (const std::string& piece : detail::SplitHeaderBreaks(AText))
    for (std::string& line : FoldText(piece, 0, "")) lines.push_back(std::move(line));
  InsertRawLines(first, lines);
  Reparse();
}

namespace {
// The text includes the field name. Its CR LF separators count as blanks for FindFieldItem, so an
// item at the start of a continuation line is still found, and ReplaceFieldText splits at them
// again.
std::string JoinFieldLines(const TqvHeaderFieldList& AList, int AFieldIndex) {
  std::string text;
  for (int i = AList.GetFieldFirstLine(AFieldIndex); i <= AList.GetFieldLastLine(AFieldIndex); ++i) {
    if (!text.empty()) text += "\r\n";
    text += (*AList.Source())[i];
  }
  return text;
}
}  // namespace

void TqvHeaderFieldList::RemoveFieldItem(const std::string& AName, const std::string& AItemName) {
  const int index = GetFieldIndex(AName);
  if (!IsValidField(index)) return;
  const std::string text = JoinFieldLines(*this, index);
  const std::string changed = RemoveItem(text, AItemName);
  // An item that is not found leaves the text equal, and the field's lines are then not rewritten.
  if (changed != text) ReplaceFieldText(index, changed);
}

void TqvHeaderFieldList::ClearFieldItemValue(int AFieldIndex, const std::string& AItemName) {
  if (!IsValidField(AFieldIndex)) return;
  const std::string text = JoinFieldLines(*this, AFieldIndex);
  const std::string changed = ClearItemValue(text, AItemName);
  if (changed != text) ReplaceFieldText(AFieldIndex, changed);
}

// From "a/b; c=1; d=2", removing c gives "a/b; d=2" and removing d gives "a/b; c=1".
std::string TqvHeaderFieldList::RemoveItem(const std::string& ASource, const std::string& AItemName) const {
  int position = 0, length = 0;
  std::string value;
  FindFieldItem(ASource, AItemName, position, length, value);
  if (position == 0) return ASource;
  const std::string spaces = GetWhiteSpaces();
  size_t start = static_cast<size_t>(position - 1);
  size_t end = start + static_cast<size_t>(length);
  if (end < ASource.size() && ASource[end] == FItemDelimiter) ++end;
  // True when nothing but blanks follows the item; the delimiter before it would then separate
  // nothing and has to go as well.
  bool last = true;
  for (size_t i = end; i < ASource.size() && last; ++i) last = Contains(spaces, ASource[i]);
  while (start > 0 && (Contains(spaces, ASource[start - 1]) || (last && ASource[start - 1] == FItemDelimiter))) --start;
  if (last) end = ASource.size();
  return ASource.substr(0, start) + ASource.substr(end);
}

std::string TqvHeaderFieldList::ClearItemValue(const std::string& ASource, const std::string& AItemName) const {
  int position = 0, length = 0;
  std::string value;
  FindFieldItem(ASource, AItemName, position, length, value);
  if (position == 0) return ASource;
  const size_t valueEnd = static_cast<size_t>(position - 1 + length);
  // The raw value lies at the end of the located range, so its length gives its start, whatever
  // blanks surround the '='. Clearing b in "b=1; c=2" gives "b=; c=2", and quotes go with the
  // value.
  const size_t valueStart = valueEnd - value.size();
  return ASource.substr(0, valueStart) + ASource.substr(valueEnd);
}

void TqvHeaderFieldList::AddEndOfHeader() {
  if (!FSource || FSource->Empty() || FHeaderEnd < 0) return;
  // Normally the line at FHeaderEnd is the empty one that stopped Parse; one is inserted if edits
  // without a re-parse have put something else there. An entirely empty list is left as it is.
  if (FHeaderEnd < FSource->Count()) {
    if (!(*FSource)[FHeaderEnd].empty()) FSource->Insert(FHeaderEnd, "");
  } else if (!FSource->Last().empty()) {
    FSource->Add("");
  }
}

}  // namespace qv
