#pragma once
// The SMTP client: greeting, EHLO/HELO, STARTTLS, AUTH, MAIL FROM, RCPT TO, DATA, QUIT.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/qvMC.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A recipient that the server refused while SkipFailedRecipients was set.
class TqvFailedRecipient : public TqvObject {
public:
  TqvFailedRecipient(std::string AEmail, int AErrorCode, std::string AErrorText)
      : FErrorText(std::move(AErrorText)), FEmail(std::move(AEmail)), FErrorCode(AErrorCode) {}
  /// The message of the refusal.
  const std::string& ErrorText() const { return FErrorText; }
  /// The recipient entry as it stood in the list.
  const std::string& Email() const { return FEmail; }
  /// The server's reply code.
  int ErrorCode() const { return FErrorCode; }

private:
  std::string FErrorText;
  std::string FEmail;
  int FErrorCode;
};

/// Owns the refused recipients of the last recipient step.
class TqvFailedRecipientList : public TqvObject {
public:
  void Add(std::unique_ptr<TqvFailedRecipient> AItem) { FItems.push_back(std::move(AItem)); }
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EqvListError out of range.
  const TqvFailedRecipient& Items(int AIndex) const;
  const TqvFailedRecipient& operator[](int AIndex) const { return Items(AIndex); }

private:
  std::vector<std::unique_ptr<TqvFailedRecipient>> FItems;
};

/// The SMTP protocol steps as overridable operations, the server's extensions and the
/// refused recipients.
class TqvCustomSmtp : public TqvCustomMail {
public:
  explicit TqvCustomSmtp(TqvComponent* AOwner = nullptr);
  ~TqvCustomSmtp() override;

  /// The EHLO reply's extension lines without their code.
  const TqvStringList& Extensions() const { return *FExtensions; }
  /// Mechanisms named by the AUTH extension.
  const TqvStringList& AuthMethods() const { return *FAuthMethods; }
  /// Recipients refused in the last recipient step.
  const TqvFailedRecipientList& FailedRecipients() const { return *FFailedRecipients; }
  /// The size limit the server announced (0 = none or unknown).
  int64_t ServerMaxSize() const { return FServerMaxSize; }

  bool UseEHLO() const { return FUseEHLO; }
  void SetUseEHLO(bool AValue);
  /// The X-Mailer value that sending adds when the message has none.
  const std::string& MailAgent() const { return FMailAgent; }
  void SetMailAgent(const std::string& AValue);
  /// The name sent with EHLO/HELO and used in message identifiers; empty = the local host name.
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& AValue);
  /// Go on when some recipients are refused (they are listed in FailedRecipients).
  bool SkipFailedRecipients() const { return FSkipFailedRecipients; }
  void SetSkipFailedRecipients(bool AValue);
  /// One AUTH mechanism to use instead of the automatic choice ("LOGIN", "CRAM-MD5", "NTLM",
  /// "XOAUTH2"); empty (the default) chooses as UseSasl and SaslOnly say. When the server does
  /// not offer it, Open raises EqvSmtpError -401 and sends no credentials.
  const std::string& AuthMechanism() const { return FAuthMechanism; }
  void SetAuthMechanism(const std::string& AValue);

  /// MAIL FROM, RCPT TO for every recipient and DATA with ALines, after completing the
  /// header in place (X-Mailer and Message-ID when missing, every Bcc field removed). A failed
  /// transaction is ended with RSET before the error leaves, so the session stays usable.
  /// Raises EqvTcpClientError for a refusal, EqvSmtpError -200/-201/-202.
  virtual void SendMessage(const std::string& AFrom, TqvStringList& ALines, const TqvStringList& ARecipients);
  virtual void SendReset();
  virtual void SendNoop();

