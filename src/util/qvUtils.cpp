/*
 * Converts dates between UTC, local wall-clock time and mail text, splits and searches strings,
 * turns bytes into hex and big-endian integers and back, and fills string lists from streams. Date
 * functions reduce a day-based double to whole seconds and take the zone offset from the C
 * library, by instant for UTC input and by wall clock for local input. Text positions are 1-based
 * with 0 for not found, byte positions 0-based with -1. Streamed text passes batch by batch
 * through a TqvTextDecoder into AddTextStr, whose result tells whether the last line is still
 * open. The closing free functions wrap a temporary TqvStringsUtils.
 */
#include "util/qvUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "util/qvTranslator.h"
#include "platform/qvStream.h"
#include "platform/qvStringList.h"
#include "platform/qvSysUtils.h"

namespace qv {

namespace {

// Indexed by DayOfWeek - 1, so day 1 is Sunday. The names are fixed English because mail dates
// must not follow the locale.
constexpr const char* DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The zone offset (seconds east of UTC) in force at the UTC instant AUnix.
long OffsetAtInstant(time_t AUnix) {
  tm local{};
  // A failed conversion counts as offset 0, so callers then treat local time as UTC.
  if (!localtime_r(&AUnix, &local)) return 0;
  return local.tm_gmtoff;
}

// The zone offset in force at a local wall-clock time given as seconds of a UTC-like count.
// mktime picks the instant (for a time that occurs twice, the first; for one skipped by a
// change, the time after it).
long OffsetAtLocalSeconds(int64_t AWallSeconds) {
  time_t wall = static_cast<time_t>(AWallSeconds);
  tm fields{};
  // gmtime_r serves only to split the count into calendar fields; no zone is applied here.
  if (!gmtime_r(&wall, &fields)) return 0;
  // -1 makes mktime work out for itself whether daylight saving applies; the 0 left by gmtime_r
  // would claim standard time.
  fields.tm_isdst = -1;
  // mktime returns -1 both on failure and for the valid instant one second before 1970, so errno
  // is cleared first to tell the two apart.
  errno = 0;
  time_t instant = mktime(&fields);
  if (instant == static_cast<time_t>(-1) && errno != 0) return 0;
  return fields.tm_gmtoff;
}

// Seconds since 1970 on the clock that AValue shows. The half millisecond keeps a double that lies
// just under a whole second from dropping to the one before: 43199.9999 becomes 43200. floor
// rather than a plain cast keeps times before 1970 rounding the same way.
int64_t WallSeconds(TqvDateTime AValue) {
  return static_cast<int64_t>(std::floor((AValue - UnixDateDelta) * SecsPerDay + 0.0005));
}

// Takes the sign off before dividing, so hours and minutes both come from a positive count: -12600
// gives 210 minutes and "-0330". Odd seconds of an offset are dropped.
std::string OffsetText(long AOffsetSeconds) {
  long minutes = (AOffsetSeconds >= 0 ? AOffsetSeconds : -AOffsetSeconds) / 60;
  return Format("%s%.2ld%.2ld", AOffsetSeconds >= 0 ? "+" : "-", minutes / 60, minutes % 60);
}

[[noreturn]] void RaiseRange(int AIndex, size_t ANeed, size_t ASize) {
  throw EqvListError(Format("Byte index %d (%zu bytes) out of range for %zu bytes", AIndex, ANeed, ASize));
}

// The order of the tests matters. A negative index would become huge when cast, and the
// subtraction would wrap if the index lay beyond the end. With 4 bytes, index 3 and a need of 2,
// only 1 byte is left and the call raises.
void CheckRange(int AIndex, size_t ANeed, size_t ASize) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) > ASize || ASize - static_cast<size_t>(AIndex) < ANeed)
    RaiseRange(AIndex, ANeed, ASize);
}

bool InSet(char C, std::string_view ASet) { return ASet.find(C) != std::string_view::npos; }

