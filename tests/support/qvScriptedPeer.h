#pragma once
// A scripted TCP peer on 127.0.0.1 for protocol tests: it expects what the client sends and
// plays the replies of a script, on its own thread.
//
// Usage:
//   qv::test::TqvScriptedPeer peer;                 // listens on 127.0.0.1, port 0
//   peer.Send("220 ready\r\n")                       // the greeting as one write
//       .ExpectLine("EHLO me")                       // one line from the client (CR LF or LF
//                                                    //   stripped), compared exactly
//       .SendSplit("250 ok\r\n")                     // the reply byte by byte
//       .ExpectBytes(std::string("\x05\x01\x00", 3)) // exact bytes
//       .SendMerged("250 a\r\n").Send("250 b\r\n")   // two replies in one write
//       .Drip("354 go\r\n", 20)                      // one byte every 20 ms
//       .ExpectClose();                              // the client closes (no more data)
//   peer.Start();
//   ... drive the client against "127.0.0.1", peer.Port() ...
//   EXPECT_TRUE(peer.Finish()) << peer.Error();      // waits for the script's end
//
// Other steps: Accept() takes the next connection (the first is taken implicitly), ReadLine(&s)
// and ReadBytes(n, &s) capture what arrives, Close() closes politely, Reset() aborts with an RST,
// Hold()/Release() stop the script until the test releases it, Do(f) runs f(socket).
// Every wait of the peer is bounded (StepTimeoutMs); a mismatch or time-out ends the script,
// closes the connection and is reported by Error(). Received() is everything the client sent.

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/qvLoopback.h"

namespace qv::test {

class TqvScriptedPeer {
public:
  /// Listens on 127.0.0.1 at a free port (AIPv6: on ::1).
  explicit TqvScriptedPeer(bool AIPv6 = false);
  /// Stops the thread (ending a held or waiting script) and closes everything.
  ~TqvScriptedPeer();
  TqvScriptedPeer(const TqvScriptedPeer&) = delete;
  TqvScriptedPeer& operator=(const TqvScriptedPeer&) = delete;

  int Port() const { return FPort; }
  /// How long one step may wait for the client (default 10000 ms).
  int StepTimeoutMs = 10000;

  TqvScriptedPeer& Accept();
  TqvScriptedPeer& ExpectLine(const std::string& ALine);
  TqvScriptedPeer& ExpectBytes(const std::string& ABytes);
  /// Reads one line (without its line end) into *ALine (may be null).
  TqvScriptedPeer& ReadLine(std::string* ALine);
  /// Reads exactly ACount bytes into *ABytes (may be null).
  TqvScriptedPeer& ReadBytes(size_t ACount, std::string* ABytes);
  /// Reads lines until one equals ALine (included), appending them to *ALines (may be null).
  TqvScriptedPeer& ReadLinesUntil(const std::string& ALine, std::vector<std::string>* ALines);
  /// One write (together with what SendMerged queued before it).
  TqvScriptedPeer& Send(const std::string& AData);
  /// Queued and sent with the next Send.
  TqvScriptedPeer& SendMerged(const std::string& AData);
  /// One write per byte, with a short pause between them so that they arrive apart.
  TqvScriptedPeer& SendSplit(const std::string& AData);
  /// One byte every AIntervalMs milliseconds.
  TqvScriptedPeer& Drip(const std::string& AData, int AIntervalMs);
  /// Sends APrefix, then AFill again and again, as fast as the client reads, until the client
  /// closes the connection (the step's normal end). A client that neither reads nor closes for
  /// StepTimeoutMs fails the script. EndlessBytes() counts what went out.
  TqvScriptedPeer& Endless(const std::string& APrefix, const std::string& AFill);
  /// One byte of AData every AIntervalMs milliseconds, AData over and over, until the client
  /// closes the connection: a drip that never ends.
  TqvScriptedPeer& DripForever(const std::string& AData, int AIntervalMs);
  /// Waits AMs milliseconds (for scenarios that need silence, such as a time-out).
  TqvScriptedPeer& Pause(int AMs);
  /// Expects the client to close the connection, with no further data.
  TqvScriptedPeer& ExpectClose();
  /// Closes the connection politely (FIN).
  TqvScriptedPeer& Close();
  /// Aborts the connection (RST).
  TqvScriptedPeer& Reset();
  /// Stops until the test calls Release().
  TqvScriptedPeer& Hold();
  TqvScriptedPeer& Do(std::function<void(int ASocket)> AAction);

  /// Starts the script on the peer's thread.
  void Start();
  /// Lets a held script go on.
  void Release();
  /// Waits for the script to end (at most ATimeoutMs); true when it ran to its end without
  /// mismatch.
  bool Finish(int ATimeoutMs = 30000);
  std::string Error() const;
  std::string Received() const;
  /// Number of connections accepted so far.
  int Connections() const { return FConnections.load(); }
  /// Bytes sent by Endless steps so far.
  uint64_t EndlessBytes() const { return FEndlessBytes.load(); }

private:
  struct Step {
    enum Kind { Accept, ExpectLine, ExpectBytes, ReadLine, ReadBytes, ReadUntil, Send, SendMerged, SendSplit, Drip,
                Endless, DripForever, Pause, ExpectClose, Close, Reset, Hold, Do } kind;
    std::string data;
    std::string fill;
    size_t count = 0;
    int interval = 0;
    std::string* out = nullptr;
    std::vector<std::string>* lines = nullptr;
    std::function<void(int)> action;
  };
  TqvScriptedPeer& Add(Step AStep);
  void Run();
  void Fail(const std::string& AWhy);
  bool WaitReadable(int AMs);
  bool ReadMore();
  bool TakeLine(std::string& ALine);
  bool TakeBytes(size_t ACount, std::string& ABytes);
  bool SendAll(const std::string& AData);
  /// Sends AData while watching for the client's close; false when the client closed (or the
  /// peer stops), and the script fails when the client stalls.
  bool SendWatching(const std::string& AData);
  /// Waits AMs for the client's close (any data it sends meanwhile is kept); true when it closed.
  bool ClientClosedWithin(int AMs);
  void CloseClient();
  bool Stopping() const { return FStop.load(); }

  TqvLoopbackListener FListener;
  int FListen = -1;
  int FClient = -1;
  int FPort = 0;
  std::vector<Step> FSteps;
  std::string FPendingMerge;
  std::string FBuffer;
  std::thread FThread;
  mutable std::mutex FLock;
  std::condition_variable FCond;
  std::string FError;
  std::string FReceived;
  bool FDone = false;
  bool FReleased = false;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::atomic<uint64_t> FEndlessBytes{0};
  int FWakeFd = -1;
};

}  // namespace qv::test
