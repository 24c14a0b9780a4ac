#pragma once
// The SMTP client: greeting, EHLO/HELO, STARTTLS, AUTH, MAIL FROM, RCPT TO, DATA, QUIT.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mail/qvMC.h"
#include "platform/qvExport.h"
#include "platform/qvSet.h"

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

/// What a delivery status notification returns of the message (RET).
enum class TqvDsnReturn { drDefault, drFull, drHeaders };
using enum TqvDsnReturn;
/// When a recipient's delivery status is reported (NOTIFY); dnNever excludes the others.
enum class TqvDsnNotifyOption { dnSuccess, dnFailure, dnDelay, dnNever };
using enum TqvDsnNotifyOption;
using TqvDsnNotify = TqvSet<TqvDsnNotifyOption>;
/// Lets a program set NOTIFY and ORCPT per recipient (Sender, ARecipient as in the list,
/// var ANotify, var AOriginalRecipient: the address for ORCPT, empty = none).
using TqvRecipientDsnEvent = std::function<void(TqvObject* Sender, const std::string& ARecipient,
                                                TqvDsnNotify& ANotify, std::string& AOriginalRecipient)>;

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
  /// "XOAUTH2", "PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS", "OAUTHBEARER"); empty (the
  /// default) chooses as UseSasl, SaslOnly and SaslMechanisms say. When the server does not
  /// offer it, Open raises EqvSmtpError -401 and sends no credentials.
  const std::string& AuthMechanism() const { return FAuthMechanism; }
  void SetAuthMechanism(const std::string& AValue);
  // The service extensions. Each is off by default and used only when the last EHLO offered it.

  /// Declare the message's size (SIZE=) on MAIL FROM, and refuse a message larger than the
  /// server's limit before MAIL FROM (EqvSmtpError -204).
  bool UseSize() const { return FUseSize; }
  void SetUseSize(bool AValue);
  /// The limit of the SIZE extension, from whichever EHLO line carries it (0 = none).
  int64_t ServerSizeLimit() const;
  /// Declare BODY=8BITMIME when a line of the message holds a byte above 127.
  bool Use8BitMime() const { return FUse8BitMime; }
  void SetUse8BitMime(bool AValue);
  /// Send an address whose local part is not ASCII as UTF-8 with SMTPUTF8 (the domain as
  /// A-labels); when the server does not offer SMTPUTF8 such an address is refused
  /// (EqvSmtpError -205) instead of being converted.
  bool UseSmtpUtf8() const { return FUseSmtpUtf8; }
  void SetUseSmtpUtf8(bool AValue);
  /// Delivery status notifications (RFC 3461): RET on MAIL FROM (drDefault = none).
  TqvDsnReturn DsnReturn() const { return FDsnReturn; }
  void SetDsnReturn(TqvDsnReturn AValue);
  /// ENVID on MAIL FROM (empty = none); sent as xtext.
  const std::string& DsnEnvelopeId() const { return FDsnEnvelopeId; }
  void SetDsnEnvelopeId(const std::string& AValue);
  /// NOTIFY of every recipient (empty = none); OnRecipientDsn may change it per recipient.
  TqvDsnNotify DsnNotify() const { return FDsnNotify; }
  void SetDsnNotify(TqvDsnNotify AValue);
  /// `ORCPT=rfc822;ADDRESS` (the recipient's own address, xtext-encoded) for every recipient.
  bool DsnOriginalRecipient() const { return FDsnOriginalRecipient; }
  void SetDsnOriginalRecipient(bool AValue);
  const TqvRecipientDsnEvent& OnRecipientDsn() const { return FOnRecipientDsn; }
  void SetOnRecipientDsn(TqvRecipientDsnEvent AValue) { FOnRecipientDsn = std::move(AValue); }
  /// Read the enhanced status code of a refusal into EqvSmtpReplyError.
  bool UseEnhancedStatusCodes() const { return FUseEnhancedStatusCodes; }
  void SetUseEnhancedStatusCodes(bool AValue);
  /// Send only over TLS to a server that offers REQUIRETLS, with REQUIRETLS on MAIL FROM;
  /// otherwise refuse before MAIL FROM (EqvSmtpError -206). Unlike the others this one is
  /// a demand: without the extension the message is not sent.
  bool RequireTls() const { return FRequireTls; }
  void SetRequireTls(bool AValue);
  /// Send MAIL FROM and every RCPT TO in one write and read their replies in order (RFC
  /// 2920). With SkipFailedRecipients DATA goes in the same write; without it DATA waits for
  /// the recipients' replies, so that a refused recipient never leaves a started DATA behind.
  bool UsePipelining() const { return FUsePipelining; }
  void SetUsePipelining(bool AValue);
  /// Send the message in BDAT chunks of BatchSize bytes instead of DATA (RFC 3030; no
  /// dot-stuffing, BINARYMIME not needed), when the server offers CHUNKING and CharSet is
  /// empty. With pipelining the chunks go without waiting, the first in the envelope's write.
  bool UseChunking() const { return FUseChunking; }
  void SetUseChunking(bool AValue);
  /// The last EHLO offered the extension AKeyword (its first word, case ignored).
  bool HasExtension(const std::string& AKeyword) const;

  /// The order of preference of the automatic choice (UseSasl): the first mechanism named here
  /// that the server offers and that can be used. "XOAUTH2" also takes a server that offers
  /// only OAUTHBEARER unless OAUTHBEARER is named too; when none fits, LOGIN (unless
  /// SaslOnly). Default: XOAUTH2, NTLM, CRAM-MD5.
  TqvStringList& SaslMechanisms() { return *FSaslMechanisms; }
  void SetSaslMechanisms(const TqvStringList& AValue) { FSaslMechanisms->Assign(AValue); }
  /// The identity to act as (PLAIN, SCRAM and OAUTHBEARER authzid); empty = the user's own.
  /// OAUTHBEARER sends UserName when this is empty.
  const std::string& AuthorizationIdentity() const { return FAuthorizationIdentity; }
  void SetAuthorizationIdentity(const std::string& AValue);
  /// The channel binding of SCRAM-SHA-256-PLUS: "tls-exporter", "tls-server-end-point", or
  /// empty (the default) for tls-exporter where the TLS session gives it (TLS 1.3 or the
  /// extended master secret), else tls-server-end-point.
  const std::string& ScramChannelBinding() const { return FScramChannelBinding; }
  void SetScramChannelBinding(const std::string& AValue);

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

  void SendAndWait(const std::string& ACommand, const TqvResponseCodes& ACodes) override;
  virtual void DoRecipientDsn(const std::string& ARecipient, TqvDsnNotify& ANotify, std::string& AOriginalRecipient);
  /// The MAIL FROM parameters of the transaction about to start, from the addresses and
  /// FEnvelopeData; refuses before anything is sent what cannot be sent.
  void PrepareEnvelope(const std::string& AFrom, const TqvStringList& ARecipients);
  /// The address of an entry for MAIL FROM / RCPT TO.
  std::string EnvelopeAddress(const std::string& AEntry);
  /// " NOTIFY=... ORCPT=..." for a recipient, or empty.
  std::string RecipientParameters(const std::string& AEntry);
  /// MAIL FROM, every RCPT TO and (AWithData) DATA in one write, then their replies in order;
  /// every reply is read before an error leaves, so that the session stays in step. Raises
  /// like SendMailFrom and SendRecipients, or for a refused DATA.
  void SendPipelinedEnvelope(const std::string& AFrom, const TqvStringList& ARecipients, bool AWithData);
  /// Waits for the next reply of a pipelined group, refusals converted as RethrowRefusal.
  void WaitPipelinedReply(const TqvResponseCodes& ACodes);
  /// The same, keeping a refusal in *AFailure (when it holds none yet) instead of raising it:
  /// false then. Transport errors and the client's own errors leave at once.
  bool ReadPipelinedReply(const TqvResponseCodes& ACodes, std::exception_ptr* AFailure);
  /// MAIL FROM and every RCPT TO of a pipelined envelope, built and checked.
  std::vector<std::string> EnvelopeGroup(const std::string& AFrom, const TqvStringList& ARecipients);
  /// Reads the replies of an envelope group; the first refusal that counts (or -202 when no
  /// recipient was accepted), or null.
  std::exception_ptr ReadEnvelopeReplies(const TqvStringList& ARecipients);
  /// The data of a chunked transaction; AEnvelope: the pipelined envelope still to be sent
  /// (empty without pipelining: the envelope has been answered). Progress is reported after
  /// each chunk against ATotal, the expected number of bytes.
  void SendChunkedData(const TqvDataProducer& AProduce, const std::vector<std::string>& AEnvelope,
                       const TqvStringList& ARecipients, int64_t ATotal);
  /// UsePipelining and the server offers PIPELINING.
  bool PipeliningOffered() const;
  /// Rethrows a refusal as EqvSmtpReplyError with its enhanced status code when they are read;
  /// any other exception unchanged.
  [[noreturn]] void RethrowRefusal();

  void SendEhlo(const TqvResponseCodes& ACodes);
  void SendHelo(const TqvResponseCodes& ACodes);
  /// The host name for EHLO/HELO and message identifiers.
  std::string GetHostName() const;

  void Authenticate();
  void AuthLogin();
  void AuthCramMd5();
  void AuthNtlm();
  void AuthXOAuth2();
  void AuthPlain();
  void AuthScram(bool APlus);
  void AuthOAuthBearer();
  /// The channel binding type and data SCRAM-SHA-256-PLUS would use; empty without TLS.
  std::pair<std::string, std::string> ScramBindingData();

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
  std::unique_ptr<TqvStringList> FSaslMechanisms;
  std::string FAuthorizationIdentity;
  std::string FScramChannelBinding;
  bool FUseSize = false;
  bool FUse8BitMime = false;
  bool FUseSmtpUtf8 = false;
  TqvDsnReturn FDsnReturn = drDefault;
  std::string FDsnEnvelopeId;
  TqvDsnNotify FDsnNotify;
  bool FDsnOriginalRecipient = false;
  TqvRecipientDsnEvent FOnRecipientDsn;
  bool FUseEnhancedStatusCodes = false;
  bool FRequireTls = false;
  std::string FMailParameters;  // of the transaction being sent
  /// What the envelope declares of the data about to be sent (set before SendTransaction).
  struct TqvEnvelopeData {
    int64_t Size = 0;
    bool EightBit = false;
  } FEnvelopeData;
  bool FUsePipelining = false;
  bool FDataStarted = false;  // the pipelined group's DATA got its 354
  bool FUseChunking = false;
  // A chunked transaction is being sent: SendDataBlock sends BDAT chunks; FChunkEnvelope is
  // its pipelined envelope, not yet written.
  bool FChunked = false;
  std::vector<std::string> FChunkEnvelope;
  const TqvStringList* FChunkRecipients = nullptr;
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
