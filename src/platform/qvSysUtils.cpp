/*
 * Text, number and date-time helpers that keep no state between calls. The integer readers all end
 * in TryStrToInt64, which reports failure by its result; the wrappers add the int range, an
 * exception or a default. Case-blind tests all go through CompareText, which folds ASCII letters
 * only, so other bytes must match exactly. Dates pass through a count of days from 1970-01-01,
 * shifted by UnixDateDelta to or from the 1899 day count, with the time of day as the fraction.
 */
#include "platform/qvSysUtils.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <limits>

namespace qv {

namespace detail {
// Formats into a stack buffer first and makes a second pass only when the result does not fit. The
// first vsnprintf uses up ap, so the second pass needs its own copy, taken beforehand.
std::string FormatRaw(const char* AFormat, ...) {
  va_list ap;
  va_start(ap, AFormat);
  va_list ap2;
  va_copy(ap2, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, AFormat, ap);
  va_end(ap);
  std::string r;
  if (n < 0) {
    va_end(ap2);
    return r;
  }
  // n leaves out the closing NUL: 255 characters still fit in small, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    r.assign(small, static_cast<size_t>(n));
  } else {
    r.resize(static_cast<size_t>(n));
    std::vsnprintf(r.data(), static_cast<size_t>(n) + 1, AFormat, ap2);
  }
  va_end(ap2);
  return r;
}
}  // namespace detail

