/*
 * Runs TLS connections over OpenSSL for a caller that moves the bytes itself: peer bytes go into
 * one memory BIO, and what the engine wants sent comes out of another. Handshake is called
 * repeatedly; its first step runs Setup, each step runs RunEngine, and once the engine has
 * finished the peer's certificate is judged. Encrypt and Decrypt then work on the established
 * session until Shutdown releases it, after which Handshake can start anew. Engine errors become
 * status codes and exceptions in the platform's style. Trust stores, client contexts and resumable
 * sessions sit in process-wide caches, each behind its own lock.
 */
#include "tls/qvSspiTls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/qvSysUtils.h"
#include "tls/qvTlsErrors.h"

namespace qv {

namespace ts = tls_status;

namespace {

// The TLS providers that the package names of the platform's security interface denote.
const char* const TlsPackages[] = {"Microsoft Unified Security Protocol Provider", "Microsoft SSL 3.0"};

// A TLS record carries at most 2^14 = 16384 bytes of plaintext. Encrypt cuts its input into blocks
// of this size, Decrypt reads with a buffer of this size, and GetStreamSizes reports it as the
// largest message.
constexpr size_t MaxPlainRecord = 16384;

struct TStatusText {
  int32_t Code;
  const char* Text;
};

const TStatusText StatusTexts[] = {
    {ts::Ok, "The operation completed successfully"},
    {ts::ContinueNeeded, "The function completed successfully, but must be called again to complete the context"},
    {ts::ContextExpired, "The context has expired and can no longer be used"},
    {ts::IncompleteCredentials, "The credentials supplied were not complete, and could not be verified"},
    {ts::Renegotiate, "The context data must be renegotiated with the peer"},
    {ts::UnsupportedFunction, "The function requested is not supported"},
    {ts::InternalError, "An internal error occurred in the TLS engine"},
    {ts::SecPkgNotFound, "The requested security package does not exist"},
    {ts::NoCredentials, "No credentials are available in the security package"},
    {ts::MessageAltered, "The message or signature supplied for verification has been altered"},
    {ts::IncompleteMessage, "The supplied message is incomplete. The signature was not verified"},
    {ts::WrongPrincipal, "The target principal name is incorrect"},
    {ts::IllegalMessage, "The message received was unexpected or badly formatted"},
    {ts::CertUnknown, "An unknown error occurred while processing the certificate"},
    {ts::CertExpiredAlert, "The received certificate has expired"},
    {ts::UntrustedRootAlert, "The certificate chain was issued by an authority that is not trusted"},
    {ts::DecryptFailure, "The specified data could not be decrypted"},
    {ts::AlgorithmMismatch,
     "The client and server cannot communicate, because they do not possess a common algorithm"},
    {ts::CertExpired,
     "A required certificate is not within its validity period when verifying against the current system clock"},
    {ts::UntrustedRoot,
     "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider"},
    {ts::Chaining, "A certificate chain could not be built to a trusted root authority"},
    {ts::CertRevoked, "A certificate was explicitly revoked by its issuer"},
    {ts::CnNoMatch, "The certificate's CN name does not match the passed value"},
    {ts::WrongUsage, "The certificate is not valid for the requested usage"},
    {ts::Revoked, "The certificate is revoked"},
    {ts::NoRevocationCheck, "The revocation function was unable to check revocation for the certificate"},
    {ts::CertSignature, "The signature of the certificate cannot be verified"},
    {ts::AcquireCredentialsFailed, "AcquireCredentials failed"},
    {ts::QueryLocalCertificate, "Error querying local certificate"},
    {ts::AuthenticateServer, "Error occured when authenticating server credentials"},
    {ts::NotSupported, "Not supported"},
};

// Linear search, first match wins. The nullptr for a code without a text matters to Raise, which
// then tries the fallback code, and to TlsStatusText, which prints the number instead.
const char* KnownText(int32_t ACode) {
  for (const auto& t : StatusTexts)
    if (t.Code == ACode) return t.Text;
  return nullptr;
}

// The reason of the engine's last error, and the queue cleared.
std::string TakeSslReason(unsigned long* ACode = nullptr) {
  // The error is read before the queue is cleared. With an empty queue e is 0 and the text stays
  // empty, so Raise adds no detail in parentheses.
  unsigned long e = ERR_peek_last_error();
  if (ACode) *ACode = e;
  std::string text;
  if (e) {
    // The short reason can be missing for a code the library has no string for; the generic form
    // with library and reason numbers then takes its place.
    const char* r = ERR_reason_error_string(e);
    text = r ? r : "";
    if (text.empty()) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  // A leftover entry would mislead the next SSL_get_error, which looks at the thread's error queue
  // as well as at the return value.
  ERR_clear_error();
  return text;
}

// The exception carries AStatus, whatever text is chosen. AFallback lends its text only when
// AStatus has none in the table; with AFallback 0 the text is the one for an unknown code.
// ADetail, usually the engine's reason, is appended in parentheses.
[[noreturn]] void Raise(int32_t AStatus, int32_t AFallback, const std::string& ADetail) {
  std::string text;
  if (const char* t = KnownText(AStatus))
    text = t;
  else
    text = TlsStatusText(AFallback ? AFallback : AStatus);
  if (!ADetail.empty()) text += " (" + ADetail + ")";
  throw EqvSSPIError(text, AStatus);
}

// The status of a failed handshake or record step, from the engine's error.
int32_t StatusOfSslError(unsigned long AError, bool AHandshake) {
  // Errors raised by another part of the library, and the code 0 of an empty queue, have no SSL
  // reason to look up, because reason numbers are meaningful only within their library. They get
  // the general status for the phase: IllegalMessage in a handshake, DecryptFailure afterwards.
  if (ERR_GET_LIB(AError) != ERR_LIB_SSL) return AHandshake ? ts::IllegalMessage : ts::DecryptFailure;
  switch (ERR_GET_REASON(AError)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_WRONG_SSL_VERSION:
      return ts::UnsupportedFunction;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
      return ts::AlgorithmMismatch;
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return ts::UntrustedRootAlert;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return ts::CertExpiredAlert;
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return ts::CertUnknown;
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
      return ts::MessageAltered;
    // This is the reason the engine gives when a callback such as CertificateCallback returns 0,
    // which happens when the chosen certificate and key could not be installed.
    case SSL_R_CALLBACK_FAILED:
      return ts::NoCredentials;
    default:
      return AHandshake ? ts::IllegalMessage : ts::DecryptFailure;
  }
}

struct TVerifyMapping {
  int32_t Status;
  int Flag;  // TqvCertificateVerifyFlag, or -1: only cfIgnoreChainPolicyErrors ignores it
};

// Groups the engine's many verification errors into the few statuses and ignore flags the settings
// know. A self-signed leaf and a missing issuer, for instance, both become UntrustedRoot and are
// both waived by cfIgnoreUnknownAuthority. Errors without a flag of their own get -1, so
// VerifyPeer lets them pass only under cfIgnoreChainPolicyErrors.
TVerifyMapping MapVerifyError(int AError) {
  switch (AError) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return {ts::CertExpired, cfIgnoreDateInvalid};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return {ts::CnNoMatch, cfIgnoreCommonNameInvalid};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return {ts::UntrustedRoot, cfIgnoreUnknownAuthority};
    case X509_V_ERR_CERT_REVOKED:
      return {ts::Revoked, cfIgnoreRevocation};
    // Missing, stale or unusable revocation lists mean that the state is unknown, not that the
    // certificate was revoked. The status differs from the case above, but the same flag waives
    // both.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
      return {ts::NoRevocationCheck, cfIgnoreRevocation};
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return {ts::WrongUsage, cfIgnoreWrongUsage};
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return {ts::CertSignature, -1};
    default:
      return {ts::Chaining, -1};
  }
}

// Accepts IPv4 and IPv6, the latter also in brackets as in URLs: "[::1]" gives "::1" in AAddress.
// The brackets must go because inet_pton rejects them. AAddress is left untouched when the name is
// no address, and may be null.
bool IsIpLiteral(const std::string& AName, std::string* AAddress) {
  std::string s = AName;
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (AAddress) *AAddress = s;
    return true;
  }
  return false;
}

// Moves everything a memory BIO holds to the end of AStream.
size_t DrainBio(BIO* ABio, TqvStream& AStream) {
  size_t total = 0;
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes have to be written out before the
  // reset below. If the write throws, the reset is skipped and the BIO keeps its data.
  long n = BIO_get_mem_data(ABio, &data);
  if (n > 0) {
    AStream.WriteBuffer(data, n);
    total = static_cast<size_t>(n);
    (void)BIO_reset(ABio);
  }
  return total;
}

// Gives 0 for flags that name no TLS version; in Setup 0 also stands for "no limit set".
int VersionOf(TqvTlsFlag AFlag) {
  switch (AFlag) {
    case tfUseTLS:
      return TLS1_VERSION;
    case tfUseTLS11:
      return TLS1_1_VERSION;
    case tfUseTLS12:
      return TLS1_2_VERSION;
    case tfUseTLS13:
      return TLS1_3_VERSION;
    default:
      return 0;
  }
}

// When and how large a file is, to notice that it changed.
std::string Stamp(const std::string& AFile) {
  // An empty name and a file that cannot be read by stat both give an empty stamp. Otherwise the
  // stamp joins time and size: 100 s, 5 ns and 2048 bytes give "100.5/2048". Including the size
  // catches a change that leaves the time the same.
  struct stat st {};
  if (AFile.empty() || stat(AFile.c_str(), &st) != 0) return {};
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_size);
}

