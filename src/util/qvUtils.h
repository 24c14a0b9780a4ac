#pragma once
/// \file
/// Helpers shared by the protocol, encoding and security modules: an owned memory block, a
/// line-list helper, RFC 822 dates and time zones, string, word and quoting helpers,
/// hexadecimal and big-endian byte packing, and the system error text.
///
/// String positions are 1-based (0 = not found); byte positions are 0-based. Text is UTF-8;
/// positions and lengths are byte offsets. Character tests are ASCII and locale-independent.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvStream;
class TqvStringList;

// ---------------------------------------------------------------------------------------------
// Dates and time zones. Local date-times are in the process's time zone (TZ, localtime_r).

/// RFC 822 date text of a local date-time, with the zone offset in force at that instant:
/// "Tue, 5 Mar 2013 09:04:07 +0300". Day and month names are English.
std::string DateTimeToMailTime(TqvDateTime ADateTime);
/// The local zone's current offset from UTC as "+0300", "-0500", "+0000".
std::string TimeZoneBiasString();
/// The local zone's offset from UTC in force at the local date-time ALocal.
std::string TimeZoneBiasString(TqvDateTime ALocal);
/// The offset from UTC in minutes (east positive) in force at the local date-time ALocal.
int LocalUtcOffsetMinutes(TqvDateTime ALocal);
/// "+hhmm" / "-hhmm" (at least 5 characters) as a signed day fraction; 0 for malformed text
/// or hours > 23 or minutes > 59.
TqvDateTime TimeZoneBiasToDateTime(const std::string& AText);
/// Converts with the zone offset in force at the instant being converted.
TqvDateTime UtcToLocalTime(TqvDateTime AUtc);
TqvDateTime LocalTimeToUtc(TqvDateTime ALocal);
/// A file time (100-nanosecond intervals since 1 January 1601 UTC) as a local date-time; 0 when
/// it is out of the range the system converts.
TqvDateTime FileTimeToLocalDateTime(uint64_t AFileTime);
/// Seconds since the Unix epoch as a local date-time; 0 when out of range.
TqvDateTime UnixTimeToLocalDateTime(int64_t AUnixSeconds);

// ---------------------------------------------------------------------------------------------
// System.

/// The system's message text for an errno value, trimmed; empty when the system has none.
std::string GetSystemErrorText(int ACode);

// ---------------------------------------------------------------------------------------------
// Strings. Delimiter sets are given as the characters they hold.

/// First position >= AStart where ASub occurs in AText (exact comparison); 0 when AStart < 1,
/// ASub is empty or there is no match.
int TextPos(std::string_view ASub, std::string_view AText, int AStart = 1);
/// Searches backwards ignoring ASCII case, from min(AStart, Length(AText) - Length(ASub) + 1)
/// (-1 = from the end) down to 1; 0 if none.
int RTextPos(std::string_view ASub, std::string_view AText, int AStart = -1);
/// Clears AList and fills it with the pieces of AText between delimiter characters; control
/// characters 1-8 and 10-31 between pieces are skipped. 'a,,b' -> 'a', '', 'b'.
void SplitText(std::string_view AText, TqvStringList& AList, char ADelimiter);
void SplitText(std::string_view AText, TqvStringList& AList, std::string_view ADelimiters);
/// Number of words: maximal runs of characters outside ADelimiters.
int WordCount(std::string_view AText, std::string_view ADelimiters);
/// Position of the first character of word AN (from 1); 0 when there are fewer words.
int WordPosition(int AN, std::string_view AText, std::string_view ADelimiters);
/// Word AN (from 1); empty when there are fewer words.
std::string ExtractWord(int AN, std::string_view AText, std::string_view ADelimiters);
/// AText without its first and last character when it is longer than one character and begins
/// with AOpen and ends with AClose; otherwise unchanged. No unescaping.
std::string ExtractQuotedString(std::string_view AText, char AOpen = '"');
std::string ExtractQuotedString(std::string_view AText, char AOpen, char AClose);
/// AOpen + AText + AClose when AText is empty or neither begins with AOpen nor ends with AClose;
/// otherwise unchanged. No escaping.
std::string GetQuotedString(std::string_view AText, char AOpen = '"');
std::string GetQuotedString(std::string_view AText, char AOpen, char AClose);

// ---------------------------------------------------------------------------------------------
// Bytes. Every helper that takes an index checks it and raises EqvListError when the access
// would fall outside the array.

/// Each byte as two upper-case hexadecimal digits, ASeparator between bytes.
std::string BytesToHex(const TqvByteArray& ABytes, std::string_view ASeparator = {});
/// The same for ACount bytes of memory, without separator.
std::string BufferToHex(const void* ABuffer, int ACount);
/// Hexadecimal digits (either case, even count) as bytes; raises EqvConvertError otherwise.
TqvByteArray HexToBytes(std::string_view AHex);
/// A new array with the bytes in reverse order.
TqvByteArray ReversedBytes(const TqvByteArray& ABytes);
/// Stores AValue big-endian at AIndex and advances AIndex by 2 (4 for a double word); raises
/// EqvListError when the array is too short.
void WriteWordToBytes(uint16_t AValue, TqvByteArray& ABytes, int& AIndex);
void WriteDWordToBytes(uint32_t AValue, TqvByteArray& ABytes, int& AIndex);
/// Reads a big-endian value at AIndex and advances AIndex; raises EqvListError when the array
/// is too short.
uint16_t ReadWordFromBytes(const TqvByteArray& ABytes, int& AIndex);
uint32_t ReadDWordFromBytes(const TqvByteArray& ABytes, int& AIndex);
/// AHigh * 256 + ALow.
constexpr uint16_t MakeWord(uint8_t AHigh, uint8_t ALow) { return static_cast<uint16_t>(AHigh << 8 | ALow); }
/// Same length and same bytes.
bool SameBytes(const TqvByteArray& A, const TqvByteArray& B);
/// 0-based index of the first occurrence of the non-empty APattern that begins at or after
/// AStart and lies wholly before AEnd (cut to the array's length); -1 if none, if AEnd - 1 <
/// AStart or if APattern is empty. Raises EqvListError when AStart is negative.
int BytesPos(const TqvByteArray& APattern, const TqvByteArray& ABytes, int AStart, int AEnd);

