/*
 * Supplies the fixed texts of the SMTP error codes and the state that mail clients share: the
 * attached message and the two SASL switches. The message is referenced but not owned, so
 * attaching it registers this client for a notice of its destruction, and that notice clears the
 * pointer. Setting a token can switch SASL on, and the XOAUTH2 response is later built from the
 * stored user name and token.
 */
#include "mail/qvMC.h"

#include "message/qvEncoder.h"
#include "message/qvMailMessage.h"

namespace qv {

// Codes whose text carries a value, such as qvSmtpSaslServerError, have no case and end as plain
// "SMTP error", so they are to be thrown with a text of their own.
std::string SmtpErrorMessage(int ACode) {
  const char* text = "SMTP error";
  switch (ACode) {
    case qvSmtpDataEmpty: text = "The data list is empty"; break;
    case qvSmtpRecipientsEmpty: text = "The recipient list is empty"; break;
    case qvSmtpRecipientsFailed: text = "There are recipients that failed to receive the message"; break;
    case qvSmtpBadAddress: text = "The e-mail address cannot be used in the SMTP envelope"; break;
    case qvSmtpEarlyReply: text = "The server replied before the end of the message data"; break;
    case qvSmtpBadHostName: text = "The host name cannot be used in EHLO or HELO"; break;
    case qvSmtpBadAuthValue: text = "The user name or token cannot be used in the authentication"; break;
    case qvSmtpRequireTlsUnavailable: text = "REQUIRETLS needs a TLS session with a server that offers it"; break;
    case qvSmtpSaslRefused: text = "Unable to logon to the server using Secure Password Authentication"; break;
    case qvSmtpSaslBadReply: text = "The server's authentication reply cannot be read"; break;
    case qvSmtpSaslServerUnproven: text = "The server did not prove that it knows the password"; break;
    case qvSmtpSaslNoBinding: text = "The connection offers no channel binding for SCRAM-SHA-256-PLUS"; break;
    case qvSmtpSaslBadCredential: text = "The user name or password cannot be sent with this mechanism"; break;
    default: break;
  }
  return text;
}

void RaiseSmtpError(int ACode) { throw EqvSmtpError(SmtpErrorMessage(ACode), ACode); }

TqvCustomMail::TqvCustomMail(TqvComponent* AOwner) : TqvTcpCommandClient(AOwner) {}

TqvCustomMail::~TqvCustomMail() {
  if (FMailMessage) FMailMessage->RemoveFreeNotification(this);
}

// The early return keeps the same message from being registered twice; null just detaches the
// current one.
void TqvCustomMail::SetMailMessage(TqvMailMessage* AValue) {
  if (FMailMessage == AValue) return;
  if (FMailMessage) FMailMessage->RemoveFreeNotification(this);
  FMailMessage = AValue;
  if (FMailMessage) FMailMessage->FreeNotification(this);
}

void TqvCustomMail::SetUseSasl(bool AValue) { Store(FUseSasl, AValue); }

void TqvCustomMail::SetSaslOnly(bool AValue) { Store(FSaslOnly, AValue); }

void TqvCustomMail::SetAuthorization(const std::string& AValue) {
  // The comparison has to run before the base setter stores the new value. Setting the same token
  // again, or clearing it, leaves UseSasl as it was.
  if (AValue != Authorization() && (ComponentState() & csLoading) == 0 && !AValue.empty()) SetUseSasl(true);
  TqvTcpCommandClient::SetAuthorization(AValue);
}

std::string TqvCustomMail::BuildXOAuth2String() const {
  // The fields are separated by ^A: a control character in a value would add fields of its own.
  if (detail::HasControlCharacter(UserName()) || detail::HasControlCharacter(Authorization()))
    RaiseSmtpError(qvSmtpBadAuthValue);
  return TqvEncoder::EncodeString(detail::XOAuth2Raw(UserName(), Authorization()), cmBase64);
}

void TqvCustomMail::Notification(TqvComponent* AComponent, TqvOperation AOperation) {
  TqvTcpCommandClient::Notification(AComponent, AOperation);
  // Only the attached message's own removal clears the pointer; the destructor then has nothing
  // left to unregister.
  if (AOperation == opRemove && AComponent == FMailMessage) FMailMessage = nullptr;
}

}  // namespace qv
