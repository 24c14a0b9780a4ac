// Command pipelining (RFC 2920): the envelope of a message in one write, the replies matched
// to their commands in order.

#include <exception>
#include <vector>

#include "mail/qvSmtp.h"

namespace qv {

void TqvCustomSmtp::SetUsePipelining(bool AValue) {
  if (FUsePipelining == AValue) return;
  FUsePipelining = AValue;
  Changed();
}

void TqvCustomSmtp::WaitPipelinedReply(const TqvResponseCodes& ACodes) {
  try {
    WaitNextResponse(ACodes);
  } catch (const EqvTcpClientError&) {
    RethrowRefusal();
  }
}

void TqvCustomSmtp::SendPipelinedEnvelope(const std::string& AFrom, const TqvStringList& ARecipients,
                                          bool AWithData) {
  FFailedRecipients->Clear();
  FDataStarted = false;
  if (ARecipients.Count() == 0) RaiseSmtpError(qvSmtpRecipientsEmpty);
  // Every command is built (and every address checked) before anything is written.
  std::vector<std::string> group{"MAIL FROM: <" + EnvelopeAddress(AFrom) + ">" + FMailParameters};
  for (const std::string& r : ARecipients)
    group.push_back("RCPT TO: <" + EnvelopeAddress(r) + ">" + RecipientParameters(r));
  if (AWithData) group.push_back("DATA");
  SendCommandGroup(group);

  // A refusal is kept until every reply of the group has been read; errors of the transport
  // (and replies the client cannot read) leave at once.
  std::exception_ptr failure;
  auto reply = [&](const TqvResponseCodes& ACodes, bool AKeep) {
    try {
      WaitPipelinedReply(ACodes);
      return true;
    } catch (const EqvSmtpError&) {
      throw;
    } catch (const EqvTcpClientError& e) {
      if (e.ErrorCode() <= 0) throw;
      if (AKeep && !failure) failure = std::current_exception();
      return false;
    }
  };
  const bool mailAccepted = reply({250}, true);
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
  if (AWithData) {
    const bool started = reply({354}, !failure);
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

}  // namespace qv
