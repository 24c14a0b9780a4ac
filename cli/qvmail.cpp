// qvmail: sends mail directly, through an HTTP CONNECT proxy or through a SOCKS firewall.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "qvAccounts.h"
#include "qvDailyCommands.h"
#include "qvDnsCommand.h"
#include "qvMailCommand.h"
#include "qvSecrets.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

using namespace qv::cli;

namespace {

const char* const kFooter = R"(
EXIT STATUS
  0  the server accepted the message for every recipient
  1  any other failure
  2  bad usage or input (including a file that cannot be read)
  3  network: name resolution, connection, time-out (also --max-time), a server that hung up
  4  the HTTP proxy or the SOCKS firewall refused
  5  TLS: handshake or certificate
  6  the SMTP server refused (greeting, authentication, sender, recipients, data)
  On failure one line on standard error names the layer, its message and its code.

SECRETS
  Passwords and tokens are never taken from the command line: name an environment variable
  (--password-env VAR) or a file whose first line holds the secret (--password-file FILE).

EXAMPLES
  Through a proxy with Basic authentication, to port 587 with STARTTLS:
    SMTP_PASS=... PROXY_PASS=... qvmail send --server smtp.example.com --port 587 \
      --tls explicit --user me --password-env SMTP_PASS \
      --proxy proxy.corp:8080 --proxy-user me --proxy-password-env PROXY_PASS \
      --from me@example.com --to you@example.org --subject Hello --body-file letter.txt
  Through a SOCKS 5 firewall with implicit TLS:
    qvmail send --server smtp.example.com --tls implicit --socks5 socks.corp:1080 \
      --user me --password-file ~/.smtp-pass --from me@example.com --to you@example.org < letter.txt
  The whole road on this machine, with nothing to install:
    qvmail demo
)";

std::string ReadFile(const std::string& AFile, const std::string& AWhat) {
  std::ifstream in(AFile, std::ios::binary);
  if (!in) throw TqvUsageError{"cannot read " + AWhat + " file '" + AFile + "'"};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives every option of ACommand that the command line left out the account's value.
void ApplyAccount(CLI::App* ACommand, const TqvAccount& AAccount, const std::string& APath) {
  for (const auto& [key, values] : AAccount.Values) {
    if (IsSecretKey(key)) continue;  // no option takes a secret; RunCommandLine reads it
    CLI::Option* opt = nullptr;
    try {
      opt = ACommand->get_option("--" + key);
    } catch (const CLI::OptionNotFound&) {
      throw TqvUsageError{APath + ": '" + key + "' is not an option of qvmail " + ACommand->get_name()};
    }
    if (opt->count() > 0) continue;
    if (opt->get_type_size() == 0) {  // a flag
      if (values.empty() || values.front() != "true") continue;
      opt->add_result("true");
    } else {
      for (const auto& v : values) opt->add_result(v);
    }
    opt->run_callback();
  }
}

}  // namespace

