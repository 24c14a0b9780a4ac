#include "http/qvUriUtils.h"

#include <cstring>

#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"

namespace qv {

std::string TqvUrlEncoder::Encode(const std::string& AText, const std::string& ACharSet) {
  static const char* const kEscaped = " \"`<>#%{}|\\^~[]";
  TqvByteArray b = TqvTranslator::GetBytes(AText, ACharSet);
  std::string r;
  r.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    const uint8_t c = b[i];
    if (c == '%' && i + 2 < b.size() && AsciiIsHexDigit(static_cast<char>(b[i + 1])) &&
        AsciiIsHexDigit(static_cast<char>(b[i + 2]))) {
      r += '%';
      continue;
    }
    if (c < 32 || c > 126 || std::strchr(kEscaped, c))
      r += Format("%%%2.2X", static_cast<unsigned>(c));
    else
      r += static_cast<char>(c);
  }
  if (r.empty() && !AText.empty()) r = StringReplaceAll(Trim(AText), " ", "%20");
  return r;
}

void TqvUrlParser::Clear() {
  FScheme.clear();
  FPath.clear();
  FUser.clear();
  FQuery.clear();
  FHost.clear();
  FPassword.clear();
  FPort = 0;
  FFragment.clear();
}

void TqvUrlParser::AssignUrl(const TqvUrlParser& ASource) {
  FScheme = ASource.FScheme;
  FPath = ASource.FPath;
  FUser = ASource.FUser;
  FQuery = ASource.FQuery;
  FHost = ASource.FHost;
  FPassword = ASource.FPassword;
  FPort = ASource.FPort;
  FFragment = ASource.FFragment;
}

int TqvUrlParser::DefaultPortOf(const std::string& AScheme) {
  if (AScheme == "ftp") return 21;
  if (AScheme == "gopher") return 70;
  if (AScheme == "http") return 80;
  if (AScheme == "https") return 443;
  if (AScheme == "mailto") return 25;
  return 0;
}

void TqvUrlParser::Parse(const std::string& AUrl) {
  Clear();
  std::string rest = AUrl;
  if (auto p = rest.find('#'); p != std::string::npos) {
    FFragment = rest.substr(p);
    rest.resize(p);
  }
  if (auto p = rest.find('?'); p != std::string::npos) {
    FQuery = rest.substr(p);
    rest.resize(p);
  }
  if (auto p = rest.find("://"); p != std::string::npos) {
    FScheme = LowerCase(rest.substr(0, p));
    rest = rest.substr(p + 3);
  } else if (rest.size() > 6 && LowerCase(rest.substr(0, 7)) == "mailto:") {
    FScheme = "mailto";
    rest = rest.substr(7);
  }
  if (auto p = rest.find('/'); p != std::string::npos) {
    size_t start = p;
    if (start >= 1 && rest[start - 1] == '.') {
      --start;
      if (start >= 1 && rest[start - 1] == '.') --start;
    }
    FPath = rest.substr(start);
    rest.resize(start);
  }
  if (auto p = rest.rfind('@'); p != std::string::npos) {
    std::string info = rest.substr(0, p);
    rest = rest.substr(p + 1);
    if (auto c = info.find(':'); c != std::string::npos) {
      FUser = info.substr(0, c);
      FPassword = info.substr(c + 1);
    } else {
      FUser = info;
    }
  }
  std::string portText;
  bool hasPort = false;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close != std::string::npos) {
      if (close + 1 < rest.size() && rest[close + 1] == ':') {
        hasPort = true;
        portText = rest.substr(close + 2);
      }
      rest = rest.substr(1, close - 1);
    }
  } else if (auto c = rest.find(':'); c != std::string::npos) {
    hasPort = true;
    portText = rest.substr(c + 1);
    rest.resize(c);
  }
  if (hasPort) {
    int port;
    if (TryStrToInt(portText, port) && port >= 1 && port <= 65535) FPort = port;
  }
  FHost = rest;
  if (FScheme.empty() && !FHost.empty()) FScheme = "http";
  if (FPort == 0) FPort = DefaultPortOf(FScheme);
}

std::string TqvUrlParser::RequestUri() const {
  if (FHost == "*") return "*";
  std::string r;
  if ((!FHost.empty() && FPath.empty() && LowerCase(FScheme) != "mailto") || (!FPath.empty() && FPath[0] != '/')) r = "/";
  r += FPath;
  if (!FQuery.empty() && FQuery[0] != '?') r += '?';
  r += FQuery;
  r = TqvUrlEncoder::Encode(r, FCharSet);
  if (!FFragment.empty()) r += "#" + TqvUrlEncoder::Encode(FFragment.substr(1), FCharSet);
  return r;
}

}  // namespace qv
