#pragma once
// qvmail's DKIM parts: the send options that sign the message, `qvmail dkim verify` and
// `qvmail dkim keygen`.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qv {
class TqvDkim;
}

namespace qv::cli {

/// One signature to add when sending (--dkim-key ... given once per signature).
struct TqvDkimSignSpec {
  std::string KeyFile;
  std::string KeyPem;      // read from KeyFile by PrepareDkimSpecs
  std::string Domain, Selector;
  std::string Algorithm;   // empty: from the key (rsa-sha256 or ed25519-sha256)
  std::string Canonicalization = "relaxed/relaxed";
  std::string Headers;     // empty: the default list
  bool OverSign = false;   // From and Subject also signed as absent
};

/// The raw, repeatable --dkim-* options of `send`, paired by position.
struct TqvDkimSendArgs {
  std::vector<std::string> Keys, Domains, Selectors, Algorithms, Canons, Headers;
  bool OverSign = false;
};

/// Adds the --dkim-* options to the send subcommand.
void AddDkimSendOptions(CLI::App& ASend, TqvDkimSendArgs& AArgs);
/// Pairs the options into one spec per key, reads and checks the key files. Raises
/// TqvUsageError (a missing domain or selector, an unreadable file, a key that does not load).
std::vector<TqvDkimSignSpec> PrepareDkimSpecs(const TqvDkimSendArgs& AArgs);
/// A DKIM component that signs as the specs say (null when there are none).
std::unique_ptr<TqvDkim> CreateDkimSigner(const std::vector<TqvDkimSignSpec>& ASpecs);

/// The options of `qvmail dkim verify|keygen`.
struct TqvDkimCommandArgs {
  std::string File = "-";
  std::string Dns;  // HOST[:PORT]; empty: the system's resolver
  std::string Domain, Selector, Algorithm = "rsa", Out;
  int Bits = 2048;
};

/// Adds the dkim subcommand with verify and keygen.
void AddDkimCommand(CLI::App& AApp, TqvDkimCommandArgs& AArgs);
/// Runs `qvmail dkim ...` when it was given; returns its exit status, or -1 when the command
/// line named another subcommand.
int RunDkimCommand(CLI::App& AApp, const TqvDkimCommandArgs& AArgs, std::ostream& AOut, std::ostream& AErr);

/// `qvmail dkim verify`: one line per signature, exit 0 when one passes and none is broken,
/// 1 otherwise, 3 when keys could not be fetched.
int RunDkimVerify(const TqvDkimCommandArgs& AArgs, std::ostream& AOut, std::ostream& AErr);
/// `qvmail dkim keygen`: writes the private key (mode 0600, never over an existing file) and
/// prints the TXT record to publish.
int RunDkimKeygen(const TqvDkimCommandArgs& AArgs, std::ostream& AOut, std::ostream& AErr);

}  // namespace qv::cli
