#pragma once
/// \file
/// Conversions, printf-style formatting, ASCII character and case helpers, date-time arithmetic.
/// Everything here is independent of the process locale.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

namespace detail {
template <class T>
decltype(auto) FormatArg(const T& AValue) {
  using U = std::decay_t<T>;
  // Anything else (a std::string_view, a class object) would reach the varargs call unchecked.
  static_assert(std::is_same_v<U, std::string> || std::is_arithmetic_v<U> || std::is_pointer_v<U> || std::is_enum_v<U> ||
                    std::is_null_pointer_v<U>,
                "Format takes numbers, pointers, C strings and std::string only");
  if constexpr (std::is_same_v<U, std::string>)
    return AValue.c_str();
  else
    return AValue;
}
std::string FormatRaw(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));
}  // namespace detail

/// printf-style formatting; std::string arguments may be passed for %s.
template <class... TArgs>
std::string Format(const char* AFormat, const TArgs&... AArgs) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if constexpr (sizeof...(TArgs) == 0)
    return std::string(AFormat);
  else
    return detail::FormatRaw(AFormat, detail::FormatArg(AArgs)...);
#pragma GCC diagnostic pop
}

/// A whole decimal integer with an optional sign and nothing else (no blanks); raises
/// EqvConvertError "'X' is not a valid integer value" otherwise or when out of range.
int StrToInt(std::string_view AText);
int64_t StrToInt64(std::string_view AText);
/// The same, returning ADefault instead of raising.
int StrToIntDef(std::string_view AText, int ADefault);
bool TryStrToInt(std::string_view AText, int& AValue);
bool TryStrToInt64(std::string_view AText, int64_t& AValue);
std::string IntToStr(int64_t AValue);
/// Upper-case hexadecimal with at least ADigits digits.
std::string IntToHex(uint64_t AValue, int ADigits);

// ASCII character classes; bytes above 127 belong to none of them.
constexpr bool AsciiIsDigit(char C) { return C >= '0' && C <= '9'; }
constexpr bool AsciiIsAlpha(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }
constexpr bool AsciiIsAlnum(char C) { return AsciiIsDigit(C) || AsciiIsAlpha(C); }
constexpr bool AsciiIsHexDigit(char C) {
  return AsciiIsDigit(C) || (C >= 'A' && C <= 'F') || (C >= 'a' && C <= 'f');
}
/// Blank, TAB, CR, LF, VT or FF.
constexpr bool AsciiIsSpace(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\v' || C == '\f'; }
/// Bytes 0-31 and 127.
constexpr bool AsciiIsControl(char C) { return static_cast<unsigned char>(C) < 32 || C == 127; }
constexpr char AsciiToLower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }
constexpr char AsciiToUpper(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; }
/// Value of a hexadecimal digit, or -1.
constexpr int HexDigitValue(char C) {
  return AsciiIsDigit(C) ? C - '0' : (C >= 'A' && C <= 'F') ? C - 'A' + 10 : (C >= 'a' && C <= 'f') ? C - 'a' + 10 : -1;
}

std::string LowerCase(std::string_view AText);
std::string UpperCase(std::string_view AText);
/// Equal, ignoring ASCII case.
bool SameText(std::string_view A, std::string_view B);
/// <0, 0, >0 comparing with ASCII case ignored.
int CompareText(std::string_view A, std::string_view B);
bool StartsText(std::string_view APrefix, std::string_view AText);
bool EndsText(std::string_view ASuffix, std::string_view AText);
/// Without leading and trailing characters up to blank (control characters and blanks).
std::string Trim(std::string_view AText);
std::string TrimLeft(std::string_view AText);
std::string TrimRight(std::string_view AText);
/// Every occurrence of AFrom replaced by ATo.
std::string StringReplaceAll(std::string_view AText, std::string_view AFrom, std::string_view ATo);

// Date-times: day counts from 30 December 1899 (proleptic Gregorian calendar).
constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
/// The Unix epoch as a date-time.
constexpr TqvDateTime UnixDateDelta = 25569.0;

/// Raises EqvConvertError for an invalid date or time.
TqvDateTime EncodeDate(int AYear, int AMonth, int ADay);
TqvDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec);
TqvDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec = 0);
struct TqvDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, MSec;
  /// 1 = Sunday .. 7 = Saturday.
  int DayOfWeek;
};
/// Splits a date-time (rounded to the millisecond) into its parts.
TqvDateTimeParts DecodeDateTime(TqvDateTime AValue);
/// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TqvDateTime AValue);
bool IsLeapYear(int AYear);
/// Seconds since the Unix epoch (UTC) as a date-time, and back.
TqvDateTime UnixToDateTime(int64_t AUnixSeconds);
int64_t DateTimeToUnix(TqvDateTime AValue);
/// The current local date-time, and the current UTC date-time.
TqvDateTime Now();
TqvDateTime NowUtc();

/// Milliseconds from a monotonic clock (for time-outs and intervals).
uint64_t GetTickCount64();

/// Fills ABuffer with ACount bytes from the kernel's random generator (getrandom), which
/// needs no set-up in a fresh process. Raises EqvException when the generator fails.
void RandomBytes(void* ABuffer, size_t ACount);

}  // namespace qv
