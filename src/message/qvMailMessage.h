#pragma once
// The mail message component and its bodies: text, HTML, attachments, inline images and
// nested multiparts, assembled into the lines of a MIME message and read back from them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message/qvEmailAddress.h"
#include "message/qvEncoder.h"
#include "message/qvMessageSink.h"
#include "message/qvMessageSigner.h"
#include "platform/qvClasses.h"
#include "platform/qvLineBlock.h"
#include "platform/qvStream.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvMailMessage;
class TqvMessageBodies;
class TqvMessageBody;
class TqvMailHeaderFieldList;

enum class TqvMessagePriority { mpLow, mpNormal, mpHigh };
using enum TqvMessagePriority;
enum class TqvMessageFormat { mfNone, mfMIME, mfUUencode };
using enum TqvMessageFormat;
enum class TqvMessageErrorProcessing { meExtractMaximumData, meIgnore, meStop };
using enum TqvMessageErrorProcessing;

/// Asks for the stream of an attachment's data (Sender, ABody, var AFileName, var AStream,
/// var AHandled). A supplied stream is owned by the message afterwards.
using TqvGetBodyStreamEvent = std::function<void(TqvObject* Sender, TqvMessageBody* ABody, std::string& AFileName,
                                                 std::unique_ptr<TqvStream>& AStream, bool& AHandled)>;
/// An attachment's data was stored (Sender, ABody, AFileName, AData).
using TqvAttachmentSavedEvent =
    std::function<void(TqvObject* Sender, TqvMessageBody* ABody, const std::string& AFileName, TqvStream& AData)>;
/// Decoded data was given to a body (Sender, ABody, AData).
using TqvBodyDataAddedEvent = std::function<void(TqvObject* Sender, TqvMessageBody* ABody, TqvStream& AData)>;
/// Progress while a body is encoded into lines (Sender, ABody, AProceed, ATotal).
using TqvBodyEncodingProgress =
    std::function<void(TqvObject* Sender, TqvMessageBody* ABody, int64_t AProceed, int64_t ATotal)>;

/// One part of a message. Every change of a body counts as a change of its message.
class TqvMessageBody : public TqvPersistent {
public:
  explicit TqvMessageBody(TqvMessageBodies* AOwner);
  ~TqvMessageBody() override;
  TqvMessageBody(const TqvMessageBody&) = delete;
  TqvMessageBody& operator=(const TqvMessageBody&) = delete;

  TqvMessageBodies* Owner() const { return FOwner; }
  /// The message of the list that holds this body (null when the list has none).
  TqvMailMessage* Message() const;

  const std::string& ContentType() const { return FContentType; }
  virtual void SetContentType(const std::string& AValue);
  /// The transfer encoding: the message's forced one for a single-part message, else this
  /// body's own; attachments of a UUencode message always cmUUEncode.
  virtual TqvEncodeMethod GetEncoding() const;
  TqvEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TqvEncodeMethod AValue);
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& AValue);
  /// Complete header lines written after the known fields.
  TqvStringList& ExtraFields() { return *FExtraFields; }
  const TqvStringList& KnownFields() const { return *FKnownFields; }
  /// The part's header lines as read.
  const TqvStringList& RawHeader() const { return *FRawHeader; }
  TqvEncoder& Encoder() { return *FEncoder; }

  int32_t EncodedSize() const { return FEncodedSize; }
  int32_t EncodedLines() const { return FEncodedLines; }
  int32_t DataStartLine() const { return FDataStartLine; }
  int32_t HeaderStartLine() const { return FHeaderStartLine; }

  /// A new memory stream with the encoded source (empty when there is none).
  std::unique_ptr<TqvMemoryStream> GetEncodedStream();
  /// Read side: gives the part's encoded data to the body, which decodes and stores it.
  void AddData(TqvStream& AData, int ALineCount);
  void Assign(const TqvPersistent& ASource) override;
  virtual void Clear();

  // Overridable steps of writing and reading a part.
  virtual bool KeepsEncodedSize() const { return true; }
  virtual void AddHeaderFields(TqvMailHeaderFieldList& AHeader);
  virtual void ReadHeaderFields(TqvMailHeaderFieldList& AHeader);
  /// The raw content, or null when there is none.
  virtual std::unique_ptr<TqvStream> GetSourceStream() = 0;
  /// Where decoded data goes, or null to drop it.
  virtual std::unique_ptr<TqvStream> GetDestinationStream() = 0;
  virtual void TrimDataEnd(TqvStream& AData);
  /// Read side: a look at the part's data before its destination is asked for.
  virtual void InspectData(TqvStream&) {}
  virtual void SetData(TqvStream& AData);
  virtual void DecodeData(TqvStream& ASource, TqvStream& ADestination);
  virtual void EncodeData(TqvStream& ASource, TqvStream& ADestination);
  virtual void DetermineEncoding();
  /// Writes the body's encoded data to ASink as lines (and the UUencode begin/end lines),
  /// reading the source piece by piece: the encoded data never exists whole in memory.
  virtual void WriteData(TqvMessageSink& ASink);
  /// The size of the source in bytes, as far as it is known without reading it (-1 when not).
  virtual int64_t SourceSizeHint();
  /// Opens the source for sending and chooses the transfer encoding from its bytes; the
  /// header and data written until FinishSend use that choice.
  virtual void PrepareSend();
  void FinishSend();

  void SetFigures(int32_t AHeaderStart, int32_t ADataStart) {
    FHeaderStartLine = AHeaderStart;
    FDataStartLine = ADataStart;
  }
  void ShiftFigures(int32_t ADelta) {
    FHeaderStartLine += ADelta;
    FDataStartLine += ADelta;
  }
  TqvStringList& MutableRawHeader() { return *FRawHeader; }

