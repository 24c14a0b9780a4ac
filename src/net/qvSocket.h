#pragma once
/// \file
/// The transport core: the socket error exception, the socket handle, name resolution, the
/// replaceable network stream and the connection classes with their time-limited reads and
/// writes over non-blocking sockets.
///
/// A connection (TqvConnection and descendants) owns one socket and one network stream; it waits
/// for socket events, enforces time-outs and abort requests, counts progress and decides when the
/// socket is closed. A network stream (TqvNetworkStream) makes the socket calls for its connection
/// and may be replaced (SOCKS, TLS). A stream that needs I/O for itself (a handshake, a
/// negotiation, a closing alert) calls RequestAction(paRead or paWrite); after every open, session
/// start, read step and write step the connection performs the requested I/O with no destination
/// or source until the stream reports none. A stream's Read and Write therefore accept null.
///
/// Waits dispatch the thread's messages unless DisableGuiProcessing is set, so timers and
/// handlers can run inside a wait; Abort (also from such a handler) ends the wait at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/qvIpAddress.h"
#include "platform/qvMessages.h"
#include "platform/qvSockets.h"
#include "platform/qvStream.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvStringList;

/// Fixed error codes of the transport.
constexpr int qvErrTimeout = -1;
constexpr int qvErrInvalidHost = -2;
constexpr int qvErrInvalidPort = -3;
constexpr int qvErrInvalidBatchSize = -4;
constexpr int qvErrNoNetworkStream = -5;
constexpr int qvErrNotActive = -6;
constexpr int qvErrInvalidFamily = -7;

/// Their messages.
extern const char* const SqvTimeoutError;          ///< "Timeout error occured"
extern const char* const SqvInvalidHostAddress;    ///< "Invalid host address"
extern const char* const SqvInvalidPortNumber;     ///< "Invalid port number"
extern const char* const SqvInvalidBatchSize;      ///< "Invalid Batch Size"
extern const char* const SqvNetworkStreamRequired; ///< "NetworkStream is required"
extern const char* const SqvConnectionNotActive;   ///< "The connection to the server is not active"
extern const char* const SqvInvalidAddressFamily;  ///< "Invalid address family"

/// A transport failure: a Winsock or system code with the system's text, or one of the fixed
/// negative codes above with its message.
class EqvSocketError : public EqvException {
public:
  EqvSocketError(std::string AMessage, int AErrorCode) : EqvException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

private:
  int FErrorCode;
};

/// Raises EqvSocketError for ACode: the fixed message for the codes -1..-7, otherwise the
/// system's text for the code.
[[noreturn]] void RaiseSocketError(int ACode);
/// Raises EqvSocketError with AMessage and ACode.
[[noreturn]] void RaiseSocketError(const std::string& AMessage, int ACode);
/// The fixed message of a code -1..-7 (empty for others).
std::string SocketErrorMessage(int ACode);

/// A socket handle and its address family (ours: qvAF_INET, qvAF_INET6).
class TqvSocket : public TqvObject {
public:
  TqvSocket() = default;
  ~TqvSocket() override;
  TqvSocket(const TqvSocket&) = delete;
  TqvSocket& operator=(const TqvSocket&) = delete;
  /// Shuts both directions down and closes the socket; Handle becomes INVALID_SOCKET, Family 0.
  virtual void Close();
  /// Takes over AHandle (without closing a previous one).
  virtual void Assign(TSocket AHandle, int AFamily);
  TSocket Handle() const { return FHandle; }
  int Family() const { return FFamily; }

private:
  TSocket FHandle = INVALID_SOCKET;
  int FFamily = 0;
};

/// Name resolution.
class TqvHostResolver : public TqvObject {
public:
  /// The address text of AHost (unchanged when it is an address literal); empty when the name
  /// has no usable address. Raises EqvSocketError on lookup failure.
  virtual std::string ResolveHost(const std::string& AHost) = 0;
  /// Every address text of AHost into AList (cleared first).
  virtual void ResolveHostList(const std::string& AHost, TqvStringList& AList) = 0;

