#pragma once
/// \file
/// Proxy authorization schemes (Basic, Digest, NTLM and Negotiate) behind one process-wide
/// registry that turns Proxy-Authenticate challenges into a Proxy-Authorization value.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/qvUriUtils.h"
#include "platform/qvObject.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// What a scheme is asked to answer.
struct TqvAuthRequest {
  const TqvUrlParser* Url = nullptr;  ///< the request target
  std::string Method;                 ///< "CONNECT"
  std::string UserName;
  std::string Password;
  const TqvStringList* Challenges = nullptr;  ///< Proxy-Authenticate values (or "Basic")
  const void* Owner = nullptr;                ///< whose per-owner state a scheme may keep
  /// The host of the service that asks (the proxy server): Negotiate's "HTTP/" service name.
  std::string ServiceHost;
};

/// Base of the schemes. Authenticate leaves its answer in AuthorizationText (empty: no answer).
class TqvHttpAuthorization : public TqvObject {
public:
  bool ReconnectNeeded() const { return FReconnectNeeded; }
  const std::string& AuthorizationText() const { return FAuthorizationText; }
  virtual void Authenticate(const TqvAuthRequest& ARequest) = 0;
  /// Forgets the state kept for AOwner.
  virtual void ReleaseOwner(const void*) {}
  /// Owners for which this scheme keeps state.
  virtual size_t OwnerStateCount() const { return 0; }

  /// Asks the registered schemes, the last registered first (NTLM/Negotiate, Digest, Basic);
  /// the first that answers gives AValue and AReconnect. Holds the registry lock throughout;
  /// errors of a scheme propagate.
  static bool Authorize(const TqvAuthRequest& ARequest, std::string& AValue, bool& AReconnect);
  static void RegisterAuthorization(std::unique_ptr<TqvHttpAuthorization> AScheme);
  /// Removes every scheme's state for AOwner (called when a proxy goes away).
  static void ReleaseOwnerState(const void* AOwner);
  /// Owner states kept by all schemes together.
  static size_t TotalOwnerStates();

  /// The challenges among AChallenges (each a field value, which may hold several challenges
  /// separated by commas) whose scheme token is AScheme (case ignored), in order.
  static std::vector<std::string> FindChallenges(const TqvStringList& AChallenges, const std::string& AScheme);
  /// Splits one field value into its challenges.
  static std::vector<std::string> SplitChallenges(const std::string& AFieldValue);
  /// The scheme token of a challenge, and the text after it (trimmed).
  static std::string ChallengeScheme(const std::string& AChallenge);
  static std::string ChallengeParams(const std::string& AChallenge);

protected:
  bool FReconnectNeeded = false;
  std::string FAuthorizationText;
};

/// "Basic" + Base64 of user ":" password; asks for a new connection.
class TqvHttpBasicAuthorization : public TqvHttpAuthorization {
public:
  void Authenticate(const TqvAuthRequest& ARequest) override;
};

/// Digest (RFC 7616 / RFC 2617) with MD5, MD5-sess, SHA-256 and SHA-256-sess and qop "auth"
/// (or none). Challenges with another algorithm or only other qop values are skipped.
class TqvHttpDigestAuthorization : public TqvHttpAuthorization {
public:
  void Authenticate(const TqvAuthRequest& ARequest) override;
  /// The client nonce source: 128 bits from the system's random generator as 32 hex digits,
  /// unless a test installs its own (empty function: back to the default).
  static void SetClientNonceSource(std::function<std::string()> ASource);
  static std::string MakeClientNonce();
  /// The answer to one Digest challenge, or empty when it cannot be answered.
  static std::string Answer(const std::string& AChallenge, const TqvAuthRequest& ARequest, const std::string& ACnonce);
};

/// NTLM and Negotiate through the integrated-authentication provider, one security context
/// per owner between the legs of a handshake.
class TqvHttpNtlmAuthorization : public TqvHttpAuthorization {
public:
  TqvHttpNtlmAuthorization();
  ~TqvHttpNtlmAuthorization() override;
  void Authenticate(const TqvAuthRequest& ARequest) override;
  void ReleaseOwner(const void* AOwner) override;
  /// Frees every context.
  void ClearContexts();
  /// Owners with a handshake in progress.
  size_t OwnerStateCount() const override;

private:
  struct TContexts;
  std::unique_ptr<TContexts> FContexts;
};

}  // namespace qv