protected:
  virtual void RegisterKnownFields(TqvStringList& AFields);
  void Changed();
  /// The encoding the data goes out in: for a body that chooses its own, decided from the
  /// bytes that are actually sent.
  TqvEncodeMethod SendEncoding(TqvStream* ASource);
  void InitBody();

  TqvMessageBodies* FOwner;
  std::string FContentType;
  TqvEncodeMethod FEncoding = cmNone;
  std::unique_ptr<TqvEncoder> FEncoder;
  std::string FContentDisposition;
  std::unique_ptr<TqvStringList> FExtraFields;
  std::unique_ptr<TqvStringList> FKnownFields;
  std::unique_ptr<TqvStringList> FRawHeader;
  int32_t FEncodedSize = 0;
  int32_t FEncodedLines = 0;
  int32_t FDataStartLine = 0;
  int32_t FHeaderStartLine = 0;
  // Set while the data of this body is being written: the encoding chosen from its bytes.
  TqvEncodeMethod FSendEncoding = cmNone;
  bool FSendEncodingSet = false;
  int FSendDepth = 0;
  std::unique_ptr<TqvStream> FSendSource;
  // Set while the encoding is chosen: a missing file gives no stream instead of an error.
  bool FTolerateMissing = false;
};

/// Plain text or HTML.
class TqvTextBody : public TqvMessageBody {
public:
  explicit TqvTextBody(TqvMessageBodies* AOwner);
  /// The text lines; a change re-chooses the encoding.
  TqvStringList& Strings() { return *FStrings; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);
  /// The character set the text goes out in: the body's (multipart) or the message's, and
  /// UTF-8 when that set cannot hold the text.
  std::string EffectiveCharSet() const;

  void Clear() override;
  void AddHeaderFields(TqvMailHeaderFieldList& AHeader) override;
  void ReadHeaderFields(TqvMailHeaderFieldList& AHeader) override;
  std::unique_ptr<TqvStream> GetSourceStream() override;
  std::unique_ptr<TqvStream> GetDestinationStream() override;
  int64_t SourceSizeHint() override;
  void TrimDataEnd(TqvStream& AData) override;
  void SetData(TqvStream& AData) override;
  void Assign(const TqvPersistent& ASource) override;

private:
  std::string DeclaredCharSet() const;
  std::unique_ptr<TqvStringList> FStrings;
  std::string FCharSet;
};

/// A file or stream attached to the message.
class TqvAttachmentBody : public TqvMessageBody {
public:
  explicit TqvAttachmentBody(TqvMessageBodies* AOwner);
  /// The path of the file to attach, or the safe base name read from a part.
  const std::string& FileName() const { return FFileName; }
  virtual void SetFileName(const std::string& AValue);
  /// The file name exactly as the part named it (read side; may hold path separators).
  const std::string& RawFileName() const { return FRawFileName; }
  /// Read side: keeps ARaw and makes FileName its safe base name.
  void SetRawFileName(const std::string& ARaw);
  const std::string& ContentID() const { return FContentID; }
  void SetContentID(const std::string& AValue);
  /// A name written in the header instead of the file's own name.
  const std::string& AttachmentName() const { return FAttachmentName; }
  void SetAttachmentName(const std::string& AValue);