namespace qv::cli {

int RunCommandLine(const std::vector<std::string>& AArgs, const TqvPrebuiltMessage* APrebuilt, TqvSendResult* AResult) {
  std::vector<std::string> argsCopy = AArgs;
  std::vector<char*> argvStore;
  for (auto& a : argsCopy) argvStore.push_back(a.data());
  argvStore.push_back(nullptr);
  int argc = static_cast<int>(AArgs.size());
  char** argv = argvStore.data();
  CLI::App app{"qvmail - send mail through HTTP CONNECT proxies, SOCKS firewalls and TLS", "qvmail"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("qvmail ") + QV_VERSION);
  app.require_subcommand(1);
  // A usage error is one line, like every other failure (CLI11's own message has two).
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("qvmail: usage: ") + e.what() + " (see qvmail send --help)\n";
  });

  TqvSendOptions o;
  std::string passwordEnv, passwordFile, tokenEnv, tokenFile;
  TqvRoadArguments roadArgs;
  std::string& proxy = roadArgs.Proxy;
  std::string& proxyPasswordEnv = roadArgs.ProxyPasswordEnv;
  std::string& proxyPasswordFile = roadArgs.ProxyPasswordFile;
  std::string socks4, socks4a, socks5, socksPasswordEnv, socksPasswordFile, bodyFile, htmlFile;
  TqvDkimSendArgs dkimSend;
  TqvDkimCommandArgs dkimArgs;
  std::string configFile, passwordCommand, tokenCommand, proxyPasswordCommand, socksPasswordCommand;
  bool passwordKeyring = false, tokenKeyring = false, proxyPasswordKeyring = false, socksPasswordKeyring = false;

  CLI::App* send = app.add_subcommand("send", "Send one message (as probe: connect, show what the server offers, log in, QUIT).");
  send->alias("probe");
  send->add_option("--config", configFile, "configuration file (default $XDG_CONFIG_HOME/qvmail/config.toml)");
  send->add_option("--account", o.Account, "account of the configuration file (default: the one whose from is --from)");
  send->add_option("--server", o.Server, "SMTP server host name or address");
  send->add_option("--port", roadArgs.Port, "SMTP port (default 25, or 465 with --tls implicit), or auto: 587 (STARTTLS), 465 (implicit TLS), 25 in turn through the same road");
  send->add_option("--tls", o.Tls, "TLS: none; auto (TLS at once on port 465, else STARTTLS when offered, and no login without it); implicit (TLS at once); explicit (STARTTLS, required)")
      ->check(CLI::IsMember({"none", "auto", "implicit", "explicit"}))->capture_default_str();
  send->add_option("--cacert", o.CaCert, "extra CA certificates (PEM) to trust for the server")->check(CLI::ExistingFile);
  send->add_option("--user", o.User, "SMTP user name");
  auto* pe = send->add_option("--password-env", passwordEnv, "environment variable holding the SMTP password");
  send->add_option("--password-file", passwordFile, "file holding the SMTP password")->excludes(pe);
  send->add_option("--password-command", passwordCommand, "command that prints the SMTP password (run without a shell)");
  send->add_flag("--password-keyring", passwordKeyring, "take the SMTP password from the desktop keyring (qvmail secret store ACCOUNT)");
  send->add_option("--auth", o.Auth,
                   "AUTH mechanism: auto (best offered: scram-sha-256-plus, scram-sha-256, oauthbearer, xoauth2, "
                   "ntlm, cram-md5, plain, then login), login, plain, cram-md5, ntlm, scram-sha-256, "
                   "scram-sha-256-plus, xoauth2, oauthbearer")
      ->check(CLI::IsMember({"auto", "login", "plain", "cram-md5", "ntlm", "scram-sha-256", "scram-sha-256-plus",
                             "xoauth2", "oauthbearer"}))
      ->capture_default_str();
  send->add_option("--authzid", o.AuthzId, "identity to act as (PLAIN, SCRAM, OAUTHBEARER), when it differs from --user");
  auto* te = send->add_option("--token-env", tokenEnv, "environment variable holding an OAuth 2 token (XOAUTH2, OAUTHBEARER)");
  send->add_option("--token-file", tokenFile, "file holding an OAuth 2 token")->excludes(te);
  send->add_option("--token-command", tokenCommand, "command that prints the OAuth 2 token (run without a shell)");
  send->add_flag("--token-keyring", tokenKeyring, "take the OAuth 2 token from the desktop keyring");
  send->add_option("--helo", o.Helo, "name to greet the server with (default: this host's name)");
  send->add_option("--max-time", o.MaxTimeSeconds, "the most seconds the whole send may take (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  send->add_option("--timeout", o.TimeOutMs, "time-out of each network wait, in milliseconds")
      ->check(CLI::Range(1, 3600000))->capture_default_str();
  auto* px = send->add_option("--proxy", proxy, "proxy URL: http://, https://, socks4://, socks4a://, socks5://, socks5h:// (HOST:PORT: an HTTP proxy); without it smtp_proxy (smtps_proxy for implicit TLS) or all_proxy");
  send->add_option("--proxy-user", o.ProxyUser, "proxy user name (for a proxy whose URL names none)");
  auto* ppe = send->add_option("--proxy-password-env", proxyPasswordEnv, "environment variable holding the proxy password");
  send->add_option("--proxy-password-file", proxyPasswordFile, "file holding the proxy password")->excludes(ppe);
  send->add_option("--proxy-password-command", proxyPasswordCommand, "command that prints the proxy password");
  send->add_flag("--proxy-password-keyring", proxyPasswordKeyring, "take the proxy password from the desktop keyring");
  send->add_option("--proxy-auth", o.ProxyAuth,
                   "proxy authentication: auto (the proxy's best; no password before it asks), or only basic "
                   "(sent at once), digest, ntlm or negotiate")
      ->check(CLI::IsMember({"auto", "basic", "digest", "ntlm", "negotiate"}))->capture_default_str();
  AddRoadOptions(send, o.Road);
  auto* s4 = send->add_option("--socks4", socks4, "SOCKS 4 firewall HOST:PORT");
  auto* s4a = send->add_option("--socks4a", socks4a, "SOCKS 4a firewall HOST:PORT")->excludes(s4);
  auto* s5 = send->add_option("--socks5", socks5, "SOCKS 5 firewall HOST:PORT")->excludes(s4)->excludes(s4a);
  for (auto* s : {s4, s4a, s5}) s->excludes(px);
  send->add_option("--socks-user", o.SocksUser, "SOCKS user name");
  auto* spe = send->add_option("--socks-password-env", socksPasswordEnv, "environment variable holding the SOCKS password");
  send->add_option("--socks-password-file", socksPasswordFile, "file holding the SOCKS password")->excludes(spe);
  send->add_option("--socks-password-command", socksPasswordCommand, "command that prints the SOCKS password");
  send->add_flag("--socks-password-keyring", socksPasswordKeyring, "take the SOCKS password from the desktop keyring");
  send->add_flag("--socks-local-dns", o.SocksLocalDns, "resolve the server's name here, not at the firewall");
  send->add_option("--from", o.From, "sender address (default: the account's)");
  send->add_option("--to", o.To, "recipient (repeatable; a list separated by commas also works)");
  send->add_option("--cc", o.Cc, "copy recipient (repeatable)");
  send->add_option("--bcc", o.Bcc, "blind copy recipient (repeatable; not shown in the message)");
  send->add_option("--subject", o.Subject, "subject line");
  send->add_option("--body-file", bodyFile, "plain-text body (default: standard input)");
  send->add_option("--html-file", htmlFile, "HTML body");
  send->add_option("--attach", o.Attachments, "file to attach (repeatable)")->check(CLI::ExistingFile);
  send->add_option("--inline", o.Inline, "inline image for the HTML body (repeatable)")->check(CLI::ExistingFile);
  send->add_option("--charset", o.CharSet, "character set of the text")->capture_default_str();
  send->add_option("--without", o.Without,
                   "SMTP extensions not to use although the server offers them (repeatable or separated by commas): "
                   "pipelining, chunking, size, 8bitmime, smtputf8, enhancedstatuscodes")
      ->delimiter(',')
      ->check(CLI::IsMember({"pipelining", "chunking", "size", "8bitmime", "smtputf8", "enhancedstatuscodes"}));
  send->add_option("--dsn-notify", o.DsnNotify,
                   "ask for delivery status notifications: never, or any of success, failure, delay (separated by commas)")
      ->delimiter(',')
      ->check(CLI::IsMember({"never", "success", "failure", "delay"}));
  send->add_option("--dsn-ret", o.DsnRet, "what a notification returns of the message: full, hdrs")
      ->check(CLI::IsMember({"full", "hdrs"}));
  send->add_option("--envid", o.EnvId, "envelope identifier that notifications name");
  send->add_flag("--require-tls", o.RequireTls,
                 "send only over TLS to a server that offers REQUIRETLS, and ask it to relay the message only over TLS");
  send->add_flag("--verbose", o.Verbose, "print the protocol trace on standard error (secrets masked)");
  send->add_flag("--quiet", o.Quiet, "print nothing on success");
  send->add_flag("--dry-run", o.DryRun, "build the message and print it with the road it would take; send nothing");
  send->add_option("--output", o.OutputFile, "with --dry-run: write the message to this file instead");
  send->add_flag("--json", o.Json, "print the outcome as one JSON object on standard output");
  send->add_flag("--queue", o.Queue, "when the road is down or the server says 4xx, keep the message in the queue");

  AddDkimSendOptions(*send, dkimSend);

  app.add_subcommand("demo", "Send the sample letter through built-in loopback SMTP server and Digest proxy.");
  AddDkimCommand(app, dkimArgs);
  AddRoadCommand(app, o, roadArgs);
  TqvDnsOptions dnsOptions;
  AddDnsCommand(app, dnsOptions);
  TqvDailyOptions daily;
  AddDailyCommands(app, daily);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : esUsage;
  }

  if (app.got_subcommand("demo")) return RunDemo(std::cout, std::cerr);
  if (int rc = RunDkimCommand(app, dkimArgs, std::cout, std::cerr); rc >= 0) return rc;
  if (app.got_subcommand("dns")) return RunDns(dnsOptions, std::cout, std::cerr);
  if (int rc = 0; RunDailyCommand(app, daily, rc)) return rc;
  // "qvmail probe" is send's other name.
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') {
      o.Probe = std::string(argv[i]) == "probe";
      break;
    }

  try {
    if (app.got_subcommand("road")) {
      ReadPortArgument(roadArgs.Port, o);
      if (!proxy.empty()) {
        CheckProxyArgument(proxy);
        o.Road.ProxyUrl = proxy;
      }
      o.ProxyPassword = ReadSecret(proxyPasswordEnv, proxyPasswordFile, "proxy password");
      return RunRoad(o, std::cout, std::cerr);
    }
    // The configuration file fills what the command line left out.
    const bool namedConfig = !configFile.empty();
    TqvConfigFile config = LoadConfig(namedConfig ? configFile : DefaultConfigPath(), !namedConfig);
    TqvAccount account = SelectAccount(config, o.Account, o.From);
    o.Account = account.Name;
    ApplyAccount(send, account, config.Path);
    if (o.Server.empty()) throw TqvUsageError{"no server: give --server, or --account with a server"};
    if (!o.Probe && o.From.empty()) throw TqvUsageError{"no sender: give --from, or an account with a from"};
    if (!o.Probe && !APrebuilt && o.To.empty()) throw TqvUsageError{"no recipient: give --to"};
    // What a queued copy needs to take the same road again: the options, never a secret, and
    // the configuration file by a path that holds from any folder.
    if (namedConfig) o.RoadOptions["config"] = {std::filesystem::absolute(configFile).string()};
    for (const auto& key : AccountKeys()) {
      if (IsSecretKey(key)) continue;
      try {
        const CLI::Option* opt = send->get_option("--" + key);
        if (opt->count() > 0) o.RoadOptions[key] = opt->get_type_size() == 0 ? std::vector<std::string>{"true"} : opt->results();
      } catch (const CLI::OptionNotFound&) {
      }
    }
    auto secret = [&](const std::string& AVar, const std::string& AFile, const std::string& ACommand, bool AKeyring,
                      const char* AKind, const char* AWhat) {
      // A dry run connects to nothing: it runs no secret command and asks no keyring.
      if (o.DryRun) return std::string();
      if (!ACommand.empty()) return RunSecretCommand(ACommand, AWhat);
      if (AKeyring) {
        if (o.Account.empty()) throw TqvUsageError{std::string("--") + AKind + "-keyring needs --account"};
        return LookupKeyring(o.Account, AKind);
      }
      if (!AVar.empty() || !AFile.empty()) return ReadSecret(AVar, AFile, AWhat);
      // Last, a secret written in the (private) configuration file.
      return account.Get(AKind);
    };
    o.Password = secret(passwordEnv, passwordFile, passwordCommand, passwordKeyring, "password", "SMTP password");
    o.Token = secret(tokenEnv, tokenFile, tokenCommand, tokenKeyring, "token", "OAuth token");
    ReadPortArgument(roadArgs.Port, o);
    if (!proxy.empty()) {
      CheckProxyArgument(proxy);
      o.Road.ProxyUrl = proxy;
    }
    o.ProxyPassword = secret(proxyPasswordEnv, proxyPasswordFile, proxyPasswordCommand, proxyPasswordKeyring,
                             "proxy-password", "proxy password");
    const std::string& socks = !socks4.empty() ? socks4 : !socks4a.empty() ? socks4a : socks5;
    if (!socks.empty()) {
      o.SocksKind = !socks4.empty() ? "socks4" : !socks4a.empty() ? "socks4a" : "socks5";
      SplitHostPort(socks, o.SocksHost, o.SocksPort, "--" + o.SocksKind);
      o.SocksPassword = secret(socksPasswordEnv, socksPasswordFile, socksPasswordCommand, socksPasswordKeyring,
                               "socks-password", "SOCKS password");
    }
    if (!bodyFile.empty()) {
      o.BodyText = ReadFile(bodyFile, "body");
    } else if (!o.Probe && !APrebuilt && !::isatty(STDIN_FILENO)) {
      o.BodyText.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    if (!htmlFile.empty()) o.HtmlText = ReadFile(htmlFile, "HTML");
    o.Dkim = PrepareDkimSpecs(dkimSend);
    if ((o.Auth == "xoauth2" || o.Auth == "oauthbearer") && o.Token.empty())
      throw TqvUsageError{"--auth " + o.Auth + " needs --token-env or --token-file"};
  } catch (const TqvUsageError& e) {
    std::cerr << "qvmail: usage: " << e.Message << "\n";
    if (AResult) *AResult = TqvSendResult{esUsage, false, 0, e.Message};
    return esUsage;
  }
  if (APrebuilt) {
    o.Prebuilt = &APrebuilt->Lines;
    o.PrebuiltFrom = APrebuilt->From;
    o.PrebuiltRecipients = APrebuilt->Recipients;
    o.OnAccepted = APrebuilt->OnAccepted;
  }
  o.Result = AResult;
  return RunSend(o, std::cerr);
}

}  // namespace qv::cli

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Installed as sendmail (a link named so), or asked for it: sendmail's own command line.
  std::string name = args.empty() ? "" : args[0].substr(args[0].rfind('/') + 1);
  if (name == "sendmail") return RunSendmail(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args.size() > 1 && args[1] == "sendmail") return RunSendmail(std::vector<std::string>(args.begin() + 2, args.end()));
  return RunCommandLine(args);
}
