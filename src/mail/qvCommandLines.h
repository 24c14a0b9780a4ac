#pragma once
// Line-level rules of the text-protocol clients: accepted reply codes, SMTP reply codes and
// extensions, reply-size limits, bulk data lines (dot-stuffing, no bare CR or LF), the SMTP
// AUTH choice and the masking of secrets in a command trace. Kept free of sockets so that
// the rules can be checked on their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Accepted reply codes of one command: a code is accepted when it equals an element; a 0
/// element ends the list early. {1} accepts nothing and waits for a line whose code is 1;
/// {0} accepts nothing, so the first reply with a code is refused.
using TqvResponseCodes = std::vector<int32_t>;

class TqvTextDecoder;

namespace detail {

/// The longest reply line and the largest reply a command client collects.
inline constexpr size_t MaxResponseLineSize = 64 * 1024;
inline constexpr size_t MaxResponseSize = 1024 * 1024;

/// Turns the bytes of a reply, read after read, into reply lines: one decoder for the whole
/// reply (a character cut between two reads is decoded whole); CR LF, a bare CR and a bare LF
/// each end a line, also when a CR LF is cut between two reads; NUL becomes a blank.
class TqvReplyAssembler {
public:
  TqvReplyAssembler();
  ~TqvReplyAssembler();
  TqvReplyAssembler(const TqvReplyAssembler&) = delete;
  TqvReplyAssembler& operator=(const TqvReplyAssembler&) = delete;
  /// A new reply starts: a new decoder, no open line. (A LF that pairs with the CR that ended
  /// the last reply is still taken as that CR's.)
  void Reset();
  /// Adds the bytes of one read, in ACharSet, to ALines (the lines of this reply so far).
  /// Returns true when more must be read before the lines can be judged: the text so far ends
  /// inside a line, or with a CR whose LF may still come (as a CR LF cut between two reads).
  bool Add(TqvStringList& ALines, std::string_view ABytes, const std::string& ACharSet);

private:
  std::unique_ptr<TqvTextDecoder> FDecoder;
  std::string FCharSet;
  bool FOpen = false;     // the last line has no end yet
  bool FAfterCr = false;  // the last character was a CR: a LF right after it is its pair
};

/// True when ACode is one of the accepted codes (0 ends the list).
bool IsCodeAccepted(const TqvResponseCodes& ACodes, int32_t ACode);

/// True for the list {1}: nothing is refused, the wait goes on until a line with code 1.
bool IsWaitForTerminator(const TqvResponseCodes& ACodes);

/// True when the text holds a CR or LF (a plain scan: find_first_of costs a search per byte).
inline bool HasLineBreak(std::string_view AText) {
  for (char c : AText)
    if (c == '\r' || c == '\n') return true;
  return false;
}

/// True when the command can go on the wire as one line: no CR, LF or NUL.
bool IsSingleLineCommand(std::string_view ACommand);

/// False when a line of the reply is longer than MaxResponseLineSize or the reply as a whole
/// (lines plus CR LF each) is larger than MaxResponseSize.
bool IsResponseSizeAllowed(const TqvStringList& ALines);

/// The reply text: lines joined with CR LF, trimmed of blanks and line ends at both ends.
std::string ResponseText(const TqvStringList& ALines);

/// The text of an AUTH challenge: the reply's lines joined with CR LF (trimmed when ATrim),
/// from the fifth character on (after "334 ").
std::string SmtpChallengeText(const TqvStringList& ALines, bool ATrim);

/// SMTP reply code of a line: 0 for a continuation line ("250-...": the first "-" at the
/// fourth character) or when the first three characters are not a decimal number.
int32_t ParseSmtpResponseCode(const std::string& ALine);

/// True when the lines AStart..AEnd of an SMTP reply, AEnd being its last line, belong to one
/// reply: every continuation line ("250-...") carries the code of the last line.
bool IsConsistentSmtpReply(const TqvStringList& ALines, int AStart, int AEnd);

/// The data lines that one text line becomes in a DATA block: the line split at every CR,
/// LF or CR LF inside it (so no bare CR or LF reaches the wire), each piece dot-stuffed when
/// AStuff is set and it begins with ".". Each result is without its CR LF.
void AppendDataLines(std::vector<std::string>& AOut, std::string_view ALine, bool AStuff);

/// EHLO reply lines after the first whose "-" or blank is the fourth character: the text
/// from the fifth character on.
TqvStringList ParseSmtpExtensions(const TqvStringList& AResponse);

/// Mechanisms named by AUTH extensions ("AUTH LOGIN PLAIN" and "AUTH=LOGIN PLAIN"), each once
/// regardless of case, in order.
TqvStringList ParseSmtpAuthMethods(const TqvStringList& AExtensions);

/// The size limit of a SIZE keyword on the last reply line, or 0.
int64_t ParseSmtpMaxSize(const TqvStringList& AResponse);

/// The extension whose first word is AKeyword (case ignored) is among AExtensions.
bool HasSmtpExtension(const TqvStringList& AExtensions, std::string_view AKeyword);

/// The limit of the SIZE extension from whichever line carries it ("SIZE 1000"); 0 when no
/// line does, or the limit is missing or no number.
int64_t ParseSmtpSizeExtension(const TqvStringList& AExtensions);

/// AText as xtext (RFC 3461): "!" to "~" except "+" and "=" as they are, every other byte as
/// "+" and two upper-case hexadecimal digits.
std::string XText(std::string_view AText);

/// The enhanced status code (RFC 2034, RFC 3463) at the start of a reply's text after its
/// code ("550 5.1.1 User unknown" -> "5.1.1"); empty when there is none or its class is not
/// the reply code's first digit.
std::string ParseEnhancedStatusCode(std::string_view AReplyText, int32_t AReplyCode);

/// True when a byte of the lines is above 127.
bool HasEightBitLine(const TqvStringList& ALines, int AFirst, int ACount);

/// True when an address can stand between the angle brackets of MAIL FROM / RCPT TO without
/// changing the command: no control character, no "<" or ">", and blanks only inside a quoted
/// local part (an address like "a@b> NOTIFY=NEVER" would add parameters of its own).
bool IsSafeEnvelopeAddress(std::string_view AAddress);

/// True when the text holds a character below 32 or DEL.
bool HasControlCharacter(std::string_view AText);

/// True when an address as it goes between the angle brackets of MAIL FROM / RCPT TO keeps to
/// the lengths of RFC 5321, 4.5.3.1: a local part of at most 64 octets, a domain of at most
/// 255, and a command line ("RCPT TO: <" address ">" CR LF) of at most 512.
bool IsEnvelopeAddressLengthAllowed(std::string_view AAddress);

/// True when the name can follow EHLO or HELO: a domain (letters, digits and hyphens in labels
/// of at most 63 octets, no label starting or ending with a hyphen, at most 255 octets) or an
/// address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]").
bool IsEhloName(std::string_view AName);

/// The SMTP AUTH mechanism the client uses.
enum class TqvSmtpAuthChoice {
  acNone, acLogin, acCramMd5, acNtlm, acXOAuth2, acRefuse, acPlain, acScram, acScramPlus, acOAuthBearer
};

/// The mechanism a name stands for ("SCRAM-SHA-256", case ignored); acNone for an unknown name.
TqvSmtpAuthChoice SmtpAuthByName(std::string_view AName);

/// The order of preference of the automatic choice when nothing else is set: XOAUTH2 (which
/// also takes a server that offers only OAUTHBEARER), NTLM, CRAM-MD5.
const TqvStringList& DefaultSaslPreference();

/// Chooses the mechanism: none without credentials; without an AUTH extension none (or
/// refuse when UseSasl and SaslOnly are set); LOGIN without UseSasl; else the first
/// mechanism of APreference that the server offers and that can be used (the token ones need
/// a token, SCRAM-SHA-256-PLUS needs ACanBind), where "XOAUTH2" also matches an offered
/// OAUTHBEARER unless APreference names OAUTHBEARER itself; then LOGIN unless SaslOnly.
TqvSmtpAuthChoice ChooseSmtpAuth(bool AHasCredentials, const TqvStringList& AExtensions,
                                 const TqvStringList& AAuthMethods, bool AHasAuthorization,
                                 bool AUseSasl, bool ASaslOnly, const TqvStringList& APreference,
                                 bool ACanBind = false);
/// The same with DefaultSaslPreference.
TqvSmtpAuthChoice ChooseSmtpAuth(bool AHasCredentials, const TqvStringList& AExtensions,
                                 const TqvStringList& AAuthMethods, bool AHasAuthorization,
                                 bool AUseSasl, bool ASaslOnly);

/// The XOAUTH2 initial client response before Base64: "user=" U ^A "auth=" A ^A ^A.
std::string XOAuth2Raw(const std::string& AUserName, const std::string& AAuthorization);

/// The text of a command as shown to trace handlers when it carries a secret: the words
/// that are not secret are kept ("AUTH XOAUTH2 ********"), a bare credential line becomes
/// "********". The CR LF is kept.
std::string MaskSecretCommand(const std::string& ALine, size_t AKeepWords);

}  // namespace detail
}  // namespace qv
