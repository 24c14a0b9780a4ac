// The SMTP logins beyond LOGIN, CRAM-MD5, NTLM and XOAUTH2: PLAIN, SCRAM-SHA-256(-PLUS) and
// OAUTHBEARER, and the settings that steer them.

#include "mail/qvSasl.h"
#include "mail/qvSmtp.h"
#include "message/qvEncoder.h"
#include "platform/qvSysUtils.h"
#include "security/qvCryptAPI.h"

namespace qv {

namespace {
std::string Base64(const std::string& AText) { return TqvEncoder::EncodeString(AText, cmBase64); }
std::string Unbase64(const std::string& AText) { return TqvEncoder::DecodeString(AText, cmBase64); }
}  // namespace

void TqvCustomSmtp::SetAuthorizationIdentity(const std::string& AValue) {
  if (FAuthorizationIdentity == AValue) return;
  FAuthorizationIdentity = AValue;
  Changed();
}

void TqvCustomSmtp::SetScramChannelBinding(const std::string& AValue) {
  if (FScramChannelBinding == AValue) return;
  FScramChannelBinding = AValue;
  Changed();
}

std::pair<std::string, std::string> TqvCustomSmtp::ScramBindingData() {
  if (!TlsActive()) return {};
  for (const char* type : {"tls-exporter", "tls-server-end-point"}) {
    if (!FScramChannelBinding.empty() && FScramChannelBinding != type) continue;
    std::string data = TlsChannelBinding(type);
    if (!data.empty()) return {type, std::move(data)};
  }
  return {};
}

void TqvCustomSmtp::AuthPlain() {
  std::string message = SaslPlainMessage(FAuthorizationIdentity, UserName(), Password());
  SendSecretCommandSync("AUTH PLAIN " + Base64(message), 2, {235});
  WipeString(message);
}

void TqvCustomSmtp::AuthScram(bool APlus) {
  auto [type, data] = ScramBindingData();
  TqvScramBinding binding = TqvScramBinding::sbNone;
  if (APlus) {
    if (data.empty()) RaiseSmtpError(qvSmtpSaslNoBinding);
    binding = TqvScramBinding::sbBound;
  } else if (!data.empty()) {
    // We could bind: tell the server so unless it offers binding itself (then we chose not to).
    bool plusOffered = false;
    for (const std::string& m : *FAuthMethods) plusOffered = plusOffered || SameText(m, "SCRAM-SHA-256-PLUS");
    binding = plusOffered ? TqvScramBinding::sbNone : TqvScramBinding::sbNotOffered;
  }
  TqvScramSha256Client scram(UserName(), Password(), FAuthorizationIdentity, binding, type, data);
  WipeString(data);
  const std::string mech = APlus ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256";
  SendSecretCommandSync("AUTH " + mech + " " + Base64(scram.ClientFirst()), 2, {334});
  const std::string final = scram.ClientFinal(Unbase64(detail::SmtpChallengeText(ResponseLines(), true)));
  SendSecretCommandSync(Base64(final), 0, {235, 334});
  if (LastResponseCode() == 334) {
    scram.VerifyServerFinal(Unbase64(detail::SmtpChallengeText(ResponseLines(), true)));
    SendCommandSync("", {235});
  }
  // A server that says yes without its signature has proved nothing: the login fails.
  if (!scram.ServerVerified()) RaiseSmtpError(qvSmtpSaslServerUnproven);
}

void TqvCustomSmtp::AuthOAuthBearer() {
  const std::string authzid = FAuthorizationIdentity.empty() ? UserName() : FAuthorizationIdentity;
  std::string message = OAuthBearerMessage(authzid, Server(), Port(), Authorization());
  SendSecretCommandSync("AUTH OAUTHBEARER " + Base64(message), 2, {235, 334});
  WipeString(message);
  if (LastResponseCode() == 235) return;
  // 334 carries the server's error as JSON; the client answers with ^A and the server ends
  // the exchange with its refusal, which is raised with the error's details.
  const std::string details = DescribeOAuthError(Unbase64(detail::SmtpChallengeText(ResponseLines(), true)));
  try {
    SendCommandSync(Base64("\x01"), {0});
  } catch (const EqvSmtpError&) {
    throw;
  } catch (const EqvTcpClientError& e) {
    if (e.ErrorCode() <= 0) throw;
    throw EqvTcpClientError(e.Message() + " (" + details + ")", e.ErrorCode());
  }
}

}  // namespace qv