// Control characters that separate items in SplitText. Tab (9) and NUL are left out and stay part
// of an item.
bool IsSplitControl(char C) {
  auto u = static_cast<unsigned char>(C);
  return (u >= 1 && u <= 8) || (u >= 10 && u <= 31);
}

constexpr char HexDigits[] = "0123456789ABCDEF";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dates and time zones

int LocalUtcOffsetMinutes(TqvDateTime ALocal) {
  return static_cast<int>(OffsetAtLocalSeconds(WallSeconds(ALocal)) / 60);
}

// Cuts the value to a whole second with the same nudge as WallSeconds, so the printed time and the
// zone suffix describe the same second. The day has no leading zero, as in "Tue, 5 Mar 2024
// 09:07:03 +0100".
std::string DateTimeToMailTime(TqvDateTime ADateTime) {
  TqvDateTimeParts p = DecodeDateTime(std::floor(ADateTime * SecsPerDay + 0.0005) / SecsPerDay);
  return Format("%s, %d %s %d %.2d:%.2d:%.2d %s", DayNames[p.DayOfWeek - 1], p.Day, MonthNames[p.Month - 1],
                p.Year, p.Hour, p.Minute, p.Second, TimeZoneBiasString(ADateTime));
}

std::string TimeZoneBiasString() { return OffsetText(OffsetAtInstant(time(nullptr))); }

std::string TimeZoneBiasString(TqvDateTime ALocal) {
  return OffsetText(OffsetAtLocalSeconds(WallSeconds(ALocal)));
}

// Reads a sign and four digits as a fraction of a day: "+0530" gives 330 / 1440, about 0.229. Text
// after the fifth character is ignored. A result of 0 means either a zero offset or text that was
// not accepted, so callers cannot tell them apart.
TqvDateTime TimeZoneBiasToDateTime(const std::string& AText) {
  if (AText.size() < 5 || (AText[0] != '+' && AText[0] != '-')) return 0;
  auto two = [&](size_t i) {
    return AsciiIsDigit(AText[i]) && AsciiIsDigit(AText[i + 1]) ? (AText[i] - '0') * 10 + (AText[i + 1] - '0') : 0;
  };
  int hours = two(1), minutes = two(3);
  if (hours > 23 || minutes > 59) return 0;
  TqvDateTime r = (hours * 60.0 + minutes) / 1440.0;
  return AText[0] == '-' ? -r : r;
}

// A UTC instant has exactly one offset, so this direction is unambiguous. The offset is added to
// the original value, which keeps its fraction of a second.
TqvDateTime UtcToLocalTime(TqvDateTime AUtc) {
  long offset = OffsetAtInstant(static_cast<time_t>(WallSeconds(AUtc)));
  return AUtc + offset / SecsPerDay;
}

// An hour that the clocks repeat stands for two instants and only one can be returned, so a round
// trip through UtcToLocalTime need not be exact there.
TqvDateTime LocalTimeToUtc(TqvDateTime ALocal) {
  long offset = OffsetAtLocalSeconds(WallSeconds(ALocal));
  return ALocal - offset / SecsPerDay;
}

TqvDateTime UnixTimeToLocalDateTime(int64_t AUnixSeconds) {
  // Beyond the year 9999 (and before year 1) there is no date-time the rest of the code handles.
  constexpr int64_t MinUnix = -62135596800LL, MaxUnix = 253402300799LL;
  if (AUnixSeconds < MinUnix || AUnixSeconds > MaxUnix) return 0;
  time_t t = static_cast<time_t>(AUnixSeconds);
  tm local{};
  if (!localtime_r(&t, &local)) return 0;
  // Adding the offset turns the instant into a count that reads as local wall-clock time.
  return UnixToDateTime(AUnixSeconds + local.tm_gmtoff);
}

