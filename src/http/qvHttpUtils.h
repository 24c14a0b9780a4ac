#pragma once
/// \file
/// HTTP versions, the proxy's authorization choice, and helpers for status lines and blocks of
/// header lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/qvObject.h"
#include "platform/qvStream.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

enum class TqvHttpVersion { hvHttp1_0, hvHttp1_1 };
using enum TqvHttpVersion;

/// How the proxy chooses its authorization scheme.
enum class TqvAuthorizationType { atBasic, atAutoDetect };
using enum TqvAuthorizationType;

/// The version texts of request lines, indexed by TqvHttpVersion.
extern const char* const HttpVersions[2];
inline const char* HttpVersionText(TqvHttpVersion AVersion) { return HttpVersions[static_cast<int>(AVersion)]; }

/// Static helpers of the CONNECT exchange. None of them raises for bad input.
class TqvHttpUtils {
public:
  TqvHttpUtils() = delete;
  /// The version that starts at APosition and ends before the next blank (case ignored);
  /// APosition moves to that blank. ADefault when there is no blank or the version is unknown.
  static TqvHttpVersion ParseHttpVersion(const TqvByteArray& ABuffer, int64_t& APosition, TqvHttpVersion ADefault);
  /// The status code: exactly three digits at APosition, ended by a blank, a line end or the
  /// end of the buffer; APosition moves past the digits. 0 (APosition unchanged) otherwise.
  static int ParseStatusCode(const TqvByteArray& ABuffer, int64_t& APosition);
  /// The text from APosition to the end of its line, trimmed; APosition moves to the line feed
  /// (or the end of the buffer).
  static std::string ParseStatusText(const TqvByteArray& ABuffer, int64_t& APosition);
  /// The stream's whole content; its position is kept.
  static TqvByteArray StreamToBytes(TqvStream& AStream);
  /// Reads ACount bytes from the stream's position and makes them the lines of ALines.
  static void ReadHeaderLines(TqvStream& AStream, int64_t ACount, TqvStringList& ALines);
  /// Deletes empty lines at the end of ALines.
  static void RemoveTrailingEmptyLines(TqvStringList& ALines);
  /// Deletes the first line when it is a request or status line (a blank before any colon, or
  /// no colon at all).
  static void RemoveRequestLine(TqvStringList& ALines);
  /// Replaces the field AName of the header lines ALines by "AName: AValue" at the end of the
  /// block (removes it when AValue is empty; a name with a control character or longer than a
  /// line is not written); trailing empty lines are dropped.
  static void SetHeaderField(const std::string& AName, const std::string& AValue, TqvStringList& ALines);
  /// True when AText holds CR, LF or NUL, which must never reach a request line or field.
  static bool HasLineBreakOrNul(const std::string& AText);
  /// RFC 9110 tchar, and a non-empty text of them only (a token: written without quotes).
  static bool IsTokenChar(char C);
  static bool IsToken(std::string_view AText);
};

}  // namespace qv