// AValue is written only on success. Empty text and a lone sign fail.
bool TryStrToInt64(std::string_view AText, int64_t& AValue) {
  size_t i = 0;
  bool neg = false;
  if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) neg = AText[i++] == '-';
  if (i >= AText.size()) return false;
  uint64_t v = 0;
  // The negative range reaches one further than the positive, so -9223372036854775808 is accepted
  // while the same digits without the sign are not.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < AText.size(); ++i) {
    char c = AText[i];
    if (!AsciiIsDigit(c)) return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d against limit before computing it, so v cannot wrap. With v =
    // 922337203685477580 and the positive limit, d = 7 passes and d = 8 fails, as (limit - 8) / 10
    // is 922337203685477579.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating while still unsigned lets the magnitude 2^63 become the lowest int64_t without signed
  // overflow.
  AValue = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool TryStrToInt(std::string_view AText, int& AValue) {
  int64_t v;
  if (!TryStrToInt64(AText, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return false;
  AValue = static_cast<int>(v);
  return true;
}

int StrToInt(std::string_view AText) {
  int v;
  if (!TryStrToInt(AText, v)) throw EqvConvertError(Format("'%s' is not a valid integer value", std::string(AText)));
  return v;
}

int64_t StrToInt64(std::string_view AText) {
  int64_t v;
  if (!TryStrToInt64(AText, v)) throw EqvConvertError(Format("'%s' is not a valid integer value", std::string(AText)));
  return v;
}

int StrToIntDef(std::string_view AText, int ADefault) {
  int v;
  return TryStrToInt(AText, v) ? v : ADefault;
}

std::string IntToStr(int64_t AValue) { return std::to_string(AValue); }

// ADigits only pads and never cuts: 10 with 4 digits gives 000A, 0x1234 with 2 digits stays 1234.
// The loop body runs before its test so that zero yields one digit.
std::string IntToHex(uint64_t AValue, int ADigits) {
  static const char digits[] = "0123456789ABCDEF";
  std::string r;
  do {
    r.insert(r.begin(), digits[AValue & 15]);
    AValue >>= 4;
  } while (AValue);
  while (static_cast<int>(r.size()) < ADigits) r.insert(r.begin(), '0');
  return r;
}

std::string LowerCase(std::string_view AText) {
  std::string r(AText);
  for (char& c : r) c = AsciiToLower(c);
  return r;
}

std::string UpperCase(std::string_view AText) {
  std::string r(AText);
  for (char& c : r) c = AsciiToUpper(c);
  return r;
}

// Bytes compare as unsigned, which sorts those above 127 after ASCII. When one text is the start
// of the other, the shorter sorts first.
int CompareText(std::string_view A, std::string_view B) {
  size_t n = A.size() < B.size() ? A.size() : B.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(AsciiToLower(A[i]));
    unsigned char b = static_cast<unsigned char>(AsciiToLower(B[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

bool SameText(std::string_view A, std::string_view B) { return A.size() == B.size() && CompareText(A, B) == 0; }

bool StartsText(std::string_view APrefix, std::string_view AText) {
  return AText.size() >= APrefix.size() && SameText(AText.substr(0, APrefix.size()), APrefix);
}

bool EndsText(std::string_view ASuffix, std::string_view AText) {
  // The length test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return AText.size() >= ASuffix.size() && SameText(AText.substr(AText.size() - ASuffix.size()), ASuffix);
}

namespace {
// Without the cast, bytes above 127 would be negative where char is signed, and UTF-8 text would
// lose characters at its ends.
bool IsTrimmed(char C) { return static_cast<unsigned char>(C) <= ' '; }
}  // namespace

std::string TrimLeft(std::string_view AText) {
  size_t i = 0;
  while (i < AText.size() && IsTrimmed(AText[i])) ++i;
  return std::string(AText.substr(i));
}

std::string TrimRight(std::string_view AText) {
  size_t n = AText.size();
  while (n > 0 && IsTrimmed(AText[n - 1])) --n;
  return std::string(AText.substr(0, n));
}

std::string Trim(std::string_view AText) { return TrimLeft(TrimRight(AText)); }

std::string StringReplaceAll(std::string_view AText, std::string_view AFrom, std::string_view ATo) {
  // An empty AFrom would be found at the same position forever.
  if (AFrom.empty()) return std::string(AText);
  std::string r;
  size_t i = 0;
  for (;;) {
    size_t p = AText.find(AFrom, i);
    if (p == std::string_view::npos) break;
    r.append(AText.substr(i, p - i));
    r.append(ATo);
    // The search resumes behind the match in the source text, so inserted text is not searched
    // again and replacing "a" by "aa" ends.
    i = p + AFrom.size();
  }
  r.append(AText.substr(i));
  return r;
}

bool IsLeapYear(int AYear) { return (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0; }

namespace {
// AMonth must be 1 to 12, since it indexes the table; EncodeDate tests the month before it calls
// this.
int DaysInMonth(int AYear, int AMonth) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return AMonth == 2 && IsLeapYear(AYear) ? 29 : days[AMonth - 1];
}
// Days from 1970-01-01 of a civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February count to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before the month: 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void CivilFromDays(int64_t z, int& AYear, int& AMonth, int& ADay) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day within the 400-year era, so that dividing by 365 gives the
  // year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  AYear = static_cast<int>(y + (m <= 2));
  AMonth = static_cast<int>(m);
  ADay = static_cast<int>(d);
}
}  // namespace

TqvDateTime EncodeDate(int AYear, int AMonth, int ADay) {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 || ADay > DaysInMonth(AYear, AMonth))
    throw EqvConvertError("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(AYear, static_cast<unsigned>(AMonth), static_cast<unsigned>(ADay))) +
         UnixDateDelta;
}

TqvDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec) {
  if (AHour < 0 || AHour > 23 || AMin < 0 || AMin > 59 || ASec < 0 || ASec > 59 || AMSec < 0 || AMSec > 999)
    throw EqvConvertError("Invalid argument to time encode");
  // The result is a fraction of a day below 1: 06:00 is 21600000 ms, or 0.25.
  return (((AHour * 60.0 + AMin) * 60.0 + ASec) * 1000.0 + AMSec) / MSecsPerDay;
}

TqvDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec) {
  return EncodeDate(AYear, AMonth, ADay) + EncodeTime(AHour, AMin, ASec, AMSec);
}

TqvDateTimeParts DecodeDateTime(TqvDateTime AValue) {
  // Negative values count the fraction away from zero (the platform's convention): -1.25 is
  // 29 December 1899 06:00.
  double days = std::floor(AValue);
  double frac = std::fabs(AValue - std::trunc(AValue));
  if (AValue < 0) days = std::trunc(AValue);
  int64_t ms = std::llround(frac * MSecsPerDay);
  int64_t d = static_cast<int64_t>(days);
  // Rounding can reach a full day, which would show as hour 24. For 1.999999999999 the carry gives
  // day 2 at 00:00.
  if (ms >= static_cast<int64_t>(MSecsPerDay)) {
    ms -= static_cast<int64_t>(MSecsPerDay);
    d += AValue < 0 ? -1 : 1;
  }
  TqvDateTimeParts r{};
  CivilFromDays(d - static_cast<int64_t>(UnixDateDelta), r.Year, r.Month, r.Day);
  r.Hour = static_cast<int>(ms / 3600000);
  r.Minute = static_cast<int>(ms / 60000 % 60);
  r.Second = static_cast<int>(ms / 1000 % 60);
  r.MSec = static_cast<int>(ms % 1000);
  int64_t w = (d - 1) % 7;  // day 1 (31 Dec 1899) was a Sunday
  // The remainder is negative for days before 31 December 1899: day 0 gives -1, then 6, and so 7,
  // a Saturday.
  if (w < 0) w += 7;
  r.DayOfWeek = static_cast<int>(w) + 1;
  return r;
}

int DayOfWeek(TqvDateTime AValue) { return DecodeDateTime(AValue).DayOfWeek; }

TqvDateTime UnixToDateTime(int64_t AUnixSeconds) {
  return UnixDateDelta + static_cast<double>(AUnixSeconds) / SecsPerDay;
}

// Rounds to the nearest second, because most seconds have no exact value as a fraction of a day.
int64_t DateTimeToUnix(TqvDateTime AValue) { return std::llround((AValue - UnixDateDelta) * SecsPerDay); }

TqvDateTime NowUtc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixDateDelta + (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9) / SecsPerDay;
}

TqvDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t t = ts.tv_sec;
  localtime_r(&t, &local);
  // tm_gmtoff is the local offset from UTC in seconds, daylight saving included; two hours east
  // adds 7200.
  return UnixDateDelta + (static_cast<double>(ts.tv_sec + local.tm_gmtoff) + ts.tv_nsec / 1e9) / SecsPerDay;
}

uint64_t GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void RandomBytes(void* ABuffer, size_t ACount) {
  auto* p = static_cast<unsigned char*>(ABuffer);
  while (ACount > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    const ssize_t n = ::getrandom(p, ACount, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EqvException("The random generator failed");
    }
    p += n;
    ACount -= static_cast<size_t>(n);
  }
}

}  // namespace qv
