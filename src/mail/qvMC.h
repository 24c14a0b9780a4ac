#pragma once
// What the mail clients share: the attached message component and the SASL switches.

#include <string>

#include "mail/qvTcpCommandClient.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvMailMessage;

/// Error codes of the SMTP client.
inline constexpr int qvSmtpDataEmpty = -200;         ///< "The data list is empty"
inline constexpr int qvSmtpRecipientsEmpty = -201;   ///< "The recipient list is empty"
inline constexpr int qvSmtpRecipientsFailed = -202;  ///< "There are recipients that failed to receive the message"
inline constexpr int qvSmtpBadAddress = -203;        ///< "The e-mail address cannot be used in the SMTP envelope"
inline constexpr int qvSmtpEarlyReply = -204;        ///< "The server replied before the end of the message data"
inline constexpr int qvSmtpBadHostName = -205;       ///< "The host name cannot be used in EHLO or HELO"
inline constexpr int qvSmtpBadAuthValue = -206;      ///< "The user name or token cannot be used in the authentication"
inline constexpr int qvSmtpSaslRefused = -400;       ///< "Unable to logon to the server using Secure Password Authentication"
inline constexpr int qvSmtpMechanismNotOffered = -401;  ///< "The server does not offer the %s authentication mechanism"

/// A failure of the SMTP session: the client's own checks (codes -200..-204, -400); refused
/// commands raise EqvTcpClientError with the server's reply code.
class EqvSmtpError : public EqvTcpClientError {
public:
  using EqvTcpClientError::EqvTcpClientError;
};

/// The fixed message of an SMTP error code (-200..-204, -400).
std::string SmtpErrorMessage(int ACode);
/// Raises EqvSmtpError with the fixed message of ACode.
[[noreturn]] void RaiseSmtpError(int ACode);

/// The base of the mail clients: the message to send and how to authenticate.
class TqvCustomMail : public TqvTcpCommandClient {
public:
  explicit TqvCustomMail(TqvComponent* AOwner = nullptr);
  ~TqvCustomMail() override;

  /// The message component that Send delivers (not owned; cleared when it is destroyed).
  TqvMailMessage* MailMessage() const { return FMailMessage; }
  void SetMailMessage(TqvMailMessage* AValue);
  /// Authenticate with the strongest offered mechanism instead of always LOGIN.
  bool UseSasl() const { return FUseSasl; }
  void SetUseSasl(bool AValue);
  /// Refuse to fall back to LOGIN when no stronger mechanism is offered.
  bool SaslOnly() const { return FSaslOnly; }
  void SetSaslOnly(bool AValue);
  /// A non-empty token also switches UseSasl on (except while loading).
  void SetAuthorization(const std::string& AValue) override;

  /// The XOAUTH2 initial response: Base64 of "user=" UserName ^A "auth=" Authorization ^A ^A.
  std::string BuildXOAuth2String() const;

protected:
  void Notification(TqvComponent* AComponent, TqvOperation AOperation) override;

private:
  TqvMailMessage* FMailMessage = nullptr;
  bool FUseSasl = false;
  bool FSaslOnly = false;
};

}  // namespace qv
