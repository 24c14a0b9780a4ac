#pragma once
/// \file
/// The TLS session: one TLS connection's handshake, record protection and closing alert, worked
/// entirely on memory streams (tokens in, tokens out). It never touches a socket; the TLS
/// network stream moves the bytes and acts on each step's result.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "platform/qvSet.h"
#include "platform/qvStream.h"
#include "security/qvSspi.h"
#include "tls/qvCertificate.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Protocol versions a session may use.
enum TqvTlsFlag { tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13 };
using TqvTlsFlags = TqvSet<TqvTlsFlag>;

/// Server-certificate checks whose failure is to be ignored.
enum TqvCertificateVerifyFlag {
  cfIgnoreCommonNameInvalid,
  cfIgnoreDateInvalid,
  cfIgnoreUnknownAuthority,
  cfIgnoreRevocation,
  cfIgnoreWrongUsage,
  cfIgnoreChainPolicyErrors
};
using TqvCertificateVerifyFlags = TqvSet<TqvCertificateVerifyFlag>;

/// Chain building options. rfCheckEndOnly checks the server certificate against the
/// certificate revocation lists of CRLFile, rfCheckAll and rfExcludeRoot the whole chain; the
/// cache, retrieval and time-out options are accepted and change nothing (lists are never
/// fetched from the network).
enum TqvCertificateChainVerifyFlag {
  rfCheckEndOnly,
  rfCheckAll,
  rfExcludeRoot,
  rfCacheEndCert,
  rfCheckCacheOnly,
  rfUseCacheOnlyUrlRetrieval,
  rfDisableRootAutoUpdate,
  rfAccumulativeTimeout
};
using TqvCertificateChainVerifyFlags = TqvSet<TqvCertificateChainVerifyFlag>;

/// The outcome of one session step. The values are ordered; callers compare them.
enum TqvTlsStepResult {
  trOk = 0,            ///< the step is finished (handshake complete, data processed)
  trNone = 1,          ///< no outcome
  trRenegotiate = 2,   ///< the peer asks for a new handshake
  trSendToken = 3,     ///< a handshake token is in the token buffer and must be sent
  trAwaitToken = 4,    ///< (stream only) a token was sent, the peer's answer is awaited
  trNeedMoreData = 5,  ///< the handshake needs more bytes from the peer
  trSendClose = 6,     ///< a closing alert is in the buffer and must be sent
  trContinue = 7,
  trClosed = 8,            ///< the peer closed the session (close_notify)
  trIncomplete = 9,        ///< a record is incomplete; nothing was delivered
  trOkWithExtra = 10,      ///< handshake complete; the token buffer holds the records after it
  trIncompleteRest = 11,   ///< records were decrypted; an incomplete rest waits for more bytes
  trNeedCertificate = 12,  ///< a certificate of ours is required and none is available
};

/// Record sizes of an established session.
struct TqvStreamSizes {
  uint32_t Header = 0;
  uint32_t Trailer = 0;
  uint32_t MaximumMessage = 0;
  uint32_t Buffers = 0;
  uint32_t BlockSize = 0;
};

