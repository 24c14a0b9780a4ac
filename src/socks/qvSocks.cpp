/*
 * Lets a connection reach its destination through a SOCKS 4, 4a or 5 firewall before the real
 * stream takes over. The outer stream negotiates in rounds: Write sends what MakeRequest builds
 * for the current phase, and Read collects the reply until ParseReply accepts it and sets the next
 * phase. Phases 0 to 2 are negotiation, and 3 means the firewall agreed. StreamReady then moves to
 * 4 and starts the inner stream, to which later calls are forwarded. The connection deals with the
 * outer stream throughout, so the inner stream's state has to be copied outwards after its reads
 * and writes.
 */
#include "socks/qvSocks.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/qvSysUtils.h"

namespace qv {

const char* const SqvSocks4Granted = "Request granted";
const char* const SqvSocks4Rejected = "SOCKS error: request rejected or failed";
const char* const SqvSocks4NoIdentd =
    "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the client";
const char* const SqvSocks4IdentdMismatch =
    "SOCKS error: request rejected because the client program and identd report different user-ids";
const char* const SqvSocksUnknownError = "Unknown SOCKS error occured";
const char* const SqvSocks5NoMethods = "SOCKS error: No acceptable authentication methods";
const char* const SqvSocks5AuthFailed = "SOCKS error: authentication failed";
const char* const SqvSocks5AddressTypeNotSupported = "SOCKS error: Address type not supported";

namespace {

const char* const SqvSocksFieldTooLong = "SOCKS error: %s is longer than 255 bytes";
const char* const SqvSocksRequestTooLong = "SOCKS error: the request is longer than 1024 bytes";
const char* const SqvSocksNoIPv6 = "SOCKS error: SOCKS 4 cannot connect to an IPv6 address";
const char* const SqvSocksNulByte = "SOCKS error: %s contains a zero byte";
const char* const SqvSocksEmptyHost = "SOCKS error: no destination host";

// For requests that cannot be built on this side. The fixed code tells them apart from refusals,
// which carry a code out of the firewall's reply.
[[noreturn]] void RaiseRequestError(const std::string& AMessage) {
  throw EqvSocksFirewallError(AMessage, qvErrSocksRequest);
}

// SOCKS 4 ends its texts with a zero byte. One inside the user name would end that field early,
// and the rest would be read as the start of what follows.
void CheckNoNul(const std::string& AText, const char* AWhat) {
  if (AText.find('\0') != std::string::npos) RaiseRequestError(Format(SqvSocksNulByte, std::string(AWhat)));
}

void AppendLengthPrefixed(TqvByteArray& AOut, const std::string& AText, const char* AWhat) {
  // The length has a single byte; 256 would be sent as 0 and the text taken for the next field.
  if (AText.size() > 255) RaiseRequestError(Format(SqvSocksFieldTooLong, std::string(AWhat)));
  AOut.push_back(static_cast<uint8_t>(AText.size()));
  AOut.insert(AOut.end(), AText.begin(), AText.end());
}

// High byte first, unlike the host order of most machines: port 1080 is sent as 4, 56.
void AppendPort(TqvByteArray& AOut, int APort) {
  AOut.push_back(static_cast<uint8_t>((APort >> 8) & 0xFF));
  AOut.push_back(static_cast<uint8_t>(APort & 0xFF));
}

/// The 4 bytes of an IPv4 address object, or the 16 bytes of an IPv6 one.
TqvByteArray AddressBytesOf(TqvIPAddress& AAddress) {
  const sockaddr* sa = AAddress.SockAddr();
  if (!sa) RaiseSocketError(qvErrInvalidHost);
  if (sa->sa_family == AF_INET) {
    // The address is stored in network order already, so its bytes can be copied as they lie in
    // memory.
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return TqvByteArray(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    return TqvByteArray(b, b + 16);
  }
  RaiseSocketError(qvErrInvalidFamily);
}

}  // namespace

std::string Socks4ReplyMessage(int ACode) {
  switch (ACode) {
    case 90: return SqvSocks4Granted;
    case 91: return SqvSocks4Rejected;
    case 92: return SqvSocks4NoIdentd;
    case 93: return SqvSocks4IdentdMismatch;
    default: return SqvSocksUnknownError;
  }
}

std::string Socks5ReplyMessage(int ACode) {
  switch (ACode) {
    case 0: return "Succeeded";
    case 1: return "General SOCKS server failure";
    case 2: return "SOCKS error: connection not allowed by ruleset";
    case 3: return "SOCKS error: Network unreachable";
    case 4: return "SOCKS error: Host unreachable";
    case 5: return "SOCKS error: Connection refused";
    case 6: return "SOCKS error: TTL expired";
    case 7: return "SOCKS error: Command not supported";
    case 8: return SqvSocks5AddressTypeNotSupported;
    default: return SqvSocksUnknownError;
  }
}

// ---- TqvSocksNetworkStream ----

TqvSocksNetworkStream::TqvSocksNetworkStream(std::unique_ptr<TqvNetworkStream> AInner)
    : FInner(AInner ? std::move(AInner) : std::make_unique<TqvNetworkStream>()) {
  // In SOCKS the client speaks first, so a new stream asks to write.
  RequestAction(paWrite);
}

TqvSocksNetworkStream::~TqvSocksNetworkStream() = default;

void TqvSocksNetworkStream::SetDestinationPort(int AValue) {
  if (AValue < 1 || AValue > 65535) RaiseSocketError(qvErrInvalidPort);
  FDestinationPort = AValue;
}

// Null means that the destination is a host name, not an address. The SOCKS 4a and 5 requests use
// this to choose which form to send.
std::unique_ptr<TqvIPAddress> TqvSocksNetworkStream::DestinationAddress() const {
  if (!TqvIPAddress::IsValid(FDestinationHost)) return nullptr;
  return TqvIPAddress::NewFromText(FDestinationHost);
}

// The connection sees only the outer stream. Without this copy it would miss that the inner one
// has lost the connection, reached the end or wants another action, such as a write during its
// handshake.
void TqvSocksNetworkStream::AdoptInner() {
  SetConnectionLost(FInner->ConnectionLost());
  SetEndOfStream(FInner->EndOfStream());
  RequestAction(FInner->PendingAction());
}

void TqvSocksNetworkStream::AttachConnection(TqvConnection* AConnection) {
  TqvNetworkStream::AttachConnection(AConnection);
  FInner->AttachConnection(AConnection);
}

// Only the destination and the login are taken from another SOCKS stream. The phase is not, so
// this stream negotiates for itself.
void TqvSocksNetworkStream::TakeOver(TqvNetworkStream* APrevious) {
  TqvNetworkStream::TakeOver(APrevious);
  if (auto* s = dynamic_cast<TqvSocksNetworkStream*>(APrevious)) {
    FDestinationPort = s->FDestinationPort;
    FDestinationHost = s->FDestinationHost;
    FAuthUser = s->FAuthUser;
    FAuthPassword = s->FAuthPassword;
  }
}

bool TqvSocksNetworkStream::Connect(TqvIPAddress& AAddress, int APort) {
  // A new connection knows nothing of an earlier agreement, so the negotiation starts over.
  FPhase = 0;
  return TqvNetworkStream::Connect(AAddress, APort);
}

void TqvSocksNetworkStream::Connected() {
  TqvNetworkStream::Connected();
  FInner->Connected();
}

void TqvSocksNetworkStream::CloseStream(bool ANotifyPeer) {
  TqvNetworkStream::CloseStream(ANotifyPeer);
  FInner->CloseStream(ANotifyPeer);
  // The inner stream's polite end (a TLS closing alert) needs the connection's I/O.
  if (Established()) RequestAction(FInner->PendingAction());
}

void TqvSocksNetworkStream::SocketClosing() {
  TqvNetworkStream::SocketClosing();
  FInner->SocketClosing();
}

void TqvSocksNetworkStream::StreamReady() {
  // The first call after the firewall agreed. The phase must change before StartClientSession,
  // which would otherwise reset the negotiation instead of starting the inner stream.
  if (FPhase == 3) {
    FPhase = 4;
    StartClientSession();
    // A stream without a session of its own is ready now; one with a handshake reports
    // readiness itself when it is done.
    if (PendingAction() == paNone) FInner->StreamReady();
  } else if (Established()) {
    // Later calls concern the inner stream's own session, for example the end of its handshake.
    FInner->StreamReady();
  }
}

// Does two jobs, depending on the phase: it starts the inner stream's session once the tunnel
// stands, and before that it puts the negotiation back to its beginning.
void TqvSocksNetworkStream::StartClientSession() {
  if (Established()) {
    ClearPendingAction();
    // The inner stream takes over from this one before its session starts, not after.
    FInner->TakeOver(this);
    FInner->StartClientSession();
    RequestAction(FInner->PendingAction());
    return;
  }
  FPhase = 0;
  // Remains of an interrupted attempt would otherwise be parsed as the start of the next reply, or
  // sent in place of a new request.
  FReplyBuffer.Clear();
  FRequest.Clear();
  FRequestPending = false;
  RequestAction(paWrite);
}

bool TqvSocksNetworkStream::Read(TqvStream* ADestination) {
  if (Established()) {
    ClearPendingAction();
    // The connection keeps the pending-read flag on this stream; the inner stream only reports
    // whether it holds data that a read can take without the socket (decrypted bytes).
    FInner->SetReadPending(false);
    bool r = FInner->Read(ADestination);
    SetReadPending(FInner->ReadPending());
    AdoptInner();
    return r;
  }
  TqvConnection* c = OwnerConnection();
  if (!c) RaiseSocketError(qvErrNotActive);
  // Only the missing part of the reply may be read, since any byte beyond it belongs to the inner
  // stream. In SOCKS 5 phase 2, 4 bytes are wanted first; once they announce an IPv4 address the
  // reply is 10 bytes long and 6 are still needed.
  const int64_t need = ExpectedReplySize() - FReplyBuffer.Size();
  ResetCounter();
  const int64_t savedLimit = c->ByteLimit();
  c->SetByteLimit(need < 0 ? 0 : need);
  bool r;
  try {
    // A reply may arrive in pieces, and each piece has to go behind the ones already there.
    FReplyBuffer.Seek(0, soEnd);
    r = TqvNetworkStream::Read(&FReplyBuffer);
  } catch (...) {
    // The limit belongs to the connection. If it were not put back, the few bytes allowed here
    // would go on restricting its later reads.
    c->SetByteLimit(savedLimit);
    throw;
  }
  c->SetByteLimit(savedLimit);
  // Stopped by the limit: more may be waiting (the firewall's reply and the server's first
  // bytes often come together), so the next read goes straight to the socket.
  SetReadPending(r);
  if (ConnectionLost()) return r;
  // True means the reply was complete, so the buffer is emptied for the next phase. On false the
  // bytes stay, and the clock started by Write keeps running.
  if (ParseReply(FReplyBuffer.Bytes())) {
    FReplyBuffer.Clear();
    StopReplyClock();
  }
  return r;
}

bool TqvSocksNetworkStream::Write(TqvStream* ASource) {
  if (Established()) {
    ClearPendingAction();
    bool r = FInner->Write(ASource);
    AdoptInner();
    return r;
  }
  // The request is built once and may need several calls to go out. Building it again would
  // restart it in the middle. ASource is not touched before the tunnel stands.
  if (!FRequestPending) {
    FRequest.Clear();
    FRequest.WriteBytes(MakeRequest());
    FRequest.SetPosition(0);
    FRequestPending = true;
  }
  bool r = TqvNetworkStream::Write(&FRequest);
  if (!r) return false;
  FRequestPending = false;
  FRequest.Clear();
  RequestAction(paRead);
  // The firewall's reply to this request has the time-out as a whole, however it drips.
  StartReplyClock();
  return true;
}

int TqvSocksNetworkStream::PeekAvailable(void* ABuffer, int ASize) {
  // During the negotiation nothing may be looked at in advance, so the answer is -1.
  return Established() ? FInner->PeekAvailable(ABuffer, ASize) : -1;
}

int TqvSocksNetworkStream::ReadChunkSize() {
  return Established() ? FInner->ReadChunkSize() : TqvNetworkStream::ReadChunkSize();
}

int TqvSocksNetworkStream::WriteChunkSize() {
  return Established() ? FInner->WriteChunkSize() : TqvNetworkStream::WriteChunkSize();
}

bool TqvSocksNetworkStream::LimitReached() {
  return Established() ? FInner->LimitReached() : TqvNetworkStream::LimitReached();
}

void TqvSocksNetworkStream::ResetCounter() {
  TqvNetworkStream::ResetCounter();
  if (Established()) FInner->ResetCounter();
}

void TqvSocksNetworkStream::CountBytes(int64_t ACount) {
  if (Established())
    FInner->CountBytes(ACount);
  else
    AddBytesDone(ACount);  // negotiation bytes count for the byte limit, not for progress
}

bool TqvSocksNetworkStream::ReadFrom(TqvStream*, TqvIPAddress&, int&) {
  // Datagrams are not carried here: this and WriteTo leave their arguments alone and report the
  // action as done.
  ClearPendingAction();
  return true;
}

bool TqvSocksNetworkStream::WriteTo(TqvStream*, TqvIPAddress&, int) {
  ClearPendingAction();
  return true;
}

// ---- SOCKS 4 and 4a ----

TqvByteArray TqvSocks4NetworkStream::AddressBytes() {
  CheckNoNul(DestinationHost(), "the destination host");
  if (DestinationHost().empty()) RaiseRequestError(SqvSocksEmptyHost);
  // SOCKS 4 carries IPv4 only: resolve preferring IPv4 whatever the connection prefers.
  std::string text = TqvHostResolver::Resolve(DestinationHost(), false);
  auto a = TqvIPAddress::NewFromText(text);
  // The resolver is only asked to prefer IPv4, so a host with nothing but an IPv6 address can
  // still get here.
  if (a->Family() != qvAF_INET) RaiseRequestError(SqvSocksNoIPv6);
  return AddressBytesOf(*a);
}

TqvByteArray TqvSocks4aNetworkStream::AddressBytes() {
  CheckNoNul(DestinationHost(), "the destination host");
  if (DestinationHost().empty()) RaiseRequestError(SqvSocksEmptyHost);
  // An address in text form is sent as such and needs no resolving.
  if (auto a = DestinationAddress()) {
    if (a->Family() != qvAF_INET) RaiseRequestError(SqvSocksNoIPv6);
    return AddressBytesOf(*a);
  }
  // In SOCKS 4a an address of three zeros and a last byte other than zero tells the firewall to
  // resolve the name after the user name itself.
  return TqvByteArray{0, 0, 0, 1};
}

std::string TqvSocks4aNetworkStream::TrailingName() {
  // Uses the same test as AddressBytes, so a name is sent exactly when the placeholder address is.
  return TqvIPAddress::IsValid(DestinationHost()) ? std::string() : DestinationHost();
}

// Version 4, command 1 (connect), port, address, user name and a zero byte, then a host name with
// its own zero byte if there is one. User "guest" without a host name makes 8 + 5 + 1 = 14 bytes.
TqvByteArray TqvSocks4NetworkStream::MakeRequest() {
  CheckNoNul(AuthUser(), "the user name");
  TqvByteArray r{4, 1};
  AppendPort(r, DestinationPort());
  TqvByteArray a = AddressBytes();
  r.insert(r.end(), a.begin(), a.end());
  r.insert(r.end(), AuthUser().begin(), AuthUser().end());
  r.push_back(0);
  std::string name = TrailingName();
  if (!name.empty()) {
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(0);
  }
  // The user name and the host name have no length byte in this protocol, so the limit is set on
  // the request as a whole.
  if (r.size() > 1024) RaiseRequestError(SqvSocksRequestTooLong);
  return r;
}

bool TqvSocks4NetworkStream::ParseReply(const TqvByteArray& AReply) {
  if (Phase() >= 3) return true;
  // The reply has a fixed 8 bytes and is judged only when all are there. Of these, the first two
  // decide; the port and address after them are ignored.
  if (AReply.size() < 8) {
    RequestAction(paRead);
    return false;
  }
  if (AReply[0] == 0 && AReply[1] == 90) {
    SetPhase(3);
    return true;
  }
  throw EqvSocksFirewallError(Socks4ReplyMessage(AReply[1]), AReply[1]);
}

// ---- SOCKS 5 ----

bool TqvSocks5NetworkStream::Connect(TqvIPAddress& AAddress, int APort) {
  FReplySize = 0;
  return TqvSocksNetworkStream::Connect(AAddress, APort);
}

// Tells Read how many bytes the current phase may take in all, including those already buffered.
int TqvSocks5NetworkStream::ExpectedReplySize() {
  switch (Phase()) {
    case 0:
    case 1: FReplySize = 2; break;
    case 2:
      // The header first; its address type tells the length of the rest.
      if (FReplySize < 4) FReplySize = 4;
      break;
    default: FReplySize = 0; break;
  }
  return FReplySize;
}

TqvByteArray TqvSocks5NetworkStream::MakeRequest() {
  TqvByteArray r;
  switch (Phase()) {
    case 0:
      // Offers a single method: 2, user name and password, when a user is set, otherwise 0, no
      // authentication.
      r = {5, 1, static_cast<uint8_t>(AuthUser().empty() ? 0 : 2)};
      break;
    case 1:
      // The login has a version number of its own, 1 and not 5.
      r.push_back(1);
      AppendLengthPrefixed(r, AuthUser(), "the user name");
      AppendLengthPrefixed(r, AuthPassword(), "the password");
      break;
    case 2: {
      r = {5, 1, 0};
      if (auto a = DestinationAddress()) {
        TqvByteArray b = AddressBytesOf(*a);
        // Type 1 is IPv4 and 4 is IPv6. Type 3 below is a name the firewall resolves; one of 11
        // bytes makes a request of 4 + 1 + 11 + 2 = 18 bytes.
        r.push_back(b.size() == 4 ? 1 : 4);
        r.insert(r.end(), b.begin(), b.end());
      } else {
        if (DestinationHost().empty()) RaiseRequestError(SqvSocksEmptyHost);
        r.push_back(3);
        AppendLengthPrefixed(r, DestinationHost(), "the destination host");
      }
      AppendPort(r, DestinationPort());
      break;
    }
    default: break;
  }
  // The size belongs to the reply of the previous request; the next reply is measured afresh.
  FReplySize = 0;
  return r;
}

// A break out of the switch means that bytes are missing: the end of the method asks for another
// read and returns false. A finished phase below 3 asks for a write instead, which sends the next
// request.
bool TqvSocks5NetworkStream::ParseReply(const TqvByteArray& AReply) {
  const size_t n = AReply.size();
  switch (Phase()) {
    case 0: {
      if (n < 2) break;
      if (AReply[0] == 5 && AReply[1] == 0) {
        // Without authentication phase 1 is skipped and the connect request follows at once.
        SetPhase(2);
      } else if (AReply[0] == 5 && AReply[1] == 2 && !AuthUser().empty()) {
        SetPhase(1);
      } else {
        throw EqvSocksFirewallError(SqvSocks5NoMethods, AReply[1]);
      }
      FReplySize = 0;
      RequestAction(paWrite);
      return true;
    }
    case 1: {
      if (n < 2) break;
      if (AReply[0] != 1 || AReply[1] != 0) throw EqvSocksFirewallError(SqvSocks5AuthFailed, AReply[1]);
      SetPhase(2);
      FReplySize = 0;
      RequestAction(paWrite);
      return true;
    }
    case 2: {
      // A refusal is reported as soon as its code is there (the firewall may close right after).
      if (n >= 2 && (AReply[0] != 5 || AReply[1] != 0)) {
        // A reply with a wrong version but code 0 is reported as 1, a general failure; otherwise
        // the error would read "Succeeded".
        int code = AReply[0] != 5 && AReply[1] == 0 ? 1 : AReply[1];
        throw EqvSocksFirewallError(Socks5ReplyMessage(code), code);
      }
      if (n < 4) break;
      if (AReply[3] != 1 && AReply[3] != 4) throw EqvSocksFirewallError(SqvSocks5AddressTypeNotSupported, AReply[3]);
      // The whole reply is read, so that no byte of it reaches the inner stream.
      FReplySize = AReply[3] == 1 ? 10 : 22;
      if (n < static_cast<size_t>(FReplySize)) break;
      // No further action is requested, because the negotiation is over; StreamReady takes it from
      // here.
      SetPhase(3);
      FReplySize = 0;
      return true;
    }
    default: return true;
  }
  RequestAction(paRead);
  return false;
}

}  // namespace qv
