/*
 * Runs a protocol of command lines and coded replies over a TCP connection. A command is checked,
 * written and reported to the trace handler; the reply is then assembled into FResponseLines until
 * a line yields a code, which is either accepted or raised as an exception carrying that code.
 * Commands sent as a group need one WaitNextResponse per command, in the order sent, and
 * FPipelinedLines keeps lines that arrived ahead of their turn. Longer blocks of data pass through
 * TqvDataWriter, which cuts them into writes of at most about BatchSize bytes and closes them with
 * an end line. FResponseLines and FLastResponseCode are shared by these paths, so each new reply
 * replaces the previous one.
 */
#include "mail/qvTcpCommandClient.h"

#include <string_view>

#include "util/qvTranslator.h"
#include "net/qvSocket.h"
#include "platform/qvStream.h"
#include "security/qvSspi.h"
#include "util/qvUtils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv {

namespace {
const char* const SqvCommandHasLineBreak = "The command holds a line break or a NUL character";
const char* const SqvResponseTooLong = "The server's reply is too long";
const char* const SqvServerClosed = "The server closed the connection";
const char* const SqvResponseMalformed = "The server's reply is malformed: its lines carry different codes";

// Raises the refusal of a reply: its whole text and its code.
[[noreturn]] void RaiseRefusal(const TqvStringList& ALines, int32_t ACode) {
  // The error code is the server's own positive code, which lets callers tell a refusal from
  // transport errors, whose codes they test as 0 or less.
  throw EqvTcpClientError(detail::ResponseText(ALines), ACode);
}
}  // namespace

TqvTcpCommandClient::TqvTcpCommandClient(TqvComponent* AOwner)
    : TqvTcpClientTls(AOwner),
      FResponseLines(std::make_unique<TqvStringList>()),
      FReplyAssembler(std::make_unique<detail::TqvReplyAssembler>()) {}

TqvTcpCommandClient::~TqvTcpCommandClient() = default;

void TqvTcpCommandClient::SetUserName(const std::string& AValue) { Store(FUserName, AValue); }

void TqvTcpCommandClient::SetPassword(const std::string& AValue) { Store(FPassword, AValue); }

void TqvTcpCommandClient::SetAuthorization(const std::string& AValue) { Store(FAuthorization, AValue); }

void TqvTcpCommandClient::SetCharSet(const std::string& AValue) { Store(FCharSet, AValue); }

// The connection comes first, because OpenSession may already exchange commands over it.
void TqvTcpCommandClient::InternalOpen() {
  TqvTcpClientTls::InternalOpen();
  OpenSession();
}

// CloseSession needs a working connection, so it runs before the base class closes it. If it
// fails, the connection is closed all the same and the error then reaches the caller.
void TqvTcpCommandClient::InternalClose(bool ANotifyPeer) {
  try {
    if (Active() && !SkipCloseSession()) CloseSession();
  } catch (...) {
    TqvTcpClientTls::InternalClose(ANotifyPeer);
    throw;
  }
  TqvTcpClientTls::InternalClose(ANotifyPeer);
}

// FResponseLines is null from here on, so no reply can be awaited afterwards.
void TqvTcpCommandClient::ReleaseOwned() {
  FResponseLines.reset();
  TqvTcpClientTls::ReleaseOwned();
}

// Code 0 stands for a line without a code; it is what remains when DoGetResponseCode leaves the
// value alone. The reading loops skip such lines and go on.
int32_t TqvTcpCommandClient::ParseResponseCode(const std::string& ALine) {
  int32_t code = 0;
  DoGetResponseCode(ALine, code);
  return code;
}

void TqvTcpCommandClient::SendAndWait(const std::string& ACommand, const TqvResponseCodes& ACodes) {
  SendCommand(ACommand);
  WaitResponse(ACodes);
}

// An empty character set means that bytes pass unconverted; TqvDataWriter and SendCommandGroup
// choose their way of writing by it.
std::string TqvTcpCommandClient::GetWriteCharSet(const std::string&) { return FCharSet; }

