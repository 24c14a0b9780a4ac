#pragma once
/// \file
/// WPAD by DNS: the PAC file of a network found as `http://wpad.DOMAIN/wpad.dat`, for each
/// suffix of the search domains that still has two labels (never `wpad.TLD`, a name that
/// anyone may register), looked up with the library's DNS client and fetched directly.

#include <string>
#include <vector>

#include "platform/qvExport.h"

namespace QV_API qv {

/// Where WPAD looks.
struct TqvWpadSettings {
  std::string DnsServer;               ///< empty: the servers of the resolver file
  int DnsPort = 53;
  std::vector<std::string> Domains;    ///< empty: "search" / "domain" of the resolver file
  std::string ResolvConf = "/etc/resolv.conf";
  int HttpPort = 80;                   ///< the port of the wpad.dat server
  int TimeOut = 5000;                  ///< milliseconds per wait
};

/// WPAD discovery.
class TqvWpad {
public:
  /// The WPAD names for ADomains in the order they are asked: wpad.a.corp.example,
  /// wpad.corp.example for "a.corp.example"; duplicates dropped.
  static std::vector<std::string> Candidates(const std::vector<std::string>& ADomains);
  /// The "search" (else "domain") names of a resolver file.
  static std::vector<std::string> SearchDomains(const std::string& AResolvConf);
  /// The PAC file of the first candidate whose name has an address and whose server sends
  /// wpad.dat; each candidate's outcome goes to ATrace. Raises EqvRoadError "The PAC file could
  /// not be fetched" (-603) when none does.
  static std::string Discover(const TqvWpadSettings& ASettings, std::vector<std::string>& ATrace, std::string& AFrom);
};

}  // namespace qv
