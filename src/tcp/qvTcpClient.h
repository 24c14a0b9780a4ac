#pragma once
/// \file
/// The TCP client component at the root of every client of the library, and the proxy
/// component contract.
///
/// A client connects in one of three ways, chosen at Open: through its Proxy component (which
/// opens a tunnel on its own connection, then the client installs its own stream on it), through
/// a SOCKS firewall (FirewallSettings.Server set), or directly. The connection settings
/// (TimeOut, BatchSize, UseIpV6, ...) are the client's own: it applies them to the connection it
/// uses when it opens (through a proxy: once the tunnel stands, the proxy's connection having
/// run the tunnel's exchange with the proxy's settings), and to that connection at once when
/// one changes while the client is active. Setting them never changes the proxy or another
/// client that shares it.
///
/// Keep-alive: with KeepAlive > 0 the client's SendKeepAlive runs every KeepAlive milliseconds
/// while the client is active, from the thread's message dispatching (any wait that dispatches).
/// A tick that arrives while the client is busy (Open, Close, or an exchange bracketed by
/// BeginExchange/EndExchange, TqvExchangeGuard) is deferred and runs when the client is idle
/// again, so that a keep-alive command never lands in the middle of an exchange.

#include <memory>
#include <mutex>
#include <string>

#include "net/qvSocket.h"
#include "platform/qvClasses.h"
#include "platform/qvMessages.h"
#include "tcp/qvFirewallUtils.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Client-level and protocol-level failures (protocol refusals carry the server's reply code).
class EqvTcpClientError : public EqvSocketError {
public:
  using EqvSocketError::EqvSocketError;
};

constexpr int qvErrUnsupportedFirewall = -101;
extern const char* const SqvUnsupportedFirewallType;  ///< "Unsupported firewall type"

class TqvTcpProxy;

/// The connectable client component.
class TqvTcpClient : public TqvComponent, public TqvChangeNotifier {
public:
  explicit TqvTcpClient(TqvComponent* AOwner = nullptr);
  ~TqvTcpClient() override;

  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue);
  int Port() const { return FPort; }
  void SetPort(int AValue);
  const std::string& LocalBinding() const { return FLocalBinding; }
  void SetLocalBinding(const std::string& AValue);
  /// Bytes per socket call; default 8192.
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue);
  /// Milliseconds; default 60000.
  int TimeOut() const { return FTimeOut; }
  void SetTimeOut(int AValue);
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int AValue);
  bool UseIpV6() const { return FUseIpV6; }
  void SetUseIpV6(bool AValue);
  /// Keep-alive period in milliseconds; 0 or less = none. Applies from the next timer start.
  int KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(int AValue);
  TqvFirewallSettings& FirewallSettings() { return *FFirewallSettings; }
  /// Copies AValue into the owned settings.
  void SetFirewallSettings(const TqvFirewallSettings& AValue);
  virtual TqvTcpProxy* Proxy() const { return FProxy; }
  /// Registers for the proxy's removal (the reference is cleared when it is destroyed).
  void SetProxy(TqvTcpProxy* AValue);
  int ConnectTimeOut() const { return FConnectTimeOut; }
  void SetConnectTimeOut(int AValue);
  bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue);
  /// The tick (GetTickCount64) by which everything the client does on its connection must be
  /// done: connecting, the proxy's exchange, every reply and write. A wait that would go beyond
  /// it raises "Timeout error occured" (-1). 0 (the default): no overall limit, only TimeOut.
  uint64_t Deadline();
  void SetDeadline(uint64_t AValue);

  const TqvNotifyEvent& OnChanged() const { return FOnChanged; }
  void SetOnChanged(TqvNotifyEvent AValue) { FOnChanged = std::move(AValue); }
  const TqvNotifyEvent& OnOpen() const { return FOnOpen; }
  void SetOnOpen(TqvNotifyEvent AValue) { FOnOpen = std::move(AValue); }
  const TqvNotifyEvent& OnClose() const { return FOnClose; }
  void SetOnClose(TqvNotifyEvent AValue) { FOnClose = std::move(AValue); }

  /// Connects (nothing when already active). On failure the client is closed again and the
  /// first exception is raised.
  void Open();
  /// Closes politely; raises nothing for a closed client.
  void Close();
  bool Active();
  /// Raises "The connection to the server is not active" (-6) when not active.
  void CheckConnected();
  /// The connection that carries the client's traffic: the proxy's while Proxy is assigned,
  /// otherwise the client's own (created on first use).
  virtual TqvTcpClientConnection* GetConnection();

  /// Brackets an exchange during which keep-alive ticks are deferred (nestable).
  void BeginExchange();
  void EndExchange();
  bool InExchange() const { return FBusyCount > 0; }
  /// A keep-alive tick came while the client was busy and waits for the exchange's end.
  bool KeepAliveDeferred() const { return FKeepAliveDeferred; }
  /// RAII form of BeginExchange/EndExchange.
  class TqvExchangeGuard {
  public:
    explicit TqvExchangeGuard(TqvTcpClient& AClient) : FClient(AClient) { FClient.BeginExchange(); }
    ~TqvExchangeGuard() { FClient.EndExchange(); }
    TqvExchangeGuard(const TqvExchangeGuard&) = delete;
    TqvExchangeGuard& operator=(const TqvExchangeGuard&) = delete;

  private:
    TqvTcpClient& FClient;
  };

