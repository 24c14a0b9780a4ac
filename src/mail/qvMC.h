#pragma once
// What the mail clients share: the attached message component and the SASL switches.

#include <string>
#include <utility>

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
inline constexpr int qvSmtpMessageTooLarge = -207;   ///< "The message (%d bytes) is larger than the server accepts (%d bytes)"
inline constexpr int qvSmtpUtf8NotOffered = -208;    ///< "The address %s needs SMTPUTF8, which the server does not offer"
inline constexpr int qvSmtpRequireTlsUnavailable = -209;  ///< "REQUIRETLS needs a TLS session with a server that offers it"
inline constexpr int qvSmtpSaslRefused = -400;       ///< "Unable to logon to the server using Secure Password Authentication"
inline constexpr int qvSmtpMechanismNotOffered = -401;  ///< "The server does not offer the %s authentication mechanism"
inline constexpr int qvSmtpSaslBadReply = -402;      ///< "The server's authentication reply cannot be read"
inline constexpr int qvSmtpSaslServerUnproven = -403;  ///< "The server did not prove that it knows the password"
inline constexpr int qvSmtpSaslNoBinding = -404;     ///< "The connection offers no channel binding for SCRAM-SHA-256-PLUS"
inline constexpr int qvSmtpSaslServerError = -405;   ///< "The server refused the login: %s"
inline constexpr int qvSmtpSaslBadCredential = -406;  ///< "The user name or password cannot be sent with this mechanism"

/// A failure of the SMTP session: the client's own checks (codes -200..-209, -400..-406); refused
/// commands raise EqvTcpClientError with the server's reply code.
class EqvSmtpError : public EqvTcpClientError {
public:
  using EqvTcpClientError::EqvTcpClientError;
};

/// A refusal by the server (as EqvTcpClientError: the reply text and code) that also carries
/// the enhanced status code of the reply ("5.1.1", RFC 3463) when the server offers
/// ENHANCEDSTATUSCODES and the client reads them.
class EqvSmtpReplyError : public EqvTcpClientError {
public:
  EqvSmtpReplyError(const std::string& AMessage, int AErrorCode, std::string AEnhancedStatusCode)
      : EqvTcpClientError(AMessage, AErrorCode), FEnhancedStatusCode(std::move(AEnhancedStatusCode)) {}
  /// "class.subject.detail", e.g. "5.1.1".
  const std::string& EnhancedStatusCode() const { return FEnhancedStatusCode; }

private:
  std::string FEnhancedStatusCode;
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
