/*
 * Models an Internet mail message as header fields plus a list of body parts, and turns it into
 * message lines and back. For writing, the header is built first, then the bodies are encoded one
 * after another into a sink; the finished lines can be cached, with a string-list form beside
 * them, until Changed drops both. For reading, LoadFromLines parses the header, splits the rest at
 * boundary lines or uuencode blocks, and hands the lines of a part to its body object for
 * decoding. A multipart body owns a message object of its own, so nesting is recursion through the
 * same reader and writer. PrepareSend and FinishSend must bracket the writing of a body, because
 * they fix the encoding that both the header and the data use.
 */
#include "message/qvMailMessage.h"

#include <cmath>
#include <filesystem>

#include "message/qvMailHeader.h"
#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

// Header field names the message writes itself.
const char* const KnownMessageFields[] = {
    "Content-Type", "Content-Disposition", "Content-Transfer-Encoding", "From", "To", "Cc", "Bcc",
    "Subject", "Date", "Importance", "X-Priority", "X-MSMail-Priority", "X-MimeOLE", "X-Mailer", "Reply-To",
    "In-Reply-To", "Disposition-Notification-To", "Message-ID", "MIME-Version", "Newsgroups", "References"};

// Gives the Content-Transfer-Encoding value for a method. Methods without a MIME name, cmUUEncode
// among them, give an empty string, and the callers then write no field.
std::string EncodingName(TqvEncodeMethod AMethod) {
  switch (AMethod) {
    case cmNone: return "7bit";
    case cmQuotedPrintable: return "quoted-printable";
    case cmBase64: return "base64";
    case cm8Bit: return "8bit";
    default: return {};
  }
}

// Prefix test that ignores case, as media types and field values do: "Multipart/Mixed" starts with
// "multipart/". The size check comes first, so a text shorter than the prefix is simply no match.
bool StartsWithText(const std::string& AText, std::string_view APrefix) {
  return AText.size() >= APrefix.size() && SameText(std::string_view(AText).substr(0, APrefix.size()), APrefix);
}

// The file part of a path: after the last "/", "\" or ":".
// The name of a local file: everything after the last "/" (on this system "\\" and ":" are
// characters of a file name, as in "Q3 report: final.txt").
std::string FilePart(const std::string& APath) {
  size_t p = APath.rfind('/');
  return p == std::string::npos ? APath : APath.substr(p + 1);
}

uint32_t RandomBelow(uint32_t ALimit) {
  uint32_t v = 0;
  RandomBytes(&v, sizeof v);
  return v % ALimit;
}

// Lines of a text split at CR LF, CR or LF.
void SetTextLines(TqvStringList& AList, const std::string& AText) {
  // Clearing and adding are one update of the list. The list of a text body runs DetermineEncoding
  // on a change, which builds the whole source text, so a notification per line would make long
  // texts costly.
  AList.BeginUpdate();
  AList.Clear();
  AddTextStr(AList, AText, false);
  AList.EndUpdate();
}

std::string JoinLines(const TqvStringList& AList, const char* ASep) {
  std::string s;
  for (int i = 0; i < AList.Count(); ++i) {
    if (i > 0) s += ASep;
    s += AList[i];
  }
  return s;
}

// The index of the first empty line at or after AStart (the end of a header), or Count.
int HeaderEnd(const TqvStringList& ALines, int AStart) {
  for (int i = AStart; i < ALines.Count(); ++i)
    if (ALines[i].empty()) return i;
  return ALines.Count();
}

// A field's value before its parameters.
std::string MainValue(const std::string& AFieldValue) {
  return Trim(AFieldValue.substr(0, AFieldValue.find(';')));
}

// "type/subtype" of token characters (RFC 2045): a value with blanks or specials in it may
// hold what looks like its own parameters.
bool IsMediaType(const std::string& AValue) {
  // Exactly one "/" is required, with something on both sides: "text/html" passes, while "text",
  // "/html" and "a/b/c" do not. The count is tested before front() and back(), which must not be
  // called on an empty string.
  int slashes = 0;
  for (char c : AValue) {
    if (c == '/') ++slashes;
    else if (AsciiIsControl(c) || c == ' ' || static_cast<unsigned char>(c) >= 127 ||
             std::string_view("()<>@,;:\\\"[]?=").find(c) != std::string_view::npos)
      return false;
  }
  return slashes == 1 && AValue.front() != '/' && AValue.back() != '/';
}

// The media type of a Content-Type value: the part before its parameters. Senders that
// leave out the ";" ("text/html charset=utf-8") are read by the first word; any other value
// that is no media type is text (RFC 2045, 5.2), since kept as it stands it would carry its
// own text as parameters into every copy of the message. A multipart value is left to the
// readers of its boundary.
std::string MediaTypeOf(const std::string& AFieldValue) {
  // Three outcomes besides the plain one: "text/html charset=utf-8" has a blank, so its first word
  // "text/html" is taken; "text" has no "/" and becomes "text/plain"; an empty value stays empty,
  // which lets CreateBody tell a part without a type from one with a type.
  const std::string v = MainValue(AFieldValue);
  if (v.empty() || IsMediaType(v) || StartsWithText(v, "multipart/")) return v;
  std::string first = v.substr(0, v.find_first_of(" \t"));
  return IsMediaType(first) ? first : "text/plain";
}

// Counts a read in progress for as long as the object lives, also when parsing throws. It is a
// counter and not a flag because LoadFromLines holds one guard while ParseBodies takes a second;
// the inner one ending must not end the outer read.
class TqvReadingGuard {
public:
  explicit TqvReadingGuard(int& ADepth) : FDepth(ADepth) { ++FDepth; }
  ~TqvReadingGuard() { --FDepth; }
  TqvReadingGuard(const TqvReadingGuard&) = delete;
  TqvReadingGuard& operator=(const TqvReadingGuard&) = delete;

private:
  int& FDepth;
};

}  // namespace

