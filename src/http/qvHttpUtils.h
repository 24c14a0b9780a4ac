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
  /// Adds "AName: AValue" as one line after the header block's last field; never folded.
  /// Nothing when AValue is empty.
  static void AddHeaderLine(const std::string& AName, const std::string& AValue, TqvStringList& ALines);
  static void SetHeaderField(const std::string& AName, const std::string& AValue, TqvStringList& ALines);
  /// True when AText holds CR, LF or NUL, which must never reach a request line or field.
  static bool HasLineBreakOrNul(const std::string& AText);
  /// RFC 9110 tchar, and a non-empty text of them only (a token: written without quotes).
  static bool IsTokenChar(char C);
  static bool IsToken(std::string_view AText);
};

/// Reads the header of a CONNECT reply from the bytes that arrive, without ever needing a byte
/// after it: HeaderBytesIn tells how many of the bytes that have arrived belong to the header,
/// Take takes them. Interim 1xx replies (but 101) are dropped once complete; their bytes count
/// against the cap together with the final header's.
class TqvConnectReplyScanner {
public:
  enum TState { rsMore, rsDone, rsTooLong };
  explicit TqvConnectReplyScanner(TqvHttpVersion ADefaultVersion, int64_t AMaxHeader = 64 * 1024)
      : FDefault(ADefaultVersion), FMaxHeader(AMaxHeader) {}
  /// How many of the ACount bytes at ALookAhead, the next ones to arrive, belong to the header:
  /// up to the end of the reply's header when it is among them, else all of them (at most one
  /// past the cap, so that an overlong header shows as one).
  int64_t HeaderBytesIn(const uint8_t* ALookAhead, size_t ACount) const;
  /// Takes the next ACount bytes; at most what HeaderBytesIn allows (more are kept in Extra).
  TState Take(const uint8_t* AData, size_t ACount);
  TState State() const { return FState; }
  /// The final reply's header so far (status line, fields, the empty line once complete).
  const TqvByteArray& Header() const { return FHeader; }
  /// Bytes taken beyond the end of the final header (none when Take kept to HeaderBytesIn).
  const TqvByteArray& Extra() const { return FExtra; }
  /// The final reply's status; 0 while none or when its status line is unreadable.
  int StatusCode() const { return FStatusCode; }
  const std::string& StatusText() const { return FStatusText; }
  TqvHttpVersion Version() const { return FVersion; }
  /// The header is complete but its status line unreadable.
  bool BadStatusLine() const { return FBadStatus; }
  /// Bytes of interim replies dropped so far.
  int64_t Dropped() const { return FDropped; }

private:
  TqvHttpVersion FDefault;
  int64_t FMaxHeader;
  TqvByteArray FHeader, FExtra;
  int64_t FDropped = 0, FSearched = 0;
  int FStatusCode = 0;
  std::string FStatusText;
  TqvHttpVersion FVersion = hvHttp1_0;
  bool FBadStatus = false;
  TState FState = rsMore;
};

}  // namespace qv
