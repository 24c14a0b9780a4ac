#pragma once
/// \file
/// Character-set translation between UTF-8 text and the bytes of named character sets.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Converts text (UTF-8) to the bytes of a named character set and back, by Unicode code point.
///
/// - "utf-8" (any case; also "utf8"): valid text is copied; invalid UTF-8 bytes decode to
///   U+FFFD, one per maximal invalid subsequence, never consuming the byte that follows.
/// - Built-in sets: ISO-8859-1 and Latin1 (both as windows-1252, their superset; its five
///   unassigned bytes decode to the C1 controls of the same value), ISO-8859-2, Windows-1250,
///   ibm866, ISO-8859-5, koi8-r, koi8-u, KOI8-WIN, WIN-KOI8, Windows-1251, x-mac-cyrillic.
/// - Any other name the system's iconv knows converts through iconv.
/// - The empty name, "us-ascii", "ascii" and names nobody knows pass the bytes through.
/// - GetBytes writes '?' for a character the set cannot hold; GetString decodes a byte the set
///   does not define to U+FFFD. CanEncode tells beforehand whether text survives.
/// Pure functions over constant data; safe from any thread. Raises nothing of its own.
class TqvTranslator {
public:
  TqvTranslator() = delete;

  /// Number of bytes GetBytes produces.
  static int GetByteCount(const std::string& AText, const std::string& ACharSet);
  static TqvByteArray GetBytes(const std::string& AText, const std::string& ACharSet);
  /// The text's bytes as they are.
  static TqvByteArray GetBytes(const std::string& AText);
  /// Decodes up to ACount bytes from the 0-based AIndex (cut to the array); empty when
  /// ACount <= 0 or AIndex is outside the array.
  static std::string GetString(const TqvByteArray& ABytes, int AIndex, int ACount, const std::string& ACharSet);
  static std::string GetString(const TqvByteArray& ABytes, const std::string& ACharSet = {});
  /// Text -> bytes of ACharSet held in a string; and back (bytes held in a string -> text).
  static std::string TranslateTo(const std::string& ACharSet, const std::string& AText);
  static std::string TranslateFrom(const std::string& ACharSet, const std::string& ABytes);
  /// True when every character of AText has a byte form in ACharSet (always true for
  /// pass-through names and UTF-8 on valid text).
  static bool CanEncode(const std::string& AText, const std::string& ACharSet);
  /// True when ACharSet is UTF-8, a built-in set or a name iconv knows.
  static bool IsKnownCharSet(const std::string& ACharSet);
  /// True when ACharSet passes bytes through unchanged.
  static bool IsPassThrough(const std::string& ACharSet);

  /// UTF-8 text -> UTF-16 (surrogate pairs for code points above U+FFFF; invalid bytes become
  /// U+FFFD; NUL is an ordinary character).
  static std::u16string AnsiToWide(std::string_view AText);
  /// UTF-16 -> UTF-8 text (an unpaired surrogate becomes U+FFFD).
  static std::string WideToAnsi(std::u16string_view AText);
  /// UTF-16 -> UTF-8 bytes; the same conversion as WideToAnsi.
  static std::string Utf8Encode(std::u16string_view AText);
  /// UTF-8 bytes -> UTF-16; the same conversion as AnsiToWide.
  static std::u16string Utf8Decode(std::string_view AText);

  /// UTF-8 text -> code points (invalid bytes as U+FFFD), and back (surrogates and values above
  /// U+10FFFF become U+FFFD).
  static std::u32string Utf8ToCodePoints(std::string_view AText);
  static std::string CodePointsToUtf8(std::u32string_view ACodePoints);
  /// True when AText is well-formed UTF-8 (no surrogates, no overlong forms).
  static bool IsValidUtf8(std::string_view AText);
  /// Appends the UTF-8 form of ACodePoint to AText (U+FFFD for a value that is no scalar).
  static void AppendUtf8(std::string& AText, char32_t ACodePoint);
  /// Decodes one UTF-8 sequence at APos and advances APos past it; an invalid sequence yields
  /// U+FFFD and advances past its maximal invalid prefix only (at least one byte).
  static char32_t DecodeUtf8At(std::string_view AText, size_t& APos);
};

/// Decodes the bytes of a character set that arrive in pieces: a multi-byte sequence cut at
/// the end of a piece waits for the next piece, and the state of a stateful set carries over.
/// Decodes as TqvTranslator::GetString otherwise.
class TqvTextDecoder {
public:
  explicit TqvTextDecoder(const std::string& ACharSet);
  ~TqvTextDecoder();
  TqvTextDecoder(const TqvTextDecoder&) = delete;
  TqvTextDecoder& operator=(const TqvTextDecoder&) = delete;
  /// The text of ABytes and of what waited from earlier pieces. With AFinal, a sequence still
  /// cut short decodes to U+FFFD.
  std::string Decode(std::string_view ABytes, bool AFinal);

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace qv