// Mixing in shifted copies of the seed makes the result depend on the order of the parts, so two
// strings that swap places normally hash differently.
size_t HashCombine(size_t ASeed, size_t AValue) {
  return ASeed ^ (AValue + 0x9e3779b97f4a7c15ULL + (ASeed << 6) + (ASeed >> 2));
}

// What a cached object was made for: the settings it depends on, the server's name (sessions
// only) and the stamps of the settings' files, so that a changed file makes a new one.
struct TCacheKey {
  // The defaulted comparison covers all four members, so a key matches only if settings, name and
  // both stamps agree. A member added here takes part without further work, though TCacheKeyHash
  // should then include it to keep collisions rare.
  TqvTlsSettings Settings;
  std::string Target;
  std::string CAStamp;
  std::string CRLStamp;
  bool operator==(const TCacheKey&) const = default;
};

struct TCacheKeyHash {
  size_t operator()(const TCacheKey& AKey) const noexcept {
    size_t h = std::hash<TqvTlsSettings>{}(AKey.Settings);
    for (const std::string* part : {&AKey.Target, &AKey.CAStamp, &AKey.CRLStamp})
      h = HashCombine(h, std::hash<std::string>{}(*part));
    return h;
  }
};

TCacheKey MakeCacheKey(TqvTlsSettings ASettings, std::string ATarget = {}) {
  TCacheKey key{std::move(ASettings), std::move(ATarget), {}, {}};
  // The stamps are read from key.Settings because ASettings has just been moved from and its
  // strings can no longer be relied on.
  key.CAStamp = Stamp(key.Settings.CAFile);
  key.CRLStamp = Stamp(key.Settings.CRLFile);
  return key;
}

// The settings a trust store depends on: its files.
TqvTlsSettings StoreSettings(const TqvTlsSettings& ASettings) {
  TqvTlsSettings r;
  r.CAFile = ASettings.CAFile;
  r.CRLFile = ASettings.CRLFile;
  return r;
}

// The settings a client context depends on: versions, ciphers and trust (the rest is applied
// per connection).
TqvTlsSettings ContextSettings(const TqvTlsSettings& ASettings) {
  TqvTlsSettings r = StoreSettings(ASettings);
  r.TLSFlags = ASettings.TLSFlags;
  r.UseStrongCryptoAlgorithms = ASettings.UseStrongCryptoAlgorithms;
  return r;
}

// Trust stores are costly to load (the system bundle alone holds over a hundred
// certificates), so sessions share one per set of files, reloaded when a file changes.
class TStoreCache {
public:
  ~TStoreCache() {
    for (auto& [k, v] : FStores) X509_STORE_free(v);
  }
  // A referenced store (the caller frees its reference).
  X509_STORE* Get(const TqvTlsSettings& ASettings) {
    // The key is made before the lock is taken, so the file checks do not hold up other threads.
    // Loading does run under the lock: threads asking for the same new store wait for one load
    // instead of each doing their own.
    TCacheKey key = MakeCacheKey(StoreSettings(ASettings));
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FStores.find(key);
    // Load runs before anything is inserted, so when it throws the map is unchanged and the next
    // call tries again.
    if (it == FStores.end()) it = FStores.emplace(key, Load(ASettings.CAFile, ASettings.CRLFile)).first;
    // The map keeps its own reference, and the extra one belongs to the caller. A store in use
    // therefore outlives this cache if need be.
    X509_STORE_up_ref(it->second);
    return it->second;
  }

private:
  // Returns a store with one reference, or raises after freeing what it made. Loading revocation
  // lists does not by itself make the engine consult them; the CRL flags that Setup puts on each
  // connection do that.
  static X509_STORE* Load(const std::string& ACAFile, const std::string& ACRLFile) {
    X509_STORE* store = X509_STORE_new();
    if (!store) Raise(ts::InternalError, 0, "out of memory");
    ERR_clear_error();
    // The result is not checked: a system without a default bundle still gets a store, filled from
    // the configured file alone. The error queue is cleared so that a complaint from here is not
    // reported as the reason a later file failed.
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
    if (!ACAFile.empty() && X509_STORE_load_file(store, ACAFile.c_str()) != 1) {
      X509_STORE_free(store);
      Raise(ts::AuthenticateServer, 0, "cannot read " + ACAFile + ": " + TakeSslReason());
    }
    if (!ACRLFile.empty()) {
      X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
      // The call returns the number of lists loaded, so 0, a file without any PEM list, counts as
      // a failure just as an error does.
      if (!lookup || X509_load_crl_file(lookup, ACRLFile.c_str(), X509_FILETYPE_PEM) <= 0) {
        X509_STORE_free(store);
        Raise(ts::AuthenticateServer, 0, "cannot read " + ACRLFile + ": " + TakeSslReason());
      }
    }
    return store;
  }
  std::mutex FLock;
  std::unordered_map<TCacheKey, X509_STORE*, TCacheKeyHash> FStores;
};