  void Clear() override;
  void AddHeaderFields(TqvMailHeaderFieldList& AHeader) override;
  void ReadHeaderFields(TqvMailHeaderFieldList& AHeader) override;
  std::unique_ptr<TqvStream> GetSourceStream() override;
  std::unique_ptr<TqvStream> GetDestinationStream() override;
  void SetData(TqvStream& AData) override;
  void WriteData(TqvMessageSink& ASink) override;
  int64_t SourceSizeHint() override;
  void Assign(const TqvPersistent& ASource) override;

protected:
  void RegisterKnownFields(TqvStringList& AFields) override;
  /// A message/rfc822 part without a file name is named after the embedded message's Subject.
  void InspectData(TqvStream& AData) override;
  std::unique_ptr<TqvStream> OpenSource(bool ATolerateMissing);
  std::string FFileName;
  std::string FRawFileName;
  std::string FContentID;
  std::string FAttachmentName;
};

/// An inline image referred to by its Content-ID.
class TqvImageBody : public TqvAttachmentBody {
public:
  explicit TqvImageBody(TqvMessageBodies* AOwner);
  void SetFileName(const std::string& AValue) override;
  void Clear() override;
  void AddHeaderFields(TqvMailHeaderFieldList& AHeader) override;
  void ReadHeaderFields(TqvMailHeaderFieldList& AHeader) override;
};

/// A nested multipart container whose sub-parts are the bodies of PartMessage.
class TqvMultipartBody : public TqvMessageBody {
public:
  explicit TqvMultipartBody(TqvMessageBodies* AOwner);
  ~TqvMultipartBody() override;
  TqvMailMessage& PartMessage() { return *FPartMessage; }
  const std::string& ContentSubType() const { return FContentSubType; }
  void SetContentSubType(const std::string& AValue);

  void Clear() override;
  bool KeepsEncodedSize() const override { return false; }
  TqvEncodeMethod GetEncoding() const override { return cmNone; }
  void AddHeaderFields(TqvMailHeaderFieldList& AHeader) override;
  void ReadHeaderFields(TqvMailHeaderFieldList& AHeader) override;
  std::unique_ptr<TqvStream> GetSourceStream() override;
  std::unique_ptr<TqvStream> GetDestinationStream() override;
  void SetData(TqvStream& AData) override;
  void DetermineEncoding() override {}
  void WriteData(TqvMessageSink& ASink) override;
  int64_t SourceSizeHint() override;
  void PrepareSend() override {}
  void Assign(const TqvPersistent& ASource) override;

private:
  std::unique_ptr<TqvMailMessage> FPartMessage;
  std::string FContentSubType;
};

/// The ordered, owned bodies of a message.
class TqvMessageBodies : public TqvPersistent {
public:
  explicit TqvMessageBodies(TqvMailMessage* AMessage);
  ~TqvMessageBodies() override;
  TqvMessageBodies(const TqvMessageBodies&) = delete;
  TqvMessageBodies& operator=(const TqvMessageBodies&) = delete;

  TqvMailMessage* Message() const { return FMessage; }
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EqvListError out of range.
  TqvMessageBody* Items(int AIndex) const;
  TqvMessageBody* operator[](int AIndex) const { return Items(AIndex); }

  /// A text body with the lines of AText (split at CR, LF or CR LF).
  TqvTextBody* AddText(const std::string& AText);
  /// The same with ContentType "text/html".
  TqvTextBody* AddHtml(const std::string& AText);
  TqvAttachmentBody* AddAttachment(const std::string& AFileName);
  TqvImageBody* AddImage(const std::string& AFileName);
  TqvMultipartBody* AddMultipart();
  /// Adds a body that the caller created for this list.
  template <class T>
  T* Add() {
    auto body = std::make_unique<T>(this);
    T* p = body.get();
    Insert(std::move(body));
    return p;
  }
  void Delete(int AIndex);
  void Move(int AFrom, int ATo);
  void Clear();
  void Assign(const TqvPersistent& ASource) override;

private:
  void Insert(std::unique_ptr<TqvMessageBody> ABody);
  TqvMailMessage* FMessage;
  std::vector<std::unique_ptr<TqvMessageBody>> FItems;
};