namespace detail {

// Replaces characters that file systems reserve and keeps the rest, so "Q1/Q2: plan" becomes
// "Q1_Q2_ plan". One trailing blank or dot is dropped, and a name with nothing left becomes "_".
// The result is never empty.
std::string SanitizeFileName(const std::string& AName) {
  std::string s = AName;
  for (char& c : s)
    if (c == '\0' || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
        c == '|')
      c = '_';
  if (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "_" : s;
}

// Keeps what follows the last "/" or "\", drops control characters and trims the rest:
// "../../tmp/a.txt" gives "a.txt". A name that ends up empty, "." or ".." becomes "_", since those
// would name a directory or nothing. In contrast to SanitizeFileName, a separator cuts the name
// here instead of being replaced.
std::string SafeAttachmentFileName(const std::string& AName) {
  size_t sep = AName.find_last_of("/\\");
  std::string base = sep == std::string::npos ? AName : AName.substr(sep + 1);
  std::string s;
  for (char c : base) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    s.push_back(c);
  }
  s = Trim(s);
  if (s.empty() || s == "." || s == "..") return "_";
  return s;
}

// Gives the name back unchanged, or "utf-8" as soon as one character is outside the permitted set.
// An empty name passes the loop and stays empty, which EffectiveCharSet and AddContentTypeFields
// take to mean that no charset is declared.
std::string WritableCharSet(const std::string& ACharSet) {
  // A name from a received message goes into encoded words and charset parameters, so only
  // the characters of a charset name may pass.
  for (char c : ACharSet)
    if (!AsciiIsAlnum(c) && std::string_view("!#$%&'+-^_`{}~").find(c) == std::string_view::npos) return "utf-8";
  return ACharSet;
}

// Makes "Mark=_" followed by two hex digits for each of 16 random bytes, 38 characters in all; a
// byte 0xA7 gives "a7". The sequence "=_" cannot occur in quoted-printable or Base64 output, so
// encoded data cannot contain the boundary. The "=" is also why the parameter must be written
// quoted.
std::string RandomBoundary() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  static const char hex[] = "0123456789abcdef";
  std::string s = "Mark=_";
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// TqvMessageBody

TqvMessageBody::TqvMessageBody(TqvMessageBodies* AOwner) : FOwner(AOwner) { InitBody(); }

TqvMessageBody::~TqvMessageBody() = default;

// Runs from the base constructor, so the virtual RegisterKnownFields reached here is the one of
// this class; a derived class with more fields has to register them again in its own constructor.
// The two callbacks capture this and look the message up on each call, which copes with a body
// that has no owner.
void TqvMessageBody::InitBody() {
  FEncoder = std::make_unique<TqvEncoder>();
  FEncoder->SetSuppressCrlf(false);
  FEncoder->SetOnProgress([this](TqvObject*, int64_t AProceed, int64_t ATotal) {
    if (TqvMailMessage* m = Message()) m->DoEncodingProgress(this, AProceed, ATotal);
  });
  FExtraFields = std::make_unique<TqvStringList>();
  FExtraFields->SetOnChange([this](TqvObject*) { Changed(); });
  FKnownFields = std::make_unique<TqvStringList>();
  RegisterKnownFields(*FKnownFields);
  FRawHeader = std::make_unique<TqvStringList>();
}

TqvMailMessage* TqvMessageBody::Message() const { return FOwner ? FOwner->Message() : nullptr; }

void TqvMessageBody::Changed() {
  if (TqvMailMessage* m = Message()) m->Changed();
}

void TqvMessageBody::RegisterKnownFields(TqvStringList& AFields) {
  AFields.Clear();
  AFields.Add("Content-Type");
  AFields.Add("Content-Transfer-Encoding");
  AFields.Add("Content-Disposition");
}

void TqvMessageBody::SetContentType(const std::string& AValue) {
  StoreProperty(FContentType, AValue, [this] { Changed(); });
}

void TqvMessageBody::SetEncoding(TqvEncodeMethod AValue) {
  StoreProperty(FEncoding, AValue, [this] { Changed(); });
}

void TqvMessageBody::SetContentDisposition(const std::string& AValue) {
  StoreProperty(FContentDisposition, AValue, [this] { Changed(); });
}

// The encoding is looked up in three places. Between PrepareSend and FinishSend the settled value
// wins, so header and data agree. Otherwise, a message that is not multipart imposes its own
// encoding if it has one: with cmBase64 on the message, a sole body set to cmQuotedPrintable is
// written as Base64. Failing both, the body's own value counts.
TqvEncodeMethod TqvMessageBody::GetEncoding() const {
  if (FSendEncodingSet) return FSendEncoding;
  TqvMailMessage* m = Message();
  if (m && !m->IsMultipart() && m->Encoding() != cmNone) return m->Encoding();
  return FEncoding;
}

// Examines the data only when no encoding has been set; a null source leaves cmNone. The ESC and
// line length settings given to the encoder are the same as in EncodeData, so the choice is made
// under the conditions that the later encoding works with.
TqvEncodeMethod TqvMessageBody::SendEncoding(TqvStream* ASource) {
  TqvEncodeMethod e = GetEncoding();
  if (e != cmNone || ASource == nullptr) return e;
  TqvMailMessage* m = Message();
  FEncoder->SetAllowESC(m ? m->AllowESC() : false);
  FEncoder->SetCharsPerLine(m ? m->CharsPerLine() : 76);
  return FEncoder->GetPreferredEncoding(*ASource);
}

// Resets the state shared by the body kinds. Derived classes call this first and then set their
// own defaults, because the content type is left empty here. The encoding starts from the
// message's one, not from cmNone.
void TqvMessageBody::Clear() {
  FExtraFields->Clear();
  FContentType.clear();
  TqvMailMessage* m = Message();
  FEncoding = m ? m->Encoding() : cmNone;
  FContentDisposition.clear();
  FRawHeader->Clear();
  FEncodedSize = FEncodedLines = FDataStartLine = FHeaderStartLine = 0;
  Changed();
}

void TqvMessageBody::Assign(const TqvPersistent& ASource) {
  const auto* src = dynamic_cast<const TqvMessageBody*>(&ASource);
  if (!src) {
    TqvPersistent::Assign(ASource);
    return;
  }
  TqvMailMessage* m = Message();
  // The copied fields are written directly, and the update on the message collects the
  // notifications into one at EndUpdate. The send state is left out on purpose of the copy: an
  // open source stream belongs to the write that opened it.
  if (m) m->BeginUpdate();
  FExtraFields->Assign(*src->FExtraFields);
  FContentType = src->FContentType;
  FEncoding = src->FEncoding;
  FContentDisposition = src->FContentDisposition;
  FRawHeader->Assign(*src->FRawHeader);
  FEncodedSize = src->FEncodedSize;
  FEncodedLines = src->FEncodedLines;
  FDataStartLine = src->FDataStartLine;
  FHeaderStartLine = src->FHeaderStartLine;
  if (m) m->EndUpdate();
}

// Opens the source and settles the encoding before a header is written for the body. Calls nest: a
// single-part message is prepared by WriteUnsignedMessage and again by WriteBodies, and only the
// outermost call does the work. Each successful call needs one FinishSend.
void TqvMessageBody::PrepareSend() {
  if (FSendDepth > 0) {
    ++FSendDepth;
    return;
  }
  // Counted only once the source is open: a failure here leaves nothing to finish.
  std::unique_ptr<TqvStream> src = GetSourceStream();
  // Computed before FSendEncodingSet is raised, as GetEncoding would otherwise answer with the
  // value of an earlier send.
  FSendEncoding = SendEncoding(src.get());
  FSendSource = std::move(src);
  FSendEncodingSet = true;
  FSendDepth = 1;
}

// Undoes one PrepareSend. For a newsgroup message with one body the depth runs 1, 2, 1, 2, 1, 0:
// the outer call, the counting pass and the real pass. The encoding stays fixed until the final 0.
// A surplus call at depth 0 does nothing.
void TqvMessageBody::FinishSend() {
  if (FSendDepth == 0 || --FSendDepth > 0) return;
  FSendEncodingSet = false;
  FSendSource.reset();
}

std::unique_ptr<TqvMemoryStream> TqvMessageBody::GetEncodedStream() {
  auto out = std::make_unique<TqvMemoryStream>();
  // A prepared source is handed over once, by moving it out. A second read within the same send
  // finds FSendSource empty and opens the source anew, while the encoding chosen by PrepareSend
  // stays in force.
  std::unique_ptr<TqvStream> src = FSendSource ? std::move(FSendSource) : GetSourceStream();
  if (src) EncodeData(*src, *out);
  out->SetPosition(0);
  return out;
}

void TqvMessageBody::EncodeData(TqvStream& ASource, TqvStream& ADestination) {
  TqvMailMessage* m = Message();
  FEncoder->SetAllowESC(m ? m->AllowESC() : false);
  FEncoder->SetCharsPerLine(m ? m->CharsPerLine() : 76);
  FEncoder->SetEncodeMethod(GetEncoding());
  FEncoder->Encode(ASource, ADestination);
}

// How a decoding error ends depends on the message's setting. meExtractMaximumData lets the
// encoder continue and keeps whatever was decoded; meStop passes the exception on; meIgnore throws
// the partial result away and delivers the raw, still encoded bytes from the starting position. A
// body without a message behaves like meExtractMaximumData.
void TqvMessageBody::DecodeData(TqvStream& ASource, TqvStream& ADestination) {
  TqvMailMessage* m = Message();
  TqvMessageErrorProcessing ep = m ? m->ErrorProcessing() : meExtractMaximumData;
  FEncoder->SetErrorProcessing(ep == meExtractMaximumData ? epContinue : epStop);
  FEncoder->SetEncodeMethod(GetEncoding());
  const int64_t start = ASource.Position();
  try {
    FEncoder->Decode(ASource, ADestination);
  } catch (const EqvException&) {
    if (ep == meStop) throw;
    if (ep == meIgnore) {
      ADestination.SetSize(0);
      ASource.SetPosition(start);
      ADestination.CopyFrom(ASource, ASource.Size() - start);
    }
  }
}

// Picks an encoding when content is set by the program, and leaves it alone once one is chosen or
// while a message is being read, where the header decides. FEncoding is stored without a
// notification; the callers, the change handler of the text lines and SetFileName, send Changed
// themselves.
void TqvMessageBody::DetermineEncoding() {
  TqvMailMessage* m = Message();
  if (GetEncoding() != cmNone || (m && m->Reading())) return;
  std::unique_ptr<TqvStream> src;
  // Valid only for this one open. The flag is lowered on the failure path too, since a later open
  // for sending must report a file that does not exist instead of silently yielding no data.
  FTolerateMissing = true;
  try {
    src = GetSourceStream();
  } catch (...) {
    FTolerateMissing = false;
    throw;
  }
  FTolerateMissing = false;
  if (!src) return;
  FEncoding = SendEncoding(src.get());
}

void TqvMessageBody::AddHeaderFields(TqvMailHeaderFieldList&) {}

// Takes type, encoding and disposition from a received part header. Only quoted-printable and
// base64 are recognised by name; for other values the body inherits the message's encoding.
// Overrides call this first and then refine the result.
void TqvMessageBody::ReadHeaderFields(TqvMailHeaderFieldList& AHeader) {
  FContentType = MediaTypeOf(AHeader.GetFieldValue("Content-Type"));
  std::string cte = LowerCase(Trim(AHeader.GetFieldValue("Content-Transfer-Encoding")));
  TqvMailMessage* m = Message();
  if (cte == "quoted-printable") {
    FEncoding = cmQuotedPrintable;
  } else if (cte == "base64") {
    FEncoding = cmBase64;
  } else {
    FEncoding = m ? m->Encoding() : cmNone;
  }
  AHeader.SetEncoding(GetEncoding());
  FContentDisposition = MainValue(AHeader.GetFieldValue("Content-Disposition"));
}

// Removes one final CR LF and no more: "ab\r\n\r\n" becomes "ab\r\n". Data shorter than two bytes
// returns early without a rewind, so callers must set the position themselves, as AddData does.
void TqvMessageBody::TrimDataEnd(TqvStream& AData) {
  const int64_t n = AData.Size();
  if (n < 2) return;
  AData.SetPosition(n - 2);
  char tail[2];
  AData.ReadBuffer(tail, 2);
  if (tail[0] == '\r' && tail[1] == '\n') AData.SetSize(n - 2);
  AData.SetPosition(0);
}

void TqvMessageBody::SetData(TqvStream& AData) {
  if (TqvMailMessage* m = Message()) {
    AData.SetPosition(0);
    m->DoDataAdded(this, AData);
  }
}

// Entry point for received data, still encoded. InspectData comes before GetDestinationStream
// because it may derive a file name that the save handler should see. The size and line figures
// are taken before TrimDataEnd, so they include the last line break, and they are kept even when
// there is no destination and nothing gets decoded.
void TqvMessageBody::AddData(TqvStream& AData, int ALineCount) {
  InspectData(AData);
  AData.SetPosition(0);
  std::unique_ptr<TqvStream> dest = GetDestinationStream();
  if (KeepsEncodedSize() && AData.Size() > 0 && ALineCount > 0) {
    FEncodedSize = static_cast<int32_t>(AData.Size());
    FEncodedLines = ALineCount;
  }
  TrimDataEnd(AData);
  if (!dest) return;
  AData.SetPosition(0);
  DecodeData(AData, *dest);
  dest->SetPosition(0);
  SetData(*dest);
}

// Encodes the body straight into the sink without holding the encoded form in memory. A source
// prepared by PrepareSend is used up here; without one it is opened on the spot. No source, as
// with an attachment that has no file name, writes nothing.
void TqvMessageBody::WriteData(TqvMessageSink& ASink) {
  std::unique_ptr<TqvStream> src = FSendSource ? std::move(FSendSource) : GetSourceStream();
  if (!src) return;
  TqvDataLineStream lines(ASink);
  const TqvEncodeMethod e = GetEncoding();
  lines.SetCleanLines(e == cmBase64 || e == cmQuotedPrintable || e == cmUUEncode);
  EncodeData(*src, lines);
  lines.Finish();
}

int64_t TqvMessageBody::SourceSizeHint() { return -1; }

// ---------------------------------------------------------------------------------------
// TqvTextBody

TqvTextBody::TqvTextBody(TqvMessageBodies* AOwner) : TqvMessageBody(AOwner), FStrings(std::make_unique<TqvStringList>()) {
  FStrings->SetOnChange([this](TqvObject*) {
    DetermineEncoding();
    Changed();
  });
  Clear();
}

void TqvTextBody::SetCharSet(const std::string& AValue) {
  StoreProperty(FCharSet, AValue, [this] { Changed(); });
}

void TqvTextBody::Clear() {
  TqvMessageBody::Clear();
  FStrings->BeginUpdate();
  FStrings->Clear();
  FContentType = "text/plain";
  TqvMailMessage* m = Message();
  FCharSet = m ? m->CharSet() : std::string();
  FStrings->EndUpdate();
}

// Outside a multipart the message's charset counts, because the single header is the message's;
// inside one the part's own value counts, with the message's as fallback when the part names none.
// Without a message there is just the part's own value.
std::string TqvTextBody::DeclaredCharSet() const {
  TqvMailMessage* m = Message();
  std::string cs = (m && m->IsMultipart()) ? FCharSet : (m ? m->CharSet() : FCharSet);
  if (cs.empty() && m) cs = m->CharSet();
  return cs;
}

// The charset the text is really written in. Header and data must both take it from here, or the
// declared set would not match the bytes. Empty means no charset parameter and the string's bytes
// unconverted. Otherwise a text with, say, a euro sign under iso-8859-1 gives "utf-8".
std::string TqvTextBody::EffectiveCharSet() const {
  const std::string cs = detail::WritableCharSet(DeclaredCharSet());
  if (cs.empty()) return cs;
  // A text that the named set cannot carry goes out as UTF-8 instead of with "?" for letters.
  if (!TqvTranslator::CanEncode(JoinLines(*FStrings, "\r\n"), cs)) return "utf-8";
  return cs;
}

std::unique_ptr<TqvStream> TqvTextBody::GetSourceStream() {
  std::string text;
  for (const std::string& l : *FStrings) {
    text += l;
    text += "\r\n";
  }
  // The last line's break is left out, unless that line is empty: the text then ends with a
  // line break, which reading takes as the end of that empty line.
  if (!FStrings->Empty() && !FStrings->Last().empty()) text.resize(text.size() - 2);
  auto s = std::make_unique<TqvMemoryStream>();
  const std::string cs = EffectiveCharSet();
  if (cs.empty()) {
    s->WriteString(text);
  } else {
    s->WriteBytes(TqvTranslator::GetBytes(text, cs));
  }
  s->SetPosition(0);
  return s;
}

// Counts the stored bytes plus two for each line break. Conversion to another charset can change
// the length, so this serves as an estimate for BodiesSizeHint and not as a size to rely on.
int64_t TqvTextBody::SourceSizeHint() {
  int64_t n = 0;
  for (const std::string& l : *FStrings) n += static_cast<int64_t>(l.size()) + 2;
  return n;
}

void TqvTextBody::TrimDataEnd(TqvStream& AData) {
  // The line break before a delimiter line belongs to the delimiter. Outside a multipart the
  // last line's break ends the text's last line, which may be an empty one.
  TqvMailMessage* m = Message();
  if (m && m->IsMultipart() && m->MessageFormat() != mfUUencode) TqvMessageBody::TrimDataEnd(AData);
}

std::unique_ptr<TqvStream> TqvTextBody::GetDestinationStream() { return std::make_unique<TqvMemoryStream>(); }

void TqvTextBody::AddHeaderFields(TqvMailHeaderFieldList& AHeader) {
  AHeader.AddField("Content-Type", FContentType);
  const std::string cs = EffectiveCharSet();
  if (!FContentType.empty() && !cs.empty()) AHeader.AddQuotedFieldItem("Content-Type", "charset", cs);
  const std::string enc = EncodingName(GetEncoding());
  if (!enc.empty()) AHeader.AddField("Content-Transfer-Encoding", enc);
  AHeader.AddFields(*FExtraFields);
}

void TqvTextBody::ReadHeaderFields(TqvMailHeaderFieldList& AHeader) {
  TqvMessageBody::ReadHeaderFields(AHeader);
  FCharSet = AHeader.GetFieldItem(AHeader.GetFieldValue("Content-Type"), "charset");
  AHeader.SetCharSet(DeclaredCharSet());
}

// Receives the decoded bytes, converts them from the declared charset and appends the lines to
// those present. The base call at the end reports the undecoded-charset bytes to the OnDataAdded
// handler, not the converted text.
void TqvTextBody::SetData(TqvStream& AData) {
  AData.SetPosition(0);
  TqvByteArray bytes = AData.ReadBytes();
  std::string text = TqvTranslator::GetString(bytes, DeclaredCharSet());
  FStrings->BeginUpdate();
  AddTextStr(*FStrings, text, false);
  FStrings->EndUpdate();
  TqvMessageBody::SetData(AData);
}

void TqvTextBody::Assign(const TqvPersistent& ASource) {
  TqvMessageBody::Assign(ASource);
  if (const auto* src = dynamic_cast<const TqvTextBody*>(&ASource)) {
    FStrings->Assign(*src->FStrings);
    FCharSet = src->FCharSet;
  }
}

// ---------------------------------------------------------------------------------------
// TqvAttachmentBody

TqvAttachmentBody::TqvAttachmentBody(TqvMessageBodies* AOwner) : TqvMessageBody(AOwner) {
  // The call made from InitBody during base construction could not reach this class's override, so
  // the list is filled again here. Without this, Content-ID and Content-Description of a received
  // part would also land in the extra fields.
  RegisterKnownFields(*FKnownFields);
  Clear();
}

void TqvAttachmentBody::RegisterKnownFields(TqvStringList& AFields) {
  TqvMessageBody::RegisterKnownFields(AFields);
  AFields.Add("Content-Description");
  AFields.Add("Content-ID");
}

// Setting a name opens the source once to choose an encoding from its contents. A file that does
// not exist yet leaves the encoding at cmNone, and PrepareSend then makes the choice when the body
// is sent.
void TqvAttachmentBody::SetFileName(const std::string& AValue) {
  if (FFileName == AValue) return;
  FFileName = AValue;
  DetermineEncoding();
  Changed();
}

void TqvAttachmentBody::SetContentID(const std::string& AValue) {
  StoreProperty(FContentID, AValue, [this] { Changed(); });
}

void TqvAttachmentBody::SetAttachmentName(const std::string& AValue) {
  StoreProperty(FAttachmentName, AValue, [this] { Changed(); });
}

void TqvAttachmentBody::Clear() {
  TqvMessageBody::Clear();
  FFileName.clear();
  FRawFileName.clear();
  FContentType = "application/octet-stream";
  FContentID.clear();
  FAttachmentName.clear();
}

// Asks the load handler first. The handler may change the name, which is kept, and may supply the
// stream; when it reports the request as handled, its stream is final, even a null one. Otherwise
// the file is opened by name. An empty name gives null, meaning no data, while a file that cannot
// be opened is an error unless ATolerateMissing covers it.
std::unique_ptr<TqvStream> TqvAttachmentBody::OpenSource(bool ATolerateMissing) {
  std::string name = FFileName;
  std::unique_ptr<TqvStream> stream;
  bool handled = false;
  if (TqvMailMessage* m = Message()) m->DoLoadAttachment(this, name, stream, handled);
  if (name != FFileName) FFileName = name;
  if (handled) return stream;
  stream.reset();
  if (FFileName.empty()) return nullptr;
  if (ATolerateMissing && !std::filesystem::exists(FFileName)) return nullptr;
  return std::make_unique<TqvFileStream>(FFileName, fmOpenRead);
}

std::unique_ptr<TqvStream> TqvAttachmentBody::GetSourceStream() {
  // While the encoding is being chosen a file that does not exist yet is no error.
  return OpenSource(FTolerateMissing);
}

void TqvAttachmentBody::SetRawFileName(const std::string& ARaw) {
  FRawFileName = ARaw;
  FFileName = ARaw.empty() ? std::string() : detail::SafeAttachmentFileName(ARaw);
}

// The destination comes from the save handler alone. Without a handler, or if it sets no stream,
// the result is null and AddData skips decoding, so the attachment keeps its name and figures but
// its contents are dropped. The handler may change the file name here.
std::unique_ptr<TqvStream> TqvAttachmentBody::GetDestinationStream() {
  std::string name = FFileName;
  std::unique_ptr<TqvStream> stream;
  bool handled = false;
  if (TqvMailMessage* m = Message()) m->DoSaveAttachment(this, name, stream, handled);
  FFileName = name;
  return stream;
}

void TqvAttachmentBody::SetData(TqvStream& AData) {
  TqvMessageBody::SetData(AData);
  if (TqvMailMessage* m = Message()) {
    AData.SetPosition(0);
    m->DoAttachmentSaved(this, FFileName, AData);
  }
}

namespace {
// A file name parameter: as a quoted string when it is plain ASCII text, otherwise in the
// RFC 2231 form only (an encoded word inside a quoted string is no encoding that readers
// decode, RFC 2047 5); AAlso adds the RFC 2231 form to a plain name as well.
void AddFileNameItem(TqvMailHeaderFieldList& AHeader, const char* AField, const std::string& AItem,
                     const std::string& AName, bool AAlso) {
  bool plain = true;
  for (char ch : AName) {
    const auto c = static_cast<unsigned char>(ch);
    plain = plain && c >= 32 && c < 127;
  }
  if (plain) AHeader.AddEncodedFieldItem(AField, AItem, AName);
  if (!plain || AAlso) AHeader.AddEncodedFieldItem(AField, AItem + "*", AName);
}
}  // namespace

// Writes the name twice, as "name" on the type and as "filename" on the disposition, so that
// readers of either find it. An explicit attachment name wins over the last part of the file path.
// A body without a disposition is marked "attachment", unlike an image body.
void TqvAttachmentBody::AddHeaderFields(TqvMailHeaderFieldList& AHeader) {
  TqvMailMessage* m = Message();
  const bool ext = m && m->UseHeaderEncodingExtensions();
  const std::string name = !FAttachmentName.empty() ? FAttachmentName : FilePart(FFileName);
  AHeader.AddField("Content-Type", FContentType);
  if (!FContentType.empty() && !name.empty()) AddFileNameItem(AHeader, "Content-Type", "name", name, ext);
  const std::string enc = EncodingName(GetEncoding());
  if (!enc.empty()) AHeader.AddField("Content-Transfer-Encoding", enc);
  AHeader.AddField("Content-Disposition", FContentDisposition.empty() ? "attachment" : FContentDisposition);
  if (!name.empty()) AddFileNameItem(AHeader, "Content-Disposition", "filename", name, ext);
  if (!FContentID.empty()) AHeader.AddField("Content-ID", "<" + FContentID + ">");
  AHeader.AddFields(*FExtraFields);
}

void TqvAttachmentBody::ReadHeaderFields(TqvMailHeaderFieldList& AHeader) {
  TqvMessageBody::ReadHeaderFields(AHeader);
  const std::string cd = AHeader.GetFieldValue("Content-Disposition");
  const std::string ct = AHeader.GetFieldValue("Content-Type");
  // The name is sought in a fixed order: "filename*" and "filename" of the disposition, "filename"
  // of the type, the description, then "name*" and "name" of the type. The first non-empty hit
  // ends the search.
  std::string raw = AHeader.GetDecodedFieldItem(cd, "filename*");
  if (raw.empty()) raw = AHeader.GetDecodedFieldItem(cd, "filename");
  if (raw.empty()) raw = AHeader.GetDecodedFieldItem(ct, "filename");
  if (raw.empty()) {
    std::string d = AHeader.GetDecodedFieldValue("Content-Description");
    if (!d.empty()) {
      size_t dot = d.rfind('.');
      // An extension counts only if it has exactly three characters: "scan.pdf" stays as it is,
      // "Report" becomes "Report.dat" and "page.html" becomes "page.html.dat".
      if (dot == std::string::npos || d.size() - dot - 1 != 3) d += ".dat";
      // A description is free text, so separators are replaced before the name is cut to its last
      // component. "Q1/Q2" gives "Q1_Q2.dat"; without this step the later cut would leave just
      // "Q2.dat".
      raw = detail::SanitizeFileName(d);
    }
  }
  if (raw.empty()) {
    std::string n = AHeader.GetDecodedFieldItem(ct, "name*");
    if (n.empty()) n = AHeader.GetDecodedFieldItem(ct, "name");
    if (!n.empty()) raw = detail::SanitizeFileName(n);
  }
  FRawFileName = raw;
  // Names from a message never choose a directory: only a safe base name reaches handlers.
  FFileName = raw.empty() ? std::string() : detail::SafeAttachmentFileName(raw);
  std::string id = Trim(AHeader.GetFieldValue("Content-ID"));
  // The identifier is kept without its angle brackets, as "cid:" references use it;
  // AddHeaderFields puts them back. "<a@b>" is stored as "a@b", and a value without both brackets
  // is kept whole.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  FContentID = id;
}

// Names an embedded message after its subject when the part header gave no name: "Re: plan"
// becomes "Re_ plan.eml". It works on the data as received, and therefore must run before the
// destination is requested. No subject leaves the name empty.
void TqvAttachmentBody::InspectData(TqvStream& AData) {
  if (!FFileName.empty() || !SameText(Trim(FContentType), "message/rfc822")) return;
  const TqvEncodeMethod e = GetEncoding();
  if (e != cmNone && e != cm8Bit) return;  // the embedded header is readable only as it stands
  // The embedded message's header: its lines up to the first empty one (at most 64 KiB).
  AData.SetPosition(0);
  TqvByteArray head = AData.ReadBytes(std::min<int64_t>(AData.Size(), 64 * 1024));
  TqvStringList lines;
  AddTextStr(lines, std::string(head.begin(), head.end()), false);
  const int end = HeaderEnd(lines, 0);
  while (lines.Count() > end) lines.Delete(lines.Count() - 1);
  TqvMessageBodies* owner = FOwner;
  TqvMailMessage* m = owner ? owner->Message() : nullptr;
  TqvMailHeaderFieldList h(m ? m->CharSet() : std::string("iso-8859-1"), 76, cmNone);
  h.Parse(0, lines);
  const std::string subject = Trim(h.GetDecodedFieldValue("Subject"));
  if (subject.empty()) return;
  SetRawFileName(detail::SanitizeFileName(subject) + ".eml");
}

// In the uuencode format the data stands between a "begin" and an "end" line, which IsUUBegin and
// ParseSinglePart look for when reading. In a MIME message only the encoded data is written, as
// the name stands in the part header.
void TqvAttachmentBody::WriteData(TqvMessageSink& ASink) {
  TqvMailMessage* m = Message();
  const bool uu = m && m->MessageFormat() == mfUUencode;
  if (uu) ASink.WriteLine("begin 644 " + FilePart(FFileName));
  TqvMessageBody::WriteData(ASink);
  if (uu) ASink.WriteLine("end");
}

int64_t TqvAttachmentBody::SourceSizeHint() {
  // A load handler may deliver other data than the file on disk, so with one set the size is
  // unknown. An unreadable file also gives -1 and not an exception, as this is just for an
  // estimate.
  if (FFileName.empty() || (Message() && Message()->OnLoadAttachment())) return -1;
  std::error_code ec;
  const auto n = std::filesystem::file_size(FFileName, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

void TqvAttachmentBody::Assign(const TqvPersistent& ASource) {
  TqvMessageBody::Assign(ASource);
  if (const auto* src = dynamic_cast<const TqvAttachmentBody*>(&ASource)) {
    FFileName = src->FFileName;
    FRawFileName = src->FRawFileName;
    FContentID = src->FContentID;
    FAttachmentName = src->FAttachmentName;
  }
}

// ---------------------------------------------------------------------------------------
// TqvImageBody

TqvImageBody::TqvImageBody(TqvMessageBodies* AOwner) : TqvAttachmentBody(AOwner) { Clear(); }

// Empties the type that the attachment default had set. SetFileName derives a type from the file
// extension only while this is empty, so the order of the two steps matters.
void TqvImageBody::Clear() {
  TqvAttachmentBody::Clear();
  FContentType.clear();
  FEncoding = cmBase64;
}

void TqvImageBody::SetFileName(const std::string& AValue) {
  if (FFileName == AValue) return;
  const std::string part = FilePart(AValue);
  // A Content-ID is made once and kept when the file name changes later, since HTML text may
  // already refer to it. It joins the file's name, "@", the current time with ten decimals, and a
  // number from 0 to 999.
  if (FContentID.empty()) FContentID = part + "@" + Format("%.10f", Now()) + "." + std::to_string(RandomBelow(1000));
  if (FContentType.empty()) {
    // Searching for the last of ".", "\", ":" and "/" together makes sure the dot belongs to the
    // file name: "pics/logo.png" gives "image/png", but in "pics.d/logo" the last hit is "/" and
    // the type stays empty.
    size_t p = AValue.find_last_of(".\\:/");
    if (p != std::string::npos && AValue[p] == '.') FContentType = "image/" + AValue.substr(p + 1);
  }
  TqvAttachmentBody::SetFileName(AValue);
}

// Unlike the attachment version, this writes no disposition unless one was set, so an image that
// is shown through its Content-ID is not declared an attachment. The file name then stands on the
// Content-Type alone.
void TqvImageBody::AddHeaderFields(TqvMailHeaderFieldList& AHeader) {
  AHeader.AddField("Content-Type", FContentType);
  const std::string part = FilePart(FFileName);
  if (!FContentType.empty() && !part.empty()) AddFileNameItem(AHeader, "Content-Type", "name", part, false);
  const std::string enc = EncodingName(GetEncoding());
  if (!enc.empty()) AHeader.AddField("Content-Transfer-Encoding", enc);
  if (!FContentDisposition.empty()) {
    AHeader.AddField("Content-Disposition", FContentDisposition);
    if (!part.empty()) AddFileNameItem(AHeader, "Content-Disposition", "filename", part, false);
  }
  if (!FContentID.empty()) AHeader.AddField("Content-ID", "<" + FContentID + ">");
  AHeader.AddFields(*FExtraFields);
}

void TqvImageBody::ReadHeaderFields(TqvMailHeaderFieldList& AHeader) {
  TqvAttachmentBody::ReadHeaderFields(AHeader);
  const std::string ct = AHeader.GetFieldValue("Content-Type");
  std::string raw = AHeader.GetDecodedFieldItem(ct, "name");
  if (!raw.empty()) {
    // For an image, "name" of the Content-Type overrides whatever the attachment reader found, and
    // it is not passed through SanitizeFileName: a separator in it cuts the name down to the last
    // component.
    FRawFileName = raw;
    FFileName = detail::SafeAttachmentFileName(raw);
  }
}

// ---------------------------------------------------------------------------------------
// TqvMultipartBody

TqvMultipartBody::TqvMultipartBody(TqvMessageBodies* AOwner)
    : TqvMessageBody(AOwner), FPartMessage(std::make_unique<TqvMailMessage>()) {
  TqvMailMessage* outer = Message();
  // The inner message takes over charset and line length once, at construction, and lies one
  // nesting level deeper. Its events are passed to the message around it, which for deeper nesting
  // passes them on in turn until they reach the outermost one. The callbacks hold a plain pointer
  // to that message, so it has to outlive this body.
  if (outer) {
    FPartMessage->SetNestingLevel(outer->NestingLevel() + 1);
    FPartMessage->SetCharSet(outer->CharSet());
    FPartMessage->SetCharsPerLine(outer->CharsPerLine());
    // Attachment events of the sub-parts go to the outer message.
    FPartMessage->SetOnLoadAttachment([outer](TqvObject*, TqvMessageBody* B, std::string& N, std::unique_ptr<TqvStream>& S,
                                              bool& H) { outer->DoLoadAttachment(B, N, S, H); });
    FPartMessage->SetOnSaveAttachment([outer](TqvObject*, TqvMessageBody* B, std::string& N, std::unique_ptr<TqvStream>& S,
                                              bool& H) { outer->DoSaveAttachment(B, N, S, H); });
    FPartMessage->SetOnAttachmentSaved(
        [outer](TqvObject*, TqvMessageBody* B, const std::string& N, TqvStream& D) { outer->DoAttachmentSaved(B, N, D); });
    FPartMessage->SetOnDataAdded([outer](TqvObject*, TqvMessageBody* B, TqvStream& D) { outer->DoDataAdded(B, D); });
    FPartMessage->SetOnEncodingProgress(
        [outer](TqvObject*, TqvMessageBody* B, int64_t P, int64_t T) { outer->DoEncodingProgress(B, P, T); });
  }
  FPartMessage->SetOnChanged([this](TqvObject*) { Changed(); });
  Clear();
}

// The callback points back to this object, so it is detached before the inner message and its
// bodies are torn down; a notification during teardown would otherwise reach a half-destroyed
// body.
TqvMultipartBody::~TqvMultipartBody() {
  if (FPartMessage) FPartMessage->SetOnChanged(nullptr);
}

void TqvMultipartBody::SetContentSubType(const std::string& AValue) {
  StoreProperty(FContentSubType, AValue, [this] { Changed(); });
}

void TqvMultipartBody::Clear() {
  TqvMessageBody::Clear();
  FPartMessage->Bodies().Clear();
  FContentType = "multipart/mixed";
  FContentSubType.clear();
  FEncoding = cmNone;
  FPartMessage->SetBoundary({});
}

// Draws a new boundary and names it in the header. WriteData then uses the boundary stored in the
// inner message, so this has to run before WriteData for header and delimiter lines to match.
void TqvMultipartBody::AddHeaderFields(TqvMailHeaderFieldList& AHeader) {
  FPartMessage->GenerateBoundary();
  AHeader.AddField("Content-Type", FContentType);
  if (!FContentType.empty() && !FContentSubType.empty()) AHeader.AddQuotedFieldItem("Content-Type", "type", FContentSubType);
  AHeader.AddQuotedFieldItem("Content-Type", "boundary", FPartMessage->Boundary());
  AHeader.AddFields(*FExtraFields);
  AHeader.AddEndOfHeader();
}

void TqvMultipartBody::ReadHeaderFields(TqvMailHeaderFieldList& AHeader) {
  TqvMessageBody::ReadHeaderFields(AHeader);
  const std::string ct = AHeader.GetFieldValue("Content-Type");
  FPartMessage->SetBoundary(AHeader.GetFieldItem(ct, "boundary"));
  FContentSubType = AHeader.GetFieldItem(ct, "type");
  FEncoding = cmNone;
}

void TqvMultipartBody::WriteData(TqvMessageSink& ASink) {
  FPartMessage->SetContentType(FContentType);
  FPartMessage->SetMessageFormat(mfMIME);
  FPartMessage->WriteBodies(ASink);
}

int64_t TqvMultipartBody::SourceSizeHint() { return FPartMessage->BodiesSizeHint(); }

namespace {
// Collects what a message writer produces in a memory stream.
class TqvMemorySink : public TqvMessageSink {
public:
  explicit TqvMemorySink(TqvMemoryStream& AStream) : FStream(AStream) {}
  void Write(const char* AData, size_t ACount) override { FStream.WriteBuffer(AData, static_cast<int64_t>(ACount)); }

private:
  TqvMemoryStream& FStream;
};
}  // namespace

// Renders the whole nested content into memory. Normal writing goes through WriteData straight to
// the sink; this form serves callers that need the part as a stream, such as PrepareSend when it
// judges the encoding.
std::unique_ptr<TqvStream> TqvMultipartBody::GetSourceStream() {
  auto s = std::make_unique<TqvMemoryStream>();
  TqvMemorySink sink(*s);
  WriteData(sink);
  s->SetPosition(0);
  return s;
}

std::unique_ptr<TqvStream> TqvMultipartBody::GetDestinationStream() { return std::make_unique<TqvMemoryStream>(); }

// Reads the decoded part as a message body of its own. Type and format must be set before
// ParseBodies, which decides by them whether to split at the boundary that ReadHeaderFields has
// stored.
void TqvMultipartBody::SetData(TqvStream& AData) {
  AData.SetPosition(0);
  TqvStringList lines;
  AddTextStream(lines, AData);
  FPartMessage->SetContentType(FContentType);
  FPartMessage->SetMessageFormat(mfMIME);
  FPartMessage->ParseBodies(lines, 0);
  // ParseBodies counted lines from the start of this part's data, so the figures of the inner
  // parts are offset by the line at which that data begins in the surrounding message.
  for (int i = 0; i < FPartMessage->Bodies().Count(); ++i) FPartMessage->Bodies()[i]->ShiftFigures(DataStartLine());
  TqvMessageBody::SetData(AData);
}

void TqvMultipartBody::Assign(const TqvPersistent& ASource) {
  TqvMessageBody::Assign(ASource);
  if (const auto* src = dynamic_cast<const TqvMultipartBody*>(&ASource)) {
    FPartMessage->Bodies().Assign(src->FPartMessage->Bodies());
    FContentSubType = src->FContentSubType;
  }
}

// ---------------------------------------------------------------------------------------
// TqvMessageBodies

TqvMessageBodies::TqvMessageBodies(TqvMailMessage* AMessage) : FMessage(AMessage) {}

TqvMessageBodies::~TqvMessageBodies() = default;

// Throws EqvListError outside 0 to Count() - 1. Delete and Move call it for this check alone,
// before they change the list.
TqvMessageBody* TqvMessageBodies::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError(Format("List index out of bounds (%d)", AIndex));
  return FItems[static_cast<size_t>(AIndex)].get();
}

// Takes ownership of the body; pointers handed out by the Add methods stay owned by this list and
// end with Delete or Clear.
void TqvMessageBodies::Insert(std::unique_ptr<TqvMessageBody> ABody) {
  FItems.push_back(std::move(ABody));
  if (FMessage) FMessage->Changed();
}

TqvTextBody* TqvMessageBodies::AddText(const std::string& AText) {
  TqvTextBody* b = Add<TqvTextBody>();
  SetTextLines(b->Strings(), AText);
  return b;
}

TqvTextBody* TqvMessageBodies::AddHtml(const std::string& AText) {
  TqvTextBody* b = Add<TqvTextBody>();
  b->SetContentType("text/html");
  SetTextLines(b->Strings(), AText);
  return b;
}

TqvAttachmentBody* TqvMessageBodies::AddAttachment(const std::string& AFileName) {
  TqvAttachmentBody* b = Add<TqvAttachmentBody>();
  b->SetFileName(AFileName);
  return b;
}

TqvImageBody* TqvMessageBodies::AddImage(const std::string& AFileName) {
  TqvImageBody* b = Add<TqvImageBody>();
  b->SetFileName(AFileName);
  return b;
}

TqvMultipartBody* TqvMessageBodies::AddMultipart() { return Add<TqvMultipartBody>(); }

void TqvMessageBodies::Delete(int AIndex) {
  Items(AIndex);
  FItems.erase(FItems.begin() + AIndex);
  if (FMessage) FMessage->Changed();
}

// ATo is the body's index after the move. Moving 0 to 2 in A, B, C first removes A, leaving B, C,
// and then inserts at 2, giving B, C, A. Both indexes are checked beforehand, so the insertion
// point is within range after the removal.
void TqvMessageBodies::Move(int AFrom, int ATo) {
  Items(AFrom);
  Items(ATo);
  auto b = std::move(FItems[static_cast<size_t>(AFrom)]);
  FItems.erase(FItems.begin() + AFrom);
  FItems.insert(FItems.begin() + ATo, std::move(b));
  if (FMessage) FMessage->Changed();
}

void TqvMessageBodies::Clear() {
  if (FItems.empty()) return;
  FItems.clear();
  if (FMessage) FMessage->Changed();
}

void TqvMessageBodies::Assign(const TqvPersistent& ASource) {
  const auto* src = dynamic_cast<const TqvMessageBodies*>(&ASource);
  if (!src) {
    TqvPersistent::Assign(ASource);
    return;
  }
  if (FMessage) FMessage->BeginUpdate();
  Clear();
  // Makes a new body of the same kind for each source body and copies into it. The derived kinds
  // must be tested before TqvAttachmentBody: an image is an attachment too and would otherwise be
  // copied as a plain one, losing its own header rules.
  for (const auto& b : src->FItems) {
    TqvMessageBody* n = nullptr;
    if (dynamic_cast<const TqvMultipartBody*>(b.get())) {
      n = Add<TqvMultipartBody>();
    } else if (dynamic_cast<const TqvImageBody*>(b.get())) {
      n = Add<TqvImageBody>();
    } else if (dynamic_cast<const TqvAttachmentBody*>(b.get())) {
      n = Add<TqvAttachmentBody>();
    } else {
      n = Add<TqvTextBody>();
    }
    n->Assign(*b);
  }
  if (FMessage) FMessage->EndUpdate();
}

// ---------------------------------------------------------------------------------------
// TqvMailMessage

TqvMailMessage::TqvMailMessage(TqvComponent* AOwner)
    : TqvComponent(AOwner),
      FBodies(std::make_unique<TqvMessageBodies>(this)),
      FFrom(std::make_unique<TqvEmailAddressItem>()),
      FToList(std::make_unique<TqvEmailAddressList>()),
      FCCList(std::make_unique<TqvEmailAddressList>()),
      FBCCList(std::make_unique<TqvEmailAddressList>()),
      FReferences(std::make_unique<TqvStringList>()),
      FNewsGroups(std::make_unique<TqvStringList>()),
      FExtraFields(std::make_unique<TqvStringList>()),
      FSourceBlock(std::make_unique<TqvLineBlock>()),
      FSource(std::make_unique<TqvStringList>()) {
  // SetDefaults ends in Changed, which clears the cached block and list, so both must exist by
  // then. The settings given here are not touched by SetDefaults or Clear, and so survive loading
  // another message.
  for (TqvStringList* l : {FReferences.get(), FNewsGroups.get(), FExtraFields.get()})
    l->SetOnChange([this](TqvObject*) { Changed(); });
  FCharsPerLine = 76;
  FAllowESC = false;
  FUseHeaderEncodingExtensions = false;
  FErrorProcessing = meExtractMaximumData;
  SetDefaults();
}

// The flag turns Changed into a no-op before the bodies go, so their teardown can neither touch
// the cache nor call the OnChanged handler of a dying message.
TqvMailMessage::~TqvMailMessage() {
  FDestroying = true;
  FBodies.reset();
}

void TqvMailMessage::Notification(TqvComponent* AComponent, TqvOperation AOperation) {
  TqvComponent::Notification(AComponent, AOperation);
  if (AOperation == opRemove && AComponent == FDkim) FDkim = nullptr;
}

// The signer is another component and is not owned. The free notification lets Notification reset
// the pointer when the signer is destroyed first. A change of signer also drops the cached source,
// since a signature is part of it.
void TqvMailMessage::SetDkim(TqvMessageSigner* AValue) {
  if (AValue == FDkim) return;
  if (FDkim) FDkim->RemoveFreeNotification(this);
  FDkim = AValue;
  if (FDkim) FDkim->FreeNotification(this);
  Changed();
}

// The one place where the cached source is dropped. While an update is open nothing happens at
// all; EndUpdate calls this again, and the call that brings the count to zero does the work. Code
// that writes fields directly relies on an enclosing update for this.
void TqvMailMessage::Changed() {
  if (FDestroying || (ComponentState() & (csLoading | csDestroying | csDesigning)) != 0) return;
  if (FUpdateCount > 0) return;
  FSourceValid = false;
  FSourceListValid = false;
  *FSourceBlock = TqvLineBlock();  // its memory goes too
  FSource->Clear();
  DoChanged();
}

void TqvMailMessage::DoChanged() {
  if (FOnChanged) FOnChanged(this);
}

void TqvMailMessage::EndUpdate() {
  if (FUpdateCount > 0) --FUpdateCount;
  Changed();
}

void TqvMailMessage::SetSubject(const std::string& AValue) {
  StoreProperty(FSubject, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetPriority(TqvMessagePriority AValue) {
  StoreProperty(FPriority, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetDate(TqvDateTime AValue) {
  StoreProperty(FDate, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetContentType(const std::string& AValue) {
  StoreProperty(FContentType, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetContentSubType(const std::string& AValue) {
  StoreProperty(FContentSubType, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetContentDisposition(const std::string& AValue) {
  StoreProperty(FContentDisposition, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetMessageFormat(TqvMessageFormat AValue) {
  StoreProperty(FMessageFormat, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetEncoding(TqvEncodeMethod AValue) {
  StoreProperty(FEncoding, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetHeaderEncoding(TqvEncodeMethod AValue) {
  StoreProperty(FHeaderEncoding, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetMimeOLE(const std::string& AValue) {
  StoreProperty(FMimeOLE, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetMailer(const std::string& AValue) {
  StoreProperty(FMailer, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetReplyTo(const std::string& AValue) {
  StoreProperty(FReplyTo, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetReadReceiptTo(const std::string& AValue) {
  StoreProperty(FReadReceiptTo, AValue, [this] { Changed(); });
}
// Replaces the identifier in the cached lines when a cache exists, and falls back to Changed
// otherwise. The result must equal what BuildHeader would write, so Message-ID has to remain the
// first field there.
void TqvMailMessage::SetMessageID(const std::string& AValue) {
  if (FMessageID == AValue) return;
  const bool had = !FMessageID.empty();
  FMessageID = AValue;
  const bool quiet = FDestroying || (ComponentState() & (csLoading | csDestroying | csDesigning)) != 0;
  if (!FSourceValid || FUpdateCount > 0 || quiet) {
    Changed();
    return;
  }
  // The identifier is one header field, the first one written: the cached lines get the new
  // field in place, and the bodies are not encoded again (a sender sets it just before sending).
  TqvLineBlock& block = *FSourceBlock;
  int first = 0, count = 0;
  if (had) {
    const int end = block.IndexOf("");
    TqvStringList header;
    block.AssignTo(header, 0, end < 0 ? -1 : end + 1);
    TqvHeaderFieldList h;
    h.Parse(0, header);
    // If the first cached field is not the identifier, its place is unknown and the whole cache is
    // dropped instead.
    if (h.FieldCount() == 0 || !SameText(h.GetFieldName(0), "Message-ID")) {
      Changed();
      return;
    }
    first = h.GetFieldFirstLine(0);
    count = h.GetFieldLastLine(0) - first + 1;
  }
  TqvStringList field;
  if (!FMessageID.empty()) {
    TqvMailHeaderFieldList h(HeaderCharSet(), FCharsPerLine, GetHeaderEncoding());
    h.Parse(0, field);
    h.AddField("Message-ID", FMessageID);
  }
  block.ReplaceLines(first, count, field);
  if (FSourceListValid) {
    TqvStringList& lines = *FSource;
    // The string-list copy gets the same edit as the block, from the last line backwards so that
    // deleting one does not shift those still to be deleted.
    for (int i = first + count - 1; i >= first; --i) lines.Delete(i);
    for (int i = 0; i < field.Count(); ++i) lines.Insert(first + i, field[i]);
  }
  // Reports the change without going through Changed, which would discard the cache that was just
  // updated.
  DoChanged();
}
void TqvMailMessage::SetInReplyTo(const std::string& AValue) {
  StoreProperty(FInReplyTo, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetListUnsubscribe(const std::string& AValue) {
  StoreProperty(FListUnsubscribe, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetCharsPerLine(int AValue) {
  StoreProperty(FCharsPerLine, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetAllowESC(bool AValue) {
  StoreProperty(FAllowESC, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetUseHeaderEncodingExtensions(bool AValue) {
  StoreProperty(FUseHeaderEncodingExtensions, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetErrorProcessing(TqvMessageErrorProcessing AValue) {
  StoreProperty(FErrorProcessing, AValue, [this] { Changed(); });
}
void TqvMailMessage::SetBoundary(const std::string& AValue) {
  StoreProperty(FBoundary, AValue, [this] { Changed(); });
}

void TqvMailMessage::SetCharSet(const std::string& AValue) {
  // ISO-2022-JP switches between character sets with ESC sequences, so the encoder must allow ESC,
  // and the text goes out as 8bit by default. The three fields are written directly within one
  // update and cause a single notification.
  if (SameText(AValue, "iso-2022-jp")) {
    BeginUpdate();
    FCharSet = "iso-2022-jp";
    FEncoding = cm8Bit;
    FAllowESC = true;
    EndUpdate();
    return;
  }
  if (FCharSet == AValue) return;
  FCharSet = AValue;
  Changed();
}

// Resets the message to a new, empty one, charset and encodings included. Clear differs in that it
// carries those three over, which is what a program that configured the message before
// BuildMessage or LoadFromLines depends on.
void TqvMailMessage::SetDefaults() {
  BeginUpdate();
  FBoundary.clear();
  FSubject.clear();
  FFrom->Clear();
  FToList->Clear();
  FCCList->Clear();
  FBCCList->Clear();
  FPriority = mpNormal;
  FDate = Now();
  FBodies->Clear();
  FMessageFormat = mfNone;
  FContentType = "text/plain";
  FContentSubType.clear();
  FMimeOLE.clear();
  FMailer.clear();
  FMessageID.clear();
  FInReplyTo.clear();
  FReplyTo.clear();
  FReferences->Clear();
  FNewsGroups->Clear();
  FExtraFields->Clear();
  FReadReceiptTo.clear();
  FListUnsubscribe.clear();
  FContentDisposition.clear();
  FCharSet = "iso-8859-1";
  FEncoding = cmNone;
  FHeaderEncoding = cmNone;
  EndUpdate();
}

void TqvMailMessage::Clear() {
  BeginUpdate();
  const std::string cs = FCharSet;
  const TqvEncodeMethod enc = FEncoding, henc = FHeaderEncoding;
  SetDefaults();
  FCharSet = cs;
  FEncoding = enc;
  FHeaderEncoding = henc;
  EndUpdate();
}

// More than one body makes a message multipart whatever its content type says. GetEncoding and
// DeclaredCharSet depend on this, so adding a second body also changes whose encoding and charset
// the first one uses.
bool TqvMailMessage::IsMultipart() const {
  return FBodies->Count() > 1 || StartsWithText(FContentType, "multipart/");
}

// Writes the field directly: SetBoundary would report a change in the middle of producing the
// source.
void TqvMailMessage::GenerateBoundary() { FBoundary = detail::RandomBoundary(); }

namespace {
// add-text-parts: adds the text and HTML bodies and gives the resulting content type.
std::string AddTextParts(TqvMessageBodies& ABodies, const std::string& AText, const std::string& AHtml) {
  if (!AText.empty()) ABodies.AddText(AText);
  if (!AHtml.empty()) ABodies.AddHtml(AHtml);
  if (!AText.empty() && !AHtml.empty()) return "multipart/alternative";
  if (!AText.empty()) return "text/plain";
  if (!AHtml.empty()) return "text/html";
  return {};
}

// Finds positions in a lowered copy and cuts the original at them, so LowerCase has to keep the
// byte length. Searching for "logo.png" in "src=Logo.PNG" replaces the last eight characters. The
// inserted text is not searched again, and an empty search text returns the input, which also
// avoids an endless loop.
std::string ReplaceTextNoCase(const std::string& AText, const std::string& AFind, const std::string& AWith) {
  if (AFind.empty()) return AText;
  std::string lower = LowerCase(AText), find = LowerCase(AFind), out;
  size_t pos = 0;
  for (;;) {
    size_t hit = lower.find(find, pos);
    if (hit == std::string::npos) break;
    out.append(AText, pos, hit - pos);
    out += AWith;
    pos = hit + find.size();
  }
  out.append(AText, pos, std::string::npos);
  return out;
}

// Images into ABodies with the text parts after them moved to the front; gives the text type.
std::string AddRelated(TqvMessageBodies& ABodies, const std::string& AText, std::string AHtml,
                       const std::vector<std::string>& AImages) {
  // The images come first because their Content-ID, made by AddImage, has to be put into the HTML
  // before the text parts are created from it. An occurrence of the file name in the HTML becomes
  // "cid:" plus that identifier.
  for (const std::string& f : AImages) {
    TqvImageBody* img = ABodies.AddImage(f);
    AHtml = ReplaceTextNoCase(AHtml, f, "cid:" + img->ContentID());
  }
  std::string type;
  if (!AText.empty() && !AHtml.empty()) {
    TqvMultipartBody* alt = ABodies.AddMultipart();
    AddTextParts(alt->PartMessage().Bodies(), AText, AHtml);
    alt->SetContentType("multipart/alternative");
    type = "multipart/alternative";
  } else {
    type = AddTextParts(ABodies, AText, AHtml);
  }
  // The text part was added last and is moved to the front, as the root of a multipart/related is
  // by default its first part. Images a and b with a text part go from a, b, text to text, a, b.
  if (ABodies.Count() > 0) ABodies.Move(ABodies.Count() - 1, 0);
  return type;
}
}  // namespace

// Replaces the content and picks the structure from which of the arguments are non-empty. Writing
// FContentType directly is fine under the guard, which leads to one notification at the end.
void TqvMailMessage::BuildMessage(const std::string& AText, const std::string& AHtml,
                                  const std::vector<std::string>& AAttachments, const std::vector<std::string>& AImages) {
  TqvUpdateGuard<TqvMailMessage> guard(*this);
  Clear();
  if (AAttachments.empty() && AImages.empty()) {
    FContentType = AddTextParts(*FBodies, AText, AHtml);
  } else if (AImages.empty()) {
    if (!AText.empty() && !AHtml.empty()) {
      TqvMultipartBody* alt = FBodies->AddMultipart();
      AddTextParts(alt->PartMessage().Bodies(), AText, AHtml);
      alt->SetContentType("multipart/alternative");
    } else if (AddTextParts(*FBodies, AText, AHtml).empty()) {
      // With attachments but no text at all, an empty text body is put in front so that the first
      // attachment does not stand in the place of the message text.
      FBodies->AddText({});
    }
    for (const std::string& f : AAttachments) FBodies->AddAttachment(f);
    FContentType = "multipart/mixed";
  } else if (AAttachments.empty()) {
    FContentSubType = AddRelated(*FBodies, AText, AHtml, AImages);
    FContentType = "multipart/related";
  } else {
    // With images and attachments the parts nest: multipart/mixed holds a multipart/related and
    // then the attachments; the related part holds the text and the images; and if both text forms
    // are given, its text is a multipart/alternative with plain text first and HTML second.
    TqvMultipartBody* rel = FBodies->AddMultipart();
    rel->SetContentType("multipart/related");
    rel->SetContentSubType(AddRelated(rel->PartMessage().Bodies(), AText, AHtml, AImages));
    for (const std::string& f : AAttachments) FBodies->AddAttachment(f);
    FContentType = "multipart/mixed";
  }
}

// Chooses one charset for the header as a whole. The subject and the addresses are tested
// together, so a single letter outside the set, in one recipient's name for example, moves the
// encoded words of the header to UTF-8. An empty charset is passed through unchanged.
std::string TqvMailMessage::HeaderCharSet() {
  if (FCharSet.empty()) return FCharSet;
  const std::string cs = detail::WritableCharSet(FCharSet);
  std::string all = FSubject + FFrom->FullAddress() + FReplyTo + FReadReceiptTo;
  for (const TqvEmailAddressList* l : {FToList.get(), FCCList.get(), FBCCList.get()})
    for (int i = 0; i < l->Count(); ++i) all += l->Items(i)->FullAddress();
  // Letters the message's set cannot carry go out in UTF-8 encoded words, not as "?".
  return TqvTranslator::CanEncode(all, cs) ? cs : "utf-8";
}

// Writes the type with its parameters, or nothing for the uuencode format, which has no MIME
// fields. For a sole text body the charset comes from EffectiveCharSet, the same function that its
// data is converted with, so the declaration fits the bytes even after a switch to UTF-8.
void TqvMailMessage::AddContentTypeFields(TqvMailHeaderFieldList& AHeader) {
  if (FMessageFormat == mfUUencode) return;
  if (IsMultipart()) {
    std::string ct = Trim(FContentType);
    AHeader.AddField("Content-Type", ct.empty() ? "multipart/mixed" : ct);
    if (!FContentSubType.empty()) AHeader.AddQuotedFieldItem("Content-Type", "type", FContentSubType);
    AHeader.AddQuotedFieldItem("Content-Type", "boundary", FBoundary);
  } else {
    std::string ct = Trim(FContentType);
    AHeader.AddField("Content-Type", ct.empty() ? "text/plain" : ct);
    std::string cs = detail::WritableCharSet(FCharSet);
    if (FBodies->Count() == 1)
      if (auto* t = dynamic_cast<TqvTextBody*>(FBodies->Items(0))) cs = t->EffectiveCharSet();
    if (!cs.empty()) AHeader.AddQuotedFieldItem("Content-Type", "charset", cs);
  }
}

// Writes the fields into ALines, which the field list adds to once Parse has been given it. A new
// boundary is drawn first, and WriteBodies must follow without drawing another. ALinesFieldAt
// receives the index right after Date, where WriteUnsignedMessage can insert the Lines field.
void TqvMailMessage::BuildHeader(TqvStringList& ALines, int& ALinesFieldAt) {
  GenerateBoundary();
  TqvMailHeaderFieldList h(HeaderCharSet(), FCharsPerLine, GetHeaderEncoding());
  h.Parse(0, ALines);
  auto plain = [&h](const char* AName, const std::string& AValue) {
    if (!AValue.empty()) h.AddField(AName, AValue);
  };
  plain("Message-ID", FMessageID);
  plain("In-Reply-To", FInReplyTo);
  h.AddAddressItemField("From", *FFrom);
  h.AddAddressField("Reply-To", FReplyTo);
  plain("Newsgroups", JoinLines(*FNewsGroups, ","));
  plain("References", JoinLines(*FReferences, " "));
  h.AddAddressListField("To", *FToList);
  h.AddAddressListField("Cc", *FCCList);
  h.AddAddressListField("Bcc", *FBCCList);
  h.AddEncodedField("Subject", FSubject);
  h.AddField("Date", DateTimeToMailTime(FDate));
  ALinesFieldAt = ALines.Count();
  if (FMessageFormat != mfUUencode) h.AddField("MIME-Version", "1.0");
  AddContentTypeFields(h);
  plain("Content-Disposition", FContentDisposition);
  if (!IsMultipart()) {
    TqvEncodeMethod e = FEncoding;
    // If the message names no encoding, the sole body's one is declared. WriteUnsignedMessage has
    // called PrepareSend by then, so this is the settled value; for a method without a MIME name
    // the field is left out.
    if (e == cmNone && FBodies->Count() == 1) e = FBodies->Items(0)->GetEncoding();
    plain("Content-Transfer-Encoding", EncodingName(e));
  }
  if (FPriority == mpLow) {
    h.AddField("Importance", "Low");
    h.AddField("X-Priority", "5");
  } else if (FPriority == mpHigh) {
    h.AddField("Importance", "High");
    h.AddField("X-Priority", "1");
  }
  plain("X-MimeOLE", FMimeOLE);
  plain("X-Mailer", FMailer);
  h.AddAddressField("Disposition-Notification-To", FReadReceiptTo);
  if (!FListUnsubscribe.empty()) h.AddFieldUnfolded("List-Unsubscribe", FListUnsubscribe);
  h.AddFields(*FExtraFields);
  h.AddEndOfHeader();
}

namespace {
// Ends the send state of a body opened with PrepareSend, in all cases.
struct TqvSendGuard {
  // May be null, for a message without a sole body. The guard is created after PrepareSend has
  // returned, since a failed PrepareSend has left nothing to finish.
  TqvMessageBody* Body;
  ~TqvSendGuard() {
    if (Body) Body->FinishSend();
  }
};
}  // namespace

// Writes the bodies in list order, with delimiter lines and part headers if the message is
// multipart. PrepareSend comes before AddHeaderFields so that the part header names the encoding
// the data will have.
void TqvMailMessage::WriteBodies(TqvMessageSink& ASink) {
  // BuildHeader and TqvMultipartBody::AddHeaderFields have already drawn the boundary that their
  // header names, and it must be kept. One is drawn here only when the bodies are written without
  // a header before them.
  if (FBoundary.empty()) GenerateBoundary();
  const bool multi = IsMultipart() && FMessageFormat != mfUUencode;
  for (int i = 0; i < FBodies->Count(); ++i) {
    TqvMessageBody* b = FBodies->Items(i);
    b->PrepareSend();
    TqvSendGuard done{b};
    if (multi) {
      ASink.WriteLine("--" + FBoundary);
      TqvStringList part;
      TqvMailHeaderFieldList h(HeaderCharSet(), FCharsPerLine, GetHeaderEncoding());
      h.Parse(0, part);
      b->AddHeaderFields(h);
      for (const std::string& l : part) ASink.WriteLine(l);
      ASink.WriteLine("");
    }
    b->WriteData(ASink);
    if (multi) ASink.WriteLine("");
  }
  if (multi && FBodies->Count() == 0) {
    // A multipart holds at least one part (RFC 2046): an empty one, read back as nothing.
    ASink.WriteLine("--" + FBoundary);
    ASink.WriteLine("");
    ASink.WriteLine("");
  }
  if (multi) ASink.WriteLine("--" + FBoundary + "--");
}

// The hook sees the header lines without the closing empty line on both paths, and may change
// them. With a signer, the text from the first empty line onwards is copied unchanged from the
// cached block, so that empty line still separates header and body.
void TqvMailMessage::WriteMessage(TqvMessageSink& ASink, const TqvHeaderHook& AHeaderHook) {
  if (!FDkim) {
    WriteUnsignedMessage(ASink, AHeaderHook);
    return;
  }
  // A signature covers the whole body and stands in the header before it: a signed message is
  // built (and signed) whole, then written, its header completed by the hook on the way.
  const TqvLineBlock& source = GetMessageLines();
  int end = source.IndexOf("");
  if (end < 0) end = source.Count();
  TqvStringList header;
  source.AssignTo(header, 0, end);
  if (AHeaderHook) AHeaderHook(header);
  for (const std::string& l : header) ASink.WriteLine(l);
  const std::string_view rest = source.Text(end);
  if (!rest.empty()) ASink.Write(rest.data(), rest.size());
}

void TqvMailMessage::WriteUnsignedMessage(TqvMessageSink& ASink, const TqvHeaderHook& AHeaderHook) {
  const bool single = !IsMultipart() && FBodies->Count() == 1;
  TqvMessageBody* first = single ? FBodies->Items(0) : nullptr;
  // The one body of a single-part message decides its encoding before the header names it.
  if (first) first->PrepareSend();
  TqvSendGuard done{first};
  TqvStringList header;
  int linesAt = 0;
  BuildHeader(header, linesAt);
  if (FNewsGroups->Count() > 0) {
    // The Lines field stands before the lines it counts: they are counted in a pass of their
    // own, which keeps nothing.
    TqvCountingSink count;
    // The sole body stays prepared across both passes, so the count and the real output use the
    // same encoding; its source is opened a second time for the real pass. Nested parts draw new
    // boundaries in each pass, but these have equal length and do not alter the line count.
    WriteBodies(count);
    header.Insert(linesAt, "Lines: " + std::to_string(count.Lines()));
  }
  // The header's closing empty line is written here, after the hook has had the fields.
  if (!header.Empty() && header.Last().empty()) header.Delete(header.Count() - 1);
  if (AHeaderHook) AHeaderHook(header);
  for (const std::string& l : header) ASink.WriteLine(l);
  ASink.WriteLine("");
  if (IsMultipart() && FMessageFormat != mfUUencode) {
    ASink.WriteLine("This is a multi-part message in MIME format.");
    ASink.WriteLine("");
  }
  WriteBodies(ASink);
}

// Builds the source on first use and keeps it until the next change. The reference points into the
// cache, so callers must not hold on to it across a change of the message. The valid flag is set
// after building and signing have succeeded.
const TqvLineBlock& TqvMailMessage::GetMessageLines() {
  if (FSourceValid) return *FSourceBlock;
  // Built into a scratch block: a failure part-way leaves no half-built source behind. The
  // estimate is exact for Base64 data of known size, so the block is seldom grown.
  auto built = std::make_unique<TqvLineBlock>();
  {
    const int64_t size = EstimatedSize();
    // The sink is given the estimate plus 1/64 as spare and a guess at the number of lines. With
    // 76 characters per line and an estimate of 78000 this is 79218 bytes and 1064 lines.
    TqvLineBlockSink sink(*built, size + size / 64, size / (std::max(FCharsPerLine, 4) + 2) + 64);
    WriteUnsignedMessage(sink);
  }
  std::unique_ptr<TqvStringList> signedLines;
  if (FDkim) {
    // The signer works on a string list: its result is kept as the list of GetMessageSource.
    signedLines = std::make_unique<TqvStringList>();
    built->AssignTo(*signedLines);
    FDkim->Sign(*signedLines);
    built->Assign(*signedLines);
  }
  FSourceBlock = std::move(built);
  FSourceValid = true;
  if (signedLines) {
    FSource = std::move(signedLines);
    FSourceListValid = true;
  }
  return *FSourceBlock;
}

// The string-list form, made from the block on demand and cached separately. After signing it is
// there already, because the signer worked on such a list.
const TqvStringList& TqvMailMessage::GetMessageSource() {
  const TqvLineBlock& block = GetMessageLines();
  if (FSourceListValid) return *FSource;
  auto lines = std::make_unique<TqvStringList>();
  block.AssignTo(*lines);
  FSource = std::move(lines);
  FSourceListValid = true;
  return *FSource;
}

// Tests whether the message could be written, without writing it: building the header and opening
// each source lets their errors surface early. A multipart is checked by descending into it, as
// asking for its source would render the nested parts in full.
void TqvMailMessage::CheckSource() {
  TqvStringList header;
  int linesAt = 0;
  BuildHeader(header, linesAt);
  for (int i = 0; i < FBodies->Count(); ++i) {
    TqvMessageBody* b = FBodies->Items(i);
    if (auto* m = dynamic_cast<TqvMultipartBody*>(b)) {
      m->PartMessage().CheckSource();
    } else {
      (void)b->GetSourceStream();  // opened and closed again: nothing is read or encoded
    }
  }
}

int64_t TqvMailMessage::BodiesSizeHint() {
  // Part headers and boundaries are small beside the data; a few hundred bytes each.
  int64_t total = 0;
  // The lower bound of 4 keeps the divisor positive even if the line length is set to zero or
  // less.
  const int64_t lineChars = std::max(FCharsPerLine, 4) + 2;
  for (int i = 0; i < FBodies->Count(); ++i) {
    TqvMessageBody* b = FBodies->Items(i);
    total += 300;
    const int64_t n = b->SourceSizeHint();
    // A size of -1 means unknown. Such a body counts just the flat 300 bytes, and so does an empty
    // one.
    if (n <= 0) continue;
    switch (b->GetEncoding()) {
      case cmBase64: {
        // With lines of 76 characters a line carries 57 bytes. For 1000 bytes that makes 18 lines,
        // and 334 groups of 4 characters give 1336, plus 36 for the line breaks: 1372 in total.
        const int64_t perLine = TqvEncoder::EffectiveLineLength(cmBase64, FCharsPerLine) * 3 / 4;
        const int64_t lines = (n + perLine - 1) / perLine;
        total += (n + 2) / 3 * 4 + lines * 2;
        break;
      }
      case cmQuotedPrintable: total += n + n / 16 + n / lineChars * 3; break;
      case cmUUEncode: total += n / 45 * 62 + 64; break;
      default: total += n + n / lineChars * 2; break;
    }
  }
  return total;
}

int64_t TqvMailMessage::EstimatedSize() {
  int64_t header = 1024;
  for (const std::string& l : *FExtraFields) header += static_cast<int64_t>(l.size()) + 2;
  return header + BodiesSizeHint();
}

void TqvMailMessage::DoSaveAttachment(TqvMessageBody* ABody, std::string& AFileName, std::unique_ptr<TqvStream>& AStream,
                                      bool& AHandled) {
  if (FOnSaveAttachment) FOnSaveAttachment(this, ABody, AFileName, AStream, AHandled);
}

void TqvMailMessage::DoLoadAttachment(TqvMessageBody* ABody, std::string& AFileName, std::unique_ptr<TqvStream>& AStream,
                                      bool& AHandled) {
  if (FOnLoadAttachment) FOnLoadAttachment(this, ABody, AFileName, AStream, AHandled);
}

void TqvMailMessage::DoAttachmentSaved(TqvMessageBody* ABody, const std::string& AFileName, TqvStream& AData) {
  if (FOnAttachmentSaved) FOnAttachmentSaved(this, ABody, AFileName, AData);
}

void TqvMailMessage::DoDataAdded(TqvMessageBody* ABody, TqvStream& AData) {
  if (FOnDataAdded) FOnDataAdded(this, ABody, AData);
}

void TqvMailMessage::DoEncodingProgress(TqvMessageBody* ABody, int64_t AProceed, int64_t ATotal) {
  if (FOnEncodingProgress) FOnEncodingProgress(this, ABody, AProceed, ATotal);
}

// ---------------------------------------------------------------------------------------
// Reading

TqvMessageBody* TqvMailMessage::CreateBody(TqvMessageBodies& ABodies, const std::string& AContentType,
                                           const std::string& ADisposition) {
  const bool attachment = SameText(ADisposition, "attachment");
  if (StartsWithText(AContentType, "multipart/")) {
    // Nesting beyond the limit stays one opaque part instead of recursing further.
    if (FNestingLevel + 1 > MaxNestingLevel) return ABodies.Add<TqvAttachmentBody>();
    return ABodies.Add<TqvMultipartBody>();
  }
  // An image is kept as an image body only when it is not declared an attachment; in that case the
  // next test turns it into a plain attachment body.
  if (StartsWithText(AContentType, "image/") && !attachment) return ABodies.Add<TqvImageBody>();
  if (attachment || StartsWithText(AContentType, "application/") || StartsWithText(AContentType, "message/") ||
      StartsWithText(AContentType, "audio/") || StartsWithText(AContentType, "video/") ||
      StartsWithText(AContentType, "image/"))
    return ABodies.Add<TqvAttachmentBody>();
  // A part without a type is text/plain (RFC 2045, 5.2).
  if (StartsWithText(AContentType, "text/") || (Trim(AContentType).empty() && ADisposition.empty()))
    return ABodies.Add<TqvTextBody>();
  // Unknown types are kept as attachments and not shown as text, and so is a part with no type but
  // with a disposition such as "inline".
  return ABodies.Add<TqvAttachmentBody>();
}

TqvMessageBody* TqvMailMessage::ParseSinglePartBody(TqvMessageBodies& ABodies) {
  if (SameText(FContentDisposition, "attachment") || StartsWithText(FContentType, "application/") ||
      StartsWithText(FContentType, "message/") || StartsWithText(FContentType, "audio/") ||
      StartsWithText(FContentType, "video/"))
    return ABodies.Add<TqvAttachmentBody>();
  return ABodies.Add<TqvTextBody>();
}

// The name comes from the "begin" line and is reduced to its last component by SetRawFileName. The
// text body created before it is still in the list, so the message counts as multipart and
// GetEncoding uses the cmUUEncode set here rather than the message's encoding.
TqvMessageBody* TqvMailMessage::CreateUUAttachmentBody(TqvMessageBodies& ABodies, const std::string& AFileName) {
  auto* b = ABodies.Add<TqvAttachmentBody>();
  b->SetEncoding(cmUUEncode);
  b->SetRawFileName(AFileName);
  return b;
}

// Has to run before fields such as Subject are decoded, because it passes the declared charset on
// to the header. A message with neither Content-Type nor MIME-Version is taken as the older
// uuencode format.
void TqvMailMessage::ParseContentType(TqvMailHeaderFieldList& AHeader) {
  const bool hasType = AHeader.GetFieldIndex("Content-Type") >= 0;
  FMessageFormat = (hasType || AHeader.GetFieldIndex("MIME-Version") >= 0) ? mfMIME : mfUUencode;
  const std::string ct = AHeader.GetFieldValue("Content-Type");
  FContentType = MediaTypeOf(ct);
  FContentSubType = AHeader.GetFieldItem(ct, "type");
  FBoundary = AHeader.GetFieldItem(ct, "boundary");
  const std::string cs = AHeader.GetFieldItem(ct, "charset");
  if (!cs.empty()) {
    FCharSet = cs;
    AHeader.SetCharSet(cs);
  }
}

// Replaces the content with a message read from lines. The guard is taken before Clear, so the
// cache is not dropped until the end; even a list that belongs to this cache can therefore be
// copied below before it goes.
void TqvMailMessage::LoadFromLines(const TqvStringList& ALines) {
  TqvUpdateGuard<TqvMailMessage> guard(*this);
  Clear();
  TqvReadingGuard reading(FReadingDepth);
  TqvStringList lines(ALines);
  TqvMailHeaderFieldList h(FCharSet, FCharsPerLine, cmNone);
  h.Parse(0, lines);
  ParseContentType(h);
  const std::string cte = LowerCase(Trim(h.GetFieldValue("Content-Transfer-Encoding")));
  if (cte == "quoted-printable") FEncoding = cmQuotedPrintable;
  else if (cte == "base64") FEncoding = cmBase64;
  else if (cte == "8bit") FEncoding = cm8Bit;
  FContentDisposition = MainValue(h.GetFieldValue("Content-Disposition"));
  FSubject = h.GetDecodedFieldValue("Subject");
  // A received field is read leniently: a line break that an encoded word decoded to is a blank.
  auto addresses = [&h](const char* AName) {
    std::string v = h.GetDecodedFieldValue(AName);
    for (char& c : v)
      if (c == '\r' || c == '\n') c = ' ';
    return v;
  };
  FFrom->SetFullAddress(addresses("From"));
  FToList->SetEmailAddresses(addresses("To"));
  FCCList->SetEmailAddresses(addresses("Cc"));
  FBCCList->SetEmailAddresses(addresses("Bcc"));
  FMessageID = h.GetFieldValue("Message-ID");
  FInReplyTo = h.GetFieldValue("In-Reply-To");
  FReplyTo = h.GetDecodedFieldValue("Reply-To");
  FMailer = h.GetFieldValue("X-Mailer");
  std::string prio = h.GetFieldValue("X-Priority");
  // Only the first character counts: 1 and 2 are high, 4 and 5 are low, and anything else, "3"
  // included, is normal.
  if (!prio.empty()) FPriority = prio[0] == '1' || prio[0] == '2' ? mpHigh : prio[0] == '4' || prio[0] == '5' ? mpLow : mpNormal;
  for (int i = 0; i < h.FieldCount(); ++i) {
    std::string name = h.GetFieldName(i);
    bool known = false;
    for (const char* k : KnownMessageFields) known = known || SameText(name, k);
    if (!known) FExtraFields->Add(name + ": " + h.GetFieldValue(i));
  }
  // The data starts after the empty line that ends the header: with that line at index 5 it starts
  // at 6. Without an empty line the start lies beyond the last line, and the parsers' loops simply
  // do not run.
  ParseBodies(lines, HeaderEnd(lines, 0) + 1);
}

// Shared by LoadFromLines and by multipart bodies reading their nested parts, hence a reading
// guard of its own. Type, boundary and encoding must have been set before.
void TqvMailMessage::ParseBodies(const TqvStringList& ALines, int AStartLine) {
  TqvReadingGuard reading(FReadingDepth);
  if (StartsWithText(FContentType, "multipart/") && (FBoundary.empty() || !IsMediaType(FContentType))) {
    // No readable boundary: the message is one text part (see ParseMultipart).
    FBoundary.clear();
    FContentType = "text/plain";
    FContentSubType.clear();
  }
  if (IsMultipart() && !FBoundary.empty()) ParseMultipart(ALines, AStartLine);
  // A multipart in which no delimiter line was found is read as one text here. Empty texts are
  // removed after this test, not before: a multipart with one empty part would otherwise look
  // unparsed, and its delimiter lines would be read as text.
  if (FBodies->Count() == 0) ParseSinglePart(ALines, AStartLine);
  RemoveEmptyTextBodies();
}

namespace {
// Joins the collected lines with CR LF, one after the last line too, and passes them to the body.
// A null body is accepted, which is how text before the first delimiter is discarded.
void GiveData(TqvMessageBody* ABody, const std::vector<std::string>& AData) {
  if (!ABody) return;
  TqvMemoryStream s;
  for (const std::string& l : AData) {
    s.WriteString(l);
    s.WriteString("\r\n");
  }
  s.SetPosition(0);
  ABody->AddData(s, static_cast<int>(AData.size()));
}
}  // namespace

void TqvMailMessage::ParseMultipart(const TqvStringList& ALines, int AStartLine) {
  const std::string open = "--" + FBoundary, close = "--" + FBoundary + "--";
  TqvMessageBody* current = nullptr;
  std::vector<std::string> data;
  int i = AStartLine;
  while (i < ALines.Count()) {
    const std::string& l = ALines[i];
    if (l == open || l == close) {
      // A delimiter ends the part before it. Its data is delivered now, when the part's header,
      // encoding and figures are already in place.
      GiveData(current, data);
      data.clear();
      current = nullptr;
      if (l == close) break;
      // The part's header runs to its first empty line.
      int end = HeaderEnd(ALines, i + 1);
      TqvStringList headerLines;
      for (int k = i + 1; k < end; ++k) headerLines.Add(ALines[k]);
      TqvMailHeaderFieldList h(FCharSet, FCharsPerLine, cmNone);
      h.Parse(0, headerLines);
      // A multipart type whose boundary cannot be read is text (RFC 2045, 5.2): kept as a
      // multipart it would wrap its own text in one more level on every write.
      const std::string ct = h.GetFieldValue("Content-Type");
      std::string type = MediaTypeOf(ct);
      const bool unreadable =
          StartsWithText(type, "multipart/") && (!IsMediaType(type) || h.GetFieldItem(ct, "boundary").empty());
      if (unreadable) type = "text/plain";
      current = CreateBody(*FBodies, type, MainValue(h.GetFieldValue("Content-Disposition")));
      current->ReadHeaderFields(h);
      // ReadHeaderFields has just stored the unreadable multipart type again from the header, so
      // the replacement must be set after it.
      if (unreadable) current->SetContentType(type);
      current->MutableRawHeader().Assign(headerLines);
      for (int f = 0; f < h.FieldCount(); ++f) {
        std::string name = h.GetFieldName(f);
        bool known = false;
        for (const std::string& k : current->KnownFields()) known = known || SameText(k, name);
        if (!known) current->ExtraFields().Add(name + ": " + h.GetDecodedFieldValue(name));
      }
      current->SetFigures(i + 1, end + 1);
      i = end + 1;
      continue;
    }
    if (current) data.push_back(l);
    ++i;
  }
  // A last part without a closing boundary keeps its data.
  GiveData(current, data);
}

namespace {
// Accepts "begin", blanks, digits, a blank and a name: "begin 644 photo.jpg" gives "photo.jpg". An
// ordinary sentence such as "begin to read" fails for want of digits, and "begin 644" for want of
// a name.
bool IsUUBegin(const std::string& ALine, std::string& AName) {
  if (ALine.size() < 6 || !StartsWithText(ALine, "begin")) return false;
  size_t i = 5;
  if (i >= ALine.size() || ALine[i] != ' ') return false;
  while (i < ALine.size() && ALine[i] == ' ') ++i;
  size_t d = i;
  while (i < ALine.size() && AsciiIsDigit(ALine[i])) ++i;
  if (i == d || i >= ALine.size() || ALine[i] != ' ') return false;
  AName = Trim(ALine.substr(i));
  return !AName.empty();
}
}  // namespace

// Reads a message without delimiter lines, switching between text and uuencode blocks. Text, a
// block and more text give three bodies in that order. A "begin" within a block and an "end"
// outside one are treated as data, and a block that lacks its "end" line keeps the data up to the
// last line.
void TqvMailMessage::ParseSinglePart(const TqvStringList& ALines, int AStartLine) {
  TqvMessageBody* current = ParseSinglePartBody(*FBodies);
  current->SetEncoding(FEncoding);
  current->SetFigures(0, AStartLine);
  std::vector<std::string> data;
  bool inUU = false;
  // UUencoded blocks are lines of the text itself: in a quoted-printable or Base64 body the
  // lines are only its encoding (a soft line break may put "begin" at the start of one, and
  // the block's own "=" would be "=3D"), so such a body is read as one text.
  const bool plainLines = FEncoding != cmQuotedPrintable && FEncoding != cmBase64;
  for (int i = AStartLine; i < ALines.Count(); ++i) {
    const std::string& l = ALines[i];
    std::string name;
    if (plainLines && !inUU && IsUUBegin(l, name)) {
      GiveData(current, data);
      data.clear();
      // Marks the message as uuencoded, which also stops TqvTextBody from trimming a final line
      // break: here no delimiter follows the text that could own it.
      FMessageFormat = mfUUencode;
      current = CreateUUAttachmentBody(*FBodies, name);
      inUU = true;
      continue;
    }
    if (inUU && SameText(Trim(l), "end")) {
      GiveData(current, data);
      data.clear();
      current = ParseSinglePartBody(*FBodies);
      inUU = false;
      continue;
    }
    data.push_back(l);
  }
  GiveData(current, data);
}

void TqvMailMessage::RemoveEmptyTextBodies() {
  // Runs from the end so that a deletion does not shift the indexes still to be visited. It clears
  // away the text bodies that ParseSinglePart creates before and after a block when they received
  // nothing but blanks.
  for (int i = FBodies->Count() - 1; i >= 0; --i) {
    auto* t = dynamic_cast<TqvTextBody*>(FBodies->Items(i));
    if (t && Trim(JoinLines(t->Strings(), "\r\n")).empty()) FBodies->Delete(i);
  }
}

}  // namespace qv
