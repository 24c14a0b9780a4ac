#pragma once
/// \file
/// The TCP client with TLS: its TLS settings and certificate events, implicit TLS (a TLS stream
/// from the first byte) and STARTTLS (the open connection switched to TLS on request).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tcp/qvTcpClient.h"
#include "tls/qvTlsStream.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// When TLS is used.
enum class TqvClientTlsMode {
  ctNone,       ///< plain; STARTTLS only when asked for explicitly
  ctAutomatic,  ///< TLS at once on a port other than the default, STARTTLS on the default port
  ctImplicit,   ///< TLS at once
  ctExplicit    ///< STARTTLS after the greeting
};
using enum TqvClientTlsMode;

/// Asked for a client certificate (it stays the application's).
using TqvGetCertificateEvent =
    std::function<void(TqvObject* Sender, TqvCertificate*& ACertificate, TqvCertificateList* AExtraCerts, bool& Handled)>;
/// Asked to accept (AVerified true) or reject the server's certificate.
using TqvVerifyPeerEvent = std::function<void(TqvObject* Sender, TqvCertificate* ACertificate,
                                              const std::string& AStatusText, int AStatusCode, bool& AVerified)>;

/// A TCP client that can run TLS. Handshake failures raise EqvSSPIError; a rejected server
/// certificate raises EqvSocketError with the status as ErrorCode (unless OnVerifyServer
/// accepts it).
class TqvTcpClientTls : public TqvTcpClient {
public:
  explicit TqvTcpClientTls(TqvComponent* AOwner = nullptr);
  ~TqvTcpClientTls() override;

  TqvClientTlsMode UseTLS() const { return FUseTLS; }
  virtual void SetUseTLS(TqvClientTlsMode AValue);
  /// Every TLS setting at once (passed as one value to each TLS stream the client makes); the
  /// single ones below read and write the same value.
  const TqvTlsSettings& TlsSettings() const { return FTlsSettings; }
  void SetTlsSettings(const TqvTlsSettings& AValue);
  TqvCertificateVerifyFlags CertificateFlags() const { return FTlsSettings.CertificateFlags; }
  void SetCertificateFlags(TqvCertificateVerifyFlags AValue);
  TqvCertificateChainVerifyFlags CertChainFlags() const { return FTlsSettings.CertChainFlags; }
  void SetCertChainFlags(TqvCertificateChainVerifyFlags AValue);
  int32_t CertChainRetrievalTimeout() const { return FTlsSettings.CertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int32_t AValue);
  /// Default [tfUseTLS, tfUseTLS11, tfUseTLS12]; TLS 1.0 and 1.1 are used only by a set that
  /// names neither TLS 1.2 nor 1.3.
  TqvTlsFlags TLSFlags() const { return FTlsSettings.TLSFlags; }
  void SetTLSFlags(TqvTlsFlags AValue);
  bool UseSystemTLSFlags() const { return FTlsSettings.UseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue);
  bool SendRootCertificate() const { return FTlsSettings.SendRootCertificate; }
  void SetSendRootCertificate(bool AValue);
  bool UseStrongCryptoAlgorithms() const { return FTlsSettings.UseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue);
  const std::string& SecurityPackage() const { return FTlsSettings.SecurityPackage; }
  void SetSecurityPackage(const std::string& AValue);
  /// PEM file of authorities trusted besides the system's bundle; PEM file of revocation lists.
  const std::string& CAFile() const { return FTlsSettings.CAFile; }
  void SetCAFile(const std::string& AValue);
  const std::string& CRLFile() const { return FTlsSettings.CRLFile; }
  void SetCRLFile(const std::string& AValue);

  const TqvGetCertificateEvent& OnGetCertificate() const { return FOnGetCertificate; }
  void SetOnGetCertificate(TqvGetCertificateEvent AValue) { FOnGetCertificate = std::move(AValue); }
  const TqvVerifyPeerEvent& OnVerifyServer() const { return FOnVerifyServer; }
  void SetOnVerifyServer(TqvVerifyPeerEvent AValue) { FOnVerifyServer = std::move(AValue); }

  /// True when UseTLS is ctExplicit, or ctAutomatic on the default port; then it has already
  /// called StartTls. Protocol clients call it after their greeting.
  bool ExplicitTlsRequired();
  /// The open connection runs TLS with a finished handshake.
  bool TlsActive();
  /// Channel-binding data of the connection's TLS session ("tls-exporter",
  /// "tls-server-end-point"); empty without TLS or when the session cannot give that type.
  std::string TlsChannelBinding(const std::string& AType);
  /// The negotiated TLS version ("TLSv1.3"), empty without TLS.
  std::string TlsProtocolVersion();
  /// Switches the open connection to TLS and runs the whole handshake. On failure the client
  /// is closed (without the protocol's closing command) and the exception raised.
  virtual void StartTls();

protected:
  std::unique_ptr<TqvNetworkStream> CreateNetworkStream() override;
  /// A TLS stream configured from the client's settings, the target name being Server.
  std::unique_ptr<TqvTlsNetworkStream> CreateTlsStream();
  virtual void DoGetCertificate(TqvCertificate*& ACertificate, TqvCertificateList* AExtraCerts, bool& AHandled);
  virtual void DoVerifyServer(TqvCertificate* ACertificate, const std::string& AStatusText, int AStatusCode,
                              bool& AVerified);

private:
  TqvClientTlsMode FUseTLS = ctNone;
  TqvTlsSettings FTlsSettings;
  TqvGetCertificateEvent FOnGetCertificate;
  TqvVerifyPeerEvent FOnVerifyServer;
};

}  // namespace qv
