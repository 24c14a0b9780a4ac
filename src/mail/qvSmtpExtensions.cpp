// The SMTP service extensions the client can use when the server offers them: SIZE,
// 8BITMIME, SMTPUTF8, DSN, ENHANCEDSTATUSCODES and REQUIRETLS.

#include <exception>
#include <typeinfo>

#include "mail/qvSmtp.h"
#include "message/qvEmailAddress.h"
#include "message/qvMailUtils.h"
#include "platform/qvSysUtils.h"
#include "util/qvIdnTranslator.h"

namespace qv {


void TqvCustomSmtp::SetUseSize(bool AValue) { Store(FUseSize, AValue); }
void TqvCustomSmtp::SetUse8BitMime(bool AValue) { Store(FUse8BitMime, AValue); }
void TqvCustomSmtp::SetUseSmtpUtf8(bool AValue) { Store(FUseSmtpUtf8, AValue); }
void TqvCustomSmtp::SetDsnReturn(TqvDsnReturn AValue) { Store(FDsnReturn, AValue); }
void TqvCustomSmtp::SetDsnEnvelopeId(const std::string& AValue) {
  Store(FDsnEnvelopeId, AValue);
}
void TqvCustomSmtp::SetDsnNotify(TqvDsnNotify AValue) { Store(FDsnNotify, AValue); }
void TqvCustomSmtp::SetDsnOriginalRecipient(bool AValue) {
  Store(FDsnOriginalRecipient, AValue);
}
void TqvCustomSmtp::SetUseEnhancedStatusCodes(bool AValue) {
  Store(FUseEnhancedStatusCodes, AValue);
}
void TqvCustomSmtp::SetRequireTls(bool AValue) { Store(FRequireTls, AValue); }

bool TqvCustomSmtp::HasExtension(const std::string& AKeyword) const {
  return detail::HasSmtpExtension(*FExtensions, AKeyword);
}

// PrepareEnvelope compares only with a result above 0; any other result sets no limit.
int64_t TqvCustomSmtp::ServerSizeLimit() const { return detail::ParseSmtpSizeExtension(*FExtensions); }

// The handler gets both values by reference, so what it leaves in them is what RecipientParameters
// sends for this one recipient.
void TqvCustomSmtp::DoRecipientDsn(const std::string& ARecipient, TqvDsnNotify& ANotify,
                                   std::string& AOriginalRecipient) {
  if (FOnRecipientDsn) FOnRecipientDsn(this, ARecipient, ANotify, AOriginalRecipient);
}

std::string TqvCustomSmtp::EnvelopeAddress(const std::string& AEntry) {
  // An entry with a line break is refused whole: the lenient reading of an address would
  // otherwise find another address in it ("a@x\r\nRCPT TO:<evil@x>" reads as evil@x).
  if (detail::HasLineBreak(AEntry)) RaiseSmtpError(qvSmtpBadAddress);
  const std::string email = ExtractEmail(AEntry);
  const size_t at = email.rfind('@');
  const std::string local = at == std::string::npos ? email : email.substr(0, at);
  std::string a;
  if (FUseSmtpUtf8 && !TqvIdnTranslator::IsAscii(local)) {
    // The local part goes as UTF-8; a server without SMTPUTF8 gets nothing rather than a
    // converted address that names another mailbox.
    if (!HasExtension("SMTPUTF8"))
      throw EqvSmtpError(Format("The address %s needs SMTPUTF8, which the server does not offer", email),
                         qvSmtpUtf8NotOffered);
    TqvIdnTranslator::ToAsciiLabel(local);  // refuses control characters and bad UTF-8
    a = at == std::string::npos ? local : local + "@" + TqvIdnTranslator::ToAsciiDomain(email.substr(at + 1));
  } else {
    a = GetIdnEmail(email);
  }
  // The checks run on the converted text, since conversion can change both its characters and its
  // length.
  if (!detail::IsSafeEnvelopeAddress(a) || !detail::IsEnvelopeAddressLengthAllowed(a)) RaiseSmtpError(qvSmtpBadAddress);
  return a;
}

// Builds FMailParameters, which EnvelopeGroup appends to MAIL FROM, so it has to run before the
// envelope is built and after FEnvelopeData describes the message. Clearing first keeps the
// parameters of an earlier message out of this one.
void TqvCustomSmtp::PrepareEnvelope(const std::string& AFrom, const TqvStringList& ARecipients) {
  FMailParameters.clear();
  // A required extension that is absent raises here, while the optional ones below are just left
  // out.
  if (FRequireTls) {
    if (!TlsActive() || !HasExtension("REQUIRETLS")) RaiseSmtpError(qvSmtpRequireTlsUnavailable);
  }
  if (FUseSize && HasExtension("SIZE")) {
    const int64_t size = FEnvelopeData.Size;
    const int64_t limit = ServerSizeLimit();
    // A message of exactly the limit passes: with a limit of 1000, size 1000 is declared as "
    // SIZE=1000" and size 1001 raises before any envelope command is sent.
    if (limit > 0 && size > limit)
      throw EqvSmtpError(Format("The message (%d bytes) is larger than the server accepts (%d bytes)", size, limit),
                         qvSmtpMessageTooLarge);
    FMailParameters += " SIZE=" + std::to_string(size);
  }
  if (FUse8BitMime && HasExtension("8BITMIME")) {
    if (FEnvelopeData.EightBit) FMailParameters += " BODY=8BITMIME";
  }
  if (FUseSmtpUtf8 && HasExtension("SMTPUTF8")) {
    // Only a non-ASCII local part needs it; a domain alone goes as A-labels.
    auto localIsUtf8 = [](const std::string& AEntry) {
      const std::string e = ExtractEmail(AEntry);
      return !TqvIdnTranslator::IsAscii(e.substr(0, e.rfind('@')));
    };
    // One such address, sender or recipient, is enough, because the parameter belongs to MAIL FROM
    // and covers the whole transaction.
    bool utf8 = localIsUtf8(AFrom);
    for (const std::string& r : ARecipients) utf8 = utf8 || localIsUtf8(r);
    if (utf8) FMailParameters += " SMTPUTF8";
  }
  if (HasExtension("DSN")) {
    if (FDsnReturn != drDefault) FMailParameters += FDsnReturn == drFull ? " RET=FULL" : " RET=HDRS";
    if (!FDsnEnvelopeId.empty()) FMailParameters += " ENVID=" + detail::XText(FDsnEnvelopeId);
  }
  if (FRequireTls) FMailParameters += " REQUIRETLS";
}

// Starts from the client's own DSN settings, lets the handler change them for this recipient, and
// only then writes the text. Emptying both values in the handler yields no parameters.
std::string TqvCustomSmtp::RecipientParameters(const std::string& AEntry) {
  if (!HasExtension("DSN")) return {};
  TqvDsnNotify notify = FDsnNotify;
  std::string original = FDsnOriginalRecipient ? ExtractEmail(AEntry) : std::string();
  DoRecipientDsn(AEntry, notify, original);
  std::string p;
  // NEVER excludes the other keywords in RFC 3461, so it wins when the set holds more than one.
  if (notify.Contains(dnNever)) {
    p += " NOTIFY=NEVER";
  } else if (!notify.Empty()) {
    std::string list;
    if (notify.Contains(dnSuccess)) list += ",SUCCESS";
    if (notify.Contains(dnFailure)) list += ",FAILURE";
    if (notify.Contains(dnDelay)) list += ",DELAY";
    // Each keyword was added with a comma in front, so the first one is cut: ",SUCCESS,DELAY"
    // becomes "SUCCESS,DELAY". The set can't be empty here.
    p += " NOTIFY=" + list.substr(1);
  }
  if (!original.empty()) p += " ORCPT=rfc822;" + detail::XText(original);
  return p;
}

// Call it only from inside a catch block: the bare throw picks up the exception being handled, and
// without one the program terminates.
void TqvCustomSmtp::RethrowRefusal() {
  try {
    throw;
  } catch (const EqvTcpClientError& e) {
    // Only the server's own refusals, not the client's checks or those already converted.
    if (!FUseEnhancedStatusCodes || typeid(e) != typeid(EqvTcpClientError) || e.ErrorCode() < 200 ||
        e.ErrorCode() > 599 || !HasExtension("ENHANCEDSTATUSCODES"))
      throw;
    std::string status = detail::ParseEnhancedStatusCode(e.Message(), e.ErrorCode());
    // With no status found in the text, the original exception goes on unchanged.
    if (status.empty()) throw;
    throw EqvSmtpReplyError(e.Message(), e.ErrorCode(), std::move(status));
  }
}

// Passes a failed wait through RethrowRefusal, as WaitPipelinedReply does for grouped commands, so
// both ways of sending raise the same exception types.
void TqvCustomSmtp::SendAndWait(const std::string& ACommand, const TqvResponseCodes& ACodes) {
  try {
    TqvCustomMail::SendAndWait(ACommand, ACodes);
  } catch (const EqvTcpClientError&) {
    RethrowRefusal();
  }
}

}  // namespace qv