/// Status codes that the session reports (32-bit, in the numbering of the platform's security
/// interface), as LastStatus and as the ErrorCode of its exceptions.
namespace tls_status {
inline constexpr int32_t Ok = 0;
inline constexpr int32_t ContinueNeeded = 0x00090312;       // SEC_I_CONTINUE_NEEDED
inline constexpr int32_t CompleteNeeded = 0x00090313;       // SEC_I_COMPLETE_NEEDED
inline constexpr int32_t ContextExpired = 0x00090317;       // SEC_I_CONTEXT_EXPIRED
inline constexpr int32_t IncompleteCredentials = 0x00090320;  // SEC_I_INCOMPLETE_CREDENTIALS
inline constexpr int32_t Renegotiate = 0x00090321;          // SEC_I_RENEGOTIATE
inline constexpr int32_t UnsupportedFunction = int32_t(0x80090302);  // SEC_E_UNSUPPORTED_FUNCTION
inline constexpr int32_t InternalError = int32_t(0x80090304);        // SEC_E_INTERNAL_ERROR
inline constexpr int32_t SecPkgNotFound = int32_t(0x80090305);       // SEC_E_SECPKG_NOT_FOUND
inline constexpr int32_t NoCredentials = int32_t(0x8009030E);        // SEC_E_NO_CREDENTIALS
inline constexpr int32_t MessageAltered = int32_t(0x8009030F);       // SEC_E_MESSAGE_ALTERED
inline constexpr int32_t IncompleteMessage = int32_t(0x80090318);    // SEC_E_INCOMPLETE_MESSAGE
inline constexpr int32_t WrongPrincipal = int32_t(0x80090322);       // SEC_E_WRONG_PRINCIPAL
inline constexpr int32_t IllegalMessage = int32_t(0x80090326);       // SEC_E_ILLEGAL_MESSAGE
inline constexpr int32_t CertUnknown = int32_t(0x80090327);          // SEC_E_CERT_UNKNOWN
inline constexpr int32_t CertExpiredAlert = int32_t(0x80090328);     // SEC_E_CERT_EXPIRED
inline constexpr int32_t DecryptFailure = int32_t(0x80090330);       // SEC_E_DECRYPT_FAILURE
inline constexpr int32_t AlgorithmMismatch = int32_t(0x80090331);    // SEC_E_ALGORITHM_MISMATCH
inline constexpr int32_t UntrustedRootAlert = int32_t(0x80090325);   // SEC_E_UNTRUSTED_ROOT
inline constexpr int32_t CertExpired = int32_t(0x800B0101);          // CERT_E_EXPIRED
inline constexpr int32_t UntrustedRoot = int32_t(0x800B0109);        // CERT_E_UNTRUSTEDROOT
inline constexpr int32_t Chaining = int32_t(0x800B010A);             // CERT_E_CHAINING
inline constexpr int32_t CertRevoked = int32_t(0x800B010C);          // CERT_E_REVOKED
inline constexpr int32_t CnNoMatch = int32_t(0x800B010F);            // CERT_E_CN_NO_MATCH
inline constexpr int32_t WrongUsage = int32_t(0x800B0110);           // CERT_E_WRONG_USAGE
inline constexpr int32_t Revoked = int32_t(0x80092010);              // CRYPT_E_REVOKED
inline constexpr int32_t NoRevocationCheck = int32_t(0x80092012);    // CRYPT_E_NO_REVOCATION_CHECK
inline constexpr int32_t CertSignature = int32_t(0x80096004);        // TRUST_E_CERT_SIGNATURE
// Internal codes of the security layer.
inline constexpr int32_t AcquireCredentialsFailed = -4;
inline constexpr int32_t QueryLocalCertificate = -9;
inline constexpr int32_t AuthenticateServer = -11;
inline constexpr int32_t NotSupported = -12;
}  // namespace tls_status

/// The text of a status that the TLS session reports: the platform's wording for the
/// certificate and TLS statuses, else the security layer's text of the code.
std::string TlsStatusText(int32_t AStatus);

/// The settings of a TLS session, as a client passes them to its TLS stream and the stream to
/// each session: one value, compared and hashed as a whole (the context and session caches are
/// keyed by it).
struct TqvTlsSettings {
  /// Protocol versions; TLS 1.0 and 1.1 are used only by a set that names neither 1.2 nor 1.3.
  TqvTlsFlags TLSFlags{tfUseTLS, tfUseTLS11, tfUseTLS12};
  bool UseSystemTLSFlags = true;
  bool SendRootCertificate = false;
  /// Forward-secret AEAD cipher suites only (TLS 1.2 and below).
  bool UseStrongCryptoAlgorithms = false;
  /// Empty = the provider chosen at creation.
  std::string SecurityPackage;
  /// Server-certificate checks whose failure is ignored.
  TqvCertificateVerifyFlags CertificateFlags;
  TqvCertificateChainVerifyFlags CertChainFlags;
  int32_t CertChainRetrievalTimeout = 0;
  /// PEM file of authorities trusted besides the system's bundle (empty = none).
  std::string CAFile;
  /// PEM file of revocation lists checked by the revocation flags (empty = none).
  std::string CRLFile;

  bool operator==(const TqvTlsSettings&) const = default;
};

/// A hash of every field of ASettings, consistent with its == (std::hash<TqvTlsSettings> uses it).
size_t TlsSettingsHash(const TqvTlsSettings& ASettings) noexcept;

namespace detail {
struct TqvTlsSession;
}

/// A TLS session; create TqvTlsClientSspi or TqvTlsServerSspi. Failures raise EqvSSPIError
/// with the status as ErrorCode; a server certificate that fails the checks is no exception
/// here (PeerVerified stays false and LastStatus holds the reason).
class TqvTlsSspi : public TqvSspi {
public:
  ~TqvTlsSspi() override;
  TqvTlsSspi(const TqvTlsSspi&) = delete;
  TqvTlsSspi& operator=(const TqvTlsSspi&) = delete;

