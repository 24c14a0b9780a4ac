#pragma once
// The SMTP client as qvmail runs it: with `--tls auto` on a port other than 465 it takes
// STARTTLS whenever the server offers it, and refuses to send a password or token to a server
// that does not.

#include <stdexcept>
#include <string>

#include "mail/qvSmtp.h"

namespace qv::cli {

/// The server offers no STARTTLS while credentials would go out: qvmail's TLS failure.
struct EqvStartTlsMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TqvCommandSmtp : public TqvSmtp {
public:
  TqvCommandSmtp() = default;

  /// STARTTLS when offered (UseTLS stays ctNone until then).
  void SetOpportunisticTls(bool AValue) { FOpportunisticTls = AValue; }
  /// Whether the session would send credentials (then a server without STARTTLS is refused).
  void SetSendsCredentials(bool AValue) { FSendsCredentials = AValue; }
  /// Whether TLS was started on this session.
  bool TlsStarted() const { return FTlsStarted; }
  /// Logs in on the open session with the credentials set now (the probe greets first and
  /// logs in after showing what the server offers).
  void Login() { Authenticate(); }

protected:
  void InitSession() override {
    if (!FOpportunisticTls || !UseEHLO()) {
      TqvSmtp::InitSession();
      return;
    }
    WaitResponse({220});
    SendEhlo({250});
    bool offered = false;
    for (const auto& e : Extensions()) offered |= SameText(Trim(e), "STARTTLS");
    if (offered) {
      StartTls();
      FTlsStarted = true;
      SendEhlo({250});
    } else if (FSendsCredentials) {
      throw EqvStartTlsMissing(
          "the server offers no STARTTLS, and the login would go out in clear (--tls none sends it anyway)");
    }
    Authenticate();
  }

private:
  bool FOpportunisticTls = false;
  bool FSendsCredentials = false;
  bool FTlsStarted = false;
};

}  // namespace qv::cli