  /// Resolves with TqvHostResolver6 (IPv6Available is always true here).
  static std::string Resolve(const std::string& AHost, bool APreferIPv6);
  /// The machine's host name, or empty.
  static std::string GetLocalHostName();
};

/// IPv4-only resolution, asynchronous and bounded by 5000 ms; the caller's thread keeps
/// dispatching messages while it waits. A time-out raises "Timeout error occured" (-1).
class TqvHostResolver4 : public TqvHostResolver {
public:
  std::string ResolveHost(const std::string& AHost) override;
  void ResolveHostList(const std::string& AHost, TqvStringList& AList) override;
};

/// Resolution with getaddrinfo; the first IPv6 result when APreferIPv6, else the first IPv4
/// result, else the first result of either family.
class TqvHostResolver6 : public TqvHostResolver {
public:
  explicit TqvHostResolver6(bool APreferIPv6) : FPreferIPv6(APreferIPv6) {}
  std::string ResolveHost(const std::string& AHost) override;
  void ResolveHostList(const std::string& AHost, TqvStringList& AList) override;
  bool PreferIPv6() const { return FPreferIPv6; }

private:
  bool FPreferIPv6;
};

/// True when AName can be a host name to look up: labels of letters, digits, "-", "_" or
/// UTF-8 bytes, 1..63 octets each, at most 253 in all (a final dot aside). A name with a blank,
/// a control character or a sign such as ":" or "/" is never sent to the resolver.
bool IsValidHostName(std::string_view AName);

class TqvConnection;
class TqvSyncConnection;

/// The I/O a stream needs next.
enum class TqvPendingAction : uint8_t { paNone = 0, paRead = 1, paWrite = 2 };
using enum TqvPendingAction;

/// The byte stream of one connection: makes the socket calls, counts bytes, throttles.
/// Descendants (SOCKS, TLS) override the virtual operations.
class TqvNetworkStream : public TqvObject {
public:
  TqvNetworkStream();
  ~TqvNetworkStream() override;
  TqvNetworkStream(const TqvNetworkStream&) = delete;
  TqvNetworkStream& operator=(const TqvNetworkStream&) = delete;

