#pragma once
// qvmail: the road to the server. The proxy options (a proxy URL, the environment as curl reads
// it, --noproxy, PAC files, the HTTPS proxy's trust), --port auto, and `qvmail road`, which
// prints the road that a send would take and why.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qv {
class TqvRoadConnector;
class TqvSmtp;
}  // namespace qv

namespace qv::cli {

struct TqvSendOptions;

/// What the road options say.
struct TqvRoadOptions {
  std::string ProxyUrl;                // --proxy URL (a bare HOST:PORT is an HTTP proxy)
  std::optional<std::string> NoProxy;  // --noproxy LIST
  bool NoEnvProxy = false;             // --no-env-proxy
  std::string Pac;                     // --proxy-pac FILE|URL
  std::string ProxyCaCert;             // --proxy-cacert FILE
  bool ProxyInsecure = false;          // --proxy-insecure
};

/// Adds --noproxy, --no-env-proxy, --proxy-pac, --proxy-cacert and --proxy-insecure to ACommand.
void AddRoadOptions(CLI::App* ACommand, TqvRoadOptions& AOptions);

/// Checks a --proxy value: a URL may carry a user name but never a password on the command
/// line. Raises TqvUsageError.
void CheckProxyArgument(const std::string& AValue);

/// Sets up ARoad from AOptions: the explicit proxy (--proxy, or the --socks4/4a/5 options), the
/// environment, --noproxy, the PAC file, credentials and the proxy's trust.
void ConfigureRoad(TqvRoadConnector& ARoad, const TqvSendOptions& AOptions);

/// Opens ASmtp along the road; with --port auto tries 587 (STARTTLS), 465 (implicit TLS) and
/// 25 in turn through the same road and says on AErr which one worked. The road's trace goes
/// to AErr with --verbose. Raises the last failure.
void OpenAlongRoad(TqvRoadConnector& ARoad, TqvSmtp& ASmtp, const TqvSendOptions& AOptions, std::ostream& AErr);

/// A proxy URL as traces show it: without credentials.
std::string RoadProxyText(const std::string& AUrl);

/// A hint for the one-line failure message ("" when none): a proxy that refused the port.
std::string RoadHint(const std::exception& AError);

/// The texts of road options that main reads after parsing (shared by send and road).
struct TqvRoadArguments {
  std::string Port, Proxy, ProxyPasswordEnv, ProxyPasswordFile;
};

/// Adds the `road` subcommand; returns it.
CLI::App* AddRoadCommand(CLI::App& AApp, TqvSendOptions& AOptions, TqvRoadArguments& AArguments);

/// Runs `qvmail road`: resolves the road to the server and tries its steps in order (a TCP
/// connection only: no mail is sent), printing each step, why it was chosen and its outcome on
/// AOut. Returns the exit status.
int RunRoad(const TqvSendOptions& AOptions, std::ostream& AOut, std::ostream& AErr);

/// Reads a --port value: "auto" or 1..65535 into AOptions. Raises TqvUsageError.
void ReadPortArgument(const std::string& AText, TqvSendOptions& AOptions);

}  // namespace qv::cli
