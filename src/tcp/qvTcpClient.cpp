#include "tcp/qvTcpClient.h"

#include "net/qvWinSock2.h"
#include "platform/qvSysUtils.h"
#include "socks/qvSocks.h"

namespace qv {

const char* const SqvUnsupportedFirewallType = "Unsupported firewall type";

namespace {
constexpr uintptr_t KeepAliveTimerId = 1;
}

TqvTcpClient::TqvTcpClient(TqvComponent* AOwner) : TqvComponent(AOwner) {
  if (WSAStartup(qvWinsockVersion) != 0) {
    int e = WSAGetLastError();
    throw EqvSocketError(SocketErrorText(e), e);
  }
  FStarted = true;
  FFirewallSettings = std::make_unique<TqvFirewallSettings>();
  StoreDefaults();
}

void TqvTcpClient::StoreDefaults() {
  ApplySettings(*GetConnection());
  FKeepAlive = 0;
  FPort = GetDefaultPort();
}

void TqvTcpClient::ApplySettings(TqvTcpClientConnection& AConnection) {
  AConnection.SetLocalBinding(FLocalBinding);
  AConnection.SetBatchSize(FBatchSize);
  AConnection.SetTimeOut(FTimeOut);
  AConnection.SetBitsPerSec(FBitsPerSec);
  AConnection.SetUseIpV6(FUseIpV6);
  AConnection.SetConnectTimeOut(FConnectTimeOut);
  AConnection.SetDisableGuiProcessing(FDisableGuiProcessing);
}

TqvTcpClient::~TqvTcpClient() {
  DestroyClient();
  FOwnConnection.reset();
  FFirewallSettings.reset();
  if (FStarted) WSACleanup();
}

void TqvTcpClient::BeforeDestruction() {
  try {
    Close();
  } catch (...) {
  }
  try {
    ReleaseOwned();
  } catch (...) {
  }
}

// Runs in the base's destructor, where only this class's operations are left (the overrides of
// the descendants are gone with their parts): the transport closes politely, a protocol's
// closing command is sent only by an explicit Close or BeforeDestruction before.
void TqvTcpClient::DestroyClient() noexcept {
  if (FDestroyed) return;
  FDestroyed = true;
  try {
    Close();
  } catch (...) {
  }
  std::lock_guard<std::recursive_mutex> g(FKeepAliveLock);
  if (FKeepAliveWindow) {
    DeallocateWindow(FKeepAliveWindow);
    FKeepAliveWindow = 0;
    FKeepAliveRunning = false;
  }
}

// ---- properties ----

void TqvTcpClient::SetServer(const std::string& AValue) { Store(FServer, AValue); }
void TqvTcpClient::SetPort(int AValue) { Store(FPort, AValue); }
void TqvTcpClient::SetKeepAlive(int AValue) { Store(FKeepAlive, AValue); }
void TqvTcpClient::SetLocalBinding(const std::string& AValue) { SetConnectionSetting(FLocalBinding, AValue); }
void TqvTcpClient::SetBatchSize(int AValue) { SetConnectionSetting(FBatchSize, AValue); }
void TqvTcpClient::SetTimeOut(int AValue) { SetConnectionSetting(FTimeOut, AValue); }
void TqvTcpClient::SetBitsPerSec(int AValue) { SetConnectionSetting(FBitsPerSec, AValue); }
void TqvTcpClient::SetUseIpV6(bool AValue) { SetConnectionSetting(FUseIpV6, AValue); }
void TqvTcpClient::SetConnectTimeOut(int AValue) { SetConnectionSetting(FConnectTimeOut, AValue); }
void TqvTcpClient::SetDisableGuiProcessing(bool AValue) { SetConnectionSetting(FDisableGuiProcessing, AValue); }

void TqvTcpClient::SetFirewallSettings(const TqvFirewallSettings& AValue) { FFirewallSettings->Assign(AValue); }

void TqvTcpClient::SetProxy(TqvTcpProxy* AValue) {
  // A client cannot tunnel through itself.
  if (AValue == FProxy || static_cast<TqvTcpClient*>(AValue) == this) return;
  if (FProxy) FProxy->RemoveFreeNotification(this);
  FProxy = AValue;
  if (FProxy) FProxy->FreeNotification(this);
}

uint64_t TqvTcpClient::Deadline() { return GetConnection()->Deadline(); }

void TqvTcpClient::SetDeadline(uint64_t AValue) { GetConnection()->SetDeadline(AValue); }

TqvTcpClientConnection* TqvTcpClient::GetConnection() {
  if (TqvTcpProxy* p = Proxy()) return p->GetConnection();
  if (!FOwnConnection) FOwnConnection = std::make_unique<TqvTcpClientConnection>();
  return FOwnConnection.get();
}

bool TqvTcpClient::Active() { return GetConnection()->Active(); }

void TqvTcpClient::CheckConnected() {
  if (!Active()) RaiseSocketError(qvErrNotActive);
}

// ---- notifications ----

void TqvTcpClient::DoChanged() {
  if (FOnChanged) FOnChanged(this);
}

void TqvTcpClient::DoOpen() {
  if (FOnOpen) FOnOpen(this);
}

void TqvTcpClient::DoClose() {
  if (FOnClose) FOnClose(this);
}

void TqvTcpClient::Notification(TqvComponent* AComponent, TqvOperation AOperation) {
  TqvComponent::Notification(AComponent, AOperation);
  if (AOperation == opRemove && AComponent && AComponent == static_cast<TqvComponent*>(FProxy)) FProxy = nullptr;
}

// ---- open and close ----

void TqvTcpClient::Open() {
  if (Active()) return;
  TqvExchangeGuard busy(*this);
  try {
    InternalOpen();
    StartKeepAlive();
    DoOpen();
  } catch (...) {
    SetSkipCloseSession(true);
    try {
      StopKeepAlive();
      InternalClose(false);
    } catch (const EqvSocketError&) {
    } catch (...) {
      SetSkipCloseSession(false);
      throw;
    }
    SetSkipCloseSession(false);
    throw;
  }
}

void TqvTcpClient::Close() {
  TqvExchangeGuard busy(*this);
  StopKeepAlive();
  FKeepAliveDeferred = false;
  const bool wasActive = Active();
  InternalClose(true);
  if (wasActive) DoClose();
}

void TqvTcpClient::InternalOpen() {
  if (BatchSize() <= 0) RaiseSocketError(qvErrInvalidBatchSize);
  OpenConnection(FServer, FPort);
}

void TqvTcpClient::InternalClose(bool ANotifyPeer) {
  TqvTcpClientConnection* c = GetConnection();
  c->Abort();
  try {
    c->Close(ANotifyPeer);
  } catch (...) {
    c->Close(false);
    throw;
  }
  // A polite close that still had I/O pending leaves the socket open; the client is closed now,
  // so the connection must be too (a later Open would find it active otherwise).
  if (c->Active() || c->Socket().Handle() != INVALID_SOCKET) c->Close(false);
}

std::unique_ptr<TqvNetworkStream> TqvTcpClient::CreateNetworkStream() { return std::make_unique<TqvNetworkStream>(); }

void TqvTcpClient::OpenConnection(const std::string& AHost, int APort) {
  if (TqvTcpProxy* p = Proxy()) {
    p->OpenTunnel(AHost, APort);
    TqvTcpClientConnection* c = GetConnection();
    ApplySettings(*c);
    c->SetNetworkStream(CreateNetworkStream());
    c->StartSession();
    return;
  }
  TqvTcpClientConnection* c = GetConnection();
  ApplySettings(*c);
  if (!FFirewallSettings->Server().empty()) {
    c->SetNetworkStream(nullptr);
    c->SetNetworkStream(CreateSocksStream(CreateNetworkStream(), AHost, APort));
    std::string address = TqvHostResolver::Resolve(FFirewallSettings->Server(), FUseIpV6);
    c->Open(address, FFirewallSettings->Port());
    return;
  }
  c->SetNetworkStream(nullptr);
  c->SetNetworkStream(CreateNetworkStream());
  std::string address = TqvHostResolver::Resolve(AHost, FUseIpV6);
  c->Open(address, APort);
}

std::unique_ptr<TqvNetworkStream> TqvTcpClient::CreateSocksStream(std::unique_ptr<TqvNetworkStream> AInner,
                                                                  const std::string& AHost, int APort) {
  std::unique_ptr<TqvSocksNetworkStream> s;
  switch (FFirewallSettings->FirewallType()) {
    case ftSocks4: s = std::make_unique<TqvSocks4NetworkStream>(std::move(AInner)); break;
    case ftSocks5: s = std::make_unique<TqvSocks5NetworkStream>(std::move(AInner)); break;
    case ftSocks4a: s = std::make_unique<TqvSocks4aNetworkStream>(std::move(AInner)); break;
    default: throw EqvTcpClientError(SqvUnsupportedFirewallType, qvErrUnsupportedFirewall);
  }
  s->SetDestinationPort(APort);
  s->SetAuthUser(FFirewallSettings->UserName());
  s->SetAuthPassword(FFirewallSettings->Password());
  s->SetDestinationHost(FFirewallSettings->NeedResolveIP() ? AHost : TqvHostResolver::Resolve(AHost, UseIpV6()));
  return s;
}

// ---- exchanges and keep-alive ----

void TqvTcpClient::BeginExchange() { ++FBusyCount; }

void TqvTcpClient::EndExchange() {
  if (FBusyCount > 0) --FBusyCount;
  if (FBusyCount == 0 && FKeepAliveDeferred) {
    FKeepAliveDeferred = false;
    if (Active()) KeepAliveTick();
  }
}

void TqvTcpClient::StartKeepAlive() {
  std::lock_guard<std::recursive_mutex> g(FKeepAliveLock);
  if (FKeepAlive <= 0) return;
  if (!FKeepAliveWindow) FKeepAliveWindow = AllocateWindow([this](TqvMessage& AMessage) { WindowProc(AMessage); });
  if (!SetTimer(FKeepAliveWindow, KeepAliveTimerId, static_cast<uint32_t>(FKeepAlive))) {
    int e = WSAGetLastError() ? WSAGetLastError() : WSAEINVAL;
    throw EqvSocketError(SocketErrorText(e), e);
  }
  FKeepAliveRunning = true;
}

void TqvTcpClient::StopKeepAlive() {
  std::lock_guard<std::recursive_mutex> g(FKeepAliveLock);
  if (FKeepAliveWindow && FKeepAliveRunning) {
    KillTimer(FKeepAliveWindow, KeepAliveTimerId);
    FKeepAliveRunning = false;
  }
}

void TqvTcpClient::WindowProc(TqvMessage& AMessage) {
  if (AMessage.Msg == WM_TIMER && AMessage.WParam == KeepAliveTimerId) {
    // Never inside an exchange of this client or an operation on its connection: the tick
    // waits for the client to be idle.
    if (InExchange() || GetConnection()->Busy()) {
      FKeepAliveDeferred = true;
      return;
    }
    KeepAliveTick();
    return;
  }
  DefWindowProc(AMessage);
}

void TqvTcpClient::KeepAliveTick() {
  TqvExchangeGuard busy(*this);
  try {
    StopKeepAlive();
    SendKeepAlive();
  } catch (...) {
  }
  // A client whose connection went away meanwhile stays quiet.
  if (Active()) {
    try {
      StartKeepAlive();
    } catch (...) {
    }
  }
}

}  // namespace qv
