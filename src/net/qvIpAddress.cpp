/*
 * Parses, builds and prints socket addresses, with every failure of the raising methods going
 * through RaiseSocketError. The factories mostly hand out TqvIPAddress6, which holds either
 * family; TqvIPAddress4 is the fallback for text that the first parser refuses. Parse, InitFamily
 * and AssignSockAddr clear the object before they fill it, so a refused input leaves it empty. A
 * port is stored inside the socket address, so AssignPort has to follow the call that sets the
 * address.
 */
#include "net/qvIpAddress.h"

#include <arpa/inet.h>

#include <cstring>

#include "net/qvSocket.h"
#include "platform/qvSysUtils.h"

namespace qv {

// ---- TqvIPAddress ----

void TqvIPAddress::CheckPort(int APort) const {
  if (APort < 0 || APort > 65535) RaiseSocketError(qvErrInvalidPort);
}

void TqvIPAddress::AssignPort(int APort) { CheckPort(APort); }

std::unique_ptr<TqvIPAddress> TqvIPAddress::NewFromText(const std::string& AText) {
  auto a6 = std::make_unique<TqvIPAddress6>();
  if (a6->Parse(AText)) return a6;
  auto a4 = std::make_unique<TqvIPAddress4>();
  if (a4->Parse(AText)) return a4;
  RaiseSocketError(qvErrInvalidHost);
}

std::unique_ptr<TqvIPAddress> TqvIPAddress::NewForFamily(int AFamily) {
  auto a = std::make_unique<TqvIPAddress6>();
  a->InitFamily(AFamily);
  return a;
}

std::unique_ptr<TqvIPAddress> TqvIPAddress::NewAny(int AFamily) {
  auto a = std::make_unique<TqvIPAddress6>();
  a->InitAny(AFamily);
  return a;
}

std::unique_ptr<TqvIPAddress> TqvIPAddress::NewForBinding(const std::string& AText, int AFamily) {
  // AFamily counts only for an empty text; a literal brings its own family, which may differ from
  // AFamily.
  return AText.empty() ? NewAny(AFamily) : NewFromText(AText);
}

bool TqvIPAddress::IsValid(const std::string& AText) {
  if (AText.empty()) return false;
  TqvIPAddress6 a6;
  if (a6.Parse(AText)) return true;
  TqvIPAddress4 a4;
  return a4.Parse(AText);
}

std::string TqvIPAddress::IPv4ToText(uint32_t AAddress) {
  // The value is in network byte order, so its bytes in memory are already the four parts from
  // left to right, whatever the byte order of the machine.
  const auto* b = reinterpret_cast<const uint8_t*>(&AAddress);
  return Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

std::string TqvIPAddress::IPv6ToText(const uint8_t* AAddress) {
  std::string s;
  // Counts the zero groups held back and not yet written; -1 means that a held run has been
  // written and later zeros go out as "0". For 2001:DB8:0:0:0:0:0:1 the count reaches 5 and the
  // last group then adds "::1", giving "2001:DB8::1".
  int z = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned g = (unsigned(AAddress[2 * i]) << 8) | AAddress[2 * i + 1];
    std::string gt = Format("%X", g);
    if (z >= 0 && g == 0) {
      ++z;
    } else if (z == 1) {
      if (!s.empty()) s += ':';
      s += "0:" + gt;
      z = -1;
    } else if (z >= 2) {
      s += "::" + gt;
      z = -1;
    } else {
      if (!s.empty()) s += ':';
      s += gt;
    }
  }
  // Zero groups at the very end are still held back here: FE80 followed by seven zero groups
  // becomes "FE80::", and eight zero groups become "::".
  if (z == 1) {
    if (!s.empty()) s += ':';
    s += '0';
  } else if (z >= 2) {
    s += "::";
  }
  if (s == "0") s = "::";
  return s;
}

// ---- TqvIPAddress4 ----

TqvIPAddress4::TqvIPAddress4() { Clear(); }

int TqvIPAddress4::Family() const { return QvAddressFamily(FAddress.sin_family); }

int TqvIPAddress4::Port() const { return ntohs(FAddress.sin_port); }

void TqvIPAddress4::Clear() { std::memset(&FAddress, 0, sizeof FAddress); }

namespace {
// The system's parsers stop at a blank or line break and take what came before it
// ("127.0.0.1\r\njunk" as 127.0.0.1): such text is no address literal.
bool HasBlankOrControl(const std::string& AText) {
  for (char ch : AText) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c == 127) return true;
  }
  return false;
}
}  // namespace

bool TqvIPAddress4::Parse(const std::string& AText) {
  Clear();
  if (HasBlankOrControl(AText)) return false;
  in_addr_t a = ::inet_addr(AText.c_str());
  if (a == INADDR_NONE) return false;
  FAddress.sin_addr.s_addr = a;
  FAddress.sin_family = AF_INET;
  return true;
}

void TqvIPAddress4::InitFamily(int AFamily) {
  if (AFamily != qvAF_INET) RaiseSocketError(qvErrInvalidFamily);
  Clear();
  FAddress.sin_family = AF_INET;
}

void TqvIPAddress4::InitAny(int AFamily) {
  InitFamily(AFamily);
  FAddress.sin_addr.s_addr = htonl(INADDR_ANY);
}