std::string TqvTcpCommandClient::GetReadCharSet(TqvStream&) { return FCharSet; }

void TqvTcpCommandClient::DoSendCommand(const std::string& AText) {
  if (FOnSendCommand) FOnSendCommand(this, AText);
}

void TqvTcpCommandClient::DoReceiveResponse(TqvStringList& ALines) {
  if (FOnReceiveResponse) FOnReceiveResponse(this, ALines);
}

void TqvTcpCommandClient::DoProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
  if (FOnProgress) FOnProgress(this, ABytesProceed, ATotalBytes);
}

void TqvTcpCommandClient::DoGetResponseCode(const std::string& AResponse, int32_t& AResponseCode) {
  if (FOnGetResponseCode) FOnGetResponseCode(this, AResponse, AResponseCode);
}

// ATraceText, when given, replaces the line only for the trace handler; the connection gets the
// real command. The handler runs after the write, so a command that failed to go out isn't
// reported.
void TqvTcpCommandClient::WriteCommandLine(const std::string& ACommand, const std::string& ATraceText) {
  CheckConnected();
  // Addresses, host names and credentials reach commands from outside: a line break would
  // let them add commands of their own.
  if (!detail::IsSingleLineCommand(ACommand)) throw EqvTcpClientError(SqvCommandHasLineBreak, qvCommandHasLineBreak);
  const std::string line = ACommand + "\r\n";
  TqvTcpClientConnection* conn = GetConnection();
  conn->InitProgress(0, 0);
  WriteText(*conn, line, GetWriteCharSet(line));
  DoSendCommand(ATraceText.empty() ? line : ATraceText);
}

void TqvTcpCommandClient::SendCommand(const std::string& ACommand) {
  if (FTraceOverride) {
    WriteCommandLine(ACommand, *FTraceOverride);
  } else {
    WriteCommandLine(ACommand, std::string());
  }
}

// Both scopes last until the reply has been read and also end when the wait throws.
void TqvTcpCommandClient::SendCommandSync(const std::string& ACommand, const TqvResponseCodes& ACodes) {
  TqvExchangeGuard exchange(*this);
  TqvSkipCloseScope guard(*this);
  SendAndWait(ACommand, ACodes);
}

// Sends the real command while the trace shows a masked one. AKeepWords counts the leading words
// left readable: 2 for "AUTH PLAIN ...", 0 for a bare answer to a challenge.
void TqvTcpCommandClient::SendSecretCommandSync(const std::string& ACommand, size_t AKeepWords,
                                                const TqvResponseCodes& ACodes) {
  const std::string masked = detail::MaskSecretCommand(ACommand + "\r\n", AKeepWords);
  // FTraceOverride points at a local string, so it must be cleared on every way out, exceptions
  // included. Being declared after the string, this object is destroyed before it.
  struct Reset {
    const std::string*& p;
    ~Reset() { p = nullptr; }
  } reset{FTraceOverride};
  FTraceOverride = &masked;
  SendCommandSync(ACommand, ACodes);
}

void TqvTcpCommandClient::SendSilentCommand(const std::string& ACommand, const TqvResponseCodes& ACodes) {
  // It stands outside the try block, so an error it raises reaches the caller instead of being
  // swallowed.
  CheckConnected();
  try {
    SendCommandSync(ACommand, ACodes);
  } catch (const EqvSocketError&) {
    // the polite end of a session: a refusal or a broken connection changes nothing
  } catch (const EqvSSPIError&) {
    // nor does a security context that cannot close its session
  }
}

// Starts from nothing: lines kept from a group, the previous reply and half-decoded text are
// dropped, or they could be taken for this answer. The receive handler sees accepted replies only,
// since a refusal leaves WaitingResponse as an exception. For grouped commands use
// WaitNextResponse, which keeps the leftovers.
void TqvTcpCommandClient::WaitResponse(const TqvResponseCodes& ACodes) {
  FPipelinedLines.clear();
  FResponseLines->Clear();
  ResetReplyDecoder();
  WaitingResponse(0, ACodes);
  DoReceiveResponse(*FResponseLines);
}