// Client sessions to resume, per server name and settings. Only sessions whose server passed
// the checks are kept: a resumed session does not show its certificate chain again.
class TSessionCache {
public:
  ~TSessionCache() {
    for (auto& [k, v] : FSessions) SSL_SESSION_free(v);
  }
  // Takes ASession's reference.
  void Put(const TCacheKey& AKey, SSL_SESSION* ASession) {
    // Each path through here takes over the reference: it is stored either in place of the older
    // session, which is released, or as a new entry.
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSessions.find(AKey);
    if (it != FSessions.end()) {
      SSL_SESSION_free(it->second);
      it->second = ASession;
      return;
    }
    // At 256 entries one makes room for the new one. Which one goes follows the map's iteration
    // order, not age or use; the cost of a dropped entry is one full handshake.
    if (FSessions.size() >= 256) {
      SSL_SESSION_free(FSessions.begin()->second);
      FSessions.erase(FSessions.begin());
    }
    FSessions.emplace(AKey, ASession);
  }
  // A referenced session, or nullptr.
  SSL_SESSION* Get(const TCacheKey& AKey) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSessions.find(AKey);
    if (it == FSessions.end()) return nullptr;
    // Counted up under the lock, so that a Put, Drop or Clear in another thread cannot free the
    // session between the lookup and its use.
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& [k, v] : FSessions) SSL_SESSION_free(v);
    FSessions.clear();
  }
  // Called when a server fails the checks, so that later connections with the same key go through
  // a full handshake and show the certificate again. A missing entry is no error.
  void Drop(const TCacheKey& AKey) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSessions.find(AKey);
    if (it == FSessions.end()) return;
    SSL_SESSION_free(it->second);
    FSessions.erase(it);
  }

private:
  std::mutex FLock;
  std::unordered_map<TCacheKey, SSL_SESSION*, TCacheKeyHash> FSessions;
};

// Shared client contexts, per settings.
class TContextCache {
public:
  ~TContextCache() {
    for (auto& [k, v] : FContexts) SSL_CTX_free(v);
  }
  // Returns a context with a reference for the caller, or nullptr. The caller must treat it as
  // finished: other connections may be using it at the same moment, so per-connection options
  // belong on the SSL.
  SSL_CTX* Get(const TCacheKey& AKey) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FContexts.find(AKey);
    if (it == FContexts.end()) return nullptr;
    SSL_CTX_up_ref(it->second);
    return it->second;
  }
  // Keeps a reference of its own to AContext.
  void Put(const TCacheKey& AKey, SSL_CTX* AContext) {
    std::lock_guard<std::mutex> lock(FLock);
    // Two threads may both miss in Get and each build a context. The first to arrive here is kept,
    // and the other session goes on with its own. At 64 entries nothing is evicted; further
    // contexts simply stay private to their sessions.
    if (FContexts.count(AKey) || FContexts.size() >= 64) return;
    SSL_CTX_up_ref(AContext);
    FContexts.emplace(AKey, AContext);
  }

private:
  std::mutex FLock;
  std::unordered_map<TCacheKey, SSL_CTX*, TCacheKeyHash> FContexts;
};

// A function-local static is made on first use, and the language makes that first use thread-safe.
// The same holds for the two functions below.
TContextCache& Contexts() {
  static TContextCache cache;
  return cache;
}

TSessionCache& Sessions() {
  static TSessionCache cache;
  return cache;
}

X509_STORE* SharedStore(const TqvTlsSettings& ASettings) {
  static TStoreCache cache;
  return cache.Get(ASettings);
}

}  // namespace

std::string TlsStatusText(int32_t AStatus) {
  if (const char* t = KnownText(AStatus)) return t;
  // The cast to unsigned shows a negative code in its usual hexadecimal form: -1 prints as
  // FFFFFFFF.
  return Format("The unknown error was occured: %X", static_cast<uint32_t>(AStatus));
}

namespace detail {

// The state of one connection, handed to the engine's callbacks as a raw pointer. It must
// therefore stay at one address while Ssl lives; Setup keeps it in a unique_ptr, whose move leaves
// the object where it is. Owner is not owned, and it holds the session in turn.
struct TqvTlsSession {
  TqvTlsSspi* Owner = nullptr;
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
  BIO* In = nullptr;   // peer bytes for the engine
  BIO* Out = nullptr;  // engine bytes for the peer
  bool Failed = false;
  // Unset on a server and on a client without a target name. NewSessionCallback and SettleSession
  // then do nothing, so such connections are not resumed.
  std::optional<TCacheKey> CacheKey;  // client: where its session is kept for resumption
  SSL_SESSION* PendingSession = nullptr;  // a new session waiting for the server's checks
  bool CertificateRequested = false;
  bool WaitingForCertificate = false;
  // Points to the caller's list, so it may not outlast the Handshake call that set it; TScope
  // there resets it even when an exception is thrown.
  TqvCertificateList* OwnCertificates = nullptr;  // during a handshake step only
  bool Force = false;
  // Filled by VerifyCallback in the order the engine finds the problems, and judged by VerifyPeer
  // after the handshake. One chain can add several entries.
  std::vector<int> VerifyErrors;
  // Where the bytes fed so far end in the record framing: header bytes of the current record
  // seen, and body bytes still to come.
  uint8_t Header[5] = {};
  size_t HeaderLength = 0;
  size_t BodyLeft = 0;

  // Follows record boundaries without looking at the contents, and works for pieces of any length.
  // If bytes 4 and 5 of a header are 0x01 and 0x02, the body has 1 * 256 + 2 = 258 bytes; when 100
  // of them have arrived, BodyLeft is 158 and MidRecord is true. Decrypt uses this to tell "all
  // records processed" from "a record is cut off", which the engine reports alike.
  void Track(const uint8_t* AData, size_t ALength) {
    while (ALength > 0) {
      if (BodyLeft > 0) {
        size_t k = std::min(BodyLeft, ALength);
        BodyLeft -= k;
        AData += k;
        ALength -= k;
        continue;
      }
      Header[HeaderLength++] = *AData++;
      --ALength;
      if (HeaderLength == 5) {
        BodyLeft = (size_t(Header[3]) << 8) | Header[4];
        // The header is complete, so counting restarts for the next one. A record with an empty
        // body leaves BodyLeft at 0, and the following byte is taken as a new header.
        HeaderLength = 0;
      }
    }
  }
  bool MidRecord() const { return HeaderLength > 0 || BodyLeft > 0; }
  void ResetTracking() { HeaderLength = BodyLeft = 0; }

