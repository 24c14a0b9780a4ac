// qvmail as a tool kept for every day, end to end: the real program against Postfix with
// Dovecot. Accounts from a configuration file, passwords from a command and from the desktop
// keyring (a private D-Bus session with gnome-keyring), the sendmail interface as git
// send-email and mail(1) call it, the queue (with the program killed in the middle of a run),
// the dry run, the JSON outcome and the TLS that --tls auto chooses.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mail/qvMailTestSupport.h"
#include "message/qvEncoder.h"
#include "support/qvChildProcess.h"
#include "support/qvPeers.h"
#include "support/qvScriptedPeer.h"

using namespace qv;
using namespace qv::test;

namespace {

namespace fs = std::filesystem;

using TEnv = std::map<std::string, std::string>;

void WriteAll(const fs::path& APath, const std::string& AText) {
  std::ofstream out(APath, std::ios::binary);
  out << AText;
}

std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool Holds(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

// The messages in AMaildir whose Subject is ASubject.
std::vector<std::string> Delivered(const std::string& AMaildir, const std::string& ASubject) {
  std::vector<std::string> found;
  for (const auto& f : MaildirMessages(AMaildir)) {
    std::string m = ReadFile(f);
    if (Holds(m, "\nSubject: " + ASubject + "\n")) found.push_back(m);
  }
  return found;
}

// The delivered message whose Subject is ASubject (Postfix delivers on its own time: a bounded
// wait for the file).
std::string WaitForDelivery(const std::string& AMaildir, const std::string& ASubject) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = Delivered(AMaildir, ASubject);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// The values of the header fields named AName (case as given) in the header of AMessage.
std::vector<std::string> HeaderValues(const std::string& AMessage, const std::string& AName) {
  std::vector<std::string> values;
  for (const std::string& l : Lines(AMessage.substr(0, AMessage.find("\n\n") + 1)))
    if (l.size() > AName.size() && l.compare(0, AName.size(), AName) == 0 && l[AName.size()] == ':')
      values.push_back(l.substr(AName.size() + 2));
  return values;
}

// A loopback port that refuses connections until Open, and then relays each connection to a
// target port that the test may change between connections: the server the queue retries
// "comes back", or is a scripted one for a while.
class TRelay {
public:
  TRelay() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      FPort = ntohs(a.sin_port);
    if (::pipe2(FWake, O_CLOEXEC) != 0) FWake[0] = FWake[1] = -1;
  }
  ~TRelay() {
    FStop = true;
    if (FWake[1] >= 0) (void)!::write(FWake[1], "x", 1);
    if (FAcceptor.joinable()) FAcceptor.join();
    for (auto& t : FPumps) t.join();
    ::close(FListen);
    ::close(FWake[0]);
    ::close(FWake[1]);
  }
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  int Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }

