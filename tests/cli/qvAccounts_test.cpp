// qvmail's own state: the configuration file, secrets from commands, the sendmail input and
// the queue.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qvAccounts.h"
#include "qvMailCommand.h"
#include "qvQueue.h"
#include "qvSecrets.h"
#include "qvSendmail.h"

using namespace qv::cli;

namespace {

const char* const kConfig = R"(
[defaults]
tls = "auto"
timeout = 30000

[account.office]
server = "smtp.office.example"
port = 587
user = "me@office.example"
from = "Me <me@office.example>"
password_command = "pass show mail/office"
proxy = "http://proxy.corp.example:3128"

[account.home]
server = "smtp.home.example"
from = "me@home.example"
tls = "implicit"
)";

std::string ErrorOf(const std::function<void()>& AFn) {
  try {
    AFn();
  } catch (const TqvUsageError& e) {
    return e.Message;
  }
  return "";
}

std::string WriteFile(const std::string& AName, const std::string& AText, mode_t AMode) {
  std::string path = ::testing::TempDir() + AName;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << AText;
  ::chmod(path.c_str(), AMode);
  return path;
}

}  // namespace

TEST(Accounts, DefaultsAreOverlaidByTheChosenAccount) {
  TqvConfigFile c = ParseConfig(kConfig, "config.toml");
  ASSERT_EQ(c.Accounts.size(), 2u);
  TqvAccount office = SelectAccount(c, "office", "");
  EXPECT_EQ(office.Name, "office");
  EXPECT_EQ(office.Get("server"), "smtp.office.example");
  EXPECT_EQ(office.Get("port"), "587");
  EXPECT_EQ(office.Get("tls"), "auto");                             // from [defaults]
  EXPECT_EQ(office.Get("password-command"), "pass show mail/office");  // '_' read as '-'
  TqvAccount home = SelectAccount(c, "", "Someone <ME@home.example>");  // chosen by its sender
  EXPECT_EQ(home.Name, "home");
  EXPECT_EQ(home.Get("tls"), "implicit");
  TqvAccount none = SelectAccount(c, "", "other@example.org");
  EXPECT_EQ(none.Name, "");
  EXPECT_EQ(none.Get("timeout"), "30000");
  EXPECT_NE(ErrorOf([&] { SelectAccount(c, "work", ""); }).find("no account 'work'"), std::string::npos);
}

TEST(Accounts, MistakesInTheFileAreNamedWithTheirLine) {
  struct {
    const char* Text;
    const char* Says;
  } cases[] = {
      {"[account.a]\nsevrer = \"x\"\n", "config.toml:2: 'sevrer' is not a setting"},
      {"[account.a]\nserver = \n", "config.toml:2"},
      {"[other]\nx = 1\n", "neither [defaults] nor [account.NAME]"},
      {"account = 5\n", "'account' must hold tables"},
      {"[account.a]\nserver = { host = \"x\" }\n", "no string, number or boolean"},
      {"[account.a]\nfrom = \"a@b\\r\\nRCPT TO:<evil@x>\"\n", "holds a line break"},
  };
  for (const auto& c : cases) {
    std::string e = ErrorOf([&] { ParseConfig(c.Text, "config.toml"); });
    EXPECT_NE(e.find(c.Says), std::string::npos) << c.Text << " -> " << e;
  }
}

TEST(Accounts, AFileWithASecretThatOthersMayReadIsRefused) {
  std::string path = WriteFile("qv_secret.toml", "[account.a]\npassword = \"hunter2\"\n", 0644);
  std::string e = ErrorOf([&] { LoadConfig(path, false); });
  EXPECT_NE(e.find("holds a secret and others may read it"), std::string::npos) << e;
  EXPECT_EQ(e.find("hunter2"), std::string::npos);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(LoadConfig(path, false).Accounts.at(0).Get("password"), "hunter2");
  // Without a secret in it, the file may be shared.
  std::string open = WriteFile("qv_open.toml", kConfig, 0644);
  EXPECT_EQ(LoadConfig(open, false).Accounts.size(), 2u);
  EXPECT_TRUE(LoadConfig(::testing::TempDir() + "qv_missing.toml", true).Accounts.empty());
  EXPECT_NE(ErrorOf([&] { LoadConfig(::testing::TempDir() + "qv_missing.toml", false); }).find("cannot read"), std::string::npos);
}

