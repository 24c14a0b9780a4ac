#pragma once
// qvmail: the command-line sender. Options, secrets, the send road and exit statuses.

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qvDkimCommand.h"
#include "qvRoadCommand.h"

namespace qv::cli {

/// Exit statuses of qvmail.
enum TqvExitStatus : int {
  esSent = 0,
  esOther = 1,
  esUsage = 2,    // bad usage or input, a file that cannot be read
  esNetwork = 3,  // resolution, connection, time-out
  esProxy = 4,    // HTTP proxy or SOCKS refusal
  esTls = 5,      // TLS handshake or certificate
  esSmtp = 6,     // SMTP refusal: greeting, authentication, sender, recipients, data
};

/// Everything `qvmail send` can be told. Secrets are already read from their variable or file.
struct TqvSendOptions {
  std::string Server;
  int Port = 0;  // 0: 465 for implicit TLS, else 25
  bool PortAuto = false;  // --port auto: 587, 465, 25 in turn
  std::string Tls = "auto";  // none, auto, implicit, explicit
  std::string CaCert;
  std::string User, Password;
  std::string Auth = "auto";  // auto, login, plain, cram-md5, ntlm, scram-sha-256(-plus), xoauth2, oauthbearer
  std::string AuthzId;
  std::string Token;
  std::string Helo;
  int TimeOutMs = 60000;     // each reply, and each wait of a write
  double MaxTimeSeconds = 0;  // the whole send; 0 = no limit

  TqvRoadOptions Road;   // --proxy URL, the environment, --noproxy, PAC, the proxy's trust
  std::string ProxyHost;  // an HTTP proxy set by host and port (the demo)
  int ProxyPort = 0;
  std::string ProxyUser, ProxyPassword;
  std::string ProxyAuth = "auto";  // auto, basic, digest, ntlm, negotiate

  std::string SocksKind;  // "", socks4, socks4a, socks5
  std::string SocksHost;
  int SocksPort = 0;
  std::string SocksUser, SocksPassword;
  bool SocksLocalDns = false;

  std::string From;
  std::vector<std::string> To, Cc, Bcc;
  std::string Subject;
  std::string BodyText;  // read from --body-file or standard input
  std::string HtmlText;  // read from --html-file
  std::vector<std::string> Attachments, Inline;
  std::string CharSet = "utf-8";
  std::vector<std::string> Without;  // SMTP extensions not to use: pipelining, chunking, size, 8bitmime, smtputf8, enhancedstatuscodes
  std::vector<std::string> DsnNotify;  // never, success, failure, delay
  std::string DsnRet;                  // "", full, hdrs
  std::string EnvId;
  bool RequireTls = false;
  std::vector<TqvDkimSignSpec> Dkim;  // one DKIM signature each
  bool Verbose = false, Quiet = false;

  std::string Account;      // the configuration file's account, "" for none
  bool Probe = false;       // connect, show what the server offers, log in, QUIT
  bool DryRun = false;      // build and print, send nothing
  std::string OutputFile;   // with DryRun: where the message goes ("" = standard output)
  bool Json = false;        // the outcome as JSON on standard output
  bool Queue = false;       // keep the message in the queue when the road is down or 4xx
  /// The road and login as the command line gave them (no secret), stored with a queued message.
  std::map<std::string, std::vector<std::string>> RoadOptions;
  /// A message that is already whole (sendmail, the queue): sent as it stands.
  const std::vector<std::string>* Prebuilt = nullptr;
  /// Filled with how the send ended, when not null (the queue and sendmail read it).
  struct TqvSendResult* Result = nullptr;
  std::string PrebuiltFrom;
  std::vector<std::string> PrebuiltRecipients;
  /// Called once the server has accepted the message (its reply to the end of the data),
  /// before QUIT: the queue forgets the message there, so that a crash during QUIT cannot
  /// send it twice.
  std::function<void()> OnAccepted;
};

/// How a send ended, beyond its exit status.
struct TqvSendResult {
  int Status = 0;
  bool Transient = false;  // the road was down or the server said 4xx: a later try may pass
  int ReplyCode = 0;       // the server's refusal, when it refused
  std::string Error;
};

/// A usage or input error: exit status 2.
struct TqvUsageError {
  std::string Message;
};

/// Reads a secret from the environment variable AVar or the file AFile (its first line); empty
/// when neither is given. Raises TqvUsageError when the variable is unset or the file unreadable.
std::string ReadSecret(const std::string& AVar, const std::string& AFile, const std::string& AWhat);

/// Splits "host:port" (or "[v6]:port"); raises TqvUsageError.
void SplitHostPort(const std::string& AText, std::string& AHost, int& APort, const std::string& AWhat);

/// AText made safe for a terminal on one line: line breaks become one blank, control
/// characters (C0, DEL and C1) are written as \xHH, every secret of ASecrets as "********".
std::string PrintableLine(std::string_view AText, const std::vector<std::string>& ASecrets = {});

/// The forms in which the secrets of AOptions could appear in a trace or a server's text: each
/// secret itself and its Base64 forms as AUTH and Proxy-Authorization send them.
std::vector<std::string> SecretForms(const TqvSendOptions& AOptions);

/// Sends one message as AOptions say; the trace (with --verbose) and errors go to AErr.
/// Returns the exit status.
int RunSend(const TqvSendOptions& AOptions, std::ostream& AErr);

/// Starts the built-in loopback SMTP server and Digest CONNECT proxy, sends the sample letter
/// through them with RunSend and prints the trace and the message as the server received it.
int RunDemo(std::ostream& AOut, std::ostream& AErr);

}  // namespace qv::cli
