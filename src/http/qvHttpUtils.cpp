/*
 * Reads and edits HTTP header text and finds the exact end of a proxy's reply header in bytes that
 * arrive piecemeal. The status line parsers run in turn on one buffer, version, code, then text,
 * and hand a shared position along. The line helpers edit a list of header lines in place. In the
 * scanner, Take collects bytes and decides the state, while HeaderBytesIn tells the reader how
 * many peeked bytes it may consume next, so that tunnel data stays in the connection.
 */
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

// An unknown version word yields ADefault but still moves APosition to the blank after it, so the
// status code can be read. Without any blank the position stays put.
TqvHttpVersion TqvHttpUtils::ParseHttpVersion(const TqvByteArray& ABuffer, int64_t& APosition, TqvHttpVersion ADefault) {
  int64_t sp = FindByte(ABuffer, ' ', APosition);
  if (sp < 0) return ADefault;
  std::string v = UpperCase(Trim(AsciiText(ABuffer, APosition, sp)));
  APosition = sp;
  for (auto h : {hvHttp1_0, hvHttp1_1})
    if (v == HttpVersionText(h)) return h;
  return ADefault;
}

// Zero means no valid code. Exactly three digits must be followed by a blank, a line end or the
// end of the buffer: "200 OK" gives 200, "2000" gives 0 and leaves APosition alone.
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

// Reads the whole stream wherever it stands, then puts the position back for the caller.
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
  // A field name has no blank before its colon. "CONNECT host:443" has its blank at 7 and its
  // colon at 12, so it goes; "Host: a" has its colon at 4 and stays. A list without a request line
  // can therefore be passed again.
  if (colon == std::string::npos || (blank != std::string::npos && blank < colon)) ALines.Delete(0);
}

// Replaces the field. An empty AValue just removes it, because AddHeaderLine then inserts nothing.
void TqvHttpUtils::SetHeaderField(const std::string& AName, const std::string& AValue, TqvStringList& ALines) {
  RemoveTrailingEmptyLines(ALines);
  TqvHeaderFieldList fields;
  fields.Parse(0, ALines);
  fields.RemoveField(AName);
  AddHeaderLine(AName, AValue, ALines);
}

void TqvHttpUtils::AddHeaderLine(const std::string& AName, const std::string& AValue, TqvStringList& ALines) {
  if (AValue.empty()) return;
  // One line however long: HTTP forbids generating folded fields (RFC 9112, 5.2), and a
  // continuation line would carry part of a value (a credential) where nobody expects it.
  TqvHeaderFieldList fields;
  const int end = fields.Parse(0, ALines);
  ALines.Insert(end, FormatField(AName, AValue));
}

bool TqvHttpUtils::HasLineBreakOrNul(const std::string& AText) {
  // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
  return AText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool TqvHttpUtils::IsTokenChar(char C) {
  return AsciiIsAlnum(C) || (C != 0 && std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos);
}

bool TqvHttpUtils::IsToken(std::string_view AText) {
  return !AText.empty() && std::all_of(AText.begin(), AText.end(), IsTokenChar);
}

namespace {
// The index after the first header end (CR LF CR LF or LF LF) in AData[0..ACount), looking only
// at ends that finish at AFrom or later; -1 when there is none.
int64_t HeaderEndIn(const uint8_t* AData, size_t ACount, size_t AFrom) {
  for (size_t i = std::max<size_t>(AFrom, 1); i < ACount; ++i) {
    if (AData[i] != '\n') continue;
    if (AData[i - 1] == '\n') return static_cast<int64_t>(i + 1);
    if (i >= 3 && AData[i - 1] == '\r' && AData[i - 2] == '\n' && AData[i - 3] == '\r') return static_cast<int64_t>(i + 1);
  }
  return -1;
}
}  // namespace

int64_t TqvConnectReplyScanner::HeaderBytesIn(const uint8_t* ALookAhead, size_t ACount) const {
  if (FState != rsMore || ACount == 0) return 0;
  // One byte beyond the limit is allowed so that Take can see the excess and report rsTooLong.
  // With a limit of 100, 30 bytes dropped and 60 held, room is 11.
  const int64_t room = FMaxHeader + 1 - FDropped - static_cast<int64_t>(FHeader.size());
  if (room <= 0) return 1;
  // The end may begin in the last bytes already taken.
  const size_t tail = std::min<size_t>(FHeader.size(), 3);
  TqvByteArray joined(FHeader.end() - static_cast<std::ptrdiff_t>(tail), FHeader.end());
  const size_t n = std::min<size_t>(ACount, static_cast<size_t>(room));
  joined.insert(joined.end(), ALookAhead, ALookAhead + n);
  const int64_t end = HeaderEndIn(joined.data(), joined.size(), tail);
  // The tail was consumed earlier, so it is subtracted. With CR LF CR held and LF plus tunnel
  // bytes peeked, the end is 4 and the result is 1.
  return end > 0 ? end - static_cast<int64_t>(tail) : static_cast<int64_t>(n);
}

TqvConnectReplyScanner::TState TqvConnectReplyScanner::Take(const uint8_t* AData, size_t ACount) {
  if (FState != rsMore) {
    FExtra.insert(FExtra.end(), AData, AData + ACount);
    return FState;
  }
  FHeader.insert(FHeader.end(), AData, AData + ACount);
  for (;;) {
    // Resumes near the end of the last search, so a header arriving byte by byte is not rescanned
    // from its start.
    const int64_t end = HeaderEndIn(FHeader.data(), FHeader.size(), static_cast<size_t>(std::max<int64_t>(0, FSearched - 3)));
    FSearched = static_cast<int64_t>(FHeader.size());
    if (end < 0) break;
    int64_t pos = 0;
    // For "HTTP/1.1 200 OK" pos goes to 8, 9, 12 and 13, where the text begins.
    FVersion = TqvHttpUtils::ParseHttpVersion(FHeader, pos, FDefault);
    if (pos < end && FHeader[static_cast<size_t>(pos)] == ' ') ++pos;
    FStatusCode = TqvHttpUtils::ParseStatusCode(FHeader, pos);
    if (FStatusCode != 0 && pos < end && FHeader[static_cast<size_t>(pos)] == ' ') ++pos;
    FStatusText = FStatusCode != 0 ? TqvHttpUtils::ParseStatusText(FHeader, pos) : std::string();
    // 101 counts as a final reply, since the protocol switches after it.
    if (FStatusCode >= 100 && FStatusCode <= 199 && FStatusCode != 101) {
      // An interim reply (RFC 9110, 15.2): skipped, and not kept.
      FStatusCode = 0;
      FStatusText.clear();
      // Dropped bytes still count towards the limit, so a run of interim replies cannot go on
      // without bound.
      FDropped += end;
      FHeader.erase(FHeader.begin(), FHeader.begin() + end);
      // The remaining bytes now start at index 0 and may already hold the next header, so the
      // search begins afresh.
      FSearched = 0;
      continue;
    }
    // An unreadable status line still ends in rsDone, with code 0.
    FBadStatus = FStatusCode == 0;
    FExtra.assign(FHeader.begin() + end, FHeader.end());
    FHeader.resize(static_cast<size_t>(end));
    FState = rsDone;
    return FState;
  }
  if (FDropped + static_cast<int64_t>(FHeader.size()) > FMaxHeader) FState = rsTooLong;
  return FState;
}

}  // namespace qv