void TqvTcpCommandClient::ResetReplyDecoder() { FReplyAssembler->Reset(); }

// Does one read and returns true while the text still ends in the middle of a line, in which case
// the caller must read again. AContinueLast is the result of the previous read.
bool TqvTcpCommandClient::ReceiveResponseLines(bool AContinueLast) {
  TqvTcpClientConnection* conn = GetConnection();
  // The server's close ends the reply: what it sent before is all there is.
  if (!conn->Active()) RaiseSocketError(SqvServerClosed, qvServerClosed);
  TqvMemoryStream received;
  // One read takes a bounded piece (TqvNetworkStream::Read), so the limits below are checked
  // before the next piece is read.
  conn->ReadData(&received);
  // An empty read on an open connection changes nothing, so the earlier state is handed back. On a
  // closed one it has to raise, or the callers would loop without end.
  if (received.Size() == 0) {
    if (!conn->Active() || conn->EndOfStream()) RaiseSocketError(SqvServerClosed, qvServerClosed);
    return AContinueLast;
  }
  received.SetPosition(0);
  const std::string cs = GetReadCharSet(received);
  const bool unfinished = FReplyAssembler->Add(
      *FResponseLines,
      std::string_view(reinterpret_cast<const char*>(received.Memory()), static_cast<size_t>(received.Size())), cs);
  // The limit covers all lines collected so far, not just this piece.
  if (!detail::IsResponseSizeAllowed(*FResponseLines)) throw EqvTcpClientError(SqvResponseTooLong, qvResponseTooLong);
  return unfinished;
}

// Here any mix of codes within a reply passes.
bool TqvTcpCommandClient::IsConsistentResponse(int, int) { return true; }

// Returns the index of the first line with an accepted code, or -1. FLastResponseCode tells the
// two kinds of -1 apart: with {250} accepted, lines giving 0, 0, 550 leave 550 there, a refusal,
// while lines giving only 0 leave the caller's 0, a reply still incomplete.
int TqvTcpCommandClient::FindResponseLine(int AStartIndex, const TqvResponseCodes& ACodes) {
  for (int i = AStartIndex; i < FResponseLines->Count(); ++i) {
    int32_t code = ParseResponseCode((*FResponseLines)[i]);
    if (code == 0) continue;
    FLastResponseCode = code;
    // While waiting for a terminator the lines are content, so numbers in them needn't agree.
    if (!detail::IsWaitForTerminator(ACodes) && !IsConsistentResponse(AStartIndex, i))
      throw EqvTcpClientError(SqvResponseMalformed, qvResponseMalformed);
    if (detail::IsCodeAccepted(ACodes, code) || (detail::IsWaitForTerminator(ACodes) && code == 1)) return i;
  }
  return -1;
}

// Reads until FindResponseLine is satisfied and returns that line's index. Lines before
// AStartIndex aren't examined.
int TqvTcpCommandClient::WaitingResponse(int AStartIndex, const TqvResponseCodes& ACodes) {
  TqvTcpClientConnection* conn = GetConnection();
  // The time-out bounds the whole reply, not each arrival: a server that sends a byte now
  // and then cannot hold the client for ever.
  TqvReplyClock clock(*conn, conn->TimeOut());
  bool unfinished = false;
  for (;;) {
    // A code is looked for only once the text ends at a line end, so that a reply cut after "25"
    // isn't parsed too early.
    do {
      unfinished = ReceiveResponseLines(unfinished);
    } while (unfinished);
    // A code left from an earlier pass or command would otherwise look like a refusal below.
    FLastResponseCode = 0;
    int index = FindResponseLine(AStartIndex, ACodes);
    if (index >= 0) return index;
    // Inside a block a code that isn't the terminator is no refusal, so reading goes on.
    if (detail::IsWaitForTerminator(ACodes)) continue;
    if (FLastResponseCode != 0) RaiseRefusal(*FResponseLines, FLastResponseCode);
  }
}

