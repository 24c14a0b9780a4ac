// SMTP delivery through squid (Basic) to the test Postfix with AUTH LOGIN, side by side with
// curl on the same road in one run, the runs of the two interleaved:
//   1. qvmail building and sending one message with a 15 MB and with a 100 MB attachment,
//      against curl -T of the same message built beforehand: wall time and peak memory;
//   2. 200 small messages in one session (the library, with its defaults and again with
//      PIPELINING and CHUNKING on as qvmail sends; curl: one process, one config, connection
//      reused);
//   3. 200 qvmail processes of one small message each, against 200 curl processes;
//   4. socket calls (send, poll, recv) of qvmail and curl for the 15 MB message, and per
//      message for the 200 in one session (separate runs under strace -c -f).
//
//   QV_PEERS_ENV=/tmp/x/peers.env build/bench/qv_bench_mail [CASE...]  (QV_BATCH=N sets the
//   library's BatchSize in the session cases; qvmail chooses its own)
//   QV_PEERS_ENV=... build/bench/qv_bench_mail --session [pipelined]   (only the library's
//   session of 200, for a profiler or strace)
//
// CASE picks cases by number (1 to 4; case 4 needs case 1's message and runs with it); without
// one, all run. QV_BENCH_QVMAIL=PATH measures another qvmail program than the build's.
//
// Credentials go to curl in a private config file and to qvmail in its environment, never on
// a command line.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "http/qvHttpProxy.h"
#include "mail/qvSmtp.h"
#include "message/qvMailMessage.h"

// The qvmail program measured (the build's own when the build has the CLI).
#ifndef QV_QVMAIL_PATH
#define QV_QVMAIL_PATH "/usr/bin/qvmail"
#endif