  /// Accepts from now on and relays to ATarget (again: changes the target of new connections).
  void Open(int ATarget) {
    FTarget = ATarget;
    if (FAcceptor.joinable()) return;
    ::listen(FListen, 16);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }

private:
  void AcceptLoop() {
    while (!FStop) {
      pollfd p[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(FTarget.load()));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard<std::mutex> lock(FLock);
      FPumps.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Both ways until either side closes; then both close.
  void Pump(int AClient, int AServer) {
    char buf[16384];
    for (bool open = true; open && !FStop;) {
      pollfd p[3] = {{AClient, POLLIN, 0}, {AServer, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::send(i == 0 ? AServer : AClient, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(AClient);
    ::close(AServer);
  }

  int FListen = -1;
  int FPort = 0;
  int FWake[2] = {-1, -1};
  std::atomic<int> FTarget{0};
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::mutex FLock;
  std::vector<std::thread> FPumps;
};

// The peers every test here needs.
struct TPostfix {
  std::string Port, PlainPort, User, Password, Domain, Maildir, Ca;
};

// Each test runs qvmail in a home of its own: its configuration folder, its queue, its keyring.
class QvmailDaily : public testing::Test {
protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    FHome = fs::path(testing::TempDir()) /
            ("qvmail-daily-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(FHome);
    fs::create_directories(FHome / "config" / "qvmail");
    fs::create_directories(FHome / "state");
    fs::create_directories(FHome / "bin");
    fs::permissions(FHome, fs::perms::owner_all, fs::perm_options::replace);
    FEnv = {{"HOME", FHome.string()},
            {"XDG_CONFIG_HOME", (FHome / "config").string()},
            {"XDG_STATE_HOME", (FHome / "state").string()},
            {"XDG_DATA_HOME", (FHome / "data").string()},
            {"XDG_RUNTIME_DIR", FHome.string()},
            // No desktop session of the machine's is reached.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (FHome / "no-bus").string()}};
  }

  // The Postfix peer, or a skip (a failure in CI).
  bool Postfix(TPostfix& AOut) {
    for (const char* k : {"SMTP_PORT", "SMTP_PLAIN_PORT", "SMTP_USER", "SMTP_PASSWORD", "SMTP_DOMAIN", "SMTP_MAILDIR",
                          "SMTP_CA_FILE"})
      if (!PeerValue(k)) {
        if (InCi()) ADD_FAILURE() << "peer value " << k << " is missing";
        return false;
      }
    AOut = {*PeerValue("SMTP_PORT"),   *PeerValue("SMTP_PLAIN_PORT"), *PeerValue("SMTP_USER"),
            *PeerValue("SMTP_PASSWORD"), *PeerValue("SMTP_DOMAIN"),   *PeerValue("SMTP_MAILDIR"),
            *PeerValue("SMTP_CA_FILE")};
    return true;
  }

  // A subject no other run shares (two builds may run these tests at once), short enough to
  // stay on one line.
  std::string Subject(const std::string& AWhat) {
    static int serial = 0;
    return "qvd " + std::to_string(::getpid()) + "-" + std::to_string(++serial) + " " + AWhat;
  }

  // A file in this test's home holding AText; its path.
  std::string File(const std::string& AName, const std::string& AText) {
    const fs::path p = FHome / AName;
    WriteAll(p, AText);
    return p.string();
  }

  // The default configuration file, private to its owner.
  std::string Config(const std::string& AText) {
    const std::string p = (FHome / "config" / "qvmail" / "config.toml").string();
    WriteAll(p, AText);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return p;
  }

  TqvRunResult Qvmail(const std::vector<std::string>& AArgs, const TEnv& AExtra = {}, const std::string& AStdin = "/dev/null") {
    std::vector<std::string> args{QV_QVMAIL_PATH};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    TEnv env = FEnv;
    for (const auto& [k, v] : AExtra) env[k] = v;
    return RunProgram(args, env, AStdin);
  }

  fs::path FHome;
  TEnv FEnv;
};

// The copies of the message with ASubject that bob, carol and dave received; none shows the
// blind copy ABlind in its header (Postfix's own trace fields aside).
std::vector<std::string> CopiesWithoutBlindCopy(const TPostfix& APostfix, const std::string& ASubject,
                                                const std::string& ABlind) {
  std::vector<std::string> copies;
  for (const char* who : {"bob", "carol", "dave"}) {
    SCOPED_TRACE(who);
    const std::string m = WaitForDelivery(APostfix.Maildir + "/" + who, ASubject);
    EXPECT_FALSE(m.empty());
    EXPECT_TRUE(HeaderValues(m, "Bcc").empty()) << m;
    const std::string sent = WithoutTraceFields(m);
    EXPECT_FALSE(Holds(sent.substr(0, sent.find("\n\n")), ABlind)) << m;
    copies.push_back(m);
  }
  return copies;
}

// A value of the JSON object AJson, as Python's json module reads it (AExpr on d).
std::string Json(const std::string& AJson, const std::string& AExpr) {
  TqvRunResult r = RunProgram({"/usr/bin/python3", "-c",
                               "import json, sys\nd = json.loads(sys.argv[1])\nprint(" + AExpr + ")", AJson, AExpr});
  if (r.Status != 0) return "<not JSON: " + r.Err + ">";
  std::string v = r.Out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

const std::string kBody = "Hello Bob,\n.\n.a line that starts with a dot\nRegards, Alice\n";

bool Leaks(const std::string& AText, const std::string& ASecret) {
  return Holds(AText, ASecret) || Holds(AText, TqvEncoder::EncodeString(ASecret, cmBase64));
}

}  // namespace

// [defaults] and named accounts: --account, the account whose from matches --from, the command
// line over the account, and the errors that name the file.
TEST_F(QvmailDaily, AccountsFromTheConfigurationFile) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  const TRelay closed;
  Config("[defaults]\ntls = \"explicit\"\ncacert = \"" + p.Ca + "\"\nhelo = \"client.test\"\ntimeout = 20000\n\n"
         "[account.office]\nserver = \"localhost\"\nport = " + p.Port + "\nuser = \"" + p.User +
         "\"\npassword-env = \"QV_E2E_SMTP_PASS\"\nfrom = \"Alice <alice@" + p.Domain + ">\"\n\n"
         "[account.down]\nserver = \"127.0.0.1\"\nport = " + closed.PortText() + "\nfrom = \"carol@" + p.Domain + "\"\n");
  const std::string body = File("body.txt", kBody);
  const TEnv env{{"QV_E2E_SMTP_PASS", p.Password}};

  // The account by name: its server, TLS, login and sender.
  const std::string s1 = Subject("named");
  TqvRunResult r = Qvmail({"send", "--account", "office", "--to", "bob@" + p.Domain, "--subject", s1, "--body-file", body,
                           "--verbose"}, env);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "smtp> STARTTLS")) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "smtp> AUTH ")) << r.Err;
  EXPECT_FALSE(Leaks(r.Err, p.Password));
  std::string m = WaitForDelivery(p.Maildir + "/bob", s1);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(HeaderValues(m, "From"), std::vector<std::string>{"Alice <alice@" + p.Domain + ">"});

  // No --account: the account whose from is the sender's address.
  const std::string s2 = Subject("from");
  r = Qvmail({"send", "--from", "ALICE@" + p.Domain, "--to", "bob@" + p.Domain, "--subject", s2, "--body-file", body}, env);
  ASSERT_EQ(r.Status, 0) << r.Err;
  m = WaitForDelivery(p.Maildir + "/bob", s2);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(HeaderValues(m, "From"), std::vector<std::string>{"ALICE@" + p.Domain});

  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Says;
  };
  const std::vector<TCase> cases = {
      {"the account's server is used", {"--account", "down"}, 3, "qvmail: network: "},
      {"the account whose from matches", {"--from", "carol@" + p.Domain}, 3, "qvmail: network: "},
      {"the command line wins over the account", {"--account", "office", "--port", closed.PortText()}, 3,
       "qvmail: network: "},
      {"an account that is not there", {"--account", "home"}, 2, "no account 'home' in "},
      {"no account and no server", {"--from", "dave@" + p.Domain}, 2, "no server"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args{"send", "--to", "bob@" + p.Domain, "--subject", Subject("refused"), "--body-file", body};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    r = Qvmail(args, env);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    ASSERT_EQ(Lines(r.Err).size(), 1u) << r.Err;
    EXPECT_TRUE(Holds(r.Err, c.Says)) << r.Err;
  }
  r = Qvmail({"send", "--account", "home", "--to", "bob@" + p.Domain, "--body-file", body}, env);
  EXPECT_TRUE(Holds(r.Err, "(it has down, office)") || Holds(r.Err, "(it has office, down)")) << r.Err;

  // A file named with --config; a key that is no setting is an error naming the file and line.
  const std::string typo = File("typo.toml", "[account.office]\nserver = \"localhost\"\nservr = \"x\"\n");
  r = Qvmail({"send", "--config", typo, "--account", "office", "--to", "bob@" + p.Domain, "--body-file", body});
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_TRUE(Holds(r.Err, typo + ":3: 'servr' is not a setting of an account")) << r.Err;
  r = Qvmail({"send", "--config", (FHome / "missing.toml").string(), "--server", "localhost", "--to", "bob@" + p.Domain,
              "--from", "alice@" + p.Domain, "--body-file", body});
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "cannot read the configuration file")) << r.Err;
}

// A password written in the file: refused while others may read the file, used once it is
// private. The refusal never shows the password.
TEST_F(QvmailDaily, AFileWithAPasswordMustBePrivate) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  const std::string path = Config("[account.office]\nserver = \"localhost\"\nport = " + p.Port +
                                  "\ntls = \"explicit\"\ncacert = \"" + p.Ca + "\"\nuser = \"" + p.User +
                                  "\"\npassword = \"" + p.Password + "\"\nfrom = \"alice@" + p.Domain + "\"\n");
  const std::string body = File("body.txt", kBody);
  const std::string subject = Subject("private");
  const std::vector<std::string> args{"send", "--account", "office", "--to", "bob@" + p.Domain, "--subject", subject,
                                      "--body-file", body};
  for (auto mode : {fs::perms::group_read, fs::perms::others_read}) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | mode, fs::perm_options::replace);
    TqvRunResult r = Qvmail(args);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_TRUE(Holds(r.Err, "holds a secret and others may read it: chmod 600 it")) << r.Err;
    EXPECT_FALSE(Leaks(r.Err, p.Password)) << r.Err;
  }
  EXPECT_TRUE(Delivered(p.Maildir + "/bob", subject).empty());
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  TqvRunResult r = Qvmail(args);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(WaitForDelivery(p.Maildir + "/bob", subject).empty());
  // Without a secret in it, a file others may read is fine.
  Config("[account.office]\nserver = \"localhost\"\nport = " + p.Port + "\ntls = \"none\"\nfrom = \"alice@" + p.Domain + "\"\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, fs::perm_options::replace);
  const std::string open = Subject("readable");
  r = Qvmail({"send", "--account", "office", "--to", "bob@" + p.Domain, "--subject", open, "--body-file", body});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(WaitForDelivery(p.Maildir + "/bob", open).empty());
}

