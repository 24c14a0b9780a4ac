#pragma once
/// \file
/// The HTTP CONNECT proxy component: opens TCP tunnels through an HTTP proxy for other clients,
/// answering its Basic, Digest, NTLM and Negotiate challenges.

#include <functional>
#include <memory>
#include <string>

#include "http/qvHttpHeader.h"
#include "http/qvHttpUtils.h"
#include "tcp/qvTcpClient.h"
#include "tls/qvSspiTls.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvStringList;

/// A refusal of the proxy (its status code and the status line as the message; ResponseText
/// holds the reply body) or a reply that could not be read (negative codes).
class EqvHttpProxyError : public EqvTcpClientError {
public:
  EqvHttpProxyError(std::string AMessage, int AErrorCode, std::string AResponseText = {})
      : EqvTcpClientError(std::move(AMessage), AErrorCode), FResponseText(std::move(AResponseText)) {}
  const std::string& ResponseText() const { return FResponseText; }

private:
  std::string FResponseText;
};

/// The proxy's own error codes.
constexpr int qvErrProxyNoReply = -201;      ///< no complete, readable status line arrived
constexpr int qvErrProxyBadRequest = -202;   ///< a value with CR, LF or NUL cannot go into a request
constexpr int qvErrProxyHeaderTooLong = -203;  ///< the reply header exceeds kMaxHeaderSize
extern const char* const SqvProxyNoReply;         ///< "The proxy sent no valid reply"
extern const char* const SqvProxyBadRequestValue; ///< "Invalid character in a proxy request value"
extern const char* const SqvProxyHeaderTooLong;   ///< "The proxy reply header is too long"

using TqvHttpProxyRequestEvent =
    std::function<void(TqvObject* Sender, const std::string& AHost, int APort, TqvStringList& AHeader)>;
using TqvHttpProxyResponseEvent = std::function<void(TqvObject* Sender, const std::string& AHost, int APort,
                                                     TqvStringList& AHeader, TqvStringList& ABody)>;

/// Opens a tunnel with HTTP CONNECT to the host a client names. Server and Port name the proxy.
class TqvHttpProxy : public TqvTcpProxy {
public:
  /// Largest reply header read (status line and fields): room for a Negotiate challenge that
  /// carries a large Kerberos token.
  static constexpr int64_t kMaxHeaderSize = 256 * 1024;
  /// Largest reply body kept; the rest is dropped and the connection closed.
  static constexpr int64_t kMaxBodySize = 1024 * 1024;

  explicit TqvHttpProxy(TqvComponent* AOwner = nullptr);
  ~TqvHttpProxy() override;

  /// Runs the CONNECT exchange on the proxy's own connection; returns it, open and positioned
  /// right after the reply header. Raises EqvHttpProxyError for a refusal or an unreadable
  /// reply, and the transport's errors.
  TqvTcpClientConnection* OpenTunnel(const std::string& AHost, int APort) override;
  TqvTcpClientConnection* OpenTunnelOn(TqvTcpClientConnection* AConnection, const std::string& AHost, int APort) override;
  TqvTcpClientConnection* GetConnection() override;

