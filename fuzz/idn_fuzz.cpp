// Punycode and IDN labels: decoding any text raises or gives code points that encode to a text
// decoding to the same code points; a domain's ASCII form is ASCII and its labels come back.

#include <string>

#include "util/qvIdnTranslator.h"
#include "util/qvTranslator.h"
#include "qvFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using qv::TqvIdnTranslator;
  const std::string text(reinterpret_cast<const char*>(AData), ASize);

  try {
    const std::u32string points = TqvIdnTranslator::PunycodeDecode(text);
    const std::string again = TqvIdnTranslator::PunycodeEncode(points);
    QV_FUZZ_CHECK(TqvIdnTranslator::IsAscii(again));
    QV_FUZZ_CHECK(TqvIdnTranslator::PunycodeDecode(again) == points);
  } catch (const qv::EqvIdnError&) {
  }

  try {
    const std::string ascii = TqvIdnTranslator::ToAsciiDomain(text);
    QV_FUZZ_CHECK(TqvIdnTranslator::IsAscii(ascii));
    size_t start = 0;
    for (;;) {
      size_t dot = text.find('.', start);
      const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      const std::string asciiLabel = TqvIdnTranslator::ToAsciiLabel(label);
      if (!TqvIdnTranslator::IsAscii(label))
        QV_FUZZ_CHECK_MSG(TqvIdnTranslator::ToUnicodeLabel(asciiLabel) == label, qvfuzz::Escaped(label));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  } catch (const qv::EqvIdnError&) {
  }
  try {
    TqvIdnTranslator::ToUnicodeLabel(text);
  } catch (const qv::EqvIdnError&) {
  }
  return 0;
}