TqvTcpCommandClient::TqvTransferScope::TqvTransferScope(TqvTcpCommandClient& AClient) : FClient(AClient), FSkip(AClient) {
  FClient.InstallProgressHandler();
}

// Exceptions stop here because one leaving a destructor would end the program.
TqvTcpCommandClient::TqvTransferScope::~TqvTransferScope() {
  try {
    FClient.RemoveProgressHandler();
  } catch (...) {
  }
}

// Totals are estimates, so a count that has run past its total isn't reported here;
// TqvDataWriter::Finish gives the true figure at the end. The handler captures this client and has
// to be removed when the transfer ends, which TqvTransferScope does.
void TqvTcpCommandClient::InstallProgressHandler() {
  GetConnection()->SetProgressHandler([this](TqvConnection*, int64_t ADone, int64_t ATotal) {
    if (ADone <= ATotal) DoProgress(ADone, ATotal);
  });
}

void TqvTcpCommandClient::RemoveProgressHandler() { GetConnection()->SetProgressHandler(nullptr); }

void TqvTcpCommandClient::SendMultipleLines(const TqvStringList& ALines, const std::string& AEndLine) {
  SendLineRanges({TqvLineRange{&ALines, 0, ALines.Count()}}, AEndLine);
}

void TqvTcpCommandClient::SendLineRanges(std::initializer_list<TqvLineRange> ARanges, const std::string& AEndLine) {
  if (BatchSize() <= 0) RaiseSocketError(-4);
  TqvExchangeGuard exchange(*this);
  TqvTransferScope transfer(*this);
  // Each line and the end line count with their CR LF: "Hi", an empty line and the end line "."
  // give 4 + 2 + 3 = 9. Doubled dots and character set conversion aren't counted, so the total is
  // an estimate.
  int64_t total = static_cast<int64_t>(AEndLine.size()) + 2;
  for (const TqvLineRange& r : ARanges)
    for (int i = r.First; i < r.First + r.Count; ++i) total += static_cast<int64_t>((*r.Lines)[i].size()) + 2;
  TqvDataWriter writer(*this, AEndLine, total);
  // A CR or LF inside a line ends it there, so that no line can end the block early.
  TqvDataLineStream lines(writer, false);
  for (const TqvLineRange& r : ARanges) {
    for (int i = r.First; i < r.First + r.Count; ++i) {
      const std::string& l = (*r.Lines)[i];
      lines.Write(l.data(), static_cast<int64_t>(l.size()));
      lines.Write("\r\n", 2);
    }
  }
  // The line stream writes into the writer, so it has to finish first; the writer then adds the
  // end line.
  lines.Finish();
  writer.Finish();
}

TqvTcpCommandClient::TqvDataWriter::TqvDataWriter(TqvTcpCommandClient& AClient, const std::string& AEndLine,
                                                  int64_t ATotal, TqvEarlyInputHandler AOnEarlyInput)
    : FClient(AClient),
      FConnection(AClient.GetConnection()),
      FEndLine(AEndLine),
      FOnEarlyInput(std::move(AOnEarlyInput)),
      FTotal(ATotal) {
  const int batch = AClient.BatchSize();
  if (batch <= 0) RaiseSocketError(-4);
  FLimit = static_cast<size_t>(batch);
  // The end line is completed before the next test, so "." and ".\r\n" both turn on dot stuffing.
  // With another end line, or none, leading dots pass unchanged.
  if (!FEndLine.empty() && FEndLine.back() != '\n') FEndLine += "\r\n";
  FStuff = FEndLine == ".\r\n";
  // Asked once with an empty text: the answer decides for the writer's lifetime whether Write
  // converts line by line or copies bytes.
  FCharSet = AClient.GetWriteCharSet(std::string());
  // Room for one write, or for the whole block when it is expected to be smaller (a small
  // message under a large BatchSize).
  const size_t expected = FTotal > 0 ? static_cast<size_t>(FTotal) + FEndLine.size() : FLimit;
  FBuffer.Bytes().reserve(std::min(FLimit, expected));
  FConnection->InitProgress(0, FTotal);
}

