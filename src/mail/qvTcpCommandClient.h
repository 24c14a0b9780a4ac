#pragma once
// The line-oriented command/reply client that text protocols (SMTP) build on.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "mail/qvCommandLines.h"
#include "message/qvMessageSink.h"
#include "platform/qvStringList.h"
#include "platform/qvSysUtils.h"
#include "tcp/qvTcpClientTls.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvStream;

/// The reply lines of a command (Sender, AList).
using TqvTcpListEvent = std::function<void(TqvObject* Sender, TqvStringList& AList)>;
/// A command line as sent, with its CR LF (Sender, AText).
using TqvTcpTextEvent = std::function<void(TqvObject* Sender, const std::string& AText)>;
/// Lets a program read the code of a reply line itself (Sender, AResponse, var AResponseCode).
using TqvTcpResponseCodeEvent =
    std::function<void(TqvObject* Sender, const std::string& AResponse, int32_t& AResponseCode)>;

/// Error codes of the command client beyond those of the transport.
inline constexpr int qvCommandHasLineBreak = -102;  ///< a command holds CR, LF or NUL
inline constexpr int qvResponseTooLong = -103;      ///< a reply line or reply exceeds the limits
inline constexpr int qvServerClosed = -104;         ///< the server closed the connection before its reply ended
inline constexpr int qvResponseMalformed = -105;    ///< the lines of one reply carry different codes

