#include "mail/qvSmtp.h"

#include "message/qvEmailAddress.h"
#include "message/qvMailUtils.h"
#include "message/qvEncoder.h"
#include "message/qvHeaderFieldList.h"
#include "message/qvMailMessage.h"
#include "net/qvSocket.h"
#include "platform/qvStream.h"
#include "platform/qvSysUtils.h"
#include "security/qvCryptUtils.h"
#include "security/qvSspiAuth.h"

namespace qv {

namespace {
// The mail agent named in X-Mailer by default.
const char* const SqvDefaultMailAgent = "qv Internet Components";

// Every address of a message the caller handed in: a line break in a name or address would
// reach the header or the envelope.
void CheckMessageAddresses(TqvMailMessage& AMessage) {
  auto check = [](const TqvEmailAddressItem& AItem) {
    if (detail::HasLineBreak(AItem.Name()) || detail::HasLineBreak(AItem.Email())) RaiseSmtpError(qvSmtpBadAddress);
  };
  check(AMessage.From());
  for (const TqvEmailAddressList* list : {&AMessage.ToList(), &AMessage.CCList(), &AMessage.BCCList()})
    for (int i = 0; i < list->Count(); ++i) check(*list->Items(i));
}
}  // namespace

const TqvFailedRecipient& TqvFailedRecipientList::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError(Format("List index out of bounds (%d)", AIndex));
  return *FItems[static_cast<size_t>(AIndex)];
}

TqvCustomSmtp::TqvCustomSmtp(TqvComponent* AOwner)
    : TqvCustomMail(AOwner),
      FExtensions(std::make_unique<TqvStringList>()),
      FAuthMethods(std::make_unique<TqvStringList>()),
      FFailedRecipients(std::make_unique<TqvFailedRecipientList>()),
      FMailAgent(SqvDefaultMailAgent),
      FSaslMechanisms(std::make_unique<TqvStringList>(detail::DefaultSaslPreference())) {
  SetPort(GetDefaultPort());
  FSaslMechanisms->SetOnChange([this](TqvObject*) { Changed(); });
}

TqvCustomSmtp::~TqvCustomSmtp() = default;

void TqvCustomSmtp::ReleaseOwned() {
  FExtensions.reset();
  FAuthMethods.reset();
  FFailedRecipients.reset();
  FSaslMechanisms.reset();
  TqvCustomMail::ReleaseOwned();
}

void TqvCustomSmtp::SetUseEHLO(bool AValue) { Store(FUseEHLO, AValue); }

void TqvCustomSmtp::SetMailAgent(const std::string& AValue) { Store(FMailAgent, AValue); }

void TqvCustomSmtp::SetHostName(const std::string& AValue) { Store(FHostName, AValue); }

void TqvCustomSmtp::SetSkipFailedRecipients(bool AValue) { Store(FSkipFailedRecipients, AValue); }

int32_t TqvCustomSmtp::ParseResponseCode(const std::string& ALine) {
  int32_t code = TqvCustomMail::ParseResponseCode(ALine);
  if (code != 0) return code;
  return detail::ParseSmtpResponseCode(ALine);
}

bool TqvCustomSmtp::IsConsistentResponse(int AStart, int AEnd) {
  // "250-..." lines followed by "554 ..." are no reply of either code.
  return detail::IsConsistentSmtpReply(ResponseLines(), AStart, AEnd);
}

std::string TqvCustomSmtp::GetHostName() const {
  std::string h = Trim(FHostName);
  return h.empty() ? TqvHostResolver::GetLocalHostName() : h;
}

std::string TqvCustomSmtp::GreetingName() {
  const std::string given = Trim(FHostName);
  if (!given.empty()) {
    // A name the program chose goes out as it is, or not at all.
    if (!detail::IsEhloName(given)) RaiseSmtpError(qvSmtpBadHostName);
    return given;
  }
  std::string local = TqvHostResolver::GetLocalHostName();
  if (detail::IsEhloName(local)) return local;
  // A machine name that is no domain (one with "_" in it): the address literal of this end of
  // the connection says the same and is always valid (RFC 5321, 4.1.3).
  const std::string ip = GetConnection()->LocalIP();
  if (ip.find(':') != std::string::npos) return "[IPv6:" + ip + "]";
  return ip.empty() ? std::string("[127.0.0.1]") : "[" + ip + "]";
}

