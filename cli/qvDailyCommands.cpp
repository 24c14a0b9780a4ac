#include "qvDailyCommands.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <iostream>
#include <iterator>

#include "qvQueue.h"
#include "qvSecrets.h"
#include "qvSendmail.h"

namespace qv::cli {

void AddDailyCommands(CLI::App& AApp, TqvDailyOptions& AOptions) {
  CLI::App* queue = AApp.add_subcommand("queue", "Show, send or drop the messages that send --queue kept.");
  queue->add_option("action", AOptions.QueueAction, "list, run or drop")
      ->required()
      ->check(CLI::IsMember({"list", "run", "drop"}));
  queue->add_option("id", AOptions.QueueId, "the message to drop");
  queue->add_flag("--all", AOptions.QueueAll, "run: also the messages whose back-off has not ended");

  CLI::App* secret = AApp.add_subcommand("secret", "Store a secret in the desktop keyring (read from standard input).");
  secret->add_option("action", AOptions.QueueAction, "store")->required()->check(CLI::IsMember({"store"}));
  secret->add_option("account", AOptions.SecretAccount, "the account it belongs to")->required();
  secret->add_option("--kind", AOptions.SecretKind, "password, proxy-password, socks-password or token")
      ->check(CLI::IsMember({"password", "proxy-password", "socks-password", "token"}))
      ->capture_default_str();
}

namespace {

std::string When(int64_t ASeconds) {
  if (!ASeconds) return "now";
  std::time_t t = static_cast<std::time_t>(ASeconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
  return buf;
}

// One queued message through `send`, with the road it was queued with. Returns the exit
// status of a send that failed for good, else 0.
int RunQueued(TqvQueue& AQueue, const TqvQueuedMessage& AMessage, std::ostream& AOut) {
  std::vector<std::string> args = {"qvmail", "send", "--quiet"};
  if (!AMessage.Account.empty()) args.insert(args.end(), {"--account", AMessage.Account});
  for (const auto& [key, values] : AMessage.Options)
    for (const auto& v : values) {
      // A failure of this try goes back to this entry, never into a new one.
      if (key == "queue") continue;
      args.push_back("--" + key);
      if (v != "true") args.push_back(v);
    }
  TqvPrebuiltMessage m;
  m.From = AMessage.From;
  m.Recipients = AMessage.Recipients;
  size_t pos = 0;
  const std::string& d = AMessage.Data;
  while (pos < d.size()) {
    size_t end = d.find('\n', pos);
    if (end == std::string::npos) end = d.size();
    std::string line = d.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    m.Lines.push_back(line);
    pos = end + 1;
  }
  // The message leaves the queue at the server's 250, not after QUIT: a process killed in
  // between must not send it again.
  bool accepted = false;
  m.OnAccepted = [&] {
    AQueue.Delivered(AMessage.Id);
    accepted = true;
  };
  TqvSendResult r;
  int rc = RunCommandLine(args, &m, &r);
  if (accepted || rc == esSent) {
    if (!accepted) AQueue.Delivered(AMessage.Id);
    AOut << AMessage.Id << ": sent\n";
  } else if (r.Transient) {
    AQueue.Deferred(AMessage.Id, AMessage.Recipients, r.Error);
    AOut << AMessage.Id << ": deferred: " << r.Error << "\n";
  } else {
    AQueue.Failed(AMessage.Id, AMessage.Recipients, r.Error.empty() ? "exit status " + std::to_string(rc) : r.Error);
    AOut << AMessage.Id << ": failed for good: " << r.Error << "\n";
    return rc;
  }
  return esSent;
}

int RunQueue(const TqvDailyOptions& AOptions) {
  TqvQueue queue(TqvQueue::DefaultPath());
  if (AOptions.QueueAction == "drop") {
    if (!queue.Drop(AOptions.QueueId)) {
      std::cerr << "qvmail: queue: no message " << AOptions.QueueId << "\n";
      return esUsage;
    }
    return esSent;
  }
  if (AOptions.QueueAction == "list") {
    queue.RecoverInterrupted();
    for (const auto& m : queue.List()) {
      std::cout << m.Id << "  " << m.State << "  from <" << m.From << "> to " << m.Recipients.size()
                << (m.Recipients.size() == 1 ? " recipient" : " recipients") << "  tries " << m.Attempts;
      if (m.State == "queued") std::cout << "  next " << When(m.NextTry);
      if (!m.Account.empty()) std::cout << "  account " << m.Account;
      std::cout << "\n";
      if (!m.LastError.empty()) std::cout << "    last error: " << m.LastError << "\n";
      if (m.Interrupted)
        std::cout << "    a send of it was interrupted: the server may have it already, and may get it twice\n";
    }
    return esSent;
  }
  // run
  int recovered = queue.RecoverInterrupted();
  if (recovered) std::cerr << "qvmail: queue: " << recovered << " interrupted send(s) back in the queue\n";
  // A message refused for good in this run is a failure the caller (cron, the timer) must see:
  // its status wins over "messages wait for a later run" (3).
  int failedNow = esSent;
  for (const auto& m : queue.List()) {
    if (!queue.Claim(m.Id, AOptions.QueueAll)) continue;
    const int rc = RunQueued(queue, m, std::cout);
    if (failedNow == esSent) failedNow = rc;
  }
  if (failedNow != esSent) return failedNow;
  bool anyLeft = false;
  for (const auto& m : queue.List()) anyLeft |= m.State == "queued";
  return anyLeft ? esNetwork : esSent;
}

int RunSecret(const TqvDailyOptions& AOptions) {
  std::string secret;
  if (::isatty(STDIN_FILENO)) {
    char* p = ::getpass(("secret (" + AOptions.SecretKind + " of " + AOptions.SecretAccount + "): ").c_str());
    secret = p ? p : "";
  } else {
    std::getline(std::cin, secret);
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  }
  if (secret.empty()) throw TqvUsageError{"no secret given"};
  StoreKeyring(AOptions.SecretAccount, AOptions.SecretKind, secret);
  std::cerr << "qvmail: stored the " << AOptions.SecretKind << " of " << AOptions.SecretAccount << " in the keyring\n";
  return esSent;
}

}  // namespace

bool RunDailyCommand(CLI::App& AApp, const TqvDailyOptions& AOptions, int& ARc) {
  try {
    if (AApp.got_subcommand("queue")) {
      ARc = RunQueue(AOptions);
      return true;
    }
    if (AApp.got_subcommand("secret")) {
      ARc = RunSecret(AOptions);
      return true;
    }
  } catch (const TqvUsageError& e) {
    std::cerr << "qvmail: " << e.Message << "\n";
    ARc = esUsage;
    return true;
  }
  return false;
}

int RunSendmail(const std::vector<std::string>& AArgs) {
  bool fromHeaders = false, ignoreDots = false, queue = false, verbose = false;
  std::string from, name, account, config;
  std::vector<std::string> recipients;
  try {
    for (size_t i = 0; i < AArgs.size(); ++i) {
      const std::string& a = AArgs[i];
      auto value = [&](const char* AFlag) -> std::string {
        if (a.size() > 2) return a.substr(2);
        if (i + 1 >= AArgs.size()) throw TqvUsageError{std::string(AFlag) + " wants a value"};
        return AArgs[++i];
      };
      if (a == "--") {
        recipients.insert(recipients.end(), AArgs.begin() + static_cast<std::ptrdiff_t>(i) + 1, AArgs.end());
        break;
      } else if (a == "-t") {
        fromHeaders = true;
      } else if (a == "-i" || a == "-oi") {
        ignoreDots = true;
      } else if (a == "-v") {
        verbose = true;
      } else if (a.rfind("-f", 0) == 0 || a.rfind("-r", 0) == 0) {
        from = value("-f");
      } else if (a.rfind("-F", 0) == 0) {
        name = value("-F");
      } else if (a == "--account" && i + 1 < AArgs.size()) {
        account = AArgs[++i];
      } else if (a == "--config" && i + 1 < AArgs.size()) {
        config = AArgs[++i];
      } else if (a == "--queue") {
        queue = true;
      } else if (a == "-bm" || a.rfind("-o", 0) == 0 || a.rfind("-B", 0) == 0 || a.rfind("-N", 0) == 0 ||
                 a.rfind("-R", 0) == 0 || a.rfind("-V", 0) == 0 || a == "-em" || a == "-ep" || a == "-eq") {
        // sendmail's delivery and error-mode switches: qvmail sends at once, whatever they say
        if ((a == "-N" || a == "-R" || a == "-V" || a == "-B") && i + 1 < AArgs.size()) ++i;
      } else if (a.size() > 1 && a[0] == '-') {
        throw TqvUsageError{"sendmail: unknown option " + a};
      } else {
        recipients.push_back(a);
      }
    }
  } catch (const TqvUsageError& e) {
    std::cerr << "qvmail: " << e.Message << "\n";
    return exUsage;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  TqvPrebuiltMessage m;
  try {
    TqvSendmailMessage s = ReadSendmailMessage(input, ignoreDots, fromHeaders, from, name, recipients);
    m.Lines = std::move(s.Lines);
    m.From = s.From;
    m.Recipients = s.Recipients;
  } catch (const TqvUsageError& e) {
    std::cerr << "qvmail: sendmail: " << e.Message << "\n";
    return exDataErr;
  }
  std::vector<std::string> args = {"qvmail", "send", "--from", m.From};
  if (!verbose) args.push_back("--quiet");
  if (verbose) args.push_back("--verbose");
  if (queue) args.push_back("--queue");
  if (!account.empty()) args.insert(args.end(), {"--account", account});
  if (!config.empty()) args.insert(args.end(), {"--config", config});
  TqvSendResult r;
  int rc = RunCommandLine(args, &m, &r);
  switch (rc) {
    case esSent: return exOk;
    case esUsage: return r.Error.find("no server") != std::string::npos ? exConfig : exUsage;
    case esNetwork:
    case esProxy: return exTempFail;
    case esTls: return exNoPerm;
    case esSmtp:
      if (r.Transient) return exTempFail;
      if (r.ReplyCode == 535 || r.ReplyCode == 534 || r.ReplyCode == 530) return exNoPerm;
      if (r.ReplyCode == 550 || r.ReplyCode == 551 || r.ReplyCode == 553) return exNoUser;
      return exUnavailable;
    default: return exSoftware;
  }
}

}  // namespace qv::cli
