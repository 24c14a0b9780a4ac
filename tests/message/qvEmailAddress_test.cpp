#include "message/qvEmailAddress.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "PythonOracle.h"
#include "util/qvIdnTranslator.h"
#include "message/qvMailMessage.h"
#include "message/qvMailUtils.h"
#include "platform/qvSysUtils.h"

using namespace qv;

TEST(EmailAddress, ParsesNamesAndAddresses) {
  struct {
    std::string value, name, email;
  } cases[] = {
      {"North Sales <sales@example.com>", "North Sales", "sales@example.com"},
      {"\"Sales, North\" <sales@example.com>", "Sales, North", "sales@example.com"},
      {"sales@example.com (North Sales)", "North Sales", "sales@example.com"},
      {"<sales@example.com>", "", "sales@example.com"},
      {"sales@example.com", "", "sales@example.com"},
      {"a@x.org b@y.org", "b@y.org", "a@x.org"},
      {"a@x.org b@y.org ", "a@x.org", "b@y.org"},
      {"<a@x.org> <b@y.org>", "<a@x.org>", "b@y.org"},
      {"@example.com", "@example.com", ""},
      {"user@", "user@", ""},
      {"No Address Here", "No Address Here", ""},
      {"\"Say \\\"hi\\\"\" <hi@example.com>", "Say \"hi\"", "hi@example.com"},
      {"J\xC3\xBCrgen j@x.de", "", "J\xC3\xBCrgen j@x.de"},  // spaces count as address characters there
      {"J\xC3\xBCrgen M\xC3\xBCller <j@x.de>", "J\xC3\xBCrgen M\xC3\xBCller", "j@x.de"},
      {"x (a@b) y@z.org", "x (a@b)", "y@z.org"},  // no address inside a comment
      {"\"back\\\\\" <a@b.example>", "back\\", "a@b.example"},
      {"\"O'Brien  <ob@example&ie>'\" <ob@example&ie>", "O'Brien  <ob@example&ie>'", "ob@example&ie"},  // name holds the address
      {"\"\\\\\\\"<x@y>\\\\\" <a@b.example>", "\\\"<x@y>\\", "a@b.example"},
  };
  for (const auto& c : cases) {
    TqvEmailAddressItem item;
    item.SetFullAddress(c.value);
    EXPECT_EQ(item.Name(), c.name) << c.value;
    EXPECT_EQ(item.Email(), c.email) << c.value;
  }
  std::string name, email;
  EXPECT_TRUE(GetEmailAddressParts("Bob <bob@example.com>", name, email));
  EXPECT_EQ(name, "Bob");
  EXPECT_FALSE(GetEmailAddressParts("bob@example.com", name, email));
  EXPECT_EQ(name, "bob@example.com");
}

