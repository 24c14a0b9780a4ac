#include "http/qvHttpUtils.h"

#include <algorithm>

#include "message/qvHeaderFieldList.h"
#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"

namespace qv {

const char* const HttpVersions[2] = {"HTTP/1.0", "HTTP/1.1"};

namespace {
int64_t FindByte(const TqvByteArray& ABuffer, uint8_t AByte, int64_t AFrom) {
  if (AFrom < 0 || AFrom >= static_cast<int64_t>(ABuffer.size())) return -1;
  auto it = std::find(ABuffer.begin() + AFrom, ABuffer.end(), AByte);
  return it == ABuffer.end() ? -1 : it - ABuffer.begin();
}
std::string AsciiText(const TqvByteArray& ABuffer, int64_t AFrom, int64_t ATo) {
  return TqvTranslator::GetString(ABuffer, static_cast<int>(AFrom), static_cast<int>(ATo - AFrom), "us-ascii");
}
}  // namespace

TqvHttpVersion TqvHttpUtils::ParseHttpVersion(const TqvByteArray& ABuffer, int64_t& APosition, TqvHttpVersion ADefault) {
  int64_t sp = FindByte(ABuffer, ' ', APosition);
  if (sp < 0) return ADefault;
  std::string v = UpperCase(Trim(AsciiText(ABuffer, APosition, sp)));
  APosition = sp;
  for (auto h : {hvHttp1_0, hvHttp1_1})
    if (v == HttpVersionText(h)) return h;
  return ADefault;
}

int TqvHttpUtils::ParseStatusCode(const TqvByteArray& ABuffer, int64_t& APosition) {
  const auto size = static_cast<int64_t>(ABuffer.size());
  if (APosition < 0 || APosition + 3 > size) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    char c = static_cast<char>(ABuffer[static_cast<size_t>(APosition + i)]);
    if (!AsciiIsDigit(c)) return 0;
    code = code * 10 + (c - '0');
  }
  if (APosition + 3 < size) {
    char after = static_cast<char>(ABuffer[static_cast<size_t>(APosition + 3)]);
    if (after != ' ' && after != '\r' && after != '\n') return 0;
  }
  APosition += 3;
  return code;
}

std::string TqvHttpUtils::ParseStatusText(const TqvByteArray& ABuffer, int64_t& APosition) {
  const auto size = static_cast<int64_t>(ABuffer.size());
  if (APosition < 0 || APosition > size) return {};
  int64_t lf = FindByte(ABuffer, '\n', APosition);
  if (lf < 0) lf = size;
  std::string text = Trim(AsciiText(ABuffer, APosition, lf));
  APosition = lf;
  return text;
}

TqvByteArray TqvHttpUtils::StreamToBytes(TqvStream& AStream) {
  int64_t pos = AStream.Position();
  AStream.SetPosition(0);
  TqvByteArray r = AStream.ReadBytes(AStream.Size());
  AStream.SetPosition(pos);
  return r;
}

void TqvHttpUtils::ReadHeaderLines(TqvStream& AStream, int64_t ACount, TqvStringList& ALines) {
  TqvByteArray b = AStream.ReadBytes(std::max<int64_t>(ACount, 0));
  ALines.SetText(TqvTranslator::GetString(b, "us-ascii"));
}

void TqvHttpUtils::RemoveTrailingEmptyLines(TqvStringList& ALines) {
  while (!ALines.Empty() && ALines.Last().empty()) ALines.Delete(ALines.Count() - 1);
}

void TqvHttpUtils::RemoveRequestLine(TqvStringList& ALines) {
  if (ALines.Empty()) return;
  const std::string& first = ALines[0];
  auto colon = first.find(':');
  auto blank = first.find(' ');
  if (colon == std::string::npos || (blank != std::string::npos && blank < colon)) ALines.Delete(0);
}

void TqvHttpUtils::SetHeaderField(const std::string& AName, const std::string& AValue, TqvStringList& ALines) {
  RemoveTrailingEmptyLines(ALines);
  TqvHeaderFieldList fields;
  fields.Parse(0, ALines);
  fields.RemoveField(AName);
  // An HTTP field stays one line whatever its length (RFC 9112 has no folding; a proxy rejects
  // it): a large Negotiate token must not be folded the way a mail header is at 998 octets.
  if (!AValue.empty()) ALines.Add(FormatField(AName, AValue));
}

bool TqvHttpUtils::HasLineBreakOrNul(const std::string& AText) {
  return AText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool TqvHttpUtils::IsTokenChar(char C) {
  return AsciiIsAlnum(C) || (C != 0 && std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos);
}

bool TqvHttpUtils::IsToken(std::string_view AText) {
  return !AText.empty() && std::all_of(AText.begin(), AText.end(), IsTokenChar);
}

}  // namespace qv
