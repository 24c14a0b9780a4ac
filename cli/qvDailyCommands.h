#pragma once
// The commands of qvmail that live beside `send`: the queue, the keyring, and the sendmail
// interface.

#include <functional>
#include <string>
#include <vector>

#include "qvMailCommand.h"

namespace CLI {
class App;
}

namespace qv::cli {

struct TqvDailyOptions {
  std::string QueueAction;  // list, run, drop
  int64_t QueueId = 0;
  bool QueueAll = false;  // run: also what is not due yet
  std::string SecretAccount, SecretKind = "password";
};

/// A message handed to `send` whole, with its envelope (sendmail, the queue).
struct TqvPrebuiltMessage {
  std::vector<std::string> Lines;
  std::string From;
  std::vector<std::string> Recipients;
  /// Called once the server has accepted it, before the session ends.
  std::function<void()> OnAccepted;
};

/// Registers `queue` and `secret`.
void AddDailyCommands(CLI::App& AApp, TqvDailyOptions& AOptions);

/// Runs the command of AApp's that AddDailyCommands registered, if one was given; ARc is its
/// exit status.
bool RunDailyCommand(CLI::App& AApp, const TqvDailyOptions& AOptions, int& ARc);

/// `qvmail sendmail ...` (or qvmail installed as sendmail): AArgs without the program name and
/// without "sendmail". Returns a sysexits.h status.
int RunSendmail(const std::vector<std::string>& AArgs);

/// The whole command line of qvmail, AArgs[0] the program name. With APrebuilt, `send` sends
/// that message instead of building one; AResult receives how it ended.
int RunCommandLine(const std::vector<std::string>& AArgs, const TqvPrebuiltMessage* APrebuilt = nullptr,
                   TqvSendResult* AResult = nullptr);

}  // namespace qv::cli
