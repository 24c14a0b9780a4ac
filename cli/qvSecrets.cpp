/*
 * Fetches secrets from outside qvmail, either as the first line a command prints or from the
 * desktop keyring, and stores them in the keyring. A command is split into words here and started
 * directly, without a shell, then read through a pipe and waited for. The keyring functions share
 * one schema and one lazily loaded set of libsecret functions, and they must use the same service,
 * account and kind attributes for a stored secret to be found again. Failures are raised as
 * TqvUsageError.
 */
#include "qvSecrets.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <libsecret/secret.h>

#include "platform/qvSharedLibrary.h"
#include "qvMailCommand.h"

extern char** environ;

namespace qv::cli {

// Follows shell quoting but expands nothing: variables, wildcards and pipes stay plain text.
// Quoted and bare parts that touch form one word, so pass "my mail"/x gives the two words pass and
// my mail/x.
std::vector<std::string> SplitCommandLine(const std::string& ACommand) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that '' still yields an empty argument.
  bool inWord = false;
  for (size_t i = 0; i < ACommand.size(); ++i) {
    char c = ACommand[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word), word.clear(), inWord = false;
    } else if (c == '\'') {
      size_t end = ACommand.find('\'', i + 1);
      if (end == std::string::npos) throw TqvUsageError{"unfinished ' in the command '" + ACommand + "'"};
      word += ACommand.substr(i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < ACommand.size() && ACommand[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only these four characters; before any other it
        // is kept as text.
        if (ACommand[j] == '\\' && j + 1 < ACommand.size() && std::strchr("\"\\$`", ACommand[j + 1])) ++j;
        word += ACommand[j];
      }
      if (j >= ACommand.size()) throw TqvUsageError{"unfinished \" in the command '" + ACommand + "'"};
      i = j;
      inWord = true;
    } else if (c == '\\' && i + 1 < ACommand.size()) {
      word += ACommand[++i];
      inWord = true;
    } else {
      // A backslash that ends the command also lands here and is kept.
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  if (words.empty()) throw TqvUsageError{"the command for the secret is empty"};
  return words;
}

std::string RunSecretCommand(const std::string& ACommand, const std::string& AWhat) {
  std::vector<std::string> words = SplitCommandLine(ACommand);
  std::vector<char*> argv;
  // argv points into words, which must not change until the command has been started.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made by dup2 on its standard
  // output does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw TqvUsageError{std::string("cannot run the ") + AWhat + " command: " + std::strerror(errno)};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With no input to read, a command that asks on standard input gets an end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  // Looks the command up in PATH and returns the error number itself rather than setting errno.
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  // The write end is closed next: while this process held it open, read would never see the end of
  // the output and the loop below could hang.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw TqvUsageError{"cannot run the " + AWhat + " command '" + words[0] + "': " + std::strerror(rc)};
  }
  // Only the first line matters; a secret is short, and a command that floods is cut off.
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos || text.size() > 65536) break;
  }
  ::close(out[0]);
  // The read end is closed before this wait. Otherwise a command still writing into a full pipe
  // would block, and waitpid with it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command that was cut off by our closing the pipe dies of SIGPIPE after it printed the line.
  bool ok = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
            (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE && text.find('\n') != std::string::npos);
  // A non-zero exit fails even when a line was printed, since the text may not be the secret.
  if (!ok) {
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    throw TqvUsageError{"the " + AWhat + " command '" + words[0] + "' failed (" + how + ")"};
  }
  // Without a line break find gives npos and the whole text is taken. An empty first line is an
  // error, even if more text follows.
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw TqvUsageError{"the " + AWhat + " command '" + words[0] + "' printed no secret"};
  return line;
}

namespace {

// The schema name and attribute names are part of how items are matched; a change to them would
// hide secrets already stored. The null name ends the list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.qv.qvmail", SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// libsecret (and with it GLib, GIO and a dozen more libraries) is loaded only when a secret is
// asked of the keyring: every other run of qvmail starts without them.
struct TqvLibSecret {
  using TLookup = gchar* (*)(const SecretSchema*, GCancellable*, GError**, ...);
  using TStore = gboolean (*)(const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*, GError**, ...);
  using TFree = void (*)(gchar*);
  using TErrorFree = void (*)(GError*);
  TLookup Lookup = nullptr;
  TStore Store = nullptr;
  TFree Free = nullptr;
  TErrorFree ErrorFree = nullptr;
};

// The check runs on each call, so a missing library is reported every time and no null pointer is
// called.
const TqvLibSecret& LibSecret() {
  static const TqvLibSecret lib =
      TqvSharedLibrary::Load<TqvLibSecret>("libsecret-1.so.0", [](TqvSharedLibrary& so, TqvLibSecret& l) {
        so.Bind(l.Lookup, "secret_password_lookup_sync");
        so.Bind(l.Store, "secret_password_store_sync");
        so.Bind(l.Free, "secret_password_free");
        so.Bind(l.ErrorFree, "g_error_free");
      });
  if (!lib.Lookup) throw TqvUsageError{"the desktop keyring needs libsecret (libsecret-1.so.0), which is not installed"};
  return lib;
}

// Takes over AError: the message is copied, then the error is freed. Null is allowed, because a
// store can report failure without an error.
std::string TakeError(GError* AError) {
  std::string text = AError && AError->message ? AError->message : "unknown error";
  if (AError) LibSecret().ErrorFree(AError);
  return text;
}

}  // namespace

std::string LookupKeyring(const std::string& AAccount, const std::string& AKind) {
  const TqvLibSecret& lib = LibSecret();
  GError* error = nullptr;
  gchar* secret = lib.Lookup(Schema(), nullptr, &error, "service", "qvmail", "account", AAccount.c_str(), "kind",
                             AKind.c_str(), nullptr);
  // The error is tested first, because the result is null in both cases; null without an error
  // means that no such item is stored.
  if (error) throw TqvUsageError{"the keyring could not be asked for the " + AKind + " of '" + AAccount + "': " + TakeError(error)};
  if (!secret) throw TqvUsageError{"the keyring holds no " + AKind + " for '" + AAccount + "' (qvmail secret store " + AAccount + ")"};
  std::string value(secret);
  // The buffer belongs to libsecret, whose own free wipes it; the caller gets a copy.
  lib.Free(secret);
  return value;
}

// An item with the same attributes is replaced, so storing again updates the secret. The label is
// for people browsing the keyring and plays no part in the lookup.
void StoreKeyring(const std::string& AAccount, const std::string& AKind, const std::string& ASecret) {
  const TqvLibSecret& lib = LibSecret();
  GError* error = nullptr;
  const std::string label = "qvmail " + AKind + " for " + AAccount;
  gboolean ok = lib.Store(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), ASecret.c_str(), nullptr, &error, "service",
                          "qvmail", "account", AAccount.c_str(), "kind", AKind.c_str(), nullptr);
  if (error || !ok) throw TqvUsageError{"the keyring did not store the " + AKind + " of '" + AAccount + "': " + TakeError(error)};
}

}  // namespace qv::cli
