#pragma once
// qvmail dns: asks a DNS server for the records of a name (a DKIM key record, for instance).

#include <iosfwd>
#include <string>

namespace CLI {
class App;
}

namespace qv::cli {

/// What `qvmail dns` was told.
struct TqvDnsOptions {
  std::string Type = "TXT";
  std::string Name;
  std::string Server;  // HOST, HOST:PORT, [V6]:PORT or V6; empty: /etc/resolv.conf
  bool Tcp = false;
  int TimeOutMs = 5000;
};

/// Adds the `dns` subcommand to AApp, filling AOptions when it is parsed.
CLI::App* AddDnsCommand(CLI::App& AApp, TqvDnsOptions& AOptions);

/// Runs the lookup: the records on AOut one a line as `dig +short` prints them (the strings of a
/// TXT record joined into one). Returns 0 with records, 1 when the name or the record does not
/// exist, 3 when no server could be asked, 2 for bad input.
int RunDns(const TqvDnsOptions& AOptions, std::ostream& AOut, std::ostream& AErr);

}  // namespace qv::cli
