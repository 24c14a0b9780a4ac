#include "dkim/qvDkimCanonicalizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/qvSysUtils.h"

namespace qv {

namespace {
inline bool IsWsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

namespace detail {
void AppendCompressedWhiteSpace(std::string& AResult, std::string_view AText) {
  const char* p = AText.data();
  const char* const e = p + AText.size();
  while (p < e) {
    const char* run = p;
    while (p < e && !IsWsp(*p)) ++p;
    AResult.append(run, static_cast<size_t>(p - run));
    if (p == e) break;
    while (p < e && IsWsp(*p)) ++p;
    if (p < e) AResult += ' ';
  }
}
}  // namespace detail


std::string TqvDkimCanonicalizer::TrimTrailingLines(const std::string& AText) {
  size_t end = AText.size();
  bool broken = false;
  while (end >= 2 && AText[end - 2] == '\r' && AText[end - 1] == '\n') {
    end -= 2;
    broken = true;
  }
  std::string r = AText.substr(0, end);
  if (broken && end > 0) r += "\r\n";
  return r;
}

std::string TqvDkimCanonicalizer::CanonicalizeBody(TqvStringList& ALines) {
  std::string result;
  CanonicalizeBodyTo(ALines, [&](const TqvByteArray& ABuffer, size_t ACount) {
    result.append(reinterpret_cast<const char*>(ABuffer.data()), ACount);
  });
  return result;
}

void TqvDkimCanonicalizer::CanonicalizeBodyTo(TqvStringList& ALines, const TqvDkimBodySink& ASink) {
  TqvDkimHeaderFieldList header;
  const int headerEnd = header.Parse(0, ALines);
  const int first = headerEnd > 0 ? headerEnd + 1 : 0;
  const int count = ALines.Count();
  // A buffer of 64 KiB at most, smaller for a small body.
  constexpr size_t Piece = 64 * 1024;
  size_t estimate = 2;
  for (int i = first; i < count && estimate < Piece; ++i) estimate += ALines[i].size() + 2;
  TqvByteArray buffer(std::min(estimate, Piece));
  size_t used = 0;
  auto flush = [&] {
    if (used > 0) ASink(buffer, used);
    used = 0;
  };
  // Empty lines are written only when a line with content follows them: those at the end of
  // the body go (RFC 6376 3.4.3, 3.4.4).
  size_t pendingEmpty = 0;
  bool any = false;
  for (int i = first; i < count; ++i) {
    const std::string& line = ALines[i];
    if (IsEmptyBodyLine(line)) {
      ++pendingEmpty;
      continue;
    }
    for (; pendingEmpty > 0; --pendingEmpty) {
      if (used + 2 > buffer.size()) flush();
      buffer[used++] = '\r';
      buffer[used++] = '\n';
    }
    if (used + line.size() + 2 > buffer.size()) {
      flush();
      if (line.size() + 2 > buffer.size()) buffer.resize(line.size() + 2);
    }
    used += CanonicalizeBodyLineTo(line, buffer.data() + used);
    buffer[used++] = '\r';
    buffer[used++] = '\n';
    any = true;
  }
  flush();
  if (!any) {
    const std::string empty = EmptyBody();
    if (!empty.empty()) ASink(TqvByteArray(empty.begin(), empty.end()), empty.size());
  }
}

std::string TqvDkimCanonicalizer::CanonicalizeField(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) {
  if (AFieldIndex < 0 || AFieldIndex >= AHeader.FieldCount()) return {};
  return CanonicalizeHeaderName(AHeader.GetFieldName(AFieldIndex)) + ":" + CanonicalizeHeaderValue(AHeader, AFieldIndex);
}

std::string TqvDkimCanonicalizer::CanonicalizeHeaders(TqvStringList& ALines, const TqvStringList& ANames) {
  TqvDkimHeaderFieldList header;
  header.Parse(0, ALines);
  header.ResetFieldCursor();
  std::string result;
  for (const std::string& name : ANames) {
    const int i = header.FindNextField(name);
    if (i >= 0) result += CanonicalizeField(header, i);
  }
  return result;
}

std::string TqvDkimCanonicalizer::CanonicalizeHeader(TqvStringList& ALines, const std::string& AName) {
  TqvStringList names;
  names.Add(AName);
  return CanonicalizeHeaders(ALines, names);
}

// ---------------------------------------------------------------------------------------------

namespace {
// The field's value as the message writes it: the rest of its first line after the name and
// the colon, then each continuation line (none for an invalid index).
std::vector<std::string_view> ValueLines(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) {
  std::vector<std::string_view> r;
  if (AFieldIndex < 0 || AFieldIndex >= AHeader.FieldCount()) return r;
  const TqvStringList& lines = *AHeader.Source();
  const int first = AHeader.GetFieldFirstLine(AFieldIndex);
  const int last = AHeader.GetFieldLastLine(AFieldIndex);
  const std::string_view line = lines[first];
  r.push_back(line.substr(std::min(line.size(), AHeader.FieldList()[AFieldIndex].Name.size() + 1)));
  for (int i = first + 1; i <= last; ++i) r.push_back(lines[i]);
  return r;
}
}  // namespace

std::string TqvDkimSimpleCanonicalizer::CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) {
  std::string result;
  for (std::string_view piece : ValueLines(AHeader, AFieldIndex)) {
    result += piece;
    result += "\r\n";
  }
  return result;
}

size_t TqvDkimSimpleCanonicalizer::CanonicalizeBodyLineTo(const std::string& ALine, uint8_t* AOut) {
  std::memcpy(AOut, ALine.data(), ALine.size());
  return ALine.size();
}

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeBodyLine(const std::string& ALine) {
  std::string r;
  detail::AppendCompressedWhiteSpace(r, ALine);
  return r;
}

bool TqvDkimRelaxedCanonicalizer::IsEmptyBodyLine(const std::string& ALine) {
  for (char c : ALine)
    if (!IsWsp(c)) return false;
  return true;
}

size_t TqvDkimRelaxedCanonicalizer::CanonicalizeBodyLineTo(const std::string& ALine, uint8_t* AOut) {
  // Runs of white space become one blank, a run at the end goes. A blank is due before a
  // character exactly when the character before it was white space, so the loop needs no
  // branch: each step writes the blank and the character, and moves on over what counts.
  static constexpr auto Wsp = [] {
    std::array<uint8_t, 256> t{};
    t[' '] = t['\t'] = t['\r'] = t['\n'] = 1;
    return t;
  }();
  const auto* p = reinterpret_cast<const uint8_t*>(ALine.data());
  const auto* const end = p + ALine.size();
  uint8_t* out = AOut;
  unsigned previous = 0;
  for (; p < end; ++p) {
    const unsigned ws = Wsp[*p];
    *out = ' ';
    out += previous & (ws ^ 1u);
    *out = *p;
    out += ws ^ 1u;
    previous = ws;
  }
  return static_cast<size_t>(out - AOut);
}

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeHeaderName(const std::string& AName) {
  return LowerCase(Trim(AName));
}

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) {
  const std::vector<std::string_view> pieces = ValueLines(AHeader, AFieldIndex);
  if (pieces.empty()) return {};
  // The lines carry no line ends, so joining them unfolds the field.
  std::string unfolded;
  for (std::string_view piece : pieces) unfolded += piece;
  std::string_view v = unfolded;
  while (!v.empty() && IsWsp(v.front())) v.remove_prefix(1);
  std::string result;
  result.reserve(v.size() + 2);
  detail::AppendCompressedWhiteSpace(result, v);
  result += "\r\n";
  return result;
}

}  // namespace qv
