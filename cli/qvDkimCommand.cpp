/*
 * Turns DKIM command-line options into signers for outgoing mail, and carries out the verify and
 * keygen subcommands. For sending, the options register into an argument struct, are checked and
 * paired into one spec per key before anything is signed, and the specs then configure a single
 * signing component. The subcommands share one dispatcher, which turns usage errors into a message
 * and an exit status. Results go to the output stream and diagnostics to the error stream, so the
 * two can be redirected separately.
 */
#include "qvDkimCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>

#include "crypto/qvCryptSignature.h"
#include "dkim/qvDkim.h"
#include "dns/qvDnsQuery.h"
#include "platform/qvSysUtils.h"
#include "qvMailCommand.h"
#include "security/qvCryptAPI.h"

namespace qv::cli {

namespace {

// Takes the bytes as they are: the file is opened in binary mode and read to its end, so line
// endings reach the caller unchanged. "-" selects standard input, which is what a bare `dkim
// verify` reads. AWhat serves only the error text.
std::string ReadAll(const std::string& AFile, const std::string& AWhat) {
  if (AFile == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::ifstream in(AFile, std::ios::binary);
  if (!in) throw TqvUsageError{"cannot read " + AWhat + " file '" + AFile + "'"};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The I-th value of a repeatable option: its own, the only one given, or ADefault.
std::string Pick(const std::vector<std::string>& AValues, size_t AIndex, const std::string& ADefault,
                 const std::string& AOption, size_t ACount) {
  // With three keys, no value gives every key the default, one value is shared by all three, three
  // values are taken by position, and two raise a usage error because the pairing would be
  // ambiguous.
  if (AValues.empty()) return ADefault;
  if (AValues.size() == 1) return AValues[0];
  if (AValues.size() != ACount)
    throw TqvUsageError{AOption + " must be given once, or once per --dkim-key"};
  return AValues[AIndex];
}

// "rsa-sha256" for an RSA key, "ed25519-sha256" for an Ed25519 key; empty when neither loads.
std::string AlgorithmOfKey(const std::string& APem) {
  // Finds the family by trial: the PEM is offered to an RSA key and then to an Ed25519 key, and
  // the first import that does not throw decides. An EqvCryptError just means "not this type", so
  // it is swallowed; other exceptions pass through. The config object is used here as the factory
  // for the key instances.
  TqvDkimConfig config;
  for (const char* type : {"rsa", "ed25519"}) {
    auto key = config.CreateInstanceOf<TqvSignatureKey>(type);
    key->Init();
    try {
      key->ImportPrivateKeyPem(APem);
      return std::string(type) == "rsa" ? "rsa-sha256" : "ed25519-sha256";
    } catch (const EqvCryptError&) {
    }
  }
  return {};
}

// Replaces the list with the names in AHeaders, split at ':' or ','. An empty string leaves the
// list untouched, which keeps the signer's default header fields.
void SetHeaders(TqvStringList& AList, const std::string& AHeaders) {
  if (AHeaders.empty()) return;
  AList.Clear();
  std::string name;
  // The appended ':' flushes the last name, which has no separator of its own. "From: To,,Subject"
  // gives From, To and Subject, since names are trimmed and empty pieces dropped.
  for (char c : AHeaders + ":") {
    if (c == ':' || c == ',') {
      if (!Trim(name).empty()) AList.Add(Trim(name));
      name.clear();
    } else {
      name += c;
    }
  }
}

// pass, fail, permerror or temperror, as Authentication-Results (RFC 8601) names them.
std::string Verdict(const TqvDkimSignatureVerifyStatus& AStatus) {
  // The temporary state is settled before any error code is looked at, because it alone may change
  // on a later try, and RunDkimVerify gives it its own exit status.
  switch (AStatus.Status()) {
    case dkim_status::Verified:
      return "pass";
    case dkim_status::TempFailed:
      return "temperror";
    default:
      break;
  }
  // These three are named ahead of the range test below, so they come out as "fail" whatever their
  // numbers are: the signature was readable but does not hold for this message.
  switch (AStatus.ErrorCode()) {
    case dkim_error::BodyHashMismatch:
    case dkim_error::SignatureExpired:
    case dkim_error::BodyTooShort:
      return "fail";
    default: {
      // The library's own codes lie in -30..-10 (and -1); any other comes from the signature
      // layer: a signature that does not match its key.
      const int32_t code = AStatus.ErrorCode();
      return code == -1 || (code >= -30 && code <= -10) ? "permerror" : "fail";
    }
  }
}

}  // namespace

// The options write straight into AArgs, so it must outlive the parsing. Each option other than
// --dkim-key needs that key option, so a stray --dkim-domain is refused at parsing instead of
// being ignored.
void AddDkimSendOptions(CLI::App& ASend, TqvDkimSendArgs& AArgs) {
  auto* key = ASend.add_option("--dkim-key", AArgs.Keys,
                               "DKIM private key (PEM: PKCS#1 or PKCS#8, RSA or Ed25519); repeatable, one signature each")
                  ->check(CLI::ExistingFile);
  ASend.add_option("--dkim-domain", AArgs.Domains, "DKIM signing domain d= (once, or once per key)")->needs(key);
  ASend.add_option("--dkim-selector", AArgs.Selectors, "DKIM selector s= (once, or once per key)")->needs(key);
  ASend.add_option("--dkim-algorithm", AArgs.Algorithms, "rsa-sha256 or ed25519-sha256 (default: from the key)")
      ->needs(key)
      ->check(CLI::IsMember({"rsa-sha256", "ed25519-sha256", "rsa-sha1"}));
  ASend.add_option("--dkim-canon", AArgs.Canons, "header/body canonicalization (default relaxed/relaxed)")
      ->needs(key)
      ->check(CLI::IsMember({"simple", "relaxed", "simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"}));
  ASend.add_option("--dkim-headers", AArgs.Headers, "signed header fields, separated by ':' (must hold From)")->needs(key);
  ASend.add_flag("--dkim-oversign", AArgs.OverSign, "also sign the absence of further From and Subject fields")->needs(key);
}

// Does all checks that need no network, so a bad key or option is reported before a session
// starts. The result keeps the order of the --dkim-key options; without keys it is empty, and
// CreateDkimSigner then returns null.
std::vector<TqvDkimSignSpec> PrepareDkimSpecs(const TqvDkimSendArgs& AArgs) {
  std::vector<TqvDkimSignSpec> specs;
  const size_t n = AArgs.Keys.size();
  for (size_t i = 0; i < n; ++i) {
    TqvDkimSignSpec s;
    s.KeyFile = AArgs.Keys[i];
    s.KeyPem = ReadAll(s.KeyFile, "DKIM key");
    s.Domain = Pick(AArgs.Domains, i, {}, "--dkim-domain", n);
    s.Selector = Pick(AArgs.Selectors, i, {}, "--dkim-selector", n);
    // Pick returns an empty string when an option was not given, so this one test catches both an
    // absent option and an empty value.
    if (s.Domain.empty() || s.Selector.empty()) throw TqvUsageError{"--dkim-key needs --dkim-domain and --dkim-selector"};
    // The key is loaded even when --dkim-algorithm names the algorithm, because the result also
    // proves that the file holds a usable key and is needed for the comparison below.
    const std::string fromKey = AlgorithmOfKey(s.KeyPem);
    if (fromKey.empty()) throw TqvUsageError{"the DKIM key '" + s.KeyFile + "' is no RSA or Ed25519 private key"};
    s.Algorithm = Pick(AArgs.Algorithms, i, fromKey, "--dkim-algorithm", n);
    // Compares only the key family, not the hash. An RSA key with rsa-sha1 passes, since neither
    // side starts with "ed25519"; an RSA key with ed25519-sha256 is refused.
    if ((s.Algorithm.rfind("ed25519", 0) == 0) != (fromKey.rfind("ed25519", 0) == 0))
      throw TqvUsageError{"the DKIM key '" + s.KeyFile + "' does not fit " + s.Algorithm};
    s.Canonicalization = Pick(AArgs.Canons, i, "relaxed/relaxed", "--dkim-canon", n);
    s.Headers = Pick(AArgs.Headers, i, {}, "--dkim-headers", n);
    if (!s.Headers.empty()) {
      // The names are split by the same SetHeaders that later fills the signer, so the check sees
      // exactly the list that will be used. The comparison ignores case: "from:to" is accepted,
      // "to:subject" is not.
      TqvStringList names;
      SetHeaders(names, s.Headers);
      bool from = false;
      for (const std::string& h : names) from = from || SameText(h, "From");
      if (!from) throw TqvUsageError{"--dkim-headers must name From"};
    }
    s.OverSign = AArgs.OverSign;
    specs.push_back(std::move(s));
  }
  return specs;
}

// The caller owns the returned component and must keep it alive as long as a message may sign with
// it. The specs are expected to come from PrepareDkimSpecs; the PEM text is imported here without
// a catch, so a key that does not load raises to the caller.
std::unique_ptr<TqvDkim> CreateDkimSigner(const std::vector<TqvDkimSignSpec>& ASpecs) {
  if (ASpecs.empty()) return nullptr;
  auto dkim = std::make_unique<TqvDkim>();
  // The component is itself the first signer, so spec 0 is set on it directly and only the later
  // ones go through AddSigner. Two keys therefore mean one AddSigner call.
  const TqvDkimSignSpec& first = ASpecs[0];
  dkim->SetSignatureAlgorithm(first.Algorithm);
  dkim->SetDomain(first.Domain);
  dkim->SetSelector(first.Selector);
  dkim->SetCanonicalization(first.Canonicalization);
  SetHeaders(dkim->SignedHeaderFields(), first.Headers);
  if (first.OverSign) {
    dkim->OverSignedHeaderFields().Add("From");
    dkim->OverSignedHeaderFields().Add("Subject");
  }
  dkim->Key().ImportPrivateKeyPem(first.KeyPem);
  for (size_t i = 1; i < ASpecs.size(); ++i) {
    TqvDkimSigner& s = dkim->AddSigner(ASpecs[i].Algorithm);
    s.SetDomain(ASpecs[i].Domain);
    s.SetSelector(ASpecs[i].Selector);
    s.SetCanonicalization(ASpecs[i].Canonicalization);
    s.Key().ImportPrivateKeyPem(ASpecs[i].KeyPem);
  }
  return dkim;
}

// AArgs is filled during parsing and must outlive it. Exactly one of verify and keygen has to
// follow `dkim`, which RunDkimCommand relies on when it treats whatever is not verify as keygen.
void AddDkimCommand(CLI::App& AApp, TqvDkimCommandArgs& AArgs) {
  CLI::App* dkim = AApp.add_subcommand("dkim", "Check DKIM signatures, make DKIM keys.");
  dkim->require_subcommand(1);
  CLI::App* verify = dkim->add_subcommand("verify", "Check every DKIM signature of a message.");
  verify->add_option("file", AArgs.File, "the message (default: standard input)");
  verify->add_option("--dns", AArgs.Dns, "DNS server HOST[:PORT] for the keys (default: the system's)");
  verify->footer(
      "\nOne line per signature: d=, s=, a= and pass, fail (reason), permerror (reason) or temperror (reason).\n"
      "Exit 0 when one signature passes and none is broken, 1 otherwise, 3 when keys could not be fetched.");
  CLI::App* keygen = dkim->add_subcommand("keygen", "Make a DKIM key pair and print the TXT record to publish.");
  keygen->add_option("--domain", AArgs.Domain, "signing domain")->required();
  keygen->add_option("--selector", AArgs.Selector, "selector")->required();
  keygen->add_option("--algorithm", AArgs.Algorithm, "rsa or ed25519")->check(CLI::IsMember({"rsa", "ed25519"}))->capture_default_str();
  keygen->add_option("--bits", AArgs.Bits, "RSA key size")->check(CLI::Range(1024, 8192))->capture_default_str();
  keygen->add_option("--out", AArgs.Out, "private key file (default SELECTOR.pem; never overwritten)");
}

int RunDkimCommand(CLI::App& AApp, const TqvDkimCommandArgs& AArgs, std::ostream& AOut, std::ostream& AErr) {
  // -1 is no exit status; it tells the caller to go on looking for the subcommand that was given.
  if (!AApp.got_subcommand("dkim")) return -1;
  CLI::App* dkim = AApp.get_subcommand("dkim");
  try {
    if (dkim->got_subcommand("verify")) return RunDkimVerify(AArgs, AOut, AErr);
    return RunDkimKeygen(AArgs, AOut, AErr);
  } catch (const TqvUsageError& e) {
    AErr << "qvmail: usage: " << e.Message << "\n";
    return esUsage;
  }
}

int RunDkimVerify(const TqvDkimCommandArgs& AArgs, std::ostream& AOut, std::ostream& AErr) {
  TqvStringList lines;
  // Read outside the try below, so an unreadable file leaves as a usage error for RunDkimCommand
  // to report, not as a failed verification.
  lines.SetText(ReadAll(AArgs.File, "message"));
  TqvDkim dkim;
  if (!AArgs.Dns.empty()) {
    std::string host;
    int port = 53;
    // Only a text with exactly one colon is split into host and port. A bare IPv6 address such as
    // ::1 holds more and is taken whole, with port 53.
    if (AArgs.Dns.find(':') != std::string::npos && AArgs.Dns.find(':') == AArgs.Dns.rfind(':'))
      SplitHostPort(AArgs.Dns, host, port, "--dns");
    else
      host = AArgs.Dns;
    dkim.Dns().SetServer(host);
    dkim.Dns().SetPort(port);
  }
  dkim.SetVerifyMode(dvmVerifyAll);
  try {
    dkim.Verify(lines);
  } catch (const std::exception& e) {
    AErr << "qvmail: dkim: " << e.what() << "\n";
    return esOther;
  }
  if (dkim.Signatures().Count() == 0) {
    AOut << "no DKIM signature\n";
    return esOther;
  }
  bool passed = false, broken = false, temporary = false;
  for (int i = 0; i < dkim.Signatures().Count(); ++i) {
    const TqvDkimSignature* s = dkim.Signatures().Items(i);
    const TqvDkimSignatureVerifyStatus& st = s->VerifyStatus();
    const std::string verdict = Verdict(st);
    // A malformed signature may lack these tags; "?" keeps the line's columns in place for whoever
    // parses it.
    AOut << "d=" << (s->Domain().empty() ? "?" : s->Domain()) << " s=" << (s->Selector().empty() ? "?" : s->Selector())
         << " a=" << (s->SignatureAlgorithm().empty() ? "?" : s->SignatureAlgorithm()) << " " << verdict;
    if (verdict != "pass") AOut << " (" << st.ErrorText() << ")";
    // These remarks qualify a pass without changing it: the signature still counts as passed for
    // the exit status.
    if (verdict == "pass" && st.WeakAlgorithm()) AOut << " (weak: rsa-sha1)";
    if (verdict == "pass" && st.UnsignedContent()) AOut << " (content after l= is not signed)";
    AOut << "\n";
    passed = passed || verdict == "pass";
    broken = broken || verdict == "fail" || verdict == "permerror";
    temporary = temporary || verdict == "temperror";
  }
  // The order ranks the outcomes: a broken signature outweighs a temporary failure, which
  // outweighs a pass. One pass with one fail gives 1, one pass with one temperror gives 3, and
  // only passes give 0.
  if (broken) return esOther;
  if (temporary) return esNetwork;
  return passed ? esSent : esOther;
}

int RunDkimKeygen(const TqvDkimCommandArgs& AArgs, std::ostream& AOut, std::ostream& AErr) {
  TqvDkim dkim;
  dkim.SetSignatureAlgorithm(AArgs.Algorithm == "ed25519" ? "ed25519-sha256" : "rsa-sha256");
  TqvSignatureKey& key = dkim.Key();
  // Which key class Key() yields follows the algorithm set above, so the cast succeeds only for
  // RSA and --bits has no effect on Ed25519. The size must be set before the key is generated.
  if (auto* rsa = dynamic_cast<TqvRsaKey*>(&key)) rsa->SetKeySize(AArgs.Bits);
  key.GenerateKey();
  const std::string pem = key.ExportPrivateKeyPem();
  const std::string out = AArgs.Out.empty() ? AArgs.Selector + ".pem" : AArgs.Out;
  // The private key is for its owner alone, and an existing key is never replaced.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    AErr << "qvmail: dkim: cannot create '" << out << "': " << GetSystemErrorText(errno) << "\n";
    return esUsage;
  }
  const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ::close(fd);
  if (!written) {
    AErr << "qvmail: dkim: cannot write '" << out << "'\n";
    return esOther;
  }
  dkim.DnsSettings().SetServiceType({});
  TqvDkimKey record;
  // The record text is parsed back into a key object because that object can render it in
  // zone-file form.
  record.Parse(dkim.BuildKeyRecord());
  // The record alone goes to AOut, so it can be redirected into a zone file; the note about the
  // key file goes to AErr.
  AOut << AArgs.Selector << "._domainkey." << AArgs.Domain << ". IN TXT " << record.BuildZoneText() << "\n";
  AErr << "qvmail: private key written to " << out << "\n";
  return esSent;
}

}  // namespace qv::cli