  TqvConnection* OwnerConnection() const { return FOwnerConnection; }
  TqvPendingAction PendingAction() const { return FPendingAction; }
  const std::string& LocalIP() const { return FLocalIP; }
  int LocalPort() const { return FLocalPort; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  int RemotePort() const { return FRemotePort; }
  /// Data arrived while the connection was writing; the next read takes it first.
  bool ReadPending() const { return FReadPending; }
  void SetReadPending(bool AValue) { FReadPending = AValue; }
  /// Bytes moved by the current operation (since ResetCounter).
  int64_t BytesDone() const { return FBytesDone; }
  /// The peer closed or the connection broke; the connection must be closed.
  bool ConnectionLost() const { return FConnectionLost; }
  void SetConnectionLost(bool AValue) { FConnectionLost = AValue; }
  /// The last Read saw the peer's orderly close.
  bool EndOfStream() const { return FEndOfStream; }
  void SetEndOfStream(bool AValue) { FEndOfStream = AValue; }

  // Overridable operations.
  /// Size of the next socket call: BatchSize, capped by what remains under ByteLimit. Raises
  /// "Invalid Batch Size" (-4) when BatchSize < 1.
  virtual int ChunkSize();
  virtual void AttachConnection(TqvConnection* AConnection);
  /// Copies what survives a replacement (addresses, ReadPending) from APrevious.
  virtual void TakeOver(TqvNetworkStream* APrevious);
  /// Starts the client session, then a non-blocking connect; true when connected at once.
  virtual bool Connect(TqvIPAddress& AAddress, int APort);
  virtual void Connected();
  virtual bool Bind(TqvIPAddress& AAddress, int APort);
  /// Binds to the first free port of the range; "Invalid port number" (-3) for a bad range.
  virtual void BindRange(TqvIPAddress& AAddress, int AFirstPort, int ALastPort);
  virtual void EnableBroadcast();
  virtual void Listen();
  virtual void Accept();
  virtual void Accepted();
  /// Ends the stream's session; with ANotifyPeer, leaves in PendingAction any I/O that the
  /// polite end needs.
  virtual void CloseStream(bool ANotifyPeer);
  virtual void SocketClosing();
  virtual void StreamReady();
  /// Reads what the socket holds now, up to MaxReadPiece bytes (or one chunk when that is
  /// larger), into ADestination (appended at its position); false when the socket would block.
  /// Null: nothing is read, true.
  virtual bool Read(TqvStream* ADestination);
  /// Copies up to ASize bytes that a Read would deliver next into ABuffer without taking them
  /// and without waiting: the count (0 when nothing has arrived), or -1 when this stream cannot
  /// look ahead (a stream that transforms the bytes). The base looks at the socket.
  virtual int PeekAvailable(void* ABuffer, int ASize);
  /// The most bytes one Read takes from the socket before it returns.
  static constexpr int64_t MaxReadPiece = 64 * 1024;
  /// Writes the rest of ASource from its position; false when the socket would block (the
  /// position then stands after what was sent).
  virtual bool Write(TqvStream* ASource);
  /// Writes up to ACount bytes of ASource (-1: all the rest).
  virtual bool WriteCount(TqvStream* ASource, int64_t ACount);
  /// Receives one datagram into ADestination; its sender goes to AAddress/APort and becomes the
  /// peer. False when it would block.
  virtual bool ReadFrom(TqvStream* ADestination, TqvIPAddress& AAddress, int& APort);
  /// Sends one datagram of at most WriteChunkSize bytes of ASource; false when it would block.
  virtual bool WriteTo(TqvStream* ASource, TqvIPAddress& AAddress, int APort);
  /// One throttled recv; the result as the socket call returns it.
  virtual int ReceiveBuffer(void* ABuffer, int ASize);
  /// One throttled send; the result as the socket call returns it.
  virtual int SendBuffer(const void* ABuffer, int ALength);
  virtual int ReadChunkSize();
  virtual int WriteChunkSize();
  /// The current operation has moved ByteLimit bytes.
  virtual bool LimitReached();
  virtual void ResetCounter();
  /// Adds moved bytes and reports progress.
  virtual void CountBytes(int64_t ACount);
  virtual void StartClientSession();
  virtual void StartServerSession();

  /// As a connection's carrier (TqvConnection::SetCarrier): takes bytes that the stream above
  /// sends and carries them as its own; the result as a socket send gives it (SOCKET_ERROR with
  /// WSAEWOULDBLOCK when nothing could be taken). Here: the socket itself.
  virtual int CarrierSend(const void* ABuffer, int ALength);
  /// As a carrier: gives the stream above what arrived for it, as a socket recv does.
  virtual int CarrierReceive(void* ABuffer, int ASize);
  /// As a carrier: bytes for the stream above wait here (the socket may have none).
  virtual bool CarrierHasData() { return false; }

  /// Sets PendingAction unless one is already set.
  void RequestAction(TqvPendingAction AAction);
  void ClearPendingAction() { FPendingAction = paNone; }
  /// The connection's AbortRequested, or LimitReached.
  bool StopRequested();
  /// Sets the peer here and in the connection.
  void SetPeer(const std::string& AAddress, int APort);
  /// Records the socket's local address here and in the connection (when active).
  void ReadLocalAddress();
  /// Sleeps for the time ACount bytes take at the connection's BitsPerSec.
  void Throttle(int64_t ACount);
  /// The pause of Throttle in milliseconds: ACount * 8000 / ABitsPerSec in 64-bit arithmetic
  /// (0 when ABitsPerSec <= 0).
  static int64_t ThrottleDelay(int64_t ACount, int ABitsPerSec);

protected:
  /// The connection's socket handle (INVALID_SOCKET without a connection).
  TSocket SocketHandle() const;
  int ThrottledRecv(void* ABuffer, int ASize, int AFlags);
  int ThrottledRecvFrom(void* ABuffer, int ASize, int AFlags, sockaddr* AFrom, socklen_t* AFromLength);
  int ThrottledSend(const void* ABuffer, int ALength, int AFlags);
  int ThrottledSendTo(const void* ABuffer, int ALength, int AFlags, const sockaddr* ATo, socklen_t AToLength);
  void SetLocal(const std::string& AAddress, int APort);
  /// Starts the clock of a reply the stream waits for itself (a negotiation's or handshake's):
  /// the connection's ReplyDeadline becomes its TimeOut from now, unless an enclosing reply's
  /// clock runs already. StopReplyClock ends a clock this stream started.
  void StartReplyClock();
  void StopReplyClock();
  /// Counts moved bytes for the byte limit only (no progress report).
  void AddBytesDone(int64_t ACount) { FBytesDone += ACount; }

private:
  TqvConnection* FOwnerConnection = nullptr;
  std::unique_ptr<TqvEvent> FThrottleEvent;
  TqvPendingAction FPendingAction = paNone;
  std::string FLocalIP;
  int FLocalPort = 0;
  std::string FRemoteIP;
  int FRemotePort = 0;
  bool FReadPending = false;
  int64_t FBytesDone = 0;
  bool FConnectionLost = false;
  bool FEndOfStream = false;
  bool FOwnReplyClock = false;
  std::unique_ptr<uint8_t[]> FReadBuffer;  // kept by Read from call to call
  size_t FReadBufferSize = 0;
};

/// Progress of a connection: bytes done and the total expected.
using TqvConnectionProgressEvent = std::function<void(TqvConnection* AConnection, int64_t ADone, int64_t ATotal)>;
/// A stream's session is ready.
using TqvConnectionReadyEvent = std::function<void(TqvConnection* AConnection)>;

/// One socket and its network stream.
class TqvConnection : public TqvObject {
public:
  TqvConnection();
  /// Closes (errors swallowed) and frees the socket and the stream.
  ~TqvConnection() override;
  TqvConnection(const TqvConnection&) = delete;
  TqvConnection& operator=(const TqvConnection&) = delete;

