/*
 * Turns text into checked values: a proxy URL into a kind, host, port and credentials, and a
 * no_proxy list into entries a host can be tested against. Both share the helpers that split a
 * host from its port and read port numbers. They differ on bad input: a malformed URL raises
 * EqvRoadError, while a malformed list entry is dropped and the others still count. Hosts and list
 * names pass through the same canonical form before they are compared, and addresses are compared
 * as bits.
 */
#include "road/qvProxyUrl.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/qvSysUtils.h"

namespace qv {

const char* const SqvRoadBadProxyUrl = "Invalid proxy URL";
const char* const SqvRoadPacFailed = "The PAC file could not be evaluated";
const char* const SqvRoadPacFetch = "The PAC file could not be fetched";
const char* const SqvRoadPacAnswer = "The PAC file's answer names no usable road";
const char* const SqvRoadNoRoad = "No road to the server was left to try";

namespace {

[[noreturn]] void BadUrl(const std::string& AWhy) {
  throw EqvRoadError(std::string(SqvRoadBadProxyUrl) + ": " + AWhy, qvErrRoadBadProxyUrl);
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Each escape becomes one byte: "%3A" gives 3 * 16 + 10 = 58, a colon. This is how a user name can
// hold a colon that would otherwise end it. A '%' without two hex digits after it raises.
std::string PercentDecode(const std::string& AText) {
  std::string out;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] != '%') {
      out += AText[i];
      continue;
    }
    if (i + 2 >= AText.size()) BadUrl("a broken %-escape in the user information");
    int h = HexValue(AText[i + 1]), l = HexValue(AText[i + 2]);
    if (h < 0 || l < 0) BadUrl("a broken %-escape in the user information");
    const char c = static_cast<char>(h * 16 + l);
    // Parse checks for control characters before decoding, so an escaped line break such as "%0A"
    // shows up only here.
    if (c == '\0' || c == '\r' || c == '\n') BadUrl("a control character in the user information");
    out += c;
    i += 2;
  }
  return out;
}

// The limit of five digits keeps std::stoi from overflowing. "0" and "70000" pass the digit test
// and fail the range test; APort has been written by then, so callers must not use it after false.
bool ParsePort(const std::string& AText, int& APort) {
  if (AText.empty() || AText.size() > 5) return false;
  for (char c : AText)
    if (c < '0' || c > '9') return false;
  APort = std::stoi(AText);
  return APort >= 1 && APort <= 65535;
}

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address; false when malformed.
bool SplitHostAndPort(const std::string& AText, std::string& AHost, std::string& APort) {
  // An empty APort on success means that no port was written, since a colon with nothing after it
  // is malformed. "[::1]:25" gives "::1" and "25".
  APort.clear();
  if (!AText.empty() && AText.front() == '[') {
    size_t close = AText.find(']');
    if (close == std::string::npos) return false;
    AHost = AText.substr(1, close - 1);
    std::string rest = AText.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      APort = rest.substr(1);
      if (APort.empty()) return false;
    }
    return !AHost.empty();
  }
  size_t first = AText.find(':');
  if (first != std::string::npos && AText.find(':', first + 1) != std::string::npos) {
    AHost = AText;  // a bare IPv6 address cannot carry a port
    return true;
  }
  AHost = AText.substr(0, first);
  if (first != std::string::npos) {
    APort = AText.substr(first + 1);
    if (APort.empty()) return false;
  }
  return !AHost.empty();
}

// Makes "Mail.Example.COM." and "mail.example.com" equal. A name made of dots alone becomes empty.
std::string CanonicalName(std::string AName) {
  AName = LowerCase(AName);
  while (!AName.empty() && AName.back() == '.') AName.pop_back();
  return AName;
}

// Compares whole bytes first, then the high bits of the next one. For a /12 that is one byte and 4
// bits, with the mask 0xF0. With no bits left over it returns early, so a /128 doesn't read past
// the 16th byte; 0 bits match everything.
bool SameBits(const unsigned char* A, const unsigned char* B, int ABits) {
  int whole = ABits / 8;
  if (std::memcmp(A, B, static_cast<size_t>(whole)) != 0) return false;
  int rest = ABits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (A[whole] & mask) == (B[whole] & mask);
}

}  // namespace

// The colon decides the family, so ABytes gets 16 bytes for IPv6 and 4 for IPv4. Callers must look
// at the result before they read ABytes.
int ParseAddressLiteral(const std::string& AText, unsigned char ABytes[16]) {
  std::string t = AText;
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (t.find(':') != std::string::npos) {
    // A zone ("%eth0") does not change the address.
    size_t zone = t.find('%');
    if (zone != std::string::npos) t = t.substr(0, zone);
    return inet_pton(AF_INET6, t.c_str(), ABytes) == 1 ? 6 : 0;
  }
  return inet_pton(AF_INET, t.c_str(), ABytes) == 1 ? 4 : 0;
}