namespace {

std::map<std::string, std::string> Peers() {
  std::map<std::string, std::string> env;
  const char* f = std::getenv("QV_PEERS_ENV");
  if (!f) return env;
  std::ifstream in(f);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

struct TRun {
  double Seconds = 0;
  long PeakKiB = 0;
  bool Ok = false;
};

// Runs AWork in a child process; wall time and the child's peak resident size.
template <class F>
TRun InChild(F AWork) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = AWork() ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
    }
    _exit(rc);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  TRun r;
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.PeakKiB = ru.ru_maxrss;
  r.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Runs a program: wall time, and its peak resident size as GNU time reports it (a child
// forked from this process would count this process's pages in its own peak).
TRun RunCommand(const std::vector<std::string>& AArgs) {
  static int counter = 0;
  const std::string peakFile = std::filesystem::temp_directory_path() /
                               ("qv-bench-peak-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  TRun r = InChild([&] {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(argv[0], argv.data());
    return false;
  });
  std::ifstream in(peakFile);
  long kib = 0;
  if (in >> kib) r.PeakKiB = kib;
  std::filesystem::remove(peakFile);
  return r;
}

struct TSetup {
  std::map<std::string, std::string> P;
  std::string Dir;
  std::string Rcpt, From;
};

void Configure(qv::TqvSmtp& ASmtp, qv::TqvHttpProxy& AProxy, const TSetup& S) {
  AProxy.SetServer("127.0.0.1");
  AProxy.SetPort(std::stoi(S.P.at("SQUID_BASIC_PORT")));
  AProxy.SetUserName(S.P.at("SQUID_USER"));
  AProxy.SetPassword(S.P.at("SQUID_PASSWORD"));
  ASmtp.SetProxy(&AProxy);
  ASmtp.SetServer("localhost");
  ASmtp.SetPort(std::stoi(S.P.at("SMTP_PORT")));
  ASmtp.SetHostName("bench.test");
  ASmtp.SetUserName(S.P.at("SMTP_USER"));
  ASmtp.SetPassword(S.P.at("SMTP_PASSWORD"));
  ASmtp.SetTimeOut(120000);
  ASmtp.SetBatchSize(std::getenv("QV_BATCH") ? std::atoi(std::getenv("QV_BATCH")) : 64 * 1024);
}

// A curl config of its own for each case (ACase names it), so that a later case cannot change
// what an earlier one's config file says.
std::string CurlConfig(const TSetup& S, const std::string& ACase, const std::vector<std::string>& AFiles) {
  const std::string path = S.Dir + "/curl-" + ACase + ".cfg";
  std::ofstream c(path);
  c << "proxy = \"http://127.0.0.1:" << S.P.at("SQUID_BASIC_PORT") << "\"\n"
    << "proxy-user = \"" << S.P.at("SQUID_USER") << ":" << S.P.at("SQUID_PASSWORD") << "\"\n"
    << "proxytunnel\n"
    << "user = \"" << S.P.at("SMTP_USER") << ":" << S.P.at("SMTP_PASSWORD") << "\"\n"
    << "login-options = \"AUTH=LOGIN\"\n"
    << "mail-from = \"" << S.From << "\"\n"
    << "mail-rcpt = \"" << S.Rcpt << "\"\n"
    << "silent\nshow-error\n";
  for (const std::string& f : AFiles)
    c << "url = \"smtp://localhost:" << S.P.at("SMTP_PORT") << "/bench.test\"\n"
      << "upload-file = \"" << f << "\"\n";
  c.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

void BuildSmall(qv::TqvMailMessage& AMessage, int AIndex, const TSetup& S) {
  AMessage.BuildMessage("Small message number " + std::to_string(AIndex) + ".\r\nSecond line.");
  AMessage.From().SetFullAddress(S.From);
  AMessage.ToList().Add(S.Rcpt);
  AMessage.SetSubject("bench small " + std::to_string(AIndex));
  AMessage.SetMailer("qv bench");
}

// Writes a message's bytes to a file.
class TFileSink : public qv::TqvMessageSink {
public:
  explicit TFileSink(const std::string& APath) : FOut(APath, std::ios::binary) {}
  void Write(const char* AData, size_t ACount) override { FOut.write(AData, static_cast<std::streamsize>(ACount)); }

private:
  std::ofstream FOut;
};

// The message qvmail builds for these options, written the way it would be sent (as curl
// gets it).
void SaveLikeQvmail(const std::string& APath, const std::string& ABody, const std::string& AAttachment,
                    const std::string& ASubject, const TSetup& S) {
  qv::TqvMailMessage m;
  m.BuildMessage(ABody, {}, AAttachment.empty() ? std::vector<std::string>{} : std::vector<std::string>{AAttachment});
  m.From().SetFullAddress(S.From);
  m.ToList().Add(S.Rcpt);
  m.SetSubject(ASubject);
  m.SetMessageID("<bench-" + std::to_string(std::hash<std::string>()(APath)) + "@bench.test>");
  TFileSink sink(APath);
  m.WriteMessage(sink, [](qv::TqvStringList& AHeader) { AHeader.Add("X-Mailer: qv Internet Components"); });
}

// qvmail's command line for one message (credentials come from its environment).
std::vector<std::string> QvmailArgs(const TSetup& S, const std::string& ABodyFile, const std::string& AAttachment,
                                    const std::string& ASubject) {
  const char* other = std::getenv("QV_BENCH_QVMAIL");
  const std::string qvmail = other && *other ? other : QV_QVMAIL_PATH;
  std::vector<std::string> a = {qvmail, "send", "--server", "localhost", "--port", S.P.at("SMTP_PORT"),
                                "--tls", "none", "--user", S.P.at("SMTP_USER"), "--password-env", "QV_BENCH_SMTP_PW",
                                "--auth", "login", "--proxy", "127.0.0.1:" + S.P.at("SQUID_BASIC_PORT"),
                                "--proxy-user", S.P.at("SQUID_USER"), "--proxy-password-env", "QV_BENCH_PROXY_PW",
                                "--proxy-auth", "basic", "--from", S.From, "--to", S.Rcpt, "--subject", ASubject,
                                "--body-file", ABodyFile, "--helo", "bench.test", "--quiet", "--timeout", "120000"};
  if (!AAttachment.empty()) {
    a.push_back("--attach");
    a.push_back(AAttachment);
  }
  return a;
}

double Median(std::vector<double> AValues) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

// Calls of AArgs (and its children) to send (sendto, sendmsg, write, writev), to wait (poll,
// ppoll, select, epoll_wait) and to receive (recvfrom, recvmsg, read), from strace -c -f.
// write and read count file and eventfd calls as well.
struct TCalls {
  long Send = 0, Wait = 0, Receive = 0;
};

TCalls SyscallCount(const std::vector<std::string>& AArgs) {
  std::string cmd =
      "/usr/bin/strace -f -c -e trace=sendto,sendmsg,write,writev,poll,ppoll,select,pselect6,epoll_wait,epoll_pwait,"
      "recvfrom,recvmsg,read -o /dev/stdout";
  for (const std::string& a : AArgs) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  TCalls c;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return c;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // "% time seconds usecs/call calls [errors] syscall"
    std::istringstream w(line);
    std::vector<std::string> f;
    for (std::string t; w >> t;) f.push_back(t);
    if (f.size() < 5 || f.back() == "total" || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
    const long calls = std::atol(f[3].c_str());
    const std::string& name = f.back();
    if (name == "sendto" || name == "sendmsg" || name == "write" || name == "writev") c.Send += calls;
    else if (name == "recvfrom" || name == "recvmsg" || name == "read") c.Receive += calls;
    else c.Wait += calls;
  }
  return c;
}

void PrintCalls(const char* AWhat, const TCalls& AQv, const TCalls& ACurl, double APer, const char* AUnit) {
  std::printf("%s: qv send %ld, wait %ld, recv %ld (%.1f / %.1f / %.1f per %s); curl send %ld, wait %ld, recv %ld "
              "(%.1f / %.1f / %.1f per %s)\n",
              AWhat, AQv.Send, AQv.Wait, AQv.Receive, AQv.Send / APer, AQv.Wait / APer, AQv.Receive / APer, AUnit,
              ACurl.Send, ACurl.Wait, ACurl.Receive, ACurl.Send / APer, ACurl.Wait / APer, ACurl.Receive / APer, AUnit);
}

// The library's session of case 2: 200 small messages, PIPELINING and CHUNKING as given.
bool SendSession(const TSetup& S, bool APipelined) {
  qv::TqvHttpProxy proxy;
  qv::TqvSmtp smtp;
  Configure(smtp, proxy, S);
  smtp.SetUsePipelining(APipelined);
  smtp.SetUseChunking(APipelined);
  smtp.Open();
  for (int i = 0; i < 200; ++i) {
    qv::TqvMailMessage m;
    BuildSmall(m, i, S);
    smtp.Send(&m);
  }
  smtp.Close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TSetup S;
  S.P = Peers();
  for (const char* k : {"SQUID_BASIC_PORT", "SQUID_USER", "SQUID_PASSWORD", "SMTP_PORT", "SMTP_USER", "SMTP_PASSWORD",
                        "SMTP_DOMAIN"}) {
    if (!S.P.count(k)) {
      std::fprintf(stderr, "peer value %s missing: run tests/peers/up.sh and set QV_PEERS_ENV\n", k);
      return 2;
    }
  }
  S.Rcpt = "bob@" + S.P.at("SMTP_DOMAIN");
  S.From = "alice@" + S.P.at("SMTP_DOMAIN");
  if (argc > 1 && std::string(argv[1]) == "--session") {
    // Child mode (for strace): the session of case 2, with the library's defaults or, with
    // "--session pipelined", with PIPELINING and CHUNKING.
    return SendSession(S, argc > 2 && std::string(argv[2]) == "pipelined") ? 0 : 1;
  }
  bool runCase[5] = {false, true, true, true, true};
  if (argc > 1) {
    std::fill(std::begin(runCase), std::end(runCase), false);
    for (int i = 1; i < argc; ++i) {
      const int c = std::atoi(argv[i]);
      if (c < 1 || c > 4) {
        std::fprintf(stderr, "usage: %s [--session [pipelined] | CASE...] (CASE 1 to 4)\n", argv[0]);
        return 2;
      }
      runCase[c] = true;
    }
    if (runCase[4]) runCase[1] = true;
  }
  const auto started = std::filesystem::file_time_type::clock::now();
  S.Dir = std::filesystem::temp_directory_path() / ("qv-bench-mail-" + std::to_string(getpid()));
  std::filesystem::create_directories(S.Dir);
  std::filesystem::permissions(S.Dir, std::filesystem::perms::owner_all);
  setenv("QV_BENCH_SMTP_PW", S.P.at("SMTP_PASSWORD").c_str(), 1);
  setenv("QV_BENCH_PROXY_PW", S.P.at("SQUID_PASSWORD").c_str(), 1);
  const std::string bodyFile = S.Dir + "/body.txt";
  std::ofstream(bodyFile, std::ios::binary) << "The attached file.\n";
  bool ok = true;

  // 1. One message with a large attachment, built and sent by qvmail; curl sends it pre-built.
  std::printf("%-34s %10s %10s %10s %12s\n", "case", "run", "wall s", "peak MiB", "qv/curl");
  std::string cfg15;
  std::string att15;
  std::string subject15;
  for (const size_t mb : {size_t(15), size_t(100)}) {
    if (!runCase[1]) break;
    const std::string att = S.Dir + "/attachment" + std::to_string(mb) + ".bin";
    {
      std::mt19937_64 rng(7);
      std::ofstream f(att, std::ios::binary);
      for (size_t i = 0; i < mb * 1024 * 1024 / 8; ++i) {
        uint64_t v = rng();
        f.write(reinterpret_cast<const char*>(&v), 8);
      }
    }
    const std::string subject = "bench: " + std::to_string(mb) + " MB";
    const std::string built = S.Dir + "/big" + std::to_string(mb) + ".eml";
    // Written by a child: the forked clients would otherwise inherit the parent's pages.
    InChild([&] {
      SaveLikeQvmail(built, "The attached file.", att, subject, S);
      return true;
    });
    const std::string cfg = CurlConfig(S, std::to_string(mb), {built});
    if (mb == 15) {
      cfg15 = cfg;
      att15 = att;
      subject15 = subject;
    }
    std::vector<double> ratios;
    const int runs = mb == 15 ? 5 : 3;
    for (int r = 0; r < runs; ++r) {
      TRun q = RunCommand(QvmailArgs(S, bodyFile, att, subject));
      TRun c = RunCommand({"/usr/bin/curl", "-K", cfg});
      ok = ok && q.Ok && c.Ok;
      ratios.push_back(c.Seconds > 0 ? q.Seconds / c.Seconds : 0);
      const std::string name = std::to_string(mb) + " MB attachment";
      std::printf("%-34s %10d %10.3f %10.1f %12.2f%s\n", (name + ": qvmail").c_str(), r + 1, q.Seconds,
                  q.PeakKiB / 1024.0, ratios.back(), q.Ok ? "" : "  FAILED");
      std::printf("%-34s %10d %10.3f %10.1f%s\n", (name + ": curl -T").c_str(), r + 1, c.Seconds, c.PeakKiB / 1024.0,
                  c.Ok ? "" : "  FAILED");
    }
    std::printf("%-34s %10s %10s %10s %12.2f\n", (std::to_string(mb) + " MB: median ratio").c_str(), "", "", "",
                Median(ratios));
    if (mb != 15) {
      std::filesystem::remove(att);
      std::filesystem::remove(built);
    }
  }

  // 2. 200 small messages in one session.
  std::vector<std::string> small;
  for (int i = 0; i < 200; ++i) small.push_back(S.Dir + "/small" + std::to_string(i) + ".eml");
  InChild([&] {
    for (int i = 0; i < 200; ++i) {
      qv::TqvMailMessage m;
      BuildSmall(m, i, S);
      m.SetMessageID("<bench-small-" + std::to_string(i) + "@bench.test>");
      TFileSink sink(small[static_cast<size_t>(i)]);
      m.WriteMessage(sink);
    }
    return true;
  });
  const std::string cfgSmall = CurlConfig(S, "session", small);
  // Twice: with the library's defaults (one command per round trip), and with PIPELINING and
  // CHUNKING on, as qvmail sends.
  for (const bool pipelined : {false, true}) {
    if (!runCase[2]) break;
    const std::string name = pipelined ? "200 small, 1 session, pipelined" : "200 small, 1 session";
    std::vector<double> sessionRatios;
    for (int r = 0; r < 3; ++r) {
      TRun q = InChild([&] { return SendSession(S, pipelined); });
      TRun c = RunCommand({"/usr/bin/curl", "-K", cfgSmall});
      ok = ok && q.Ok && c.Ok;
      sessionRatios.push_back(c.Seconds > 0 ? q.Seconds / c.Seconds : 0);
      std::printf("%-40s %10d %10.3f %10s %12.2f%s\n", (name + ": qv").c_str(), r + 1, q.Seconds, "",
                  sessionRatios.back(), q.Ok ? "" : "  FAILED");
      std::printf("%-40s %10d %10.3f%s\n", (name + ": curl").c_str(), r + 1, c.Seconds, c.Ok ? "" : "  FAILED");
    }
    std::printf("%-40s %10s %10s %10s %12.2f\n", (name + ": median").c_str(), "", "", "", Median(sessionRatios));
  }

  // 3. 200 processes of one small message each, interleaved.
  double qvTotal = 0, curlTotal = 0;
  const std::string oneBody = S.Dir + "/small-body.txt";
  std::ofstream(oneBody, std::ios::binary) << "Small message.\nSecond line.\n";
  for (int i = 0; i < 200 && runCase[3]; ++i) {
    TRun q = RunCommand(QvmailArgs(S, oneBody, {}, "bench process " + std::to_string(i)));
    TRun c = RunCommand({"/usr/bin/curl", "-K", CurlConfig(S, "process", {small[static_cast<size_t>(i)]})});
    ok = ok && q.Ok && c.Ok;
    qvTotal += q.Seconds;
    curlTotal += c.Seconds;
  }
  if (runCase[3]) {
    std::printf("%-34s %10s %10.3f %10s %12.2f\n", "200 processes: qvmail", "", qvTotal, "",
                curlTotal > 0 ? qvTotal / curlTotal : 0.0);
    std::printf("%-34s %10s %10.3f\n", "200 processes: curl", "", curlTotal);
  }

  // 4. Socket calls: qvmail building and sending the 15 MB message against curl sending it
  //    pre-built; the library's session of 200 (defaults) against curl's.
  if (runCase[4]) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const double mb15 = static_cast<double>(std::filesystem::file_size(att15)) / (1024.0 * 1024.0);
    PrintCalls("calls for the 15 MB message", SyscallCount(QvmailArgs(S, bodyFile, att15, subject15)),
               SyscallCount({"/usr/bin/curl", "-K", cfg15}), mb15, "MB");
    PrintCalls("calls for 200 in one session", SyscallCount({self, "--session"}),
               SyscallCount({"/usr/bin/curl", "-K", cfgSmall}), 200, "message");
  }
  std::filesystem::remove_all(S.Dir);
  // The large messages delivered here would otherwise stay in the peer's Maildir (about 1 GB)
  // and slow down every test that reads it.
  if (S.P.count("SMTP_MAILDIR")) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(S.P.at("SMTP_MAILDIR"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && it->file_size(ec) > 8u * 1024 * 1024 && it->last_write_time(ec) >= started)
        std::filesystem::remove(it->path(), ec);
  }
  return ok ? 0 : 1;
}