  TqvSocket& Socket() { return FSocket; }
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int AValue) { FBitsPerSec = AValue; }
  bool AbortRequested() const { return FAbortRequested; }
  /// The stream; raises "NetworkStream is required" (-5) when there is none.
  TqvNetworkStream* NetworkStream() const;
  /// The stream or null.
  TqvNetworkStream* NetworkStreamOrNull() const { return FNetworkStream.get(); }
  /// Installs AStream (null: none). AStream takes over the current stream's addresses and
  /// pending read; the current stream is freed.
  void SetNetworkStream(std::unique_ptr<TqvNetworkStream> AStream);
  /// Removes the stream and hands it over (the connection has none afterwards).
  std::unique_ptr<TqvNetworkStream> TakeNetworkStream();
  /// A stream under the installed one: every socket call of the installed stream (and of the
  /// streams that replace it) goes through the carrier's CarrierSend and CarrierReceive, while
  /// the carrier itself uses the socket. So a tunnel whose first hop speaks TLS (an HTTPS
  /// proxy) carries plain and TLS streams alike. Dropped when the socket closes. Null: none.
  TqvNetworkStream* Carrier() const { return FCarrier.get(); }
  void SetCarrier(std::unique_ptr<TqvNetworkStream> ACarrier);
  bool Active() const { return FActive; }
  int64_t ProgressDone() const { return FProgressDone; }
  int64_t ProgressTotal() const { return FProgressTotal; }
  /// Most bytes that the current operation may move; -1 = no limit.
  int64_t ByteLimit() const { return FByteLimit; }
  void SetByteLimit(int64_t AValue) { FByteLimit = AValue; }
  const TqvConnectionProgressEvent& ProgressHandler() const { return FProgressHandler; }
  void SetProgressHandler(TqvConnectionProgressEvent AValue) { FProgressHandler = std::move(AValue); }
  const TqvConnectionReadyEvent& ReadyHandler() const { return FReadyHandler; }
  void SetReadyHandler(TqvConnectionReadyEvent AValue) { FReadyHandler = std::move(AValue); }
  const std::string& LocalIP() const { return FLocalIP; }
  void SetLocalIP(const std::string& AValue) { FLocalIP = AValue; }
  int LocalPort() const { return FLocalPort; }
  void SetLocalPort(int AValue) { FLocalPort = AValue; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  void SetRemoteIP(const std::string& AValue) { FRemoteIP = AValue; }
  int RemotePort() const { return FRemotePort; }
  void SetRemotePort(int AValue) { FRemotePort = AValue; }
  bool UseIpV6() const { return FUseIpV6; }
  void SetUseIpV6(bool AValue) { FUseIpV6 = AValue; }
  bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue) { FDisableGuiProcessing = AValue; }