  ~TqvTlsSession() {
    // The free functions accept null, so this also serves a session whose Setup failed halfway.
    // SSL and session hold references of their own to the context, so releasing ours last is
    // merely tidy.
    SSL_SESSION_free(PendingSession);
    SSL_free(Ssl);  // frees both BIOs
    SSL_CTX_free(Ctx);
  }

  // A session the server gave us: kept for resumption once the server has passed the checks.
  static int NewSessionCallback(SSL* ASsl, SSL_SESSION* ASession) {
    auto* self = static_cast<TqvTlsSession*>(SSL_get_app_data(ASsl));
    // A session in which the server asked for our certificate is not resumed: a resumed session
    // would carry that authentication over to a connection that may not offer it.
    if (!self || !self->CacheKey || self->CertificateRequested) return 0;
    if (self->Owner->PeerVerified()) {
      Sessions().Put(*self->CacheKey, ASession);
    } else {
      // A server may send several tickets; the latest replaces the one that is waiting.
      SSL_SESSION_free(self->PendingSession);
      self->PendingSession = ASession;
    }
    return 1;
  }
  // After the server check: keeps or forgets the session.
  void SettleSession(bool AVerified) {
    if (!CacheKey) return;
    if (AVerified && PendingSession && !CertificateRequested) {
      Sessions().Put(*CacheKey, PendingSession);
      PendingSession = nullptr;
    } else if (!AVerified) {
      Sessions().Drop(*CacheKey);
    }
  }

  static int VerifyCallback(int APreverifyOk, X509_STORE_CTX* AStore) {
    // The engine calls this for good certificates too; only problems are noted.
    if (!APreverifyOk) {
      auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(AStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
      auto* self = ssl ? static_cast<TqvTlsSession*>(SSL_get_app_data(ssl)) : nullptr;
      if (self) self->VerifyErrors.push_back(X509_STORE_CTX_get_error(AStore));
    }
    return 1;  // decided after the handshake, where the application may accept the certificate
  }

  // Client: the server asked for our certificate. Suspends the handshake until the application
  // has had its say (see TqvTlsClientSspi::Handshake), then hands over the certificate.
  static int CertificateCallback(SSL* ASsl, void* AArg) {
    // The result steers the engine: 1 goes on, 0 ends the handshake with an error, and a negative
    // value suspends it, which RunEngine sees as SSL_ERROR_WANT_X509_LOOKUP. On the next handshake
    // step the engine calls this again, now with whatever the application supplied.
    auto* self = static_cast<TqvTlsSession*>(AArg);
    self->CertificateRequested = true;
    TqvCertificateList* list = self->OwnCertificates;
    // An empty list suspends the handshake unless Force is set, which means the application wants
    // to go on without a certificate.
    if (!list || (list->Count() == 0 && !self->Force)) {
      self->WaitingForCertificate = true;
      return -1;
    }
    self->WaitingForCertificate = false;
    for (int i = 0; i < list->Count(); ++i) {
      TqvCertificate* c = list->Items(i);
      // The first entry with a private key is used, and entries without one are passed over. If
      // that one cannot be installed, the later ones are not tried.
      if (c && c->HasPrivateKey()) return self->UseCertificate(ASsl, *c) ? 1 : 0;
    }
    return 1;  // go on without a certificate
  }

  bool UseCertificate(SSL* ASsl, const TqvCertificate& ACert) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (!chain) return false;
    for (X509* c : ACert.Chain()) {
      // A certificate that names itself as issuer is taken as the root. The peer has to have it
      // already in order to trust it, so it is sent only on request.
      bool root = X509_check_issued(c, c) == X509_V_OK;
      if (root && !Owner->SendRootCertificate()) continue;
      sk_X509_push(chain, c);
    }
    // The last argument lets the call replace a certificate set earlier. The engine takes its own
    // references to the chain, so below only the stack is freed; its elements were pushed without
    // counting and still belong to ACert.
    int ok = SSL_use_cert_and_key(ASsl, ACert.Context(), ACert.PrivateKey(), chain, 1);
    sk_X509_free(chain);
    return ok == 1;
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------

TqvTlsSspi::TqvTlsSspi(bool AServer) : FServer(AServer) {}

TqvTlsSspi::~TqvTlsSspi() { Release(); }

void TqvTlsSspi::Release() { FSession.reset(); }

// A blank setting gives the first package name. Other names come back as they are; it is Setup
// that refuses unknown ones.
std::string TqvTlsSspi::GetPackageName() const {
  std::string p = Trim(FSettings.SecurityPackage);
  return p.empty() ? std::string(TlsPackages[0]) : p;
}

// Statuses that describe progress become step results; any other is an error and raises, with
// AFallback supplying the text if AStatus has none.
TqvTlsStepResult TqvTlsSspi::MapTlsStatus(int32_t AStatus, int32_t AFallback) {
  switch (AStatus) {
    case ts::Ok:
      return trOk;
    case ts::ContinueNeeded:
      return trContinue;
    case ts::CompleteNeeded:
      return trSendClose;
    case ts::ContextExpired:
      return trClosed;
    case ts::Renegotiate:
      return trRenegotiate;
    case ts::IncompleteMessage:
      return trIncomplete;
    default:
      Raise(AStatus, AFallback, {});
  }
}

// The guard of the methods that need negotiated keys. A failed session counts as not complete even
// if its handshake had once finished.
bool TqvTlsSspi::HandshakeComplete() const {
  return FSession && FSession->Ssl && !FSession->Failed && SSL_is_init_finished(FSession->Ssl);
}

bool TqvTlsSspi::HasPendingOutput() const { return FSession && FSession->Out && BIO_ctrl_pending(FSession->Out) > 0; }

// Appends to ATarget. Besides handshake bytes this can be an alert: when Decrypt fails, Fail gets
// no alert target, so the engine's alert stays in the output BIO until it is fetched here.
void TqvTlsSspi::TakePendingOutput(TqvMemoryStream& ATarget) {
  if (FSession && FSession->Out) {
    ATarget.Seek(0, soEnd);
    DrainBio(FSession->Out, ATarget);
  }
}

std::string TqvTlsSspi::ProtocolVersion() const {
  return HandshakeComplete() ? std::string(SSL_get_version(FSession->Ssl)) : std::string();
}

// An empty string means that no binding is available: handshake not finished, unknown type, or a
// connection that cannot supply one.
std::string TqvTlsSspi::ChannelBinding(const std::string& AType) const {
  if (!HandshakeComplete()) return {};
  SSL* ssl = FSession->Ssl;
  if (AType == "tls-exporter") {
    // Without TLS 1.3 or the extended master secret the exporter is not unique to the
    // connection (RFC 9266, section 3).
    if (SSL_version(ssl) < TLS1_3_VERSION && SSL_get_extms_support(ssl) != 1) return {};
    static const char label[] = "EXPORTER-Channel-Binding";
    std::string out(32, '\0');
    // Asks for 32 bytes with no context value. The label's length leaves out the terminating zero,
    // since both sides must feed the very same label to the exporter.
    if (SSL_export_keying_material(ssl, reinterpret_cast<unsigned char*>(out.data()), out.size(), label,
                                   sizeof label - 1, nullptr, 0, 0) != 1)
      return {};
    return out;
  }
  if (AType == "tls-server-end-point") {
    // Both ends must hash the same certificate, the server's: a server takes its own, a client the
    // one it received. Neither call hands over a reference, so nothing is freed here.
    X509* cert = FServer ? SSL_get_certificate(ssl) : SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) return {};
    // The certificate's own signature digest, SHA-256 in place of MD5 and SHA-1 (RFC 5929).
    int mdNid = NID_undef, pkNid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &mdNid, &pkNid) != 1) return {};
    // A certificate signed with SHA-384 is hashed with SHA-384, giving 48 bytes; one signed with
    // SHA-1 is hashed with SHA-256, giving 32.
    const EVP_MD* md = mdNid == NID_md5 || mdNid == NID_sha1 ? EVP_sha256() : EVP_get_digestbynid(mdNid);
    if (md == nullptr) return {};  // signatures without a separate digest (Ed25519) have no binding
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, md, digest, &length) != 1) return {};
    return std::string(reinterpret_cast<char*>(digest), length);
  }
  return {};
}

