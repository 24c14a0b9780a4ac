/*
 * Moves bytes between streams and sockets over Winsock-style calls, and opens, waits on and closes
 * the connections around them. A connection owns its socket and its TqvNetworkStream, and the
 * stream points back to the connection for the handle, batch size, byte limit and progress. Stream
 * calls do not wait for the socket: they report that it would block, and the synchronous classes
 * then wait on a socket event, an abort event and, if allowed, the thread's messages. A stream
 * that needs I/O of its own leaves a pending action, which the TCP connection carries out. Errors
 * leave as EqvSocketError.
 */
#include "net/qvSocket.h"

#include <poll.h>

#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "util/qvTranslator.h"
#include "platform/qvStringList.h"
#include "platform/qvSysUtils.h"

namespace qv {

const char* const SqvTimeoutError = "Timeout error occured";
const char* const SqvInvalidHostAddress = "Invalid host address";
const char* const SqvInvalidPortNumber = "Invalid port number";
const char* const SqvInvalidBatchSize = "Invalid Batch Size";
const char* const SqvNetworkStreamRequired = "NetworkStream is required";
const char* const SqvConnectionNotActive = "The connection to the server is not active";
const char* const SqvInvalidAddressFamily = "Invalid address family";

// Knows this library's own codes only; an empty result tells RaiseSocketError to take the system's
// text for the code.
std::string SocketErrorMessage(int ACode) {
  switch (ACode) {
    case qvErrTimeout: return SqvTimeoutError;
    case qvErrInvalidHost: return SqvInvalidHostAddress;
    case qvErrInvalidPort: return SqvInvalidPortNumber;
    case qvErrInvalidBatchSize: return SqvInvalidBatchSize;
    case qvErrNoNetworkStream: return SqvNetworkStreamRequired;
    case qvErrNotActive: return SqvConnectionNotActive;
    case qvErrInvalidFamily: return SqvInvalidAddressFamily;
    default: return {};
  }
}

void RaiseSocketError(int ACode) {
  std::string m = SocketErrorMessage(ACode);
  if (m.empty()) m = SocketErrorText(ACode);
  throw EqvSocketError(m, ACode);
}

void RaiseSocketError(const std::string& AMessage, int ACode) { throw EqvSocketError(AMessage, ACode); }

namespace {

/// Runs a callable on scope exit.
template <class F>
class TqvFinally {
public:
  // Notes how many exceptions are in flight now, so that the destructor can tell one that started
  // later from one that was already unwinding.
  explicit TqvFinally(F AFunc) : FFunc(std::move(AFunc)), FUncaught(std::uncaught_exceptions()) {}
  /// While another exception unwinds, a failure of the clean-up is swallowed (the first error
  /// is the one reported).
  ~TqvFinally() noexcept(false) {
    // Comparing counts instead of testing for zero matters when the guard is created by clean-up
    // code that itself runs during an unwind: the clean-up's own failure is then still reported.
    if (std::uncaught_exceptions() > FUncaught) {
      try {
        FFunc();
      } catch (...) {
      }
    } else {
      FFunc();
    }
  }
  TqvFinally(const TqvFinally&) = delete;
  TqvFinally& operator=(const TqvFinally&) = delete;

private:
  F FFunc;
  int FUncaught;
};

// Reads the thread's last error, so it has to be called before any other socket call can replace
// that value.
[[noreturn]] void RaiseLastSocketError() { RaiseSocketError(WSAGetLastError()); }

// In Winsock numbering this range runs from 10050 to 10054: network down, network unreachable,
// network reset, connection aborted and connection reset.
bool IsConnectionLostCode(int ACode) { return ACode >= WSAENETDOWN && ACode <= WSAECONNRESET; }

int64_t BytesLeft(TqvStream& AStream) {
  int64_t left = AStream.Size() - AStream.Position();
  // A position beyond the end counts as nothing left, so callers need not handle a negative count.
  return left < 0 ? 0 : left;
}

/// Dispatches every waiting message of the thread, checking the time-out after each one.
void DispatchWaiting(uint64_t AStartTick, uint32_t ATimeOut) {
  auto check = [&] {
    if (ATimeOut != INFINITE && GetTickCount64() - AStartTick > ATimeOut) RaiseSocketError(qvErrTimeout);
  };
  TqvMessage m;
  while (PeekMessage(m, 0, true)) {
    DispatchMessage(m);
    // A handler may take long, so the time-out is tested between messages and not only once the
    // queue is empty.
    check();
  }
  RunMessagePumpHook();
  check();
}

}  // namespace

// ---- waits ----

bool WaitForNetworkEvent(TqvWaitable* ASocketEvent, TqvWaitable* AAbortEvent, uint64_t AStartTick, bool ANoGui,
                         uint32_t ATimeOut) {
  TqvWaitable* handles[2] = {ASocketEvent, AAbortEvent};
  // The count also fixes the result that means "messages are waiting": WAIT_OBJECT_0 + 2 with an
  // abort event, WAIT_OBJECT_0 + 1 without one.
  const int count = AAbortEvent ? 2 : 1;
  uint32_t r = MsgWaitForMultipleObjects(handles, count, ATimeOut, ANoGui ? 0 : QS_ALLEVENTS);
  if (r == WAIT_FAILED) RaiseLastSocketError();
  if (r == WAIT_TIMEOUT) RaiseSocketError(qvErrTimeout);
  if (r == WAIT_OBJECT_0 + static_cast<uint32_t>(count)) {
    if (!ANoGui) DispatchWaiting(AStartTick, ATimeOut);
    return false;
  }
  // False here means that the abort event ended the wait, and after dispatched messages the result
  // is false as well. Callers therefore loop and test their abort flag instead of taking false as
  // an error.
  return r == WAIT_OBJECT_0;
}

// ---- TqvSocket ----

TqvSocket::~TqvSocket() {
  // Unlike Close, ignores a failing close, since a destructor must not raise.
  if (FHandle != INVALID_SOCKET) {
    WsShutdown(FHandle, SD_BOTH);
    WsCloseSocket(FHandle);
  }
}

void TqvSocket::Close() {
  if (FHandle == INVALID_SOCKET) return;
  // The fields are reset before the system call, so that a close that raises still leaves this
  // object closed and the handle is not closed a second time.
  TSocket h = FHandle;
  FHandle = INVALID_SOCKET;
  FFamily = 0;
  WsShutdown(h, SD_BOTH);
  if (WsCloseSocket(h) == SOCKET_ERROR) RaiseLastSocketError();
}

void TqvSocket::Assign(TSocket AHandle, int AFamily) {
  // Does not close a handle held before; the caller does that first, as Accept and CreateSocket
  // do.
  FHandle = AHandle;
  FFamily = AFamily;
}

// ---- name resolution ----

std::string TqvHostResolver::Resolve(const std::string& AHost, bool APreferIPv6) {
  TqvHostResolver6 r(APreferIPv6);
  return r.ResolveHost(AHost);
}

std::string TqvHostResolver::GetLocalHostName() {
  char buf[256] = {};
  if (WsGetHostName(buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

namespace {

std::string AddrInfoText(const addrinfo* AInfo) {
  if (AInfo->ai_family == AF_INET)
    return TqvIPAddress::IPv4ToText(reinterpret_cast<const sockaddr_in*>(AInfo->ai_addr)->sin_addr.s_addr);
  if (AInfo->ai_family == AF_INET6)
    return TqvIPAddress::IPv6ToText(reinterpret_cast<const sockaddr_in6*>(AInfo->ai_addr)->sin6_addr.s6_addr);
  return {};
}

// Owns a lookup result, so that the list is released on each way out of a resolver method, returns
// from within a loop and exceptions included.
struct TqvAddrInfoList {
  addrinfo* Info = nullptr;
  ~TqvAddrInfoList() { WsFreeAddrInfo(Info); }
};

void LookUp(const std::string& AHost, int AOsFamily, TqvAddrInfoList& AList) {
  // Text that is neither a host name nor a literal is refused before the resolver sees it. An
  // empty name skips the test and goes to the lookup as it is.
  if (!AHost.empty() && !IsValidHostName(AHost) && !TqvIPAddress::IsValid(AHost)) RaiseSocketError(qvErrInvalidHost);
  addrinfo hints{};
  hints.ai_family = AOsFamily;
  // One entry per address (the lookup otherwise repeats each address per socket type).
  hints.ai_socktype = SOCK_STREAM;
  int r = WsGetAddrInfo(AHost.c_str(), nullptr, &hints, &AList.Info);
  if (r != 0) RaiseSocketError(r);
}

/// A lookup of IPv4 addresses that runs in the background while the caller's thread dispatches
/// its messages; bounded by ATimeOut milliseconds.
struct TqvAsyncLookup {
  // Request points at Name and Hints, and the background lookup reads them until it ends. All
  // three therefore share one heap object that must outlive the request.
  std::string Name;
  addrinfo Hints{};
  gaicb Request{};
};

std::mutex& AbandonedLock() {
  static std::mutex m;
  return m;
}
std::vector<TqvAsyncLookup*>& Abandoned() {
  // Allocated once and not destroyed at program exit, since lookups still running may be listed in
  // it.
  static auto* v = new std::vector<TqvAsyncLookup*>();
  return *v;
}

void ReapAbandoned() {
  std::lock_guard<std::mutex> g(AbandonedLock());
  auto& v = Abandoned();
  for (auto it = v.begin(); it != v.end();) {
    // A request in progress still belongs to the resolver and stays in the list; a finished one is
    // freed together with a result that nobody collected.
    if (::gai_error(&(*it)->Request) != EAI_INPROGRESS) {
      if ((*it)->Request.ar_result) ::freeaddrinfo((*it)->Request.ar_result);
      delete *it;
      it = v.erase(it);
    } else {
      ++it;
    }
  }
}

void LookUp4(const std::string& AHost, TqvAddrInfoList& AList) {
  if (!AHost.empty() && !IsValidHostName(AHost) && !TqvIPAddress::IsValid(AHost)) RaiseSocketError(qvErrInvalidHost);
  constexpr uint32_t timeOut = 5000;
  // Abandoned lookups are cleared away only here, when the next IPv4 lookup starts.
  ReapAbandoned();
  auto* l = new TqvAsyncLookup();
  l->Name = AHost;
  l->Hints.ai_family = AF_INET;
  l->Hints.ai_socktype = SOCK_STREAM;
  // Taken after Name has its final value, because an assignment to the string could move its
  // characters.
  l->Request.ar_name = l->Name.c_str();
  l->Request.ar_request = &l->Hints;
  gaicb* list[1] = {&l->Request};
  sigevent sev{};
  // No notification is asked for; the loop below finds the end of the lookup by asking gai_error.
  sev.sigev_notify = SIGEV_NONE;
  int r = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev);
  if (r != 0) {
    delete l;
    RaiseSocketError(GaiToWinsock(r));
  }
  // Nothing signals this event. It only gives the wait below a handle, so that each round sleeps
  // up to 10 ms or until a message arrives.
  TqvEvent never;
  const uint64_t start = GetTickCount64();
  int e;
  while ((e = ::gai_error(&l->Request)) == EAI_INPROGRESS) {
    try {
      if (GetTickCount64() - start > timeOut) RaiseSocketError(qvErrTimeout);
      TqvWaitable* h[1] = {&never};
      if (MsgWaitForMultipleObjects(h, 1, 10, QS_ALLEVENTS) == WAIT_OBJECT_0 + 1) DispatchWaiting(start, timeOut);
    } catch (...) {
      // A lookup that cannot be cancelled is still using its memory, so it is parked for
      // ReapAbandoned instead of being deleted. In the other case the request is over, and its
      // result and the request itself are freed here. A time-out and an exception from a
      // dispatched handler both come this way.
      if (::gai_cancel(&l->Request) == EAI_NOTCANCELED) {
        std::lock_guard<std::mutex> g(AbandonedLock());
        Abandoned().push_back(l);
      } else {
        if (l->Request.ar_result) ::freeaddrinfo(l->Request.ar_result);
        delete l;
      }
      throw;
    }
  }
  // The result list passes to AList before the request goes; from here on AList's destructor is
  // responsible for it.
  AList.Info = l->Request.ar_result;
  delete l;
  if (e != 0) {
    WsFreeAddrInfo(AList.Info);
    // Cleared so that AList's destructor does not free the same list again.
    AList.Info = nullptr;
    RaiseSocketError(GaiToWinsock(e));
  }
}

}  // namespace

std::string TqvHostResolver4::ResolveHost(const std::string& AHost) {
  TqvIPAddress4 a;
  // A literal comes back exactly as it was given, without a lookup.
  if (!AHost.empty() && a.Parse(AHost)) return AHost;
  TqvAddrInfoList l;
  LookUp4(AHost, l);
  for (addrinfo* p = l.Info; p; p = p->ai_next)
    if (p->ai_family == AF_INET) return AddrInfoText(p);
  return {};
}

void TqvHostResolver4::ResolveHostList(const std::string& AHost, TqvStringList& AList) {
  AList.Clear();
  TqvAddrInfoList l;
  LookUp4(AHost, l);
  for (addrinfo* p = l.Info; p; p = p->ai_next)
    if (p->ai_family == AF_INET) AList.Add(AddrInfoText(p));
}

std::string TqvHostResolver6::ResolveHost(const std::string& AHost) {
  if (TqvIPAddress::IsValid(AHost)) return AHost;
  TqvAddrInfoList l;
  LookUp(AHost, AF_UNSPEC, l);
  // The preference picks among the results and does not narrow the lookup: with IPv6 wanted and
  // only IPv4 addresses found, the first entry is returned below.
  const int want = FPreferIPv6 ? AF_INET6 : AF_INET;
  for (addrinfo* p = l.Info; p; p = p->ai_next)
    if (p->ai_family == want) return AddrInfoText(p);
  if (l.Info && (l.Info->ai_family == AF_INET || l.Info->ai_family == AF_INET6)) return AddrInfoText(l.Info);
  return {};
}

void TqvHostResolver6::ResolveHostList(const std::string& AHost, TqvStringList& AList) {
  AList.Clear();
  TqvAddrInfoList l;
  LookUp(AHost, AF_UNSPEC, l);
  for (addrinfo* p = l.Info; p; p = p->ai_next)
    if (p->ai_family == AF_INET6 || p->ai_family == AF_INET) AList.Add(AddrInfoText(p));
}

bool IsValidHostName(std::string_view AName) {
  // One final dot marks a fully qualified name and does not count towards the 253 characters.
  if (!AName.empty() && AName.back() == '.') AName.remove_suffix(1);
  if (AName.empty() || AName.size() > 253) return false;
  size_t label = 0;
  for (char ch : AName) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      // An empty label, as in "a..b" or ".a", is refused.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // Letters, digits, "-" and "_" (found in real names), and the bytes of a name in UTF-8.
    if (!(AsciiIsAlnum(ch) || c == '-' || c == '_' || c >= 0x80)) return false;
    // Counts bytes, not characters: a letter that takes two bytes in UTF-8 uses two of the 63.
    if (++label > 63) return false;
  }
  return true;
}

// ---- TqvNetworkStream ----

TqvNetworkStream::TqvNetworkStream() : FThrottleEvent(std::make_unique<TqvEvent>()) {}

TqvNetworkStream::~TqvNetworkStream() = default;

TSocket TqvNetworkStream::SocketHandle() const {
  // The stream keeps no handle of its own, so it follows the connection when Accept or
  // CreateSocket puts another socket in place.
  return FOwnerConnection ? FOwnerConnection->Socket().Handle() : INVALID_SOCKET;
}

int TqvNetworkStream::ChunkSize() {
  if (!FOwnerConnection) RaiseSocketError(qvErrNotActive);
  const int batch = FOwnerConnection->BatchSize();
  if (batch < 1) RaiseSocketError(qvErrInvalidBatchSize);
  const int64_t limit = FOwnerConnection->ByteLimit();
  // The last piece is cut to fit the limit: with a limit of 1000, 900 bytes done and a batch of
  // 512 the result is 100. Exactly at the limit it is 0, which the transfer methods take as
  // nothing to do. A negative limit means there is none.
  if (limit >= 0 && FBytesDone <= limit && limit - FBytesDone < batch) return static_cast<int>(limit - FBytesDone);
  return batch;
}

void TqvNetworkStream::AttachConnection(TqvConnection* AConnection) { FOwnerConnection = AConnection; }

void TqvNetworkStream::TakeOver(TqvNetworkStream* APrevious) {
  if (!APrevious) return;
  FRemoteIP = APrevious->FRemoteIP;
  FRemotePort = APrevious->FRemotePort;
  FLocalIP = APrevious->FLocalIP;
  FLocalPort = APrevious->FLocalPort;
  // The socket has already announced this data to the previous stream, so the new one must inherit
  // the flag or it could wait for an announcement that does not come again.
  FReadPending = APrevious->FReadPending;
}

bool TqvNetworkStream::Connect(TqvIPAddress& AAddress, int APort) {
  FConnectionLost = false;
  ClearPendingAction();
  // Runs before the connect call, so a pending action that a descendant requests here is still
  // there when Open runs pending actions after the connection stands.
  StartClientSession();
  AAddress.AssignPort(APort);
  int r = WsConnect(SocketHandle(), AAddress.SockAddr(), static_cast<socklen_t>(AAddress.SockAddrLength()));
  // Would-block is the normal answer of a connect that is under way: the method returns false and
  // Open waits for FD_CONNECT. True means connected at once.
  if (r == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) RaiseLastSocketError();
  SetPeer(AAddress.ToText(), AAddress.Port());
  return r == 0;
}

void TqvNetworkStream::Connected() { ReadLocalAddress(); }

bool TqvNetworkStream::Bind(TqvIPAddress& AAddress, int APort) {
  AAddress.AssignPort(APort);
  if (WsBind(SocketHandle(), AAddress.SockAddr(), static_cast<socklen_t>(AAddress.SockAddrLength())) == SOCKET_ERROR)
    RaiseLastSocketError();
  return true;
}

void TqvNetworkStream::BindRange(TqvIPAddress& AAddress, int AFirstPort, int ALastPort) {
  if (AFirstPort < 1 || ALastPort < AFirstPort || ALastPort > 65535) RaiseSocketError(qvErrInvalidPort);
  for (int p = AFirstPort; p <= ALastPort; ++p) {
    AAddress.AssignPort(p);
    if (WsBind(SocketHandle(), AAddress.SockAddr(), static_cast<socklen_t>(AAddress.SockAddrLength())) == 0) return;
    int e = WSAGetLastError();
    // With the range 5000 to 5002 and 5000 in use, 5001 is tried next. Only a port that is taken
    // or forbidden moves the search on, and at the last port that error is raised too.
    if ((e == WSAEADDRINUSE || e == WSAEACCES) && p < ALastPort) continue;
    RaiseSocketError(e);
  }
}

void TqvNetworkStream::EnableBroadcast() {
  if (!FOwnerConnection) RaiseSocketError(qvErrNotActive);
  // IPv6 has no broadcast, so the request is refused before the option is set.
  if (FOwnerConnection->Socket().Family() == qvAF_INET6) RaiseSocketError(qvErrInvalidFamily);
  int one = 1;
  if (WsSetSockOpt(SocketHandle(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == SOCKET_ERROR) RaiseLastSocketError();
}

void TqvNetworkStream::Listen() {
  FConnectionLost = false;
  ClearPendingAction();
  TSocket s = SocketHandle();
  if (WsSetNonBlocking(s, true) == SOCKET_ERROR) RaiseLastSocketError();
  // A backlog of 1 is enough, since Accept takes one connection and then closes the listening
  // socket.
  if (WsListen(s, 1) == SOCKET_ERROR) RaiseLastSocketError();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The port is read back from the socket because a bind to port 0 lets the system choose it.
  if (WsGetSockName(s, reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) RaiseLastSocketError();
  TqvIPAddress6 a;
  a.AssignSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  FLocalPort = a.Port();
  if (FOwnerConnection) FOwnerConnection->SetLocalPort(FLocalPort);
}

void TqvNetworkStream::Accept() {
  FConnectionLost = false;
  ClearPendingAction();
  StartServerSession();
  if (!FOwnerConnection) RaiseSocketError(qvErrNotActive);
  TqvSocket& sock = FOwnerConnection->Socket();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  TSocket h = WsAccept(sock.Handle(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (h == INVALID_SOCKET) RaiseLastSocketError();
  // The listening socket is not needed any more once the connection is taken.
  const int family = sock.Family();
  // The listening handle is closed before Assign overwrites it; afterwards nothing would refer to
  // it. The event selection made for that handle does not come from this method for the new one.
  WsCloseSocket(sock.Handle());
  sock.Assign(h, family);
  TqvIPAddress6 a;
  a.AssignSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  SetPeer(a.ToText(), a.Port());
}

void TqvNetworkStream::Accepted() { ReadLocalAddress(); }

void TqvNetworkStream::CloseStream(bool) { ClearPendingAction(); }

void TqvNetworkStream::SocketClosing() {}

void TqvNetworkStream::StreamReady() {
  if (FOwnerConnection) FOwnerConnection->DoReady();
}

bool TqvNetworkStream::Read(TqvStream* ADestination) {
  // The result tells why the reading stopped: false means that the socket ran dry, true covers the
  // end of the stream, a limit, an abort and a full piece. ReadStep relies on this difference.
  ClearPendingAction();
  FEndOfStream = false;
  if (!ADestination) return true;
  bool result = true;
  // The stream's read buffer, kept from read to read and never zeroed: a large BatchSize costs
  // no allocation and no clearing per read. It is taken out for the length of this call, so
  // that a read nested in a wait of this one (a handler dispatched while throttling) uses a
  // buffer of its own.
  struct TBuffer {
    TqvNetworkStream& Stream;
    std::unique_ptr<uint8_t[]> Data;
    size_t Size;
    explicit TBuffer(TqvNetworkStream& AStream)
        : Stream(AStream), Data(std::move(AStream.FReadBuffer)), Size(std::exchange(AStream.FReadBufferSize, 0)) {}
    ~TBuffer() {
      // Puts this call's buffer back for the next read; a buffer that a nested read left in the
      // stream meanwhile is released by the assignment.
      Stream.FReadBuffer = std::move(Data);
      Stream.FReadBufferSize = Size;
    }
    uint8_t* Room(size_t ACount) {
      if (Size < ACount) {
        // Old contents are not carried over, which is fine because each piece has been written to
        // the destination before more room is asked for.
        Data = std::make_unique_for_overwrite<uint8_t[]>(ACount);
        Size = ACount;
      }
      return Data.get();
    }
  } buf(*this);
  int r;
  // One call takes a bounded piece: a peer that sends without end cannot make it read for
  // ever, and the caller checks its limits before more is read (the rest stays in the
  // socket, which reports it readable again).
  int64_t taken = 0;
  do {
    int n = ReadChunkSize();
    if (n <= 0) break;
    // The larger of the two bounds applies, so a batch above MaxReadPiece still gets one full
    // receive. With nothing taken yet the test cannot hold.
    if (taken >= std::max<int64_t>(MaxReadPiece, n)) break;
    uint8_t* room = buf.Room(static_cast<size_t>(n));
    r = ReceiveBuffer(room, n);
    if (r == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) {
        if (IsConnectionLostCode(e)) FConnectionLost = true;
        RaiseSocketError(e);
      }
      result = false;
      break;
    }
    if (r > 0) {
      ADestination->WriteBuffer(room, r);
      taken += r;
      CountBytes(r);
    } else {
      // Zero bytes from a stream socket mean the peer has closed its side in an orderly way. That
      // is recorded as the end and raises no error.
      FConnectionLost = true;
      FEndOfStream = true;
      break;
    }
  } while (r > 0 && !StopRequested());
  return result;
}

bool TqvNetworkStream::Write(TqvStream* ASource) {
  ClearPendingAction();
  if (!ASource || BytesLeft(*ASource) == 0) return true;
  // A negative count stands for all that is left in the source.
  return WriteCount(ASource, -1);
}

bool TqvNetworkStream::WriteCount(TqvStream* ASource, int64_t ACount) {
  ClearPendingAction();
  if (ACount == 0 || !ASource) return true;
  const int64_t left = BytesLeft(*ASource);
  if (left == 0) return true;
  if (ACount < 0 || ACount > left) ACount = left;
  int chunk = WriteChunkSize();
  if (chunk <= 0) return true;
  // A memory stream is sent from its own block; any other source through one buffer.
  auto* memory = dynamic_cast<TqvMemoryStream*>(ASource);
  std::vector<uint8_t> buf;
  if (!memory) buf.resize(static_cast<size_t>(chunk));
  int64_t sent = 0;
  do {
    int n = WriteChunkSize();
    if (n <= 0) break;
    if (static_cast<int64_t>(n) > ACount - sent) n = static_cast<int>(ACount - sent);
    const uint8_t* p;
    if (memory) {
      // The address is taken before the position moves. Advancing the position here makes both
      // branches look alike to the code below, which seeks back over whatever was not sent.
      p = memory->Memory() + memory->Position();
      memory->Seek(n, soCurrent);
    } else {
      if (buf.size() < static_cast<size_t>(n)) buf.resize(static_cast<size_t>(n));
      n = static_cast<int>(ASource->Read(buf.data(), n));
      p = buf.data();
    }
    if (n <= 0) break;
    int r = SendBuffer(p, n);
    if (r == SOCKET_ERROR) {
      int e = WSAGetLastError();
      // The source goes back to the first unsent byte, so after a false result a later call with
      // the same source resumes there. The error code is saved first because the seek could change
      // it.
      ASource->Seek(-n, soCurrent);
      if (e == WSAEWOULDBLOCK) return false;
      if (IsConnectionLostCode(e)) FConnectionLost = true;
      RaiseSocketError(e);
    }
    sent += r;
    // A partial send is normal: if 600 of 1000 bytes are accepted, the source moves back 400 and
    // the next round offers them again.
    if (r < n) ASource->Seek(-(n - r), soCurrent);
    CountBytes(r);
  } while (sent < ACount && !StopRequested());
  // True is also returned when an abort or the byte limit ended the loop early; the source's
  // position then shows how much went out.
  return true;
}

bool TqvNetworkStream::ReadFrom(TqvStream* ADestination, TqvIPAddress& AAddress, int& APort) {
  ClearPendingAction();
  if (!ADestination) return true;
  int n = ReadChunkSize();
  if (n <= 0) return true;
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  // One call takes one datagram, and the part that does not fit into the n bytes offered is lost,
  // as usual for datagram sockets.
  int r = ThrottledRecvFrom(buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (r == SOCKET_ERROR) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) RaiseSocketError(e);
    // Nothing was received: the peer stays as it is.
    return false;
  }
  // An empty datagram is valid: nothing is written, but its sender is still recorded below and the
  // stream is not treated as ended.
  if (r > 0) {
    ADestination->WriteBuffer(buf.data(), r);
    CountBytes(r);
  }
  ReadLocalAddress();
  AAddress.AssignSockAddr(reinterpret_cast<sockaddr*>(&from), fromLen);
  SetPeer(AAddress.ToText(), AAddress.Port());
  APort = FRemotePort;
  return true;
}

bool TqvNetworkStream::WriteTo(TqvStream* ASource, TqvIPAddress& AAddress, int APort) {
  ClearPendingAction();
  if (!ASource) return true;
  const int64_t left = BytesLeft(*ASource);
  if (left == 0) return true;
  int n = WriteChunkSize();
  if (n <= 0) return true;
  AAddress.AssignPort(APort);
  if (static_cast<int64_t>(n) > left) n = static_cast<int>(left);
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  // The source may deliver fewer bytes than asked, so n becomes the real size of the datagram.
  n = static_cast<int>(ASource->Read(buf.data(), n));
  int r = ThrottledSendTo(buf.data(), n, 0, AAddress.SockAddr(), static_cast<socklen_t>(AAddress.SockAddrLength()));
  if (r == SOCKET_ERROR) {
    int e = WSAGetLastError();
    ASource->Seek(-n, soCurrent);
    if (e == WSAEWOULDBLOCK) return false;
    RaiseSocketError(e);
  }
  if (r < n) ASource->Seek(-(n - r), soCurrent);
  CountBytes(r);
  ReadLocalAddress();
  SetPeer(AAddress.ToText(), AAddress.Port());
  return true;
}

void TqvNetworkStream::StartReplyClock() {
  auto* c = dynamic_cast<TqvSyncConnection*>(FOwnerConnection);
  // A deadline set by someone else is left alone; one that this stream set itself is renewed from
  // now. Without a positive time-out no clock is started.
  if (!c || (c->ReplyDeadline() != 0 && !FOwnReplyClock) || c->TimeOut() <= 0) return;
  c->SetReplyDeadline(GetTickCount64() + static_cast<uint64_t>(c->TimeOut()));
  FOwnReplyClock = true;
}

void TqvNetworkStream::StopReplyClock() {
  // Only a clock started by StartReplyClock is removed, so a deadline set by a caller stays in
  // force.
  if (!FOwnReplyClock) return;
  FOwnReplyClock = false;
  if (FOwnerConnection) FOwnerConnection->SetReplyDeadline(0);
}

int TqvNetworkStream::PeekAvailable(void* ABuffer, int ASize) {
  if (ASize <= 0) return 0;
  // A stream without a socket of its own (one that overrides ReceiveBuffer) cannot look ahead.
  if (SocketHandle() == INVALID_SOCKET) return -1;
  // The peeked bytes stay in the socket for the next real read. A result of 0 means that no data
  // can be seen, whether none has arrived or the peer has closed; -1 means that this stream cannot
  // look ahead.
  const int r = WsRecv(SocketHandle(), ABuffer, ASize, MSG_PEEK | MSG_DONTWAIT);
  if (r == SOCKET_ERROR) {
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return 0;
    if (e == WSAENOTSOCK) return -1;
    if (IsConnectionLostCode(e)) FConnectionLost = true;
    RaiseSocketError(e);
  }
  return r;
}

int TqvNetworkStream::ReceiveBuffer(void* ABuffer, int ASize) { return ThrottledRecv(ABuffer, ASize, 0); }

int TqvNetworkStream::SendBuffer(const void* ABuffer, int ALength) { return ThrottledSend(ABuffer, ALength, 0); }

int TqvNetworkStream::ReadChunkSize() { return ChunkSize(); }

int TqvNetworkStream::WriteChunkSize() { return ChunkSize(); }

bool TqvNetworkStream::LimitReached() {
  if (!FOwnerConnection) return false;
  const int64_t limit = FOwnerConnection->ByteLimit();
  // Zero is a real limit and is reached at once; a negative value switches the limit off.
  return limit >= 0 && FBytesDone >= limit;
}

void TqvNetworkStream::ResetCounter() { FBytesDone = 0; }

void TqvNetworkStream::CountBytes(int64_t ACount) {
  // Feeds two separate counts: this one is measured against the byte limit, the connection's is
  // reported as progress.
  FBytesDone += ACount;
  if (FOwnerConnection) FOwnerConnection->UpdateProgress(ACount);
}

void TqvNetworkStream::StartClientSession() {}

void TqvNetworkStream::StartServerSession() {}

void TqvNetworkStream::RequestAction(TqvPendingAction AAction) {
  // The first request wins; another one is ignored until ClearPendingAction has run.
  if (FPendingAction == paNone) FPendingAction = AAction;
}

bool TqvNetworkStream::StopRequested() {
  return (FOwnerConnection && FOwnerConnection->AbortRequested()) || LimitReached();
}

void TqvNetworkStream::SetPeer(const std::string& AAddress, int APort) {
  FRemoteIP = AAddress;
  FRemotePort = APort;
  if (FOwnerConnection) {
    FOwnerConnection->SetRemoteIP(AAddress);
    FOwnerConnection->SetRemotePort(APort);
  }
}

void TqvNetworkStream::SetLocal(const std::string& AAddress, int APort) {
  FLocalIP = AAddress;
  FLocalPort = APort;
  if (FOwnerConnection) {
    FOwnerConnection->SetLocalIP(AAddress);
    FOwnerConnection->SetLocalPort(APort);
  }
}

void TqvNetworkStream::ReadLocalAddress() {
  // Does nothing before the connection is active, which is why Open calls SetActive before
  // Connected.
  if (!FOwnerConnection || !FOwnerConnection->Active()) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (WsGetSockName(SocketHandle(), reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) RaiseLastSocketError();
  TqvIPAddress6 a;
  a.AssignSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  SetLocal(a.ToText(), a.Port());
}

void TqvNetworkStream::Throttle(int64_t ACount) {
  if (!FOwnerConnection || FOwnerConnection->BitsPerSec() <= 0 || ACount <= 0) return;
  const int64_t ms = ThrottleDelay(ACount, FOwnerConnection->BitsPerSec());
  // Callers read the last error after the throttled call returns, and the waits and handlers below
  // may change it. It is therefore saved here and restored at the end.
  const int saved = WSAGetLastError();
  const bool noGui = FOwnerConnection->DisableGuiProcessing();
  const uint64_t start = GetTickCount64();
  for (;;) {
    const int64_t elapsed = static_cast<int64_t>(GetTickCount64() - start);
    if (elapsed >= ms) break;
    // Recomputed in each round, so that time spent in dispatched messages counts as part of the
    // delay. The cap keeps the value within the wait's 32-bit range.
    const int64_t rest = std::min<int64_t>(ms - elapsed, 0x7FFFFFFF);
    TqvWaitable* h[1] = {FThrottleEvent.get()};
    uint32_t r = MsgWaitForMultipleObjects(h, 1, static_cast<uint32_t>(rest), noGui ? 0 : QS_ALLEVENTS);
    if (r != WAIT_OBJECT_0 + 1) break;  // time is up, signalled, or the wait failed: no spinning
    TqvMessage m;
    while (static_cast<int64_t>(GetTickCount64() - start) <= ms && PeekMessage(m, 0, true)) DispatchMessage(m);
    RunMessagePumpHook();
  }
  WSASetLastError(saved);
}

int64_t TqvNetworkStream::ThrottleDelay(int64_t ACount, int ABitsPerSec) {
  if (ABitsPerSec <= 0 || ACount <= 0) return 0;
  // Bytes to bits, then seconds to milliseconds: 1000 bytes at 8000 bits per second give 1000 * 8
  // * 1000 / 8000 = 1000 ms.
  return ACount * 8 * 1000 / ABitsPerSec;
}

int TqvNetworkStream::CarrierSend(const void* ABuffer, int ALength) {
  return WsSend(SocketHandle(), ABuffer, ALength, 0);
}

int TqvNetworkStream::CarrierReceive(void* ABuffer, int ASize) { return WsRecv(SocketHandle(), ABuffer, ASize, 0); }

int TqvNetworkStream::ThrottledRecv(void* ABuffer, int ASize, int AFlags) {
  TqvNetworkStream* carrier = FOwnerConnection ? FOwnerConnection->Carrier() : nullptr;
  // With a carrier set, the bytes travel through that stream instead of straight through the
  // socket. The comparison with this keeps a carrier from calling itself when it uses this method.
  int r = carrier && carrier != this ? carrier->CarrierReceive(ABuffer, ASize) : WsRecv(SocketHandle(), ABuffer, ASize, AFlags);
  Throttle(ASize);
  return r;
}

int TqvNetworkStream::ThrottledRecvFrom(void* ABuffer, int ASize, int AFlags, sockaddr* AFrom, socklen_t* AFromLength) {
  int r = WsRecvFrom(SocketHandle(), ABuffer, ASize, AFlags, AFrom, AFromLength);
  Throttle(ASize);
  return r;
}

int TqvNetworkStream::ThrottledSend(const void* ABuffer, int ALength, int AFlags) {
  TqvNetworkStream* carrier = FOwnerConnection ? FOwnerConnection->Carrier() : nullptr;
  // The same routing as in ThrottledRecv, so both directions pass through the carrier.
  int r = carrier && carrier != this ? carrier->CarrierSend(ABuffer, ALength) : WsSend(SocketHandle(), ABuffer, ALength, AFlags);
  Throttle(ALength);
  return r;
}

int TqvNetworkStream::ThrottledSendTo(const void* ABuffer, int ALength, int AFlags, const sockaddr* ATo,
                                      socklen_t AToLength) {
  int r = WsSendTo(SocketHandle(), ABuffer, ALength, AFlags, ATo, AToLength);
  Throttle(ALength);
  return r;
}

// ---- TqvConnection ----

TqvConnection::TqvConnection() = default;

TqvConnection::~TqvConnection() { DestroyConnection(); }

void TqvConnection::DestroyConnection() noexcept {
  // Runs once. TqvSyncConnection's destructor calls it while its events still exist, and the call
  // from the base destructor then returns here.
  if (FDestroyed) return;
  FDestroyed = true;
  try {
    Close(false);
  } catch (...) {
  }
  // Each step has its own try block, so a failure in one does not keep the following ones from
  // releasing what they own.
  try {
    CloseSocket();
  } catch (...) {
  }
  try {
    TqvConnection::ReleaseResources();
  } catch (...) {
  }
}

TqvNetworkStream* TqvConnection::NetworkStream() const {
  if (!FNetworkStream) RaiseSocketError(qvErrNoNetworkStream);
  return FNetworkStream.get();
}

void TqvConnection::SetNetworkStream(std::unique_ptr<TqvNetworkStream> AStream) {
  // Setting the stream that is already in place would leave two owners of one object; the
  // parameter lets go so that it is not destroyed on return.
  if (AStream.get() == FNetworkStream.get()) {
    (void)AStream.release();
    return;
  }
  // The old stream must still exist here, as its addresses and read flag are copied; the
  // assignment below destroys it.
  if (AStream && FNetworkStream) AStream->TakeOver(FNetworkStream.get());
  FNetworkStream = std::move(AStream);
  if (FNetworkStream) FNetworkStream->AttachConnection(this);
}

std::unique_ptr<TqvNetworkStream> TqvConnection::TakeNetworkStream() {
  // I/O that the stream still wanted is dropped, because it was meant to run on this connection.
  if (FNetworkStream) FNetworkStream->ClearPendingAction();
  return std::move(FNetworkStream);
}

void TqvConnection::SetCarrier(std::unique_ptr<TqvNetworkStream> ACarrier) {
  FCarrier = std::move(ACarrier);
  if (FCarrier) FCarrier->AttachConnection(this);
}

bool TqvConnection::ShouldClose() { return FNetworkStream && FNetworkStream->ConnectionLost(); }

void TqvConnection::ReleaseResources() {
  // A failing close is ignored so that the stream and the carrier are released all the same.
  try {
    FSocket.Close();
  } catch (const EqvSocketError&) {
  }
  FNetworkStream.reset();
  FCarrier.reset();
}

void TqvConnection::NotifyProgress(int64_t ADone, int64_t ATotal) {
  if (FProgressHandler) FProgressHandler(this, ADone, ATotal);
}

void TqvConnection::DoReady() {
  if (FReadyHandler) FReadyHandler(this);
}

void TqvConnection::SetActive(bool AValue) { FActive = AValue; }

void TqvConnection::Close(bool ANotifyPeer) {
  TqvBusyGuard busy(*this);
  TqvPendingAction action = paNone;
  TqvFinally fin([&] {
    // The socket stays open only in a close that notifies the peer and leaves the stream still
    // wanting I/O; CreateSocket closes such a leftover. If ShutdownStream raises, action is still
    // paNone and the socket is closed.
    if (!ANotifyPeer || action == paNone) CloseSocket();
  });
  ShutdownStream(ANotifyPeer);
  // Read after the shutdown has run the pending actions, so it shows what is left over and not
  // what was first asked for.
  if (FActive && FNetworkStream) action = FNetworkStream->PendingAction();
}

void TqvConnection::ShutdownStream(bool ANotifyPeer) {
  if (!FActive || !FNetworkStream) return;
  FNetworkStream->CloseStream(ANotifyPeer);
  if (ANotifyPeer) RunPendingAction();
}

// The base class has no way to read or write; TqvTcpConnection supplies the I/O.
void TqvConnection::RunPendingAction() {}

void TqvConnection::Abort() { FAbortRequested = true; }

void TqvConnection::InitProgress(int64_t ADone, int64_t ATotal) {
  FProgressDone = ADone;
  // The stream's count restarts as well, so a byte limit is measured from this point.
  if (FNetworkStream) FNetworkStream->ResetCounter();
  FProgressTotal = ATotal;
}

void TqvConnection::UpdateProgress(int64_t ACount) {
  FProgressDone += ACount;
  NotifyProgress(FProgressDone, FProgressTotal);
}

uint32_t TqvConnection::BoundedWait(uint32_t ATimeOut) const {
  if (FReplyDeadline == 0 && FDeadline == 0) return ATimeOut;
  const uint64_t now = GetTickCount64();
  uint32_t wait = ATimeOut;
  for (uint64_t d : {FReplyDeadline, FDeadline}) {
    if (d == 0) continue;
    if (now >= d) RaiseSocketError(qvErrTimeout);
    // The nearest bound wins: with a time-out of 30000 ms and a deadline 5000 ms away the wait is
    // 5000 ms. The comparison also ensures that the difference fits into 32 bits before the cast.
    // A deadline of 0 means none is set.
    if (d - now < wait) wait = static_cast<uint32_t>(d - now);
  }
  return wait;
}

TqvReplyClock::TqvReplyClock(TqvConnection& AConnection, int ATimeOut)
    : FConnection(AConnection), FSaved(AConnection.ReplyDeadline()) {
  if (ATimeOut <= 0 || static_cast<uint32_t>(ATimeOut) == INFINITE) return;
  const uint64_t d = GetTickCount64() + static_cast<uint64_t>(ATimeOut);
  // Can only shorten the time: when an outer reply clock ends sooner, its deadline stays.
  if (FSaved == 0 || d < FSaved) FConnection.SetReplyDeadline(d);
}

void TqvConnection::CloseSocket() {
  // The stream hears of the close while the socket is still open and the connection still counts
  // as active.
  if (FActive && FNetworkStream) FNetworkStream->SocketClosing();
  // Comes before the close, so that the connection is inactive even when closing the handle
  // raises.
  SetActive(false);
  FSocket.Close();
  // A carrier belongs to the socket it ran on.
  FCarrier.reset();
}

void TqvConnection::CreateSocket(int AFamily, int AType, int AProtocol) {
  // Clears the flag only. The abort event of a synchronous connection is reset separately by the
  // open methods, and both have to be cleared or the next wait ends at once.
  FAbortRequested = false;
  // A reply bound left by a failed exchange does not reach into a new connection.
  FReplyDeadline = 0;
  // A socket left open by an unfinished polite close is not reused.
  if (FSocket.Handle() != INVALID_SOCKET) {
    try {
      CloseSocket();
    } catch (const EqvSocketError&) {
    }
  }
  TSocket h = WsSocket(AFamily, AType, AProtocol);
  if (h == INVALID_SOCKET) RaiseLastSocketError();
  FSocket.Assign(h, AFamily);
}

bool TqvConnection::EndOfStream() const { return FNetworkStream && FNetworkStream->EndOfStream(); }

void TqvConnection::CloseIfPeerClosed() {
  if (ShouldClose()) Close(false);
}

// ---- TqvSyncConnection ----

TqvSyncConnection::TqvSyncConnection()
    : FSocketEvent(std::make_unique<TqvSocketEvent>()), FAbortEvent(std::make_unique<TqvEvent>()) {}

TqvSyncConnection::~TqvSyncConnection() { DestroyConnection(); }

void TqvSyncConnection::ReleaseResources() { TqvConnection::ReleaseResources(); }

void TqvSyncConnection::Abort() {
  // The flag is set before the event, so a wait that the event wakes finds the flag already there.
  TqvConnection::Abort();
  FAbortEvent->SetEvent();
}

void TqvSyncConnection::StartWaitClock() { FWaitStart = GetTickCount64(); }

void TqvSyncConnection::SelectSocketEvents(int AMask) {
  if (WSAEventSelect(Socket().Handle(), FSocketEvent.get(), AMask) == SOCKET_ERROR) RaiseLastSocketError();
}

bool TqvSyncConnection::WaitForSocket(int ATimeOut) {
  const uint32_t wait = BoundedWait(static_cast<uint32_t>(ATimeOut));
  // A wait cut short by a deadline counts from now: the start tick only bounds the time that
  // dispatched messages may add to a full wait.
  const uint64_t start = wait == static_cast<uint32_t>(ATimeOut) ? FWaitStart : GetTickCount64();
  return WaitForNetworkEvent(FSocketEvent.get(), FAbortEvent.get(), start, DisableGuiProcessing(), wait);
}

bool TqvSyncConnection::TakeWriteWaitEvents(const TqvNetworkEvents& AEvents) {
  if (AEvents.NetworkEvents & FD_READ) {
    if (AEvents.ErrorCode[FD_READ_BIT] != 0) RaiseSocketError(AEvents.ErrorCode[FD_READ_BIT]);
    // Data that arrives during a wait for writing has its event used up by EnumNetworkEvents. The
    // flag keeps it, and the next ReadStep reads at once instead of waiting for another
    // announcement.
    NetworkStream()->SetReadPending(true);
  }
  if (!(AEvents.NetworkEvents & FD_WRITE)) return false;
  if (AEvents.ErrorCode[FD_WRITE_BIT] != 0) RaiseSocketError(AEvents.ErrorCode[FD_WRITE_BIT]);
  // Each time the socket accepts data again the time-out starts anew, so it limits a standstill
  // and not the length of the whole transfer.
  StartWaitClock();
  return true;
}

TqvNetworkEvents TqvSyncConnection::EnumNetworkEvents() {
  TqvNetworkEvents ev;
  // As in Winsock, fetching the events also resets them together with the event object, so the
  // caller must act on every bit that it gets.
  if (WSAEnumNetworkEvents(Socket().Handle(), FSocketEvent.get(), ev) == SOCKET_ERROR) RaiseLastSocketError();
  return ev;
}

void TqvSyncConnection::OpenDatagram(const std::string& AAddress, int APort) {
  if (APort < 1 || APort > 65535) RaiseSocketError(qvErrInvalidPort);
  auto addr = TqvIPAddress::NewFromText(AAddress);
  AbortEvent().ResetEvent();
  CreateSocket(addr->Family(), SOCK_DGRAM, IPPROTO_UDP);
  TqvNetworkStream* s = NetworkStream();
  const std::string binding = Trim(FLocalBinding);
  if (!binding.empty()) {
    auto local = TqvIPAddress::NewForBinding(binding, addr->Family());
    // Port 0 fixes the local address and leaves the choice of port to the system.
    s->Bind(*local, 0);
  }
  // Only records the target in the stream and the connection; no connect call is made for the
  // datagram socket.
  s->SetPeer(addr->ToText(), APort);
  SelectSocketEvents(FD_READ | FD_WRITE);
  SetActive(true);
  s->StreamReady();
}

// ---- TqvTcpConnection ----

bool TqvTcpConnection::ShouldClose() { return TqvConnection::ShouldClose() || FPeerClosed; }

void TqvTcpConnection::SetActive(bool AValue) {
  TqvConnection::SetActive(AValue);
  // A new connection must not inherit the end of the previous one, or ShouldClose would close it
  // after its first read.
  if (AValue) FPeerClosed = false;
}

void TqvTcpConnection::ReadStep(TqvStream* ADestination) {
  StartWaitClock();
  TqvNetworkStream* s = NetworkStream();
  // Closes on each way out, exceptions included, once the peer or the connection is gone. When an
  // error is already under way, a failure of this close is swallowed and the first error reaches
  // the caller.
  TqvFinally fin([&] {
    if (ShouldClose() && !FKeepOpenOnPeerClose) Close(false);
  });
  // Bytes that a carrier holds already are not announced by the socket.
  if (s->ReadPending() || (Carrier() && Carrier()->CarrierHasData())) {
    // Cleared before the read, so that a flag set again during it is not lost.
    s->SetReadPending(false);
    const int64_t before = ADestination ? ADestination->Position() : 0;
    const bool drained = !s->Read(ADestination);
    if (s->ConnectionLost()) return;
    // The flag promised data that was not there after all (it was taken meanwhile): wait for it
    // instead of returning an empty read.
    const bool nothing = ADestination && drained && ADestination->Position() == before;
    // One read is enough unless the caller wants everything up to the close or the read brought
    // nothing. If the connection went inactive meanwhile, for example through a handler, the step
    // ends and drops the stream's request.
    if ((!FReadUntilClose && !nothing) || !Active()) {
      if (!Active()) s->ClearPendingAction();
      return;
    }
  }
  do {
    // Tested in every round, because messages dispatched during the wait can close the connection.
    if (!Active()) RaiseSocketError(WSAENOTSOCK);
    if (s->ConnectionLost()) break;
    if (WaitForSocket(TimeOut())) {
      TqvNetworkEvents ev = EnumNetworkEvents();
      if (ev.NetworkEvents & FD_CLOSE) {
        FPeerClosed = true;
        if (ev.ErrorCode[FD_CLOSE_BIT] != 0) {
          // A reset: the connection is gone, and is closed on the way out.
          s->SetConnectionLost(true);
          RaiseSocketError(ev.ErrorCode[FD_CLOSE_BIT]);
        }
        // The peer's orderly close is the end of the stream, also when it comes without data
        // (FD_CLOSE is reported once: a caller that waits for the end would wait forever).
        if (!(ev.NetworkEvents & FD_READ)) {
          // A last read collects bytes that are still in the socket before the end is recorded.
          s->Read(ADestination);
          s->SetEndOfStream(true);
          s->SetConnectionLost(true);
        }
      }
      if (ev.NetworkEvents & FD_READ) {
        if (ev.ErrorCode[FD_READ_BIT] != 0) RaiseSocketError(ev.ErrorCode[FD_READ_BIT]);
        s->Read(ADestination);
        if (!FReadUntilClose) break;
        // In reading until the close, each arrival restarts the time-out.
        StartWaitClock();
      }
      if (FPeerClosed) break;
    }
  } while (!s->StopRequested());
}

bool TqvTcpConnection::ReadData(TqvStream* ADestination) {
  TqvBusyGuard busy(*this);
  ReadStep(ADestination);
  // True means that the stream wants no more I/O; an abort with a request still open gives false.
  return RunStreamActions(ADestination);
}

bool TqvTcpConnection::RunStreamActions(TqvStream* AReadDestination) {
  for (;;) {
    // Fetched again in each round, since a step can close the connection or replace the stream.
    // The loop is needed because one action may lead to another, such as a handshake that reads
    // and then has to answer.
    TqvNetworkStream* s = NetworkStreamOrNull();
    if (!s) return true;
    // No I/O is possible once the connection has closed (the peer went away).
    if (!Active()) {
      s->ClearPendingAction();
      return true;
    }
    // An abort ends the stream's own I/O too; what it still wanted stays pending.
    if (AbortRequested()) return s->PendingAction() == paNone;
    if (s->PendingAction() == paRead)
      ReadStep(AReadDestination);
    else if (s->PendingAction() == paWrite)
      WriteStep(nullptr);
    else
      return true;
  }
}

void TqvTcpConnection::WriteStep(TqvStream* ASource) {
  StartWaitClock();
  if (!Active()) RaiseSocketError(WSAENOTSOCK);
  TqvNetworkStream* s = NetworkStream();
  // Data that cannot go out any more is an error, not a silent success.
  auto lost = [&] {
    // Closes first and raises afterwards, so the caller finds the connection closed when it
    // handles the error. If the source was sent completely, or there is none, the loss passes
    // without an error.
    Close(false);
    if (ASource && BytesLeft(*ASource) > 0) RaiseSocketError(WSAECONNABORTED);
  };
  if (s->ConnectionLost()) return lost();
  try {
    // The first attempt goes out without a wait, since FD_WRITE is normally announced again only
    // after a send would have blocked. False means that the socket is full and the loop has to
    // wait.
    if (s->Write(ASource)) return;
    do {
      if (WaitForSocket(TimeOut())) {
        TqvNetworkEvents ev = EnumNetworkEvents();
        // Writing is tried before the close event is looked at: if the rest goes out now, the step
        // succeeds although the peer closed at the same time.
        if (TakeWriteWaitEvents(ev) && s->Write(ASource)) return;
        if (ev.NetworkEvents & FD_CLOSE) {
          FPeerClosed = true;
          if (ev.ErrorCode[FD_CLOSE_BIT] != 0) {
            s->SetConnectionLost(true);
            RaiseSocketError(ev.ErrorCode[FD_CLOSE_BIT]);
          }
          return lost();
        }
      }
      if (s->ConnectionLost()) return lost();
    } while (!s->StopRequested());
  } catch (...) {
    // A failure of this close is swallowed so that the error that broke the write is the one
    // passed on. The stream is looked up again because it may be gone by now.
    if (NetworkStreamOrNull() && NetworkStreamOrNull()->ConnectionLost()) {
      try {
        Close(false);
      } catch (const EqvSocketError&) {
      }
    }
    throw;
  }
}

bool TqvTcpConnection::WriteData(TqvStream* ASource) {
  TqvBusyGuard busy(*this);
  WriteStep(ASource);
  return RunStreamActions(nullptr);
}

int64_t TqvTcpConnection::ReadWaiting(TqvStream* ADestination) {
  TqvBusyGuard busy(*this);
  if (!Active() || !ADestination) return 0;
  TqvNetworkStream* s = NetworkStream();
  if (!s->ReadPending()) {
    // Asks without waiting, as the time-out of poll is 0. A read already noted as pending needs no
    // question.
    pollfd p{Socket().Handle(), POLLIN, 0};
    int r;
    do {
      // A signal can interrupt the call without saying anything about the socket, so it is simply
      // repeated.
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // A hang-up or an error counts as readable too, because the read below is what turns it into
    // an end of stream or an exception.
    if (r <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
  }
  s->SetReadPending(false);
  const int64_t before = ADestination->Position();
  s->Read(ADestination);
  // A record cut short is finished by the next real read; nothing is waited for here.
  if (s->PendingAction() == paRead) s->ClearPendingAction();
  return ADestination->Position() - before;
}

void TqvTcpConnection::RunPendingAction() {
  TqvNetworkStream* s = NetworkStreamOrNull();
  if (!s) return;
  // Goes through the public methods, so follow-up requests of the stream are handled by
  // RunStreamActions as well. The null arguments mean that only the stream's own data moves.
  if (s->PendingAction() == paRead)
    ReadData(nullptr);
  else if (s->PendingAction() == paWrite)
    WriteData(nullptr);
}

// ---- TqvTcpClientConnection ----

void TqvTcpClientConnection::Open(const std::string& AAddress, int APort) {
  TqvBusyGuard busy(*this);
  auto addr = TqvIPAddress::NewFromText(AAddress);
  if (APort < 1 || APort > 65535) RaiseSocketError(qvErrInvalidPort);
  // An abort that found no wait to end is not carried into this open.
  AbortEvent().ResetEvent();
  const bool savedReadUntilClose = FReadUntilClose;
  // Reads during the opening must return after one arrival; reading until the close would wait for
  // the end of a connection that is just starting. The guard below restores the setting even when
  // Open raises.
  FReadUntilClose = false;
  TqvFinally restore([&] { FReadUntilClose = savedReadUntilClose; });
  TqvNetworkStream* s = NetworkStream();
  CreateSocket(addr->Family(), SOCK_STREAM, IPPROTO_TCP);
  // Selected before the connect call, so that its outcome is reported through the event.
  SelectSocketEvents(FD_CONNECT);
  const std::string binding = Trim(LocalBinding());
  if (!binding.empty()) {
    auto local = TqvIPAddress::NewForBinding(binding, addr->Family());
    s->Bind(*local, 0);
  }
  if (!s->Connect(*addr, APort)) {
    StartWaitClock();
    // A connect time-out of 0 falls back to the general time-out.
    const int t = FConnectTimeOut != 0 ? FConnectTimeOut : TimeOut();
    do {
      if (WaitForSocket(t)) {
        TqvNetworkEvents ev = EnumNetworkEvents();
        if (ev.NetworkEvents & FD_CONNECT) {
          if (ev.ErrorCode[FD_CONNECT_BIT] != 0) RaiseSocketError(ev.ErrorCode[FD_CONNECT_BIT]);
          break;
        }
      }
    } while (!FAbortRequested);
  }
  // From here on the socket reports data and closing instead of the connect.
  SelectSocketEvents(FD_READ | FD_WRITE | FD_CLOSE);
  // An aborted open returns without an exception, so the caller has to check whether the
  // connection is active.
  if (FAbortRequested) {
    Close(false);
    return;
  }
  // Must come before the pending actions, since ReadStep and WriteStep raise on an inactive
  // connection.
  SetActive(true);
  RunPendingAction();
  if (!Active()) RaiseSocketError(qvErrNotActive);
  // Looked up again, because the pending actions may have led to another stream.
  s = NetworkStream();
  s->Connected();
  s->StreamReady();
  // A stream that starts an inner session when it becomes ready (a TLS handshake inside a SOCKS
  // stream) has new I/O to do; it runs here, within Open.
  while (Active() && NetworkStream()->PendingAction() != paNone && !FAbortRequested) RunPendingAction();
  if (!Active() && !FAbortRequested) RaiseSocketError(qvErrNotActive);
}

void TqvTcpClientConnection::StartSession() {
  TqvBusyGuard busy(*this);
  if (!Active()) RaiseSocketError(qvErrNotActive);
  const bool savedReadUntilClose = FReadUntilClose;
  FReadUntilClose = false;
  TqvFinally restore([&] { FReadUntilClose = savedReadUntilClose; });
  TqvNetworkStream* s = NetworkStream();
  // Starts a session on a connection that is already open, so no connect or event selection is
  // needed. The stream asks for its I/O here and RunPendingAction carries it out.
  s->StartClientSession();
  if (FAbortRequested) {
    Close(false);
    return;
  }
  RunPendingAction();
  if (!Active()) RaiseSocketError(qvErrNotActive);
  // Reported only after the session's I/O has run on a connection that is still active; whatever
  // the stream asks for on becoming ready is run by the loop that follows.
  NetworkStream()->StreamReady();
  while (Active() && NetworkStream()->PendingAction() != paNone && !FAbortRequested) RunPendingAction();
}

// ---- WriteText ----

void WriteText(TqvConnection& AConnection, const std::string& AText, const std::string& ACharSet) {
  TqvMemoryStream m(TqvTranslator::GetBytes(AText, ACharSet));
  // Sending starts at the stream's position, so it is set to the first byte.
  m.SetPosition(0);
  AConnection.WriteData(&m);
}

}  // namespace qv
