#pragma once
/// \file
/// Proxies named by URL (http://, https://, socks4://, socks4a://, socks5://, socks5h://) and
/// the lists of hosts that go around a proxy (no_proxy), read the way curl reads them.

#include <string>
#include <vector>

#include "tcp/qvTcpClient.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A road that cannot be described or followed: a bad proxy URL, a PAC file that cannot be
/// fetched or evaluated, an answer that names no road.
class EqvRoadError : public EqvTcpClientError {
public:
  using EqvTcpClientError::EqvTcpClientError;
};

constexpr int qvErrRoadBadProxyUrl = -601;
constexpr int qvErrRoadPacFailed = -602;
constexpr int qvErrRoadPacFetch = -603;
constexpr int qvErrRoadPacAnswer = -604;
constexpr int qvErrRoadNoRoad = -605;
extern const char* const SqvRoadBadProxyUrl;  ///< "Invalid proxy URL"
extern const char* const SqvRoadPacFailed;    ///< "The PAC file could not be evaluated"
extern const char* const SqvRoadPacFetch;     ///< "The PAC file could not be fetched"
extern const char* const SqvRoadPacAnswer;    ///< "The PAC file's answer names no usable road"
extern const char* const SqvRoadNoRoad;       ///< "No road to the server was left to try"

/// The kind of one step of a road.
enum class TqvRoadKind { rkDirect, rkHttp, rkHttps, rkSocks4, rkSocks4a, rkSocks5, rkSocks5h };
using enum TqvRoadKind;

/// A proxy: its kind, host (without brackets), port and the credentials its URL carried
/// (percent-decoded).
struct TqvProxyUrl {
  TqvRoadKind Kind = rkDirect;
  std::string Host;
  int Port = 0;
  std::string UserName;
  std::string Password;

  /// Reads a proxy URL. A text without "scheme://" is an HTTP proxy; a missing port is the
  /// scheme's (http 1080 as curl has it, https 443, SOCKS 1080). Raises EqvRoadError
  /// "Invalid proxy URL" (-601) for an unknown scheme, a missing host, a bad port, a path or a
  /// broken escape, and for control characters anywhere.
  static TqvProxyUrl Parse(const std::string& AText);
  /// The URL without credentials ("http://proxy:3128"); an IPv6 host in brackets.
  std::string Text() const;
  bool HasCredentials() const { return !UserName.empty() || !Password.empty(); }
  bool IsSocks() const { return Kind >= rkSocks4; }
  bool operator==(const TqvProxyUrl&) const = default;
};

/// The scheme name of a kind ("http", "socks5h", "direct").
std::string RoadKindName(TqvRoadKind AKind);

/// A no_proxy list: entries separated by commas or blanks. An entry is "*" (every host), a host
/// name (that host and every host below it; a leading dot or "*." changes nothing), an IPv4 or
/// IPv6 address (IPv6 with or without brackets), an address range in CIDR form, each
/// optionally followed by ":port" to match that port only. Names are compared without regard
/// to case and to a trailing dot; a name never matches an address entry.
class TqvNoProxyList {
public:
  TqvNoProxyList() = default;
  explicit TqvNoProxyList(const std::string& AList) { Assign(AList); }
  void Assign(const std::string& AList);
  /// The entry that matches AHost:APort, or empty when none does.
  std::string Match(const std::string& AHost, int APort) const;
  bool Matches(const std::string& AHost, int APort) const { return !Match(AHost, APort).empty(); }
  bool Empty() const { return FEntries.empty(); }

private:
  struct TEntry {
    std::string Text;  // as written
    std::string Name;  // lower case, without leading "." or "*." and trailing "."
    bool All = false;
    bool Address = false;
    unsigned char Bytes[16] = {};
    int Family = 0;  // 4 or 6 for addresses
    int Bits = 0;
    int Port = 0;  // 0: any
  };
  std::vector<TEntry> FEntries;
};

/// True for "localhost" (and names below it), 127.0.0.0/8 and ::1.
bool IsLoopbackHost(const std::string& AHost);

/// Reads an address literal (IPv4, or IPv6 with or without brackets) into ABytes (4 or 16
/// bytes); 0 when AText is no address, else 4 or 6.
int ParseAddressLiteral(const std::string& AText, unsigned char ABytes[16]);

}  // namespace qv
