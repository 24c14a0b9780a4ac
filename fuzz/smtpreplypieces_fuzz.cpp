// The SMTP client's reply reader on any bytes a server may send, arriving in any pieces: the
// reply lines are the same however the bytes are cut (a CR LF or a multi-byte character cut
// between two reads included), no line holds a line break, text in UTF-8 is valid UTF-8, and
// the end of the reply and the agreement of its codes are found the same way.

#include <string>

#include "mail/qvCommandLines.h"
#include "platform/qvStringList.h"
#include "qvFuzz.h"
#include "util/qvTranslator.h"

namespace {

struct TRead {
  qv::TqvStringList Lines;
  bool Unfinished = false;
};

TRead Read(std::string_view ABytes, uint8_t ASeed, const std::string& ACharSet) {
  TRead r;
  qv::detail::TqvReplyAssembler a;
  size_t at = 0;
  for (size_t piece : qvfuzz::Pieces(ABytes.size(), ASeed)) {
    r.Unfinished = a.Add(r.Lines, ABytes.substr(at, piece), ACharSet);
    at += piece;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace qv::detail;
  qvfuzz::TInput in(AData, ASize);
  const uint8_t seed = in.Byte();
  static const char* const kCharSets[] = {"", "utf-8", "iso-8859-1", "shift_jis", "iso-2022-jp"};
  const std::string charSet = kCharSets[in.Below(5)];
  const std::string_view bytes = in.RestText();

  const TRead whole = Read(bytes, 0, charSet);
  const TRead pieces = Read(bytes, seed, charSet);
  QV_FUZZ_CHECK_MSG(pieces.Lines == whole.Lines,
                    qvfuzz::Escaped(pieces.Lines.Text()) + " vs " + qvfuzz::Escaped(whole.Lines.Text()));
  QV_FUZZ_CHECK(pieces.Unfinished == whole.Unfinished);
  for (const auto& line : whole.Lines) {
    QV_FUZZ_CHECK_MSG(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, qvfuzz::Escaped(line));
    if (charSet == "utf-8") QV_FUZZ_CHECK_MSG(qv::TqvTranslator::IsValidUtf8(line), qvfuzz::Escaped(line));
  }
  // Where the reply ends (the first line with a code) and whether its lines agree.
  for (int i = 0; i < whole.Lines.Count(); ++i) {
    const int32_t code = ParseSmtpResponseCode(whole.Lines[i]);
    QV_FUZZ_CHECK(code >= 0 && code <= 999);
    if (code == 0) continue;
    const bool consistent = IsConsistentSmtpReply(whole.Lines, 0, i);
    for (int k = 0; k < i && consistent; ++k) {
      const std::string& l = whole.Lines[k];
      if (l.size() >= 4 && l[3] == '-' && ParseSmtpResponseCode(l.substr(0, 3)) != 0)
        QV_FUZZ_CHECK_MSG(l.compare(0, 3, whole.Lines[i], 0, 3) == 0, qvfuzz::Escaped(l));
    }
    break;
  }
  IsResponseSizeAllowed(whole.Lines);
  ResponseText(whole.Lines);
  return 0;
}
