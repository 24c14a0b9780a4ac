// 200 messages with three recipients each in one SMTP session, through a road with latency:
// the latency relay of the test support (a set delay each way, 20 ms unless QV_DELAY_MS says
// otherwise) in front of squid (Basic), then the test Postfix with AUTH LOGIN. Side by side in
// one run: qv one command at a time, qv with pipelining (DATA after the recipients' replies,
// and DATA in the group when refused recipients are skipped), qv with pipelining and CHUNKING
// (the message as a BDAT chunk in the envelope's write), and curl on the same road.
//
//   QV_PEERS_ENV=/tmp/x/peers.env build-bench/bench/qv_bench_smtplatency [MESSAGES]
//
// Credentials go to curl in a private config file, never on its command line.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/qvHttpProxy.h"
#include "mail/qvSmtp.h"
#include "support/qvLatencyRelay.h"
#include "support/qvPeers.h"

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

struct TRoad {
  int RelayPort = 0;
  std::string ProxyUser, ProxyPassword, SmtpPort, User, Password, Domain, Dir;
  std::vector<std::string> Recipients;
  int Messages = 200;
};

struct TResult {
  double Seconds = 0;
  bool Ok = false;
};

std::string Need(const char* AKey) {
  auto v = qv::test::PeerValue(AKey);
  if (!v) {
    std::fprintf(stderr, "peer value %s missing: run tests/peers/up.sh and set QV_PEERS_ENV\n", AKey);
    std::exit(2);
  }
  return *v;
}

std::vector<std::string> Letter(int AIndex, const TRoad& R) {
  return {"From: alice@" + R.Domain,
          "To: bob@" + R.Domain + ", carol@" + R.Domain + ", dave@" + R.Domain,
          "Subject: latency bench " + std::to_string(AIndex),
          "Message-ID: <latency-" + std::to_string(AIndex) + "-" + std::to_string(getpid()) + "@bench.test>",
          "X-Mailer: qv bench",
          "",
          "Small message number " + std::to_string(AIndex) + ".",
          "Second line."};
}

// One session of R.Messages messages; APipelining and ASkip set the client's switches.
TResult RunOurs(const TRoad& R, bool APipelining, bool ASkip, bool AChunking = false) {
  TResult r;
  const auto t0 = TClock::now();
  try {
    qv::TqvHttpProxy proxy;
    proxy.SetServer("127.0.0.1");
    proxy.SetPort(R.RelayPort);
    proxy.SetUserName(R.ProxyUser);
    proxy.SetPassword(R.ProxyPassword);
    qv::TqvSmtp smtp;
    smtp.SetProxy(&proxy);
    smtp.SetServer("localhost");
    smtp.SetPort(std::stoi(R.SmtpPort));
    smtp.SetHostName("bench.test");
    smtp.SetUserName(R.User);
    smtp.SetPassword(R.Password);
    smtp.SetTimeOut(120000);
    smtp.SetUsePipelining(APipelining);
    smtp.SetUseChunking(AChunking);
    smtp.SetSkipFailedRecipients(ASkip);
    smtp.Open();
    smtp.SetMailFrom("alice@" + R.Domain);
    for (const std::string& to : R.Recipients) smtp.MailToList().Add(to);
    for (int i = 0; i < R.Messages; ++i) {
      qv::TqvStringList data;
      for (const std::string& l : Letter(i, R)) data.Add(l);
      smtp.SetMailData(data);
      smtp.Send();
    }
    smtp.Close();
    r.Ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv: %s\n", e.what());
  }
  r.Seconds = std::chrono::duration<double>(TClock::now() - t0).count();
  return r;
}

// curl with one config: every message as one URL, the connection reused between them.
TResult RunCurl(const TRoad& R) {
  const std::string cfg = R.Dir + "/curl.cfg";
  {
    std::ofstream c(cfg);
    c << "proxy = \"http://127.0.0.1:" << R.RelayPort << "\"\n"
      << "proxy-user = \"" << R.ProxyUser << ":" << R.ProxyPassword << "\"\n"
      << "proxytunnel\n"
      << "user = \"" << R.User << ":" << R.Password << "\"\n"
      << "login-options = \"AUTH=LOGIN\"\n"
      << "mail-from = \"alice@" << R.Domain << "\"\n";
    for (const std::string& to : R.Recipients) c << "mail-rcpt = \"" << to << "\"\n";
    c << "silent\nshow-error\n";
    for (int i = 0; i < R.Messages; ++i) {
      const std::string file = R.Dir + "/m" + std::to_string(i) + ".eml";
      std::ofstream m(file, std::ios::binary);
      for (const std::string& l : Letter(i, R)) m << l << "\r\n";
      c << "url = \"smtp://localhost:" << R.SmtpPort << "/bench.test\"\n"
        << "upload-file = \"" << file << "\"\n";
    }
  }
  std::filesystem::permissions(cfg, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> args{"/usr/bin/curl", "-K", cfg};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  TResult r;
  const auto t0 = TClock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  r.Seconds = std::chrono::duration<double>(TClock::now() - t0).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  TRoad R;
  R.ProxyUser = Need("SQUID_USER");
  R.ProxyPassword = Need("SQUID_PASSWORD");
  R.SmtpPort = Need("SMTP_PORT");
  R.User = Need("SMTP_USER");
  R.Password = Need("SMTP_PASSWORD");
  R.Domain = Need("SMTP_DOMAIN");
  for (const char* u : {"bob", "carol", "dave"}) R.Recipients.push_back(std::string(u) + "@" + R.Domain);
  if (argc > 1) R.Messages = std::atoi(argv[1]);
  const int delay = std::getenv("QV_DELAY_MS") ? std::atoi(std::getenv("QV_DELAY_MS")) : 20;
  qv::test::TqvLatencyRelay relay("127.0.0.1", std::stoi(Need("SQUID_BASIC_PORT")), delay);
  R.RelayPort = relay.Port();
  R.Dir = std::filesystem::temp_directory_path() / ("qv-bench-latency-" + std::to_string(getpid()));
  std::filesystem::create_directories(R.Dir);
  std::filesystem::permissions(R.Dir, std::filesystem::perms::owner_all);

  const TResult plain = RunOurs(R, false, false);
  const TResult piped = RunOurs(R, true, false);
  const TResult pipedSkip = RunOurs(R, true, true);
  const TResult chunked = RunOurs(R, true, false, true);
  const TResult chunkedSkip = RunOurs(R, true, true, true);
  const TResult curl = RunCurl(R);
  std::filesystem::remove_all(R.Dir);

  std::printf("%d messages x %zu recipients, one session, %d ms each way between client and proxy\n", R.Messages,
              R.Recipients.size(), delay);
  std::printf("%-44s %10s %12s %6s\n", "case", "wall s", "ratio/curl", "ok");
  auto row = [&](const char* AName, const TResult& A) {
    std::printf("%-44s %10.3f %12.2f %6s\n", AName, A.Seconds, curl.Seconds > 0 ? A.Seconds / curl.Seconds : 0.0,
                A.Ok ? "yes" : "NO");
  };
  row("qv, one command at a time", plain);
  row("qv, pipelining (DATA after the recipients)", piped);
  row("qv, pipelining, DATA in the group (skip)", pipedSkip);
  row("qv, pipelining + BDAT, BDAT 0 LAST after", chunked);
  row("qv, pipelining + BDAT LAST in group (skip)", chunkedSkip);
  row("curl", curl);
  return plain.Ok && piped.Ok && pipedSkip.Ok && chunked.Ok && chunkedSkip.Ok && curl.Ok ? 0 : 1;
}
