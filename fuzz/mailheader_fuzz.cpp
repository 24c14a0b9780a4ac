// Mail header fields with encoded words (RFC 2047) and RFC 2231 parameters: any field text
// decodes to valid UTF-8; a subject, a quoted parameter and an extended parameter written from
// any text read back as that text, on lines free of CR, LF and NUL and at most 998 octets.

#include <string>

#include "message/qvMailHeader.h"
#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"
#include "qvFuzz.h"

namespace {

void CheckLines(const qv::TqvStringList& ALines) {
  for (const auto& line : ALines) {
    QV_FUZZ_CHECK_MSG(!qvfuzz::HasLineBreakOrNul(line), qvfuzz::Escaped(line));
    QV_FUZZ_CHECK_MSG(line.size() <= static_cast<size_t>(qv::MaxHeaderLineLength), std::to_string(line.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using qv::TqvTranslator;
  qvfuzz::TInput in(AData, ASize);
  static const char* const kCharSets[] = {"utf-8", "iso-8859-1", "koi8-r", "iso-8859-2", "windows-1251"};
  const std::string charSet = kCharSets[in.Below(5)];
  const uint8_t mode = in.Byte();
  const std::string text(in.RestText());

  // Reading: any text, encoded words or not, also as a field block.
  const std::string decoded = qv::DecodeText(text, charSet);
  QV_FUZZ_CHECK_MSG(TqvTranslator::IsValidUtf8(decoded), qvfuzz::Escaped(text));
  qv::TqvRfc2231HeaderEncoder rfc2231;
  rfc2231.DecodeExtendedValue(text);
  {
    qv::TqvStringList lines;
    lines.SetText(text);
    qv::TqvMailHeaderFieldList list(charSet);
    list.Parse(0, lines);
    for (int i = 0; i < list.FieldCount(); ++i) {
      const std::string v = list.GetFieldValue(i);
      list.GetDecodedFieldItem(v, "filename*");
      list.GetDecodedFieldItem(v, "name");
    }
  }

  // Percent escapes: any bytes come back (with "%" itself escaped), and an RFC 2231 value
  // written from UTF-8 text reads back as that text.
  {
    qv::TqvPercentEncoder percent;
    percent.SetUnsafeChars("%");
    const qv::TqvByteArray bytes(text.begin(), text.end());
    const std::string escaped = percent.EncodeBytes(bytes);
    for (unsigned char c : escaped) QV_FUZZ_CHECK(c >= 32 && c <= 126);
    QV_FUZZ_CHECK_MSG(percent.DecodeBytes(escaped) == bytes, qvfuzz::Escaped(escaped));
    if (TqvTranslator::IsValidUtf8(text)) {
      qv::TqvRfc2231HeaderEncoder value;
      const std::string extended = value.EncodeExtendedValue(text, "utf-8");
      QV_FUZZ_CHECK_MSG(value.DecodeExtendedValue(extended) == text, qvfuzz::Escaped(extended));
    }
  }

  // Writing: text that the charset holds, without line breaks, reads back.
  if (!TqvTranslator::IsValidUtf8(text) || qvfuzz::HasLineBreakOrNul(text) || qv::Trim(text).empty()) return 0;
  const bool holds = TqvTranslator::CanEncode(text, charSet);
  qv::TqvStringList lines;
  qv::TqvMailHeaderFieldList list(charSet, 40 + (mode & 63), static_cast<qv::TqvEncodeMethod>((mode >> 6) % 3));
  list.Parse(0, lines);
  list.AddEncodedField("Subject", text);
  list.AddField("Content-Disposition", "attachment");
  list.AddEncodedFieldItem("Content-Disposition", "filename*", text);
  list.AddEncodedFieldItem("Content-Disposition", "name", text);
  CheckLines(lines);
  if (!holds) return 0;
  const std::string subject = list.GetDecodedFieldValue("Subject");
  QV_FUZZ_CHECK_MSG(subject == text, qvfuzz::Escaped(subject) + " vs " + qvfuzz::Escaped(text) + " in " +
                                         qvfuzz::Escaped(lines.Text()));
  const std::string disposition = list.GetFieldValue("Content-Disposition");
  const std::string extended = list.GetDecodedFieldItem(disposition, "filename*");
  QV_FUZZ_CHECK_MSG(extended == text, qvfuzz::Escaped(extended) + " vs " + qvfuzz::Escaped(text) + " in " +
                                          qvfuzz::Escaped(lines.Text()));
  const std::string quoted = list.GetDecodedFieldItem(disposition, "name");
  QV_FUZZ_CHECK_MSG(quoted == text, qvfuzz::Escaped(quoted) + " vs " + qvfuzz::Escaped(text) + " in " +
                                        qvfuzz::Escaped(lines.Text()));
  return 0;
}
