#pragma once
/// \file
/// %XX encoding of bytes, the base of RFC 2231 parameter values and of URL encoding.

#include <string>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Escapes unsafe bytes as "%" and two upper-case hexadecimal digits, and decodes such escapes.
/// Descendants choose the unsafe bytes (IsUnsafeChar) and may map other characters
/// (EncodeChar/DecodeChar).
class TqvPercentEncoder : public TqvObject {
public:
  TqvPercentEncoder() = default;

  /// True: an existing "%XX" in the data is copied as it is instead of escaping its "%".
  bool PreserveEscapes() const { return FPreserveEscapes; }
  void SetPreserveEscapes(bool AValue) { FPreserveEscapes = AValue; }
  /// Extra characters that are always escaped.
  const std::string& UnsafeChars() const { return FUnsafeChars; }
  void SetUnsafeChars(const std::string& AValue) { FUnsafeChars = AValue; }

  /// Bytes in UnsafeChars, below 32 or above 126.
  virtual bool IsUnsafeChar(uint8_t AByte) const;
  virtual char DecodeChar(char AChar) const { return AChar; }
  virtual char EncodeChar(char AChar) const { return AChar; }
  /// "%XX" (either case) gives that byte; "%" not followed by two hexadecimal digits is kept as
  /// it is, except that an escape cut short by the end of the text is dropped; stops at NUL.
  virtual TqvByteArray DecodeBytes(const std::string& AText) const;
  virtual std::string EncodeBytes(const TqvByteArray& ABytes) const;
  /// AText as bytes in ACharSet, encoded; empty when there are no bytes.
  virtual std::string Encode(const std::string& AText, const std::string& ACharSet) const;
  /// AText decoded, the bytes read as text in ACharSet.
  virtual std::string Decode(const std::string& AText, const std::string& ACharSet) const;

private:
  bool FPreserveEscapes = false;
  std::string FUnsafeChars;
};

}  // namespace qv
