// The header field list on any block of lines, and its edits with any value: every line it
// writes is free of CR, LF and NUL and at most 998 octets long, a field added with a value (no
// line break) unfolds to that value, and a quoted parameter reads back as it was given.

#include <string>

#include "message/qvHeaderFieldList.h"
#include "platform/qvSysUtils.h"
#include "qvFuzz.h"

namespace {

void CheckWritten(const qv::TqvStringList& ALines, bool ALengths) {
  for (int i = 0; i < ALines.Count(); ++i) {
    QV_FUZZ_CHECK_MSG(!qvfuzz::HasLineBreakOrNul(ALines[i]), qvfuzz::Escaped(ALines[i]));
    QV_FUZZ_CHECK_MSG(!ALengths || ALines[i].size() <= static_cast<size_t>(qv::MaxHeaderLineLength),
                      std::to_string(ALines[i].size()) + " octets");
  }
}

std::string Token(qvfuzz::TInput& AIn, const char* APrefix) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string r = APrefix;
  for (unsigned n = AIn.Below(8); n > 0; --n) r += kChars[AIn.Below(sizeof kChars - 1)];
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qvfuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const unsigned width = in.Byte();
  const std::string name = Token(in, "X-");
  const std::string item = Token(in, "p");
  const std::string value = in.Text(4096);
  std::string block(in.RestText());

  // Reading any block (lines as a line reader gives them: no NUL, none too long, so that every
  // fault found below is one of the edits).
  for (char& c : block)
    if (c == '\0') c = ' ';
  qv::TqvStringList lines;
  lines.SetText(block);
  for (int i = 0; i < lines.Count(); ++i)
    if (lines[i].size() > static_cast<size_t>(qv::MaxHeaderLineLength))
      lines.SetStrings(i, lines[i].substr(0, static_cast<size_t>(qv::MaxHeaderLineLength)));
  qv::TqvHeaderFieldList list;
  list.SetCharsPerLine(mode & 1 ? static_cast<int>(width) : 0);
  const int end = list.Parse(0, lines);
  QV_FUZZ_CHECK(end >= 0 && end <= lines.Count());
  for (int i = 0; i < list.FieldCount(); ++i) {
    QV_FUZZ_CHECK(list.GetFieldFirstLine(i) <= list.GetFieldLastLine(i) && list.GetFieldLastLine(i) < end);
    const std::string v = list.GetFieldValue(i);
    int pos = 0, len = 0;
    std::string raw;
    list.FindFieldItem(v, item, pos, len, raw);
    QV_FUZZ_CHECK(pos >= 0 && len >= 0 && static_cast<size_t>(pos) + static_cast<size_t>(len) <= v.size() + 1);
    list.GetFieldItem(v, "");
    list.RemoveItem(v, item);
    list.ClearItemValue(v, item);
  }

  // Editing it. (A field of that name in the block may hold anything, an open quote too, and the
  // parameter is added to the first field of the name: it reads back only from a field of its own.)
  const bool fresh = list.GetFieldIndex(name) < 0;
  switch (mode >> 1 & 3) {
    case 0:
      list.AddField(name, value);
      break;
    case 1:
      list.AddFieldUnfolded(name, value);
      break;
    case 2:
      list.AddField(name, "v");
      list.AddQuotedFieldItem(name, item, value);
      break;
    default:
      if (list.FieldCount() > 0) {
        list.AddFieldItem(list.GetFieldName(0), item, value, (mode & 16) != 0);
        list.RemoveFieldItem(list.GetFieldName(0), item);
      }
      list.RemoveField(static_cast<int>(width) % (list.FieldCount() + 1));
      list.AddEndOfHeader();
      break;
  }
  CheckWritten(lines, true);

  const bool plain = !qvfuzz::HasLineBreakOrNul(value);
  const int index = list.GetFieldIndex(name);
  switch (mode >> 1 & 3) {
    case 0:
    case 1:
      if (plain && !qv::Trim(value).empty()) {
        // The block may hold a field of that name already: the one added is the last.
        int last = -1;
        for (int i = 0; i < list.FieldCount(); ++i)
          if (qv::SameText(list.GetFieldName(i), name)) last = i;
        QV_FUZZ_CHECK(index >= 0 && last >= index);
        QV_FUZZ_CHECK_MSG(list.GetUnfoldedValue(last) == value,
                          qvfuzz::Escaped(list.GetUnfoldedValue(last)) + " vs " + qvfuzz::Escaped(value));
      }
      break;
    case 2:
      if (plain && fresh && !qv::Trim(value).empty()) {
        QV_FUZZ_CHECK(index >= 0);
        const std::string got = list.GetFieldItem(list.GetFieldValue(index), item);
        QV_FUZZ_CHECK_MSG(got == value, qvfuzz::Escaped(got) + " vs " + qvfuzz::Escaped(value));
      }
      break;
    default:
      break;
  }
  if (plain) QV_FUZZ_CHECK(qv::UnquoteFieldValue(qv::QuoteFieldValue(value)) == value);
  return 0;
}
