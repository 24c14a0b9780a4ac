#include "qvMailCommand.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "demo/qvDemoPeers.h"
#include "dkim/qvDkim.h"
#include "http/qvHttpProxy.h"
#include "mail/qvMC.h"
#include "mail/qvSmtp.h"
#include "message/qvEmailAddress.h"
#include "message/qvEncoder.h"
#include "util/qvIdnTranslator.h"
#include "message/qvMailMessage.h"
#include "message/qvHeaderFieldList.h"
#include "message/qvMailUtils.h"
#include "qvCommandSmtp.h"
#include "qvProbe.h"
#include "qvQueue.h"
#include "platform/qvStream.h"
#include "platform/qvSysUtils.h"
#include "road/qvRoad.h"
#include "security/qvSspi.h"
#include "socks/qvSocks.h"
#include "tcp/qvTcpClient.h"

namespace qv::cli {

std::string ReadSecret(const std::string& AVar, const std::string& AFile, const std::string& AWhat) {
  if (!AVar.empty()) {
    const char* v = std::getenv(AVar.c_str());
    if (!v) throw TqvUsageError{"the environment variable " + AVar + " for the " + AWhat + " is not set"};
    return v;
  }
  if (!AFile.empty()) {
    std::ifstream in(AFile, std::ios::binary);
    if (!in) throw TqvUsageError{"cannot read the " + AWhat + " file '" + AFile + "'"};
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  return {};
}

void SplitHostPort(const std::string& AText, std::string& AHost, int& APort, const std::string& AWhat) {
  size_t colon = AText.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == AText.size())
    throw TqvUsageError{AWhat + " wants HOST:PORT, not '" + AText + "'"};
  AHost = AText.substr(0, colon);
  if (AHost.size() > 2 && AHost.front() == '[' && AHost.back() == ']') AHost = AHost.substr(1, AHost.size() - 2);
  if (!TryStrToInt(AText.substr(colon + 1), APort) || APort < 1 || APort > 65535)
    throw TqvUsageError{AWhat + ": '" + AText.substr(colon + 1) + "' is not a port number"};
}

namespace {

// Where the send stood when something failed: it decides the exit status of errors that
// several layers share (security-package errors come from proxy NTLM, TLS and SMTP AUTH).
enum class TqvStage { Connect, Proxy, Tls, Smtp };

const char* StageName(TqvStage AStage) {
  switch (AStage) {
    case TqvStage::Connect: return "network";
    case TqvStage::Proxy: return "proxy";
    case TqvStage::Tls: return "tls";
    case TqvStage::Smtp: return "smtp";
  }
  return "?";
}

bool IsCertificateStatus(int ACode) {
  const uint32_t c = static_cast<uint32_t>(ACode);
  return (c & 0xFFFF0000u) == 0x800B0000u || (c & 0xFFFF0000u) == 0x80090000u;
}

struct TqvFailure {
  int Status;
  std::string Layer;
};

TqvFailure Classify(const std::exception& AError, TqvStage AStage) {
  if (auto* e = dynamic_cast<const EqvRoadError*>(&AError))
    return e->ErrorCode() == qvErrRoadBadProxyUrl ? TqvFailure{esUsage, "input"} : TqvFailure{esProxy, "road"};
  if (dynamic_cast<const EqvStartTlsMissing*>(&AError)) return {esTls, "tls"};
  if (auto* e = dynamic_cast<const EqvHttpProxyError*>(&AError)) {
    // A value that cannot go into the request is the caller's input, not the proxy's refusal.
    if (e->ErrorCode() == qvErrProxyBadRequest) return {esUsage, "input"};
    return {esProxy, "proxy"};
  }
  if (dynamic_cast<const EqvSocksFirewallError*>(&AError)) return {esProxy, "socks"};
  if (auto* e = dynamic_cast<const EqvSmtpError*>(&AError)) {
    switch (e->ErrorCode()) {
      case qvSmtpBadAddress:
      case qvSmtpBadHostName:
      case qvSmtpBadAuthValue: return {esUsage, "input"};
      default: return {esSmtp, "smtp"};
    }
  }
  if (auto* e = dynamic_cast<const EqvTcpClientError*>(&AError)) {
    // The command client's own findings: a command the input broke, a server that broke the
    // protocol.
    if (e->ErrorCode() == qvCommandHasLineBreak) return {esUsage, "input"};
    if (e->ErrorCode() == qvResponseTooLong || e->ErrorCode() == qvResponseMalformed) return {esSmtp, "smtp"};
    if (AStage == TqvStage::Proxy) return {esProxy, "proxy"};
    if (e->ErrorCode() >= 100 && e->ErrorCode() < 600) return {esSmtp, "smtp"};
    return {esOther, StageName(AStage)};
  }
  if (auto* e = dynamic_cast<const EqvSocketError*>(&AError)) {
    if (e->ErrorCode() == qvErrInvalidHost) return {esUsage, "input"};
    if (e->ErrorCode() == qvServerClosed) return {esNetwork, AStage == TqvStage::Tls ? "tls" : "smtp"};
    if (IsCertificateStatus(e->ErrorCode()) || AStage == TqvStage::Tls) return {esTls, "tls"};
    return {esNetwork, "network"};
  }
  if (dynamic_cast<const EqvEmailAddressError*>(&AError)) return {esUsage, "input"};
  if (dynamic_cast<const EqvSSPIError*>(&AError)) {
    if (AStage == TqvStage::Proxy) return {esProxy, "proxy"};
    if (AStage == TqvStage::Smtp) return {esSmtp, "smtp"};
    return {esTls, "tls"};
  }
  if (dynamic_cast<const EqvConvertError*>(&AError) || dynamic_cast<const EqvFileError*>(&AError) ||
      dynamic_cast<const EqvIdnError*>(&AError) || dynamic_cast<const EqvEncoderError*>(&AError) ||
      dynamic_cast<const EqvReadError*>(&AError))
    return {esUsage, "input"};
  return {esOther, StageName(AStage)};
}

int ErrorCodeOf(const std::exception& AError) {
  if (auto* e = dynamic_cast<const EqvSocketError*>(&AError)) return e->ErrorCode();
  if (auto* e = dynamic_cast<const EqvSSPIError*>(&AError)) return e->ErrorCode();
  return 0;
}

// A progress bar on a terminal, for long sends.
class TqvProgressBar {
public:
  explicit TqvProgressBar(std::ostream& AErr, bool AEnabled) : FErr(AErr), FEnabled(AEnabled) {}
  void Show(int64_t ADone, int64_t ATotal) {
    if (!FEnabled || ATotal < 256 * 1024) return;
    int percent = static_cast<int>(ADone * 100 / std::max<int64_t>(ATotal, 1));
    if (percent == FLast) return;
    FLast = percent;
    int filled = percent * 40 / 100;
    FErr << "\r[" << std::string(filled, '#') << std::string(40 - filled, ' ') << "] " << percent << "% " << std::flush;
    FShown = true;
  }
  ~TqvProgressBar() {
    if (FShown) FErr << "\n";
  }

private:
  std::ostream& FErr;
  bool FEnabled;
  int FLast = -1;
  bool FShown = false;
};

// "auto" is qvmail's own choice: implicit TLS on 465, else STARTTLS when the server offers it
// (TqvCommandSmtp), so it starts as plain.
TqvClientTlsMode TlsMode(const std::string& ATls, int APort) {
  if (ATls == "none") return ctNone;
  if (ATls == "implicit") return ctImplicit;
  if (ATls == "explicit") return ctExplicit;
  return APort == 465 ? ctImplicit : ctNone;
}

std::string JsonText(const std::string& AText) {
  std::string out = "\"";
  for (unsigned char c : AText) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Where the message would go, in words: the road of the send.
std::string RoadText(const TqvSendOptions& AOptions, int APort) {
  std::string road = "smtp " + AOptions.Server + ":" + std::to_string(APort) + " (tls " + AOptions.Tls + ")";
  if (!AOptions.Road.ProxyUrl.empty())
    road += " through " + RoadProxyText(AOptions.Road.ProxyUrl);
  else if (!AOptions.Road.Pac.empty())
    road += " along the PAC file " + AOptions.Road.Pac;
  else if (!AOptions.ProxyHost.empty())
    road += " through HTTP proxy " + AOptions.ProxyHost + ":" + std::to_string(AOptions.ProxyPort);
  else if (!AOptions.SocksKind.empty())
    road += " through " + AOptions.SocksKind + " " + AOptions.SocksHost + ":" + std::to_string(AOptions.SocksPort);
  else
    road += " direct";
  return road;
}

// The envelope's recipients: the prebuilt message's, else the addresses of To, Cc and Bcc.
std::vector<std::string> EnvelopeRecipients(const TqvSendOptions& AOptions) {
  if (AOptions.Prebuilt) return AOptions.PrebuiltRecipients;
  std::vector<std::string> out;
  for (const auto* list : {&AOptions.To, &AOptions.Cc, &AOptions.Bcc})
    for (const auto& r : *list) {
      TqvEmailAddressList l;
      l.SetEmailAddresses(r);
      for (int i = 0; i < l.Count(); ++i) out.push_back(l.Items(i)->Email());
    }
  return out;
}

// The enhanced status code (RFC 3463) at the start of a server's reply "550 5.1.1 ...", or "".
std::string EnhancedCode(const std::string& AReply) {
  if (AReply.size() < 10 || !std::isdigit(static_cast<unsigned char>(AReply[0])) || (AReply[3] != ' ' && AReply[3] != '-'))
    return {};
  const std::string word = AReply.substr(4, AReply.find(' ', 4) - 4);
  int dots = 0;
  for (char c : word) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return {};
  }
  return dots == 2 && word[0] == AReply[0] && word.back() != '.' ? word : std::string();
}

// A failure that a later run may get past: the road is down, or the server said 4xx.
bool IsTransient(const std::exception& AError, int AStatus) {
  if (AStatus == esNetwork || AStatus == esProxy) return true;
  if (auto* e = dynamic_cast<const EqvTcpClientError*>(&AError)) return e->ErrorCode() >= 400 && e->ErrorCode() < 500;
  return false;
}

// The header of a built message as it goes out (and as a dry run shows it and the queue
// keeps it): without its Bcc fields. ABodyAt gets the index of the empty line after it, from
// where the message's own lines follow unchanged.
std::string HeaderWithoutBcc(const TqvLineBlock& ALines, int& ABodyAt) {
  ABodyAt = ALines.IndexOf("");
  if (ABodyAt < 0) ABodyAt = ALines.Count();
  TqvStringList header;
  ALines.AssignTo(header, 0, ABodyAt);
  TqvHeaderFieldList fields;
  fields.Parse(0, header);
  while (fields.GetFieldIndex("Bcc") >= 0) fields.RemoveField(fields.GetFieldIndex("Bcc"));
  return header.Text();
}

// The whole built message as it goes out, for the queue.
std::string TextWithoutBcc(const TqvLineBlock& ALines) {
  int bodyAt = 0;
  std::string text = HeaderWithoutBcc(ALines, bodyAt);
  text.append(ALines.Text(bodyAt));
  return text;
}

}  // namespace

std::string PrintableLine(std::string_view AText, const std::vector<std::string>& ASecrets) {
  std::string text(AText);
  for (const std::string& secret : ASecrets) {
    if (secret.empty()) continue;
    for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 8)) text.replace(p, secret.size(), "********");
  }
  static const char* const kHex = "0123456789abcdef";
  std::string r;
  r.reserve(text.size());
  auto hex = [&](unsigned char C) {
    r += "\\x";
    r += kHex[C >> 4];
    r += kHex[C & 15];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      // A multi-line reply on one line: each run of line breaks becomes one blank.
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      if (!r.empty() && r.back() != ' ') r += ' ';
    } else if (c == '\t') {
      r += ' ';
    } else if (c < 32 || c == 127) {
      hex(c);  // no ESC, BEL or BS reaches the terminal
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      hex(static_cast<unsigned char>(text[++i]));  // a C1 control (U+0080..U+009F) in UTF-8
    } else {
      r += static_cast<char>(c);
    }
  }
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

