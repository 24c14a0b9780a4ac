#pragma once
/// \file
/// Integrated authentication: the security package interface (acquire credentials, initialise
/// a context one token at a time, delete), its process-wide package table with the built-in
/// packages "NTLM" (our own NTLMv2 client) and "Negotiate" (SPNEGO through GSSAPI), and the
/// security error exception with its status codes and texts.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A security status: 0 success, positive informational, negative (high bit set) failure.
using TqvSecStatus = int32_t;

inline constexpr TqvSecStatus SEC_E_OK = 0;
inline constexpr TqvSecStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr TqvSecStatus SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr TqvSecStatus SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr TqvSecStatus SEC_E_INSUFFICIENT_MEMORY = static_cast<TqvSecStatus>(0x80090300u);
inline constexpr TqvSecStatus SEC_E_INVALID_HANDLE = static_cast<TqvSecStatus>(0x80090301u);
inline constexpr TqvSecStatus SEC_E_UNSUPPORTED_FUNCTION = static_cast<TqvSecStatus>(0x80090302u);
inline constexpr TqvSecStatus SEC_E_TARGET_UNKNOWN = static_cast<TqvSecStatus>(0x80090303u);
inline constexpr TqvSecStatus SEC_E_INTERNAL_ERROR = static_cast<TqvSecStatus>(0x80090304u);
inline constexpr TqvSecStatus SEC_E_SECPKG_NOT_FOUND = static_cast<TqvSecStatus>(0x80090305u);
inline constexpr TqvSecStatus SEC_E_INVALID_TOKEN = static_cast<TqvSecStatus>(0x80090308u);
inline constexpr TqvSecStatus SEC_E_LOGON_DENIED = static_cast<TqvSecStatus>(0x8009030Cu);
inline constexpr TqvSecStatus SEC_E_UNKNOWN_CREDENTIALS = static_cast<TqvSecStatus>(0x8009030Du);
inline constexpr TqvSecStatus SEC_E_NO_CREDENTIALS = static_cast<TqvSecStatus>(0x8009030Eu);
inline constexpr TqvSecStatus SEC_E_MESSAGE_ALTERED = static_cast<TqvSecStatus>(0x8009030Fu);
inline constexpr TqvSecStatus SEC_E_NO_AUTHENTICATING_AUTHORITY = static_cast<TqvSecStatus>(0x80090311u);
inline constexpr TqvSecStatus SEC_E_BUFFER_TOO_SMALL = static_cast<TqvSecStatus>(0x80090321u);
inline constexpr TqvSecStatus SEC_E_WRONG_PRINCIPAL = static_cast<TqvSecStatus>(0x80090322u);
inline constexpr TqvSecStatus SEC_E_TIME_SKEW = static_cast<TqvSecStatus>(0x80090324u);

/// Context requirements.
inline constexpr uint32_t ISC_REQ_DELEGATE = 0x00000001;
inline constexpr uint32_t ISC_REQ_MUTUAL_AUTH = 0x00000002;
inline constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x00000004;
inline constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x00000008;
inline constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x00000010;
inline constexpr uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
inline constexpr uint32_t ISC_REQ_CONNECTION = 0x00000800;
inline constexpr uint32_t ISC_REQ_INTEGRITY = 0x00010000;

/// Credential use.
inline constexpr uint32_t SECPKG_CRED_INBOUND = 1;
inline constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;

/// Internal codes of the security layer (their fixed messages: GetSspiErrorText).
inline constexpr int32_t SSPI_ERROR_LOAD_LIBRARY = -1;
inline constexpr int32_t SSPI_ERROR_INIT_ROUTINE = -2;
inline constexpr int32_t SSPI_ERROR_INIT_PACKAGE = -3;
inline constexpr int32_t SSPI_ERROR_ACQUIRE_CREDENTIALS = -4;
inline constexpr int32_t SSPI_ERROR_NO_PACKAGE = -5;
inline constexpr int32_t SSPI_ERROR_QUERY_PACKAGE = -6;
inline constexpr int32_t SSPI_ERROR_LOCAL_CERTIFICATE = -9;
inline constexpr int32_t SSPI_ERROR_SERVER_CREDENTIALS = -11;
inline constexpr int32_t SSPI_ERROR_NOT_SUPPORTED = -12;
inline constexpr int32_t SSPI_ERROR_OUT_OF_MEMORY = 20;

/// A failure of the security layer. ErrorCode is the status or an internal code.
class EqvSSPIError : public EqvException {
public:
  EqvSSPIError(std::string AMessage, int32_t AErrorCode) : EqvException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  int32_t FErrorCode;
};

/// The text of a status or internal code. AKnown is false (and the text
/// "The unknown error was occured: <hex>") when there is none.
std::string GetSspiErrorText(int32_t ACode, bool& AKnown);
/// Raises EqvSSPIError with ErrorCode ACode and the text of ACode, or of AFallbackCode when
/// ACode has none. A non-empty ADetail (the package's own explanation) follows in parentheses.
[[noreturn]] void RaiseSspiError(int32_t ACode, int32_t AFallbackCode, const std::string& ADetail = {});
[[noreturn]] void RaiseSspiError(int32_t ACode);

/// Explicit credentials handed to a package (the strings belong to the caller).
struct TqvSecWinntAuthIdentity {
  const char* User = nullptr;
  uint32_t UserLength = 0;
  const char* Domain = nullptr;
  uint32_t DomainLength = 0;
  const char* Password = nullptr;
  uint32_t PasswordLength = 0;
  uint32_t Flags = 0;
};
inline constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_ANSI = 1;

