#pragma once
/// \file
/// The network stream that carries TLS: it runs the handshake inside the connection's ordinary
/// reads and writes, encrypts what is written, decrypts what is read and sends the closing
/// alert, all through a TLS session (tls/qvSspiTls.h), without ever blocking.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/qvSocket.h"
#include "tls/qvCertificate.h"
#include "tls/qvSspiTls.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvTlsNetworkStream;

/// Asked for a certificate of ours: set ACertificate (it stays the caller's) and AHandled.
using TqvTlsGetCertificateHandler = std::function<void(TqvTlsNetworkStream* AStream, TqvCertificate*& ACertificate,
                                                       TqvCertificateList* AExtraCerts, bool& AHandled)>;
/// Asked to accept or reject the peer's certificate; AVerified comes in as the checks' verdict.
using TqvTlsVerifyPeerHandler = std::function<void(TqvTlsNetworkStream* AStream, TqvCertificate* ACertificate,
                                                   const std::string& AStatusText, int AStatusCode, bool& AVerified)>;

/// A TLS network stream. Failures of the session raise EqvSSPIError; a rejected peer
/// certificate raises EqvSocketError with the status text and code; a required client
/// certificate that nobody supplies raises EqvSocketError "Error querying local certificate" (-9).
class TqvTlsNetworkStream : public TqvNetworkStream {
public:
  TqvTlsNetworkStream();
  ~TqvTlsNetworkStream() override;

  void TakeOver(TqvNetworkStream* APrevious) override;
  void CloseStream(bool ANotifyPeer) override;
  void StreamReady() override;
  bool Read(TqvStream* ADestination) override;
  bool Write(TqvStream* ASource) override;
  int ReadChunkSize() override;
  int WriteChunkSize() override;
  bool LimitReached() override;
  void ResetCounter() override;
  void CountBytes(int64_t ACount) override;
  void StartClientSession() override;
  void StartServerSession() override;

  /// The current session, or nullptr (read under the stream's lock).
  TqvTlsSspi* TlsSession();
  TqvTlsStepResult LastResult() const { return FLastResult; }
  /// The peer certificate was accepted in the current session.
  bool PeerChecked() const { return FPeerChecked; }
  /// Channel-binding data of the current session (see TqvTlsSspi::ChannelBinding); empty
  /// without an established session.
  std::string ChannelBinding(const std::string& AType);
  /// Raw (encrypted) bytes read in the current operation.
  int64_t RawBytes() const { return FRawBytes; }

  void SetGetCertificateHandler(TqvTlsGetCertificateHandler AValue) { FGetCertificateHandler = std::move(AValue); }
  void SetVerifyPeerHandler(TqvTlsVerifyPeerHandler AValue) { FVerifyPeerHandler = std::move(AValue); }

  // Settings; each reaches the current session at once.
  TqvCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
  void SetCertificateFlags(TqvCertificateVerifyFlags AValue);
  /// The server's name for SNI and the certificate check; empty by default (see
  /// TqvTlsClientSspi: with no name the name check fails unless it is ignored).
  const std::string& TargetName() const { return FTargetName; }
  void SetTargetName(const std::string& AValue);
  TqvTlsFlags TLSFlags() const { return FTLSFlags; }
  void SetTLSFlags(TqvTlsFlags AValue);
  bool RequestClientCertificate() const { return FRequestClientCertificate; }
  void SetRequestClientCertificate(bool AValue);
  const std::string& SecurityPackage() const { return FSecurityPackage; }
  void SetSecurityPackage(const std::string& AValue);
  bool UseStrongCryptoAlgorithms() const { return FUseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue);
  bool SendRootCertificate() const { return FSendRootCertificate; }
  void SetSendRootCertificate(bool AValue);
  TqvCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
  void SetCertChainFlags(TqvCertificateChainVerifyFlags AValue);
  int32_t CertChainRetrievalTimeout() const { return FCertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int32_t AValue);
  bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue);
  /// Extra trusted authorities and revocation lists (PEM files), as TqvTlsSspi.
  const std::string& CAFile() const { return FCAFile; }
  void SetCAFile(const std::string& AValue);
  const std::string& CRLFile() const { return FCRLFile; }
  void SetCRLFile(const std::string& AValue);
  /// The server's certificates (server sessions): the first with a private key is used. Not
  /// owned.
  TqvCertificateList& ServerCertificates() { return FServerCertificates; }

private:
  void RunHandshake(TqvStream* ADestination);
  void ProcessIncoming(TqvMemoryStream& ABytes, TqvStream* ADestination);
  bool SendRecords(TqvStream* ASource, int64_t ACount);
  /// Sends what a failed step left for the peer (its alert), as far as the socket takes it.
  void SendAlertQuietly();
  void CheckPeer();
  void FreeSession();
  /// Replaces the session (under the lock) with ASession, configured from the settings.
  void InstallSession(std::unique_ptr<TqvTlsSspi> ASession, bool AClient);
  void ApplySettings(TqvTlsSspi& ASession);
  int RecordOverhead();

  TqvMemoryStream FDecryptedData;
  TqvMemoryStream FOutgoingData;
  TqvMemoryStream FTokenBuffer;
  std::unique_ptr<TqvTlsSspi> FTlsSession;
  TqvTlsStepResult FLastResult = trNone;
  int FRecordOverhead = 0;
  bool FHandshakePending = false;
  int64_t FLastChunk = 0;
  TqvTlsGetCertificateHandler FGetCertificateHandler;
  TqvTlsVerifyPeerHandler FVerifyPeerHandler;
  TqvCertificateVerifyFlags FCertificateFlags;
  std::string FTargetName;
  TqvTlsFlags FTLSFlags{tfUseTLS, tfUseTLS11, tfUseTLS12};
  bool FPeerChecked = false;
  bool FRequestClientCertificate = false;
  std::recursive_mutex FLock;
  int64_t FRawBytes = 0;
  std::string FSecurityPackage;
  bool FUseStrongCryptoAlgorithms = false;
  bool FSendRootCertificate = false;
  TqvCertificateChainVerifyFlags FCertChainFlags;
  int32_t FCertChainRetrievalTimeout = 0;
  bool FUseSystemTLSFlags = true;
  std::string FCAFile;
  std::string FCRLFile;
  TqvCertificateList FServerCertificates{false};
};

}  // namespace qv