/// One Internet mail message: addresses, subject, date and other header data, and its bodies.
/// GetMessageLines gives the RFC 5322 / MIME message packed in one block, GetMessageSource
/// the same lines as a string list.
class TqvMailMessage : public TqvComponent {
public:
  explicit TqvMailMessage(TqvComponent* AOwner = nullptr);
  ~TqvMailMessage() override;

  TqvMessageBodies& Bodies() { return *FBodies; }
  const std::string& Subject() const { return FSubject; }
  void SetSubject(const std::string& AValue);
  TqvEmailAddressItem& From() { return *FFrom; }
  TqvEmailAddressList& ToList() { return *FToList; }
  TqvEmailAddressList& CCList() { return *FCCList; }
  TqvEmailAddressList& BCCList() { return *FBCCList; }
  TqvMessagePriority Priority() const { return FPriority; }
  void SetPriority(TqvMessagePriority AValue);
  TqvDateTime Date() const { return FDate; }
  void SetDate(TqvDateTime AValue);
  const std::string& CharSet() const { return FCharSet; }
  /// "iso-2022-jp" (any case) also selects cm8Bit and AllowESC.
  void SetCharSet(const std::string& AValue);
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& AValue);
  const std::string& ContentSubType() const { return FContentSubType; }
  void SetContentSubType(const std::string& AValue);
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& AValue);
  TqvMessageFormat MessageFormat() const { return FMessageFormat; }
  void SetMessageFormat(TqvMessageFormat AValue);
  TqvEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TqvEncodeMethod AValue);
  TqvEncodeMethod HeaderEncoding() const { return FHeaderEncoding; }
  void SetHeaderEncoding(TqvEncodeMethod AValue);
  const std::string& MimeOLE() const { return FMimeOLE; }
  void SetMimeOLE(const std::string& AValue);
  const std::string& Mailer() const { return FMailer; }
  void SetMailer(const std::string& AValue);
  const std::string& ReplyTo() const { return FReplyTo; }
  void SetReplyTo(const std::string& AValue);
  TqvStringList& References() { return *FReferences; }
  TqvStringList& NewsGroups() { return *FNewsGroups; }
  TqvStringList& ExtraFields() { return *FExtraFields; }
  const std::string& ReadReceiptTo() const { return FReadReceiptTo; }
  void SetReadReceiptTo(const std::string& AValue);
  const std::string& MessageID() const { return FMessageID; }
  void SetMessageID(const std::string& AValue);
  const std::string& InReplyTo() const { return FInReplyTo; }
  void SetInReplyTo(const std::string& AValue);
  const std::string& ListUnsubscribe() const { return FListUnsubscribe; }
  void SetListUnsubscribe(const std::string& AValue);
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue);
  bool AllowESC() const { return FAllowESC; }
  void SetAllowESC(bool AValue);
  bool UseHeaderEncodingExtensions() const { return FUseHeaderEncodingExtensions; }
  void SetUseHeaderEncodingExtensions(bool AValue);
  TqvMessageErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  void SetErrorProcessing(TqvMessageErrorProcessing AValue);
  /// The multipart boundary of the last build (or as read).
  const std::string& Boundary() const { return FBoundary; }
  void SetBoundary(const std::string& AValue);

  TqvNotifyEvent OnChanged() const { return FOnChanged; }
  void SetOnChanged(TqvNotifyEvent AValue) { FOnChanged = std::move(AValue); }
  TqvGetBodyStreamEvent OnSaveAttachment() const { return FOnSaveAttachment; }
  void SetOnSaveAttachment(TqvGetBodyStreamEvent AValue) { FOnSaveAttachment = std::move(AValue); }
  TqvGetBodyStreamEvent OnLoadAttachment() const { return FOnLoadAttachment; }
  void SetOnLoadAttachment(TqvGetBodyStreamEvent AValue) { FOnLoadAttachment = std::move(AValue); }
  TqvAttachmentSavedEvent OnAttachmentSaved() const { return FOnAttachmentSaved; }
  void SetOnAttachmentSaved(TqvAttachmentSavedEvent AValue) { FOnAttachmentSaved = std::move(AValue); }
  TqvBodyDataAddedEvent OnDataAdded() const { return FOnDataAdded; }
  void SetOnDataAdded(TqvBodyDataAddedEvent AValue) { FOnDataAdded = std::move(AValue); }
  /// The signer (a DKIM component) that signs the source each time it is built; not owned,
  /// cleared when that component is destroyed.
  TqvMessageSigner* Dkim() const { return FDkim; }
  void SetDkim(TqvMessageSigner* AValue);
  TqvBodyEncodingProgress OnEncodingProgress() const { return FOnEncodingProgress; }
  void SetOnEncodingProgress(TqvBodyEncodingProgress AValue) { FOnEncodingProgress = std::move(AValue); }

  /// Replaces the bodies with text, HTML, attachment files and inline image files.
  void BuildMessage(const std::string& AText, const std::string& AHtml = {},
                    const std::vector<std::string>& AAttachments = {}, const std::vector<std::string>& AImages = {});
  /// Completes a header just before it is written (the sender's own fields).
  using TqvHeaderHook = std::function<void(TqvStringList& AHeader)>;
  /// The message as lines without line ends, built once and kept until the next change. A
  /// failure leaves no half-built cache behind. The list is made from GetMessageLines when it
  /// is first asked for (one string per line): a caller that only reads or writes the message
  /// out does better with GetMessageLines.
  const TqvStringList& GetMessageSource();
  /// The message's lines packed in one block (Text is the whole message with its CR LF), built
  /// once and kept until the next change, like GetMessageSource and together with it.
  const TqvLineBlock& GetMessageLines();
  /// Writes the message to ASink: the header lines (first handed to AHeaderHook, when given,
  /// which may change them), then the bodies, encoded piece by piece from their sources. The
  /// bytes are those of GetMessageSource's lines joined with CR LF, with the hook's changes;
  /// the cached lines are neither used nor dropped. Raises what reading a source, character
  /// conversion or encoding raises.
  void WriteMessage(TqvMessageSink& ASink, const TqvHeaderHook& AHeaderHook = {});
  /// Checks what writing the message needs from outside without encoding anything: the
  /// header can be built and every attachment source can be opened. Raises what building
  /// the source would raise for them (a missing attachment file, a character-set error).
  void CheckSource();
  /// About how many bytes WriteMessage produces (exact for Base64 bodies of known size),
  /// for progress reports.
  int64_t EstimatedSize();
  /// Reads a message from its lines (header, then bodies).
  void LoadFromLines(const TqvStringList& ALines);
  /// Resets to defaults but keeps CharSet, Encoding and HeaderEncoding.
  virtual void Clear();
  virtual void SetDefaults();
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  virtual bool IsMultipart() const;
  TqvEncodeMethod GetHeaderEncoding() const { return FHeaderEncoding != cmNone ? FHeaderEncoding : FEncoding; }
  /// True while bodies are being read back (encodings are then taken from the parts).
  bool Reading() const { return FReadingDepth > 0; }
  /// The nesting depth of this message inside multipart bodies (0 for a top-level message).
  int NestingLevel() const { return FNestingLevel; }
  void SetNestingLevel(int AValue) { FNestingLevel = AValue; }

  /// The deepest nesting of multipart parts that reading follows; deeper ones become opaque
  /// attachments.
  static constexpr int MaxNestingLevel = 16;