// Counts 100-nanosecond ticks, 10000000 to a second. For 116444736000000000 the division gives
// 11644473600 seconds, and taking off EpochDelta leaves 0, the start of 1970.
TqvDateTime FileTimeToLocalDateTime(uint64_t AFileTime) {
  constexpr int64_t EpochDelta = 11644473600LL;  // seconds from 1601 to 1970
  int64_t secs = static_cast<int64_t>(AFileTime / 10000000u) - EpochDelta;
  TqvDateTime r = UnixTimeToLocalDateTime(secs);
  // Must come before the fraction is added, or a time that could not be converted would come back
  // as a small non-zero value instead of 0.
  if (r == 0) return 0;
  return r + static_cast<double>(AFileTime % 10000000u) / 1e7 / SecsPerDay;
}

// ---------------------------------------------------------------------------------------------
// System

std::string GetSystemErrorText(int ACode) {
  // Filters out unknown codes, for which strerror_r would still make up an "Unknown error" text.
  if (!strerrorname_np(ACode)) return {};
  char buf[256];
  // This is the GNU form, which may return a constant string and leave buf untouched, so only the
  // returned pointer may be used.
  const char* text = strerror_r(ACode, buf, sizeof buf);
  return Trim(text ? std::string_view(text).substr(0, 255) : std::string_view());
}

// ---------------------------------------------------------------------------------------------
// Strings

