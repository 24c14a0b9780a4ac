#pragma once
/// \file
/// Mail header fields with RFC 2047 encoded words and RFC 2231 parameters, written and read.

#include <string>

#include "message/qvEmailAddress.h"
#include "message/qvEncoder.h"
#include "message/qvHeaderFieldList.h"
#include "message/qvPercentEncoder.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// The RFC 2231 value encoder: charset'language'%XX-value. Every byte outside RFC 2231
/// attribute-char is escaped, "%", "'" and "*" included, so values read back as given.
class TqvRfc2231HeaderEncoder : public TqvPercentEncoder {
public:
  /// Language and charset of the last extended value handled.
  const std::string& Language() const { return FLanguage; }
  const std::string& CharSet() const { return FCharSet; }

  bool IsUnsafeChar(uint8_t AByte) const override;
  /// Splits AText at its first two apostrophes into charset, language and value; False (and
  /// AValue = AText) without two apostrophes.
  virtual bool ParseExtendedValue(const std::string& AText, std::string& ACharSet, std::string& AValue,
                                  std::string& ALanguage) const;
  /// AResult := ACharSet + "'" + ALanguage + "'" + AValue.
  virtual void FormatExtendedValue(const std::string& AValue, const std::string& ACharSet, std::string& AResult,
                                   const std::string& ALanguage) const;
  /// AText as an extended value in ACharSet (UTF-8 when ACharSet passes bytes through, since our
  /// text is UTF-8 and an extended value must name its charset).
  std::string EncodeExtendedValue(const std::string& AText, const std::string& ACharSet,
                                  const std::string& ALanguage = {});
  /// The text of an extended value (AText unchanged when it is not one).
  std::string DecodeExtendedValue(const std::string& AText);

private:
  std::string FLanguage;
  std::string FCharSet;
};

/// "B"/"b": cmBase64, "Q"/"q": cmQuotedPrintable, anything else cmNone.
TqvEncodeMethod GetMethodByLetter(const std::string& ALetter);
/// AText as one encoded word in ACharSet. AMethod cmNone chooses (and is set to) the method:
/// none for plain printable ASCII, else quoted-printable or Base64. A text with a control
/// character is never left plain. Methods without a letter return AText as it is.
std::string EncodeWord(const std::string& AText, const std::string& ACharSet, TqvEncodeMethod& AMethod);
/// AText as encoded words of at most 75 characters (and at most AMaxLength when that leaves
/// room), joined with CR LF, each holding whole characters. Plain ASCII that fits AMaxLength is
/// returned as it is; longer plain text becomes quoted-printable words.
std::string EncodeText(const std::string& AText, const std::string& ACharSet, int AMaxLength, TqvEncodeMethod AMethod);
/// A full address with its display name encoded (phrase-safe Q, RFC 2047 5(3)) when needed;
/// lines joined with CR LF; the address itself is never cut.
std::string EncodeAddress(const std::string& AValue, const std::string& ACharSet, int AMaxLength,
                          TqvEncodeMethod AMethod);
/// AItemName (ending in "*") = an RFC 2231 value, split into AItemName0*, AItemName1*, ... parts
/// of at most AMaxLength characters (whole characters each), joined with ";" CR LF.
std::string EncodeExtendedParameter(const std::string& AItemName, const std::string& AValue, int AMaxLength,
                                    const std::string& ACharSet);
/// AText with its encoded words decoded; blanks between adjacent words dropped. Text with no
/// encoded word is read as ACharSet bytes unless it already is valid UTF-8.
std::string DecodeText(const std::string& AText, const std::string& ACharSet);
/// The data of one encoded word decoded with AMethod (cmNone: the bytes as they are) and read
/// as text in ACharSet. Raises EqvEncoderError for bad Base64.
std::string DecodeWord(const std::string& AText, const std::string& ACharSet, TqvEncodeMethod AMethod);

/// A header field list that writes and reads encoded words and RFC 2231 parameters.
class TqvMailHeaderFieldList : public TqvHeaderFieldList {
public:
  TqvMailHeaderFieldList(const std::string& ACharSet = "utf-8", int ACharsPerLine = 76,
                         TqvEncodeMethod AEncoding = cmNone);

  /// Character set of encoded words written, and default of text read.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  /// Method of encoded words; cmNone lets each text choose.
  TqvEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TqvEncodeMethod AValue) { FEncoding = AValue; }
  /// Set while an RFC 2231 parameter is being read.
  bool ExtendedItemMode() const { return FExtendedItemMode; }

  using TqvHeaderFieldList::GetFieldValue;
  /// "subject": the unfolded value as it is; other fields unfolded and trimmed, and in address
  /// fields a "," is put between a ">" and the continuation line that follows it.
  std::string GetFieldValue(int AFieldIndex) const override;

  /// From, Reply-To, Disposition-Notification-To: AValue with its name encoded. Nothing when blank.
  void AddAddressField(const std::string& AName, const std::string& AValue);
  /// From: one address taken from its item, its name encoded once. Nothing for an empty item.
  void AddAddressItemField(const std::string& AName, const TqvEmailAddressItem& AItem);
  /// To, Cc, Bcc: one address per line, separated by ",". Nothing for an empty list.
  void AddAddressListField(const std::string& AName, const TqvEmailAddressList& AList);
  /// Subject and other text fields. Nothing when AText is blank.
  void AddEncodedField(const std::string& AName, const std::string& AText);
  /// Adds a parameter to field AFieldName on new lines; an AItemName ending in "*" is written as
  /// RFC 2231, any other as a quoted string holding encoded words. No re-parse; HeaderEnd moves.
  /// Nothing when the field is missing or AValue is blank.
  void AddEncodedFieldItem(const std::string& AFieldName, const std::string& AItemName, const std::string& AValue);
  /// DecodeText(GetFieldValue(AName), CharSet). In address fields (From, To, Cc, ...) each
  /// display name is decoded on its own and quoted when it decodes to a separator, so that the
  /// result parses as the same addresses.
  std::string GetDecodedFieldValue(const std::string& AName) const;
  /// Parameter AItemName of the field value ASource, decoded: encoded words, or with a name
  /// ending in "*" an RFC 2231 value, whole or in numbered parts.
  std::string GetDecodedFieldItem(const std::string& ASource, const std::string& AItemName);

private:
  /// Inserts the CR LF separated AText as one field at HeaderEnd (TAB before every line but the
  /// first), then re-parses.
  void AddEncodedLines(const std::string& AText);

  std::string FCharSet;
  TqvEncodeMethod FEncoding;
  bool FExtendedItemMode = false;
};

}  // namespace qv