protected:
  friend class TqvMessageBody;
  friend class TqvAttachmentBody;
  friend class TqvMultipartBody;
  friend class TqvMessageBodies;
  // Hooks the bodies call (not for applications: the bodies are friends).
  virtual void Changed();
  virtual void DoSaveAttachment(TqvMessageBody* ABody, std::string& AFileName, std::unique_ptr<TqvStream>& AStream,
                                bool& AHandled);
  virtual void DoLoadAttachment(TqvMessageBody* ABody, std::string& AFileName, std::unique_ptr<TqvStream>& AStream,
                                bool& AHandled);
  virtual void DoAttachmentSaved(TqvMessageBody* ABody, const std::string& AFileName, TqvStream& AData);
  virtual void DoDataAdded(TqvMessageBody* ABody, TqvStream& AData);
  virtual void DoEncodingProgress(TqvMessageBody* ABody, int64_t AProceed, int64_t ATotal);
  /// A new random boundary for this message's parts.
  void GenerateBoundary();
  /// Writes the bodies with boundaries to ASink (used for nested multiparts too).
  void WriteBodies(TqvMessageSink& ASink);
  /// About how many bytes WriteBodies produces (see EstimatedSize).
  int64_t BodiesSizeHint();
  /// Reads the bodies from the lines after the header.
  void ParseBodies(const TqvStringList& ALines, int AStartLine);
  virtual void ParseContentType(TqvMailHeaderFieldList& AHeader);

  virtual TqvMessageBody* CreateBody(TqvMessageBodies& ABodies, const std::string& AContentType,
                                     const std::string& ADisposition);
  virtual TqvMessageBody* ParseSinglePartBody(TqvMessageBodies& ABodies);
  virtual TqvMessageBody* CreateUUAttachmentBody(TqvMessageBodies& ABodies, const std::string& AFileName);
  virtual void DoChanged();
  virtual void AddContentTypeFields(TqvMailHeaderFieldList& AHeader);
  void Notification(TqvComponent* AComponent, TqvOperation AOperation) override;