// The password from a command, run without a shell: the first line of what it prints; a
// command that fails or prints nothing stops the send before any traffic.
TEST_F(QvmailDaily, PasswordFromACommand) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  const std::string pass = File("pass.txt", p.Password + "\nsecond line\n");
  Config("[account.office]\nserver = \"localhost\"\nport = " + p.Port + "\ntls = \"explicit\"\ncacert = \"" + p.Ca +
         "\"\nuser = \"" + p.User + "\"\npassword-command = \"cat '" + pass + "'\"\nfrom = \"alice@" + p.Domain + "\"\n");
  const std::string body = File("body.txt", kBody);
  const std::string subject = Subject("command");
  TqvRunResult r = Qvmail({"send", "--account", "office", "--to", "bob@" + p.Domain, "--subject", subject, "--body-file",
                           body, "--auth", "login", "--verbose"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(Leaks(r.Err, p.Password)) << r.Err;
  EXPECT_FALSE(WaitForDelivery(p.Maildir + "/bob", subject).empty());

  // On the command line, over the account's; the shell's words are not a shell.
  const std::string s2 = Subject("option");
  r = Qvmail({"send", "--account", "office", "--to", "bob@" + p.Domain, "--subject", s2, "--body-file", body,
              "--password-command", "printenv QV_E2E_SMTP_PASS"},
             {{"QV_E2E_SMTP_PASS", p.Password}});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(WaitForDelivery(p.Maildir + "/bob", s2).empty());

  struct TCase {
    const char* Command;
    std::string Says;
  };
  for (const TCase& c : {TCase{"false", "the SMTP password command 'false' failed (exit status 1)"},
                         TCase{"true", "the SMTP password command 'true' printed no secret"},
                         TCase{"/nonexistent/pass show", "cannot run the SMTP password command '/nonexistent/pass'"},
                         TCase{"cat 'unfinished", "unfinished '"},
                         TCase{"echo $HOME; cat /etc/passwd", "wrong password"}}) {
    SCOPED_TRACE(c.Command);
    r = Qvmail({"send", "--account", "office", "--to", "bob@" + p.Domain, "--subject", Subject("bad"), "--body-file", body,
                "--password-command", c.Command, "--auth", "login"});
    // A command that prints a line gives that line as the password (here a wrong one: 535).
    if (c.Says == "wrong password") {
      EXPECT_EQ(r.Status, 6) << r.Err;
      EXPECT_TRUE(Holds(r.Err, "(code 535)")) << r.Err;
      continue;
    }
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_TRUE(Holds(r.Err, c.Says)) << r.Err;
  }
}

namespace {

// A private D-Bus session with gnome-keyring's Secret Service, its login keyring unlocked by a
// password on its standard input. Both daemons end with the object.
class TKeyring {
public:
  TKeyring(const fs::path& AHome, TEnv& AEnv) {
    const fs::path bus = AHome / "bus";
    TqvRunResult d = RunProgram({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                                 "--address=unix:path=" + bus.string()},
                                AEnv);
    auto lines = Lines(d.Out);
    if (d.Status != 0 || lines.size() < 2) {
      FError = "dbus-daemon: " + d.Err;
      return;
    }
    FBusPid = std::stoi(lines[1]);
    AEnv["DBUS_SESSION_BUS_ADDRESS"] = lines[0];
    WriteAll(AHome / "keyring-password", "login keyring password of the test");
    FDaemon = std::make_unique<TqvChildProcess>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, AEnv,
        (AHome / "keyring-password").string());
    // The daemon owns its name on the bus once it serves.
    TqvRunResult w = RunProgram({"gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"}, AEnv);
    if (w.Status != 0) FError = "gnome-keyring-daemon did not appear on the bus: " + w.Err;
  }
  ~TKeyring() {
    FDaemon.reset();
    if (FBusPid > 0) ::kill(FBusPid, SIGTERM);
  }
  const std::string& Error() const { return FError; }

private:
  pid_t FBusPid = -1;
  std::unique_ptr<TqvChildProcess> FDaemon;
  std::string FError;
};

}  // namespace

// `qvmail secret store ACCOUNT` puts the password in the keyring; --password-keyring sends
// with it. An account without an item, and the keyring without an account, are refused.
TEST_F(QvmailDaily, PasswordFromTheKeyring) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  const TKeyring keyring(FHome, FEnv);
  ASSERT_EQ(keyring.Error(), "");
  Config("[account.office]\nserver = \"localhost\"\nport = " + p.Port + "\ntls = \"explicit\"\ncacert = \"" + p.Ca +
         "\"\nuser = \"" + p.User + "\"\npassword-keyring = true\nfrom = \"alice@" + p.Domain + "\"\n\n"
         "[account.home]\nserver = \"localhost\"\nport = " + p.Port + "\ntls = \"explicit\"\ncacert = \"" + p.Ca +
         "\"\nuser = \"" + p.User + "\"\nfrom = \"carol@" + p.Domain + "\"\n");
  const std::string body = File("body.txt", kBody);

  TqvRunResult r = Qvmail({"secret", "store", "office"}, {}, File("secret.txt", p.Password + "\n"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "qvmail: stored the password of office in the keyring\n");
  // What libsecret's own tool finds under the same attributes.
  TqvRunResult look = RunProgram({"secret-tool", "lookup", "service", "qvmail", "account", "office", "kind", "password"}, FEnv);
  EXPECT_EQ(look.Out, p.Password);

  const std::string subject = Subject("keyring");
  r = Qvmail({"send", "--account", "office", "--to", "bob@" + p.Domain, "--subject", subject, "--body-file", body,
              "--auth", "login", "--verbose"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(Leaks(r.Err, p.Password)) << r.Err;
  EXPECT_FALSE(WaitForDelivery(p.Maildir + "/bob", subject).empty());

  r = Qvmail({"send", "--account", "home", "--password-keyring", "--to", "bob@" + p.Domain, "--body-file", body});
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "the keyring holds no password for 'home' (qvmail secret store home)")) << r.Err;
  r = Qvmail({"send", "--server", "localhost", "--password-keyring", "--from", "dave@" + p.Domain, "--to",
              "bob@" + p.Domain, "--body-file", body});
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "--password-keyring needs --account")) << r.Err;
  r = Qvmail({"secret", "store", "office"}, {}, File("empty.txt", ""));
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "no secret given")) << r.Err;
}

// `qvmail sendmail` reads the message as sendmail does: -t takes the recipients from the header
// and the Bcc field leaves it, a lone dot ends the message unless -i, Date and Message-ID are
// added; installed under the name sendmail it is the same program.
TEST_F(QvmailDaily, SendmailReadsTheMessageFromStandardInput) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  Config("[account.office]\nserver = \"localhost\"\nport = " + p.Port + "\ntls = \"explicit\"\ncacert = \"" + p.Ca +
         "\"\nuser = \"" + p.User + "\"\npassword-env = \"QV_E2E_SMTP_PASS\"\nfrom = \"alice@" + p.Domain + "\"\n");
  const TEnv env{{"QV_E2E_SMTP_PASS", p.Password}};
  const std::string subject = Subject("t");
  const std::string input = File("t.eml", "From: Alice <alice@" + p.Domain + ">\nTo: bob@" + p.Domain + "\nCc: carol@" +
                                              p.Domain + "\nBcc: dave@" + p.Domain + "\nSubject: " + subject +
                                              "\n\nfirst\n..two dots\n.\nafter the dot\n");
  TqvRunResult r = Qvmail({"sendmail", "-t", "-i"}, env, input);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  for (const std::string& m : CopiesWithoutBlindCopy(p, subject, "dave@")) {
    EXPECT_EQ(HeaderValues(m, "Date").size(), 1u) << m;
    EXPECT_EQ(HeaderValues(m, "Message-ID").size(), 1u) << m;
    EXPECT_TRUE(Holds(m, "\n\nfirst\n..two dots\n.\nafter the dot\n")) << m;
  }

  // Without -i the lone dot ends it; the recipients are the arguments; no From: -f names the
  // sender. As a link named sendmail, it reads the same command line.
  fs::create_symlink(QV_QVMAIL_PATH, FHome / "bin" / "sendmail");
  const std::string s2 = Subject("link");
  const std::string cut = File("cut.eml", "Subject: " + s2 + "\nTo: carol@" + p.Domain + "\n\nkept\n.\ncut off\n");
  TqvChildProcess link({(FHome / "bin" / "sendmail").string(), "-f", "alice@" + p.Domain, "-F", "Alice Sender",
                        "bob@" + p.Domain},
                       [&] {
                         TEnv e = FEnv;
                         e.insert(env.begin(), env.end());
                         return e;
                       }(),
                       cut);
  ASSERT_EQ(link.Wait(), 0) << link.Err();
  const std::string m = WaitForDelivery(p.Maildir + "/bob", s2);
  ASSERT_FALSE(m.empty());
  EXPECT_TRUE(Holds(m, "\n\nkept\n")) << m;
  EXPECT_FALSE(Holds(m, "cut off")) << m;
  EXPECT_EQ(HeaderValues(m, "From"), std::vector<std::string>{"\"Alice Sender\" <alice@" + p.Domain + ">"}) << m;
  EXPECT_TRUE(Delivered(p.Maildir + "/carol", s2).empty());  // To was not a recipient without -t
}

