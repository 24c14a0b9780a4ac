#pragma once
// qvmail: the command-line sender. Options, secrets, the send road and exit statuses.

#include <iosfwd>
#include <string>
#include <vector>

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
  std::string Tls = "auto";  // none, auto, implicit, explicit
  std::string CaCert;
  std::string User, Password;
  std::string Auth = "auto";  // auto, login, plain, cram-md5, ntlm, scram-sha-256(-plus), xoauth2, oauthbearer
  std::string AuthzId;
  std::string Token;
  std::string Helo;
  int TimeOutMs = 60000;

  std::string ProxyHost;
  int ProxyPort = 0;
  std::string ProxyUser, ProxyPassword;
  std::string ProxyAuth = "auto";  // auto, basic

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
  std::vector<std::string> Without;  // SMTP extensions not to use: pipelining, size, 8bitmime, smtputf8, enhancedstatuscodes
  std::vector<std::string> DsnNotify;  // never, success, failure, delay
  std::string DsnRet;                  // "", full, hdrs
  std::string EnvId;
  bool RequireTls = false;
  bool Verbose = false, Quiet = false;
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

/// Sends one message as AOptions say; the trace (with --verbose) and errors go to AErr.
/// Returns the exit status.
int RunSend(const TqvSendOptions& AOptions, std::ostream& AErr);

/// Starts the built-in loopback SMTP server and Digest CONNECT proxy, sends the sample letter
/// through them with RunSend and prints the trace and the message as the server received it.
int RunDemo(std::ostream& AOut, std::ostream& AErr);

}  // namespace qv::cli
