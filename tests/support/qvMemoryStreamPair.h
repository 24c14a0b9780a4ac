#pragma once
// Two connected in-memory ends for transport tests without sockets or threads, with failures
// injected at a chosen point: the Nth read or write fails, the connection is lost after N bytes,
// every delivery arrives cut at an offset, the peer's window is full.
//
// Usage:
//   qv::test::TqvMemoryStreamPair pair;
//   auto client = std::make_unique<TqvMemoryNetworkStream<TqvTlsNetworkStream>>(pair.Client());
//   ... configure the stream ...
//   qv::test::TqvMemoryConnection c(std::move(client)), s(std::move(server));
//   c.NetworkStream()->StartClientSession(); s.NetworkStream()->StartServerSession();
//   qv::test::Pump(c, s);                          // runs both sides until neither can move
//   pair.Client().CutDeliveries(7);               // every write of the server arrives in two reads
//   pair.Client().LoseAfter(100);                  // the client reads 100 bytes, then the end
//   pair.Server().FailWrite(2, WSAECONNRESET);     // the server's second write fails
//
// An end's Receive and Send behave like recv and send on a non-blocking socket: a count of
// bytes, 0 at the peer's close, or SOCKET_ERROR with the code in WSAGetLastError (WSAEWOULDBLOCK
// when nothing can move now).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "net/qvSocket.h"

namespace qv::test {

class TqvMemoryStreamPair;

/// One end of the pair: what it reads is what the other end wrote.
class TqvMemoryEnd {
public:
  TqvMemoryEnd(const TqvMemoryEnd&) = delete;
  TqvMemoryEnd& operator=(const TqvMemoryEnd&) = delete;

  /// Reads what waits for this end (at most ASize bytes), as recv does.
  int Receive(void* ABuffer, int ASize);
  /// Hands ALength bytes to the other end as one delivery, as send does.
  int Send(const void* ABuffer, int ALength);
  /// Closes this end's sending side: the other end reads the rest, then 0.
  void Close();

  // Failures. Counts start at 1 and count every call, also the ones that would block.
  /// The ANth call of Receive fails with ACode (the connection is then lost: every later call
  /// fails with it too).
  void FailRead(int ANth, int ACode = WSAECONNRESET);
  /// The ANth call of Send fails with ACode (and every later one).
  void FailWrite(int ANth, int ACode = WSAECONNRESET);
  /// This end reads ABytes more bytes, then the connection ends: 0 (an orderly close) when
  /// ACode is 0, otherwise SOCKET_ERROR with ACode.
  void LoseAfter(int64_t ABytes, int ACode = 0);
  /// Every delivery to this end is read in two parts, the first of AOffset bytes (0: whole);
  /// reads never join two deliveries while this is set.
  void CutDeliveries(size_t AOffset);
  /// A read returns at most ABytes bytes (0: no limit; 1: one byte per read).
  void SetReadLimit(size_t ABytes);
  /// The other end may write only until ABytes wait unread here; then its Send would block
  /// (0: no limit).
  void SetCapacity(size_t ABytes);

  /// Number of Receive and Send calls so far.
  int Reads() const { return FReads; }
  int Writes() const { return FWrites; }
  /// Bytes read by this end so far, and every byte it read.
  int64_t BytesRead() const { return static_cast<int64_t>(FReceived.size()); }
  const std::string& Received() const { return FReceived; }
  /// Bytes written by this end so far, and its deliveries in order.
  int64_t BytesWritten() const { return FBytesWritten; }
  const std::deque<std::string>& Sent() const { return FSent; }
  /// What waits for this end, unread.
  std::string Unread() const;
  /// Calls that moved something or reported an end (not those that would block).
  int64_t Events() const { return FEvents; }

private:
  friend class TqvMemoryStreamPair;
  TqvMemoryEnd() = default;
  size_t Waiting() const;

  TqvMemoryEnd* FPeer = nullptr;
  std::deque<std::string> FIncoming;  // deliveries from the peer; the front one partly read
  size_t FFrontRead = 0;              // bytes of the front delivery already read
  size_t FFrontCut = 0;               // the front delivery's cut point is passed
  bool FPeerClosed = false;
  int FReads = 0;
  int FWrites = 0;
  int FFailReadAt = 0;
  int FFailReadCode = 0;
  int FFailWriteAt = 0;
  int FFailWriteCode = 0;
  int64_t FLoseAfter = -1;
  int FLoseCode = 0;
  size_t FCut = 0;
  size_t FReadLimit = 0;
  size_t FCapacity = 0;
  std::string FReceived;
  std::deque<std::string> FSent;
  int64_t FBytesWritten = 0;
  int64_t FEvents = 0;
};

/// The two ends, connected to each other.
class TqvMemoryStreamPair {
public:
  TqvMemoryStreamPair();
  TqvMemoryStreamPair(const TqvMemoryStreamPair&) = delete;
  TqvMemoryStreamPair& operator=(const TqvMemoryStreamPair&) = delete;
  TqvMemoryEnd& Client() { return FClient; }
  TqvMemoryEnd& Server() { return FServer; }

private:
  TqvMemoryEnd FClient;
  TqvMemoryEnd FServer;
};

/// What a memory stream is connected to.
class TqvMemoryEndAccess {
public:
  virtual ~TqvMemoryEndAccess() = default;
  virtual TqvMemoryEnd& End() = 0;
};

/// A network stream of class TBase (TqvNetworkStream or a descendant such as the TLS or SOCKS
/// stream) whose socket calls go to an end of a pair.
template <class TBase = TqvNetworkStream>
class TqvMemoryNetworkStream : public TBase, public TqvMemoryEndAccess {
public:
  explicit TqvMemoryNetworkStream(TqvMemoryEnd& AEnd) : FEnd(AEnd) {}
  int ReceiveBuffer(void* ABuffer, int ASize) override { return FEnd.Receive(ABuffer, ASize); }
  int SendBuffer(const void* ABuffer, int ALength) override { return FEnd.Send(ABuffer, ALength); }
  TqvMemoryEnd& End() override { return FEnd; }

private:
  TqvMemoryEnd& FEnd;
};

/// A connection that holds a memory stream (a TqvMemoryNetworkStream) and never waits: its reads and writes run the
/// stream's steps until the stream asks for nothing more or nothing can move. It is active
/// from the start and becomes inactive when the stream loses the connection.
class TqvMemoryConnection : public TqvConnection {
public:
  explicit TqvMemoryConnection(std::unique_ptr<TqvNetworkStream> AStream);
  ~TqvMemoryConnection() override;

  /// Reads what can be read now into ADestination; true when the stream asks for nothing more.
  bool ReadData(TqvStream* ADestination) override;
  /// Writes what can be written now from ASource; true when all of it went and the stream asks
  /// for nothing more.
  bool WriteData(TqvStream* ASource) override;
  /// Runs the stream's own steps (reads go to ADestination); true when something moved.
  bool RunActions(TqvStream* ADestination = nullptr);
  /// Times the stream became ready (DoReady).
  int ReadyCount() const { return FReady; }
  void DoReady() override;

private:
  /// Closes when the stream lost the connection.
  void CheckLost();
  TqvMemoryEnd& FEnd;
  int FReady = 0;
};

/// Runs the stream steps of both connections in turn until neither moves (their reads go to
/// ADestinationA and ADestinationB). Exceptions of either side pass to the caller.
void Pump(TqvMemoryConnection& AConnectionA, TqvMemoryConnection& AConnectionB, TqvStream* ADestinationA = nullptr,
          TqvStream* ADestinationB = nullptr);

}  // namespace qv::test
