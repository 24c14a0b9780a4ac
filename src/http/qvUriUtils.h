#pragma once
/// \file
/// A small URL parser and the percent encoder for request URIs.

#include <string>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Percent-encodes text for a URL: the text is converted to the given character set and every
/// byte below 32, above 126 or among the blank, " ` < > # % { } | \ ^ ~ [ ] becomes %XX, except
/// a '%' that already starts a %XX escape.
class TqvUrlEncoder {
public:
  static std::string Encode(const std::string& AText, const std::string& ACharSet = {});
};

/// The parts of a URL: `scheme://user:password@host:port/path?query#fragment`.
class TqvUrlParser : public TqvObject {
public:
  explicit TqvUrlParser(std::string ACharSet = {}) : FCharSet(std::move(ACharSet)) {}
  /// Splits AUrl into its parts (every part but CharSet is replaced). A host in brackets (an
  /// IPv6 address) is kept without the brackets. A port that is no number in 1..65535 is
  /// ignored (the scheme's default port stands).
  void Parse(const std::string& AUrl);
  /// Path and query, percent-encoded, and the fragment: "/" for a host without a path; "*"
  /// for the host "*".
  std::string RequestUri() const;
  /// 21 ftp, 70 gopher, 80 http, 443 https, 25 mailto, else 0.
  static int DefaultPortOf(const std::string& AScheme);
  void Clear();
  /// Copies every part but CharSet.
  virtual void AssignUrl(const TqvUrlParser& ASource);

  const std::string& Scheme() const { return FScheme; }
  const std::string& Path() const { return FPath; }
  const std::string& User() const { return FUser; }
  const std::string& Query() const { return FQuery; }
  const std::string& Host() const { return FHost; }
  const std::string& Password() const { return FPassword; }
  int Port() const { return FPort; }
  const std::string& CharSet() const { return FCharSet; }
  const std::string& Fragment() const { return FFragment; }
  void SetScheme(const std::string& A) { FScheme = A; }
  void SetPath(const std::string& A) { FPath = A; }
  void SetHost(const std::string& A) { FHost = A; }
  void SetPort(int A) { FPort = A; }
  void SetQuery(const std::string& A) { FQuery = A; }
  void SetFragment(const std::string& A) { FFragment = A; }

private:
  std::string FScheme, FPath, FUser, FQuery, FHost, FPassword;
  int FPort = 0;
  std::string FCharSet, FFragment;
};

}  // namespace qv
