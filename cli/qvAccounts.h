#pragma once
// qvmail's configuration file: defaults and named accounts, in TOML.
//
//   [defaults]
//   tls = "auto"
//
//   [account.office]
//   server = "smtp.office.example"
//   port = 587
//   user = "me@office.example"
//   from = "Me <me@office.example>"
//   password-command = "pass show mail/office"
//   proxy = "http://proxy.corp.example:3128"
//
// The keys are the long option names of `qvmail send` (with '-' or '_'), so a file says what
// the command line would. An option given on the command line wins over the account, the
// account over [defaults].

#include <map>
#include <string>
#include <vector>

namespace qv::cli {

/// One account (or the defaults): option name -> value as the command line would give it.
/// Repeatable options hold every value.
struct TqvAccount {
  std::string Name;
  std::map<std::string, std::vector<std::string>> Values;

  /// The first value of AKey, or "".
  std::string Get(const std::string& AKey) const;
  bool Has(const std::string& AKey) const { return Values.count(AKey) != 0; }
};

struct TqvConfigFile {
  std::string Path;
  TqvAccount Defaults;
  std::vector<TqvAccount> Accounts;
};

/// The keys an account may hold: those are the options of `qvmail send` that are not about one
/// message. A key outside the list is an error (a typo must not pass silently).
const std::vector<std::string>& AccountKeys();

/// The keys that hold a secret in clear: a file with one of them must be private to its owner.
bool IsSecretKey(const std::string& AKey);

/// The file qvmail reads when --config is not given: $XDG_CONFIG_HOME/qvmail/config.toml, or
/// ~/.config/qvmail/config.toml.
std::string DefaultConfigPath();

/// Reads and checks AText (from APath) as a configuration file. Raises TqvUsageError naming the
/// file, and the line where TOML says, for syntax errors, unknown keys and wrong value types.
TqvConfigFile ParseConfig(const std::string& AText, const std::string& APath);

/// Reads APath. A missing file is an empty configuration when AMissingOk; otherwise an error.
/// A file that holds a secret and that its group or others may read is refused, as ssh does.
TqvConfigFile LoadConfig(const std::string& APath, bool AMissingOk);

/// The values to use: the defaults overlaid with the account named AName, or, when AName is
/// empty, with the account whose `from` holds AFrom's address (none when no account matches).
/// An AName that names no account raises TqvUsageError.
TqvAccount SelectAccount(const TqvConfigFile& AConfig, const std::string& AName, const std::string& AFrom);

}  // namespace qv::cli