bool IsLoopbackHost(const std::string& AHost) {
  const std::string n = CanonicalName(AHost);
  if (n == "localhost" || EndsText(".localhost", n)) return true;
  unsigned char b[16];
  int family = ParseAddressLiteral(n, b);
  if (family == 4) return b[0] == 127;
  if (family == 6) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, one, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, mapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

std::string RoadKindName(TqvRoadKind AKind) {
  switch (AKind) {
    case rkDirect: return "direct";
    case rkHttp: return "http";
    case rkHttps: return "https";
    case rkSocks4: return "socks4";
    case rkSocks4a: return "socks4a";
    case rkSocks5: return "socks5";
    case rkSocks5h: return "socks5h";
  }
  return "?";
}

TqvProxyUrl TqvProxyUrl::Parse(const std::string& AText) {
  std::string text = Trim(AText);
  // The cast matters where char is signed: bytes of 128 and above would be negative there and be
  // taken for control characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) BadUrl("a control character");
  if (text.empty()) BadUrl("empty");
  TqvProxyUrl u;
  std::string rest = text;
  size_t sep = text.find("://");
  std::string scheme = sep == std::string::npos ? "http" : LowerCase(text.substr(0, sep));
  if (sep != std::string::npos) rest = text.substr(sep + 3);
  // Holds for every scheme but https, which sets its own below.
  int defaultPort = 1080;
  if (scheme == "http") {
    u.Kind = rkHttp;
  } else if (scheme == "https") {
    u.Kind = rkHttps;
    defaultPort = 443;
  } else if (scheme == "socks4" || scheme == "socks") {
    u.Kind = rkSocks4;  // "socks://" is SOCKS 4, as curl reads it
  } else if (scheme == "socks4a") {
    u.Kind = rkSocks4a;
  } else if (scheme == "socks5") {
    u.Kind = rkSocks5;
  } else if (scheme == "socks5h") {
    u.Kind = rkSocks5h;
  } else {
    BadUrl("the scheme '" + scheme + "' names no proxy kind");
  }
  // Only a lone "/" may follow the authority: a proxy has no path.
  size_t slash = rest.find('/');
  // This comes before the user information is split off, so a slash in a password has to be
  // written as "%2F".
  if (slash != std::string::npos) {
    if (slash + 1 != rest.size()) BadUrl("a proxy URL has no path");
    rest = rest.substr(0, slash);
  }
  // The last '@' ends the user information and the first ':' divides it. "a@b:c:d@proxy" gives
  // user "a@b", password "c:d" and host "proxy". Splitting comes before decoding, so escaped
  // separators stay part of the values.
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    u.UserName = PercentDecode(info.substr(0, colon));
    if (colon != std::string::npos) u.Password = PercentDecode(info.substr(colon + 1));
  }
  std::string port;
  if (!SplitHostAndPort(rest, u.Host, port)) BadUrl("no host");
  for (char c : u.Host)
    if (c == ' ' || c == '@' || c == '/' || c == '?' || c == '#') BadUrl("a character that no host name has");
  if (port.empty())
    u.Port = defaultPort;
  else if (!ParsePort(port, u.Port))
    BadUrl("'" + port + "' is no port number");
  return u;
}

// An IPv6 host gets its brackets back; without them the port would read as part of the address and
// Parse would not return the same host.
std::string TqvProxyUrl::Text() const {
  if (Kind == rkDirect) return "direct";
  const bool v6 = Host.find(':') != std::string::npos;
  return RoadKindName(Kind) + "://" + (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

void TqvNoProxyList::Assign(const std::string& AList) {
  FEntries.clear();
  std::string item;
  // Ends the current item and stores it if it is well formed. The item is cleared before anything
  // can return, so a dropped entry leaves nothing in front of the next one.
  auto flush = [&] {
    std::string t = Trim(item);
    item.clear();
    if (t.empty()) return;
    TEntry e;
    e.Text = t;
    if (t == "*") {
      e.All = true;
      FEntries.push_back(e);
      return;
    }
    std::string body = t;
    // A port after the host ("host:25", "[::1]:25", "10.0.0.0/8:25").
    std::string host, port;
    size_t slashPos = body.find('/');
    if (slashPos != std::string::npos) {
      std::string bits = body.substr(slashPos + 1);
      std::string addr = body.substr(0, slashPos);
      size_t colon = bits.find(':');
      if (colon != std::string::npos) {
        port = bits.substr(colon + 1);
        bits = bits.substr(0, colon);
      }
      int family = ParseAddressLiteral(addr, e.Bytes);
      int n = -1;
      if (!bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos)
        n = std::stoi(bits);
      if (!family || n < 0 || n > (family == 4 ? 32 : 128)) return;  // no range: ignored, as curl does
      e.Address = true;
      e.Family = family;
      e.Bits = n;
    } else {
      if (!SplitHostAndPort(body, host, port)) return;
      int family = ParseAddressLiteral(host, e.Bytes);
      if (family) {
        e.Address = true;
        e.Family = family;
        // A single address is stored as a range of full length, so Match needs one comparison for
        // both.
        e.Bits = family == 4 ? 32 : 128;
      } else {
        std::string n = CanonicalName(host);
        if (StartsText("*.", n)) n = n.substr(2);
        while (!n.empty() && n.front() == '.') n.erase(0, 1);
        if (n.empty()) return;
        e.Name = n;
      }
    }
    // A bad port drops the whole entry; keeping it with port 0 would widen it to every port.
    if (!port.empty() && !ParsePort(port, e.Port)) return;
    FEntries.push_back(e);
  };
  for (char c : AList) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
      flush();
    else
      item += c;
  }
  // The last item has no separator after it.
  flush();
}

// The first matching entry in list order wins. Its text is never empty, because blank items are
// not stored, so an empty result can stand for no match.
std::string TqvNoProxyList::Match(const std::string& AHost, int APort) const {
  const std::string name = CanonicalName(AHost);
  unsigned char bytes[16];
  const int family = ParseAddressLiteral(name, bytes);
  for (const TEntry& e : FEntries) {
    if (e.All) return e.Text;
    if (e.Port && e.Port != APort) continue;
    if (e.Address) {
      if (family == e.Family && SameBits(bytes, e.Bytes, e.Bits)) return e.Text;
      continue;
    }
    if (family) continue;
    if (name == e.Name) return e.Text;
    // The added dot keeps matches on label borders: "corp.com" matches "mail.corp.com" but not
    // "mycorp.com".
    if (name.size() > e.Name.size() && EndsText("." + e.Name, name)) return e.Text;
  }
  return {};
}

}  // namespace qv