  // Overridable operations.
  /// The stream's ConnectionLost (TCP: also PeerClosed).
  virtual bool ShouldClose();
  /// Frees the socket and the stream.
  virtual void ReleaseResources();
  virtual void NotifyProgress(int64_t ADone, int64_t ATotal);
  virtual void DoReady();
  virtual void SetActive(bool AValue);
  /// Ends the stream's session (politely with ANotifyPeer, running the I/O it needs) and closes
  /// the socket; with ANotifyPeer and I/O still pending the socket stays open.
  virtual void Close(bool ANotifyPeer);
  virtual void ShutdownStream(bool ANotifyPeer);
  /// Reads into ADestination (null: only the stream's own I/O); true when no action is pending.
  virtual bool ReadData(TqvStream* ADestination) = 0;
  /// Writes ASource from its position (null: only the stream's own I/O); true when no action is
  /// pending.
  virtual bool WriteData(TqvStream* ASource) = 0;
  virtual void RunPendingAction();
  virtual void Abort();

  void InitProgress(int64_t ADone, int64_t ATotal);
  void UpdateProgress(int64_t ACount);
  /// SocketClosing of the stream when active, SetActive(false), close the socket.
  void CloseSocket();
  /// Creates the socket (family ours: qvAF_INET/qvAF_INET6) and clears AbortRequested.
  void CreateSocket(int AFamily, int AType, int AProtocol);
  /// The stream's EndOfStream.
  bool EndOfStream() const;
  void CloseIfPeerClosed();
  /// An open, read, write or close is running on this connection (a handler dispatched inside
  /// its wait sees true).
  bool Busy() const { return FBusy > 0; }
  /// The tick (GetTickCount64) by which the reply being read must be complete; 0: none. A
  /// reader of one reply sets it (TqvReplyClock) so that a peer that sends a byte now and then
  /// cannot stretch one reply beyond the time-out: every wait ends by then with "Timeout error
  /// occured" (-1).
  uint64_t ReplyDeadline() const { return FReplyDeadline; }
  void SetReplyDeadline(uint64_t AValue) { FReplyDeadline = AValue; }
  /// The tick by which everything on this connection must be done (an overall limit for a whole
  /// exchange, set by the owner); 0: none. Waits beyond it raise "Timeout error occured" (-1).
  uint64_t Deadline() const { return FDeadline; }
  void SetDeadline(uint64_t AValue) { FDeadline = AValue; }
  /// The milliseconds a wait of ATimeOut may last under the two deadlines (ATimeOut itself when
  /// neither is nearer); raises "Timeout error occured" (-1) when one has passed.
  uint32_t BoundedWait(uint32_t ATimeOut) const;

protected:
  /// Marks the connection busy for its lifetime.
  class TqvBusyGuard {
  public:
    explicit TqvBusyGuard(TqvConnection& AConnection) : FConnection(AConnection) { ++FConnection.FBusy; }
    ~TqvBusyGuard() { --FConnection.FBusy; }
    TqvBusyGuard(const TqvBusyGuard&) = delete;
    TqvBusyGuard& operator=(const TqvBusyGuard&) = delete;

