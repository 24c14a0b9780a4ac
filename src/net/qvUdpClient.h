#pragma once
/// \file
/// Datagram connections and the UDP client component: single datagrams exchanged with one
/// server.

#include <memory>
#include <string>

#include "net/qvSocket.h"
#include "platform/qvClasses.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A datagram connection: each read receives one datagram, each write sends one.
class TqvUdpConnection : public TqvSyncConnection {
public:
  /// Waits up to TimeOut for one datagram from the peer and appends it to ADestination.
  /// Datagrams from any other address or port are dropped. A datagram larger than BatchSize
  /// raises socket error 10040.
  bool ReadData(TqvStream* ADestination) override;
  /// Sends at most BatchSize bytes of ASource as one datagram to the peer (nothing when ASource
  /// is empty or at its end).
  bool WriteData(TqvStream* ASource) override;
};

/// A datagram connection of a client.
class TqvUdpClientConnection : public TqvUdpConnection {};

/// A received or sent packet.
using TqvUdpPacketEvent = std::function<void(TqvObject* Sender, TqvStream* AData)>;

/// The UDP client component.
class TqvUdpClient : public TqvComponent, public TqvChangeNotifier {
public:
  explicit TqvUdpClient(TqvComponent* AOwner = nullptr);
  ~TqvUdpClient() override;

  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue);
  int Port() const { return FPort; }
  void SetPort(int AValue);
  /// Largest datagram sent or received (the connection's batch size); default 8192.
  int DatagramSize() const;
  void SetDatagramSize(int AValue);
  int TimeOut() const;
  void SetTimeOut(int AValue);
  int BitsPerSec() const;
  void SetBitsPerSec(int AValue);
  bool UseIpV6() const;
  void SetUseIpV6(bool AValue);
  const std::string& LocalBinding() const;
  void SetLocalBinding(const std::string& AValue);
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);
  bool DisableGuiProcessing() const;
  void SetDisableGuiProcessing(bool AValue);

  const TqvNotifyEvent& OnChanged() const { return FOnChanged; }
  void SetOnChanged(TqvNotifyEvent AValue) { FOnChanged = std::move(AValue); }
  const TqvUdpPacketEvent& OnReceivePacket() const { return FOnReceivePacket; }
  void SetOnReceivePacket(TqvUdpPacketEvent AValue) { FOnReceivePacket = std::move(AValue); }
  const TqvUdpPacketEvent& OnSendPacket() const { return FOnSendPacket; }
  void SetOnSendPacket(TqvUdpPacketEvent AValue) { FOnSendPacket = std::move(AValue); }

  /// OpenTo(Server, Port).
  void Open();
  void Close();
  bool Active() const;
  /// Receives one packet into AData (appended), then OnReceivePacket.
  void ReceivePacket(TqvStream& AData);
  /// Sends one packet from AData's position, then OnSendPacket.
  void SendPacket(TqvStream& AData);
  TqvUdpClientConnection& Connection() { return *FConnection; }

protected:
  /// Resolves AHost and opens the datagram socket towards it; "Invalid port number" (-3)
  /// outside 1..65535.
  virtual void OpenTo(const std::string& AHost, int APort);
  virtual void BeforeDestroy() {}
  virtual int GetDefaultPort() { return 0; }
  virtual void DoReceivePacket(TqvStream& AData);
  virtual void DoSendPacket(TqvStream& AData);
  void DoChanged() override;

private:
  std::unique_ptr<TqvUdpClientConnection> FConnection;
  std::string FServer;
  int FPort = 0;
  std::string FCharSet;
  TqvNotifyEvent FOnChanged;
  TqvUdpPacketEvent FOnReceivePacket, FOnSendPacket;
  bool FStarted = false;
};

}  // namespace qv