bool TqvTlsSspi::SessionReused() const { return HandshakeComplete() && SSL_session_reused(FSession->Ssl) == 1; }

// Does not wait for the end of the handshake, so a server can ask as soon as the client's first
// message has been processed. Empty if no name was sent.
std::string TqvTlsSspi::RequestedServerName() const {
  if (!FSession || !FSession->Ssl) return {};
  const char* name = SSL_get_servername(FSession->Ssl, TLSEXT_NAMETYPE_host_name);
  return name ? std::string(name) : std::string();
}

std::vector<std::unique_ptr<TqvCertificate>> TqvTlsSspi::PeerCertificateChain() const {
  std::vector<std::unique_ptr<TqvCertificate>> chain;
  if (!FSession || !FSession->Ssl) return chain;
  // The list belongs to the engine and is not freed. On a server OpenSSL leaves the client's own
  // certificate out of it; VerifyPeer fetches that one separately. It can be null, which gives an
  // empty result.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(FSession->Ssl);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) chain.push_back(std::make_unique<TqvCertificate>(sk_X509_value(sent, i)));
  return chain;
}

std::string TqvTlsSspi::CipherName() const {
  return HandshakeComplete() ? std::string(SSL_get_cipher_name(FSession->Ssl)) : std::string();
}

// Always ends in an exception. AStatus 0 means "derive it from the engine's error". A non-null
// AAlertTarget marks a handshake step, which selects the general status and puts the engine's
// alert into the stream, so the caller can still send it after catching the exception.
void TqvTlsSspi::Fail(int32_t AStatus, int32_t AFallback, TqvMemoryStream* AAlertTarget) {
  unsigned long e = 0;
  std::string reason = TakeSslReason(&e);
  if (AStatus == 0) AStatus = StatusOfSslError(e, AAlertTarget != nullptr);
  FLastStatus = AStatus;
  if (FSession) {
    // Set before raising, so that later calls refuse to use the connection; after a fatal error
    // the engine's state cannot be continued.
    FSession->Failed = true;
    if (AAlertTarget) {
      AAlertTarget->Clear();
      DrainBio(FSession->Out, *AAlertTarget);
      AAlertTarget->SetPosition(0);
    }
  }
  Raise(AStatus, AFallback, reason);
}

