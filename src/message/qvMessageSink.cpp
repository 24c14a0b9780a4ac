#include "message/qvMessageSink.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/qvLineBlock.h"
#include "platform/qvStringList.h"

namespace qv {

void TqvMessageSink::WriteLine(std::string_view ALine) {
  // One call for short lines (header fields, boundaries): most sinks append to a buffer.
  char buf[256];
  if (ALine.size() + 2 <= sizeof buf) {
    std::memcpy(buf, ALine.data(), ALine.size());
    buf[ALine.size()] = '\r';
    buf[ALine.size() + 1] = '\n';
    Write(buf, ALine.size() + 2);
    return;
  }
  Write(ALine.data(), ALine.size());
  Write("\r\n", 2);
}

void TqvLineListSink::Write(const char* AData, size_t ACount) {
  const char* p = AData;
  const char* end = AData + ACount;
  while (p < end) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!lf) {
      FLine.append(p, static_cast<size_t>(end - p));
      return;
    }
    const char* e = static_cast<const char*>(lf);
    FLine.append(p, static_cast<size_t>(e - p));
    if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
    FLines.Add(FLine);
    FLine.clear();
    p = e + 1;
  }
}

TqvLineBlockSink::TqvLineBlockSink(TqvLineBlock& ALines, int64_t ABytes, int64_t ALineCount) : FLines(ALines) {
  if (ABytes > 0) FLines.Reserve(FLines.Size() + static_cast<size_t>(ABytes), static_cast<size_t>(FLines.Count() + std::max<int64_t>(ALineCount, 0)));
}

void TqvLineBlockSink::Write(const char* AData, size_t ACount) {
  const char* p = AData;
  const char* end = AData + ACount;
  if (!FLine.empty()) {
    const void* lf = std::memchr(p, '\n', ACount);
    if (!lf) {
      FLine.append(p, ACount);
      return;
    }
    p = static_cast<const char*>(lf) + 1;
    FLine.append(AData, static_cast<size_t>(p - AData));
    FLines.AddText(FLine);
    FLine.clear();
  }
  if (p == end) return;
  const void* last = memrchr(p, '\n', static_cast<size_t>(end - p));
  const char* rest = last ? static_cast<const char*>(last) + 1 : p;
  if (rest > p) FLines.AddText(std::string_view(p, static_cast<size_t>(rest - p)));
  FLine.assign(rest, static_cast<size_t>(end - rest));
}

void TqvCountingSink::Write(const char* AData, size_t ACount) {
  FBytes += static_cast<int64_t>(ACount);
  const char* p = AData;
  const char* end = AData + ACount;
  while (p < end) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!lf) break;
    ++FLines;
    p = static_cast<const char*>(lf) + 1;
  }
}

namespace {
// Bytes that need a look in encoded data: CR, LF and NUL.
constexpr std::array<bool, 256> SpecialBytes = [] {
  std::array<bool, 256> t{};
  t['\r'] = t['\n'] = t[0] = true;
  return t;
}();
}  // namespace

int64_t TqvDataLineStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  const char* p = static_cast<const char*>(ABuffer);
  const size_t n = static_cast<size_t>(ACount);
  FSize += ACount;
  if (FCleanLines) {
    FSink.Write(p, n);
    FLineOpen = p[n - 1] != '\n';
    return ACount;
  }
  size_t i = 0;
  if (FPendingCr) {
    FPendingCr = false;
    if (p[0] == '\n') i = 1;  // the LF of a CR LF cut between two writes: already sent
  }
  size_t run = i;  // the first byte not yet passed on
  auto passOn = [&](size_t AUpTo) {
    if (AUpTo > run) FSink.Write(p + run, AUpTo - run);
  };
  while (i < n) {
    const size_t start = i;
    while (i < n && !SpecialBytes[static_cast<unsigned char>(p[i])]) ++i;
    if (i > start) FLineOpen = true;
    if (i >= n) break;
    const char c = p[i];
    if (c == '\r' && i + 1 < n && p[i + 1] == '\n') {
      i += 2;  // a proper line end travels with its line
      FLineOpen = false;
      continue;
    }
    passOn(i);
    if (c == '\0' && FReplaceNul) {
      FSink.Write(" ", 1);
      FLineOpen = true;
    } else if (c == '\0') {
      FSink.Write(p + i, 1);
      FLineOpen = true;
    } else {
      // A bare CR or LF ends its line; a CR at the end of this write may see its LF next.
      FSink.Write("\r\n", 2);
      FPendingCr = c == '\r' && i + 1 == n;
      FLineOpen = false;
    }
    run = ++i;
  }
  passOn(n);
  return ACount;
}

void TqvDataLineStream::Finish() {
  if (FLineOpen) FSink.Write("\r\n", 2);
  FLineOpen = false;
  FPendingCr = false;
}

}  // namespace qv