TEST(EmailAddress, WritesFullAddresses) {
  struct {
    std::string name, email, full;
  } cases[] = {
      {"North Sales", "a@x.org", "\"North Sales\" <a@x.org>"},
      {"", "a@x.org", "a@x.org"},
      {"a@x.org", "a@x.org", "a@x.org"},
      {"Sales,North", "a@x.org", "\"Sales,North\" <a@x.org>"},  // specials are quoted
      {"O'Brien", "a@x.org", "O'Brien <a@x.org>"},
      {"Dr. Who", "a@x.org", "\"Dr. Who\" <a@x.org>"},
      {"a \"b\" \\c", "a@x.org", "\"a \\\"b\\\" \\\\c\" <a@x.org>"},
      {"Evil\r\nBcc: x@y", "a@x.org", "=?utf-8?B?RXZpbA0KQmNjOiB4QHk=?= <a@x.org>"},
      {"Name", "", "Name <>"},
      {"x", "<>", "x <>"},  // the null address read from "x <>" is not bracketed again
      {"=?x?Q?y?=", "a@x.org", "\"=?x?Q?y?=\" <a@x.org>"},
      {"back\\", "a@b.example", "\"back\\\\\" <a@b.example>"},  // an escaped backslash ends the name
      {"a\\\\ \\\"", "a@x.org", "\"a\\\\\\\\ \\\\\\\"\" <a@x.org>"},
      {"B, Person <b@x.org>son", "b@x.org", "\"B, Person <b@x.org>son\" <b@x.org>"},
  };
  for (const auto& c : cases) {
    TqvEmailAddressItem item;
    item.SetName(c.name);
    item.SetEmail(c.email);
    EXPECT_EQ(item.FullAddress(), c.full) << c.name;
    if (c.email.empty() || c.name.find('\r') != std::string::npos) continue;
    TqvEmailAddressItem back;
    back.SetFullAddress(item.FullAddress());
    EXPECT_EQ(back.Name(), c.name == c.email ? "" : c.name);
    EXPECT_EQ(back.Email(), c.email);
  }
  TqvEmailAddressItem a, b;
  a.SetFullAddress("A <a@x.org>");
  b.Assign(a);
  EXPECT_EQ(b.FullAddress(), "A <a@x.org>");
  EXPECT_EQ(b.DisplayName(), "A");
  b.Clear();
  EXPECT_EQ(b.FullAddress(), "");
}

TEST(EmailAddress, SplitsAddressLists) {
  struct {
    std::string text;
    std::vector<std::string> emails;
  } cases[] = {
      {"a@x.org, b@y.org", {"a@x.org", "b@y.org"}},
      {"\"Sales, North\" <a@x.org>, b@y.org", {"a@x.org", "b@y.org"}},
      {"L'Atelier <a@x.org>, b@y.org", {"a@x.org", "b@y.org"}},  // an apostrophe protects nothing
      {"a@x.org (Smith, John); b@y.org", {"a@x.org", "b@y.org"}},
      {"<a,b@x.org>, c@y.org", {"a,b@x.org", "c@y.org"}},
      {"a@x.org\r\nb@y.org\nc@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
      {"\"x\\\\\" <a@x.org>, \"y\\\\\" <b@y.org>", {"a@x.org", "b@y.org"}},
      {" , ;", {}},
  };
  for (const auto& c : cases) {
    TqvEmailAddressList list;
    list.SetEmailAddresses(c.text);
    std::vector<std::string> got;
    for (int i = 0; i < list.Count(); ++i) got.push_back(list.Items(i)->Email());
    EXPECT_EQ(got, c.emails) << c.text;
  }
  TqvEmailAddressList list;
  list.SetEmailAddresses("L'Atelier <a@x.org>, b@y.org");
  EXPECT_EQ(list.Items(0)->Name(), "L'Atelier");
  TqvStringList lines{"keep"};
  list.GetFullAddresses(lines, false);
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"keep", "L'Atelier <a@x.org>", "b@y.org"}));
}

// An address with a control character never gets through: it would carry SMTP commands or
// header fields.
TEST(EmailAddress, RefusesControlCharactersInAddresses) {
  const std::string bad[] = {"<a@x.org\r\nRCPT TO:evil@y.org>", "\"a\nb\"@x.org", std::string("<a@x\0.org>", 11),
                             "J\xC3\xBCrgen j@x.de\r\nDATA"};
  for (const auto& v : bad) {
    TqvEmailAddressItem item;
    EXPECT_THROW(item.SetFullAddress(v), EqvEmailAddressError) << v;
    std::string n, e;
    EXPECT_THROW(GetEmailAddressParts(v, n, e), EqvEmailAddressError) << v;
  }
  TqvEmailAddressItem item;
  EXPECT_THROW(item.SetEmail("a@x.org\r\nQUIT"), EqvEmailAddressError);
  EXPECT_EQ(item.Email(), "");
  EXPECT_THROW(GetIdnEmail("a@x.org\nQUIT"), EqvEmailAddressError);
  TqvEmailAddressList list;
  EXPECT_THROW(list.SetEmailAddresses("ok@x.org, <\"a\tb\"@y.org>"), EqvEmailAddressError);
}