  /// One handshake step. In: the peer's bytes in ATokens (client: from the current position;
  /// server: the whole stream); the session takes all of them. Out: with trSendToken the token
  /// to send is ATokens' whole content (position 0); with trOkWithExtra ATokens holds exactly
  /// the bytes that followed the handshake (position 0); otherwise ATokens is empty. When the
  /// handshake completes, FinalToken holds what must still be sent to the peer (the TLS 1.3
  /// client's Finished, the server's last flight), before any application record.
  /// ACertificates are our own (client certificates, or the server certificate with its key);
  /// AForce goes on even when the list is empty. A failed step leaves the alert to send in
  /// ATokens and raises EqvSSPIError.
  virtual TqvTlsStepResult Handshake(TqvMemoryStream& ATokens, TqvCertificateList& ACertificates, bool AForce) = 0;
  /// Builds the closing alert into ATokens (trSendClose), or trOk when no session was
  /// established; always ends the session.
  TqvTlsStepResult Shutdown(TqvMemoryStream& ATokens);
  /// Encrypts ACount bytes from ASource's position and appends the records to ATarget. ASource's
  /// position is left where it was; ATarget's position is left at the first new byte. Records
  /// that the session owes the peer (answers to its key updates) come first.
  TqvTlsStepResult Encrypt(TqvStream* ASource, TqvMemoryStream& ATarget, int64_t ACount);
  /// Decrypts the records from ASource's position and appends the plaintext to ATarget. The
  /// session takes every byte (ASource's position moves to its end; ARest is emptied) and keeps
  /// an incomplete record itself: trIncompleteRest when plaintext came and a record is still
  /// incomplete, trIncomplete when nothing came, trClosed on the peer's close_notify.
  TqvTlsStepResult Decrypt(TqvMemoryStream& ASource, TqvStream& ATarget, TqvMemoryStream& ARest);
  /// Header, trailer and largest message of the records of the established session.
  TqvStreamSizes GetStreamSizes();

  /// Bytes the session must still send (see Handshake); the caller empties it after taking it.
  TqvMemoryStream& FinalToken() { return FFinalToken; }
  /// Records the session owes the peer outside of Encrypt (a key-update answer, an alert).
  bool HasPendingOutput() const;
  /// Moves those records (or, after a failure, the alert) to the end of ATarget.
  void TakePendingOutput(TqvMemoryStream& ATarget);
  bool HandshakeComplete() const;
  /// The negotiated protocol ("TLSv1.3") and cipher suite, empty before the handshake ends.
  std::string ProtocolVersion() const;
  std::string CipherName() const;
  /// The handshake resumed an earlier session (clients keep sessions per server name and
  /// settings, and only those whose server passed the checks).
  bool SessionReused() const;
  /// Server: the host name the client sent (SNI), empty when it sent none.
  std::string RequestedServerName() const;
  /// Channel-binding data of the established session for SASL: "tls-exporter" (RFC 9266, 32
  /// bytes of keying material; only on TLS 1.3 or with the extended master secret) or
  /// "tls-server-end-point" (RFC 5929, the digest of the server certificate). Empty before
  /// the handshake ends, for another type, or when the session cannot give that type.
  std::string ChannelBinding(const std::string& AType) const;

  /// The certificates the peer sent, as new objects, once its certificate message has arrived
  /// (empty before): a client gets the server's own certificate first, then the intermediates
  /// in the order the server sent them.
  std::vector<std::unique_ptr<TqvCertificate>> PeerCertificateChain() const;
  /// The peer's certificate after the handshake (owned by the session), or nullptr.
  TqvCertificate* PeerCertificate() const { return FPeerCertificate.get(); }
  /// Client: the server certificate passed the checks. Server: the handshake is done and the
  /// client certificate, when one was requested, passed them.
  bool PeerVerified() const { return FPeerVerified; }
  int32_t LastStatus() const { return FLastStatus; }

  /// Maps a status to a step result; other statuses raise EqvSSPIError (AFallback gives the
  /// message when the status has no text of its own).
  static TqvTlsStepResult MapTlsStatus(int32_t AStatus, int32_t AFallback = 0);