  private:
    TqvConnection& FConnection;
  };

  /// The destructor's close sequence; descendants that own wait objects run it in their own
  /// destructor while those still exist. Runs once.
  void DestroyConnection() noexcept;
  bool FAbortRequested = false;

private:
  TqvSocket FSocket;
  int FBatchSize = 8192;
  int FBitsPerSec = 0;
  std::unique_ptr<TqvNetworkStream> FCarrier;
  std::unique_ptr<TqvNetworkStream> FNetworkStream;
  bool FActive = false;
  int64_t FProgressDone = 0;
  int64_t FProgressTotal = 0;
  int64_t FByteLimit = -1;
  TqvConnectionProgressEvent FProgressHandler;
  TqvConnectionReadyEvent FReadyHandler;
  std::string FLocalIP;
  int FLocalPort = 0;
  std::string FRemoteIP;
  int FRemotePort = 0;
  bool FUseIpV6 = false;
  bool FDisableGuiProcessing = false;
  bool FDestroyed = false;
  int FBusy = 0;
  uint64_t FReplyDeadline = 0;
  uint64_t FDeadline = 0;
};

/// Bounds the reading of one reply: sets the connection's ReplyDeadline to ATimeOut
/// milliseconds from now (kept when an enclosing reply's deadline is nearer) and restores the
/// previous one when it ends. ATimeOut of 0 or less, or INFINITE: no bound of its own.
class TqvReplyClock {
public:
  TqvReplyClock(TqvConnection& AConnection, int ATimeOut);
  ~TqvReplyClock() { FConnection.SetReplyDeadline(FSaved); }
  TqvReplyClock(const TqvReplyClock&) = delete;
  TqvReplyClock& operator=(const TqvReplyClock&) = delete;

private:
  TqvConnection& FConnection;
  uint64_t FSaved;
};

/// A connection that waits on its socket's events with a time-out.
class TqvSyncConnection : public TqvConnection {
public:
  TqvSyncConnection();
  ~TqvSyncConnection() override;

  /// Wait time in milliseconds (default 5000).
  int TimeOut() const { return FTimeOut; }
  void SetTimeOut(int AValue) { FTimeOut = AValue; }
  TqvSocketEvent& SocketEvent() { return *FSocketEvent; }
  TqvEvent& AbortEvent() { return *FAbortEvent; }
  uint64_t WaitStart() const { return FWaitStart; }
  /// Local address to bind to before connecting (blank: none).
  const std::string& LocalBinding() const { return FLocalBinding; }
  void SetLocalBinding(const std::string& AValue) { FLocalBinding = AValue; }

  void ReleaseResources() override;
  void Abort() override;

  void StartWaitClock();
  /// Selects AMask of FD_ events on SocketEvent; raises the Winsock error on failure.
  void SelectSocketEvents(int AMask);
  /// Opens a datagram socket towards AAddress:APort (nothing is exchanged).
  void OpenDatagram(const std::string& AAddress, int APort);

protected:
  /// Waits on SocketEvent and AbortEvent with ATimeOut; true when the socket event fired.
  bool WaitForSocket(int ATimeOut);
  /// Reads and clears the socket's network events; raises the Winsock error on failure.
  TqvNetworkEvents EnumNetworkEvents();
  /// A write wait's events: FD_READ marks the stream's pending read, FD_WRITE restarts the wait
  /// clock; their error codes raise. True when the socket can take more (FD_WRITE).
  bool TakeWriteWaitEvents(const TqvNetworkEvents& AEvents);

private:
  int FTimeOut = 5000;
  std::unique_ptr<TqvSocketEvent> FSocketEvent;
  std::unique_ptr<TqvEvent> FAbortEvent;
  uint64_t FWaitStart = 0;
  std::string FLocalBinding;
};

