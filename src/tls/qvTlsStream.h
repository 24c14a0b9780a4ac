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
  /// Records cannot be looked into before they are taken: -1.
  int PeekAvailable(void*, int) override { return -1; }
  int WriteChunkSize() override;
  bool LimitReached() override;
  void ResetCounter() override;
  void CountBytes(int64_t ACount) override;
  void StartClientSession() override;
  void StartServerSession() override;
  /// As a carrier: encrypts what the stream above sends and waits (bounded by the connection's
  /// time-out) until the records are out; gives it what was decrypted.
  int CarrierSend(const void* ABuffer, int ALength) override;
  int CarrierReceive(void* ABuffer, int ASize) override;
  bool CarrierHasData() override;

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
  /// Every TLS setting at once; the single ones below read and write the same value.
  const TqvTlsSettings& Settings() const { return FSettings; }
  void SetSettings(const TqvTlsSettings& AValue);
  TqvCertificateVerifyFlags CertificateFlags() const { return FSettings.CertificateFlags; }
  void SetCertificateFlags(TqvCertificateVerifyFlags AValue) { Set(&TqvTlsSettings::CertificateFlags, AValue); }
  /// The server's name for SNI and the certificate check; empty by default (see
  /// TqvTlsClientSspi: with no name the name check fails unless it is ignored).
  const std::string& TargetName() const { return FTargetName; }
  void SetTargetName(const std::string& AValue);
  TqvTlsFlags TLSFlags() const { return FSettings.TLSFlags; }
  void SetTLSFlags(TqvTlsFlags AValue) { Set(&TqvTlsSettings::TLSFlags, AValue); }
  bool RequestClientCertificate() const { return FRequestClientCertificate; }
  void SetRequestClientCertificate(bool AValue);
  const std::string& SecurityPackage() const { return FSettings.SecurityPackage; }
  void SetSecurityPackage(const std::string& AValue) { Set(&TqvTlsSettings::SecurityPackage, AValue); }
  bool UseStrongCryptoAlgorithms() const { return FSettings.UseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue) { Set(&TqvTlsSettings::UseStrongCryptoAlgorithms, AValue); }
  bool SendRootCertificate() const { return FSettings.SendRootCertificate; }
  void SetSendRootCertificate(bool AValue) { Set(&TqvTlsSettings::SendRootCertificate, AValue); }
  TqvCertificateChainVerifyFlags CertChainFlags() const { return FSettings.CertChainFlags; }
  void SetCertChainFlags(TqvCertificateChainVerifyFlags AValue) { Set(&TqvTlsSettings::CertChainFlags, AValue); }
  int32_t CertChainRetrievalTimeout() const { return FSettings.CertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int32_t AValue) { Set(&TqvTlsSettings::CertChainRetrievalTimeout, AValue); }
  bool UseSystemTLSFlags() const { return FSettings.UseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue) { Set(&TqvTlsSettings::UseSystemTLSFlags, AValue); }
  /// Extra trusted authorities and revocation lists (PEM files), as TqvTlsSspi.
  const std::string& CAFile() const { return FSettings.CAFile; }
  void SetCAFile(const std::string& AValue) { Set(&TqvTlsSettings::CAFile, AValue); }
  const std::string& CRLFile() const { return FSettings.CRLFile; }
  void SetCRLFile(const std::string& AValue) { Set(&TqvTlsSettings::CRLFile, AValue); }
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
  /// Changes one setting and passes the settings on to the current session.
  template <class T>
  void Set(T TqvTlsSettings::*AField, const T& AValue) {
    TqvTlsSettings changed = FSettings;
    changed.*AField = AValue;
    SetSettings(changed);
  }
  int RecordOverhead();
  /// Moves at most AMax (-1: all) decrypted bytes to ADestination.
  void DeliverDecrypted(TqvStream* ADestination, int64_t AMax);
  /// Sends what FCarriedOut holds from FCarriedSent on: 1 all out, 0 the socket would block,
  /// -1 a socket error (in WSAGetLastError).
  int SendCarried();

  TqvMemoryStream FDecryptedData;
  TqvMemoryStream FOutgoingData;
  TqvMemoryStream FTokenBuffer;
  TqvByteArray FCarriedOut;
  size_t FCarriedSent = 0;
  std::unique_ptr<TqvTlsSspi> FTlsSession;
  TqvTlsStepResult FLastResult = trNone;
  int FRecordOverhead = 0;
  bool FHandshakePending = false;
  int64_t FLastChunk = 0;
  TqvTlsGetCertificateHandler FGetCertificateHandler;
  TqvTlsVerifyPeerHandler FVerifyPeerHandler;
  TqvTlsSettings FSettings;
  std::string FTargetName;
  bool FPeerChecked = false;
  bool FRequestClientCertificate = false;
  std::recursive_mutex FLock;
  int64_t FRawBytes = 0;
  TqvCertificateList FServerCertificates{false};
};

}  // namespace qv