std::vector<std::string> SecretForms(const TqvSendOptions& AOptions) {
  const TqvSendOptions& o = AOptions;
  std::vector<std::string> forms;
  auto add = [&](const std::string& AValue) {
    if (!AValue.empty()) forms.push_back(AValue);
  };
  auto b64 = [](const std::string& AValue) { return TqvEncoder::EncodeString(AValue, cmBase64); };
  for (const std::string* secret : {&o.Password, &o.Token, &o.ProxyPassword, &o.SocksPassword}) {
    if (secret->empty()) continue;
    add(*secret);
    add(b64(*secret));  // AUTH LOGIN's answer, which a server may echo
  }
  if (!o.ProxyPassword.empty()) add(b64(o.ProxyUser + ":" + o.ProxyPassword));  // Basic
  if (!o.Token.empty()) {
    const std::string bearer = StartsText("Bearer ", o.Token) ? o.Token : "Bearer " + o.Token;
    add(b64("user=" + o.User + "\x01auth=" + bearer + "\x01\x01"));  // XOAUTH2
  }
  // The longest first, so that a form inside another one does not leave the rest readable.
  std::sort(forms.begin(), forms.end(), [](const std::string& A, const std::string& B) { return A.size() > B.size(); });
  return forms;
}

int RunSend(const TqvSendOptions& AOptions, std::ostream& AErr) {
  const TqvSendOptions& o = AOptions;
  const std::vector<std::string> secrets = SecretForms(o);
  auto show = [&](const std::string& AText) { return PrintableLine(AText, secrets); };
  TqvStage stage = TqvStage::Connect;
  TqvRoadConnector road;
  TqvHttpProxy& proxy = road.HttpProxy();
  TqvCommandSmtp smtp;
  TqvMailMessage message;
  TqvStringList source;  // the whole message, when it comes built (sendmail, the queue)
  TqvProgressBar bar(AErr, !o.Quiet && ::isatty(STDERR_FILENO));
  std::string messageId;
  try {
    smtp.SetServer(o.Server);
    smtp.SetPort(o.Port ? o.Port : (o.Tls == "implicit" ? 465 : 25));
    smtp.SetUseTLS(TlsMode(o.Tls, smtp.Port()));
    smtp.SetOpportunisticTls(o.Tls == "auto" && smtp.Port() != 465);
    smtp.SetSendsCredentials(!o.User.empty() || !o.Token.empty());
    smtp.SetTimeOut(o.TimeOutMs);
    smtp.SetDisableGuiProcessing(true);
    if (!o.CaCert.empty()) smtp.SetCAFile(o.CaCert);
    if (!o.Helo.empty()) smtp.SetHostName(o.Helo);
    smtp.SetUserName(o.User);
    smtp.SetPassword(o.Password);
    // A token selects OAUTHBEARER or XOAUTH2 where offered; both carry it as an HTTP
    // authorization value.
    if (!o.Token.empty()) smtp.SetAuthorization(StartsText("Bearer ", o.Token) ? o.Token : "Bearer " + o.Token);
    if (o.Auth == "login") {
      smtp.SetUseSasl(false);
    } else if (o.Auth != "auto") {
      smtp.SetUseSasl(true);
      smtp.SetSaslOnly(true);
      smtp.SetAuthMechanism(UpperCase(o.Auth));
    } else {
      smtp.SetUseSasl(true);
      smtp.SetSaslMechanisms({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256", "OAUTHBEARER", "XOAUTH2", "NTLM", "CRAM-MD5",
                              "PLAIN"});
    }
    smtp.SetAuthorizationIdentity(o.AuthzId);
    // Every extension the server offers is used unless --without names it.
    auto without = [&](const char* AName) { return std::find(o.Without.begin(), o.Without.end(), AName) != o.Without.end(); };
    smtp.SetUseSize(!without("size"));
    smtp.SetUse8BitMime(!without("8bitmime"));
    smtp.SetUseSmtpUtf8(!without("smtputf8"));
    smtp.SetUseEnhancedStatusCodes(!without("enhancedstatuscodes"));
    smtp.SetUsePipelining(!without("pipelining"));
    smtp.SetUseChunking(!without("chunking"));
    TqvDsnNotify notify;
    for (const std::string& n : o.DsnNotify)
      notify.Include(n == "never" ? dnNever : n == "success" ? dnSuccess : n == "failure" ? dnFailure : dnDelay);
    smtp.SetDsnNotify(notify);
    smtp.SetDsnReturn(o.DsnRet == "full" ? drFull : o.DsnRet == "hdrs" ? drHeaders : drDefault);
    smtp.SetDsnEnvelopeId(o.EnvId);
    smtp.SetRequireTls(o.RequireTls);

    {
      // The road (an explicit proxy, a PAC file, the environment) decides which of these
      // settings a send uses.
      ConfigureRoad(road, o);
      proxy.SetTimeOut(o.TimeOutMs);
      proxy.SetDisableGuiProcessing(true);
      // A named scheme is the only one answered; Basic goes out at once, as asked.
      if (o.ProxyAuth == "basic") proxy.SetAuthorizationType(atBasic);
      if (o.ProxyAuth != "auto") proxy.SetAuthSchemes(o.ProxyAuth);
      proxy.SetOnSendRequest([&](TqvObject*, const std::string&, int, TqvStringList& AHeader) {
        stage = TqvStage::Proxy;
        if (!o.Verbose) return;
        for (const auto& line : AHeader) {
          if (line.empty()) continue;
          // Credentials never reach the trace.
          if (StartsText("Proxy-Authorization:", line))
            AErr << "proxy> " << show(line.substr(0, line.find(' ', 21))) << " ********\n";
          else
            AErr << "proxy> " << show(line) << "\n";
        }
      });
      proxy.SetOnReceiveResponse([&](TqvObject*, const std::string&, int, TqvStringList& AHeader, TqvStringList&) {
        if (o.Verbose)
          for (const auto& line : AHeader)
            if (!line.empty()) AErr << "proxy< " << show(line) << "\n";
      });
    }

    smtp.SetOnSendCommand([&](TqvObject*, const std::string& AText) {
      if (StartsText("STARTTLS", AText))
        stage = TqvStage::Tls;
      else
        stage = TqvStage::Smtp;
      if (!o.Verbose) return;  // AUTH values arrive masked
      std::string line = AText;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      AErr << "smtp> " << show(line) << "\n";
    });
    smtp.SetOnReceiveResponse([&](TqvObject*, TqvStringList& AList) {
      if (stage == TqvStage::Connect || stage == TqvStage::Proxy) stage = TqvStage::Smtp;
      if (o.Verbose)
        for (const auto& line : AList) AErr << "smtp< " << show(line) << "\n";
    });
    smtp.SetOnProgress([&](TqvObject*, int64_t ADone, int64_t ATotal) { bar.Show(ADone, ATotal); });

    // The message is checked before the session, so that bad input fails before any traffic;
    // it is encoded once, while it is sent (its lines are built, packed in one block, only for
    // a dry run or the queue).
    // The signer lives as long as the message may build its source again.
    std::unique_ptr<TqvDkim> dkim;
    if (o.Prebuilt) {
      for (const auto& line : *o.Prebuilt) source.Add(line);
    } else if (!o.Probe) {
      message.SetCharSet(o.CharSet);
      message.BuildMessage(o.BodyText, o.HtmlText, o.Attachments, o.Inline);
      message.From().SetFullAddress(o.From);
      for (const auto& to : o.To) message.ToList().Add(to);
      for (const auto& cc : o.Cc) message.CCList().Add(cc);
      for (const auto& bcc : o.Bcc) message.BCCList().Add(bcc);
      message.SetSubject(o.Subject);
      message.SetMessageID(GenerateMessageId(o.Helo.empty() ? TqvHostResolver::GetLocalHostName() : o.Helo));
      dkim = CreateDkimSigner(o.Dkim);
      if (dkim) message.SetDkim(dkim.get());
      if (!o.DryRun) message.CheckSource();
      messageId = message.MessageID();
    }
    if (source.Count() > 0) {
      TqvHeaderFieldList header;
      header.Parse(0, source);
      if (o.Prebuilt) {
        // Every try of this message (the queue's included) carries one Message-ID.
        if (header.GetFieldIndex("Message-ID") < 0)
          header.InsertLine(header.HeaderStart(), "Message-ID: " + GenerateMessageId(o.Helo.empty() ? TqvHostResolver::GetLocalHostName() : o.Helo), false);
        messageId = header.GetFieldValue("Message-ID");
      }
      // What goes out (and what a dry run shows, and the queue keeps) has no Bcc field.
      while (header.GetFieldIndex("Bcc") >= 0) header.RemoveField(header.GetFieldIndex("Bcc"));
    }
    const std::vector<std::string> recipients = EnvelopeRecipients(o);
    const std::string from = o.Prebuilt ? o.PrebuiltFrom : message.From().Email();

    if (o.DryRun) {
      // A built message is shown from its block: its header without Bcc, then its lines.
      std::string text;
      std::string_view body;
      if (source.Count() > 0) {
        text = source.Text();
      } else if (!o.Probe && !o.Prebuilt) {
        const TqvLineBlock& lines = message.GetMessageLines();
        int bodyAt = 0;
        text = HeaderWithoutBcc(lines, bodyAt);
        body = lines.Text(bodyAt);
      }
      AErr << "qvmail: dry run: would send from <" << from << "> to " << recipients.size()
           << (recipients.size() == 1 ? " recipient" : " recipients") << " by " << RoadText(o, smtp.Port()) << "\n";
      if (o.OutputFile.empty()) {
        std::cout << text << body;
      } else {
        std::ofstream out(o.OutputFile, std::ios::binary | std::ios::trunc);
        if (!(out << text << body)) throw TqvUsageError{"cannot write '" + o.OutputFile + "'"};
      }
      return esSent;
    }

    // Bulk data in 64 KiB writes (a socket call per 8 KiB costs more than it saves); set once
    // the road is chosen, on the connection that road uses.
    smtp.SetBatchSize(64 * 1024);
    // One limit for the whole send (the proxy's exchange runs on the same connection).
    if (o.MaxTimeSeconds > 0) smtp.SetDeadline(GetTickCount64() + static_cast<uint64_t>(o.MaxTimeSeconds * 1000));
    if (o.Probe) {
      RunProbe(smtp, proxy, RoadText(o, smtp.Port()), std::cout, [&] { OpenAlongRoad(road, smtp, o, AErr); });
      return esSent;
    }
    OpenAlongRoad(road, smtp, o, AErr);
    try {
      TqvStringList rcpts;
      for (const auto& r : recipients) rcpts.Add(r);
      if (o.Prebuilt) {
        smtp.SendMessage(from, source, rcpts);
      } else {
        // Send gives the message the identifier it goes out with.
        struct TqvSentId {
          std::string& Id;
          TqvMailMessage& Message;
          ~TqvSentId() { Id = Message.MessageID(); }
        } sentId{messageId, message};
        smtp.Send(&message);
      }
      if (o.OnAccepted) o.OnAccepted();
    } catch (...) {
      smtp.Close();
      throw;
    }
    smtp.Close();
  } catch (const TqvUsageError& e) {
    AErr << "qvmail: usage: " << e.Message << "\n";
    if (o.Result) *o.Result = TqvSendResult{esUsage, false, 0, e.Message};
    return esUsage;
  } catch (const std::exception& e) {
    TqvFailure f = Classify(e, stage);
    int code = ErrorCodeOf(e);
    if (auto* t = dynamic_cast<const EqvTcpClientError*>(&e); t && !code) code = t->ErrorCode();
    AErr << "qvmail: " << f.Layer << ": " << show(e.what());
    if (code) AErr << " (code " << code << ")";
    if (auto* reply = dynamic_cast<const EqvSmtpReplyError*>(&e)) AErr << " (status " << reply->EnhancedStatusCode() << ")";
    AErr << RoadHint(e) << "\n";
    if (o.Result) *o.Result = TqvSendResult{f.Status, IsTransient(e, f.Status), code >= 200 && code < 600 ? code : 0, e.what()};
    std::string queued;
    if (o.Queue && !o.Probe && IsTransient(e, f.Status)) {
      if (source.Count() > 0) {
        queued = source.Text();
      } else if (!o.Prebuilt) {
        // Built only now that it is to be queued, with the identifier it was tried with.
        try {
          queued = TextWithoutBcc(message.GetMessageLines());
        } catch (const std::exception&) {
          queued.clear();
        }
      }
    }
    if (!queued.empty()) {
      try {
        TqvQueue queue(TqvQueue::DefaultPath());
        TqvQueuedMessage q;
        q.Account = o.Account;
        q.Options = o.RoadOptions;
        q.From = o.Prebuilt ? o.PrebuiltFrom : message.From().Email();
        q.Recipients = EnvelopeRecipients(o);
        q.Data = std::move(queued);
        q.LastError = e.what();
        q.NextTry = 0;
        int64_t id = queue.Add(q);
        AErr << "qvmail: queued as " << id << " (qvmail queue run sends it)\n";
        if (o.Json)
          std::cout << "{\"outcome\":\"queued\",\"queue_id\":" << id << ",\"message_id\":" << JsonText(messageId)
                    << ",\"road\":" << JsonText(RoadText(o, smtp.Port())) << ",\"error\":" << JsonText(e.what()) << "}\n";
        return esSent;
      } catch (const TqvUsageError& qe) {
        AErr << "qvmail: the queue: " << qe.Message << "\n";
      }
    }
    if (o.Json) {
      std::cout << "{\"outcome\":\"failed\",\"layer\":" << JsonText(f.Layer) << ",\"code\":" << code
                << ",\"enhanced_code\":" << JsonText(code >= 200 && code < 600 ? EnhancedCode(e.what()) : "")
                << ",\"error\":" << JsonText(e.what()) << ",\"message_id\":" << JsonText(messageId)
                << ",\"road\":" << JsonText(RoadText(o, smtp.Port())) << "}\n";
    }
    return f.Status;
  }
  if (o.Result) *o.Result = TqvSendResult{};
  if (o.Json) {
    std::cout << "{\"outcome\":\"sent\",\"message_id\":" << JsonText(messageId) << ",\"road\":"
              << JsonText(RoadText(o, smtp.Port())) << ",\"recipients\":[";
    bool first = true;
    auto add = [&](const std::vector<std::string>& AList) {
      for (const auto& r : AList) {
        std::cout << (first ? "" : ",") << "{\"address\":" << JsonText(r) << ",\"status\":\"accepted\"}";
        first = false;
      }
    };
    add(EnvelopeRecipients(o));
    std::cout << "]}\n";
  }
  if (!o.Quiet) {
    size_t n = o.To.size() + o.Cc.size() + o.Bcc.size();
    AErr << "qvmail: sent to " << n << (n == 1 ? " recipient" : " recipients") << " through " << o.Server << "\n";
  }
  return esSent;
}