TEST(Secrets, CommandLinesAreSplitAsPlainWordsWithoutAShell) {
  struct {
    const char* Line;
    std::vector<std::string> Words;
  } cases[] = {
      {"pass show mail/office", {"pass", "show", "mail/office"}},
      {"  secret-tool lookup service 'my mail'  ", {"secret-tool", "lookup", "service", "my mail"}},
      {R"(printf "%s\n" "a \"b\" c")", {"printf", "%s\\n", "a \"b\" c"}},
      {"echo $HOME; rm -rf x | cat", {"echo", "$HOME;", "rm", "-rf", "x", "|", "cat"}},
      {R"(a\ b c)", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.Line), c.Words) << c.Line;
  EXPECT_NE(ErrorOf([] { SplitCommandLine("echo 'open"); }).find("unfinished"), std::string::npos);
  EXPECT_NE(ErrorOf([] { SplitCommandLine("   "); }).find("empty"), std::string::npos);
}

TEST(Secrets, ACommandGivesItsFirstLineAndFailuresNeverShowItsOutput) {
  EXPECT_EQ(RunSecretCommand("printf 's3cret\\r\\nsecond line\\n'", "SMTP password"), "s3cret");
  // No shell: the ';' and what follows are arguments of echo.
  EXPECT_EQ(RunSecretCommand("echo one; false", "SMTP password"), "one; false");
  std::string e = ErrorOf([] { RunSecretCommand("sh -c 'echo leaked; exit 3'", "SMTP password"); });
  EXPECT_NE(e.find("failed (exit status 3)"), std::string::npos) << e;
  EXPECT_EQ(e.find("leaked"), std::string::npos);
  EXPECT_NE(ErrorOf([] { RunSecretCommand("true", "SMTP password"); }).find("printed no secret"), std::string::npos);
  EXPECT_NE(ErrorOf([] { RunSecretCommand("/nonexistent/qv-helper", "SMTP password"); }).find("cannot run"),
            std::string::npos);
  // A command that floods its output is cut after the first line and still counts.
  EXPECT_EQ(RunSecretCommand("yes secret", "SMTP password"), "secret");
}

