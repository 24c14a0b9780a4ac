#pragma once
/// \file
/// Transfer encodings of Internet mail: quoted-printable, Base64, UUencode and the identity
/// encodings, stream to stream, with string and byte forms and the choice of a method from data.

#include <cstdint>
#include <string>

#include "platform/qvClasses.h"
#include "platform/qvObject.h"
#include "platform/qvStream.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A transfer encoding.
enum class TqvEncodeMethod : int { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };
using enum TqvEncodeMethod;

/// What Base64 decoding does at a character outside the alphabet.
enum class TqvEncodeErrorProcessing : int { epStop, epContinue };
using enum TqvEncodeErrorProcessing;

/// A failure of the encoder: message and ErrorCode (-1 unsupported method, -2 bad Base64 input).
class EqvEncoderError : public EqvException {
public:
  EqvEncoderError(std::string AMessage, int AErrorCode) : EqvException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

private:
  int FErrorCode;
};

/// Encodes and decodes streams, strings and byte arrays in the transfer encodings of mail.
///
/// Quoted-printable (RFC 2045 6.7) keeps CR LF pairs as line breaks, writes '=' and bytes
/// outside 33..126 (other than a space inside a line) as =XX, never leaves a space or TAB at the
/// end of a line, and inserts soft line breaks so that no line is longer than the effective
/// length. Decoding joins soft breaks, turns every line break into CR LF and drops blanks that
/// transport added at line ends. Base64 decoding skips blanks and line breaks; '=' ends a
/// quantum. UUencode writes no "begin"/"end" lines (those are the message's).
class TqvEncoder : public TqvComponent {
public:
  explicit TqvEncoder(TqvComponent* AOwner = nullptr);

  /// Requested encoded line length (76); adjusted per method (see EffectiveLineLength).
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  /// Method of Encode and Decode (cmBase64).
  TqvEncodeMethod EncodeMethod() const { return FEncodeMethod; }
  void SetEncodeMethod(TqvEncodeMethod AValue) { FEncodeMethod = AValue; }
  /// True: the encoder writes no line breaks of its own (False). Not for UUencode, which is
  /// always written in lines.
  bool SuppressCrlf() const { return FSuppressCrlf; }
  void SetSuppressCrlf(bool AValue) { FSuppressCrlf = AValue; }
  /// Bytes read per step when decoding Base64 (8192).
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  /// True: ESC counts as text when choosing a method (False).
  bool AllowESC() const { return FAllowESC; }
  void SetAllowESC(bool AValue) { FAllowESC = AValue; }
  /// Character set of text turned into bytes before encoding and of text made of decoded bytes.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  /// Base64 decoding at a character outside the alphabet: raise (epStop) or skip it (epContinue).
  TqvEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  void SetErrorProcessing(TqvEncodeErrorProcessing AValue) { FErrorProcessing = AValue; }
  TqvProgressEvent OnProgress() const { return FOnProgress; }
  void SetOnProgress(TqvProgressEvent AValue) { FOnProgress = std::move(AValue); }

  /// Encodes ASource from its position to its end and appends the result to ADestination.
  /// Raises EqvEncoderError "Unsupported format." (-1) for a method outside the five.
  void Encode(TqvStream& ASource, TqvStream& ADestination);
  /// The reverse of Encode. Raises EqvEncoderError -1 as Encode, and "Wrong symbols in source
  /// stream." (-2) for a character outside the Base64 alphabet under epStop.
  void Decode(TqvStream& ASource, TqvStream& ADestination);
  /// cmNone, cmQuotedPrintable or cmBase64 for the rest of AStream; its position is restored.
  TqvEncodeMethod GetPreferredEncoding(TqvStream& AStream);
  /// True when the last Base64 decode met characters outside the alphabet (epContinue).
  bool SkippedInvalid() const { return FStopped; }

  /// AText as bytes in CharSet, encoded.
  std::string EncodeString(const std::string& AText);
  /// The rest of AStream, encoded (the encoded bytes read as text in CharSet).
  std::string EncodeStreamToString(TqvStream& AStream);
  /// ACount bytes of ABytes from AIndex (all when negative; cut to the array), encoded.
  std::string EncodeBytes(const TqvByteArray& ABytes, int AIndex = 0, int ACount = -1);
  /// AText decoded into AStream.
  void DecodeToStream(const std::string& AText, TqvStream& AStream);
  /// AText decoded, the bytes read as text in CharSet.
  std::string DecodeString(const std::string& AText);
  TqvByteArray DecodeBytes(const std::string& AText);

  /// One-line forms with a temporary encoder (default properties, SuppressCrlf set).
  static std::string EncodeString(const std::string& AText, TqvEncodeMethod AMethod);
  static std::string EncodeBytes(const TqvByteArray& ABytes, TqvEncodeMethod AMethod);
  /// As EncodeBytes, with line breaks.
  static std::string EncodeBytesInLines(const TqvByteArray& ABytes, TqvEncodeMethod AMethod);
  static std::string DecodeString(const std::string& AText, TqvEncodeMethod AMethod);
  static TqvByteArray DecodeBytes(const std::string& AText, TqvEncodeMethod AMethod);

  /// The encoded line length a method uses for a requested length: quoted-printable 6..132
  /// (a soft break needs room), Base64 a multiple of 4 from 64 up, UUencode 3..132.
  static int EffectiveLineLength(TqvEncodeMethod AMethod, int ACharsPerLine);

protected:
  /// Raises OnProgress when it is assigned.
  virtual void DoProgress(int64_t AProceeded, int64_t ATotal);

private:
  void CheckMethod() const;
  void CopyStream(TqvStream& ASource, TqvStream& ADestination);
  void EncodeQuotedPrintable(TqvStream& ASource, TqvStream& ADestination);
  void DecodeQuotedPrintable(TqvStream& ASource, TqvStream& ADestination);
  void EncodeBase64(TqvStream& ASource, TqvStream& ADestination);
  void DecodeBase64(TqvStream& ASource, TqvStream& ADestination);
  void EncodeUU(TqvStream& ASource, TqvStream& ADestination);
  void DecodeUU(TqvStream& ASource, TqvStream& ADestination);

  int FCharsPerLine = 76;
  TqvEncodeMethod FEncodeMethod = cmBase64;
  bool FSuppressCrlf = false;
  int FBatchSize = 8192;
  bool FAllowESC = false;
  std::string FCharSet;
  TqvEncodeErrorProcessing FErrorProcessing = epStop;
  TqvProgressEvent FOnProgress;
  bool FStopped = false;
};

}  // namespace qv
