#pragma once
/// \file
/// Sockets in the shape the transport expects: POSIX sockets, non-blocking from creation, whose
/// failures are reported as Winsock error numbers kept as the thread's last error, and Winsock's
/// edge-triggered event selection (FD_READ, FD_WRITE, FD_CONNECT, FD_CLOSE) emulated over poll().
///
/// Every wrapper maps errno once, at the call (EINTR is retried), to the Winsock number:
/// EAGAIN and a pending connect's EINPROGRESS 10035, EBADF/ENOTSOCK 10038, EMSGSIZE 10040,
/// EADDRINUSE 10048, EACCES/EPERM 10013, EADDRNOTAVAIL 10049, ENETDOWN..ECONNRESET 10050-10054,
/// EPIPE 10053, ETIMEDOUT 10060, ECONNREFUSED 10061, EHOSTUNREACH 10065; name lookup failures are
/// 11001-11004. SocketErrorText gives the operating system's own text for a code.
///
/// Address families in this API keep their Windows values: qvAF_INET is 2, qvAF_INET6 is 23.
/// Socket addresses themselves are the system's (sockaddr_in, sockaddr_in6).
///
/// Event selection (WSAEventSelect) reports each network event once:
/// - FD_CONNECT when a pending connect completes, with its error code;
/// - FD_READ when data is waiting; re-armed only by the next receive call on the socket;
/// - FD_WRITE when the socket can send, armed by a completed connect, by selection on a connected
///   socket and by a send that would block;
/// - FD_CLOSE once, after the peer's data has been drained (orderly close: code 0; reset: 10054);
/// - FD_ACCEPT when a connection waits on a listening socket; re-armed by accept.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/qvMessages.h"
#include "platform/qvExport.h"

namespace QV_API qv {

using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

/// Address families, numbered as on Windows.
constexpr int qvAF_UNSPEC = 0;
constexpr int qvAF_INET = 2;
constexpr int qvAF_INET6 = 23;
/// The system's family for one of ours, and back (unknown values pass unchanged).
int OsAddressFamily(int AFamily);
int QvAddressFamily(int AOsFamily);

/// shutdown() directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

/// Winsock error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;

/// The thread's last error (Winsock numbering for socket calls).
int WSAGetLastError();
void WSASetLastError(int ACode);

/// The Winsock number for an errno value (0 for 0).
int ErrnoToWinsock(int AErrno);
/// The Winsock number for a getaddrinfo() result (0 for 0).
int GaiToWinsock(int AGaiError);
/// The operating system's text for a Winsock number or an errno value ("Unknown error N" when
/// it has none).
std::string SocketErrorText(int ACode);

/// Network event bits and their indexes in TqvNetworkEvents::ErrorCode.
constexpr int FD_READ_BIT = 0;
constexpr int FD_WRITE_BIT = 1;
constexpr int FD_OOB_BIT = 2;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;
constexpr int FD_READ = 1 << FD_READ_BIT;
constexpr int FD_WRITE = 1 << FD_WRITE_BIT;
constexpr int FD_OOB = 1 << FD_OOB_BIT;
constexpr int FD_ACCEPT = 1 << FD_ACCEPT_BIT;
constexpr int FD_CONNECT = 1 << FD_CONNECT_BIT;
constexpr int FD_CLOSE = 1 << FD_CLOSE_BIT;

/// What WSAEnumNetworkEvents reports: the events seen since the last call and their codes.
struct TqvNetworkEvents {
  int NetworkEvents = 0;
  int ErrorCode[FD_MAX_EVENTS] = {};
};

namespace detail {
struct TqvSocketState;
}

/// A socket event object (WSACreateEvent): signalled while network events of the socket selected
/// on it (WSAEventSelect) are recorded and not yet enumerated.
class TqvSocketEvent : public TqvWaitable {
public:
  TqvSocketEvent();
  ~TqvSocketEvent() override;
  bool TryConsume() override;
  int PollSetup(short& AEvents) override;
  bool PollResult(short ARevents) override;

private:
  friend int WSAEventSelect(TSocket, TqvSocketEvent*, int);
  friend int WSAEnumNetworkEvents(TSocket, TqvSocketEvent*, TqvNetworkEvents&);
  std::shared_ptr<detail::TqvSocketState> FState;
};

/// Socket calls. Each returns as its Winsock namesake does (SOCKET_ERROR or INVALID_SOCKET on
/// failure, with the code in WSAGetLastError). Sockets are non-blocking and close-on-exec.
/// AFamily is ours (qvAF_INET, qvAF_INET6); ATypes and protocols are the system's (SOCK_STREAM,
/// IPPROTO_TCP...).
TSocket WsSocket(int AFamily, int AType, int AProtocol);
int WsCloseSocket(TSocket ASocket);
int WsShutdown(TSocket ASocket, int AHow);
/// A pending connect fails with WSAEWOULDBLOCK and completes with FD_CONNECT.
int WsConnect(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength);
int WsBind(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength);
int WsListen(TSocket ASocket, int ABacklog);
TSocket WsAccept(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength);
int WsGetSockName(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength);
int WsGetPeerName(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength);
int WsSetSockOpt(TSocket ASocket, int ALevel, int AName, const void* AValue, socklen_t ALength);
int WsGetSockOpt(TSocket ASocket, int ALevel, int AName, void* AValue, socklen_t* ALength);
/// Sends with MSG_NOSIGNAL; a send that would block re-arms FD_WRITE.
int WsSend(TSocket ASocket, const void* ABuffer, int ALength, int AFlags);
/// Re-arms FD_READ.
int WsRecv(TSocket ASocket, void* ABuffer, int ALength, int AFlags);
/// A datagram larger than ALength fails with WSAEMSGSIZE (the datagram is gone). Re-arms FD_READ.
int WsRecvFrom(TSocket ASocket, void* ABuffer, int ALength, int AFlags, sockaddr* AFrom, socklen_t* AFromLength);
int WsSendTo(TSocket ASocket, const void* ABuffer, int ALength, int AFlags, const sockaddr* ATo, socklen_t AToLength);
/// Switches blocking mode (ANonBlocking false makes calls block; event selection switches back).
int WsSetNonBlocking(TSocket ASocket, bool ANonBlocking);

/// Selects the events of AMask on AEvent for the socket (AEvent null or mask 0: none) and makes
/// the socket non-blocking. The record of earlier events is cleared; FD_READ is re-armed and, on a
/// connected socket, FD_WRITE.
int WSAEventSelect(TSocket ASocket, TqvSocketEvent* AEvent, int AMask);
/// Returns and clears the events recorded for the socket (AEvent must be the selected event or
/// null).
int WSAEnumNetworkEvents(TSocket ASocket, TqvSocketEvent* AEvent, TqvNetworkEvents& AEvents);

/// getaddrinfo with the result code in Winsock numbering (0 on success; 11001-11004 and others).
/// Hints and results use the system's families.
int WsGetAddrInfo(const char* AHost, const char* AService, const addrinfo* AHints, addrinfo** AResult);
void WsFreeAddrInfo(addrinfo* AInfo);
/// gethostname; 0 or SOCKET_ERROR.
int WsGetHostName(char* AName, int ALength);

}  // namespace qv
