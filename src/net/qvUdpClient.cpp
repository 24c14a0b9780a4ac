/*
 * Sends and receives single UDP datagrams over a time-limited connection, wrapped in a component
 * with settings and events. The time-out, datagram size, rate and binding live in the connection
 * that the client owns. Opening resolves the host and prepares the socket; sending and receiving
 * then each move one datagram per call before their event fires. Both directions share the
 * stream's remote address, which decides where datagrams go and whose are accepted.
 */
#include "net/qvUdpClient.h"

#include "net/qvWinSock2.h"

namespace qv {

// ---- TqvUdpConnection ----

bool TqvUdpConnection::ReadData(TqvStream* ADestination) {
  TqvBusyGuard busy(*this);
  StartWaitClock();
  TqvNetworkStream* s = NetworkStream();
  // ReadFrom makes each sender the peer, so the expected one is saved first. When it is empty, any
  // sender is accepted and becomes the peer for later calls.
  const std::string peerIP = s->RemoteIP();
  const int peerPort = s->RemotePort();
  // Receives one datagram; true when it came from the peer (others are dropped).
  auto receive = [&]() -> bool {
    TqvMemoryStream datagram;
    TqvIPAddress6 from;
    int port = 0;
    if (!s->ReadFrom(&datagram, from, port)) return false;
    // Address and port must both match: with peer port 5000, a datagram from port 5001 of the same
    // host is dropped. The peer is put back so that later sends do not go to the stranger.
    if (!peerIP.empty() && (s->RemoteIP() != peerIP || s->RemotePort() != peerPort)) {
      s->SetPeer(peerIP, peerPort);
      return false;
    }
    if (ADestination) ADestination->WriteBuffer(datagram.Memory(), datagram.Size());
    return true;
  };
  // A write wait may have consumed the FD_READ event of a datagram still in the socket; Winsock
  // signals it again only after a receive call, so reading comes before waiting.
  if (s->ReadPending()) {
    s->SetReadPending(false);
    if (receive()) return true;
  }
  do {
    // A handler dispatched during the previous wait may have closed the connection.
    if (!Active()) RaiseSocketError(WSAENOTSOCK);
    if (WaitForSocket(TimeOut())) {
      TqvNetworkEvents ev = EnumNetworkEvents();
      if (ev.NetworkEvents & FD_READ) {
        if (ev.ErrorCode[FD_READ_BIT] != 0) RaiseSocketError(ev.ErrorCode[FD_READ_BIT]);
        if (receive()) break;
      }
    }
  } while (!s->StopRequested());
  // Also reached with nothing received, after an abort or at the byte limit; a time-out raises
  // instead.
  return true;
}

bool TqvUdpConnection::WriteData(TqvStream* ASource) {
  TqvBusyGuard busy(*this);
  StartWaitClock();
  if (!Active()) RaiseSocketError(WSAENOTSOCK);
  TqvNetworkStream* s = NetworkStream();
  auto peer = TqvIPAddress::NewFromText(s->RemoteIP());
  const int port = s->RemotePort();
  // Sending is tried first because Winsock repeats FD_WRITE only after a send would have blocked.
  if (s->WriteTo(ASource, *peer, port)) return true;
  do {
    if (WaitForSocket(TimeOut())) {
      TqvNetworkEvents ev = EnumNetworkEvents();
      if (TakeWriteWaitEvents(ev) && s->WriteTo(ASource, *peer, port)) break;
    }
  } while (!s->StopRequested());
  return true;
}

// ---- TqvUdpClient ----

TqvUdpClient::TqvUdpClient(TqvComponent* AOwner) : TqvComponent(AOwner) {
  if (WSAStartup(qvWinsockVersion) != 0) {
    int e = WSAGetLastError();
    throw EqvSocketError(SocketErrorText(e), e);
  }
  FStarted = true;
  FConnection = std::make_unique<TqvUdpClientConnection>();
  FConnection->SetNetworkStream(std::make_unique<TqvNetworkStream>());
  FConnection->SetBatchSize(8192);
  FConnection->SetTimeOut(5000);
  FConnection->SetBitsPerSec(0);
  FConnection->SetUseIpV6(false);
  FConnection->SetDisableGuiProcessing(false);
  FPort = GetDefaultPort();
}

TqvUdpClient::~TqvUdpClient() {
  try {
    BeforeDestroy();
  } catch (...) {
  }
  // Destroying the connection closes its socket, which still needs Winsock, so this precedes
  // WSACleanup.
  FConnection.reset();
  if (FStarted) WSACleanup();
}

void TqvUdpClient::SetServer(const std::string& AValue) { Store(FServer, AValue); }

void TqvUdpClient::SetPort(int AValue) { Store(FPort, AValue); }

int TqvUdpClient::DatagramSize() const { return FConnection->BatchSize(); }

void TqvUdpClient::SetDatagramSize(int AValue) {
  if (FConnection->BatchSize() == AValue) return;
  // Not checked here: a value below 1 raises "Invalid Batch Size" in the stream's ChunkSize.
  FConnection->SetBatchSize(AValue);
  Changed();
}

int TqvUdpClient::TimeOut() const { return FConnection->TimeOut(); }

void TqvUdpClient::SetTimeOut(int AValue) {
  if (FConnection->TimeOut() == AValue) return;
  FConnection->SetTimeOut(AValue);
  Changed();
}

int TqvUdpClient::BitsPerSec() const { return FConnection->BitsPerSec(); }

void TqvUdpClient::SetBitsPerSec(int AValue) {
  if (FConnection->BitsPerSec() == AValue) return;
  // At 65536, moving 8192 bytes costs a pause of 8192 * 8000 / 65536 = 1000 ms; 0 means no pause.
  FConnection->SetBitsPerSec(AValue);
  Changed();
}

bool TqvUdpClient::UseIpV6() const { return FConnection->UseIpV6(); }

void TqvUdpClient::SetUseIpV6(bool AValue) {
  if (FConnection->UseIpV6() == AValue) return;
  FConnection->SetUseIpV6(AValue);
  Changed();
}

const std::string& TqvUdpClient::LocalBinding() const { return FConnection->LocalBinding(); }

void TqvUdpClient::SetLocalBinding(const std::string& AValue) {
  if (FConnection->LocalBinding() == AValue) return;
  FConnection->SetLocalBinding(AValue);
  Changed();
}

void TqvUdpClient::SetCharSet(const std::string& AValue) { Store(FCharSet, AValue); }

bool TqvUdpClient::DisableGuiProcessing() const { return FConnection->DisableGuiProcessing(); }

void TqvUdpClient::SetDisableGuiProcessing(bool AValue) {
  if (FConnection->DisableGuiProcessing() == AValue) return;
  FConnection->SetDisableGuiProcessing(AValue);
  Changed();
}

void TqvUdpClient::Open() { OpenTo(FServer, FPort); }

void TqvUdpClient::OpenTo(const std::string& AHost, int APort) {
  // UseIpV6 is only a preference: a host with IPv4 addresses alone still resolves.
  std::string address = TqvHostResolver::Resolve(AHost, FConnection->UseIpV6());
  FConnection->OpenDatagram(address, APort);
}

void TqvUdpClient::Close() { FConnection->Close(false); }

bool TqvUdpClient::Active() const { return FConnection->Active(); }

void TqvUdpClient::ReceivePacket(TqvStream& AData) {
  // The datagram is appended at AData's position, and the stream is not rewound for the handler.
  FConnection->ReadData(&AData);
  DoReceivePacket(AData);
}

void TqvUdpClient::SendPacket(TqvStream& AData) {
  FConnection->WriteData(&AData);
  DoSendPacket(AData);
}

void TqvUdpClient::DoReceivePacket(TqvStream& AData) {
  if (FOnReceivePacket) FOnReceivePacket(this, &AData);
}

void TqvUdpClient::DoSendPacket(TqvStream& AData) {
  if (FOnSendPacket) FOnSendPacket(this, &AData);
}

void TqvUdpClient::DoChanged() {
  if (FOnChanged) FOnChanged(this);
}

}  // namespace qv