// ---------------------------------------------------------------------------------------------

/// An owned memory block. Descendants may replace the allocator; a descendant that does must
/// call Clear() in its own destructor (the base destructor frees with the base allocator).
class TqvBinaryData : public TqvObject {
public:
  /// Allocates ASize bytes when positive.
  explicit TqvBinaryData(int ASize = 0);
  ~TqvBinaryData() override;
  TqvBinaryData(const TqvBinaryData&) = delete;
  TqvBinaryData& operator=(const TqvBinaryData&) = delete;

  uint8_t* Data() const { return static_cast<uint8_t*>(FData); }
  int32_t DataSize() const { return FDataSize; }

  /// Clear, then a block of ASize bytes (none when ASize <= 0).
  void Allocate(int ASize);
  /// Frees the block; Data is null and DataSize 0 afterwards.
  void Clear();
  /// The block becomes a copy of ACount bytes of ABytes from AIndex (ACount < 0: all the rest);
  /// the count is cut to what the array holds, and the block is empty when nothing is left.
  /// Raises EqvListError for a negative AIndex.
  void FromBytes(const TqvByteArray& ABytes, int AIndex = 0, int ACount = -1);
  /// A copy of the block.
  TqvByteArray ToBytes() const;
  /// Lowers DataSize to ASize when smaller; never grows and never reallocates.
  void Reduce(int ASize);
  /// DataSize / 2 UTF-16 units from the block; a final zero unit is dropped.
  std::u16string ToWideString() const;

protected:
  virtual void FreeMemory(void*& AData);
  virtual void AllocateMemory(void*& AData, int ASize);

private:
  void* FData = nullptr;
  int32_t FDataSize = 0;
};

/// Adds text or stream bytes to a string list (which it does not own) as lines; an unfinished
/// last line can be continued by the next piece.
class TqvStringsUtils : public TqvObject {
public:
  explicit TqvStringsUtils(TqvStringList* AStrings, std::string ACharSet = {});

  TqvStringList* Strings() const { return FStrings; }
  void SetStrings(TqvStringList* AValue) { FStrings = AValue; }
  /// Bytes read per batch by AddTextStream; 0 = all that is left in one piece.
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  /// Character set of stream bytes; empty = the bytes are the text.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  TqvProgressEvent OnProgress() const { return FOnProgress; }
  void SetOnProgress(TqvProgressEvent AValue) { FOnProgress = std::move(AValue); }

  /// Appends the lines of AText (CR LF, LF and a bare CR each end a line; NUL is an ordinary
  /// character). With AContinueLast the first piece extends the list's last line. Returns 0
  /// when AText is empty or ends with LF, else Length(AText) (its last line is unfinished).
  int AddTextStr(const std::string& AText, bool AContinueLast);
  /// Reads AStream from its position to its end (at most AMaxBytes when positive), converts the
  /// bytes with CharSet, replaces NUL by a space and adds the text with AddTextStr. Returns the
  /// result of the last AddTextStr (0 when nothing was read).
  int AddTextStream(TqvStream& AStream, bool AContinueLast = false, int64_t AMaxBytes = 0);
  /// Replaces the lines by those of the stream's remaining bytes (converted with CharSet);
  /// leaves the list untouched when nothing is left to read.
  void LoadFromStream(TqvStream& AStream);
  /// With AWholeMatch the first line equal to AText ignoring ASCII case, else the first line
  /// containing AText ignoring ASCII case; -1 if none.
  int IndexOf(const std::string& AText, bool AWholeMatch) const;
  /// Sum of (length + 2) over the lines.
  int64_t GetTextSize() const;

protected:
  virtual void DoProgress(int64_t AProceed, int64_t ATotal);

private:
  TqvStringList* FStrings;
  int FBatchSize = 0;
  std::string FCharSet;
  TqvProgressEvent FOnProgress;
};

/// Free forms of TqvStringsUtils over a temporary helper.
int AddTextStr(TqvStringList& AList, const std::string& AText, bool AContinueLast);
int AddTextStream(TqvStringList& AList, TqvStream& AStream, bool AContinueLast = false,
                  const std::string& ACharSet = {});
int FindInStrings(const TqvStringList& AList, const std::string& AText, bool AWholeMatch);
int64_t GetStringsSize(const TqvStringList& AList);
void LoadStringsFromStream(TqvStream& AStream, TqvStringList& AList, const std::string& ACharSet = {});

}  // namespace qv