protected:
  /// A new plain network stream; TLS clients make a TLS stream.
  virtual std::unique_ptr<TqvNetworkStream> CreateNetworkStream();
  virtual int GetDefaultPort() { return 0; }
  /// Connects by one of the three roads.
  virtual void OpenConnection(const std::string& AHost, int APort);
  /// "Invalid Batch Size" (-4) when BatchSize < 1, else OpenConnection(Server, Port).
  virtual void InternalOpen();
  /// Aborts the connection's wait, then closes it (politely with ANotifyPeer).
  virtual void InternalClose(bool ANotifyPeer);
  /// Frees what descendants own; run after Close at destruction.
  virtual void ReleaseOwned() {}
  /// Sends a harmless command; nothing here.
  virtual void SendKeepAlive() {}
  virtual void DoOpen();
  virtual void DoClose();
  void DoChanged() override;
  void Notification(TqvComponent* AComponent, TqvOperation AOperation) override;

  /// The SOCKS stream for FirewallSettings over AInner; "Unsupported firewall type" (-101).
  std::unique_ptr<TqvNetworkStream> CreateSocksStream(std::unique_ptr<TqvNetworkStream> AInner,
                                                      const std::string& AHost, int APort);

  /// While true, a protocol client's InternalClose skips its polite session end.
  bool SkipCloseSession() const { return FSkipCloseSession; }
  void SetSkipCloseSession(bool AValue) { FSkipCloseSession = AValue; }

  void StartKeepAlive();
  void StopKeepAlive();
  void KeepAliveTick();

  /// Before its owner destroys it: Close and ReleaseOwned with every override (errors
  /// swallowed).
  void BeforeDestruction() override;

private:
  void WindowProc(TqvMessage& AMessage);
  void StoreDefaults();
  /// The destructor's sequence (Close, keep-alive window); runs once, swallows every exception.
  void DestroyClient() noexcept;
  /// Gives AConnection the client's connection settings.
  void ApplySettings(TqvTcpClientConnection& AConnection);
  /// A connection setting's setter: stores, applies to the client's own connection and to the
  /// proxy's while the client uses it, notifies.
  template <class T>
  void SetConnectionSetting(T& AField, const T& AValue) {
    StoreProperty(AField, AValue, [this] {
      if (FOwnConnection) ApplySettings(*FOwnConnection);
      if (Proxy() && Active()) ApplySettings(*GetConnection());
      Changed();
    });
  }

  std::unique_ptr<TqvTcpClientConnection> FOwnConnection;
  std::string FServer;
  int FPort = 0;
  std::string FLocalBinding;
  int FBatchSize = 8192;
  int FTimeOut = 60000;
  int FBitsPerSec = 0;
  bool FUseIpV6 = false;
  int FConnectTimeOut = 0;
  bool FDisableGuiProcessing = false;
  bool FSkipCloseSession = false;
  std::unique_ptr<TqvFirewallSettings> FFirewallSettings;
  int FKeepAlive = 0;
  TqvWindowHandle FKeepAliveWindow = 0;
  std::recursive_mutex FKeepAliveLock;
  bool FKeepAliveRunning = false;
  TqvNotifyEvent FOnChanged, FOnClose, FOnOpen;
  TqvTcpProxy* FProxy = nullptr;
  int FBusyCount = 0;
  bool FKeepAliveDeferred = false;
  bool FDestroyed = false;
  bool FStarted = false;
};

/// A TCP client that opens tunnels to other hosts for other clients (HTTP CONNECT proxy...).
class TqvTcpProxy : public TqvTcpClient {
public:
  using TqvTcpClient::TqvTcpClient;
  /// Opens a tunnel to AHost:APort on the proxy's own connection; when it returns, GetConnection
  /// is active and is a byte pipe to that host. Raises on failure.
  virtual TqvTcpClientConnection* OpenTunnel(const std::string& AHost, int APort) = 0;
  /// The same over AConnection (null: the proxy's own connection); returns the connection used.
  virtual TqvTcpClientConnection* OpenTunnelOn(TqvTcpClientConnection* AConnection, const std::string& AHost,
                                               int APort) = 0;
};

}  // namespace qv