  /// Every setting at once; the single ones below read and write the same value.
  const TqvTlsSettings& Settings() const { return FSettings; }
  void SetSettings(const TqvTlsSettings& AValue) { FSettings = AValue; }
  TqvTlsFlags TLSFlags() const { return FSettings.TLSFlags; }
  void SetTLSFlags(TqvTlsFlags AValue) { FSettings.TLSFlags = AValue; }
  bool UseSystemTLSFlags() const { return FSettings.UseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue) { FSettings.UseSystemTLSFlags = AValue; }
  bool SendRootCertificate() const { return FSettings.SendRootCertificate; }
  void SetSendRootCertificate(bool AValue) { FSettings.SendRootCertificate = AValue; }
  bool UseStrongCryptoAlgorithms() const { return FSettings.UseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue) { FSettings.UseStrongCryptoAlgorithms = AValue; }
  /// Empty = the provider chosen at creation; any other name than a TLS provider's fails at the
  /// first step with SEC_E_SECPKG_NOT_FOUND.
  const std::string& SecurityPackage() const { return FSettings.SecurityPackage; }
  void SetSecurityPackage(const std::string& AValue) { FSettings.SecurityPackage = AValue; }
  std::string GetPackageName() const;
  TqvCertificateVerifyFlags CertificateFlags() const { return FSettings.CertificateFlags; }
  void SetCertificateFlags(TqvCertificateVerifyFlags AValue) { FSettings.CertificateFlags = AValue; }
  TqvCertificateChainVerifyFlags CertChainFlags() const { return FSettings.CertChainFlags; }
  void SetCertChainFlags(TqvCertificateChainVerifyFlags AValue) { FSettings.CertChainFlags = AValue; }
  int32_t CertChainRetrievalTimeout() const { return FSettings.CertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int32_t AValue) { FSettings.CertChainRetrievalTimeout = AValue; }
  /// PEM file of certificate authorities trusted besides the system's bundle (empty = none).
  const std::string& CAFile() const { return FSettings.CAFile; }
  void SetCAFile(const std::string& AValue) { FSettings.CAFile = AValue; }
  /// PEM file of certificate revocation lists checked by the revocation flags (empty = none).
  const std::string& CRLFile() const { return FSettings.CRLFile; }
  void SetCRLFile(const std::string& AValue) { FSettings.CRLFile = AValue; }

protected:
  explicit TqvTlsSspi(bool AServer);
  /// One pass of the engine's handshake over the bytes fed so far.
  TqvTlsStepResult RunEngine(TqvMemoryStream& ATokens);
  void Setup(TqvCertificateList* AOwnCertificates);
  void FeedInput(const uint8_t* AData, size_t ALength);
  /// Rejects the peer's certificate unless it passes the checks; sets LastStatus.
  bool VerifyPeer();
  [[noreturn]] void Fail(int32_t AStatus, int32_t AFallback, TqvMemoryStream* AAlertTarget);
  void Release();

  std::unique_ptr<detail::TqvTlsSession> FSession;
  bool FServer;
  bool FFirstStep = true;
  bool FPeerVerified = false;
  int32_t FLastStatus = 0;
  std::unique_ptr<TqvCertificate> FPeerCertificate;
  TqvMemoryStream FFinalToken;
  TqvStreamSizes FStreamSizes;

  TqvTlsSettings FSettings;

  friend struct detail::TqvTlsSession;
};

/// The client side. TargetName is the server's name: sent as SNI when it is a DNS name and
/// matched against the certificate (DNS name or IP address). With no target name nothing is
/// sent and the name check fails (CERT_E_CN_NO_MATCH) unless cfIgnoreCommonNameInvalid.
class TqvTlsClientSspi : public TqvTlsSspi {
public:
  TqvTlsClientSspi();
  TqvTlsStepResult Handshake(TqvMemoryStream& ATokens, TqvCertificateList& ACertificates, bool AForce) override;
  const std::string& TargetName() const { return FTargetName; }
  void SetTargetName(const std::string& AValue) { FTargetName = AValue; }
  /// The server's certificate passes the checks (chain to a trusted root, validity, name,
  /// usage, revocation when asked), each failure ignored only by its flag.
  bool VerifyServer();
  /// Forgets every session kept for resumption (the next handshakes are full ones).
  static void ClearSessionCache();

private:
  std::string FTargetName;
};

/// The server side: the first certificate of the list (with its private key) is the server's.
class TqvTlsServerSspi : public TqvTlsSspi {
public:
  TqvTlsServerSspi();
  TqvTlsStepResult Handshake(TqvMemoryStream& ATokens, TqvCertificateList& ACertificates, bool AForce) override;
  /// Ask the client for a certificate; one that comes is verified against the trust store
  /// (system bundle and CAFile), and a missing one leaves PeerVerified false.
  bool RequestClientCertificate() const { return FRequestClientCertificate; }
  void SetRequestClientCertificate(bool AValue) { FRequestClientCertificate = AValue; }

private:
  bool FRequestClientCertificate = false;
};

}  // namespace qv

/// The hash of a whole set of TLS settings, consistent with its ==.
template <>
struct std::hash<qv::TqvTlsSettings> {
  size_t operator()(const qv::TqvTlsSettings& AValue) const noexcept { return qv::TlsSettingsHash(AValue); }
};