  TqvHttpVersion RequestVersion() const { return FRequestVersion; }
  void SetRequestVersion(TqvHttpVersion AValue);
  TqvHttpVersion ResponseVersion() const { return FResponseVersion; }
  /// 407 replies answered at most; 0 or less: no limit. Default 5.
  int MaxAuthRetries() const { return FMaxAuthRetries; }
  void SetMaxAuthRetries(int AValue);
  TqvAuthorizationType AuthorizationType() const { return FAuthorizationType; }
  void SetAuthorizationType(TqvAuthorizationType AValue);
  /// The schemes a 407 may be answered with, separated by commas ("Digest", "NTLM,Negotiate");
  /// empty (the default): every scheme the proxy offers. A challenge of any other scheme is
  /// left unanswered, so a proxy that offers none of them refuses the tunnel.
  const std::string& AuthSchemes() const { return FAuthSchemes; }
  void SetAuthSchemes(const std::string& AValue);
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue);
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& AValue);
  /// The proxy itself speaks TLS (an https:// proxy): the connection to it is a TLS session,
  /// checked against the proxy's name (Server) and the trust below, never the tunnelled
  /// server's; the CONNECT exchange and then the whole tunnel run inside it.
  bool UseTLS() const { return FUseTLS; }
  void SetUseTLS(bool AValue);
  /// Extra authorities (PEM file) trusted for the proxy's certificate.
  const std::string& CAFile() const { return FCAFile; }
  void SetCAFile(const std::string& AValue);
  /// Checks of the proxy's certificate to ignore (all of them: no verification).
  TqvCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
  void SetCertificateFlags(TqvCertificateVerifyFlags AValue);
  /// Fields every request carries.
  TqvHttpRequestHeader& RequestHeader() { return *FRequestHeader; }
  /// The last reply.
  TqvHttpResponseHeader& ResponseHeader() { return *FResponseHeader; }
  int StatusCode() const { return FStatusCode; }
  const std::string& StatusText() const { return FStatusText; }
  const std::string& TargetHost() const { return FTargetHost; }
  int TargetPort() const { return FTargetPort; }

  const TqvHttpProxyRequestEvent& OnSendRequest() const { return FOnSendRequest; }
  void SetOnSendRequest(TqvHttpProxyRequestEvent AValue) { FOnSendRequest = std::move(AValue); }
  const TqvHttpProxyResponseEvent& OnReceiveResponse() const { return FOnReceiveResponse; }
  void SetOnReceiveResponse(TqvHttpProxyResponseEvent AValue) { FOnReceiveResponse = std::move(AValue); }

protected:
  int GetDefaultPort() override { return 8080; }
  /// A TLS stream to the proxy when UseTLS is set.
  std::unique_ptr<TqvNetworkStream> CreateNetworkStream() override;
  void ReleaseOwned() override;
  virtual void DoSendRequest(const std::string& AHost, int APort, TqvStringList& AHeader);
  virtual void DoReceiveResponse(const std::string& AHost, int APort, TqvStringList& AHeader, TqvStringList& ABody);

private:
  void ConnectExchange(const std::string& AHost, int APort, TqvStringList& ARequest, TqvStringList& AReply);
  void ConnectToProxy();
  // The challenges of AChallenges whose scheme AuthSchemes allows (all when it is empty).
  TqvStringList AllowedChallenges(const TqvStringList& AChallenges) const;
  void SendRequest(TqvStringList& AWork);
  void BuildRequest(TqvStringList& AWork);
  /// Reads the reply header byte by byte; false when the connection ended before any byte.
  bool ReadResponseHeader(TqvStringList& AReply);
  /// Reads and decodes an error reply's body; false when the connection must not be reused.
  bool ReadResponseBody(TqvStringList& ABody);
  int64_t GetResponseLength();
  bool IsKeepAlive();
  bool AuthorizeRequest(const TqvStringList& AChallenges, TqvStringList& AWork, bool& ANewConnection);
  /// "NTLM" or "Negotiate" when the last reply's challenge of that scheme carries a token.
  std::string MidHandshakeScheme();
  [[noreturn]] void RaiseProxyError(int ACode, const TqvStringList& AReply, const TqvStringList& ABody);
  std::string HostPort() const;

  std::string FLastServer;
  int FLastPort = 0;
  std::string FTargetHost;
  int FTargetPort = 0;
  TqvHttpVersion FRequestVersion = hvHttp1_0;
  TqvHttpVersion FResponseVersion = hvHttp1_0;
  int FMaxAuthRetries = 5;
  std::unique_ptr<TqvHttpRequestHeader> FRequestHeader;
  std::string FStatusText;
  std::unique_ptr<TqvHttpResponseHeader> FResponseHeader;
  std::string FPassword;
  TqvAuthorizationType FAuthorizationType = atAutoDetect;
  std::string FAuthSchemes;
  int FStatusCode = 0;
  std::string FUserName;
  std::string FUserAgent;
  TqvTcpClientConnection* FTunnelConnection = nullptr;
  bool FUseTLS = false;
  std::string FCAFile;
  TqvCertificateVerifyFlags FCertificateFlags;
  TqvHttpProxyRequestEvent FOnSendRequest;
  TqvHttpProxyResponseEvent FOnReceiveResponse;
};

}  // namespace qv