/// A TCP connection: reads and writes with the pending-action protocol.
class TqvTcpConnection : public TqvSyncConnection {
public:
  /// A read step returns when the peer closes, the limit is reached or an abort is requested
  /// (instead of after the first arrival); its time-out counts from the last arrival.
  bool ReadUntilClose() const { return FReadUntilClose; }
  void SetReadUntilClose(bool AValue) { FReadUntilClose = AValue; }
  /// The read step does not close the connection when the peer closes.
  bool KeepOpenOnPeerClose() const { return FKeepOpenOnPeerClose; }
  void SetKeepOpenOnPeerClose(bool AValue) { FKeepOpenOnPeerClose = AValue; }
  /// FD_CLOSE was seen.
  bool PeerClosed() const { return FPeerClosed; }

  bool ShouldClose() override;
  void SetActive(bool AValue) override;
  bool ReadData(TqvStream* ADestination) override;
  bool WriteData(TqvStream* ASource) override;
  void RunPendingAction() override;
  /// Reads, without waiting, what the peer has sent so far into ADestination and returns the
  /// number of bytes the stream yields (for TLS: application data only; a record that has not
  /// fully arrived waits for the next read). 0 when nothing is waiting. Raises EqvSocketError
  /// for a broken connection.
  int64_t ReadWaiting(TqvStream* ADestination);

protected:
  void ReadStep(TqvStream* ADestination);
  void WriteStep(TqvStream* ASource);
  /// Runs the read and write steps the stream asks for until it asks for none (reads go to
  /// AReadDestination); true when no action is pending at the end.
  bool RunStreamActions(TqvStream* AReadDestination);
  bool FReadUntilClose = false;
  bool FKeepOpenOnPeerClose = false;
  bool FPeerClosed = false;
};

/// The client side of a TCP connection.
class TqvTcpClientConnection : public TqvTcpConnection {
public:
  /// Time allowed for connecting in milliseconds; 0 = TimeOut.
  int ConnectTimeOut() const { return FConnectTimeOut; }
  void SetConnectTimeOut(int AValue) { FConnectTimeOut = AValue; }
  /// Connects to an address literal and port and runs the stream's handshake. Raises
  /// "Invalid host address" (-2) for a text that is no address, "Invalid port number" (-3) for a
  /// port outside 1..65535, socket errors, the time-out. An abort while connecting returns
  /// normally with the connection inactive.
  void Open(const std::string& AAddress, int APort);
  /// Starts the session of a stream installed on the open connection (after a proxy tunnel, for
  /// STARTTLS). Raises "The connection to the server is not active" (-6) when not active.
  void StartSession();

private:
  int FConnectTimeOut = 0;
};

/// Waits on ASocketEvent and AAbortEvent (null: none) with messages dispatched unless ANoGui.
/// Raises "Timeout error occured" (-1) after ATimeOut milliseconds (INFINITE: never), also when
/// dispatched messages keep the wait busy beyond ATimeOut since AStartTick. True when the socket
/// event fired; false for an abort or after dispatching messages.
bool WaitForNetworkEvent(TqvWaitable* ASocketEvent, TqvWaitable* AAbortEvent, uint64_t AStartTick, bool ANoGui,
                         uint32_t ATimeOut);

/// Converts AText to bytes in ACharSet and writes them with AConnection.WriteData.
void WriteText(TqvConnection& AConnection, const std::string& AText, const std::string& ACharSet);

}  // namespace qv
