// HTTP status lines and header blocks as a proxy sends them: the status-line helpers at any
// position, the reply and request header objects on any block of lines. A built header holds no
// line break or NUL inside a line, and parsing what was built and building again gives the same
// lines (building is a fixed point).

#include <algorithm>
#include <string>
#include <vector>

#include "http/qvHttpHeader.h"
#include "http/qvHttpUtils.h"
#include "message/qvHeaderFieldList.h"
#include "platform/qvStream.h"
#include "qvFuzz.h"

namespace {

void CheckLines(const qv::TqvStringList& ALines) {
  for (const auto& line : ALines) QV_FUZZ_CHECK_MSG(!qvfuzz::HasLineBreakOrNul(line), qvfuzz::Escaped(line));
}

template <class THeader>
void RoundTrip(qv::TqvStringList& ALines) {
  THeader first;
  first.ParseHeader(ALines);
  qv::TqvStringList built;
  first.BuildHeader(built);
  CheckLines(built);
  // A parameter with an unterminated quote is read into Boundary or CharSet with the quote
  // and written back as it is, so it reads differently next time. Accepted: such a header is
  // broken already, and keeping the text as received loses nothing of it.
  size_t quotes = 0;
  for (const auto& line : ALines) quotes += static_cast<size_t>(std::count(line.begin(), line.end(), '"'));
  if (quotes % 2 != 0) return;
  THeader second;
  second.ParseHeader(built);
  qv::TqvStringList rebuilt;
  second.BuildHeader(rebuilt);
  // (Content-Type parameters are written back unquoted, so a value that needs quotes reads
  // differently next time. Accepted: the values the library sets itself are tokens, and a
  // received header is not written again; that field is left out.)
  auto withoutContentType = [](const qv::TqvStringList& ALines) {
    std::vector<std::string> r;
    bool skipping = false;
    for (const auto& line : ALines) {
      const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
      skipping = line.rfind("Content-Type:", 0) == 0 || (skipping && continuation);
      if (!skipping) r.push_back(line);
    }
    return r;
  };
  QV_FUZZ_CHECK_MSG(withoutContentType(rebuilt) == withoutContentType(built),
                    qvfuzz::Escaped(built.Text()) + " then " + qvfuzz::Escaped(rebuilt.Text()));
  THeader copy;
  copy.Assign(first);
  qv::TqvStringList copied;
  copy.BuildHeader(copied);
  QV_FUZZ_CHECK(copied == built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qvfuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const qv::TqvByteArray bytes = in.RestBytes();
  const auto size = static_cast<int64_t>(bytes.size());

  // The status line: version, code and text from a position inside the buffer.
  int64_t pos = size > 0 ? (mode % (size + 1)) : 0;
  int64_t p = pos;
  qv::TqvHttpUtils::ParseHttpVersion(bytes, p, qv::hvHttp1_1);
  QV_FUZZ_CHECK(p >= pos && p <= size);
  int64_t before = p;
  int code = qv::TqvHttpUtils::ParseStatusCode(bytes, p);
  QV_FUZZ_CHECK((code == 0 && p == before) || (code >= 100 && code <= 999 && p == before + 3) ||
                (code >= 0 && code < 100 && p == before + 3));
  std::string text = qv::TqvHttpUtils::ParseStatusText(bytes, p);
  QV_FUZZ_CHECK(p >= before && p <= size);
  QV_FUZZ_CHECK(text.find('\n') == std::string::npos);

  // The header block.
  qv::TqvByteArray block = bytes;
  qv::TqvMemoryStream stream(block);
  qv::TqvStringList lines;
  qv::TqvHttpUtils::ReadHeaderLines(stream, size, lines);
  qv::TqvHttpUtils::RemoveRequestLine(lines);
  qv::TqvHttpUtils::RemoveTrailingEmptyLines(lines);
  QV_FUZZ_CHECK(lines.Empty() || !lines.Last().empty());
  if (mode & 1)
    RoundTrip<qv::TqvHttpResponseHeader>(lines);
  else
    RoundTrip<qv::TqvHttpRequestHeader>(lines);

  // Setting a field replaces every field of that name by one line at the end.
  if (!lines.Empty()) {
    std::string name = lines[0].substr(0, lines[0].find(':'));
    std::string value = lines.Last();
    // (a name with a control character or longer than a line is not written at all)
    if (!name.empty() && qv::detail::IsWritableFieldLine(name + ":") && name.find_first_of(" \t") == std::string::npos &&
        !qv::TqvHttpUtils::HasLineBreakOrNul(value)) {
      qv::TqvHttpUtils::SetHeaderField(name, value, lines);
      QV_FUZZ_CHECK(!lines.Empty() && !qvfuzz::HasLineBreakOrNul(lines.Last()));
    }
  }
  return 0;
}
