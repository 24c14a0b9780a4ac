#pragma once
/// \file
/// RFC 5322 style header blocks ("Name: value" lines, continuation lines that begin with a blank,
/// ended by an empty line) indexed inside a line list owned by someone else, and edited in place.

#include <string>
#include <string_view>
#include <vector>

#include "platform/qvObject.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// The longest line this library writes into a header, CR LF excluded (RFC 5322 2.1.1).
constexpr int MaxHeaderLineLength = 998;

/// "Name: value", or "Name:" when AValue is empty.
std::string FormatField(const std::string& AName, const std::string& AValue);
/// AItemName + "=" + AValue; no "=" when AItemName is empty or already ends with one.
std::string FormatFieldItem(const std::string& AItemName, const std::string& AValue);
/// An RFC 5322 quoted string: AValue in double quotes, with every '"' and '\' escaped by a
/// backslash. CR, LF and NUL are dropped (a quoted string cannot carry them).
std::string QuoteFieldValue(std::string_view AValue);
/// The reverse of QuoteFieldValue: when AValue begins and ends with '"', the quotes are removed
/// and backslash escapes resolved; otherwise AValue is returned as it is.
std::string UnquoteFieldValue(std::string_view AValue);

/// One indexed field: its lower-cased name and the line (in Source) where it begins.
struct TqvHeaderFieldEntry {
  std::string Name;
  int Line = 0;
};

/// A header block inside a line list that this object does not own. Parse binds the list; every
/// public edit re-indexes it, except InsertLines, InsertPrefixedLines and DeleteFieldLines.
/// Nothing here raises: a bad index or a missing field reads as empty text or -1, and edits of
/// it do nothing. No line written holds CR, LF or NUL, and none is longer than
/// MaxHeaderLineLength octets: line breaks inside a value become continuation lines. A field
/// whose name holds a control character or is longer than a line is not written (nor its
/// continuation lines).
class TqvHeaderFieldList : public TqvObject {
public:
  TqvHeaderFieldList() = default;
  ~TqvHeaderFieldList() override = default;
  TqvHeaderFieldList(const TqvHeaderFieldList&) = delete;
  TqvHeaderFieldList& operator=(const TqvHeaderFieldList&) = delete;

  /// The indexed fields in order of appearance.
  const std::vector<TqvHeaderFieldEntry>& FieldList() const { return FFieldList; }
  int FieldCount() const { return static_cast<int>(FFieldList.size()); }
  /// The line list being indexed (null before the first Parse).
  TqvStringList* Source() const { return FSource; }
  /// Line of the first header line, and the line after the header (its empty line, or Count).
  int HeaderStart() const { return FHeaderStart; }
  int HeaderEnd() const { return FHeaderEnd; }
  /// Folding width in octets; 0 (the default) folds only lines longer than MaxHeaderLineLength;
  /// below 0 nothing is ever folded (for HTTP, which forbids folded fields).
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  /// Separator written between parameters, ';' by default.
  char ItemDelimiter() const { return FItemDelimiter; }
  void SetItemDelimiter(char AValue) { FItemDelimiter = AValue; }

  /// Characters that quote a parameter value: the double quote.
  virtual std::string GetQuoteChars() const;
  /// Characters that end an unquoted parameter value: ',' and ';'.
  virtual std::string GetItemDelimiters() const;
  /// Characters never left alone at the start of a folded line.
  virtual std::string GetFoldGlueChars() const;
  /// TAB, LF, CR and space.
  virtual std::string GetWhiteSpaces() const;

  /// Indexes ALines from AStartLine to the first empty line; returns HeaderEnd.
  virtual int Parse(int AStartLine, TqvStringList& ALines);

  /// Index of the first field named AName (ASCII case ignored), or -1.
  int GetFieldIndex(const std::string& AName) const;
  /// The field's name as the source writes it; empty for a bad index.
  std::string GetFieldName(int AFieldIndex) const;
  /// The field's unfolded value: the text after the colon without one leading blank, each
  /// continuation line appended without one leading TAB.
  virtual std::string GetUnfoldedValue(int AFieldIndex) const;
  /// The unfolded value, trimmed.
  virtual std::string GetFieldValue(int AFieldIndex) const;
  std::string GetFieldValue(const std::string& AName) const;
  /// Line of the field's first line / of its last continuation line, or -1.
  int GetFieldFirstLine(int AFieldIndex) const;
  int GetFieldLastLine(int AFieldIndex) const;
  /// Replaces the content of AList by the field's lines.
  void GetFieldLines(int AFieldIndex, TqvStringList& AList) const;

  /// The value of parameter AItemName in the field value ASource, trimmed and unquoted; an
  /// empty AItemName gives the main value (the text before the first delimiter).
  virtual std::string GetFieldItem(const std::string& ASource, const std::string& AItemName) const;
  /// Locates parameter AItemName in ASource. The name matches only at a parameter boundary
  /// (start, after a delimiter or a blank, outside quotes), followed by optional blanks and '='.
  /// APosition: 1-based start of the name (0 = not found); ALength: characters from there to
  /// the end of the value; AValue: the raw value, quotes kept.
  virtual void FindFieldItem(const std::string& ASource, const std::string& AItemName, int& APosition, int& ALength,
                             std::string& AValue) const;