// Python's email.utils reads our address lists back to the same pairs, and we read its.
TEST(EmailAddress, PythonOracleBothWays) {
  if (!qvtest::HavePython()) GTEST_SKIP() << "no /usr/bin/python3";
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Sales, North", "a@x.org"}, {"O'Brien", "b@x.org"}, {"Say \"hi\" \\ now", "c@x.org"},
      {"", "d@x.org"},             {"Dr. Who", "e@x.org"}, {"Plain", "f@x.org"}};
  std::string joined, expected;
  for (const auto& [n, e] : pairs) {
    TqvEmailAddressItem item;
    item.SetName(n);
    item.SetEmail(e);
    joined += (joined.empty() ? "" : ", ") + item.FullAddress();
    expected += n + "|" + e + "\n";
  }
  EXPECT_EQ(qvtest::RunPython("import sys, email.utils\n"
                              "for n, e in email.utils.getaddresses([sys.stdin.read()]): print(n + '|' + e)\n",
                              joined),
            expected);
  const std::string py = qvtest::RunPython(
      "import email.utils\n"
      "print(', '.join(email.utils.formataddr(p) for p in [('Sales, North','a@x.org'),('O\\'Brien','b@x.org'),"
      "('Say \"hi\" \\\\ now','c@x.org'),('','d@x.org'),('Dr. Who','e@x.org'),('Plain','f@x.org')]), end='')\n");
  TqvEmailAddressList list;
  list.SetEmailAddresses(py);
  std::string got;
  for (int i = 0; i < list.Count(); ++i) got += list.Items(i)->Name() + "|" + list.Items(i)->Email() + "\n";
  EXPECT_EQ(got, expected) << py;
}

TEST(MailUtils, IdnEmail) {
  EXPECT_EQ(GetIdnEmail("user@example.com"), "user@example.com");
  EXPECT_EQ(GetIdnEmail("noat"), "noat");
  EXPECT_EQ(GetIdnEmail("info@b\xC3\xBC" "cher.de"), "info@xn--bcher-kva.de");
}

TEST(MailUtils, MessageIdsAreUniqueAcrossThreadsAndProcesses) {
  const std::string id = GenerateMessageId("mail.example.com");
  EXPECT_EQ(id.front(), '<');
  EXPECT_NE(id.find("@mail.example.com>"), std::string::npos);
  EXPECT_EQ(GenerateMessageId("bad host>\r\nX: y").substr(GenerateMessageId("x").find('@')).find("@localhost>"), 0u);
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  std::mutex m;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const std::string v = GenerateMessageId("h");
        std::lock_guard<std::mutex> g(m);
        ids.insert(v);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 2000u);
  // A forked child starts with the same counter and clock: its identifier still differs.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string v = GenerateMessageId("h");
    (void)!write(fds[1], v.data(), v.size());
    _exit(0);
  }
  close(fds[1]);
  const std::string mine = GenerateMessageId("h");
  char buf[256];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_GT(n, 0);
  const std::string theirs(buf, static_cast<size_t>(n));
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(theirs.size() > 20, true);
}

TEST(MailUtils, MessageIdsAndBoundariesCarry128RandomBits) {
  auto randomPart = [](const std::string& AId) {
    const size_t at = AId.find('@');
    const size_t dot = AId.rfind('.', at);
    return AId.substr(dot + 1, at - dot - 1);
  };
  const std::string a = randomPart(GenerateMessageId("h")), b = randomPart(GenerateMessageId("h"));
  EXPECT_EQ(a.size(), 32u) << a;
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), AsciiIsHexDigit)) << a;
  EXPECT_NE(a, b);
  const std::string boundary = detail::RandomBoundary();
  EXPECT_EQ(boundary.size(), 6u + 32u);
  EXPECT_NE(boundary, detail::RandomBoundary());
}