/// A status with the package's own explanation (for example the GSSAPI status text).
struct TqvSecResult {
  TqvSecStatus Status = SEC_E_OK;
  std::string Detail;
};

/// Credentials a package acquired; wiped and released when destroyed.
class TqvSecurityCredentials {
public:
  virtual ~TqvSecurityCredentials() = default;
};

/// One security context of a package.
class TqvSecurityContext {
public:
  virtual ~TqvSecurityContext() = default;
  /// One step: AInput is null on the first step. A token for the peer goes to AOutput (left
  /// empty when there is none). Status SEC_E_OK, SEC_I_CONTINUE_NEEDED, SEC_I_COMPLETE_NEEDED,
  /// SEC_I_COMPLETE_AND_CONTINUE, or a failure.
  virtual TqvSecResult Initialize(const TqvByteArray* AInput, TqvByteArray& AOutput) = 0;
  /// Finishes a token after SEC_I_COMPLETE_NEEDED / SEC_I_COMPLETE_AND_CONTINUE.
  virtual TqvSecResult CompleteAuthToken(TqvByteArray& /*AToken*/) { return {}; }
};

/// A security package: acquires credentials and creates contexts.
class TqvSecurityPackage {
public:
  virtual ~TqvSecurityPackage() = default;
  virtual std::string Name() const = 0;
  /// Credentials of AIdentity, or of the local user when AIdentity is null.
  virtual TqvSecResult AcquireCredentials(uint32_t ACredentialUse, const TqvSecWinntAuthIdentity* AIdentity,
                                          std::unique_ptr<TqvSecurityCredentials>& ACredentials) = 0;
  /// A new context for ATargetName ("HTTP/host", a host name) with the ISC_REQ_* requirements.
  virtual TqvSecResult CreateContext(TqvSecurityCredentials& ACredentials, const std::string& ATargetName,
                                     uint32_t AContextReq, std::unique_ptr<TqvSecurityContext>& AContext) = 0;
};

/// The process-wide package table. Thread-safe.
class TqvSecurityFunctionTable {
public:
  /// The package registered under AName (compared ignoring ASCII case), or null.
  std::shared_ptr<TqvSecurityPackage> FindPackage(const std::string& AName) const;
  /// Registers a package under its Name, replacing one of the same name.
  void RegisterPackage(std::shared_ptr<TqvSecurityPackage> APackage);
  /// Removes the package of that name (built-in packages too).
  void UnregisterPackage(const std::string& AName);

private:
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<TqvSecurityPackage>> FPackages;
};

/// Base of the classes that use the security packages: holds the package table.
class TqvSspi : public TqvObject {
public:
  TqvSspi() = default;
  TqvSspi(const TqvSspi&) = delete;
  TqvSspi& operator=(const TqvSspi&) = delete;
  /// The package table; the built-in packages are registered on the first call in the process.
  TqvSecurityFunctionTable* GetFunctionTable();

private:
  TqvSecurityFunctionTable* FFunctionTable = nullptr;
};

namespace detail {
/// Largest token a package accepts from a peer or produces.
inline constexpr size_t MaxNtlmTokenSize = 64 * 1024;
inline constexpr size_t MaxNegotiateTokenSize = 256 * 1024;

std::shared_ptr<TqvSecurityPackage> CreateNtlmPackage();
std::shared_ptr<TqvSecurityPackage> CreateNegotiatePackage();
}  // namespace detail

}  // namespace qv

namespace QV_API qv {
namespace detail {

/// NTLM pieces, exposed for tests against the MS-NLMP vectors.
/// UTF-8 text as UTF-16LE bytes.
TqvByteArray NtlmUnicode(const std::string& AText);
/// NTOWFv2: HMAC-MD5 under MD4(UNICODE(password)) of UNICODE(upper-case(user) + domain).
TqvByteArray NtOwfV2(const std::string& AUser, const std::string& APassword, const std::string& ADomain);

/// The NTLMv2 responses of one authentication.
struct TqvNtlmV2Response {
  TqvByteArray NtChallengeResponse;  ///< NTProofStr followed by the client blob
  TqvByteArray LmChallengeResponse;  ///< LMv2, or 24 zero bytes when a MIC is sent
  TqvByteArray SessionBaseKey;
  ~TqvNtlmV2Response();
};
/// The responses for ANtOwfV2 to AServerChallenge, with the client challenge, the timestamp
/// (FILETIME) and the target information (AV pairs ending in MsvAvEOL) put into the blob.
TqvNtlmV2Response NtlmV2Response(const TqvByteArray& ANtOwfV2, const TqvByteArray& AServerChallenge,
                                 const TqvByteArray& AClientChallenge, uint64_t ATimestamp,
                                 const TqvByteArray& ATargetInfo, bool AZeroLmResponse);

/// A parsed CHALLENGE_MESSAGE; Parse returns false for a malformed one (every length and offset
/// is checked against the message). A target name outside the message is read as empty; the
/// target information is read only when the server's flags announce it.
struct TqvNtlmChallenge {
  uint32_t Flags = 0;
  TqvByteArray ServerChallenge;
  TqvByteArray TargetName;
  TqvByteArray TargetInfo;  ///< raw AV pairs, EOL included; empty when none
  bool HasTimestamp = false;
  uint64_t Timestamp = 0;
  bool Parse(const TqvByteArray& AMessage);
};

}  // namespace detail
}  // namespace qv