// The exit statuses of sysexits.h, as mail readers and cron read them.
TEST_F(QvmailDaily, SendmailExitStatuses) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  const TRelay closed;
  Config("[account.office]\nserver = \"localhost\"\nport = " + p.Port + "\ntls = \"explicit\"\ncacert = \"" + p.Ca +
         "\"\nuser = \"" + p.User + "\"\npassword-env = \"QV_E2E_SMTP_PASS\"\nfrom = \"alice@" + p.Domain + "\"\n\n"
         "[account.down]\nserver = \"127.0.0.1\"\nport = " + closed.PortText() + "\nfrom = \"carol@" + p.Domain + "\"\n");
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Message;
    int Status;
    TEnv Env;
  };
  const TEnv env{{"QV_E2E_SMTP_PASS", p.Password}};
  const std::string ok = "From: alice@" + p.Domain + "\nSubject: " + Subject("status") + "\n\nx\n";
  const std::vector<TCase> cases = {
      {"an unknown option", {"-X", "bob@" + p.Domain}, ok, 64, env},
      {"no header", {"bob@" + p.Domain}, "\nonly a body\n", 65, env},
      {"no recipient", {"-t"}, ok, 65, env},
      {"a refused recipient", {"nobody@" + p.Domain}, ok, 67, env},
      {"the road is down", {"-f", "carol@" + p.Domain, "bob@" + p.Domain}, ok, 75, env},
      {"a refused login", {"bob@" + p.Domain}, ok, 77, TEnv{{"QV_E2E_SMTP_PASS", "wrong"}}},
      {"no account for the sender", {"-f", "dave@" + p.Domain, "bob@" + p.Domain}, ok, 78, env},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args{"sendmail"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    TqvRunResult r = Qvmail(args, c.Env, File("in.eml", c.Message));
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_EQ(Lines(r.Err).size(), 1u) << r.Err;
    EXPECT_FALSE(Leaks(r.Err, p.Password)) << r.Err;
  }
}

// git send-email hands each patch to the sendmail command.
TEST_F(QvmailDaily, GitSendEmailThroughSendmailCmd) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  Config("[account.office]\nserver = \"localhost\"\nport = " + p.Port + "\ntls = \"explicit\"\ncacert = \"" + p.Ca +
         "\"\nuser = \"" + p.User + "\"\npassword-env = \"QV_E2E_SMTP_PASS\"\nfrom = \"alice@" + p.Domain + "\"\n");
  const std::string subject = Subject("patch");
  const std::string patch = File("0001-fix.patch",
                                 "From 0123456789abcdef0123456789abcdef01234567 Mon Sep 17 00:00:00 2001\n"
                                 "From: Alice <alice@" + p.Domain + ">\n"
                                 "Date: Sat, 26 Dec 2026 05:00:00 +0000\n"
                                 "Subject: [PATCH] " + subject + "\n\n"
                                 "The fix.\n---\n README | 1 +\n 1 file changed, 1 insertion(+)\n\n"
                                 "diff --git a/README b/README\n--- a/README\n+++ b/README\n@@ -1 +1,2 @@\n line\n+.\n"
                                 "-- \n2.39.2\n");
  TEnv env = FEnv;
  env["QV_E2E_SMTP_PASS"] = p.Password;
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = File("gitconfig", "[user]\n\tname = Alice\n\temail = alice@" + p.Domain + "\n");
  TqvRunResult r = RunProgram({"git", "send-email", "--sendmail-cmd=" + std::string(QV_QVMAIL_PATH) + " sendmail",
                               "--from=Alice <alice@" + p.Domain + ">", "--to=bob@" + p.Domain, "--cc=carol@" + p.Domain,
                               "--confirm=never", "--suppress-cc=all", "--no-validate", "--quiet", patch},
                              env);
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  for (const char* who : {"bob", "carol"}) {
    SCOPED_TRACE(who);
    const std::string m = WaitForDelivery(p.Maildir + "/" + who, "[PATCH] " + subject);
    ASSERT_FALSE(m.empty());
    // git's own Message-Id is kept, and no second one added.
    EXPECT_EQ(HeaderValues(m, "Message-Id").size(), 1u) << m;
    EXPECT_EQ(HeaderValues(m, "Message-ID").size(), 0u) << m;
    EXPECT_TRUE(Holds(m, "\n line\n+.\n")) << m;
  }
}

// mail(1) of bsd-mailx with qvmail as its sendmail: copies and blind copies arrive, and no
// Bcc field with them.
TEST_F(QvmailDaily, MailxThroughTheSendmailVariable) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  Config("[account.office]\nserver = \"localhost\"\nport = " + p.Port + "\ntls = \"explicit\"\ncacert = \"" + p.Ca +
         "\"\nuser = \"" + p.User + "\"\npassword-env = \"QV_E2E_SMTP_PASS\"\nfrom = \"alice@" + p.Domain + "\"\n");
  fs::create_symlink(QV_QVMAIL_PATH, FHome / "bin" / "sendmail");
  TEnv env = FEnv;
  env["QV_E2E_SMTP_PASS"] = p.Password;
  env["MAILRC"] = File("mailrc", "set sendmail=" + (FHome / "bin" / "sendmail").string() + "\n");
  const std::string subject = Subject("mailx");
  TqvRunResult r = RunProgram({"/usr/bin/bsd-mailx", "-n", "-r", "alice@" + p.Domain, "-s", subject, "-c",
                               "carol@" + p.Domain, "-b", "dave@" + p.Domain, "bob@" + p.Domain},
                              env, File("letter.txt", "Hello from mail(1).\n"));
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  for (const std::string& m : CopiesWithoutBlindCopy(p, subject, "dave@")) EXPECT_TRUE(Holds(m, "Hello from mail(1).")) << m;
}

