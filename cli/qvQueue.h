#pragma once
// qvmail's queue: messages that could not go out when they were sent (the road was down, the
// server said 4xx), kept in one SQLite file until the server has accepted each for every
// recipient.
//
// A message is claimed ("sending", with the claiming process) before it is sent, deleted in
// the transaction right after the server's final 250, and put back with the error and a
// back-off otherwise. A claim whose process has gone (killed in the middle of a send) returns
// to the queue marked "interrupted": SMTP cannot tell whether the server kept a message when
// the connection died after its end line, so such a message is sent again and `queue list`
// says that it may arrive twice.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;

namespace qv::cli {

struct TqvQueuedMessage {
  int64_t Id = 0;
  int64_t Created = 0;  // Unix seconds
  std::string Account;
  /// The road and login as send options (option name -> values); never a secret, only where
  /// to find it (password-env, password-command, password-keyring ...).
  std::map<std::string, std::vector<std::string>> Options;
  std::string From;
  std::vector<std::string> Recipients;  // those not accepted yet
  std::string Data;                     // the whole message, lines ending in CR LF
  int Attempts = 0;
  int64_t NextTry = 0;  // Unix seconds
  std::string LastError;
  std::string State;  // queued, sending, failed
  bool Interrupted = false;
};

class TqvQueue {
public:
  /// Opens (creating) the queue file APath; its folder is made private (0700), the file 0600.
  explicit TqvQueue(const std::string& APath);
  ~TqvQueue();
  TqvQueue(const TqvQueue&) = delete;
  TqvQueue& operator=(const TqvQueue&) = delete;

  /// $XDG_STATE_HOME/qvmail/queue.sqlite, or ~/.local/state/qvmail/queue.sqlite.
  static std::string DefaultPath();
  /// The back-off after AAttempts failed attempts: 5 minutes, doubling, at most 4 hours.
  static int64_t BackOffSeconds(int AAttempts);

  /// Stores AMessage as queued (due at once unless NextTry says otherwise); returns its id.
  int64_t Add(const TqvQueuedMessage& AMessage);
  /// Every message, oldest first.
  std::vector<TqvQueuedMessage> List();
  /// Claims message AId for this process when it is queued (and due, unless AForce); false
  /// when another run has it, it failed for good, or it is not due.
  bool Claim(int64_t AId, bool AForce);
  /// The server accepted the message for every recipient left: it leaves the queue.
  void Delivered(int64_t AId);
  /// Back to the queue: ARecipients are still to be delivered, AError says why not now.
  void Deferred(int64_t AId, const std::vector<std::string>& ARecipients, const std::string& AError);
  /// Moved aside for good: a permanent refusal (for ARecipients), kept with AReason.
  void Failed(int64_t AId, const std::vector<std::string>& ARecipients, const std::string& AReason);
  /// Removes message AId whatever its state; false when there is none.
  bool Drop(int64_t AId);
  /// Claims of processes that no longer run go back to the queue, marked interrupted.
  int RecoverInterrupted();

private:
  void Exec(const std::string& ASql);
  sqlite3* FDb = nullptr;
  std::string FPath;
};

}  // namespace qv::cli
