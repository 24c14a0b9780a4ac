// Character sets: any bytes decode to valid UTF-8 in every set, in one call or piece by piece
// with the same text; text the set can hold comes back from its bytes; the UTF-8 and UTF-16
// helpers agree with each other.

#include <string>

#include "util/qvTranslator.h"
#include "qvFuzz.h"

namespace {

const char* const kCharSets[] = {"utf-8",       "iso-8859-1", "iso-8859-2",   "windows-1250", "ibm866",
                                 "iso-8859-5",  "koi8-r",     "koi8-u",       "KOI8-WIN",     "WIN-KOI8",
                                 "windows-1251", "x-mac-cyrillic", "us-ascii", "shift_jis",   "iso-2022-jp",
                                 "utf-16le",    "gb18030",    "big5",         "euc-kr",       "utf-7"};
constexpr unsigned kCount = sizeof kCharSets / sizeof kCharSets[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using qv::TqvTranslator;
  qvfuzz::TInput in(AData, ASize);
  const std::string charSet = kCharSets[in.Below(kCount)];
  const uint8_t seed = in.Byte();
  const qv::TqvByteArray bytes = in.RestBytes();
  const std::string raw(in.RestText());

  // Bytes from outside -> text.
  const std::string text = TqvTranslator::GetString(bytes, charSet);
  if (!TqvTranslator::IsPassThrough(charSet))
    QV_FUZZ_CHECK_MSG(TqvTranslator::IsValidUtf8(text), charSet + ": " + qvfuzz::Escaped(text));
  qv::TqvTextDecoder decoder(charSet);
  std::string pieces;
  size_t at = 0;
  const auto cuts = qvfuzz::Pieces(raw.size(), seed);
  for (size_t i = 0; i < cuts.size(); ++i) {
    pieces += decoder.Decode(std::string_view(raw).substr(at, cuts[i]), i + 1 == cuts.size());
    at += cuts[i];
  }
  if (raw.empty()) pieces += decoder.Decode({}, true);
  QV_FUZZ_CHECK_MSG(pieces == text, charSet + ": " + qvfuzz::Escaped(pieces) + " vs " + qvfuzz::Escaped(text));
  const int index = static_cast<int>(seed % (bytes.size() + 1));
  TqvTranslator::GetString(bytes, index, static_cast<int>(bytes.size()), charSet);

  // A decoded text without replacement characters encodes back to the same bytes in the
  // single-byte sets.
  const bool singleByte = in.RestSize() > 0 && std::string(charSet).find("8859") != std::string::npos;
  if (singleByte && text.find("\xEF\xBF\xBD") == std::string::npos)
    QV_FUZZ_CHECK_MSG(TqvTranslator::GetBytes(text, charSet) == bytes, charSet);

  // Text -> bytes: what the set can hold comes back.
  if (TqvTranslator::IsValidUtf8(raw)) {
    const qv::TqvByteArray encoded = TqvTranslator::GetBytes(raw, charSet);
    QV_FUZZ_CHECK(TqvTranslator::GetByteCount(raw, charSet) == static_cast<int>(encoded.size()));
    // (Not for the 7-bit sets with shift sequences, where ASCII text can read as a shift.
    // Nor for Shift_JIS, whose 0x5C and 0x7E read as YEN SIGN and OVERLINE.)
    const bool shifts = charSet == "iso-2022-jp" || charSet == "utf-7" || charSet == "shift_jis";
    if (!shifts && TqvTranslator::CanEncode(raw, charSet) && !TqvTranslator::IsPassThrough(charSet))
      QV_FUZZ_CHECK_MSG(TqvTranslator::GetString(encoded, charSet) == raw, charSet + ": " + qvfuzz::Escaped(raw));
    QV_FUZZ_CHECK(TqvTranslator::WideToAnsi(TqvTranslator::AnsiToWide(raw)) == raw);
    QV_FUZZ_CHECK(TqvTranslator::CodePointsToUtf8(TqvTranslator::Utf8ToCodePoints(raw)) == raw);
  }

  // The UTF-8 helpers on any bytes.
  const std::u32string points = TqvTranslator::Utf8ToCodePoints(raw);
  const std::string clean = TqvTranslator::CodePointsToUtf8(points);
  QV_FUZZ_CHECK(TqvTranslator::IsValidUtf8(clean));
  QV_FUZZ_CHECK(TqvTranslator::WideToAnsi(TqvTranslator::AnsiToWide(raw)) == clean);
  QV_FUZZ_CHECK(TqvTranslator::GetString(bytes, "utf-8") == clean);
  size_t pos = 0, steps = 0;
  while (pos < raw.size()) {
    const size_t before = pos;
    TqvTranslator::DecodeUtf8At(raw, pos);
    QV_FUZZ_CHECK(pos > before && pos <= raw.size());
    ++steps;
  }
  QV_FUZZ_CHECK(steps == points.size());
  return 0;
}
