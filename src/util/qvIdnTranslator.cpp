#include "util/qvIdnTranslator.h"

#include <cstdint>
#include <limits>

#include "util/qvTranslator.h"
#include "platform/qvStringList.h"
#include "platform/qvSysUtils.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

constexpr uint32_t Base = 36, TMin = 1, TMax = 26, Skew = 38, Damp = 700, InitialBias = 72, InitialN = 128;
constexpr char Delimiter = '-';
constexpr const char* AcePrefix = "xn--";
constexpr uint32_t MaxInt = std::numeric_limits<int32_t>::max();  // the 32-bit signed range

const char* const BadInput = "Bad input value for the IDN translator";
const char* const Overflow = "Input value needs wider integers to translate";

char EncodeDigit(uint32_t ADigit) {
  if (ADigit < 26) return static_cast<char>('a' + ADigit);
  if (ADigit < 36) return static_cast<char>('0' + ADigit - 26);
  throw EqvIdnError(BadInput);
}

int DecodeDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0' + 26;
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a';
  return -1;
}

uint32_t Adapt(uint32_t ADelta, uint32_t ANumPoints, bool AFirstTime) {
  ADelta = AFirstTime ? ADelta / Damp : ADelta / 2;
  ADelta += ADelta / ANumPoints;
  uint32_t k = 0;
  while (ADelta > ((Base - TMin) * TMax) / 2) {
    ADelta /= Base - TMin;
    k += Base;
  }
  return k + (Base - TMin + 1) * ADelta / (ADelta + Skew);
}

bool IsControl(char32_t C) { return C < 0x20 || (C >= 0x7F && C <= 0x9F); }

std::u32string LabelCodePoints(const std::string& ALabel) {
  if (!TqvTranslator::IsValidUtf8(ALabel)) throw EqvIdnError(BadInput);
  std::u32string cps = TqvTranslator::Utf8ToCodePoints(ALabel);
  for (char32_t c : cps)
    if (IsControl(c)) throw EqvIdnError(BadInput);
  return cps;
}

}  // namespace

bool TqvIdnTranslator::IsAscii(std::string_view AText) {
  for (char c : AText)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string TqvIdnTranslator::PunycodeEncode(std::u32string_view AInput) {
  std::string out;
  for (char32_t c : AInput)
    if (c < 0x80) out += static_cast<char>(c);
  const auto b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  if (b > 0) out += Delimiter;
  uint32_t n = InitialN, delta = 0, bias = InitialBias;
  const auto length = static_cast<uint32_t>(AInput.size());
  while (h < length) {
    uint32_t m = std::numeric_limits<uint32_t>::max();
    for (char32_t c : AInput)
      if (c >= n && c < m) m = c;
    if ((m - n) > (MaxInt - delta) / (h + 1)) throw EqvIdnError(Overflow);
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : AInput) {
      if (c < n) {
        if (++delta > MaxInt) throw EqvIdnError(Overflow);
      }
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = Base;; k += Base) {
          uint32_t t = k <= bias ? TMin : k >= bias + TMax ? TMax : k - bias;
          if (q < t) break;
          out += EncodeDigit(t + (q - t) % (Base - t));
          q = (q - t) / (Base - t);
        }
        out += EncodeDigit(q);
        bias = Adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    if (++delta > MaxInt) throw EqvIdnError(Overflow);
    ++n;
  }
  return out;
}

std::u32string TqvIdnTranslator::PunycodeDecode(std::string_view AText) {
  std::u32string out;
  size_t basic = AText.rfind(Delimiter);
  if (basic == std::string_view::npos) basic = 0;
  for (size_t j = 0; j < basic; ++j) {
    if (static_cast<unsigned char>(AText[j]) >= 0x80) throw EqvIdnError(BadInput);
    out += static_cast<char32_t>(AText[j]);
  }
  uint32_t n = InitialN, i = 0, bias = InitialBias;
  for (size_t in = basic > 0 ? basic + 1 : 0; in < AText.size();) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = Base;; k += Base) {
      if (in >= AText.size()) throw EqvIdnError(BadInput);
      int digit = DecodeDigit(AText[in++]);
      if (digit < 0) throw EqvIdnError(BadInput);
      auto d = static_cast<uint32_t>(digit);
      if (d > (MaxInt - i) / w) throw EqvIdnError(Overflow);
      i += d * w;
      uint32_t t = k <= bias ? TMin : k >= bias + TMax ? TMax : k - bias;
      if (d < t) break;
      if (w > MaxInt / (Base - t)) throw EqvIdnError(Overflow);
      w *= Base - t;
    }
    auto count = static_cast<uint32_t>(out.size() + 1);
    bias = Adapt(i - oldi, count, oldi == 0);
    if (i / count > MaxInt - n) throw EqvIdnError(Overflow);
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) throw EqvIdnError(BadInput);
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::string TqvIdnTranslator::ToAsciiLabel(const std::string& ALabel) {
  std::u32string cps = LabelCodePoints(ALabel);
  if (IsAscii(ALabel)) return ALabel;
  return AcePrefix + PunycodeEncode(cps);
}

std::string TqvIdnTranslator::ToUnicodeLabel(const std::string& ALabel) {
  if (ALabel.size() <= 4 || !StartsText(AcePrefix, ALabel)) return ALabel;
  return TqvTranslator::CodePointsToUtf8(PunycodeDecode(std::string_view(ALabel).substr(4)));
}

std::string TqvIdnTranslator::ToAsciiDomain(const std::string& ADomain) {
  // The splitter drops control characters between pieces, which would silently turn the
  // domain into another one: refuse them first.
  LabelCodePoints(ADomain);
  TqvStringList labels;
  SplitText(ADomain, labels, '.');
  std::string out;
  for (int i = 0; i < labels.Count(); ++i) {
    if (i) out += '.';
    out += ToAsciiLabel(labels[i]);
  }
  return out;
}

}  // namespace qv