/// Sends one command line at a time, collects the reply lines, finds where a reply ends by
/// the codes of its lines and accepts or refuses it by a list of expected codes; sends bulk
/// text with dot-stuffing. Descendants start and end their session in OpenSession and
/// CloseSession.
class TqvTcpCommandClient : public TqvTcpClientTls {
public:
  explicit TqvTcpCommandClient(TqvComponent* AOwner = nullptr);
  ~TqvTcpCommandClient() override;

  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue);
  const std::string& Authorization() const { return FAuthorization; }
  /// A token for token-based authentication.
  virtual void SetAuthorization(const std::string& AValue);
  /// Character set of command and reply text; empty = the bytes are the text.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);

  TqvTcpTextEvent OnSendCommand() const { return FOnSendCommand; }
  void SetOnSendCommand(TqvTcpTextEvent AValue) { FOnSendCommand = std::move(AValue); }
  TqvTcpListEvent OnReceiveResponse() const { return FOnReceiveResponse; }
  void SetOnReceiveResponse(TqvTcpListEvent AValue) { FOnReceiveResponse = std::move(AValue); }
  TqvProgressEvent OnProgress() const { return FOnProgress; }
  void SetOnProgress(TqvProgressEvent AValue) { FOnProgress = std::move(AValue); }
  TqvTcpResponseCodeEvent OnGetResponseCode() const { return FOnGetResponseCode; }
  void SetOnGetResponseCode(TqvTcpResponseCodeEvent AValue) { FOnGetResponseCode = std::move(AValue); }

  /// The lines of the current or last reply.
  const TqvStringList& ResponseLines() const { return *FResponseLines; }
  /// The code of the last reply line that carried one; 0 while none.
  int32_t LastResponseCode() const { return FLastResponseCode; }

  /// Sends one command line (CR LF appended); does not wait. Raises EqvSocketError -6 on a
  /// closed client and EqvTcpClientError -102, before writing anything, when the command
  /// holds CR, LF or NUL.
  void SendCommand(const std::string& ACommand);
  /// Sends a command and waits for its reply (see WaitResponse).
  void SendCommandSync(const std::string& ACommand, const TqvResponseCodes& ACodes);
  /// The same with the command formatted first (printf-style Format); the formatted command
  /// is checked like any other.
  template <class... TArgs>
  void SendCommandSync(const TqvResponseCodes& ACodes, const char* AFormat, const TArgs&... AArgs) {
    SendCommandSync(Format(AFormat, AArgs...), ACodes);
  }
  /// CheckConnected, then SendCommandSync, ignoring transport, protocol and SSPI errors.
  void SendSilentCommand(const std::string& ACommand, const TqvResponseCodes& ACodes);
  /// Waits for one reply: EqvTcpClientError with the reply text and code when its code is not
  /// accepted; EqvTcpClientError -103 when a line exceeds 64 KiB or the reply 1 MiB (checked
  /// after each bounded read); EqvTcpClientError -105 when the lines of the reply carry
  /// different codes; EqvSocketError -1 when the whole reply has not come within TimeOut;
  /// EqvSocketError -104 "The server closed the connection" when the server closes first.
  void WaitResponse(const TqvResponseCodes& ACodes);
  /// Sends bulk lines batched into BatchSize buffers, then AEndLine (CR LF added). With the
  /// end line "." every line that begins with "." gets one more, and a CR or LF inside a line
  /// splits it, so no line can end the block early. Raises EqvSocketError -4 for a BatchSize
  /// of 0 or less. Does not wait for a reply.
  void SendMultipleLines(const TqvStringList& ALines, const std::string& AEndLine);
  /// A slice of a line list for SendLineRanges.
  struct TqvLineRange {
    const TqvStringList* Lines;
    int First;
    int Count;
  };
  /// SendMultipleLines over several slices of line lists in turn, as one block.
  void SendLineRanges(std::initializer_list<TqvLineRange> ARanges, const std::string& AEndLine);

  /// What a data writer does with input that arrives from the peer before the end line is
  /// sent (AInput: what was read); it raises.
  using TqvEarlyInputHandler = std::function<void(const std::string& AInput)>;

  /// A bulk data block written as it is produced: the bytes (lines ended by CR LF) are
  /// collected into writes of BatchSize bytes; with the end line "." every line that begins
  /// with "." gets one more. Finish sends the rest and the end line (CR LF added), in one
  /// write when they fit. With an early-input handler, the peer's input is looked for before
  /// every write, and any input there goes to the handler. Use inside a transfer scope.
  class TqvDataWriter : public TqvMessageSink {
  public:
    /// ATotal: the expected number of bytes, for progress (0 when unknown). Raises
    /// EqvSocketError -4 for a BatchSize of 0 or less.
    TqvDataWriter(TqvTcpCommandClient& AClient, const std::string& AEndLine, int64_t ATotal,
                  TqvEarlyInputHandler AOnEarlyInput = {});
    void Write(const char* AData, size_t ACount) override;
    /// Sends what is left and the end line.
    void Finish();

  private:
    void Append(const char* AData, size_t ACount);
    void AppendLine(const std::string& ALine);
    void Flush();
    void CheckInput();
    TqvTcpCommandClient& FClient;
    TqvTcpClientConnection* FConnection;
    std::string FEndLine;
    bool FStuff;
    TqvEarlyInputHandler FOnEarlyInput;
    size_t FLimit;
    TqvMemoryStream FBuffer;
    std::string FCharSet;  // set: each line is converted on its own
    std::string FLine;     // the unfinished line when lines are converted
    bool FAtLineStart = true;
    int64_t FTotal;
    int64_t FWritten = 0;
  };
  /// Reads a dot-terminated data block that follows a reply into ResponseLines.
  virtual void ReceiveMultiLine(int64_t ATotalSize);

