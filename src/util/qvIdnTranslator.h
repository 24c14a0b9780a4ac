#pragma once
/// \file
/// International domain names and address parts in their ASCII form (Punycode, RFC 3492).

#include <string>
#include <string_view>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Raised for a label that cannot be converted.
class EqvIdnError : public EqvException {
public:
  using EqvException::EqvException;
};

/// Punycode conversion of labels and domains. Text is UTF-8; Punycode runs over the label's
/// Unicode code points, with no case mapping or other preparation. Stateless.
class TqvIdnTranslator {
public:
  TqvIdnTranslator() = delete;

  /// Every byte is below 128 (true for an empty text).
  static bool IsAscii(std::string_view AText);
  /// The label unchanged when it is ASCII, else "xn--" + its Punycode form. Raises EqvIdnError
  /// "Bad input value for the IDN translator" for a label holding a control character or
  /// invalid UTF-8, and "Input value needs wider integers to translate" on overflow.
  static std::string ToAsciiLabel(const std::string& ALabel);
  /// The domain split at ".", each label converted with ToAsciiLabel, joined with "."; empty
  /// labels stay. Raises as ToAsciiLabel.
  static std::string ToAsciiDomain(const std::string& ADomain);
  /// Punycode encoding of code points (no prefix), as RFC 3492 section 6.3. Raises as
  /// ToAsciiLabel on overflow.
  static std::string PunycodeEncode(std::u32string_view ACodePoints);
  /// Punycode decoding (no prefix), as RFC 3492 section 6.2; raises EqvIdnError "Bad input
  /// value for the IDN translator" for malformed input.
  static std::u32string PunycodeDecode(std::string_view AText);
  /// The Unicode form of an "xn--" label (other labels unchanged). Raises as PunycodeDecode.
  static std::string ToUnicodeLabel(const std::string& ALabel);
};

}  // namespace qv