void TqvIPAddress4::AssignPort(int APort) {
  // The range check comes first because the cast to 16 bits below would turn 65536 into port 0.
  TqvIPAddress::AssignPort(APort);
  FAddress.sin_port = htons(static_cast<uint16_t>(APort));
}

std::string TqvIPAddress4::ToText() const { return IPv4ToText(FAddress.sin_addr.s_addr); }

void TqvIPAddress4::AssignSockAddr(const sockaddr* AAddress, socklen_t ALength) {
  Clear();
  // An address of another family or one shorter than a sockaddr_in is not copied, and the object
  // stays cleared.
  if (AAddress && AAddress->sa_family == AF_INET && ALength >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    std::memcpy(&FAddress, AAddress, sizeof FAddress);
}

// ---- TqvIPAddress6 ----

struct TqvIPAddress6::Own {
  // Stands in for a getaddrinfo result: Info.ai_addr points at Storage in the same object, so both
  // live and go together.
  addrinfo Info{};
  sockaddr_storage Storage{};
};

TqvIPAddress6::TqvIPAddress6() = default;

TqvIPAddress6::~TqvIPAddress6() { Clear(); }

bool TqvIPAddress6::IsIPv6() const { return FInfo && FInfo->ai_family == AF_INET6; }

sockaddr* TqvIPAddress6::SockAddr() { return FInfo ? FInfo->ai_addr : nullptr; }

int TqvIPAddress6::Family() const { return FInfo ? QvAddressFamily(FInfo->ai_family) : 0; }

int TqvIPAddress6::SockAddrLength() const { return FInfo ? static_cast<int>(FInfo->ai_addrlen) : 0; }

int TqvIPAddress6::Port() const {
  if (!FInfo || !FInfo->ai_addr) return 0;
  if (FInfo->ai_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(FInfo->ai_addr)->sin_port);
  if (FInfo->ai_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(FInfo->ai_addr)->sin6_port);
  return 0;
}

void TqvIPAddress6::Clear() {
  // Only a list that came from getaddrinfo goes back to WsFreeAddrInfo; an FInfo that points into
  // FOwn is released with FOwn. The comparison needs FOwn, so the reset comes last.
  if (FInfo && (!FOwn || FInfo != &FOwn->Info)) WsFreeAddrInfo(FInfo);
  FInfo = nullptr;
  FOwn.reset();
}

bool TqvIPAddress6::Parse(const std::string& AText) {
  Clear();
  if (AText.empty() || HasBlankOrControl(AText)) return false;
  addrinfo hints{};
  // Keeps the call to literals: a host name fails at once instead of starting a name lookup.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (WsGetAddrInfo(AText.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  if (res->ai_family != AF_INET && res->ai_family != AF_INET6) {
    WsFreeAddrInfo(res);
    return false;
  }
  FInfo = res;
  return true;
}

void TqvIPAddress6::InitFamily(int AFamily) {
  if (AFamily != qvAF_INET && AFamily != qvAF_INET6) RaiseSocketError(qvErrInvalidFamily);
  // Parsing the all-zero literal lets getaddrinfo allocate a socket address of the right size and
  // family, which AssignPort can then write into.
  if (!Parse(AFamily == qvAF_INET6 ? "::" : "0.0.0.0")) RaiseSocketError(qvErrInvalidHost);
}

void TqvIPAddress6::InitAny(int AFamily) {
  InitFamily(AFamily);
  if (AFamily == qvAF_INET) reinterpret_cast<sockaddr_in*>(FInfo->ai_addr)->sin_addr.s_addr = htonl(INADDR_ANY);
}

void TqvIPAddress6::AssignPort(int APort) {
  TqvIPAddress::AssignPort(APort);
  if (!FInfo || !FInfo->ai_addr || (FInfo->ai_family != AF_INET && FInfo->ai_family != AF_INET6))
    RaiseSocketError(qvErrInvalidHost);
  uint16_t p = htons(static_cast<uint16_t>(APort));
  if (FInfo->ai_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(FInfo->ai_addr)->sin_port = p;
  else
    reinterpret_cast<sockaddr_in6*>(FInfo->ai_addr)->sin6_port = p;
}

std::string TqvIPAddress6::ToText() const {
  if (!FInfo || !FInfo->ai_addr) return {};
  if (FInfo->ai_family == AF_INET)
    return IPv4ToText(reinterpret_cast<const sockaddr_in*>(FInfo->ai_addr)->sin_addr.s_addr);
  if (FInfo->ai_family == AF_INET6)
    return IPv6ToText(reinterpret_cast<const sockaddr_in6*>(FInfo->ai_addr)->sin6_addr.s6_addr);
  return {};
}

void TqvIPAddress6::AssignSockAddr(const sockaddr* AAddress, socklen_t ALength) {
  Clear();
  if (!AAddress) return;
  socklen_t need = AAddress->sa_family == AF_INET ? sizeof(sockaddr_in)
                   : AAddress->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                     : 0;
  // A family other than these two gives need 0; that and a length shorter than the family's
  // structure leave the object without an address.
  if (need == 0 || ALength < need) return;
  FOwn = std::make_unique<Own>();
  std::memcpy(&FOwn->Storage, AAddress, need);
  FOwn->Info.ai_family = AAddress->sa_family;
  FOwn->Info.ai_addrlen = need;
  FOwn->Info.ai_addr = reinterpret_cast<sockaddr*>(&FOwn->Storage);
  FInfo = &FOwn->Info;
}

}  // namespace qv
