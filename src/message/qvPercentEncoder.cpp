/*
 * Turns text into %XX escapes and back in two layers: Encode and Decode convert between text and
 * the bytes of a charset through TqvTranslator, while EncodeBytes and DecodeBytes deal with the
 * escapes alone. The byte loops call the virtual character hooks, so a descendant changes the
 * mapping without rewriting them. No call leaves state behind.
 */
#include "message/qvPercentEncoder.h"

#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"

namespace qv {

bool TqvPercentEncoder::IsUnsafeChar(uint8_t AByte) const {
  return AByte < 32 || AByte > 126 || FUnsafeChars.find(static_cast<char>(AByte)) != std::string::npos;
}

TqvByteArray TqvPercentEncoder::DecodeBytes(const std::string& AText) const {
  TqvByteArray result;
  result.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\0') break;
    if (c != '%') {
      result.push_back(static_cast<uint8_t>(DecodeChar(c)));
      continue;
    }
    // "ab%4" and "ab%" both decode to "ab". This test also keeps the read of AText[i + 2] below
    // inside the text.
    if (i + 1 >= AText.size() || (AsciiIsHexDigit(AText[i + 1]) && i + 2 >= AText.size())) break;  // cut short
    if (AsciiIsHexDigit(AText[i + 1]) && AsciiIsHexDigit(AText[i + 2])) {
      result.push_back(static_cast<uint8_t>(HexDigitValue(AText[i + 1]) << 4 | HexDigitValue(AText[i + 2])));
      i += 2;
    } else {
      result.push_back('%');
    }
  }
  return result;
}

std::string TqvPercentEncoder::EncodeBytes(const TqvByteArray& ABytes) const {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(ABytes.size() * 3);
  for (size_t i = 0; i < ABytes.size(); ++i) {
    const uint8_t b = ABytes[i];
    // Both digits must be present: the "%" of a trailing "%4" goes on to the unsafe test, which
    // escapes it only when "%" is among the unsafe characters.
    if (FPreserveEscapes && b == '%' && i + 2 < ABytes.size() && AsciiIsHexDigit(static_cast<char>(ABytes[i + 1])) &&
        AsciiIsHexDigit(static_cast<char>(ABytes[i + 2]))) {
      result.append(reinterpret_cast<const char*>(&ABytes[i]), 3);
      i += 2;
    } else if (IsUnsafeChar(b)) {
      result += '%';
      // High half first: byte 0xE9 gives "%E9".
      result += Hex[b >> 4];
      result += Hex[b & 15];
    } else {
      result += EncodeChar(static_cast<char>(b));
    }
  }
  return result;
}

std::string TqvPercentEncoder::Encode(const std::string& AText, const std::string& ACharSet) const {
  const TqvByteArray bytes = TqvTranslator::GetBytes(AText, ACharSet);
  return bytes.empty() ? std::string() : EncodeBytes(bytes);
}

std::string TqvPercentEncoder::Decode(const std::string& AText, const std::string& ACharSet) const {
  const TqvByteArray bytes = DecodeBytes(AText);
  if (bytes.empty()) return {};
  const std::string result = TqvTranslator::GetString(bytes, ACharSet);
  // an unknown or pass-through charset gives the bytes back: read them as UTF-8 then
  return TqvTranslator::IsValidUtf8(result) ? result : TqvTranslator::GetString(bytes, "utf-8");
}

}  // namespace qv
