// Command pipelining (RFC 2920): the envelope of a message in one write, the replies matched
// to their commands in order; and CHUNKING (RFC 3030): the message in BDAT chunks, which go in
// the same write as the envelope when the server pipelines.

#include <algorithm>
#include <exception>
#include <vector>

#include "mail/qvSmtp.h"
#include "message/qvMessageSink.h"

namespace qv {

void TqvCustomSmtp::SetUsePipelining(bool AValue) { Store(FUsePipelining, AValue); }

void TqvCustomSmtp::SetUseChunking(bool AValue) { Store(FUseChunking, AValue); }

bool TqvCustomSmtp::PipeliningOffered() const { return FUsePipelining && HasExtension("PIPELINING"); }

void TqvCustomSmtp::WaitPipelinedReply(const TqvResponseCodes& ACodes) {
  try {
    WaitNextResponse(ACodes);
  } catch (const EqvTcpClientError&) {
    RethrowRefusal();
  }
}

bool TqvCustomSmtp::ReadPipelinedReply(const TqvResponseCodes& ACodes, std::exception_ptr* AFailure) {
  try {
    WaitPipelinedReply(ACodes);
    return true;
  } catch (const EqvSmtpError&) {
    throw;
  } catch (const EqvTcpClientError& e) {
    // Errors of the transport and replies the client cannot read leave at once.
    if (e.ErrorCode() <= 0) throw;
    if (AFailure && !*AFailure) *AFailure = std::current_exception();
    return false;
  }
}

std::vector<std::string> TqvCustomSmtp::EnvelopeGroup(const std::string& AFrom, const TqvStringList& ARecipients) {
  FFailedRecipients->Clear();
  if (ARecipients.Count() == 0) RaiseSmtpError(qvSmtpRecipientsEmpty);
  // Every command is built (and every address checked) before anything is written.
  std::vector<std::string> group{"MAIL FROM: <" + EnvelopeAddress(AFrom) + ">" + FMailParameters};
  for (const std::string& r : ARecipients)
    group.push_back("RCPT TO: <" + EnvelopeAddress(r) + ">" + RecipientParameters(r));
  return group;
}

std::exception_ptr TqvCustomSmtp::ReadEnvelopeReplies(const TqvStringList& ARecipients) {
  // A refusal is kept until every reply of the group has been read.
  std::exception_ptr failure;
  const bool mailAccepted = ReadPipelinedReply({250}, &failure);
  bool accepted = false;
  for (const std::string& r : ARecipients) {
    try {
      // 251: "user not local; will forward" accepts the recipient as well.
      WaitPipelinedReply({250, 251});
      accepted = true;
    } catch (const EqvSmtpError&) {
      throw;
    } catch (const EqvTcpClientError& e) {
      if (e.ErrorCode() <= 0) throw;
      // After a refused MAIL FROM the recipients' refusals say nothing of their own.
      if (!mailAccepted) continue;
      if (FSkipFailedRecipients) {
        FFailedRecipients->Add(std::make_unique<TqvFailedRecipient>(r, e.ErrorCode(), e.Message()));
      } else if (!failure) {
        failure = std::current_exception();
      }
    }
  }
  if (!failure && !accepted) {
    try {
      RaiseSmtpError(qvSmtpRecipientsFailed);
    } catch (const EqvSmtpError&) {
      failure = std::current_exception();
    }
  }
  return failure;
}

void TqvCustomSmtp::SendPipelinedEnvelope(const std::string& AFrom, const TqvStringList& ARecipients,
                                          bool AWithData) {
  FDataStarted = false;
  std::vector<std::string> group = EnvelopeGroup(AFrom, ARecipients);
  if (AWithData) group.push_back("DATA");
  SendCommandGroup(group);
  std::exception_ptr failure = ReadEnvelopeReplies(ARecipients);
  if (AWithData) {
    const bool started = ReadPipelinedReply({354}, failure ? nullptr : &failure);
    if (started && failure) {
      // The server opened the data although the transaction failed (no recipient for it):
      // an empty block ends it, and its answer is of no interest.
      try {
        SendCommandSync(".", {250});
      } catch (const EqvTcpClientError& e) {
        if (e.ErrorCode() <= 0) throw;
      }
    }
    FDataStarted = started && !failure;
  }
  if (failure) std::rethrow_exception(failure);
}

void TqvCustomSmtp::SendChunkedData(const TqvDataProducer& AProduce, const std::vector<std::string>& AEnvelope,
                                    const TqvStringList& ARecipients, int64_t ATotal) {
  // Without pipelining every chunk waits for its 250 and the last one says LAST. With it,
  // the chunks go on without waiting (the first in the envelope's write) and their replies
  // are read after the envelope's. The last chunk says LAST when refused recipients are
  // skipped, or when there is one recipient (refused, it leaves nobody to deliver to: the
  // server refuses the LAST chunk); otherwise "BDAT 0 LAST" follows once every reply is in,
  // so that a refused recipient ends the transaction (RSET) with nothing delivered to the
  // others. LAST in the group saves a round trip per message.
  const bool pipelined = !AEnvelope.empty();
  const bool lastInGroup = pipelined && (FSkipFailedRecipients || ARecipients.Count() == 1);
  // Room in front of each chunk for its command ("BDAT <size> LAST" and CR LF), so that
  // command and chunk leave in one write without a copy.
  constexpr size_t Gap = 32;
  struct TChunks : TqvMessageSink {
    TqvCustomSmtp& Smtp;
    std::vector<std::string> Envelope;
    bool Pipelined;
    size_t Limit;
    TqvMemoryStream Buffer;  // Gap bytes of room, then the chunk
    int Sent = 0;
    int64_t Total;
    int64_t Done = 0;
    TChunks(TqvCustomSmtp& ASmtp, const std::vector<std::string>& AEnvelope, bool APipelined, size_t ALimit,
            int64_t ATotal)
        : Smtp(ASmtp), Envelope(AEnvelope), Pipelined(APipelined), Limit(ALimit), Total(ATotal) {
      Buffer.Bytes().reserve(Gap + Limit);
      Buffer.Bytes().resize(Gap);
    }
    size_t Size() const { return Buffer.Bytes().size() - Gap; }
    void Write(const char* AData, size_t ACount) override {
      TqvByteArray& b = Buffer.Bytes();
      const auto* p = reinterpret_cast<const uint8_t*>(AData);
      while (ACount > 0) {
        const size_t k = std::min(ACount, Limit - std::min(Limit, Size()));
        b.insert(b.end(), p, p + k);
        p += k;
        ACount -= k;
        if (Size() >= Limit) Flush(false);
      }
    }
    void Flush(bool ALast) {
      std::vector<std::string> commands;
      commands.swap(Envelope);  // the envelope goes with the first chunk only
      commands.push_back("BDAT " + std::to_string(Size()) + (ALast ? " LAST" : ""));
      Smtp.SendCommandGroup(commands, &Buffer, Gap, Sent > 0);
      Done += static_cast<int64_t>(Size());
      Buffer.Bytes().resize(Gap);
      ++Sent;
      if (Done > 0 && Done <= Total) Smtp.DoProgress(Done, Total);
      if (!Pipelined) Smtp.WaitResponse({250});
    }
  } chunks(*this, AEnvelope, pipelined, static_cast<size_t>(std::max(BatchSize(), 1)), ATotal);
  {
    TqvExchangeGuard exchange(*this);
    TqvTransferScope transfer(*this);
    AProduce(chunks);
    // The rest goes as the last chunk (pipelined without skipping: as one more chunk that is
    // not the last, or none when nothing is left).
    if (!pipelined || lastInGroup) chunks.Flush(true);
    else if (chunks.Size() > 0 || chunks.Sent == 0) chunks.Flush(false);
    // The total was an estimate: the last report says what went out.
    if (chunks.Done != ATotal && chunks.Done > 0) DoProgress(chunks.Done, chunks.Done);
  }
  if (!pipelined) return;
  std::exception_ptr failure = ReadEnvelopeReplies(ARecipients);
  for (int i = 0; i < chunks.Sent; ++i) ReadPipelinedReply({250}, failure ? nullptr : &failure);
  if (failure) std::rethrow_exception(failure);
  if (!lastInGroup) SendCommandSync("BDAT 0 LAST", {250});
}

}  // namespace qv
