#pragma once
// The SASL mechanisms beyond the simple challenge-response ones: PLAIN (RFC 4616), SCRAM-SHA-256
// and SCRAM-SHA-256-PLUS (RFC 5802, RFC 7677) and OAUTHBEARER (RFC 7628). Kept free of sockets:
// the SMTP client carries the messages, these build and check them.

#include <cstdint>
#include <string>

#include "platform/qvExport.h"

namespace QV_API qv {

/// The PLAIN message before Base64: authzid NUL user NUL password. Raises EqvSmtpError -406
/// when a part holds a NUL (the server would split it elsewhere).
std::string SaslPlainMessage(const std::string& AAuthzId, const std::string& AUserName, const std::string& APassword);

/// A name as the SCRAM and GS2 headers carry it: "=" written "=3D" and "," written "=2C".
std::string SaslName(const std::string& AName);

/// The OAUTHBEARER initial response before Base64: the GS2 header with the authorization
/// identity, then host, port and "auth=" AAuthValue (such as "Bearer <token>") separated by ^A.
std::string OAuthBearerMessage(const std::string& AAuthzId, const std::string& AHost, int APort,
                               const std::string& AAuthValue);

/// The error that an OAuth server sends as JSON (RFC 7628, section 3.2.2) in readable form:
/// "status=invalid_token, scope=..., openid-configuration=..." with the members in the order
/// they came; the text itself, cut to one line, when it is no JSON object.
std::string DescribeOAuthError(const std::string& AJson);

/// The channel binding of a SCRAM login.
enum class TqvScramBinding {
  sbNone,         ///< "n": the client cannot bind (no TLS)
  sbNotOffered,   ///< "y": the client could bind, the server offered no -PLUS mechanism
  sbBound,        ///< "p=<type>": bound to the TLS session
};

/// The client side of one SCRAM-SHA-256 exchange: ClientFirst, then ClientFinal with the
/// server's first message, then VerifyServerFinal with its last. Failures raise EqvSmtpError:
/// -402 for a server message that breaks the protocol, -403 when the server's signature is
/// missing or wrong, -405 when the server reports an error ("e=").
class TqvScramSha256Client {
public:
  /// ABindingType and ABindingData are used with sbBound ("tls-exporter" and its bytes).
  TqvScramSha256Client(std::string AUserName, std::string APassword, std::string AAuthzId = {},
                       TqvScramBinding ABinding = TqvScramBinding::sbNone, std::string ABindingType = {},
                       std::string ABindingData = {});
  ~TqvScramSha256Client();
  TqvScramSha256Client(const TqvScramSha256Client&) = delete;
  TqvScramSha256Client& operator=(const TqvScramSha256Client&) = delete;

  /// The client's first message; ANonce empty = 24 random printable characters.
  std::string ClientFirst(const std::string& ANonce = {});
  /// The client's final message with the proof, for the server's first message.
  std::string ClientFinal(const std::string& AServerFirst);
  /// Checks the server's final message ("v=" with its signature).
  void VerifyServerFinal(const std::string& AServerFinal);
  /// The server proved that it knows the password.
  bool ServerVerified() const { return FServerVerified; }

  /// The most iterations a server may ask for (a larger count is refused with -402).
  static constexpr uint32_t MaxIterations = 10'000'000;

private:
  std::string GS2Header() const;

  std::string FUserName;
  std::string FPassword;
  std::string FAuthzId;
  TqvScramBinding FBinding;
  std::string FBindingType;
  std::string FBindingData;
  std::string FClientNonce;
  std::string FClientFirstBare;
  std::string FServerSignature;
  bool FServerVerified = false;
};

}  // namespace qv