void TqvCustomSmtp::InitSession() {
  WaitResponse({220});
  if (FUseEHLO) {
    SendEhlo({250, 530});
    if (ExplicitTlsRequired()) SendEhlo({250});
    Authenticate();
  } else {
    SendHelo({250, 530});
    if (ExplicitTlsRequired()) SendHelo({250});
  }
}

void TqvCustomSmtp::StartTls() {
  SendCommandSync("STARTTLS", {220});
  TqvCustomMail::StartTls();
}

void TqvCustomSmtp::SendEhlo(const TqvResponseCodes& ACodes) {
  FExtensions->Clear();
  FAuthMethods->Clear();
  FFailedRecipients->Clear();
  FServerMaxSize = 0;
  SendCommandSync("EHLO " + GreetingName(), ACodes);
  FExtensions->Assign(detail::ParseSmtpExtensions(ResponseLines()));
  FAuthMethods->Assign(detail::ParseSmtpAuthMethods(*FExtensions));
  FServerMaxSize = detail::ParseSmtpMaxSize(ResponseLines());
}

void TqvCustomSmtp::SendHelo(const TqvResponseCodes& ACodes) {
  FExtensions->Clear();
  FAuthMethods->Clear();
  FFailedRecipients->Clear();
  FServerMaxSize = 0;
  SendCommandSync("HELO " + GreetingName(), ACodes);
  FServerMaxSize = detail::ParseSmtpMaxSize(ResponseLines());
}

std::string TqvCustomSmtp::GenerateMessageId() { return qv::GenerateMessageId(GetHostName()); }

void TqvCustomSmtp::SendMailFrom(const std::string& AFrom) {
  SendCommandSync("MAIL FROM: <" + EnvelopeAddress(AFrom) + ">" + FMailParameters, {250});
}

void TqvCustomSmtp::SendRecipients(const TqvStringList& ARecipients) {
  FFailedRecipients->Clear();
  if (ARecipients.Count() == 0) RaiseSmtpError(qvSmtpRecipientsEmpty);
  bool accepted = false;
  for (const std::string& r : ARecipients) {
    try {
      // 251: "user not local; will forward" accepts the recipient as well.
      SendCommandSync("RCPT TO: <" + EnvelopeAddress(r) + ">" + RecipientParameters(r), {250, 251});
      accepted = true;
    } catch (const EqvTcpClientError& e) {
      if (!FSkipFailedRecipients || dynamic_cast<const EqvSmtpError*>(&e) != nullptr ||
          e.ErrorCode() == qvCommandHasLineBreak || e.ErrorCode() == qvResponseTooLong)
        throw;
      FFailedRecipients->Add(std::make_unique<TqvFailedRecipient>(r, e.ErrorCode(), e.Message()));
    }
  }
  if (!accepted) RaiseSmtpError(qvSmtpRecipientsFailed);
}

namespace {
// The data lines of a list as a DATA block: each line with CR LF, a CR or LF inside a line
// ending it there.
void WriteLines(TqvMessageSink& ASink, const TqvStringList& ALines) {
  TqvDataLineStream lines(ASink, false);
  for (const std::string& l : ALines) {
    lines.Write(l.data(), static_cast<int64_t>(l.size()));
    lines.Write("\r\n", 2);
  }
  lines.Finish();
}

int64_t LinesSize(const TqvStringList& ALines) {
  int64_t n = 3;
  for (const std::string& l : ALines) n += static_cast<int64_t>(l.size()) + 2;
  return n;
}

// The first line of what the server sent, for the error text (at most 512 characters).
std::string FirstLine(const std::string& AInput) {
  std::string l = AInput.substr(0, AInput.find_first_of("\r\n"));
  if (l.size() > 512) l.resize(512);
  return l;
}
}  // namespace

