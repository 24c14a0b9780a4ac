/*
 * Decides which proxies may lead to a server, then opens a client through them. The resolver turns
 * its settings into a TqvRoad, whose steps stand in order of preference and whose trace gives the
 * reasons. The connector takes that road, sets up the client for one step at a time and opens it,
 * writing outcomes back into the same road. Resolve therefore comes before Open, and a road
 * without steps is an error. Only a step that can't be reached leads on to the next; other
 * failures go to the caller.
 */
#include "road/qvRoad.h"

#include <cstdlib>

#include "http/qvHttpProxy.h"
#include "platform/qvSockets.h"
#include "platform/qvSysUtils.h"
#include "road/qvPac.h"
#include "socks/qvSocks.h"
#include "tcp/qvTcpClient.h"

namespace qv {

namespace {

// Keeps text from a PAC script to one trace line of bounded length: 200 characters at most, and
// control characters become blanks.
std::string Quoted(const std::string& AText) {
  std::string t = AText.size() > 200 ? AText.substr(0, 200) + "..." : AText;
  for (char& c : t)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return "\"" + t + "\"";
}

std::string Described(const TqvProxyUrl& AProxy) {
  if (AProxy.Kind == rkDirect) return "direct";
  return AProxy.Text() + (AProxy.HasCredentials() ? " (with credentials, not shown)" : "");
}

TqvProxyUrl ParseFrom(const std::string& AText, const std::string& ASource) {
  try {
    return TqvProxyUrl::Parse(AText);
  } catch (const EqvRoadError& e) {
    throw EqvRoadError(std::string(e.what()) + " (from " + ASource + ")", e.ErrorCode());
  }
}

}  // namespace

// Errors that are not EqvSocketError have no code to show and give their text alone.
std::string RoadErrorText(const std::exception& AError) {
  std::string text = AError.what();
  if (auto* e = dynamic_cast<const EqvSocketError*>(&AError)) text += " (code " + std::to_string(e->ErrorCode()) + ")";
  return text;
}

// ---- resolver ----

TqvRoadResolver::TqvRoadResolver() {
  // A missing variable gives nullopt and an empty one an empty string. The value is copied because
  // the pointer from getenv may not outlast a later change to the environment.
  FEnvironment = [](const std::string& AName) -> std::optional<std::string> {
    const char* v = std::getenv(AName.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// SetEnvironment accepts an empty function; every variable then counts as not set.
std::optional<std::string> TqvRoadResolver::Env(const std::string& AName) const {
  return FEnvironment ? FEnvironment(AName) : std::nullopt;
}

TqvRoad TqvRoadResolver::Resolve(const std::string& AHost, int APort, bool AImplicitTls) {
  TqvRoad road;
  // The brackets keep an IPv6 address apart from the port: "::1" and 25 give "[::1]:25". The PAC
  // branch builds its URL from this text too.
  const std::string target = (AHost.find(':') != std::string::npos ? "[" + AHost + "]" : AHost) + ":" +
                             std::to_string(APort);
  auto direct = [&](const std::string& ASource) {
    TqvRoadStep s;
    s.Source = ASource;
    road.Steps.push_back(s);
  };

  // The no-proxy list: the caller's, or the environment's.
  std::string noProxySource, noProxyText;
  // A list set by the caller replaces the environment's even when it is empty, which is how to
  // switch no_proxy off.
  if (FNoProxy) {
    noProxySource = "--noproxy";
    noProxyText = *FNoProxy;
  } else if (FUseEnvironment) {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      auto v = Env(name);
      if (v && !v->empty()) {
        noProxySource = name;
        noProxyText = *v;
        break;
      }
    }
  }
  const TqvNoProxyList noProxy(noProxyText);
  // On a match this already adds the direct step, so the caller must return at once or the road
  // gets a proxy step as well.
  auto bypassed = [&]() {
    std::string entry = noProxy.Match(AHost, APort);
    if (entry.empty()) return false;
    road.Trace.push_back(noProxySource + " entry '" + entry + "' matches " + target + ": direct");
    direct(noProxySource + " '" + entry + "'");
    return true;
  };

  if (!FProxyUrl.empty()) {
    // Parsing comes before the no-proxy test, so a bad --proxy raises even for a host that would
    // go direct.
    TqvProxyUrl p = ParseFrom(FProxyUrl, "--proxy");
    road.Trace.push_back("--proxy names " + Described(p));
    if (bypassed()) return road;
    road.Steps.push_back({p, "--proxy", {}});
    return road;
  }

  if (!FPacSource.empty() || !FPacScript.empty()) {
    std::string where = FPacScript.empty() ? FPacSource : "the PAC script";
    // Tested before the script is fetched: a host on the no-proxy list costs no download and does
    // not fail when the PAC file is out of reach.
    if (bypassed()) return road;
    std::string script;
    if (!FPacScript.empty()) {
      script = FPacScript;
    } else if (FPacSource == "auto") {
      // A copy, so that the PAC time-out does not overwrite the caller's WPAD settings.
      TqvWpadSettings wpad = FWpad;
      wpad.TimeOut = FPacTimeOut;
      script = TqvWpad::Discover(wpad, road.Trace, where);
    } else {
      script = TqvPac::Fetch(FPacSource, FPacTimeOut);
    }
    const std::string url = std::string(AImplicitTls ? "smtps" : "smtp") + "://" + target;
    std::string answer = TqvPac::FindProxy(script, url, AHost);
    road.Trace.push_back("PAC file " + where + " answers " + Quoted(answer) + " for " + url);
    std::vector<std::string> skipped;
    std::vector<TqvPacEntry> entries = TqvPac::ParseAnswer(answer, &skipped);
    for (const auto& s : skipped) road.Trace.push_back("PAC entry " + Quoted(s) + " names no road this client has: skipped");
    // The answer's order becomes the order of the attempts. ParseAnswer raises when nothing is
    // usable, so the road has at least one step here.
    for (const auto& e : entries) road.Steps.push_back({e.Proxy, "PAC: " + e.Text, {}});
    return road;
  }

  if (FUseEnvironment) {
    const std::string lower = AImplicitTls ? "smtps_proxy" : "smtp_proxy";
    const std::string upper = UpperCase(lower);
    // The first variable that is not blank settles the matter. If its value is malformed, Resolve
    // raises and does not try the next name.
    for (const std::string& name : {lower, upper, std::string("all_proxy"), std::string("ALL_PROXY")}) {
      auto v = Env(name);
      if (!v || Trim(*v).empty()) continue;
      TqvProxyUrl p = ParseFrom(*v, name);
      road.Trace.push_back(name + " names " + Described(p));
      if (bypassed()) return road;
      // This test stands in the environment branch alone; --proxy and PAC answers can carry a
      // loopback host. It follows the no-proxy test, so a matching entry is the reason traced when
      // both apply.
      if (IsLoopbackHost(AHost) && !FProxyLoopback) {
        road.Trace.push_back(target + " is a loopback address, which a proxy from the environment never carries: direct");
        direct("loopback");
        return road;
      }
      road.Steps.push_back({p, name, {}});
      return road;
    }
  }
  road.Trace.push_back(FUseEnvironment ? "no proxy is set (--proxy, --proxy-pac, " + std::string(AImplicitTls ? "smtps_proxy" : "smtp_proxy") +
                                             ", all_proxy): direct"
                                       : "no proxy is set and the environment is not read: direct");
  direct("no proxy");
  return road;
}

// ---- connector ----

TqvRoadConnector::TqvRoadConnector() : FHttpProxy(std::make_unique<TqvHttpProxy>()) {}

// Defined here because the header only declares TqvHttpProxy, and unique_ptr needs the complete
// type to delete it.
TqvRoadConnector::~TqvRoadConnector() = default;

void TqvRoadConnector::SetProxyCredentials(const std::string& AUserName, const std::string& APassword) {
  FUserName = AUserName;
  FPassword = APassword;
}

// The callback gets the lines made while opening. Those of Resolve go to the road's Trace alone,
// so a caller who wants them must read them there.
void TqvRoadConnector::Trace(TqvRoad& ARoad, const std::string& ALine) {
  ARoad.Trace.push_back(ALine);
  if (FOnTrace) FOnTrace(ALine);
}

void TqvRoadConnector::Apply(const TqvRoadStep& AStep, TqvTcpClient& AClient) {
  const TqvProxyUrl& p = AStep.Proxy;
  // A URL's own credentials are for that proxy only; the others get the caller's.
  const std::string user = p.HasCredentials() ? p.UserName : FUserName;
  const std::string password = p.HasCredentials() ? p.Password : FPassword;
  TqvFirewallSettings& fw = AClient.FirewallSettings();
  // Both mechanisms are cleared before one is set, or a SOCKS server from a failed step would
  // still be in force for the next. A direct step consists of this clearing alone.
  AClient.SetProxy(nullptr);
  fw.SetServer("");
  fw.SetUserName("");
  fw.SetPassword("");
  switch (p.Kind) {
    case rkDirect: return;
    case rkHttp:
    case rkHttps: {
      TqvHttpProxy& hp = *FHttpProxy;
      hp.SetServer(p.Host);
      hp.SetPort(p.Port);
      hp.SetUserName(user);
      hp.SetPassword(password);
      hp.SetUseTLS(p.Kind == rkHttps);
      // Written for each HTTP step, so a CA file or certificate flags set directly on HttpProxy()
      // are overwritten; SetProxyCAFile and SetProxyInsecure are the settings that last.
      hp.SetCAFile(FProxyCAFile);
      hp.SetCertificateFlags(FProxyInsecure ? TqvCertificateVerifyFlags{cfIgnoreCommonNameInvalid, cfIgnoreDateInvalid,
                                                                        cfIgnoreUnknownAuthority, cfIgnoreRevocation,
                                                                        cfIgnoreWrongUsage, cfIgnoreChainPolicyErrors}
                                            : TqvCertificateVerifyFlags{});
      // The client gets a pointer to the component this connector owns, so the connector must live
      // as long as the client uses it. Clients opened by the same connector share that component,
      // and each Apply for an HTTP step changes it.
      AClient.SetProxy(&hp);
      return;
    }
    case rkSocks4:
    case rkSocks4a:
    case rkSocks5:
    case rkSocks5h:
      fw.SetFirewallType(p.Kind == rkSocks4 ? ftSocks4 : p.Kind == rkSocks4a ? ftSocks4a : ftSocks5);
      fw.SetServer(p.Host);
      fw.SetPort(p.Port);
      fw.SetUserName(user);
      fw.SetPassword(password);
      // socks4 and socks5 resolve here; socks4a and socks5h leave names to the proxy.
      fw.SetNeedResolveIP(p.Kind == rkSocks4a || p.Kind == rkSocks5h);
      return;
  }
}

bool TqvRoadConnector::IsUnreachable(const std::exception& AError) {
  // Refusals of a proxy or server that answered are not: only a step that never answered.
  if (dynamic_cast<const EqvTcpClientError*>(&AError)) return false;
  // The test above comes first and wins, whatever code the error carries.
  auto* e = dynamic_cast<const EqvSocketError*>(&AError);
  if (!e) return false;
  switch (e->ErrorCode()) {
    case qvErrTimeout:
    case qvErrInvalidHost:
    case WSAECONNREFUSED:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    case WSAEADDRNOTAVAIL:
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_DATA:
      return true;
    // Codes not listed end the road. A connection reset is one of them: WSAECONNRESET means that
    // something was there to answer.
    default:
      return false;
  }
}

// Each pass ends in a return, a throw or the next step, and the last step can't go on, so the loop
// does not run out. Taken is reset first and stays -1 when the call throws.
void TqvRoadConnector::Open(TqvTcpClient& AClient, TqvRoad& ARoad) {
  ARoad.Taken = -1;
  if (ARoad.Steps.empty()) throw EqvRoadError(SqvRoadNoRoad, qvErrRoadNoRoad);
  const int n = static_cast<int>(ARoad.Steps.size());
  for (int i = 0; i < n; ++i) {
    TqvRoadStep& step = ARoad.Steps[static_cast<size_t>(i)];
    const std::string name = std::to_string(i + 1) + ". " + Described(step.Proxy) + " (" + step.Source + ")";
    // Stands outside the try block, so an error in the setup ends the road without an outcome or a
    // trace line.
    Apply(step, AClient);
    try {
      AClient.Open();
      step.Outcome = "carried the connection";
      ARoad.Taken = i;
      Trace(ARoad, name + ": " + step.Outcome);
      return;
    } catch (const EqvHttpProxyError& e) {
      // The proxy answered, so the remaining steps are not tried. This handler must stay before
      // the one for std::exception, which would catch the error first.
      step.Outcome = "refused: " + RoadErrorText(e);
      Trace(ARoad, name + ": " + step.Outcome);
      // The new error keeps the code and the response text, so callers that check for 403 still
      // find it.
      if (e.ErrorCode() == 403) {
        const int port = AClient.Port();
        throw EqvHttpProxyError("The proxy refused a tunnel to port " + std::to_string(port) + " (" + e.what() + ")",
                                e.ErrorCode(), e.ResponseText());
      }
      throw;
    } catch (const std::exception& e) {
      // With two steps and the first refusing connections, i + 1 is 1 and below 2, so the second
      // is tried. If that is unreachable too, 2 < 2 fails and its error goes to the caller; the
      // first one's remains in its Outcome and in the trace.
      const bool next = IsUnreachable(e) && i + 1 < n;
      step.Outcome = (IsUnreachable(e) ? "cannot be reached: " : "failed: ") + RoadErrorText(e);
      Trace(ARoad, name + ": " + step.Outcome + (next ? "; trying the next step" : ""));
      if (!next) throw;
    }
  }
}

}  // namespace qv
