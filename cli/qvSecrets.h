#pragma once
// Where qvmail's secrets come from besides a variable or a file: a command that prints the
// secret (run without a shell, as `pass show mail/office` or `secret-tool lookup ...`), and the
// desktop keyring (the Secret Service, through libsecret).

#include <string>
#include <vector>

namespace qv::cli {

/// Splits a command line into words as a shell would split plain words, '...' and "..."
/// (with \ escapes outside single quotes), and nothing else: no variables, globs, pipes or
/// redirections. Raises TqvUsageError for an unfinished quote or an empty command.
std::vector<std::string> SplitCommandLine(const std::string& ACommand);

/// Runs ACommand (split by SplitCommandLine, found on PATH, no shell) with standard input from
/// /dev/null and returns the first line of what it prints. Raises TqvUsageError when it cannot
/// run, exits with a failure or prints nothing; the error names the command and its status,
/// never its output.
std::string RunSecretCommand(const std::string& ACommand, const std::string& AWhat);

/// The keyring item of AKind ("password", "proxy-password", "socks-password", "token") for
/// AAccount: service "qvmail", attributes account and kind. Raises TqvUsageError when the
/// keyring cannot be reached or holds no such item.
std::string LookupKeyring(const std::string& AAccount, const std::string& AKind);

/// Stores ASecret in the keyring for AAccount and AKind. Raises TqvUsageError on failure.
void StoreKeyring(const std::string& AAccount, const std::string& AKind, const std::string& ASecret);

}  // namespace qv::cli