void TqvCustomSmtp::SendData(const TqvStringList& ALines) {
  if (ALines.Count() == 0) RaiseSmtpError(qvSmtpDataEmpty);
  SendDataBlock([&ALines](TqvMessageSink& ASink) { WriteLines(ASink, ALines); }, LinesSize(ALines));
}

void TqvCustomSmtp::RaiseEarlyReply(const std::string& AInput) {
  // The dialogue is out of step: no later reply could be matched to its command, and a QUIT
  // or RSET now would be taken as message data.
  {
    TqvSkipCloseScope skip(*this);
    try {
      Close();
    } catch (const EqvSocketError&) {
    }
  }
  const std::string line = FirstLine(AInput);
  throw EqvSmtpError(SmtpErrorMessage(qvSmtpEarlyReply) + (line.empty() ? std::string() : ": " + line),
                     qvSmtpEarlyReply);
}

void TqvCustomSmtp::SendDataBlock(const TqvDataProducer& AProduce, int64_t ATotal) {
  if (FChunked) {
    SendChunkedData(AProduce, std::exchange(FChunkEnvelope, {}), *FChunkRecipients, ATotal);
    return;
  }
  // A pipelined DATA has been answered with its group; lines kept after its 354 came before
  // any data as well.
  if (!std::exchange(FDataStarted, false)) SendCommandSync("DATA", {354});
  if (const std::string* kept = FirstPipelinedLine()) RaiseEarlyReply(*kept);
  // Lines read together with the 354 reply came before any data.
  const TqvStringList& reply = ResponseLines();
  for (int i = 0; i < reply.Count(); ++i) {
    if (ParseResponseCode(reply[i]) == 0) continue;
    if (i + 1 < reply.Count()) RaiseEarlyReply(reply[i + 1]);
    break;
  }
  {
    TqvExchangeGuard exchange(*this);
    TqvTransferScope transfer(*this);
    TqvDataWriter writer(*this, ".", ATotal, [this](const std::string& AInput) { RaiseEarlyReply(AInput); });
    AProduce(writer);
    writer.Finish();
  }
  // Only 250 accepts the message; the first reply after the end line is its answer.
  WaitResponse({250});
}

void TqvCustomSmtp::CompleteHeader(TqvStringList& ALines) {
  TqvHeaderFieldList header;
  header.Parse(0, ALines);
  if (!FMailAgent.empty()) header.AddFieldIfAbsent("X-Mailer", FMailAgent);
  if (header.GetFieldIndex("Message-ID") < 0) header.AddField("Message-ID", GenerateMessageId());
  // Every Bcc field goes, not only the first one.
  while (header.GetFieldIndex("bcc") >= 0) header.RemoveField("bcc");
}

void TqvCustomSmtp::SendTransaction(const std::string& AFrom, const TqvStringList& ARecipients,
                                    const std::function<void()>& ASendData) {
  // Every address is checked before the first command: a bad one fails the message before
  // anything of it reaches the server.
  EnvelopeAddress(AFrom);
  for (const std::string& r : ARecipients) EnvelopeAddress(r);
  PrepareEnvelope(AFrom, ARecipients);
  struct TClear {
    TqvCustomSmtp& Smtp;
    ~TClear() {
      Smtp.FMailParameters.clear();
      Smtp.FDataStarted = false;
      Smtp.FEnvelopeData = {};
      Smtp.FChunked = false;
      Smtp.FChunkEnvelope.clear();
      Smtp.FChunkRecipients = nullptr;
    }
  } clear{*this};
  const bool pipelined = PipeliningOffered();
  const bool chunked = FUseChunking && HasExtension("CHUNKING") && CharSet().empty();
  if (!pipelined) SendMailFrom(AFrom);
  try {
    // A failed MAIL FROM in a group is ended with RSET too: nothing can be left open then.
    if (pipelined && chunked) {
      FChunkEnvelope = EnvelopeGroup(AFrom, ARecipients);  // written with the first chunk
    } else if (pipelined) {
      SendPipelinedEnvelope(AFrom, ARecipients, FSkipFailedRecipients);
    } else {
      SendRecipients(ARecipients);
    }
    FChunked = chunked;
    FChunkRecipients = &ARecipients;
    ASendData();
  } catch (const EqvTcpClientError&) {
    // The transaction that MAIL FROM opened must end with RSET before a new MAIL FROM, so
    // that the next Send starts clean. A broken session keeps the first error.
    try {
      if (Active()) SendReset();
    } catch (const EqvSocketError&) {
    }
    RethrowRefusal();
  }
  if (FFailedRecipients->Count() > 0) RaiseSmtpError(qvSmtpRecipientsFailed);
}