int RunDemo(std::ostream& AOut, std::ostream& AErr) {
  const std::string smtpPassword = demo::RandomDemoSecret(), proxyPassword = demo::RandomDemoSecret();
  demo::TqvDemoSmtpServer server("qvTester", smtpPassword);
  demo::TqvDemoConnectProxy proxy("demo", proxyPassword, "qv demo proxy");
  AOut << "demo: SMTP server on 127.0.0.1:" << server.Port() << ", CONNECT proxy (Digest) on 127.0.0.1:"
       << proxy.Port() << "\n";

  TqvSendOptions o;
  o.Server = "127.0.0.1";
  o.Port = server.Port();
  o.Tls = "none";
  o.User = "qvTester";
  o.Password = smtpPassword;
  o.Auth = "login";
  o.ProxyHost = "127.0.0.1";
  o.ProxyPort = proxy.Port();
  o.ProxyUser = "demo";
  o.ProxyPassword = proxyPassword;
  o.From = "sender@example.com";
  o.To = {"recipient@example.com"};
  o.Subject = "ABC Company: New Catalog";
  o.BodyText =
      "Dear Sir/Madam,\r\n\r\n"
      "Thank you for your interest in the ABC Company catalog. From now on you\r\n"
      "will receive our new catalog every month, with the latest products,\r\n"
      "prices and special offers for our business customers.\r\n\r\n"
      "Thank you for your interest in our catalogs.\r\n\r\n"
      "Best,\r\nJohn Smith\r\nABC Company\r\n+1 555 0100\r\n";
  o.CharSet = "iso-8859-1";
  o.Verbose = true;
  o.Quiet = true;

  std::ostringstream trace;
  int rc = RunSend(o, trace);
  AOut << "\n== client trace (secrets masked)\n" << trace.str();
  if (rc != esSent) {
    AErr << "demo: the send failed (exit status " << rc << ")\n";
    return rc;
  }
  if (!server.WaitForMessages(1, 5000)) {
    AErr << "demo: the server received nothing\n";
    return esOther;
  }
  AOut << "\n== the message as the server received it\n";
  auto mail = server.Received().front();
  AOut << "MAIL FROM: <" << mail.MailFrom << ">\n";
  for (const auto& r : mail.Recipients) AOut << "RCPT TO: <" << r << ">\n";
  AOut << mail.Data;
  AOut << "\ndemo: sent through " << proxy.TunnelCount() << " tunnel, delivered\n";
  return esSent;
}

}  // namespace qv::cli
