#include "platform/qvLineBlock.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/qvStream.h"
#include "platform/qvStringList.h"
#include "platform/qvSysUtils.h"

namespace qv {

void TqvLineBlock::CheckIndex(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError(Format("List index out of bounds (%d)", AIndex));
}

std::string_view TqvLineBlock::Line(int AIndex) const {
  CheckIndex(AIndex);
  return LineAt(static_cast<size_t>(AIndex));
}

std::string_view TqvLineBlock::Last() const {
  if (Empty()) throw EqvListError("List index out of bounds (-1)");
  return LineAt(FStarts.size() - 2);
}

void TqvLineBlock::Add(std::string_view ALine) {
  FText.append(ALine);
  FText.append("\r\n", 2);
  FStarts.push_back(FText.size());
}

void TqvLineBlock::AddText(std::string_view AText) {
  const char* p = AText.data();
  const char* end = p + AText.size();
  // Runs of lines that already end in CR LF are copied as they are, in one piece.
  const char* run = p;
  const size_t base = FText.size();
  std::vector<size_t>& starts = FStarts;
  size_t at = base;  // where the line starting at p lands in FText
  while (p < end) {
    const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!found) {
      // An unfinished last line: ended here.
      FText.append(run, static_cast<size_t>(end - run));
      FText.append("\r\n", 2);
      starts.push_back(FText.size());
      return;
    }
    const char* lf = static_cast<const char*>(found);
    if (lf > p && lf[-1] == '\r') {
      at += static_cast<size_t>(lf + 1 - p);
      starts.push_back(at);
    } else {
      FText.append(run, static_cast<size_t>(lf - run));
      FText.append("\r\n", 2);
      run = lf + 1;
      at = FText.size();
      starts.push_back(at);
    }
    p = lf + 1;
  }
  FText.append(run, static_cast<size_t>(end - run));
}

void TqvLineBlock::ReplaceLines(int AIndex, int ACount, const TqvStringList& ALines) {
  if (AIndex < 0 || AIndex > Count()) throw EqvListError(Format("List index out of bounds (%d)", AIndex));
  if (ACount < 0 || ACount > Count() - AIndex)
    throw EqvListError(Format("List index out of bounds (%d)", AIndex + ACount));
  std::string lines = ALines.Text();
  const size_t from = FStarts[static_cast<size_t>(AIndex)];
  const size_t to = FStarts[static_cast<size_t>(AIndex + ACount)];
  FText.replace(from, to - from, lines);
  // The offsets of the new lines, then those after them moved by the change in size.
  std::vector<size_t> added;
  added.reserve(static_cast<size_t>(ALines.Count()));
  size_t at = from;
  for (const std::string& l : ALines) {
    at += l.size() + 2;
    added.push_back(at);
  }
  const auto first = FStarts.begin() + AIndex + 1;
  const auto last = FStarts.begin() + AIndex + ACount + 1;
  const auto next = FStarts.erase(first, last) - FStarts.begin();
  FStarts.insert(FStarts.begin() + next, added.begin(), added.end());
  const ptrdiff_t delta = static_cast<ptrdiff_t>(lines.size()) - static_cast<ptrdiff_t>(to - from);
  for (auto i = FStarts.begin() + next + static_cast<ptrdiff_t>(added.size()); i != FStarts.end(); ++i)
    *i = static_cast<size_t>(static_cast<ptrdiff_t>(*i) + delta);
}

void TqvLineBlock::Clear() {
  FText.clear();
  FStarts.assign(1, 0);
}

void TqvLineBlock::Reserve(size_t ABytes, size_t ALines) {
  FText.reserve(ABytes);
  FStarts.reserve(ALines + 1);
}

namespace {
// The lines [AFrom, ATo) of a block of ACount lines that AIndex and ACount ask for.
void ClipRange(int AIndex, int ACount, int ALines, int& AFrom, int& ATo) {
  AFrom = std::clamp(AIndex, 0, ALines);
  ATo = ACount < 0 ? ALines : static_cast<int>(std::min<int64_t>(int64_t{AFrom} + ACount, ALines));
}
}  // namespace

std::string_view TqvLineBlock::Text(int AIndex, int ACount) const {
  int from = 0, to = 0;
  ClipRange(AIndex, ACount, Count(), from, to);
  const size_t a = FStarts[static_cast<size_t>(from)];
  return std::string_view(FText).substr(a, FStarts[static_cast<size_t>(to)] - a);
}

void TqvLineBlock::SaveToStream(TqvStream& AStream) const {
  if (!FText.empty()) AStream.WriteBuffer(FText.data(), static_cast<int64_t>(FText.size()));
}

void TqvLineBlock::SaveToFile(const std::string& AFileName) const {
  TqvFileStream f(AFileName, fmCreate);
  SaveToStream(f);
}

int TqvLineBlock::IndexOf(std::string_view ALine) const {
  for (size_t i = 0; i + 1 < FStarts.size(); ++i)
    if (LineAt(i) == ALine) return static_cast<int>(i);
  return -1;
}

void TqvLineBlock::AssignTo(TqvStringList& ALines, int AIndex, int ACount) const {
  int from = 0, to = 0;
  ClipRange(AIndex, ACount, Count(), from, to);
  ALines.BeginUpdate();
  try {
    ALines.Clear();
    std::string line;  // one buffer for the copies: each line costs only its own string
    for (int i = from; i < to; ++i) {
      line.assign(LineAt(static_cast<size_t>(i)));
      ALines.Add(line);
    }
  } catch (...) {
    ALines.EndUpdate();
    throw;
  }
  ALines.EndUpdate();
}

void TqvLineBlock::Assign(const TqvStringList& ALines) {
  size_t n = 0;
  for (const std::string& l : ALines) n += l.size() + 2;
  Clear();
  Reserve(n, static_cast<size_t>(ALines.Count()));
  for (const std::string& l : ALines) Add(l);
}

}  // namespace qv