void TqvCustomSmtp::SendMessage(const std::string& AFrom, TqvStringList& ALines, const TqvStringList& ARecipients) {
  // Checked before the header is completed: the added fields alone would make an empty
  // message look like one and send a header without a body.
  if (ALines.Count() == 0) RaiseSmtpError(qvSmtpDataEmpty);
  CompleteHeader(ALines);
  FEnvelopeData = {LinesSize(ALines) - 3, detail::HasEightBitLine(ALines, 0, ALines.Count())};  // without the "."
  SendTransaction(AFrom, ARecipients, [this, &ALines] { SendData(ALines); });
}

void TqvCustomSmtp::SendMessageStream(const std::string& AFrom, TqvMailMessage& AMessage,
                                      const TqvStringList& ARecipients) {
  // The size is the message's estimate (RFC 1870 declares one); 8-bit when a body goes so.
  bool eight = AMessage.Encoding() == cm8Bit;
  for (int i = 0; i < AMessage.Bodies().Count(); ++i) eight = eight || AMessage.Bodies()[i]->GetEncoding() == cm8Bit;
  FEnvelopeData = {AMessage.EstimatedSize(), eight};
  SendTransaction(AFrom, ARecipients, [this, &AMessage] {
    SendDataBlock(
        [this, &AMessage](TqvMessageSink& ASink) {
          AMessage.WriteMessage(ASink, [this](TqvStringList& AHeader) { CompleteHeader(AHeader); });
        },
        AMessage.EstimatedSize());
  });
}

void TqvCustomSmtp::SendQuit() {
  CheckConnected();
  try {
    SendCommandSync("QUIT", {221});
  } catch (const EqvTcpClientError& e) {
    // A message accepted before stays accepted; the trace still shows what QUIT got.
    if (e.ErrorCode() > 0) DoReceiveResponse(MutableResponseLines());
  } catch (const EqvSocketError&) {
  } catch (const EqvSSPIError&) {
  }
}

void TqvCustomSmtp::SendReset() { SendCommandSync("RSET", {250}); }

void TqvCustomSmtp::SendNoop() { SendCommandSync("NOOP", {250}); }

void TqvCustomSmtp::SetAuthMechanism(const std::string& AValue) { Store(FAuthMechanism, AValue); }

void TqvCustomSmtp::Authenticate() {
  using enum detail::TqvSmtpAuthChoice;
  const bool creds = !UserName().empty() || !Password().empty() || !Authorization().empty();
  detail::TqvSmtpAuthChoice choice;
  if (!FAuthMechanism.empty()) {
    if (!creds) return;
    const std::string mech = UpperCase(FAuthMechanism);
    choice = detail::SmtpAuthByName(mech);
    bool offered = false;
    for (const std::string& m : *FAuthMethods)
      offered = offered || SameText(m, mech) || (mech == "XOAUTH2" && SameText(m, "OAUTHBEARER"));
    if (choice == acNone || !offered)
      throw EqvSmtpError(Format("The server does not offer the %s authentication mechanism", mech),
                         qvSmtpMechanismNotOffered);
  } else {
    choice = detail::ChooseSmtpAuth(creds, *FExtensions, *FAuthMethods, !Authorization().empty(), UseSasl(),
                                    SaslOnly(), *FSaslMechanisms, !ScramBindingData().second.empty());
  }
  switch (choice) {
    case acNone: return;
    case acRefuse: RaiseSmtpError(qvSmtpSaslRefused);
    case acLogin: AuthLogin(); return;
    case acCramMd5: AuthCramMd5(); return;
    case acNtlm: AuthNtlm(); return;
    case acXOAuth2: AuthXOAuth2(); return;
    case acPlain: AuthPlain(); return;
    case acScram: AuthScram(false); return;
    case acScramPlus: AuthScram(true); return;
    case acOAuthBearer: AuthOAuthBearer(); return;
  }
}