// send --queue while the server is away: the message waits in the queue (exit 0, outcome
// "queued"); queue run tries again with back-off and sends it once the server is back; a
// permanent refusal moves a message aside with its reason; drop removes one.
TEST_F(QvmailDaily, TheQueueKeepsAMessageUntilTheServerTakesIt) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  TRelay relay;
  const std::string body = File("body.txt", kBody);
  const std::string subject = Subject("queued");
  const std::vector<std::string> road{"--server", "127.0.0.1", "--port", relay.PortText(), "--tls", "none",
                                      "--helo", "client.test", "--from", "alice@" + p.Domain, "--body-file", body};
  auto send = [&](const std::string& ATo, const std::string& ASubject, std::vector<std::string> AExtra) {
    std::vector<std::string> args{"send", "--to", ATo, "--subject", ASubject};
    args.insert(args.end(), road.begin(), road.end());
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    return Qvmail(args);
  };

  TqvRunResult r = send("bob@" + p.Domain, subject, {"--queue", "--json"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Json(r.Out, "d['outcome'], d['queue_id']"), "queued 1") << r.Out;
  const std::string messageId = Json(r.Out, "d['message_id']");
  EXPECT_TRUE(Holds(r.Err, "qvmail: queued as 1 (qvmail queue run sends it)")) << r.Err;
  r = send("nobody@" + p.Domain, Subject("refused"), {"--queue"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Without --queue a failure is a failure.
  r = send("bob@" + p.Domain, Subject("not queued"), {});
  EXPECT_EQ(r.Status, 3) << r.Err;

  r = Qvmail({"queue", "list"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  auto lines = Lines(r.Out);
  ASSERT_EQ(lines.size(), 4u) << r.Out;
  EXPECT_EQ(lines[0], "1  queued  from <alice@" + p.Domain + "> to 1 recipient  tries 0  next now");
  EXPECT_TRUE(Holds(lines[1], "last error: ")) << r.Out;

  // Still down: each message goes back with one more try and a back-off, and only once.
  r = Qvmail({"queue", "run"});
  EXPECT_EQ(r.Status, 3) << r.Err;
  EXPECT_TRUE(Holds(r.Out, "1: deferred: ")) << r.Out;
  r = Qvmail({"queue", "list"});
  lines = Lines(r.Out);
  ASSERT_EQ(lines.size(), 4u) << r.Out;
  EXPECT_TRUE(Holds(lines[0], "1  queued") && Holds(lines[0], "tries 1  next ")) << r.Out;
  EXPECT_FALSE(Holds(lines[0], "next now")) << r.Out;
  // Not due yet: a plain run leaves them alone, even now that the server is back.
  relay.Open(std::stoi(p.Port));
  r = Qvmail({"queue", "run"});
  EXPECT_EQ(r.Status, 3) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(Delivered(p.Maildir + "/bob", subject).empty());

  // The run that moved a message aside ends with that refusal's status (6), for cron to see.
  r = Qvmail({"queue", "run", "--all"});
  EXPECT_EQ(r.Status, 6) << r.Err;
  EXPECT_TRUE(Holds(r.Out, "1: sent\n")) << r.Out;
  EXPECT_TRUE(Holds(r.Out, "2: failed for good: ")) << r.Out;
  const std::string m = WaitForDelivery(p.Maildir + "/bob", subject);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(HeaderValues(m, "Message-ID"), std::vector<std::string>{messageId});
  r = Qvmail({"queue", "list"});
  lines = Lines(r.Out);
  ASSERT_EQ(lines.size(), 2u) << r.Out;
  EXPECT_EQ(lines[0].rfind("2  failed  from <alice@" + p.Domain + "> to 1 recipient  tries 2", 0), 0u) << r.Out;
  EXPECT_TRUE(Holds(lines[1], "550")) << r.Out;
  // A message set aside is not tried again.
  r = Qvmail({"queue", "run", "--all"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(Delivered(p.Maildir + "/bob", subject).size(), 1u);

  r = Qvmail({"queue", "drop", "2"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  r = Qvmail({"queue", "drop", "2"});
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "no message 2")) << r.Err;
  r = Qvmail({"queue", "list"});
  EXPECT_EQ(r.Out, "");
  // The queue is private to its owner.
  const auto perms = fs::status(FHome / "state" / "qvmail" / "queue.sqlite").permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// sendmail --queue with an account of a file named by --config: queued while the server is
// away, sent by queue run (which finds the file and the account again) without its Bcc field.
TEST_F(QvmailDaily, SendmailQueuesForLater) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  TRelay relay;
  const std::string config = File("accounts.toml", "[account.relay]\nserver = \"127.0.0.1\"\nport = " + relay.PortText() +
                                                       "\ntls = \"none\"\nhelo = \"client.test\"\nfrom = \"alice@" +
                                                       p.Domain + "\"\n");
  const std::string subject = Subject("sendmail queue");
  TqvRunResult r = Qvmail({"sendmail", "--queue", "--config", config, "--account", "relay", "-t"}, {},
                          File("in.eml", "From: alice@" + p.Domain + "\nTo: bob@" + p.Domain + "\nBcc: dave@" + p.Domain +
                                             "\nSubject: " + subject + "\n\nlater\n"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = Qvmail({"queue", "list"});
  EXPECT_TRUE(Holds(r.Out, "1  queued  from <alice@" + p.Domain + "> to 2 recipients  tries 0  next now  account relay\n"))
      << r.Out;
  relay.Open(std::stoi(p.Port));
  r = Qvmail({"queue", "run"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "1: sent\n");
  for (const char* who : {"bob", "dave"}) {
    const std::string m = WaitForDelivery(p.Maildir + "/" + who, subject);
    ASSERT_FALSE(m.empty()) << who;
    EXPECT_TRUE(HeaderValues(m, "Bcc").empty()) << m;
  }
}

namespace {

// Where the scripted server holds its reply while the test kills `qvmail queue run`.
enum class TKillPoint { Greeting, EndOfData, Quit };

struct TKillCase {
  const char* Name;
  TKillPoint Point;
  bool StaysQueued;  // the message is still in the queue after the kill
};

std::ostream& operator<<(std::ostream& AOut, const TKillCase& ACase) { return AOut << ACase.Name; }

class QvmailQueueKill : public QvmailDaily, public testing::WithParamInterface<TKillCase> {};

}  // namespace

// queue run killed while the server holds a reply: nothing is lost. Before the server's 250 the
// message stays, listed as interrupted (the server may have it: SMTP cannot tell), and the next
// run sends it; after the 250 it has left the queue already and is not sent twice.
TEST_P(QvmailQueueKill, NothingIsLost) {
  const TKillCase& k = GetParam();
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  TRelay relay;
  const std::string subject = Subject(k.Name);
  TqvRunResult r = Qvmail({"send", "--queue", "--server", "127.0.0.1", "--port", relay.PortText(), "--tls", "none", "--helo",
                           "client.test", "--from", "alice@" + p.Domain, "--to", "bob@" + p.Domain, "--subject", subject,
                           "--body-file", File("body.txt", kBody)});
  ASSERT_EQ(r.Status, 0) << r.Err;

  TqvScriptedPeer server;
  std::promise<void> holding;
  auto hold = [&](TqvScriptedPeer& APeer) -> TqvScriptedPeer& {
    return APeer.Do([&](int) { holding.set_value(); }).Hold();
  };
  if (k.Point == TKillPoint::Greeting) hold(server);
  server.Send("220 scripted ESMTP\r\n").ExpectLine("EHLO client.test").Send("250 scripted\r\n");
  server.ReadLine(nullptr).Send("250 sender ok\r\n").ReadLine(nullptr).Send("250 recipient ok\r\n");
  server.ExpectLine("DATA").Send("354 go ahead\r\n").ReadLinesUntil(".", nullptr);
  if (k.Point == TKillPoint::EndOfData) hold(server);
  server.Send("250 2.0.0 queued as SCRIPTED\r\n").ExpectLine("QUIT");
  if (k.Point == TKillPoint::Quit) hold(server);
  server.Send("221 bye\r\n");
  server.Start();
  relay.Open(server.Port());

  std::vector<std::string> args{QV_QVMAIL_PATH, "queue", "run"};
  TqvChildProcess run(args, FEnv);
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << server.Error();
  run.Kill(SIGKILL);
  EXPECT_EQ(run.Wait(), 128 + SIGKILL);

  r = Qvmail({"queue", "list"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  if (k.StaysQueued) {
    EXPECT_TRUE(Holds(r.Out, "1  queued")) << r.Out;
    EXPECT_TRUE(Holds(r.Out, "a send of it was interrupted: the server may have it already, and may get it twice")) << r.Out;
  } else {
    EXPECT_EQ(r.Out, "");
  }

  relay.Open(std::stoi(p.Port));
  r = Qvmail({"queue", "run"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Holds(r.Out, "1: sent\n"), k.StaysQueued) << r.Out;
  EXPECT_EQ(Qvmail({"queue", "list"}).Out, "");
  if (k.StaysQueued) {
    EXPECT_FALSE(WaitForDelivery(p.Maildir + "/bob", subject).empty());
  }
  EXPECT_LE(Delivered(p.Maildir + "/bob", subject).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, QvmailQueueKill,
                         testing::Values(TKillCase{"greeting", TKillPoint::Greeting, true},
                                         TKillCase{"end_of_data", TKillPoint::EndOfData, true},
                                         TKillCase{"quit", TKillPoint::Quit, false}),
                         [](const testing::TestParamInfo<TKillCase>& AInfo) { return std::string(AInfo.param.Name); });

// --dry-run builds the message and says the road; nothing goes out (the server here refuses
// every connection). --output puts the message in a file instead.
TEST_F(QvmailDaily, DryRunPrintsTheMessageAndTheRoad) {
  const TRelay closed;
  const std::string body = File("body.txt", kBody);
  const std::vector<std::string> args{"send", "--dry-run", "--server", "127.0.0.1", "--port", closed.PortText(),
                                      "--from", "Alice <alice@example.test>", "--to", "bob@example.test",
                                      "--bcc", "dave@example.test", "--subject", "dry", "--body-file", body};
  TqvRunResult r = Qvmail(args);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "qvmail: dry run: would send from <alice@example.test> to 2 recipients by smtp 127.0.0.1:" +
                       closed.PortText() + " (tls auto) direct\n");
  EXPECT_TRUE(Holds(r.Out, "Subject: dry\r\n")) << r.Out;
  EXPECT_TRUE(Holds(r.Out, "Message-ID: <")) << r.Out;
  EXPECT_TRUE(Holds(r.Out, "Regards, Alice")) << r.Out;
  EXPECT_FALSE(Holds(r.Out, "dave@")) << r.Out;

  std::vector<std::string> toFile = args;
  const std::string out = (FHome / "dry.eml").string();
  toFile.insert(toFile.end(), {"--output", out, "--proxy", "127.0.0.1:" + closed.PortText()});
  r = Qvmail(toFile);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(Holds(r.Err, "(tls auto) through http://127.0.0.1:" + closed.PortText())) << r.Err;
  EXPECT_TRUE(Holds(ReadFile(out), "Subject: dry\r\n"));
  toFile.back() = "127.0.0.1:" + closed.PortText();
  toFile[toFile.size() - 3] = "/nonexistent/dry.eml";
  r = Qvmail(toFile);
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "cannot write '/nonexistent/dry.eml'")) << r.Err;
}

// A built message that waits in the queue is kept as it goes out: without its Bcc field, and
// with its attachment whole (Python's email package reads it back).
TEST_F(QvmailDaily, TheQueueKeepsABuiltMessageAsItGoesOut) {
  const TRelay closed;
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>((i * 7919) >> 3);
  const std::string attachment = File("data.bin", data);
  TqvRunResult r = Qvmail({"send", "--queue", "--server", "127.0.0.1", "--port", closed.PortText(), "--tls", "none",
                           "--helo", "client.test", "--from", "alice@example.test", "--to", "bob@example.test", "--bcc",
                           "dave@example.test", "--subject", "blind", "--body-file", File("body.txt", kBody), "--attach",
                           attachment});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_TRUE(Holds(r.Err, "qvmail: queued as 1")) << r.Err;
  r = RunProgram({"/usr/bin/python3", "-c",
                  "import email, sqlite3, sys\n"
                  "d = sqlite3.connect(sys.argv[1]).execute('select data from messages').fetchone()[0]\n"
                  "d = d if isinstance(d, bytes) else d.encode('latin-1')\n"
                  "m = email.message_from_bytes(d)\n"
                  "a = [p for p in m.walk() if p.get_filename() == 'data.bin']\n"
                  "print(m['Bcc'], m['Subject'], len(a), a[0].get_payload(decode=True) == open(sys.argv[2], 'rb').read())",
                  (FHome / "state" / "qvmail" / "queue.sqlite").string(), attachment});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "None blind 1 True\n");
}

// --json: one object on standard output for scripts, sent or failed with the server's code.
TEST_F(QvmailDaily, JsonOutcome) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  const std::string body = File("body.txt", kBody);
  const std::string subject = Subject("json");
  const std::vector<std::string> base{"send", "--json", "--server", "localhost", "--port", p.Port, "--tls", "none",
                                      "--from", "alice@" + p.Domain, "--subject", subject, "--body-file", body};
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--to", "bob@" + p.Domain, "--cc", "carol@" + p.Domain});
  TqvRunResult r = Qvmail(args);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Lines(r.Out).size(), 1u) << r.Out;
  EXPECT_EQ(Json(r.Out, "d['outcome']"), "sent") << r.Out;
  EXPECT_EQ(Json(r.Out, "[(x['address'], x['status']) for x in d['recipients']]"),
            "[('bob@" + p.Domain + "', 'accepted'), ('carol@" + p.Domain + "', 'accepted')]")
      << r.Out;
  EXPECT_EQ(Json(r.Out, "d['road']"), "smtp localhost:" + p.Port + " (tls none) direct") << r.Out;
  const std::string m = WaitForDelivery(p.Maildir + "/bob", subject);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(HeaderValues(m, "Message-ID"), std::vector<std::string>{Json(r.Out, "d['message_id']")});

  args = base;
  args.insert(args.end(), {"--to", "nobody@" + p.Domain});
  r = Qvmail(args);
  EXPECT_EQ(r.Status, 6) << r.Err;
  EXPECT_EQ(Json(r.Out, "d['outcome'], d['layer'], d['code'], d['enhanced_code']"), "failed smtp 550 5.1.1") << r.Out;
  EXPECT_TRUE(Holds(Json(r.Out, "d['error']"), "nobody@")) << r.Out;
  // A failure that is no reply of the server has neither code.
  const TRelay closed;
  args = base;
  args[5] = closed.PortText();
  args.insert(args.end(), {"--to", "bob@" + p.Domain});
  r = Qvmail(args);
  EXPECT_EQ(r.Status, 3) << r.Err;
  EXPECT_EQ(Json(r.Out, "d['outcome'], d['layer'], d['enhanced_code'] == ''"), "failed network True") << r.Out;
}

// --tls auto: STARTTLS where the server offers it; where it does not, a login is refused (exit
// 5) unless --tls none says so, and a send without a login goes in clear.
TEST_F(QvmailDaily, TlsAutoTakesStartTlsAndRefusesALoginInClear) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  const std::string body = File("body.txt", kBody);
  struct TCase {
    const char* Name;
    std::string Port;
    const char* Tls;
    bool Login;
    int Status;
    bool StartTls;
  };
  for (const TCase& c : {TCase{"offered, with a login", p.Port, "auto", true, 0, true},
                         TCase{"offered, without a login", p.Port, "auto", false, 0, true},
                         TCase{"not offered, with a login", p.PlainPort, "auto", true, 5, false},
                         TCase{"not offered, --tls none", p.PlainPort, "none", true, 0, false},
                         TCase{"not offered, without a login", p.PlainPort, "auto", false, 0, false}}) {
    SCOPED_TRACE(c.Name);
    const std::string subject = Subject(std::string(c.Tls) + (c.Login ? " login " : " ") + c.Port);
    std::vector<std::string> args{"send", "--server", "localhost", "--port", c.Port, "--tls", c.Tls, "--cacert", p.Ca,
                                  "--from", "alice@" + p.Domain, "--to", "bob@" + p.Domain, "--subject", subject,
                                  "--body-file", body, "--verbose"};
    if (c.Login) args.insert(args.end(), {"--user", p.User, "--password-env", "QV_E2E_SMTP_PASS", "--auth", "login"});
    TqvRunResult r = Qvmail(args, {{"QV_E2E_SMTP_PASS", p.Password}});
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_EQ(Holds(r.Err, "smtp> STARTTLS"), c.StartTls) << r.Err;
    EXPECT_FALSE(Leaks(r.Err, p.Password)) << r.Err;
    if (c.Status == 5) {
      EXPECT_EQ(Lines(r.Err).back(),
                "qvmail: tls: the server offers no STARTTLS, and the login would go out in clear (--tls none sends it "
                "anyway)");
      EXPECT_FALSE(Holds(r.Err, "smtp> AUTH")) << r.Err;
      EXPECT_TRUE(Delivered(p.Maildir + "/bob", subject).empty());
    } else {
      EXPECT_EQ(Holds(r.Err, "smtp> AUTH LOGIN"), c.Login) << r.Err;
      EXPECT_FALSE(WaitForDelivery(p.Maildir + "/bob", subject).empty());
    }
  }
}

// qvmail probe: what the road and the server offer (the proxy's schemes, TLS version and
// cipher, the certificate chain and its verdict, EHLO extensions, AUTH mechanisms) and how the
// login went; a failure still shows what came before it.
TEST_F(QvmailDaily, ProbeShowsWhatTheRoadAndTheServerOffer) {
  TPostfix p;
  if (!Postfix(p)) GTEST_SKIP() << "no Postfix peer";
  const auto smtps = PeerValue("SMTPS_PORT");
  const auto multi = PeerValue("SQUID_MULTI_PORT");
  const auto proxyUser = PeerValue("SQUID_USER");
  const auto proxyPassword = PeerValue("SQUID_PASSWORD");
  if (!smtps || !multi || !proxyUser || !proxyPassword) {
    if (InCi()) FAIL() << "the SMTPS port or the squid peer is missing";
    GTEST_SKIP() << "the SMTPS port or the squid peer is missing";
  }
  const TEnv env{{"QV_E2E_SMTP_PASS", p.Password}, {"QV_E2E_PROXY_PASS", *proxyPassword}};
  const std::vector<std::string> login{"--user", p.User, "--password-env", "QV_E2E_SMTP_PASS", "--auth", "login"};
  const std::string chain0 = "  0 localhost, issued by qv test mail CA, valid until ";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    bool Login;
    int Status;
    std::vector<std::string> Shows;   // lines (or line starts) of standard output, in order
    std::vector<std::string> Hidden;  // what standard output must not hold
  };
  const std::vector<TCase> cases = {
      {"STARTTLS and a login", {"--port", p.Port, "--cacert", p.Ca}, true, 0,
       {"road: smtp localhost:" + p.Port + " (tls auto) direct", "tls: TLSv1.", "certificate: verified", chain0,
        "extensions: PIPELINING ", "auth mechanisms: PLAIN LOGIN CRAM-MD5", "login: accepted (LOGIN)"},
       {"proxy schemes"}},
      {"implicit TLS through a proxy that offers three schemes",
       {"--port", *smtps, "--tls", "implicit", "--cacert", p.Ca, "--proxy", "127.0.0.1:" + *multi, "--proxy-user",
        *proxyUser, "--proxy-password-env", "QV_E2E_PROXY_PASS"},
       false, 0,
       {"road: smtp localhost:" + *smtps + " (tls implicit) through http://127.0.0.1:" + *multi,
        "proxy schemes: NTLM, Digest, Basic", "tls: TLSv1.", "certificate: verified", chain0, "extensions: ",
        "auth mechanisms: ", "login: not tried (no credentials)"},
       {}},
      {"a certificate of an issuer not trusted", {"--port", p.Port}, true, 5,
       {"tls: handshake not completed (STARTTLS)", "certificate: refused: ", chain0}, {"login"}},
      {"a refused login", {"--port", p.Port, "--cacert", p.Ca, "--auth", "login"}, false, 6,
       {"certificate: verified", "auth mechanisms: ", "login: refused (LOGIN)"}, {}},
      {"no STARTTLS and a login", {"--port", p.PlainPort}, true, 5,
       {"tls: none", "extensions: ", "auth mechanisms: PLAIN"}, {"login", "certificate"}},
      {"no STARTTLS and no login", {"--port", p.PlainPort}, false, 0,
       {"tls: none", "extensions: ", "login: not tried (no credentials)"}, {"certificate"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args{"probe", "--server", "localhost", "--timeout", "20000"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    if (c.Login) args.insert(args.end(), login.begin(), login.end());
    TEnv e = env;
    if (std::string(c.Name) == "a refused login") {
      args.insert(args.end(), {"--user", p.User, "--password-env", "QV_E2E_WRONG"});
      e["QV_E2E_WRONG"] = "not the password";
    }
    TqvRunResult r = Qvmail(args, e);
    EXPECT_EQ(r.Status, c.Status) << r.Out << r.Err;
    const auto lines = Lines(r.Out);
    size_t at = 0;
    for (const std::string& want : c.Shows) {
      while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
      EXPECT_LT(at, lines.size()) << "no line '" << want << "' in order in\n" << r.Out;
    }
    for (const std::string& hidden : c.Hidden) EXPECT_FALSE(Holds(r.Out, hidden)) << r.Out;
    // A failure: its one line on standard error, as a send gives it.
    EXPECT_EQ(Lines(r.Err).size(), c.Status == 0 ? 0u : 1u) << r.Err;
    for (const auto& [k, v] : e) EXPECT_FALSE(Leaks(r.Out + r.Err, v)) << k;
  }
}

// The systemd user units of contrib/: systemd reads them without a complaint, and the
// service's command is one qvmail runs (on an empty queue: nothing to do, exit 0).
TEST_F(QvmailDaily, TheSystemdUnitsRunTheQueue) {
  std::string service = ReadFile(fs::path(QV_SOURCE_DIR) / "contrib" / "qvmail-queue.service.in");
  const std::string timer = ReadFile(fs::path(QV_SOURCE_DIR) / "contrib" / "qvmail-queue.timer");
  const std::string placeholder = "@CMAKE_INSTALL_FULL_BINDIR@/qvmail";
  const size_t at = service.find("ExecStart=" + placeholder + " ");
  ASSERT_NE(at, std::string::npos) << service;
  service.replace(at + 10, placeholder.size(), QV_QVMAIL_PATH);
  const std::string command = service.substr(at + 10, service.find('\n', at) - at - 10);
  WriteAll(FHome / "qvmail-queue.service", service);
  WriteAll(FHome / "qvmail-queue.timer", timer);
  EXPECT_TRUE(Holds(timer, "\n[Install]\nWantedBy=timers.target\n")) << timer;

  TqvRunResult v = RunProgram({"systemd-analyze", "verify", "--man=no", (FHome / "qvmail-queue.service").string(),
                               (FHome / "qvmail-queue.timer").string()},
                              FEnv);
  if (v.Status == 127) GTEST_SKIP() << "no systemd-analyze here";
  EXPECT_EQ(v.Status, 0) << v.Err;
  EXPECT_EQ(v.Err, "");

  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string w; in >> w;) words.push_back(w);
  ASSERT_EQ(words, (std::vector<std::string>{QV_QVMAIL_PATH, "queue", "run"}));
  TqvRunResult r = RunProgram(words, FEnv);
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
}

// The manual page names every subcommand and every option of send that the program has.
TEST_F(QvmailDaily, TheManualPageCoversEveryCommandAndOption) {
  const std::string page = ReadFile(fs::path(QV_SOURCE_DIR) / "cli" / "qvmail.1");
  ASSERT_FALSE(page.empty());
  auto roff = [](std::string AText) {
    std::string out;
    for (char c : AText) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  TqvRunResult top = Qvmail({"--help"});
  ASSERT_EQ(top.Status, 0) << top.Err;
  std::vector<std::string> commands{"sendmail"};  // handled before the option parser
  bool inList = false;
  for (const std::string& l : Lines(top.Out)) {
    if (l == "Subcommands:") {
      inList = true;
      continue;
    }
    if (!inList || l.size() < 3 || l[2] == ' ') continue;
    if (l[0] != ' ') break;
    std::istringstream words(l);
    for (std::string w; words >> w;) {
      const bool more = w.back() == ',';
      commands.push_back(more ? w.substr(0, w.size() - 1) : w);
      if (!more) break;
    }
  }
  EXPECT_GE(commands.size(), 6u) << top.Out;
  for (const std::string& c : commands) EXPECT_TRUE(Holds(page, "\n.B qvmail " + c)) << "no synopsis of " << c;

  for (const char* sub : {"send", "queue", "secret"}) {
    TqvRunResult help = Qvmail({sub, "--help"});
    ASSERT_EQ(help.Status, 0) << help.Err;
    for (const std::string& l : Lines(help.Out)) {
      if (l.rfind("  --", 0) != 0) continue;
      std::string option = l.substr(2, l.find_first_of(" ,", 2) - 2);
      if (option == "--help") continue;
      EXPECT_TRUE(Holds(page, roff(option))) << sub << " " << option << " is not in the manual page";
    }
  }
}

// The README's account file is one qvmail reads: a dry run with it takes the road it names
// (and asks neither the keyring nor the password command for anything).
TEST_F(QvmailDaily, TheReadmeAccountFileWorks) {
  const std::string readme = ReadFile(fs::path(QV_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("## `qvmail` every day");
  ASSERT_NE(section, std::string::npos);
  const size_t from = readme.find("```toml\n", section);
  ASSERT_NE(from, std::string::npos);
  const size_t to = readme.find("```", from + 8);
  Config(readme.substr(from + 8, to - from - 8));
  TqvRunResult r = Qvmail({"send", "--dry-run", "--account", "office", "--to", "you@example.org", "--subject", "Hello",
                           "--body-file", File("letter.txt", "Hello\n")});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "qvmail: dry run: would send from <me@office.example> to 1 recipient by smtp smtp.office.example:587 "
                   "(tls auto) through http://proxy.corp.example:3128\n");
  EXPECT_TRUE(Holds(r.Out, "From: Me <me@office.example>\r\n")) << r.Out;
  // The same account by its sender.
  r = Qvmail({"send", "--dry-run", "--from", "me@office.example", "--to", "you@example.org", "--body-file",
              File("letter.txt", "Hello\n")});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Holds(r.Err, "by smtp smtp.office.example:587")) << r.Err;
}

// An account carries its DKIM settings: a dry run with it shows the signed message.
TEST_F(QvmailDaily, AnAccountSignsWithDkim) {
  const std::string key = (FHome / "dkim.pem").string();
  ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key}).Status, 0);
  Config("[account.signed]\nserver = \"127.0.0.1\"\nport = 9\nfrom = \"alice@example.test\"\ndkim-key = \"" + key +
         "\"\ndkim-domain = \"example.test\"\ndkim-selector = \"s1\"\ndkim-oversign = true\n");
  TqvRunResult r = Qvmail({"send", "--dry-run", "--account", "signed", "--to", "bob@example.test", "--subject", "signed",
                           "--body-file", File("letter.txt", "Hello\n")});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=s1;", 0), 0u) << r.Out;
  // Oversigned: From is named once more than it occurs.
  const size_t h = r.Out.find(" h=");
  ASSERT_NE(h, std::string::npos) << r.Out;
  const std::string names = r.Out.substr(h + 3, r.Out.find(';', h) - h - 3);
  size_t froms = 0;
  for (size_t at = names.find("From"); at != std::string::npos; at = names.find("From", at + 4)) ++froms;
  EXPECT_EQ(froms, 2u) << names;
}

// What a hostile server offers reaches the terminal as printable text: the probe writes an
// escape sequence in an EHLO keyword as \x1b, never the ESC itself.
TEST_F(QvmailDaily, ProbePrintsAServersWordsAsPrintableText) {
  TqvScriptedPeer server;
  server.Send("220 scripted ESMTP\r\n")
      .ExpectLine("EHLO client.test")
      .Send("250-scripted\r\n250-X\x1b]0;owned\x07TITLE\r\n250 AUTH LOGIN \x1b[2J\r\n")
      .ExpectLine("QUIT")
      .Send("221 bye\r\n");
  server.Start();
  TqvRunResult r = Qvmail({"probe", "--server", "127.0.0.1", "--port", std::to_string(server.Port()), "--tls", "none",
                           "--helo", "client.test"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(server.Finish()) << server.Error();
  EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find('\x07'), std::string::npos) << r.Out;
  EXPECT_TRUE(Holds(r.Out, "X\\x1b]0;owned\\x07TITLE")) << r.Out;
}