// Fills the buffer up to FLimit and writes it out each time it is full. With FLimit 10 and 8 bytes
// held, 15 more go as 2 (write), 10 (write), and 3 stay.
void TqvTcpCommandClient::TqvDataWriter::Append(const char* AData, size_t ACount) {
  TqvByteArray& b = FBuffer.Bytes();
  while (ACount > 0) {
    // The inner min keeps the unsigned subtraction from wrapping if the buffer holds more than
    // FLimit; k is then 0 and the flush below makes room.
    const size_t k = std::min(ACount, FLimit - std::min(FLimit, b.size()));
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(AData), reinterpret_cast<const uint8_t*>(AData) + k);
    AData += k;
    ACount -= k;
    if (b.size() >= FLimit) Flush();
  }
}

void TqvTcpCommandClient::TqvDataWriter::AppendLine(const std::string& ALine) {
  // Text in the client's character set: converted line by line, the stuffing dot included.
  std::string l = FStuff && !ALine.empty() && ALine[0] == '.' ? "." + ALine : ALine;
  const TqvByteArray bytes = TqvTranslator::GetBytes(l, FClient.GetWriteCharSet(l));
  Append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Data may arrive cut at any byte, so the position within a line is carried from call to call in
// FAtLineStart, or in FLine when text is converted.
void TqvTcpCommandClient::TqvDataWriter::Write(const char* AData, size_t ACount) {
  if (ACount == 0) return;
  const char* p = AData;
  const char* end = AData + ACount;
  // Only whole lines are converted: the unfinished rest waits in FLine, since a cut could split a
  // multi-byte character or hide whether a dot is the first of its line.
  if (!FCharSet.empty()) {
    while (p < end) {
      const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = lf ? lf + 1 : end;
      FLine.append(p, static_cast<size_t>(stop - p));
      if (lf) {
        AppendLine(FLine);
        FLine.clear();
      }
      p = stop;
    }
    FAtLineStart = FLine.empty();
    return;
  }
  if (!FStuff) {
    Append(AData, ACount);
    FAtLineStart = end[-1] == '\n';
    return;
  }
  while (p < end) {
    // A dot is doubled only at a line start: ".a\r\nb.c" goes out as "..a\r\nb.c". If one call
    // ends with "\n" and the next begins with ".", that dot is doubled too.
    if (FAtLineStart && *p == '.') Append(".", 1);
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf ? lf + 1 : end;
    Append(p, static_cast<size_t>(stop - p));
    FAtLineStart = lf != nullptr;
    p = stop;
  }
}

// Hands over what the peer sent while the block is still going out. Without a handler nothing is
// read, so such bytes stay for the next wait; with one they are consumed here.
void TqvTcpCommandClient::TqvDataWriter::CheckInput() {
  if (!FOnEarlyInput) return;
  TqvMemoryStream input;
  if (FConnection->ReadWaiting(&input) <= 0) return;
  const TqvByteArray& b = input.Bytes();
  FOnEarlyInput(std::string(b.begin(), b.end()));
}

// Does nothing on an empty buffer, not even the look for input, which is why Finish makes that
// check itself.
void TqvTcpCommandClient::TqvDataWriter::Flush() {
  TqvByteArray& b = FBuffer.Bytes();
  if (b.empty()) return;
  CheckInput();
  FBuffer.SetPosition(0);
  FConnection->WriteData(&FBuffer);
  // Counted after the write, so a failed piece isn't included.
  FWritten += static_cast<int64_t>(b.size());
  b.clear();
  FBuffer.SetPosition(0);
}

void TqvTcpCommandClient::TqvDataWriter::Finish() {
  // An unfinished last line gets its CR LF first, or the end line would be glued to it and not be
  // recognised.
  if (!FLine.empty()) {
    FLine += "\r\n";
    AppendLine(FLine);
    FLine.clear();
  } else if (!FAtLineStart && FCharSet.empty()) {
    Append("\r\n", 2);
  }
  FAtLineStart = true;
  // The end line goes with the last piece when it fits: a separate small write right after
  // another would wait for the peer's delayed acknowledgement.
  const bool stuff = FStuff;
  // Stuffing is off while the end line passes through AppendLine; otherwise "." would go out as
  // ".." and the block would never end.
  FStuff = false;
  if (!FEndLine.empty()) {
    if (!FCharSet.empty()) {
      AppendLine(FEndLine);
    } else {
      // With FLimit 10, 7 bytes held and a 3-byte end line leave in one write; with 9 held, the 9
      // go first and the end line follows whole.
      if (FBuffer.Bytes().size() + FEndLine.size() > FLimit) Flush();
      TqvByteArray& b = FBuffer.Bytes();
      b.insert(b.end(), FEndLine.begin(), FEndLine.end());
    }
  }
  FStuff = stuff;
  // The last look for input: whatever the peer says after this answers the end line.
  if (FBuffer.Bytes().empty()) CheckInput();
  Flush();
  // When the estimate was wrong, a last report with equal figures brings the progress to its end.
  if (FWritten != FTotal && FWritten > 0) FClient.DoProgress(FWritten, FWritten);
}

// Expects the reply to the command in FResponseLines: its first line is the status and is dropped,
// and lines after it are the start of the block. On return the list holds only the content,
// without the terminator.
void TqvTcpCommandClient::ReceiveMultiLine(int64_t ATotalSize) {
  TqvTransferScope transfer(*this);
  TqvTcpClientConnection* conn = GetConnection();
  if (ATotalSize > 0) {
    conn->InitProgress(GetStringsSize(*FResponseLines), ATotalSize);
  } else {
    conn->InitProgress(0, 0);
  }
  if (FResponseLines->Count() > 0) FResponseLines->Delete(0);
  // The lines are still as received here. Removing the doubled dots any earlier would turn a
  // content line ".." into "." and end the block too soon.
  if (FResponseLines->Count() == 0 || FResponseLines->Last() != ".") WaitingResponse(0, {1});
  for (int i = 0; i < FResponseLines->Count(); ++i) {
    const std::string& l = (*FResponseLines)[i];
    // Takes back the sender's stuffing: "..x" becomes ".x". The single "." is too short to match
    // and is deleted below.
    if (l.size() >= 2 && l[0] == '.' && l[1] == '.') FResponseLines->SetStrings(i, l.substr(1));
  }
  if (FResponseLines->Count() > 0) FResponseLines->Delete(FResponseLines->Count() - 1);
  if (ATotalSize > 0) DoProgress(ATotalSize, ATotalSize);
}

// Writes several commands, and optionally a payload, before any reply is read. The first AGap
// bytes of APayload are spare room, not data, and may be overwritten. Replies are fetched
// afterwards with WaitNextResponse.
void TqvTcpCommandClient::SendCommandGroup(const std::vector<std::string>& ACommands, TqvMemoryStream* APayload,
                                           size_t AGap, bool AContinue) {
  CheckConnected();
  TqvExchangeGuard exchange(*this);
  TqvSkipCloseScope guard(*this);
  std::string group;
  for (const std::string& c : ACommands) {
    // Every command is checked before the first byte goes out, so a bad one leaves no half-sent
    // group behind.
    if (!detail::IsSingleLineCommand(c)) throw EqvTcpClientError(SqvCommandHasLineBreak, qvCommandHasLineBreak);
    group += c + "\r\n";
  }
  // With AContinue, replies to earlier groups may still be outstanding, so the kept lines and a
  // partly decoded reply must survive.
  if (!AContinue) {
    FPipelinedLines.clear();
    ResetReplyDecoder();
  }
  TqvTcpClientConnection* conn = GetConnection();
  conn->InitProgress(0, 0);
  const std::string cs = GetWriteCharSet(group);
  // A payload no longer than the gap holds no data and is treated as absent.
  TqvByteArray* payload = APayload && APayload->Bytes().size() > AGap ? &APayload->Bytes() : nullptr;
  if (!payload) {
    WriteText(*conn, group, cs);
  } else if (!cs.empty()) {
    WriteText(*conn, group, cs);
    APayload->SetPosition(static_cast<int64_t>(AGap));
    conn->WriteData(APayload);
  } else if (group.size() <= AGap) {
    // The commands go into the room in front of the payload: one write, nothing copied.
    const size_t start = AGap - group.size();
    // With a gap of 32, "BDAT 1000\r\n" takes 11 bytes: it is copied to offset 21 and the write
    // starts there, running straight on into the payload at 32.
    std::memcpy(payload->data() + start, group.data(), group.size());
    APayload->SetPosition(static_cast<int64_t>(start));
    conn->WriteData(APayload);
  } else {
    // Commands longer than the gap, such as an envelope in front of the first chunk, are joined
    // with the payload in a new buffer.
    TqvMemoryStream joined;
    TqvByteArray& j = joined.Bytes();
    j.reserve(group.size() + payload->size() - AGap);
    j.insert(j.end(), group.begin(), group.end());
    j.insert(j.end(), payload->begin() + static_cast<std::ptrdiff_t>(AGap), payload->end());
    conn->WriteData(&joined);
  }
  for (const std::string& c : ACommands) DoSendCommand(c + "\r\n");
}

// Takes exactly one reply. Lines without a code are collected in FResponseLines until the line
// with the code completes it.
void TqvTcpCommandClient::WaitNextResponse(const TqvResponseCodes& ACodes) {
  TqvExchangeGuard exchange(*this);
  TqvSkipCloseScope guard(*this);
  FResponseLines->Clear();
  TqvTcpClientConnection* conn = GetConnection();
  // As for WaitResponse, the time-out bounds each reply as a whole.
  TqvReplyClock clock(*conn, conn->TimeOut());
  // The kept lines are whole lines (a read goes on until the text ends at a line end); they
  // are taken one by one, so that the replies of a long group cost one pass, and a read is
  // made only when none is left.
  for (;;) {
    // Leftovers from an earlier read belong to the oldest unanswered command, so they are used
    // before the connection is read.
    while (!FPipelinedLines.empty()) {
      FResponseLines->Add(FPipelinedLines.front());
      FPipelinedLines.pop_front();
      const int32_t code = ParseResponseCode(FResponseLines->Last());
      if (code != 0) return EndNextResponse(code, ACodes);
    }
    const int start = FResponseLines->Count();
    bool unfinished = false;
    do {
      unfinished = ReceiveResponseLines(unfinished);
    } while (unfinished);
    // Lines before start were already parsed and had no code. If a read brings lines with codes
    // 250, 250 and 354, the first ends this reply and the other two serve the next two calls
    // without a read.
    for (int i = start; i < FResponseLines->Count(); ++i) {
      const int32_t code = ParseResponseCode((*FResponseLines)[i]);
      if (code == 0) continue;
      const std::vector<std::string>& lines = FResponseLines->Lines();
      // The surplus is copied out before the loop below deletes it from the same list.
      FPipelinedLines.assign(lines.begin() + i + 1, lines.end());
      while (FResponseLines->Count() > i + 1) FResponseLines->Delete(FResponseLines->Count() - 1);
      return EndNextResponse(code, ACodes);
    }
  }
}

// The code is stored before the checks, so FLastResponseCode is set even when the reply is then
// raised as malformed or refused.
void TqvTcpCommandClient::EndNextResponse(int32_t ACode, const TqvResponseCodes& ACodes) {
  FLastResponseCode = ACode;
  if (!IsConsistentResponse(0, FResponseLines->Count() - 1))
    throw EqvTcpClientError(SqvResponseMalformed, qvResponseMalformed);
  if (!detail::IsCodeAccepted(ACodes, ACode)) RaiseRefusal(*FResponseLines, ACode);
  DoReceiveResponse(*FResponseLines);
}

// Shows the next kept line without taking it, or null when none waits. The pointer holds only
// until the kept lines change.
const std::string* TqvTcpCommandClient::FirstPipelinedLine() const {
  return FPipelinedLines.empty() ? nullptr : &FPipelinedLines.front();
}

}  // namespace qv