TEST(Sendmail, TheMessageIsReadAsSendmailReadsIt) {
  const std::string input =
      "From: Me <me@example.com>\n"
      "To: You <you@example.org>, other@example.org\n"
      "Cc: cc@example.org\n"
      "Bcc: hidden@example.org\n"
      "Subject: hi\n"
      "\n"
      "body\n"
      ".\n"
      "after the dot\n";
  TqvSendmailMessage m = ReadSendmailMessage(input, false, true, "", "", {});
  EXPECT_EQ(m.From, "me@example.com");
  EXPECT_EQ(m.Recipients, (std::vector<std::string>{"you@example.org", "other@example.org", "cc@example.org",
                                                    "hidden@example.org"}));
  ASSERT_FALSE(m.Lines.empty());
  EXPECT_EQ(m.Lines.front().rfind("Date: ", 0), 0u);  // added when missing
  EXPECT_EQ(m.Lines.back(), "body");                  // a lone dot ends the message
  // -i: the dot is text; -t minus the recipients named on the command line; -f wins.
  TqvSendmailMessage i = ReadSendmailMessage(input, true, true, "bounce@example.com", "", {"other@example.org"});
  EXPECT_EQ(i.From, "bounce@example.com");
  EXPECT_EQ(i.Lines.back(), "after the dot");
  EXPECT_EQ(i.Recipients.size(), 3u);
  // Without -t the recipients are the arguments, and the header's are not used.
  TqvSendmailMessage a = ReadSendmailMessage("Subject: x\r\n\r\nhi\r\n", true, false, "me@example.com", "Me Myself",
                                             {"a@example.org, b@example.org"});
  EXPECT_EQ(a.Recipients, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  bool fromAdded = false;
  for (const auto& l : a.Lines) fromAdded |= l.rfind("From: ", 0) == 0 && l.find("me@example.com") != std::string::npos;
  EXPECT_TRUE(fromAdded);
}

TEST(Sendmail, BlindCopiesLeaveTheHeaderWithOrWithoutT) {
  const std::string input =
      "From: me@example.com\n"
      "Bcc: first@example.org,\n"
      "  second@example.org\n"
      "To: you@example.org\n"
      "bcc: third@example.org\n"
      "Subject: hi\n"
      "\n"
      "Bcc: in the body stays\n";
  for (bool fromHeaders : {true, false}) {
    SCOPED_TRACE(fromHeaders ? "-t" : "recipients as arguments");
    TqvSendmailMessage m = ReadSendmailMessage(input, true, fromHeaders, "", "", {"you@example.org"});
    if (fromHeaders) {
      EXPECT_EQ(m.Recipients, (std::vector<std::string>{"first@example.org", "second@example.org", "third@example.org"}));
    }
    std::string text;
    for (const auto& l : m.Lines) text += l + "\n";
    EXPECT_EQ(text.find("first@"), std::string::npos) << text;
    EXPECT_EQ(text.find("second@"), std::string::npos) << text;
    EXPECT_EQ(text.find("third@"), std::string::npos) << text;
    EXPECT_NE(text.find("To: you@example.org\nSubject: hi\n\nBcc: in the body stays\n"), std::string::npos) << text;
  }
}

TEST(Sendmail, InputThatCannotBeSentIsRefused) {
  EXPECT_NE(ErrorOf([] { ReadSendmailMessage("\nbody\n", true, true, "", "", {}); }).find("no header"), std::string::npos);
  EXPECT_NE(ErrorOf([] { ReadSendmailMessage("To: a@example.org\n\nx\n", true, true, "", "", {}); }).find("no sender"),
            std::string::npos);
  EXPECT_NE(ErrorOf([] { ReadSendmailMessage("From: a@example.org\n\nx\n", true, true, "", "", {}); }).find("no recipients"),
            std::string::npos);
  EXPECT_NE(ErrorOf([] {
              ReadSendmailMessage("From: a@example.org\n\nx\n", true, false, "", "", {"b@example.org\r\nRCPT TO:<c@x>"});
            }).find("line break"),
            std::string::npos);
}

TEST(Queue, AMessageLeavesOnlyWhenDeliveredAndFailuresAreKept) {
  const std::string path = ::testing::TempDir() + "qv_queue_test/queue.sqlite";
  std::remove(path.c_str());
  TqvQueue q(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  TqvQueuedMessage m;
  m.Account = "office";
  m.Options = {{"server", {"smtp.example.com"}}, {"password-env", {"SMTP_PASS"}}};
  m.From = "me@example.com";
  m.Recipients = {"a@example.org", "b@example.org"};
  m.Data = "Subject: hi\r\n\r\nbody\r\n";
  int64_t id = q.Add(m);
  ASSERT_TRUE(q.Claim(id, false));
  EXPECT_FALSE(q.Claim(id, true));  // one run at a time
  q.Deferred(id, {"b@example.org"}, "451 try later");
  auto list = q.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Recipients, std::vector<std::string>{"b@example.org"});
  EXPECT_EQ(list[0].Attempts, 1);
  EXPECT_EQ(list[0].Options.at("password-env"), std::vector<std::string>{"SMTP_PASS"});
  EXPECT_EQ(list[0].Data, m.Data);
  EXPECT_FALSE(q.Claim(id, false));  // not due during its back-off
  ASSERT_TRUE(q.Claim(id, true));
  q.Failed(id, {"b@example.org"}, "550 no such user");
  EXPECT_EQ(q.List()[0].State, "failed");
  EXPECT_FALSE(q.Claim(id, true));
  EXPECT_TRUE(q.Drop(id));
  EXPECT_TRUE(q.List().empty());
  int64_t id2 = q.Add(m);
  ASSERT_TRUE(q.Claim(id2, false));
  q.Delivered(id2);
  EXPECT_TRUE(q.List().empty());
  EXPECT_EQ(TqvQueue::BackOffSeconds(1), 300);
  EXPECT_EQ(TqvQueue::BackOffSeconds(3), 1200);
  EXPECT_EQ(TqvQueue::BackOffSeconds(30), 4 * 3600);
}

TEST(Queue, AClaimOfAKilledProcessReturnsMarkedInterrupted) {
  const std::string path = ::testing::TempDir() + "qv_queue_kill/queue.sqlite";
  std::remove(path.c_str());
  int64_t id = 0;
  {
    TqvQueue q(path);
    TqvQueuedMessage m;
    m.From = "me@example.com";
    m.Recipients = {"a@example.org"};
    m.Data = "Subject: x\r\n\r\ny\r\n";
    id = q.Add(m);
  }
  // A child claims the message and dies without a word, as a killed send would.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TqvQueue q(path);
    ::_exit(q.Claim(id, false) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  TqvQueue q(path);
  EXPECT_EQ(q.List()[0].State, "sending");
  EXPECT_EQ(q.RecoverInterrupted(), 1);
  auto list = q.List();
  EXPECT_EQ(list[0].State, "queued");
  EXPECT_TRUE(list[0].Interrupted);
  EXPECT_TRUE(q.Claim(id, false));
}
