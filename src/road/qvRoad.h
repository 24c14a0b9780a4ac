#pragma once
/// \file
/// The road to a server as corporate networks have it: a proxy named explicitly, by a PAC file
/// or by the environment (smtp_proxy, smtps_proxy, all_proxy, no_proxy as curl reads them), or
/// none; the steps of the road in the order they are tried, with the reason for each; and the
/// connector that fills a client's Proxy or FirewallSettings for one step and falls over to
/// the next step when one cannot be reached.
///
///   TqvRoadConnector road;
///   road.Resolver().SetPacSource("http://wpad.corp/wpad.dat");
///   TqvRoad r = road.Resolver().Resolve("mail.example.com", 587, false);
///   road.Open(smtp, r);   // smtp.Proxy() / FirewallSettings() now describe the step taken
///
/// Traces never show credentials: a proxy is written as its URL without user information.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "road/qvProxyUrl.h"
#include "road/qvWpad.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvHttpProxy;
class TqvTcpClient;

/// One step of a road: the proxy (Kind rkDirect: straight to the server), where it came from
/// ("--proxy", "smtp_proxy", "PAC: PROXY a:3128", ...) and, once tried, the outcome.
struct TqvRoadStep {
  TqvProxyUrl Proxy;
  std::string Source;
  std::string Outcome;
};

/// The steps in the order they are tried, and the lines that say why.
struct TqvRoad {
  std::vector<TqvRoadStep> Steps;
  std::vector<std::string> Trace;
  /// The step that carried the connection (after TqvRoadConnector::Open), or -1.
  int Taken = -1;
};

/// Reads one environment variable; nothing when it is not set.
using TqvEnvironmentReader = std::function<std::optional<std::string>(const std::string& AName)>;

/// Works out the road to a host and port.
///
/// Order: ProxyUrl when set; else the PAC file of PacSource when set; else, with
/// UseEnvironment, smtp_proxy (smtps_proxy for implicit TLS), SMTP_PROXY (SMTPS_PROXY),
/// all_proxy, ALL_PROXY, the first that is set and not empty; else direct. The no-proxy list
/// (NoProxy when set, else no_proxy / NO_PROXY with UseEnvironment) sends matching hosts
/// direct whatever proxy was chosen. A proxy from the environment never carries a road to a
/// loopback host (localhost, 127.0.0.0/8, ::1) unless ProxyLoopback is set.
class TqvRoadResolver {
public:
  TqvRoadResolver();

  const std::string& ProxyUrl() const { return FProxyUrl; }
  void SetProxyUrl(const std::string& AValue) { FProxyUrl = AValue; }
  /// The no-proxy list that replaces the environment's; unset until SetNoProxy.
  const std::optional<std::string>& NoProxy() const { return FNoProxy; }
  void SetNoProxy(const std::optional<std::string>& AValue) { FNoProxy = AValue; }
  bool UseEnvironment() const { return FUseEnvironment; }
  void SetUseEnvironment(bool AValue) { FUseEnvironment = AValue; }
  /// A PAC file: a path, file:// or http:// URL, or "auto": WPAD by DNS (Wpad()).
  const std::string& PacSource() const { return FPacSource; }
  void SetPacSource(const std::string& AValue) { FPacSource = AValue; }
  /// The PAC file's text itself (instead of PacSource; for callers that hold it already).
  const std::string& PacScript() const { return FPacScript; }
  void SetPacScript(const std::string& AValue) { FPacScript = AValue; }
  bool ProxyLoopback() const { return FProxyLoopback; }
  void SetProxyLoopback(bool AValue) { FProxyLoopback = AValue; }
  /// Milliseconds per wait when a PAC file is fetched; default 30000.
  int PacTimeOut() const { return FPacTimeOut; }
  void SetPacTimeOut(int AValue) { FPacTimeOut = AValue; }
  /// Where WPAD looks for the PAC file when PacSource is "auto".
  TqvWpadSettings& Wpad() { return FWpad; }
  /// Where environment variables come from (the process environment by default).
  void SetEnvironment(TqvEnvironmentReader AValue) { FEnvironment = std::move(AValue); }

  /// The road to AHost:APort (AImplicitTls: the server speaks TLS at once, smtps). Raises
  /// EqvRoadError for a bad proxy URL (naming the variable it came from) and for a PAC file
  /// that cannot be fetched or evaluated or that names no road (never a silent direct road).
  TqvRoad Resolve(const std::string& AHost, int APort, bool AImplicitTls);

private:
  std::optional<std::string> Env(const std::string& AName) const;

  std::string FProxyUrl;
  std::optional<std::string> FNoProxy;
  bool FUseEnvironment = true;
  std::string FPacSource;
  std::string FPacScript;
  bool FProxyLoopback = false;
  int FPacTimeOut = 30000;
  TqvEnvironmentReader FEnvironment;
  TqvWpadSettings FWpad;
};

/// Opens clients along a road.
class TqvRoadConnector {
public:
  TqvRoadConnector();
  ~TqvRoadConnector();
  TqvRoadConnector(const TqvRoadConnector&) = delete;
  TqvRoadConnector& operator=(const TqvRoadConnector&) = delete;

  TqvRoadResolver& Resolver() { return FResolver; }
  /// The HTTP proxy component used for http:// and https:// steps (its events, time-out and
  /// authentication settings are the caller's to set).
  TqvHttpProxy& HttpProxy() { return *FHttpProxy; }
  /// Credentials for proxies whose URL carries none.
  void SetProxyCredentials(const std::string& AUserName, const std::string& APassword);
  /// Trust for https:// proxies, apart from the server's: extra CA file and no checks at all.
  const std::string& ProxyCAFile() const { return FProxyCAFile; }
  void SetProxyCAFile(const std::string& AValue) { FProxyCAFile = AValue; }
  bool ProxyInsecure() const { return FProxyInsecure; }
  void SetProxyInsecure(bool AValue) { FProxyInsecure = AValue; }
  /// Called with each trace line as it is made.
  void SetOnTrace(std::function<void(const std::string&)> AValue) { FOnTrace = std::move(AValue); }

  /// Sets AClient's Proxy and FirewallSettings for AStep.
  void Apply(const TqvRoadStep& AStep, TqvTcpClient& AClient);
  /// Opens AClient along ARoad: each step in turn, the next one only when a step could not be
  /// reached (refused or timed-out connection, unknown or unreachable host). A proxy that
  /// answers and refuses ends the road with its error. Records each outcome in ARoad and sets
  /// ARoad.Taken. A 403 refusal of the tunnel raises EqvHttpProxyError that names the port.
  void Open(TqvTcpClient& AClient, TqvRoad& ARoad);

  /// An error that means "this step could not be reached".
  static bool IsUnreachable(const std::exception& AError);

private:
  void Trace(TqvRoad& ARoad, const std::string& ALine);

  TqvRoadResolver FResolver;
  std::unique_ptr<TqvHttpProxy> FHttpProxy;
  std::string FUserName, FPassword;
  std::string FProxyCAFile;
  bool FProxyInsecure = false;
  std::function<void(const std::string&)> FOnTrace;
};

/// The message for an error of a step, for traces: the text and its code.
std::string RoadErrorText(const std::exception& AError);

}  // namespace qv