protected:
  int GetDefaultPort() override { return 25; }
  int32_t ParseResponseCode(const std::string& ALine) override;
  /// The name after EHLO/HELO: HostName when set (EqvSmtpError -205 when it is no domain or
  /// address literal), else the local host name, else this end's address literal.
  std::string GreetingName();
  bool IsConsistentResponse(int AStart, int AEnd) override;
  void StartTls() override;
  void ReleaseOwned() override;

  virtual void InitSession();
  virtual void SendMailFrom(const std::string& AFrom);
  virtual void SendRecipients(const TqvStringList& ARecipients);
  virtual void SendData(const TqvStringList& ALines);
  virtual void SendQuit();
  virtual std::string GenerateMessageId();

  /// Writes the data of one message to the DATA block.
  using TqvDataProducer = std::function<void(TqvMessageSink& ASink)>;
  /// SendMessage for a message component: its source is written straight into the DATA
  /// block while it is encoded, with the header completed on the way (CompleteHeader).
  void SendMessageStream(const std::string& AFrom, TqvMailMessage& AMessage, const TqvStringList& ARecipients);
  /// X-Mailer and Message-ID when missing, every Bcc field removed.
  void CompleteHeader(TqvStringList& ALines);
  /// DATA, the block that AProduce writes (ATotal bytes expected, 0 when unknown), the end
  /// line, then the reply, which only 250 accepts. Input from the server before the end line
  /// is out is a protocol error: the connection is closed without QUIT and EqvSmtpError -204
  /// raised.
  void SendDataBlock(const TqvDataProducer& AProduce, int64_t ATotal);
  /// MAIL FROM, RCPT TO and the data step; a refused transaction is reset before its error
  /// leaves.
  void SendTransaction(const std::string& AFrom, const TqvStringList& ARecipients,
                       const std::function<void()>& ASendData);
  [[noreturn]] void RaiseEarlyReply(const std::string& AInput);

  void SendEhlo(const TqvResponseCodes& ACodes);
  void SendHelo(const TqvResponseCodes& ACodes);
  /// The host name for EHLO/HELO and message identifiers.
  std::string GetHostName() const;

  void Authenticate();
  void AuthLogin();
  void AuthCramMd5();
  void AuthNtlm();
  void AuthXOAuth2();

private:
  std::unique_ptr<TqvStringList> FExtensions;
  std::unique_ptr<TqvStringList> FAuthMethods;
  std::unique_ptr<TqvFailedRecipientList> FFailedRecipients;
  bool FUseEHLO = true;
  std::string FMailAgent;
  std::string FHostName;
  int64_t FServerMaxSize = 0;
  bool FSkipFailedRecipients = false;
  std::string FAuthMechanism;
};

/// The SMTP client component: Open runs the session start, Close sends QUIT, the keep-alive
/// sends NOOP, Send delivers a message.
class TqvSmtp : public TqvCustomSmtp {
public:
  explicit TqvSmtp(TqvComponent* AOwner = nullptr);
  ~TqvSmtp() override;

  const std::string& MailFrom() const { return FMailFrom; }
  void SetMailFrom(const std::string& AValue);
  TqvStringList& MailToList() { return *FMailToList; }
  void SetMailToList(const TqvStringList& AValue) { FMailToList->Assign(AValue); }
  TqvStringList& MailData() { return *FMailData; }
  void SetMailData(const TqvStringList& AValue) { FMailData->Assign(AValue); }

  /// Sends AMessage (or MailMessage when null) in the open session: MailData when it has
  /// lines, else the message's source with sender and recipients taken from it when
  /// MailFrom and MailToList are empty (To, then CC, then BCC).
  void Send(TqvMailMessage* AMessage = nullptr);
  void Noop() { SendNoop(); }

protected:
  void OpenSession() override { InitSession(); }
  void CloseSession() override { SendQuit(); }
  void SendKeepAlive() override { Noop(); }
  void ReleaseOwned() override;

private:
  std::string FMailFrom;
  std::unique_ptr<TqvStringList> FMailToList;
  std::unique_ptr<TqvStringList> FMailData;
};

}  // namespace qv