void TqvCustomSmtp::AuthLogin() {
  SendCommandSync("AUTH LOGIN", {334});
  SendSecretCommandSync(TqvEncoder::EncodeString(UserName(), cmBase64), 0, {334});
  SendSecretCommandSync(TqvEncoder::EncodeString(Password(), cmBase64), 0, {235});
}

void TqvCustomSmtp::AuthCramMd5() {
  // The user name and the digest are one string separated by a blank.
  if (detail::HasControlCharacter(UserName())) RaiseSmtpError(qvSmtpBadAuthValue);
  SendCommandSync("AUTH CRAM-MD5", {334});
  const std::string challenge = TqvEncoder::DecodeString(detail::SmtpChallengeText(ResponseLines(), true), cmBase64);
  const std::string digest = HmacMd5Hex(challenge, Password());
  SendSecretCommandSync(TqvEncoder::EncodeString(UserName() + " " + digest, cmBase64), 0, {235});
}

void TqvCustomSmtp::AuthNtlm() {
  SendCommandSync("AUTH NTLM", {334});
  TqvNtAuthClientSspi sspi;
  TqvEncoder encoder;
  encoder.SetSuppressCrlf(true);
  encoder.SetEncodeMethod(cmBase64);
  TqvMemoryStream tokens;
  std::unique_ptr<TqvAuthIdentity> identity;
  if (!UserName().empty()) identity = std::make_unique<TqvAuthIdentity>(UserName(), Password());
  while (!sspi.GenerateToken("NTLM", tokens, identity.get(), Server())) {
    tokens.SetPosition(0);
    SendSecretCommandSync(encoder.EncodeStreamToString(tokens), 0, {334});
    const std::string text = detail::SmtpChallengeText(ResponseLines(), false);
    tokens.Clear();
    encoder.DecodeToStream(text, tokens);
    tokens.SetPosition(0);
  }
  if (tokens.Size() > 0) {
    tokens.SetPosition(0);
    SendSecretCommandSync(encoder.EncodeStreamToString(tokens), 0, {235});
  }
}

void TqvCustomSmtp::AuthXOAuth2() {
  SendSecretCommandSync("AUTH XOAUTH2 " + BuildXOAuth2String(), 2, {235, 334});
  // 334 carries the server's error description; an empty line fetches the final refusal.
  if (LastResponseCode() != 235) SendCommandSync("", {0});
}

TqvSmtp::TqvSmtp(TqvComponent* AOwner)
    : TqvCustomSmtp(AOwner),
      FMailToList(std::make_unique<TqvStringList>()),
      FMailData(std::make_unique<TqvStringList>()) {
  FMailToList->SetOnChange([this](TqvObject*) { Changed(); });
  FMailData->SetOnChange([this](TqvObject*) { Changed(); });
}

TqvSmtp::~TqvSmtp() = default;

void TqvSmtp::ReleaseOwned() {
  FMailToList.reset();
  FMailData.reset();
  TqvCustomSmtp::ReleaseOwned();
}

void TqvSmtp::SetMailFrom(const std::string& AValue) { Store(FMailFrom, AValue); }

void TqvSmtp::Send(TqvMailMessage* AMessage) {
  TqvMailMessage* message = AMessage ? AMessage : MailMessage();
  TqvStringList recipients(*FMailToList);
  std::string from = FMailFrom;
  if (FMailData->Count() > 0 || message == nullptr) {
    SendMessage(from, *FMailData, recipients);
    return;
  }
  CheckMessageAddresses(*message);
  if (from.empty()) from = message->From().FullAddress();
  if (recipients.Count() == 0) {
    for (const TqvEmailAddressList* list : {&message->ToList(), &message->CCList(), &message->BCCList()})
      for (int i = 0; i < list->Count(); ++i) recipients.Add(list->Items(i)->FullAddress());
  }
  message->SetMessageID(GenerateMessageId());
  SendMessageStream(from, *message, recipients);
}

}  // namespace qv