int TextPos(std::string_view ASub, std::string_view AText, int AStart) {
  // A start one past the end is allowed and simply finds nothing. TextPos("b", "abcb", 3) searches
  // from offset 2, finds offset 3 and returns 4.
  if (AStart < 1 || ASub.empty() || static_cast<size_t>(AStart - 1) > AText.size()) return 0;
  size_t p = AText.find(ASub, static_cast<size_t>(AStart - 1));
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

// Searches backwards with SameText, whereas TextPos compares exact bytes. AStart is the rightmost
// position where a match may begin, and -1 means as far right as fits. For "ab" in "abxab" the
// default gives 4, while AStart 3 gives 1.
int RTextPos(std::string_view ASub, std::string_view AText, int AStart) {
  if (ASub.empty() || ASub.size() > AText.size()) return 0;
  int last = static_cast<int>(AText.size() - ASub.size()) + 1;
  // Capping at last keeps the compared slice at the full length of ASub.
  int from = AStart == -1 ? last : std::min(AStart, last);
  for (int i = from; i >= 1; --i)
    if (SameText(AText.substr(static_cast<size_t>(i - 1), ASub.size()), ASub)) return i;
  return 0;
}

void SplitText(std::string_view AText, TqvStringList& AList, char ADelimiter) {
  SplitText(AText, AList, std::string_view(&ADelimiter, 1));
}

// Replaces the list's contents. A delimiter separates items even when nothing lies between, while
// a run of control characters acts as one break and adds no empty item: "a,,b," gives "a", "",
// "b", "", but "a\r\n\r\nb" gives "a", "b". AText must not view a string held by AList, because
// the list is cleared before the text is read.
void SplitText(std::string_view AText, TqvStringList& AList, std::string_view ADelimiters) {
  TqvUpdateGuard<TqvStringList> guard(AList);
  AList.Clear();
  size_t i = 0, n = AText.size();
  auto skipControls = [&] {
    while (i < n && IsSplitControl(AText[i])) ++i;
  };
  skipControls();
  while (i < n) {
    size_t start = i;
    while (i < n && !IsSplitControl(AText[i]) && !InSet(AText[i], ADelimiters)) ++i;
    AList.Add(std::string(AText.substr(start, i - start)));
    skipControls();
    if (i < n && InSet(AText[i], ADelimiters)) {
      // A delimiter as the very last byte closes one item and opens an empty one, which the loop
      // would not reach any more.
      if (i == n - 1) AList.Add(std::string());
      ++i;
      skipControls();
    }
  }
}

// Finds where word AN starts, counting words from 1. Unlike SplitText it treats a run of
// delimiters as one, so word 2 of "a,,b" is "b" at position 4. AN below 1 or beyond the last word
// gives 0.
int WordPosition(int AN, std::string_view AText, std::string_view ADelimiters) {
  int count = 0;
  size_t i = 0, n = AText.size();
  while (i < n && AN > 0) {
    while (i < n && InSet(AText[i], ADelimiters)) ++i;
    if (i >= n) break;
    if (++count == AN) return static_cast<int>(i) + 1;
    while (i < n && !InSet(AText[i], ADelimiters)) ++i;
  }
  return 0;
}

// Uses the same word rule as WordPosition, so numbers from 1 to this count have a position there.
int WordCount(std::string_view AText, std::string_view ADelimiters) {
  int count = 0;
  size_t i = 0, n = AText.size();
  while (i < n) {
    while (i < n && InSet(AText[i], ADelimiters)) ++i;
    if (i >= n) break;
    ++count;
    while (i < n && !InSet(AText[i], ADelimiters)) ++i;
  }
  return count;
}

std::string ExtractWord(int AN, std::string_view AText, std::string_view ADelimiters) {
  int pos = WordPosition(AN, AText, ADelimiters);
  if (pos == 0) return {};
  size_t start = static_cast<size_t>(pos - 1), end = start;
  while (end < AText.size() && !InSet(AText[end], ADelimiters)) ++end;
  return std::string(AText.substr(start, end - start));
}

std::string ExtractQuotedString(std::string_view AText, char AOpen) { return ExtractQuotedString(AText, AOpen, AOpen); }

std::string ExtractQuotedString(std::string_view AText, char AOpen, char AClose) {
  // Needing two characters keeps a lone quote from serving as both the opening and the closing
  // one. Quotes inside the text stay as they are.
  if (AText.size() > 1 && AText.front() == AOpen && AText.back() == AClose)
    return std::string(AText.substr(1, AText.size() - 2));
  return std::string(AText);
}

std::string GetQuotedString(std::string_view AText, char AOpen) { return GetQuotedString(AText, AOpen, AOpen); }

std::string GetQuotedString(std::string_view AText, char AOpen, char AClose) {
  // The empty test comes first because front and back need at least one character; empty text
  // becomes a bare pair of quotes.
  if (AText.empty() || (AText.front() != AOpen && AText.back() != AClose)) {
    std::string r;
    r.reserve(AText.size() + 2);
    r += AOpen;
    r += AText;
    r += AClose;
    return r;
  }
  return std::string(AText);
}

// ---------------------------------------------------------------------------------------------
// Bytes

std::string BytesToHex(const TqvByteArray& ABytes, std::string_view ASeparator) {
  std::string r;
  r.reserve(ABytes.size() * (2 + ASeparator.size()));
  for (size_t i = 0; i < ABytes.size(); ++i) {
    if (i) r += ASeparator;
    r += HexDigits[ABytes[i] >> 4];
    r += HexDigits[ABytes[i] & 15];
  }
  return r;
}

std::string BufferToHex(const void* ABuffer, int ACount) {
  // Returns before the pointer is used, so a null buffer with a count of 0 is fine.
  if (ACount <= 0) return {};
  auto* p = static_cast<const uint8_t*>(ABuffer);
  return BytesToHex(TqvByteArray(p, p + ACount));
}

// Accepts bare digit pairs only, so output of BytesToHex made with a separator does not read back.
// "0AFF" gives the bytes 10 and 255.
TqvByteArray HexToBytes(std::string_view AHex) {
  if (AHex.size() % 2) throw EqvConvertError("Odd number of hexadecimal digits");
  TqvByteArray r(AHex.size() / 2);
  for (size_t i = 0; i < r.size(); ++i) {
    int hi = HexDigitValue(AHex[2 * i]), lo = HexDigitValue(AHex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw EqvConvertError("Invalid hexadecimal digit");
    r[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return r;
}

TqvByteArray ReversedBytes(const TqvByteArray& ABytes) { return TqvByteArray(ABytes.rbegin(), ABytes.rend()); }

// Stores the high byte first: 0x1234 at index 0 writes 12 34 and leaves the index at 2. When the
// range check raises, neither the array nor the index has changed.
void WriteWordToBytes(uint16_t AValue, TqvByteArray& ABytes, int& AIndex) {
  CheckRange(AIndex, 2, ABytes.size());
  ABytes[static_cast<size_t>(AIndex)] = static_cast<uint8_t>(AValue >> 8);
  ABytes[static_cast<size_t>(AIndex) + 1] = static_cast<uint8_t>(AValue);
  AIndex += 2;
}

void WriteDWordToBytes(uint32_t AValue, TqvByteArray& ABytes, int& AIndex) {
  // Checks all four bytes up front; otherwise a short array could take the first word before the
  // second one raised.
  CheckRange(AIndex, 4, ABytes.size());
  WriteWordToBytes(static_cast<uint16_t>(AValue >> 16), ABytes, AIndex);
  WriteWordToBytes(static_cast<uint16_t>(AValue), ABytes, AIndex);
}

uint16_t ReadWordFromBytes(const TqvByteArray& ABytes, int& AIndex) {
  CheckRange(AIndex, 2, ABytes.size());
  auto i = static_cast<size_t>(AIndex);
  AIndex += 2;
  return MakeWord(ABytes[i], ABytes[i + 1]);
}

uint32_t ReadDWordFromBytes(const TqvByteArray& ABytes, int& AIndex) {
  CheckRange(AIndex, 4, ABytes.size());
  // The high half needs its own statement. Both reads move AIndex, and the operands of | have no
  // fixed order of evaluation.
  uint32_t hi = ReadWordFromBytes(ABytes, AIndex);
  return hi << 16 | ReadWordFromBytes(ABytes, AIndex);
}

bool SameBytes(const TqvByteArray& A, const TqvByteArray& B) { return A == B; }

// AEnd is exclusive and cut to the array, and a match must lie wholly before it. The pattern 2 3
// in 1 2 3 is found at 1 with AEnd 3, but not with AEnd 2. 64-bit arithmetic keeps i + plen from
// overflowing.
int BytesPos(const TqvByteArray& APattern, const TqvByteArray& ABytes, int AStart, int AEnd) {
  if (AStart < 0) RaiseRange(AStart, APattern.size(), ABytes.size());
  if (APattern.empty()) return -1;
  int64_t end = std::min<int64_t>(AEnd, static_cast<int64_t>(ABytes.size()));
  int64_t plen = static_cast<int64_t>(APattern.size());
  for (int64_t i = AStart; i + plen <= end; ++i)
    if (std::memcmp(ABytes.data() + i, APattern.data(), APattern.size()) == 0) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------------------------
// TqvBinaryData

TqvBinaryData::TqvBinaryData(int ASize) {
  if (ASize > 0) Allocate(ASize);
}

TqvBinaryData::~TqvBinaryData() { Clear(); }

void TqvBinaryData::FreeMemory(void*& AData) {
  std::free(AData);
  AData = nullptr;
}

// Memory comes from malloc, uninitialised, and has to be released through FreeMemory, which calls
// free.
void TqvBinaryData::AllocateMemory(void*& AData, int ASize) {
  AData = std::malloc(static_cast<size_t>(ASize));
  if (!AData) throw std::bad_alloc();
}

// Drops the old contents first, without copying them. The size is set only after the allocation
// succeeded, so a bad_alloc leaves the object empty.
void TqvBinaryData::Allocate(int ASize) {
  Clear();
  if (ASize > 0) {
    AllocateMemory(FData, ASize);
    FDataSize = ASize;
  }
}

void TqvBinaryData::Clear() {
  if (FData) FreeMemory(FData);
  FData = nullptr;
  FDataSize = 0;
}

// A negative ACount means everything from AIndex on, and a larger one is cut: from 10 bytes, index
// 8 and count 5 copy 2. An index past the end makes left negative and empties the object instead
// of raising.
void TqvBinaryData::FromBytes(const TqvByteArray& ABytes, int AIndex, int ACount) {
  if (AIndex < 0) RaiseRange(AIndex, 0, ABytes.size());
  int64_t left = static_cast<int64_t>(ABytes.size()) - AIndex;
  int64_t count = ACount < 0 ? left : std::min<int64_t>(ACount, left);
  if (count < 1) {
    Allocate(0);
    return;
  }
  Allocate(static_cast<int>(count));
  std::memcpy(FData, ABytes.data() + AIndex, static_cast<size_t>(count));
}

TqvByteArray TqvBinaryData::ToBytes() const {
  if (!FData || FDataSize <= 0) return {};
  return TqvByteArray(Data(), Data() + FDataSize);
}

// Shrinks only the recorded size; the block stays allocated in full, and free does not need its
// length.
void TqvBinaryData::Reduce(int ASize) {
  if (ASize >= 0 && ASize < FDataSize) FDataSize = ASize;
}

// Copies the units in the machine's byte order. An odd last byte is ignored, so 7 bytes give 3
// units, and a single closing NUL is removed.
std::u16string TqvBinaryData::ToWideString() const {
  std::u16string r(static_cast<size_t>(FDataSize / 2), u'\0');
  if (!r.empty()) std::memcpy(r.data(), FData, r.size() * 2);
  if (!r.empty() && r.back() == u'\0') r.pop_back();
  return r;
}

// ---------------------------------------------------------------------------------------------
// TqvStringsUtils

TqvStringsUtils::TqvStringsUtils(TqvStringList* AStrings, std::string ACharSet)
    : FStrings(AStrings), FCharSet(std::move(ACharSet)) {}

void TqvStringsUtils::DoProgress(int64_t AProceed, int64_t ATotal) {
  if (FOnProgress) FOnProgress(this, AProceed, ATotal);
}

// Returns 0 when the text ends in LF, otherwise its size, so a non-zero result means the last line
// may continue in the next call. "a\r\nb" adds two lines and returns 4. A closing CR also gives
// non-zero, which AddTextStream sorts out itself.
int TqvStringsUtils::AddTextStr(const std::string& AText, bool AContinueLast) {
  if (AText.empty()) return 0;
  TqvUpdateGuard<TqvStringList> guard(*FStrings);
  size_t i = 0, n = AText.size();
  while (i < n) {
    size_t start = i;
    while (i < n && AText[i] != '\r' && AText[i] != '\n') ++i;
    if (AContinueLast && FStrings->Count() > 0) {
      int last = FStrings->Count() - 1;
      // When the text opens with a line break there is nothing to append, and the break merely
      // ends the existing line.
      if (i > start) FStrings->SetStrings(last, FStrings->Strings(last) + AText.substr(start, i - start));
    } else {
      FStrings->Add(AText.substr(start, i - start));
    }
    // Only the first piece may join an existing line; the rest start new ones.
    AContinueLast = false;
    // Taking an optional CR and then an optional LF makes CR, LF and CR LF one break apiece.
    if (i < n && AText[i] == '\r') ++i;
    if (i < n && AText[i] == '\n') ++i;
  }
  return AText.back() == '\n' ? 0 : static_cast<int>(std::min<size_t>(n, INT32_MAX));
}

int TqvStringsUtils::AddTextStream(TqvStream& AStream, bool AContinueLast, int64_t AMaxBytes) {
  int64_t remaining = AStream.Size() - AStream.Position();
  if (remaining <= 0) return 0;
  int64_t total = AMaxBytes > 0 && AMaxBytes < remaining ? AMaxBytes : remaining;
  int64_t batch = FBatchSize > 0 && FBatchSize < total ? FBatchSize : total;
  // A multi-byte sequence cut by a batch boundary is decoded whole with the next batch.
  TqvTextDecoder decoder(FCharSet);
  TqvByteArray buf;
  int64_t done = 0;
  int result = 0;
  // A CR that ends a batch goes with the next one, so that AddTextStr sees a CR LF cut by a
  // batch boundary whole; and the next batch is not glued onto a line that a bare CR ended.
  bool heldCr = false;
  auto add = [&](std::string AText, bool ALast) {
    if (heldCr) AText.insert(AText.begin(), '\r');
    heldCr = !ALast && !AText.empty() && AText.back() == '\r';
    if (heldCr) AText.pop_back();
    for (char& c : AText)
      if (c == '\0') c = ' ';
    // A batch can come out empty when it held only part of a character or a CR now held back.
    // Returning here keeps result and AContinueLast as the previous batch set them.
    if (AText.empty()) return;
    result = AddTextStr(AText, AContinueLast);
    // A CR here is a bare one (a CR LF would have been held together): its line has ended.
    AContinueLast = result > 0 && AText.back() != '\r';
  };
  while (done < total) {
    int64_t want = std::min(batch, total - done);
    buf.resize(static_cast<size_t>(want));
    int64_t got = AStream.Read(buf.data(), want);
    if (got <= 0) break;
    // Reports the bytes finished before this batch, so the first call carries 0.
    DoProgress(done, total);
    done += got;
    const bool last = done >= total;
    add(decoder.Decode(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(got)), last), last);
  }
  // The stream ended early, so no batch was marked as last. This final empty call flushes a
  // sequence still waiting in the decoder and a held CR.
  if (done < total) add(decoder.Decode({}, true), true);
  return result;
}

void TqvStringsUtils::LoadFromStream(TqvStream& AStream) {
  TqvByteArray bytes = AStream.ReadBytes(-1);
  // An empty read leaves the list as it was.
  if (bytes.empty()) return;
  FStrings->SetText(TqvTranslator::GetString(bytes, FCharSet));
}

// A partial search compares lower-cased copies, so an empty AText matches the first line, if there
// is one.
int TqvStringsUtils::IndexOf(const std::string& AText, bool AWholeMatch) const {
  std::string needle = LowerCase(AText);
  for (int i = 0; i < FStrings->Count(); ++i) {
    const std::string& line = FStrings->Strings(i);
    if (AWholeMatch ? SameText(line, AText) : LowerCase(line).find(needle) != std::string::npos) return i;
  }
  return -1;
}

// Counts two bytes for a line break after every line, the last included: "ab" and "c" give 4 + 3 =
// 7.
int64_t TqvStringsUtils::GetTextSize() const {
  int64_t size = 0;
  for (const std::string& line : *FStrings) size += static_cast<int64_t>(line.size()) + 2;
  return size;
}

int AddTextStr(TqvStringList& AList, const std::string& AText, bool AContinueLast) {
  return TqvStringsUtils(&AList).AddTextStr(AText, AContinueLast);
}

int AddTextStream(TqvStringList& AList, TqvStream& AStream, bool AContinueLast, const std::string& ACharSet) {
  return TqvStringsUtils(&AList, ACharSet).AddTextStream(AStream, AContinueLast);
}

int FindInStrings(const TqvStringList& AList, const std::string& AText, bool AWholeMatch) {
  // The constructor wants a non-const pointer, but IndexOf only reads, so the cast never leads to
  // a change of the list.
  return TqvStringsUtils(const_cast<TqvStringList*>(&AList)).IndexOf(AText, AWholeMatch);
}

int64_t GetStringsSize(const TqvStringList& AList) {
  return TqvStringsUtils(const_cast<TqvStringList*>(&AList)).GetTextSize();
}

void LoadStringsFromStream(TqvStream& AStream, TqvStringList& AList, const std::string& ACharSet) {
  TqvStringsUtils(&AList, ACharSet).LoadFromStream(AStream);
}

}  // namespace qv
