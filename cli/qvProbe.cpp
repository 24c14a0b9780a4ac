/*
 * Reports what an SMTP road offers and then tries the login. RunProbe hooks three events, of the
 * proxy's replies, the certificate check and the sent commands, whose handlers fill local records
 * while the caller's AOpen connects. Those records are printed once AOpen returns or throws. The
 * credentials are taken out of the SMTP object before AOpen and put back before the login, so that
 * order must stay. Guards put the earlier handlers back on every way out, exceptions included.
 */
#include "qvProbe.h"

#include <ostream>
#include <vector>

#include "http/qvHttpProxy.h"
#include "platform/qvSysUtils.h"
#include "qvCommandSmtp.h"
#include "qvMailCommand.h"
#include "tls/qvSspiTls.h"
#include "tls/qvTlsStream.h"
#include "util/qvUtils.h"

namespace qv::cli {

namespace {

// What the TLS handshake showed, caught while it ran.
struct TqvTlsSeen {
  // Stays false on a connection without TLS, which PrintTls then reports as "tls: none".
  bool Checked = false;  // the server's certificate came and was judged
  bool Verified = false;
  std::string StatusText;
  int StatusCode = 0;
  std::vector<std::string> Chain;
  // Read from the session only after AOpen has succeeded; while Version is empty, PrintTls writes
  // "handshake not completed".
  std::string Version, Cipher;
};

std::string Describe(const TqvCertificate& ACertificate) {
  return ACertificate.SubjectName() + ", issued by " + ACertificate.IssuerName() + ", valid until " +
         DateTimeToMailTime(ACertificate.NotAfter());
}

// Gives null when there is no connection, no stream yet, or a stream of another type, so callers
// can use the result as the test for TLS.
TqvTlsSspi* SessionOf(TqvCommandSmtp& ASmtp) {
  TqvTcpClientConnection* c = ASmtp.GetConnection();
  auto* stream = c ? dynamic_cast<TqvTlsNetworkStream*>(c->NetworkStreamOrNull()) : nullptr;
  return stream ? stream->TlsSession() : nullptr;
}

// One line of the report. What the server, the proxy or a certificate says reaches the
// terminal only as printable text.
void Put(std::ostream& AOut, const std::string& ALine) { AOut << PrintableLine(ALine) << "\n"; }

void PrintTls(const TqvTlsSeen& ATls, bool AImplicit, std::ostream& AOut) {
  if (!ATls.Checked) {
    Put(AOut, "tls: none");
    return;
  }
  Put(AOut, "tls: " + (ATls.Version.empty() ? std::string("handshake not completed") : ATls.Version + " " + ATls.Cipher) +
                " (" + (AImplicit ? "implicit" : "STARTTLS") + ")");
  Put(AOut, "certificate: " + (ATls.Verified ? std::string("verified")
                                              : "refused: " + ATls.StatusText + " (code " + std::to_string(ATls.StatusCode) + ")"));
  for (size_t i = 0; i < ATls.Chain.size(); ++i) Put(AOut, "  " + std::to_string(i) + " " + ATls.Chain[i]);
}

std::string Joined(const std::vector<std::string>& AItems) {
  std::string s;
  // The separator goes in front of an item once s holds text: "Basic" and "NTLM" give "Basic,
  // NTLM", and an empty list gives "".
  for (const auto& i : AItems) s += (s.empty() ? "" : ", ") + i;
  return s;
}

// Puts an event handler back when the probe ends, whichever way.
template <class TSetter, class TValue>
class TqvRestore {
public:
  TqvRestore(TSetter ASetter, TValue AValue) : FSetter(std::move(ASetter)), FValue(std::move(AValue)) {}
  // Runs during stack unwinding too, so the setter must not throw: an exception leaving a
  // destructor ends the program.
  ~TqvRestore() { FSetter(std::move(FValue)); }
  // A copy would call the setter a second time.
  TqvRestore(const TqvRestore&) = delete;
  TqvRestore& operator=(const TqvRestore&) = delete;

private:
  TSetter FSetter;
  TValue FValue;
};

}  // namespace

void RunProbe(TqvCommandSmtp& ASmtp, TqvHttpProxy& AProxy, const std::string& ARoad, std::ostream& AOut,
              const std::function<void()>& AOpen) {
  Put(AOut, "road: " + ARoad);

  // The proxy's offers: the scheme of each Proxy-Authenticate field of its replies.
  std::vector<std::string> schemes;
  TqvHttpProxy* proxy = &AProxy;
  TqvHttpProxyResponseEvent proxyBefore = proxy ? proxy->OnReceiveResponse() : TqvHttpProxyResponseEvent();
  auto restoreProxy = [proxy](TqvHttpProxyResponseEvent AValue) {
    if (proxy) proxy->SetOnReceiveResponse(std::move(AValue));
  };
  // Declared after schemes, so it is destroyed first: the handler is gone before the list it
  // writes to. The guards for tls and mechanism below rely on the same order.
  TqvRestore proxyGuard(restoreProxy, proxyBefore);
  if (proxy)
    proxy->SetOnReceiveResponse([&, proxyBefore](TqvObject* ASender, const std::string& AHost, int APort,
                                                 TqvStringList& AHeader, TqvStringList& ABody) {
      for (const auto& line : AHeader) {
        if (!StartsText("Proxy-Authenticate:", line)) continue;
        // The field name with its colon is 19 characters long. "Proxy-Authenticate: Digest
        // realm=x" leaves "Digest realm=x", and the cut at the first blank leaves "Digest";
        // without a blank the whole text stays.
        std::string scheme = Trim(line.substr(19));
        scheme = scheme.substr(0, scheme.find(' '));
        bool seen = false;
        // The handler runs for each reply, so a scheme offered again must not be listed twice.
        for (const auto& s : schemes) seen |= SameText(s, scheme);
        if (!seen && !scheme.empty()) schemes.push_back(scheme);
      }
      if (proxyBefore) proxyBefore(ASender, AHost, APort, AHeader, ABody);
    });

  TqvTlsSeen tls;
  TqvVerifyPeerEvent verifyBefore = ASmtp.OnVerifyServer();
  TqvRestore verifyGuard([&ASmtp](TqvVerifyPeerEvent AValue) { ASmtp.SetOnVerifyServer(std::move(AValue)); }, verifyBefore);
  ASmtp.SetOnVerifyServer([&, verifyBefore](TqvObject* ASender, TqvCertificate* ACertificate, const std::string& AText,
                                            int ACode, bool& AVerified) {
    // The earlier handler goes first because it may change AVerified; the report then shows the
    // final verdict.
    if (verifyBefore) verifyBefore(ASender, ACertificate, AText, ACode, AVerified);
    tls.Checked = true;
    tls.Verified = AVerified;
    tls.StatusText = AText;
    tls.StatusCode = ACode;
    if (TqvTlsSspi* session = SessionOf(ASmtp))
      for (const auto& c : session->PeerCertificateChain()) tls.Chain.push_back(Describe(*c));
    // Falls back to the one certificate handed in when the session gave no chain.
    if (tls.Chain.empty() && ACertificate) tls.Chain.push_back(Describe(*ACertificate));
  });

  std::string mechanism;
  TqvTcpTextEvent commandBefore = ASmtp.OnSendCommand();
  TqvRestore commandGuard([&ASmtp](TqvTcpTextEvent AValue) { ASmtp.SetOnSendCommand(std::move(AValue)); }, commandBefore);
  ASmtp.SetOnSendCommand([&, commandBefore](TqvObject* ASender, const std::string& AText) {
    if (StartsText("AUTH ", AText) && mechanism.empty()) {
      // Keeps the first word only: "AUTH PLAIN abc" gives "PLAIN". What follows can carry login
      // data and must not reach the report.
      mechanism = Trim(AText.substr(5));
      mechanism = mechanism.substr(0, mechanism.find_first_of(" \r\n"));
    }
    if (commandBefore) commandBefore(ASender, AText);
  });

  // Connect and greet without the login, so that what the server offers is shown even when
  // the login fails; the login comes after.
  const std::string user = ASmtp.UserName(), password = ASmtp.Password(), authorization = ASmtp.Authorization();
  ASmtp.SetUserName("");
  ASmtp.SetPassword("");
  ASmtp.SetAuthorization("");
  const bool implicit = ASmtp.UseTLS() == ctImplicit;
  auto printProxy = [&] {
    // Only when the road took the HTTP proxy (not direct, not SOCKS).
    if (ASmtp.Proxy() == proxy || !schemes.empty())
      Put(AOut, "proxy schemes: " + (schemes.empty() ? std::string("none asked") : Joined(schemes)));
  };
  auto printOffers = [&] {
    std::string extensions = "extensions:", mechanisms = "auth mechanisms:";
    for (const auto& e : ASmtp.Extensions()) extensions += " " + e;
    for (const auto& m : ASmtp.AuthMethods()) mechanisms += " " + m;
    Put(AOut, extensions);
    Put(AOut, mechanisms);
  };
  try {
    AOpen();
  } catch (...) {
    // What came before the failure: a refused certificate, a server without STARTTLS.
    printProxy();
    PrintTls(tls, implicit, AOut);
    // A failure before the server listed its extensions would otherwise print two empty lines of
    // offers.
    if (ASmtp.Extensions().Count() > 0) printOffers();
    throw;
  }
  printProxy();
  if (TqvTlsSspi* session = SessionOf(ASmtp)) {
    tls.Version = session->ProtocolVersion();
    tls.Cipher = session->CipherName();
  }
  PrintTls(tls, implicit, AOut);
  printOffers();

  ASmtp.SetUserName(user);
  ASmtp.SetPassword(password);
  ASmtp.SetAuthorization(authorization);
  // One non-empty value of the three is enough for a login to be tried.
  if (user.empty() && password.empty() && authorization.empty()) {
    Put(AOut, "login: not tried (no credentials)");
  } else {
    try {
      ASmtp.Login();
    } catch (...) {
      // The mechanism is missing here when the login failed before an AUTH command was sent.
      Put(AOut, "login: refused" + (mechanism.empty() ? std::string() : " (" + mechanism + ")"));
      throw;
    }
    // An empty mechanism means that Login returned without sending AUTH.
    Put(AOut, "login: " + (mechanism.empty() ? std::string("not needed (the server offers no AUTH)") : "accepted (" + mechanism + ")"));
  }
  ASmtp.Close();
}

}  // namespace qv::cli
