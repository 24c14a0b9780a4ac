#include "dkim/qvDkimCanonicalizer.h"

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

void TqvDkimCanonicalizer::AppendBodyLine(std::string& AResult, const std::string& ALine) {
  AResult += CanonicalizeBodyLine(ALine);
}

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
  TqvDkimHeaderFieldList header;
  const int headerEnd = header.Parse(0, ALines);
  const int first = headerEnd > 0 ? headerEnd + 1 : 0;
  const int count = ALines.Count();
  size_t size = 0;
  for (int i = first; i < count; ++i) size += ALines[i].size() + 2;
  std::string result;
  result.reserve(size);
  for (int i = first; i < count; ++i) {
    AppendBodyLine(result, ALines[i]);
    result += "\r\n";
  }
  // Only the run of CR LF at the end needs cutting: find where it starts without a copy.
  size_t end = result.size();
  while (end >= 2 && result[end - 2] == '\r' && result[end - 1] == '\n') end -= 2;
  if (end == 0) return EmptyBody();
  result.resize(end + 2);
  return result;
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

std::string TqvDkimSimpleCanonicalizer::CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) {
  if (AFieldIndex < 0 || AFieldIndex >= AHeader.FieldCount()) return {};
  const TqvStringList& lines = *AHeader.Source();
  const int first = AHeader.GetFieldFirstLine(AFieldIndex);
  const int last = AHeader.GetFieldLastLine(AFieldIndex);
  const std::string& line = lines[first];
  const size_t nameLength = AHeader.FieldList()[AFieldIndex].Name.size();
  std::string result = line.substr(std::min(line.size(), nameLength + 1));
  result += "\r\n";
  for (int i = first + 1; i <= last; ++i) {
    result += lines[i];
    result += "\r\n";
  }
  return result;
}

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeBodyLine(const std::string& ALine) {
  std::string r;
  AppendBodyLine(r, ALine);
  return r;
}

void TqvDkimRelaxedCanonicalizer::AppendBodyLine(std::string& AResult, const std::string& ALine) {
  detail::AppendCompressedWhiteSpace(AResult, ALine);
}

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeHeaderName(const std::string& AName) {
  return LowerCase(Trim(AName));
}

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) {
  if (AFieldIndex < 0 || AFieldIndex >= AHeader.FieldCount()) return {};
  const TqvStringList& lines = *AHeader.Source();
  const int first = AHeader.GetFieldFirstLine(AFieldIndex);
  const int last = AHeader.GetFieldLastLine(AFieldIndex);
  const std::string& line = lines[first];
  const size_t nameLength = AHeader.FieldList()[AFieldIndex].Name.size();
  std::string unfolded = line.substr(std::min(line.size(), nameLength + 1));
  for (int i = first + 1; i <= last; ++i) unfolded += lines[i];
  std::string_view v = unfolded;
  while (!v.empty() && IsWsp(v.front())) v.remove_prefix(1);
  std::string result;
  result.reserve(v.size() + 2);
  detail::AppendCompressedWhiteSpace(result, v);
  result += "\r\n";
  return result;
}

}  // namespace qv