private:
  void BuildHeader(TqvStringList& ALines, int& ALinesFieldAt);
  std::string HeaderCharSet();
  void ParseMultipart(const TqvStringList& ALines, int AStartLine);
  void ParseSinglePart(const TqvStringList& ALines, int AStartLine);
  void RemoveEmptyTextBodies();

  std::unique_ptr<TqvMessageBodies> FBodies;
  std::string FSubject;
  std::unique_ptr<TqvEmailAddressItem> FFrom;
  std::unique_ptr<TqvEmailAddressList> FToList;
  std::unique_ptr<TqvEmailAddressList> FCCList;
  std::unique_ptr<TqvEmailAddressList> FBCCList;
  TqvMessagePriority FPriority = mpNormal;
  TqvDateTime FDate = 0;
  std::string FCharSet;
  std::string FContentType;
  std::string FContentSubType;
  std::string FContentDisposition;
  TqvMessageFormat FMessageFormat = mfNone;
  TqvEncodeMethod FEncoding = cmNone;
  TqvEncodeMethod FHeaderEncoding = cmNone;
  std::string FMimeOLE;
  std::string FMailer;
  std::string FReplyTo;
  std::unique_ptr<TqvStringList> FReferences;
  std::unique_ptr<TqvStringList> FNewsGroups;
  std::unique_ptr<TqvStringList> FExtraFields;
  std::string FReadReceiptTo;
  std::string FMessageID;
  std::string FInReplyTo;
  std::string FListUnsubscribe;
  int FCharsPerLine = 76;
  bool FAllowESC = false;
  bool FUseHeaderEncodingExtensions = false;
  TqvMessageErrorProcessing FErrorProcessing = meExtractMaximumData;
  TqvNotifyEvent FOnChanged;
  TqvGetBodyStreamEvent FOnSaveAttachment;
  TqvGetBodyStreamEvent FOnLoadAttachment;
  TqvAttachmentSavedEvent FOnAttachmentSaved;
  TqvBodyDataAddedEvent FOnDataAdded;
  TqvBodyEncodingProgress FOnEncodingProgress;
  // WriteMessage without the signer: what GetMessageSource builds before it signs.
  void WriteUnsignedMessage(TqvMessageSink& ASink, const TqvHeaderHook& AHeaderHook = {});
  TqvMessageSigner* FDkim = nullptr;

  std::string FBoundary;
  // The built message: the block, and the string list made from it when one is asked for.
  std::unique_ptr<TqvLineBlock> FSourceBlock;
  std::unique_ptr<TqvStringList> FSource;
  bool FSourceValid = false;
  bool FSourceListValid = false;
  int FUpdateCount = 0;
  int FReadingDepth = 0;
  int FNestingLevel = 0;
  bool FDestroying = false;
};

namespace detail {
/// A safe base name for a file name taken from a message: the part after the last "/" or
/// "\", without control characters, never empty, "." or "..".
std::string SafeAttachmentFileName(const std::string& AName);
/// The stored-file name cleaning: NUL " * / : < > ? \ | become "_", a final space or dot
/// goes, an empty result becomes "_".
std::string SanitizeFileName(const std::string& AName);
/// A boundary of "Mark=_" and 128 random bits in hexadecimal.
std::string RandomBoundary();
/// ACharSet when it is a name that may be written into a header (RFC 2978 mime-charset
/// characters only) or empty; "utf-8" otherwise.
std::string WritableCharSet(const std::string& ACharSet);
}  // namespace detail

}  // namespace qv