// Builds a session from the current settings and stores it in FSession as the last step. An
// exception on the way frees the half-built one and leaves FSession empty. AOwnCertificates is
// used by a server only; a client offers its certificates later, when asked.
void TqvTlsSspi::Setup(TqvCertificateList* AOwnCertificates) {
  Release();
  FFinalToken.Clear();
  FStreamSizes = {};
  std::string package = Trim(FSettings.SecurityPackage);
  if (!package.empty() && package != TlsPackages[0] && package != TlsPackages[1])
    Raise(ts::SecPkgNotFound, ts::AcquireCredentialsFailed, package);

  int minVersion = 0, maxVersion = 0;
  // The flags are visited from oldest to newest, so the first hit is the minimum and the last one
  // the maximum. The result is a range: versions between the two are allowed even if their flag is
  // not set.
  for (TqvTlsFlag f : {tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13}) {
    if (!FSettings.TLSFlags.Contains(f)) continue;
    if (!minVersion) minVersion = VersionOf(f);
    maxVersion = VersionOf(f);
  }
  if (!minVersion) {
    if (FSettings.TLSFlags.Contains(tfUseSSL2) || FSettings.TLSFlags.Contains(tfUseSSL3)) Raise(ts::NotSupported, 0, "SSL 2.0/3.0");
    minVersion = TLS1_2_VERSION;  // no protocol named: the engine's defaults from TLS 1.2 on
    // For the engine, a maximum of 0 means the newest version it supports.
    maxVersion = 0;
  }
  // The old protocols only when no current one was asked for.
  if (maxVersion == 0 || maxVersion >= TLS1_2_VERSION)
    if (minVersion < TLS1_2_VERSION) minVersion = TLS1_2_VERSION;

  auto s = std::make_unique<detail::TqvTlsSession>();
  s->Owner = this;
  // Client contexts are shared by the sessions of the same settings (a context is costly to make,
  // and it holds nothing of one connection); a server gets its own.
  const TCacheKey ctxKey = MakeCacheKey(ContextSettings(FSettings));
  if (!FServer) s->Ctx = Contexts().Get(ctxKey);
  if (!s->Ctx) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(FServer ? TLS_server_method() : TLS_client_method());
    if (!ctx) Raise(ts::InternalError, 0, TakeSslReason());
    s->Ctx = ctx;  // freed with the session, also when a step below fails
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    // OpenSSL 3 permits TLS 1.0 and 1.1 only at security level 0, because their handshake
    // signatures rest on SHA-1. This affects just the contexts whose range starts below TLS 1.2.
    if (minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // This list governs TLS 1.2 and older; the engine keeps the TLS 1.3 suites in a separate
    // setting.
    if (FSettings.UseStrongCryptoAlgorithms &&
        SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL") != 1)
      Raise(ts::AlgorithmMismatch, 0, TakeSslReason());
    // Trust: the system's bundle plus the configured authorities and revocation lists.
    X509_STORE* store = SharedStore(FSettings);
    // The context takes a reference of its own, so the one obtained from SharedStore is given back
    // on the next line.
    SSL_CTX_set1_cert_store(ctx, store);
    X509_STORE_free(store);
    if (!FServer) {
      // Resumption, as the platform's TLS provider does it (see TqvTlsSession::CacheKey).
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx, detail::TqvTlsSession::NewSessionCallback);
      // Published last, when the context is fully configured, since from here on other threads may
      // take it.
      Contexts().Put(ctxKey, ctx);
    }
  }

  s->Ssl = SSL_new(s->Ctx);
  s->In = BIO_new(BIO_s_mem());
  s->Out = BIO_new(BIO_s_mem());
  if (!s->Ssl || !s->In || !s->Out) {
    // The SSL does not own the BIOs yet, so they are freed here; SSL_set_bio below hands over
    // both, and from then on SSL_free releases them.
    BIO_free(s->In);
    BIO_free(s->Out);
    s->In = s->Out = nullptr;
    Raise(ts::InternalError, 0, TakeSslReason());
  }
  BIO_set_mem_eof_return(s->In, -1);  // an empty input means "more to come", not the end
  SSL_set_bio(s->Ssl, s->In, s->Out);
  SSL_set_app_data(s->Ssl, s.get());
  // If both kinds are set, checking the end certificate alone wins. CRL_CHECK_ALL extends the
  // check to the whole chain but has no effect without CRL_CHECK, hence the two flags together.
  bool checkEnd = FSettings.CertChainFlags.Contains(rfCheckEndOnly);
  bool checkAll = FSettings.CertChainFlags.Contains(rfCheckAll) || FSettings.CertChainFlags.Contains(rfExcludeRoot);
  if (checkEnd || checkAll)
    X509_VERIFY_PARAM_set_flags(SSL_get0_param(s->Ssl),
                                checkEnd ? X509_V_FLAG_CRL_CHECK : (X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL));

  if (!FServer) {
    const std::string& target = static_cast<TqvTlsClientSspi*>(this)->TargetName();
    std::string address;
    if (IsIpLiteral(target, &address)) {
      // An address is compared with the address entries of the certificate and is not sent as a
      // server name, since that extension is defined for host names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->Ssl), address.c_str());
    } else if (!target.empty()) {
      SSL_set_tlsext_host_name(s->Ssl, target.c_str());
      // A wildcard has to be a whole label: "*" in the first label matches, "f*" does not.
      SSL_set_hostflags(s->Ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(s->Ssl, target.c_str());
    }
    SSL_set_verify(s->Ssl, SSL_VERIFY_PEER, detail::TqvTlsSession::VerifyCallback);
    SSL_set_cert_cb(s->Ssl, detail::TqvTlsSession::CertificateCallback, s.get());
    // Sessions are resumed per server name and settings.
    if (!target.empty()) {
      // The key holds the full settings, not just those of the context. A session accepted under
      // lenient certificate flags is therefore not found by a connection with stricter ones, which
      // matters because a resumed handshake runs no chain verification.
      s->CacheKey = MakeCacheKey(FSettings, target);
      if (SSL_SESSION* cached = Sessions().Get(*s->CacheKey)) {
        // The SSL counts its own reference, so the one from Get is released. The server may still
        // decline, and then a full handshake follows.
        SSL_set_session(s->Ssl, cached);
        SSL_SESSION_free(cached);
      }
    }
    SSL_set_connect_state(s->Ssl);
  } else {
    TqvCertificate* own = nullptr;
    for (int i = 0; AOwnCertificates && i < AOwnCertificates->Count(); ++i)
      if (AOwnCertificates->Items(i) && AOwnCertificates->Items(i)->HasPrivateKey()) {
        own = AOwnCertificates->Items(i);
        break;
      }
    if (own && !s->UseCertificate(s->Ssl, *own))
      Raise(ts::NoCredentials, ts::AcquireCredentialsFailed, TakeSslReason());
    if (static_cast<TqvTlsServerSspi*>(this)->RequestClientCertificate()) {
      // Without the flag that demands a certificate, a client that sends none can still finish the
      // handshake. VerifyPeer then reports NoCredentials, and FPeerVerified stays false.
      SSL_set_verify(s->Ssl, SSL_VERIFY_PEER, detail::TqvTlsSession::VerifyCallback);
      if (!FSettings.CAFile.empty())
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(FSettings.CAFile.c_str())) SSL_set_client_CA_list(s->Ssl, names);
      ERR_clear_error();
    }
    SSL_set_accept_state(s->Ssl);
  }
  FSession = std::move(s);
}

// Needs an existing session. The bytes are tracked after the BIO has accepted them, so the framing
// state matches what the engine will read.
void TqvTlsSspi::FeedInput(const uint8_t* AData, size_t ALength) {
  if (ALength == 0) return;
  if (BIO_write(FSession->In, AData, static_cast<int>(ALength)) != static_cast<int>(ALength))
    Raise(ts::InternalError, 0, "out of memory");
  FSession->Track(AData, ALength);
}

namespace {
// Feeds the bytes from AStream's position on to the session and empties AStream.
TqvByteArray TakeFrom(TqvMemoryStream& AStream, bool AFromStart) {
  // The caller does the feeding with the returned copy. AFromStart takes the whole stream
  // regardless of its position. The copy is made before Clear, because b refers to the stream's
  // own buffer.
  int64_t from = AFromStart ? 0 : AStream.Position();
  const TqvByteArray& b = AStream.Bytes();
  TqvByteArray out;
  if (from < static_cast<int64_t>(b.size())) out.assign(b.begin() + from, b.end());
  AStream.Clear();
  return out;
}
}  // namespace

// Advances the handshake as far as the input allows. ATokens, already emptied of input by the
// caller, receives whatever the result is about: bytes to send with trSendToken, surplus peer
// bytes with trOkWithExtra, an alert if Fail raises. The last bytes of a finished handshake go to
// FFinalToken instead, so they cannot mix with the surplus.
TqvTlsStepResult TqvTlsSspi::RunEngine(TqvMemoryStream& ATokens) {
  SSL* ssl = FSession->Ssl;
  ERR_clear_error();
  int r = SSL_do_handshake(ssl);
  if (r == 1) {
    FLastStatus = ts::Ok;
    DrainBio(FSession->Out, FFinalToken);
    FFinalToken.SetPosition(0);
    ATokens.Clear();
    // What is left in the input is already application data. It is handed back for the caller to
    // pass to Decrypt, and it will be tracked again there; hence the reset of the framing state.
    if (DrainBio(FSession->In, ATokens) > 0) {
      // The engine stopped at the end of the record that finished the handshake.
      FSession->ResetTracking();
      ATokens.SetPosition(0);
      return trOkWithExtra;
    }
    return trOk;
  }
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      ATokens.Clear();
      // The engine wants input in both cases. If it has also written something, that must be sent
      // first, because the peer will not answer before it arrives; otherwise the message so far is
      // incomplete.
      if (DrainBio(FSession->Out, ATokens) > 0) {
        ATokens.SetPosition(0);
        FLastStatus = ts::ContinueNeeded;
        return trSendToken;
      }
      FLastStatus = ts::IncompleteMessage;
      return trNeedMoreData;
    case SSL_ERROR_WANT_X509_LOOKUP:
      ATokens.Clear();
      FLastStatus = ts::IncompleteCredentials;
      return trNeedCertificate;
    default:
      Fail(0, 0, &ATokens);
  }
}

