#pragma once
// `qvmail sendmail`: a whole RFC 5322 message on standard input, as /usr/sbin/sendmail takes it.

#include <string>
#include <vector>

namespace qv::cli {

/// sendmail's exit statuses (sysexits.h), as mail readers and cron expect them.
enum TqvSysExit : int {
  exOk = 0,
  exUsage = 64,        // EX_USAGE: bad options
  exDataErr = 65,      // EX_DATAERR: the message or an address is malformed
  exNoUser = 67,       // EX_NOUSER: a recipient was refused
  exUnavailable = 69,  // EX_UNAVAILABLE: a permanent refusal other than a recipient's
  exSoftware = 70,     // EX_SOFTWARE: anything else
  exTempFail = 75,     // EX_TEMPFAIL: the road is down or the server said 4xx; try later
  exProtocol = 76,     // EX_PROTOCOL: the server broke the protocol
  exNoPerm = 77,       // EX_NOPERM: the login or TLS was refused
  exConfig = 78,       // EX_CONFIG: no account, an unusable configuration
};

/// The message read from standard input, ready to send.
struct TqvSendmailMessage {
  std::vector<std::string> Lines;       // header and body, without line ends
  std::string From;                     // the envelope sender
  std::vector<std::string> Recipients;  // the envelope recipients
};

/// Reads AInput as sendmail does. Lines end at LF or CR LF; without AIgnoreDots (-i) a line
/// holding a single "." ends the message. AFrom (-f) is the envelope sender, else the address
/// of the From field. With AFromHeaders (-t) the recipients are those of To, Cc and Bcc (minus
/// any in ARecipients, as sendmail -t does), else ARecipients. A Date field is added when
/// missing, and every Bcc field is removed; ASenderName (-F) names the sender of a From field that qvmail adds when the
/// message has none (with the envelope sender's address). Raises TqvUsageError for a message
/// without a header, without a sender or without recipients, and for an address with a line
/// break.
TqvSendmailMessage ReadSendmailMessage(const std::string& AInput, bool AIgnoreDots, bool AFromHeaders,
                                       const std::string& AFrom, const std::string& ASenderName,
                                       const std::vector<std::string>& ARecipients);

}  // namespace qv::cli
