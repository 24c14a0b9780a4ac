#pragma once
/// \file
/// Socket address objects: TqvIPAddress4 (an IPv4 sockaddr_in) and TqvIPAddress6 (an address
/// list from getaddrinfo holding an IPv4 or IPv6 address), and their text forms.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/qvSockets.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// One socket address. Family() uses this library's numbering (qvAF_INET 2, qvAF_INET6 23).
class TqvIPAddress : public TqvObject {
public:
  TqvIPAddress() = default;
  TqvIPAddress(const TqvIPAddress&) = delete;
  TqvIPAddress& operator=(const TqvIPAddress&) = delete;

  virtual bool IsIPv6() const = 0;
  /// The socket address, or null when there is none.
  virtual sockaddr* SockAddr() = 0;
  virtual int Family() const = 0;
  virtual int SockAddrLength() const = 0;
  /// The port in host order; 0 when there is no address.
  virtual int Port() const = 0;
  virtual void Clear() = 0;
  /// Takes an address literal; false when AText is none.
  virtual bool Parse(const std::string& AText) = 0;
  /// An empty address of the family; raises "Invalid address family" (-7) for another family.
  virtual void InitFamily(int AFamily) = 0;
  /// The any-address of the family.
  virtual void InitAny(int AFamily) = 0;
  /// Sets the port; below 0 raises "Invalid port number" (-3), and so (unlike the system's
  /// 16-bit store, which would truncate) does a port above 65535.
  virtual void AssignPort(int APort);
  virtual std::string ToText() const = 0;

  /// A TqvIPAddress6 whose Parse accepts AText, else a TqvIPAddress4 that does; raises
  /// "Invalid host address" (-2) otherwise.
  static std::unique_ptr<TqvIPAddress> NewFromText(const std::string& AText);
  /// An empty address of the family (InitFamily).
  static std::unique_ptr<TqvIPAddress> NewForFamily(int AFamily);
  /// The any-address of the family (InitAny).
  static std::unique_ptr<TqvIPAddress> NewAny(int AFamily);
  /// NewFromText(AText) when AText is not empty, else NewAny(AFamily).
  static std::unique_ptr<TqvIPAddress> NewForBinding(const std::string& AText, int AFamily);
  /// Whether AText is an IPv4 or IPv6 address literal (false when empty).
  static bool IsValid(const std::string& AText);
  /// Dotted text of an IPv4 address in network byte order.
  static std::string IPv4ToText(uint32_t AAddress);
  /// Text of 16 IPv6 address bytes: upper-case groups, the first run of two or more zero groups
  /// compressed to "::".
  static std::string IPv6ToText(const uint8_t* AAddress);

  /// Copies a received socket address (of the system's family) of ALength bytes into this object.
  virtual void AssignSockAddr(const sockaddr* AAddress, socklen_t ALength) = 0;
  /// Room for a socket address of this object's family (for recvfrom/accept/getsockname).
  virtual socklen_t SockAddrCapacity() const = 0;

protected:
  /// The checks every AssignPort runs first.
  void CheckPort(int APort) const;
};

/// An IPv4 address held in a sockaddr_in.
class TqvIPAddress4 : public TqvIPAddress {
public:
  TqvIPAddress4();
  bool IsIPv6() const override { return false; }
  sockaddr* SockAddr() override { return reinterpret_cast<sockaddr*>(&FAddress); }
  int Family() const override;
  int SockAddrLength() const override { return static_cast<int>(sizeof(sockaddr_in)); }
  int Port() const override;
  void Clear() override;
  /// Dotted-decimal text as inet_addr takes it; 255.255.255.255 is refused.
  bool Parse(const std::string& AText) override;
  void InitFamily(int AFamily) override;
  void InitAny(int AFamily) override;
  void AssignPort(int APort) override;
  std::string ToText() const override;
  void AssignSockAddr(const sockaddr* AAddress, socklen_t ALength) override;
  socklen_t SockAddrCapacity() const override { return sizeof(sockaddr_in); }
  const sockaddr_in& Address() const { return FAddress; }

private:
  sockaddr_in FAddress{};
};

/// An IPv4 or IPv6 address from getaddrinfo with AI_NUMERICHOST.
class TqvIPAddress6 : public TqvIPAddress {
public:
  TqvIPAddress6();
  ~TqvIPAddress6() override;
  bool IsIPv6() const override;
  sockaddr* SockAddr() override;
  int Family() const override;
  int SockAddrLength() const override;
  int Port() const override;
  void Clear() override;
  /// IPv4 and IPv6 literals; names are refused.
  bool Parse(const std::string& AText) override;
  void InitFamily(int AFamily) override;
  void InitAny(int AFamily) override;
  void AssignPort(int APort) override;
  std::string ToText() const override;
  void AssignSockAddr(const sockaddr* AAddress, socklen_t ALength) override;
  socklen_t SockAddrCapacity() const override { return sizeof(sockaddr_in6); }

private:
  addrinfo* FInfo = nullptr;
  /// A received address (AssignSockAddr) is kept here and FInfo points into it.
  struct Own;
  std::unique_ptr<Own> FOwn;
};

}  // namespace qv
