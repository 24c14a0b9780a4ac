#pragma once
/// \file
/// The SOCKS firewall settings that every TCP client carries.

#include <string>

#include "platform/qvClasses.h"
#include "platform/qvExport.h"

namespace QV_API qv {

enum class TqvFirewallType { ftSocks4, ftSocks5, ftSocks4a };
using enum TqvFirewallType;

/// SOCKS settings. A firewall is in use when Server is not empty.
class TqvFirewallSettings : public TqvPersistent {
public:
  TqvFirewallSettings() = default;
  TqvFirewallSettings(const TqvFirewallSettings&) = default;
  TqvFirewallSettings& operator=(const TqvFirewallSettings&) = default;

  /// Default ftSocks4.
  TqvFirewallType FirewallType() const { return FFirewallType; }
  void SetFirewallType(TqvFirewallType AValue) { FFirewallType = AValue; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue) { FUserName = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue) { FServer = AValue; }
  /// Default 1080.
  int Port() const { return FPort; }
  void SetPort(int AValue) { FPort = AValue; }
  /// Default true: the firewall resolves the destination's name where the protocol allows it.
  bool NeedResolveIP() const { return FNeedResolveIP; }
  void SetNeedResolveIP(bool AValue) { FNeedResolveIP = AValue; }

  /// Copies another TqvFirewallSettings.
  void Assign(const TqvPersistent& ASource) override;

private:
  int FPort = 1080;
  std::string FPassword;
  TqvFirewallType FFirewallType = ftSocks4;
  std::string FUserName;
  std::string FServer;
  bool FNeedResolveIP = true;
};

}  // namespace qv
