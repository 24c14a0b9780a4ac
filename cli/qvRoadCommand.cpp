/*
 * Turns the proxy and port options into a configured connector and opens a connection along the
 * road it resolves. ConfigureRoad must come before the first Resolve; Resolve then yields a road
 * with its steps and a trace of the reasons, and Open tries the steps and adds their outcome to
 * the trace. OpenAlongRoad does this for a real send, RunRoad for a plain TCP connection that is
 * closed again. Both can go through 587, 465 and 25, but they differ in which failures let them go
 * on. Trace and error texts are printed through PrintableLine with the secrets masked.
 */
#include "qvRoadCommand.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "http/qvHttpProxy.h"
#include "mail/qvSmtp.h"
#include "platform/qvSysUtils.h"
#include "qvMailCommand.h"
#include "road/qvRoad.h"
#include "socks/qvSocks.h"
#include "tcp/qvTcpClient.h"

namespace qv::cli {

// The parser writes straight into AOptions, which must therefore outlive the parse. NoProxy is an
// optional, so an option not given stays distinct from an empty list.
void AddRoadOptions(CLI::App* ACommand, TqvRoadOptions& AOptions) {
  ACommand->add_option("--noproxy", AOptions.NoProxy,
                       "hosts that go around the proxy, as no_proxy: names (and their subdomains), addresses, "
                       "CIDR ranges, HOST:PORT, '*'; replaces no_proxy");
  ACommand->add_flag("--no-env-proxy", AOptions.NoEnvProxy,
                     "ignore smtp_proxy, smtps_proxy, all_proxy and no_proxy in the environment");
  ACommand->add_option("--proxy-pac", AOptions.Pac,
                       "PAC file (a path, file:// or http:// URL, or auto: WPAD, http://wpad.<search domain>/wpad.dat "
                       "found by DNS) whose FindProxyForURL chooses the road; its entries are tried in order");
  ACommand->add_option("--proxy-cacert", AOptions.ProxyCaCert, "extra CA certificates (PEM) to trust for an https:// proxy")
      ->check(CLI::ExistingFile);
  ACommand->add_flag("--proxy-insecure", AOptions.ProxyInsecure,
                     "do not check the certificate of an https:// proxy (the server's is still checked)");
}

void CheckProxyArgument(const std::string& AValue) {
  if (AValue.find("://") == std::string::npos) {
    // Without a scheme the port is not taken on a guess: HOST:PORT of an HTTP proxy.
    std::string host;
    int port = 0;
    SplitHostPort(AValue, host, port, "--proxy");
  }
  TqvProxyUrl u;
  try {
    u = TqvProxyUrl::Parse(AValue);
  } catch (const EqvRoadError&) {
    return;  // the road reports it, as an input error naming --proxy
  }
  if (!u.Password.empty())
    throw TqvUsageError{"--proxy: a password never goes on the command line; use --proxy-password-env or "
                        "--proxy-password-file"};
}

// Empty text leaves AOptions alone, so the default port can still follow from the TLS mode. 0 and
// 65536 are refused like any text that is not a number.
void ReadPortArgument(const std::string& AText, TqvSendOptions& AOptions) {
  if (AText.empty()) return;
  if (AText == "auto") {
    AOptions.PortAuto = true;
    AOptions.Port = 0;
    return;
  }
  int port = 0;
  if (!TryStrToInt(AText, port) || port < 1 || port > 65535)
    throw TqvUsageError{"--port: '" + AText + "' is neither a port number nor auto"};
  AOptions.Port = port;
}

// An explicit proxy is chosen in a fixed order: the proxy URL first, then ProxyHost with its port,
// then the SOCKS options. The two older forms are rewritten as a URL, so the resolver gets one
// kind of input.
void ConfigureRoad(TqvRoadConnector& ARoad, const TqvSendOptions& AOptions) {
  const TqvSendOptions& o = AOptions;
  TqvRoadResolver& r = ARoad.Resolver();
  std::string explicitUrl = o.Road.ProxyUrl;
  if (explicitUrl.empty() && !o.ProxyHost.empty()) {
    const bool v6 = o.ProxyHost.find(':') != std::string::npos;
    explicitUrl = "http://" + (v6 ? "[" + o.ProxyHost + "]" : o.ProxyHost) + ":" + std::to_string(o.ProxyPort);
  }
  if (explicitUrl.empty() && !o.SocksKind.empty()) {
    // --socks5 leaves names to the firewall unless --socks-local-dns; SOCKS 4 always resolves here.
    std::string scheme = o.SocksKind == "socks5" ? (o.SocksLocalDns ? "socks5" : "socks5h")
                         : o.SocksKind == "socks4a" && o.SocksLocalDns ? "socks4"
                                                                        : o.SocksKind;
    const bool v6 = o.SocksHost.find(':') != std::string::npos;
    explicitUrl = scheme + "://" + (v6 ? "[" + o.SocksHost + "]" : o.SocksHost) + ":" + std::to_string(o.SocksPort);
    ARoad.SetProxyCredentials(o.SocksUser, o.SocksPassword);
  } else {
    ARoad.SetProxyCredentials(o.ProxyUser, o.ProxyPassword);
  }
  r.SetProxyUrl(explicitUrl);
  r.SetNoProxy(o.Road.NoProxy);
  r.SetUseEnvironment(!o.Road.NoEnvProxy);
  r.SetPacSource(o.Road.Pac);
  r.SetPacTimeOut(o.TimeOutMs);
  ARoad.SetProxyCAFile(o.Road.ProxyCaCert);
  ARoad.SetProxyInsecure(o.Road.ProxyInsecure);
}

namespace {

// Any other text, "auto" included, means automatic.
TqvClientTlsMode ModeOf(const std::string& ATls) {
  if (ATls == "none") return ctNone;
  if (ATls == "implicit") return ctImplicit;
  if (ATls == "explicit") return ctExplicit;
  return ctAutomatic;
}

// A failure after which --port auto tries the next port: the road or the proxy would not
// carry this port.
bool NextPortHelps(const std::exception& AError) {
  // A 407 asks for a login, which the proxy would want for the next port too, so the search ends
  // there; a 403 may concern just this port. The HTTP case returns at once, so a 407 never gets as
  // far as IsUnreachable.
  if (auto* p = dynamic_cast<const EqvHttpProxyError*>(&AError)) return p->ErrorCode() != 407;
  if (dynamic_cast<const EqvSocksFirewallError*>(&AError)) return true;
  return TqvRoadConnector::IsUnreachable(AError);
}

// The trace lines from AFrom on, each on one line with control bytes shown and secrets masked.
void PrintTrace(const TqvRoad& ARoad, size_t AFrom, std::ostream& AOut, const char* APrefix,
                const std::vector<std::string>& ASecrets) {
  for (size_t i = AFrom; i < ARoad.Trace.size(); ++i) AOut << APrefix << PrintableLine(ARoad.Trace[i], ASecrets) << "\n";
}

}  // namespace

// With --port auto, ASmtp keeps the port and TLS mode of the last try, which after success are
// those of the open connection.
void OpenAlongRoad(TqvRoadConnector& ARoad, TqvSmtp& ASmtp, const TqvSendOptions& AOptions, std::ostream& AErr) {
  const TqvSendOptions& o = AOptions;
  // A step's outcome may quote the server, which may echo a secret: masked like every trace.
  const std::vector<std::string> secrets = SecretForms(o);
  if (o.Verbose)
    ARoad.SetOnTrace([&](const std::string& ALine) { AErr << "road: " << PrintableLine(ALine, secrets) << "\n"; });
  // The road is resolved anew for each port, since a no-proxy entry may name HOST:PORT and the
  // choice can differ between 587 and 25. The trace of Resolve is printed before Open, whose steps
  // are reported through the callback set above.
  auto open = [&] {
    TqvRoad road = ARoad.Resolver().Resolve(ASmtp.Server(), ASmtp.Port(), ASmtp.UseTLS() == ctImplicit);
    if (o.Verbose)
      for (const auto& line : road.Trace) AErr << "road: " << PrintableLine(line, secrets) << "\n";
    ARoad.Open(ASmtp, road);
  };
  if (!o.PortAuto) {
    open();
    return;
  }
  // The first two ports fix their own TLS mode; only port 25 follows --tls.
  struct {
    int Port;
    TqvClientTlsMode Mode;
    const char* What;
  } const tries[] = {{587, ctExplicit, "587 (STARTTLS)"}, {465, ctImplicit, "465 (implicit TLS)"},
                     {25, ModeOf(o.Tls), "25"}};
  std::string refused;
  for (size_t i = 0; i < std::size(tries); ++i) {
    ASmtp.SetPort(tries[i].Port);
    ASmtp.SetUseTLS(tries[i].Mode);
    try {
      open();
      if (!o.Quiet)
        AErr << "qvmail: --port auto: port " << tries[i].What << " worked"
             << (refused.empty() ? "" : " (" + refused + " did not)") << "\n";
      return;
    } catch (const std::exception& e) {
      // The bare throw keeps the exception's real type, which RoadHint and other dynamic_cast
      // tests depend on. It fires on the last port and on failures another port would not cure.
      if (i + 1 == std::size(tries) || !NextPortHelps(e)) throw;
      if (o.Verbose)
        AErr << "qvmail: --port auto: port " << tries[i].What << ": " << PrintableLine(RoadErrorText(e), secrets) << "\n";
      // Builds the list for the success line: after two failures it reads "port 25 worked (587,
      // 465 did not)".
      refused += (refused.empty() ? "" : ", ") + std::to_string(tries[i].Port);
    }
  }
}

// The text of a URL that does not parse is not echoed, because it may hold credentials.
std::string RoadProxyText(const std::string& AUrl) {
  try {
    return TqvProxyUrl::Parse(AUrl).Text();
  } catch (const EqvRoadError&) {
    return "an invalid proxy URL";
  }
}

// Only a 403 from an HTTP proxy gets a hint. The text begins with "; " so that it can be appended
// directly to the error message.
std::string RoadHint(const std::exception& AError) {
  auto* p = dynamic_cast<const EqvHttpProxyError*>(&AError);
  if (!p || p->ErrorCode() != 403) return {};
  return "; the proxy may allow other ports: try --port 587 --tls explicit, --port 465 --tls implicit, or --port auto";
}

// Port, proxy and password sources are kept as text in AArguments, to be checked after the parse:
// a port may be the word auto, and a proxy URL may be refused. AOptions and AArguments are bound
// by reference and must live until the parse is done.
CLI::App* AddRoadCommand(CLI::App& AApp, TqvSendOptions& AOptions, TqvRoadArguments& AArguments) {
  TqvSendOptions& o = AOptions;
  CLI::App* road = AApp.add_subcommand("road", "Print the road a send would take (which variable or PAC rule, "
                                               "each step tried with its outcome), without sending mail.");
  road->add_option("--server", o.Server, "SMTP server host name or address")->required();
  road->add_option("--port", AArguments.Port, "SMTP port, or auto (587, 465, 25 in turn); default 25, or 465 with --tls implicit");
  road->add_option("--tls", o.Tls, "TLS: none, auto, implicit (the road of smtps), explicit")
      ->check(CLI::IsMember({"none", "auto", "implicit", "explicit"}))->capture_default_str();
  road->add_option("--proxy", AArguments.Proxy, "proxy URL: http://, https://, socks4://, socks4a://, socks5://, socks5h:// (HOST:PORT: http)");
  road->add_option("--proxy-user", o.ProxyUser, "proxy user name");
  auto* ppe = road->add_option("--proxy-password-env", AArguments.ProxyPasswordEnv, "environment variable holding the proxy password");
  road->add_option("--proxy-password-file", AArguments.ProxyPasswordFile, "file holding the proxy password")->excludes(ppe);
  road->add_option("--timeout", o.TimeOutMs, "time-out of each network wait, in milliseconds")
      ->check(CLI::Range(1, 3600000))->capture_default_str();
  AddRoadOptions(road, o.Road);
  return road;
}

// Returns esSent as soon as one port connects. Unlike OpenAlongRoad it goes on to the next port
// after any failed Open, whatever the cause, and the status returned is then that of the last port
// tried.
int RunRoad(const TqvSendOptions& AOptions, std::ostream& AOut, std::ostream& AErr) {
  const TqvSendOptions& o = AOptions;
  TqvRoadConnector road;
  // A bare TCP client, so a port that wants TLS is only connected to and no handshake is tested.
  TqvTcpClient client;
  const bool implicit = o.Tls == "implicit";
  std::vector<int> ports;
  if (o.PortAuto)
    ports = {587, 465, 25};
  else
    ports = {o.Port ? o.Port : (implicit ? 465 : 25)};
  int status = esOther;
  const std::vector<std::string> secrets = SecretForms(o);
  try {
    ConfigureRoad(road, o);
    road.HttpProxy().SetTimeOut(o.TimeOutMs);
    road.HttpProxy().SetDisableGuiProcessing(true);
    client.SetServer(o.Server);
    client.SetTimeOut(o.TimeOutMs);
    client.SetDisableGuiProcessing(true);
    for (int port : ports) {
      // With auto just 465 counts as smtps, whatever --tls says; with a single port --tls decides.
      const bool smtps = o.PortAuto ? port == 465 : implicit;
      const std::string target = (o.Server.find(':') != std::string::npos ? "[" + o.Server + "]" : o.Server) + ":" +
                                 std::to_string(port);
      AOut << "road to " << (smtps ? "smtps://" : "smtp://") << PrintableLine(target) << "\n";
      TqvRoad r = road.Resolver().Resolve(o.Server, port, smtps);
      PrintTrace(r, 0, AOut, "  why: ", secrets);
      // Separates reasons from outcomes: if Resolve left 2 lines, told is 2, and the lines Open
      // adds from index 2 on are printed as steps.
      const size_t told = r.Trace.size();
      client.SetPort(port);
      try {
        road.Open(client, r);
      } catch (const std::exception& e) {
        PrintTrace(r, told, AOut, "  step ", secrets);
        AOut << "  no step carried the connection: " << PrintableLine(RoadErrorText(e), secrets) << RoadHint(e) << "\n";
        // Failures at an HTTP or SOCKS proxy give esProxy. A socket error gives esNetwork unless
        // it is an EqvTcpClientError, which like everything else gives esOther.
        status = dynamic_cast<const EqvHttpProxyError*>(&e) || dynamic_cast<const EqvSocksFirewallError*>(&e) ? esProxy
                 : dynamic_cast<const EqvSocketError*>(&e) && !dynamic_cast<const EqvTcpClientError*>(&e)  ? esNetwork
                                                                                                            : esOther;
        continue;
      }
      PrintTrace(r, told, AOut, "  step ", secrets);
      // Taken is read only after Open has returned without raising; it is the index of the step
      // that carried the connection.
      const TqvRoadStep& taken = r.Steps[static_cast<size_t>(r.Taken)];
      AOut << "  taken: " << (taken.Proxy.Kind == rkDirect ? std::string("direct") : taken.Proxy.Text()) << "\n";
      client.Close();
      return esSent;
    }
  } catch (const EqvRoadError& e) {
    // Failures of Open end in the inner handler, so this one serves set-up and Resolve, and it
    // ends the run even when ports are left. A malformed proxy URL is the user's input and gives
    // esUsage; other road errors give esProxy.
    AErr << "qvmail: road: " << PrintableLine(RoadErrorText(e), secrets) << "\n";
    return e.ErrorCode() == qvErrRoadBadProxyUrl ? esUsage : esProxy;
  } catch (const std::exception& e) {
    AErr << "qvmail: road: " << PrintableLine(RoadErrorText(e), secrets) << "\n";
    return esOther;
  }
  return status;
}

}  // namespace qv::cli