protected:
  void InternalOpen() override;
  void InternalClose(bool ANotifyPeer) override;
  void ReleaseOwned() override;

  virtual void OpenSession() {}
  virtual void CloseSession() {}
  virtual int32_t ParseResponseCode(const std::string& ALine);
  virtual void SendAndWait(const std::string& ACommand, const TqvResponseCodes& ACodes);
  virtual std::string GetWriteCharSet(const std::string& AText);
  virtual std::string GetReadCharSet(TqvStream& AReceived);
  /// False when the lines AStart..AEnd of a reply, AEnd being the line that ends it, do not
  /// belong together (a protocol's rule on the codes of its lines); true here.
  virtual bool IsConsistentResponse(int AStart, int AEnd);

  virtual void DoSendCommand(const std::string& AText);
  virtual void DoReceiveResponse(TqvStringList& ALines);
  virtual void DoProgress(int64_t ABytesProceed, int64_t ATotalBytes);
  virtual void DoGetResponseCode(const std::string& AResponse, int32_t& AResponseCode);

  /// SendCommandSync for a command that carries a credential or token: the wire gets the
  /// command as it is, OnSendCommand sees the words after the first AKeepWords replaced by
  /// "********".
  void SendSecretCommandSync(const std::string& ACommand, size_t AKeepWords, const TqvResponseCodes& ACodes);
  /// Waits for the reply from AStartIndex on; returns the index of the line that ended it.
  int WaitingResponse(int AStartIndex, const TqvResponseCodes& ACodes);

  /// Pipelining: sends the commands in one write (each checked like SendCommand first, so
  /// that nothing is written when one is refused; each reaches OnSendCommand), followed by
  /// the bytes of APayload from AGap on (data that the last command announced). The first
  /// AGap bytes of APayload are free room: when the commands fit there (and CharSet is
  /// empty) they are put in front of the payload, and both leave in one write without a
  /// copy. Their replies are then read with WaitNextResponse, one call per command, in order.
  /// AContinue keeps the lines that WaitNextResponse kept (the group goes on an earlier one).
  void SendCommandGroup(const std::vector<std::string>& ACommands, TqvMemoryStream* APayload = nullptr,
                        size_t AGap = 0, bool AContinue = false);
  /// The next reply of a group: it ends at its first line that carries a code, whether the
  /// code is accepted or not (then EqvTcpClientError as WaitResponse), and the lines that came
  /// after it are kept for the next call. WaitResponse drops what is kept.
  void WaitNextResponse(const TqvResponseCodes& ACodes);
  /// The first of the lines kept by WaitNextResponse for the next reply; null when none is
  /// kept.
  const std::string* FirstPipelinedLine() const;

  TqvStringList& MutableResponseLines() { return *FResponseLines; }

  /// Sets SkipCloseSession for the length of an exchange and clears it in all cases, so that
  /// a Close from an event handler does not send the closing command in its middle.
  class TqvSkipCloseScope {
  public:
    explicit TqvSkipCloseScope(TqvTcpCommandClient& AClient) : FClient(AClient) { FClient.SetSkipCloseSession(true); }
    ~TqvSkipCloseScope() { FClient.SetSkipCloseSession(false); }
    TqvSkipCloseScope(const TqvSkipCloseScope&) = delete;
    TqvSkipCloseScope& operator=(const TqvSkipCloseScope&) = delete;

  private:
    TqvTcpCommandClient& FClient;
  };

  /// A bulk transfer: the client's progress handler on the connection and SkipCloseSession
  /// for its length, both undone in all cases.
  class TqvTransferScope {
  public:
    explicit TqvTransferScope(TqvTcpCommandClient& AClient);
    ~TqvTransferScope();
    TqvTransferScope(const TqvTransferScope&) = delete;
    TqvTransferScope& operator=(const TqvTransferScope&) = delete;

  private:
    TqvTcpCommandClient& FClient;
    TqvSkipCloseScope FSkip;
  };

private:
  void WriteCommandLine(const std::string& ACommand, const std::string& ATraceText);
  bool ReceiveResponseLines(bool AContinueLast);
  void ResetReplyDecoder();
  int FindResponseLine(int AStartIndex, const TqvResponseCodes& ACodes);
  void InstallProgressHandler();
  void RemoveProgressHandler();
  /// Ends the reply of WaitNextResponse (its lines in ResponseLines, ACode that of the last).
  void EndNextResponse(int32_t ACode, const TqvResponseCodes& ACodes);

  std::string FUserName;
  std::string FPassword;
  std::unique_ptr<TqvStringList> FResponseLines;
  int32_t FLastResponseCode = 0;
  TqvTcpListEvent FOnReceiveResponse;
  TqvTcpTextEvent FOnSendCommand;
  TqvProgressEvent FOnProgress;
  TqvTcpResponseCodeEvent FOnGetResponseCode;
  std::string FAuthorization;
  std::string FCharSet;
  const std::string* FTraceOverride = nullptr;
  std::unique_ptr<detail::TqvReplyAssembler> FReplyAssembler;
  std::deque<std::string> FPipelinedLines;  // lines received after the reply that WaitNextResponse returned
};

}  // namespace qv