// Decides on the errors VerifyCallback gathered and leaves the reason in FLastStatus. The first
// error that no flag waives settles the matter: with cfIgnoreDateInvalid alone, an expired
// self-signed certificate fails as UntrustedRoot. After a resumed handshake there are no errors to
// judge, which is why only sessions that passed are cached.
bool TqvTlsSspi::VerifyPeer() {
  FPeerCertificate.reset();
  X509* peer = SSL_get1_peer_certificate(FSession->Ssl);
  // This comes before the flags are consulted, so even cfIgnoreChainPolicyErrors does not accept a
  // peer without a certificate.
  if (!peer) {
    FLastStatus = FServer ? ts::NoCredentials : ts::CertUnknown;
    return false;
  }
  try {
    FPeerCertificate = std::make_unique<TqvCertificate>(peer);
  } catch (...) {
    X509_free(peer);
    throw;
  }
  // Gives back the reference that the get1 call added; the catch block above does the same when
  // the constructor throws.
  X509_free(peer);
  bool ignoreAll = FSettings.CertificateFlags.Contains(cfIgnoreChainPolicyErrors);
  for (int e : FSession->VerifyErrors) {
    TVerifyMapping m = MapVerifyError(e);
    if (ignoreAll || (m.Flag >= 0 && FSettings.CertificateFlags.Contains(static_cast<TqvCertificateVerifyFlag>(m.Flag))))
      continue;
    FLastStatus = m.Status;
    return false;
  }
  if (!FServer && static_cast<TqvTlsClientSspi*>(this)->TargetName().empty() && !ignoreAll &&
      !FSettings.CertificateFlags.Contains(cfIgnoreCommonNameInvalid)) {
    FLastStatus = ts::CnNoMatch;  // no name to match the certificate against
    return false;
  }
  FLastStatus = ts::Ok;
  return true;
}

// Makes the closing message, if there is an established session, and then discards everything.
// With trSendClose the caller has to send ATokens; the peer's own closing message is not waited
// for. Setting FFirstStep makes the next Handshake call set up a new connection.
TqvTlsStepResult TqvTlsSspi::Shutdown(TqvMemoryStream& ATokens) {
  FFirstStep = true;
  FPeerVerified = false;
  TqvTlsStepResult result = trOk;
  if (FSession && FSession->Ssl && !FSession->Failed && SSL_is_init_finished(FSession->Ssl)) {
    ERR_clear_error();
    SSL_shutdown(FSession->Ssl);
    ERR_clear_error();
    ATokens.Clear();
    // Has to precede Release, which frees the BIO holding the message.
    if (DrainBio(FSession->Out, ATokens) > 0) result = trSendClose;
    ATokens.SetPosition(0);
  }
  Release();
  FFinalToken.Clear();
  return result;
}

// Appends the records to ATarget and leaves its position at the first new byte, ready for sending.
// The source gets its old position back, on success as well as on failure. Without data, this just
// collects output that was already waiting.
TqvTlsStepResult TqvTlsSspi::Encrypt(TqvStream* ASource, TqvMemoryStream& ATarget, int64_t ACount) {
  if (!HandshakeComplete()) Raise(ts::InternalError, 0, "no established session");
  int64_t start = ATarget.Size();
  ATarget.Seek(0, soEnd);
  if (ASource && ACount > 0) {
    int64_t pos = ASource->Position();
    try {
      std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(ACount, MaxPlainRecord)));
      int64_t done = 0;
      while (done < ACount) {
        // One block per record: 40000 bytes go out as 16384, 16384 and 7232.
        int64_t c = std::min<int64_t>(ACount - done, static_cast<int64_t>(block.size()));
        ASource->ReadBuffer(block.data(), c);
        size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(FSession->Ssl, block.data(), static_cast<size_t>(c), &written) != 1 ||
            written != static_cast<size_t>(c))
          Fail(ts::InternalError, 0, nullptr);
        done += c;
        DrainBio(FSession->Out, ATarget);
      }
    } catch (...) {
      ASource->SetPosition(pos);
      ATarget.SetPosition(start);
      throw;
    }
    ASource->SetPosition(pos);
  }
  DrainBio(FSession->Out, ATarget);
  ATarget.SetPosition(start);
  FLastStatus = ts::Ok;
  return trOk;
}

// Feeds everything from ASource's position on and writes all plaintext that can be had. ARest
// comes back empty, because the engine itself keeps the beginning of an unfinished record until
// the next call; the caller must not pass those bytes again.
TqvTlsStepResult TqvTlsSspi::Decrypt(TqvMemoryStream& ASource, TqvStream& ATarget, TqvMemoryStream& ARest) {
  if (!FSession || !FSession->Ssl || FSession->Failed) Raise(ts::InternalError, 0, "no established session");
  int64_t from = ASource.Position();
  int64_t n = ASource.Size() - from;
  if (n > 0) FeedInput(ASource.Bytes().data() + from, static_cast<size_t>(n));
  ASource.Seek(0, soEnd);
  ARest.Clear();
  bool got = false;
  TqvTlsStepResult result = trOk;
  uint8_t buf[MaxPlainRecord];
  for (;;) {
    size_t r = 0;
    ERR_clear_error();
    // Repeated until the engine asks for more input, since one call may have fed many records. TLS
    // 1.3 session tickets are also processed here and reach NewSessionCallback.
    if (SSL_read_ex(FSession->Ssl, buf, sizeof buf, &r) == 1) {
      ATarget.WriteBuffer(buf, static_cast<int64_t>(r));
      got = true;
      continue;
    }
    int e = SSL_get_error(FSession->Ssl, 0);
    if (e == SSL_ERROR_WANT_READ) {
      // Examples: a whole data record plus 3 bytes of the next gives trIncompleteRest, and half a
      // record gives trIncomplete. A whole record without application data, such as a session
      // ticket, gives trOk with nothing written. A call without new input and without plaintext
      // gives trIncomplete.
      bool incomplete = FSession->MidRecord();
      if (got)
        result = incomplete ? trIncompleteRest : trOk;
      else
        result = (incomplete || n <= 0) ? trIncomplete : trOk;
      FLastStatus = result == trOk ? ts::Ok : ts::IncompleteMessage;
      break;
    }
    // The peer sent its closing message. Plaintext that came before it has already been written to
    // ATarget.
    if (e == SSL_ERROR_ZERO_RETURN) {
      FLastStatus = ts::ContextExpired;
      result = trClosed;
      break;
    }
    Fail(0, 0, nullptr);
  }
  return result;
}

