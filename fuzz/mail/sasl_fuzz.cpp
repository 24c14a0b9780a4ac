// The login and extension parsers on any server text: a SCRAM exchange with any server
// messages ends in the result or in one of its own refusals, never in another failure; the
// server is proved only by the right signature; OAuth error replies, enhanced status codes,
// SIZE limits and xtext read without fault.

#include <string>

#include "mail/qvCommandLines.h"
#include "mail/qvMC.h"
#include "mail/qvSasl.h"
#include "platform/qvStringList.h"
#include "qvFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qvfuzz::TInput in(AData, ASize);
  const uint8_t seed = in.Byte();
  const std::string text(in.RestText());
  // The server's first and final messages, split at the first NUL.
  const size_t cut = text.find('\0');
  const std::string first = text.substr(0, cut);
  const std::string final = cut == std::string::npos ? std::string() : text.substr(cut + 1);

  qv::TqvScramSha256Client scram("user", "pencil", (seed & 1) ? "admin" : "",
                                 (seed & 2) ? qv::TqvScramBinding::sbBound : qv::TqvScramBinding::sbNone,
                                 "tls-exporter", std::string(32, 'b'));
  scram.ClientFirst("rOprNGfwEbeRWgbNEkqO");
  try {
    // (A server asking for many iterations only makes the run slow.)
    if (first.find(",i=") == std::string::npos || first.size() - first.find(",i=") < 8) {
      const std::string clientFinal = scram.ClientFinal(first);
      QV_FUZZ_CHECK(clientFinal.rfind("c=", 0) == 0 && clientFinal.find(",p=") != std::string::npos);
      scram.VerifyServerFinal(final);
      QV_FUZZ_CHECK(scram.ServerVerified());
    }
  } catch (const qv::EqvSmtpError& e) {
    QV_FUZZ_CHECK_MSG(e.ErrorCode() == qv::qvSmtpSaslBadReply || e.ErrorCode() == qv::qvSmtpSaslServerUnproven ||
                          e.ErrorCode() == qv::qvSmtpSaslServerError,
                      e.Message());
    QV_FUZZ_CHECK(!scram.ServerVerified());
  }

  const std::string described = qv::DescribeOAuthError(text);
  for (char c : described) QV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 32);

  const std::string status = qv::detail::ParseEnhancedStatusCode(text, 200 + seed % 4 * 100);
  QV_FUZZ_CHECK(status.empty() || (status.size() >= 5 && status.size() <= 9 && status[1] == '.'));

  qv::TqvStringList lines;
  lines.SetText(text);
  QV_FUZZ_CHECK(qv::detail::ParseSmtpSizeExtension(lines) >= 0);
  qv::detail::HasSmtpExtension(lines, "SIZE");

  const std::string x = qv::detail::XText(text);
  for (char c : x) QV_FUZZ_CHECK(c > ' ' && c <= '~' && c != '=');
  return 0;
}
