#pragma once
/// \file
/// Proxy auto-configuration: fetching a PAC file (a local file, file:// or http:// URL),
/// evaluating its FindProxyForURL(url, host) and reading the answer
/// ("PROXY a:3128; SOCKS b:1080; DIRECT").

#include <string>
#include <vector>

#include "road/qvProxyUrl.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// One entry of a PAC answer, in the answer's order.
struct TqvPacEntry {
  std::string Text;   ///< as the answer wrote it ("PROXY a:3128")
  TqvProxyUrl Proxy;  ///< Kind rkDirect for DIRECT
};

/// PAC scripts and their answers. Evaluation runs one script at a time in the process (the
/// engine keeps global state).
class TqvPac {
public:
  /// Largest PAC file read.
  static constexpr int64_t kMaxPacSize = 1024 * 1024;

  /// The text of the PAC file ASource names: a path, a file:// URL or an http:// URL fetched
  /// directly (no proxy) with ATimeOut milliseconds per wait. Raises EqvRoadError
  /// "The PAC file could not be fetched" (-603) with the reason, and the transport's errors.
  static std::string Fetch(const std::string& ASource, int ATimeOut);
  /// GET APath from AHost:APort with the Host field AHostField (HTTP/1.0, no proxy), the body of
  /// a 200 reply (chunked or not), at most kMaxPacSize bytes. Raises as Fetch.
  static std::string FetchFrom(const std::string& AHost, int APort, const std::string& AHostField,
                               const std::string& APath, int ATimeOut);
  /// Evaluates FindProxyForURL(AUrl, AHost) of AScript and returns its answer. Raises
  /// EqvRoadError "The PAC file could not be evaluated" (-602) with the engine's message when
  /// the script does not compile, throws, or returns no string.
  static std::string FindProxy(const std::string& AScript, const std::string& AUrl, const std::string& AHost);
  /// The entries of an answer. DIRECT, PROXY and HTTP (an HTTP proxy), HTTPS, SOCKS and SOCKS4
  /// (SOCKS 4), SOCKS5 (names resolved by the proxy); entries of other kinds or without a
  /// usable host:port go to ASkipped. Raises EqvRoadError (-604) when no entry is usable.
  static std::vector<TqvPacEntry> ParseAnswer(const std::string& AAnswer, std::vector<std::string>* ASkipped = nullptr);
};

}  // namespace qv