// Computed once per connection: MaximumMessage 0 means "not yet", and Setup resets it. The
// overheads depend on the negotiated version and cipher, so the first call needs a finished
// handshake.
TqvStreamSizes TqvTlsSspi::GetStreamSizes() {
  if (FStreamSizes.MaximumMessage == 0) {
    if (!HandshakeComplete()) Raise(ts::InternalError, -6, "no established session");
    TqvStreamSizes z;
    z.MaximumMessage = MaxPlainRecord;
    z.Buffers = 4;
    const SSL_CIPHER* c = SSL_get_current_cipher(FSession->Ssl);
    if (SSL_version(FSession->Ssl) >= TLS1_3_VERSION) {
      // 5 bytes of record header; the trailer is 1 byte of content type plus a 16-byte tag. A full
      // record thus takes 5 + 16384 + 17 = 16406 bytes.
      z.Header = 5;
      z.Trailer = 17;  // content type and tag
      z.BlockSize = 1;
    } else if (c && SSL_CIPHER_is_aead(c)) {
      // 5 bytes of record header plus 8 of nonce.
      z.Header = 13;  // with the explicit nonce
      z.Trailer = 16;
      z.BlockSize = 1;
    } else {
      z.Header = 5 + 16;     // with the explicit IV
      // An upper bound: 48 bytes for the longest MAC, SHA-384, and up to 256 of padding including
      // its length byte.
      z.Trailer = 48 + 256;  // MAC and padding
      z.BlockSize = 16;
    }
    FStreamSizes = z;
  }
  return FStreamSizes;
}

// ---------------------------------------------------------------------------------------------

TqvTlsClientSspi::TqvTlsClientSspi() : TqvTlsSspi(false) {}

bool TqvTlsClientSspi::VerifyServer() { return VerifyPeer(); }

// Affects all clients in the process. Connections in progress hold their own references and carry
// on.
void TqvTlsClientSspi::ClearSessionCache() { Sessions().Clear(); }

// Called until it returns trOk or trOkWithExtra. These say only that the engine has finished: a
// certificate that failed the check does not change the result, so the caller must look at the
// verification outcome and FLastStatus before sending data.
TqvTlsStepResult TqvTlsClientSspi::Handshake(TqvMemoryStream& ATokens, TqvCertificateList& ACertificates,
                                             bool AForce) {
  if (FFirstStep) {
    FPeerVerified = false;
    FPeerCertificate.reset();
    // The client speaks first, so no input is fed in this step and ATokens is simply emptied.
    // FFirstStep is cleared after Setup succeeds; if Setup raises, the next call begins again.
    Setup(nullptr);
    FFirstStep = false;
    ATokens.Clear();
  } else {
    if (!FSession || FSession->Failed) Raise(ts::InternalError, 0, "the session has ended");
    // Returns before ATokens is touched, so the caller can repeat the call with a certificate, or
    // with AForce to go on without one.
    if (FSession->WaitingForCertificate && ACertificates.Count() == 0 && !AForce) {
      FLastStatus = ts::IncompleteCredentials;
      return trNeedCertificate;
    }
    TqvByteArray in = TakeFrom(ATokens, false);
    FeedInput(in.data(), in.size());
  }
  struct TScope {
    detail::TqvTlsSession* S;
    ~TScope() { S->OwnCertificates = nullptr; }
  } scope{FSession.get()};
  FSession->OwnCertificates = &ACertificates;
  FSession->Force = AForce;
  TqvTlsStepResult result = RunEngine(ATokens);
  // In a handshake step FPeerVerified is false until the check passes, so it runs as soon as the
  // engine is done. SettleSession needs its outcome to keep or drop the resumable session.
  if ((result == trOk || result == trOkWithExtra) && !FPeerVerified) {
    FPeerVerified = VerifyServer();
    FSession->SettleSession(FPeerVerified);
  }
  return result;
}

TqvTlsServerSspi::TqvTlsServerSspi() : TqvTlsSspi(true) {}

TqvTlsStepResult TqvTlsServerSspi::Handshake(TqvMemoryStream& ATokens, TqvCertificateList& ACertificates,
                                             bool AForce) {
  if (FFirstStep) {
    // Asked before ATokens is read and before Setup, so the client's first message stays in the
    // stream for the repeated call. The certificates matter in this first step only, where Setup
    // installs one.
    if (ACertificates.Count() == 0 && !AForce) {
      FLastStatus = ts::NoCredentials;
      return trNeedCertificate;
    }
    FPeerVerified = false;
    FPeerCertificate.reset();
    Setup(&ACertificates);
    FFirstStep = false;
  } else if (!FSession || FSession->Failed) {
    Raise(ts::InternalError, 0, "the session has ended");
  }
  // Unlike the client, the server takes the stream from its start, whatever the position.
  TqvByteArray in = TakeFrom(ATokens, true);
  FeedInput(in.data(), in.size());
  TqvTlsStepResult result = RunEngine(ATokens);
  if ((result == trOk || result == trOkWithExtra) && !FPeerVerified)
    FPeerVerified = FRequestClientCertificate ? VerifyPeer() : true;
  return result;
}

// Serves the cache keys above. Equal settings must give equal hashes, so a field that the
// comparison ignores must not be added here; leaving out one that it compares merely costs
// collisions.
size_t TlsSettingsHash(const TqvTlsSettings& ASettings) noexcept {
  size_t h = std::hash<uint64_t>{}(ASettings.TLSFlags.Value());
  h = HashCombine(h, std::hash<uint64_t>{}(ASettings.CertificateFlags.Value()));
  h = HashCombine(h, std::hash<uint64_t>{}(ASettings.CertChainFlags.Value()));
  h = HashCombine(h, std::hash<int32_t>{}(ASettings.CertChainRetrievalTimeout));
  // The three switches share one number, one bit each: the first and third set give 1 + 4 = 5.
  h = HashCombine(h, (ASettings.UseSystemTLSFlags ? 1u : 0u) | (ASettings.SendRootCertificate ? 2u : 0u) |
                         (ASettings.UseStrongCryptoAlgorithms ? 4u : 0u));
  for (const std::string* s : {&ASettings.SecurityPackage, &ASettings.CAFile, &ASettings.CRLFile})
    h = HashCombine(h, std::hash<std::string>{}(*s));
  return h;
}

}  // namespace qv
