#pragma once
/// \file
/// Client side of a connection-oriented authentication exchange (NTLM, Negotiate) and the
/// explicit user credentials for it.

#include <memory>
#include <string>

#include "platform/qvObject.h"
#include "security/qvSspi.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvStream;

/// A user name ("DOMAIN\user", "DOMAIN/user" or "user") and password for a security package.
/// The password and the record's copies are wiped when released.
class TqvAuthIdentity : public TqvObject {
public:
  TqvAuthIdentity(const std::string& AUserName, const std::string& APassword);
  ~TqvAuthIdentity() override;
  TqvAuthIdentity(const TqvAuthIdentity&) = delete;
  TqvAuthIdentity& operator=(const TqvAuthIdentity&) = delete;

  const std::string& User() const { return FUser; }
  const std::string& Domain() const { return FDomain; }
  const std::string& Password() const { return FPassword; }

  /// The identity record, rebuilt from the three strings at every call; valid until the next
  /// call or the destruction of this object. Empty fields have a null pointer and length 0.
  TqvSecWinntAuthIdentity* GetIdentity();

private:
  void FreeCopies();

  std::string FUser;
  std::string FPassword;
  std::string FDomain;
  TqvSecWinntAuthIdentity FIdentity;
  std::unique_ptr<char[]> FUserCopy, FDomainCopy, FPasswordCopy;
};

/// Holds the credentials and the security context of one exchange.
class TqvNtAuthSspi : public TqvSspi {
public:
  TqvNtAuthSspi() = default;
  ~TqvNtAuthSspi() override;

  /// One step of the exchange. The bytes of ATokens from its position to its end are the
  /// peer's token; none starts a new exchange (the old context and credentials are released,
  /// new credentials acquired). When the package produces a token, ATokens holds exactly that
  /// token, positioned at 0; otherwise ATokens is not touched. Returns true when the context is
  /// complete. AIdentity null: the local user's credentials (the Kerberos credential cache for
  /// Negotiate, the file named by NTLM_USER_FILE for NTLM). ATargetName: "HTTP/host" or the
  /// server's host name. Raises EqvSSPIError with the status as ErrorCode.
  bool GenerateToken(const std::string& APackage, TqvStream& ATokens, TqvAuthIdentity* AIdentity,
                     const std::string& ATargetName);

  /// Acquires credentials of APackage (raises EqvSSPIError on failure).
  void AcquireCredentials(const std::string& APackage, uint32_t ACredentialUse, TqvAuthIdentity* AIdentity);
  /// Deletes the context and frees the credentials.
  void ReleaseContext();

  /// The context requirements GenerateToken asks for.
  static constexpr uint32_t ContextRequirements = ISC_REQ_DELEGATE | ISC_REQ_MUTUAL_AUTH | ISC_REQ_REPLAY_DETECT |
                                                  ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION | ISC_REQ_INTEGRITY;

private:
  std::shared_ptr<TqvSecurityPackage> FPackage;
  std::unique_ptr<TqvSecurityCredentials> FCredentials;
  std::unique_ptr<TqvSecurityContext> FContext;
};

/// The client of an exchange; the class callers create.
class TqvNtAuthClientSspi : public TqvNtAuthSspi {
public:
  TqvNtAuthClientSspi() = default;
};

}  // namespace qv