  /// Adds FormatField(AName, AValue) after the last field, folded; nothing when AValue is empty.
  void AddField(const std::string& AName, const std::string& AValue);
  /// Adds "AName:" with no value.
  void AddField(const std::string& AName);
  /// As AddField, folded only past MaxHeaderLineLength.
  void AddFieldUnfolded(const std::string& AName, const std::string& AValue);
  /// As AddField, when no field named AName exists yet.
  void AddFieldIfAbsent(const std::string& AName, const std::string& AValue);
  /// Adds every line of ALines, folded.
  void AddFields(const TqvStringList& ALines);
  /// Inserts "AName:" at ALineIndex.
  void InsertField(int ALineIndex, const std::string& AName);
  /// Inserts ALine at ALineIndex (clamped to HeaderStart..HeaderEnd), folded when AFold and
  /// CharsPerLine > 0; an empty line is ignored. Re-parses; returns the new HeaderEnd.
  virtual int InsertLine(int ALineIndex, const std::string& ALine, bool AFold);
  /// Inserts the lines as they stand (line breaks inside one become continuation lines, empty
  /// ones are dropped) and moves HeaderEnd by the number inserted. No re-parse.
  virtual void InsertLines(int ALineIndex, const TqvStringList& ALines);
  /// As InsertLines, the first line prefixed with AFirstPrefix and the others with ANextPrefix.
  void InsertPrefixedLines(int ALineIndex, const TqvStringList& ALines, const std::string& AFirstPrefix,
                           const std::string& ANextPrefix);

  /// Adds parameter AItemName=AValue to the first field named AName; nothing when AValue is blank.
  void AddFieldItem(const std::string& AName, const std::string& AItemName, const std::string& AValue,
                    bool ANewLine = false);
  /// Adds AItemName="AValue" as a quoted string (QuoteFieldValue).
  void AddQuotedFieldItem(const std::string& AName, const std::string& AItemName, const std::string& AValue);
  /// Adds "AItemName=" with no value.
  void AddEmptyFieldItem(const std::string& AName, const std::string& AItemName, bool ANewLine = false);
  /// Appends FormatFieldItem(AItemName, AValue) to the field, on its last line when it fits,
  /// else on a new line. No re-parse.
  virtual void InsertFieldItem(int AFieldIndex, const std::string& AItemName, const std::string& AValue,
                               bool ANewLine);

  void RemoveField(const std::string& AName);
  void RemoveField(int AFieldIndex);
  /// Deletes the field's lines. No re-parse.
  virtual void DeleteFieldLines(int AFieldIndex);
  /// Removes parameter AItemName (and its delimiter) from the first field named AName.
  void RemoveFieldItem(const std::string& AName, const std::string& AItemName);
  /// Empties the value of parameter AItemName of the field at AFieldIndex.
  void ClearFieldItemValue(int AFieldIndex, const std::string& AItemName);
  /// ASource without parameter AItemName.
  virtual std::string RemoveItem(const std::string& ASource, const std::string& AItemName) const;
  /// ASource with the value of AItemName emptied.
  virtual std::string ClearItemValue(const std::string& ASource, const std::string& AItemName) const;

  /// Makes sure an empty line follows the header (HeaderEnd is not changed).
  void AddEndOfHeader();

protected:
  /// Inserts AText at ALineIndex as folded lines (see FoldText); moves HeaderEnd by the number
  /// of lines inserted and returns that number.
  int InsertFolded(int ALineIndex, const std::string& AText, const std::string& AFirstPrefix, int AWidth);
  /// Splits AFirstPrefix + AText into lines of at most AWidth octets (<= 0: only
  /// MaxHeaderLineLength). A line is broken before a space, so that the continuation line begins
  /// with that space and unfolding (here or in any RFC 5322 reader) gives the text back; a line
  /// with no space to break at stays longer, up to MaxHeaderLineLength, past which it is cut
  /// (never inside a UTF-8 sequence) and continued after a TAB marker, which GetUnfoldedValue
  /// removes.
  std::vector<std::string> FoldText(const std::string& AText, int AWidth, const std::string& AFirstPrefix) const;
  /// Inserts raw lines without any processing, moving HeaderEnd. Returns the count inserted.
  int InsertRawLines(int ALineIndex, const std::vector<std::string>& ALines);
  bool IsValidField(int AFieldIndex) const {
    return FSource != nullptr && AFieldIndex >= 0 && AFieldIndex < FieldCount();
  }
  void Reparse();
  /// Replaces the field's lines with the lines of AText (broken at CR LF), then re-parses.
  void ReplaceFieldText(int AFieldIndex, const std::string& AText);

  std::vector<TqvHeaderFieldEntry> FFieldList;
  TqvStringList* FSource = nullptr;
  int FHeaderEnd = 0;
  int FHeaderStart = 0;
  int FCharsPerLine = 0;
  char FItemDelimiter = ';';
};

namespace detail {
/// Splits a value at its line breaks into physical header lines: NUL is dropped, empty and
/// blank-only pieces are dropped, and every piece after the first begins with a blank (a space
/// is put in front when it has none), so no piece can start a new field or end the header.
std::vector<std::string> SplitHeaderBreaks(std::string_view AText);
/// AText with every line break turned into continuation: a break before a blank is removed, any
/// other becomes a space; NUL is dropped.
std::string FlattenHeaderBreaks(std::string_view AText);
/// Length of the longest prefix of AText[0..ALimit) that ends on a UTF-8 character boundary.
size_t Utf8SafeCut(std::string_view AText, size_t ALimit);
/// False for a line that starts a field whose name cannot be written as it is: the name (the
/// text before the first ':') holds a control character (NUL included; TAB aside), which would
/// be dropped and could turn it into another field, or does not fit one line with its colon.
bool IsWritableFieldLine(std::string_view ALine);
}  // namespace detail

}  // namespace qv
