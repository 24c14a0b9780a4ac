#include "dkim/qvDkimCanonicalizer.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {
TqvDkimSimpleCanonicalizer Simple;
TqvDkimRelaxedCanonicalizer Relaxed;
}  // namespace

TEST(DkimCanonicalizer, BodyEndingsAndEmptyBodies) {
  struct Case {
    std::vector<std::string> lines;
    std::string simple, relaxed;
  } cases[] = {
      // Empty lines at the end go; one CR LF stays.
      {{"From: a", "", "A", "", ""}, "A\r\n", "A\r\n"},
      // An empty body: simple is one CR LF, relaxed is nothing (RFC 6376 3.4.3, 3.4.4 and errata).
      {{"From: a", ""}, "\r\n", ""},
      {{"From: a", "", "", ""}, "\r\n", ""},
      // No body at all.
      {{"From: a"}, "\r\n", ""},
      // Blank lines are only empty for relaxed.
      {{"From: a", "", " \t ", "  "}, " \t \r\n  \r\n", ""},
      {{"From: a", "", "x", "  ", ""}, "x\r\n  \r\n", "x\r\n"},
      // Inner empty lines stay.
      {{"From: a", "", "", "a", "", "b"}, "\r\na\r\n\r\nb\r\n", "\r\na\r\n\r\nb\r\n"},
      // White space inside and at the end of lines.
      {{"From: a", "", " a\t\t b  ", "c \t"}, " a\t\t b  \r\nc \t\r\n", " a b\r\nc\r\n"},
      // No header: the whole text is body, from line 0.
      {{"", "x"}, "\r\nx\r\n", "\r\nx\r\n"},
  };
  for (auto& c : cases) {
    TqvStringList lines;
    lines.AddStrings(c.lines);
    EXPECT_EQ(Simple.CanonicalizeBody(lines), c.simple) << lines.Text();
    EXPECT_EQ(Relaxed.CanonicalizeBody(lines), c.relaxed) << lines.Text();
  }
}

TEST(DkimCanonicalizer, BodyLines) {
  EXPECT_EQ(Relaxed.CanonicalizeBodyLine("a \t b\t"), "a b");
  EXPECT_EQ(Relaxed.CanonicalizeBodyLine("   "), "");
  EXPECT_EQ(Relaxed.CanonicalizeBodyLine("  x"), " x");
  EXPECT_EQ(Simple.CanonicalizeBodyLine(" a  "), " a  ");
  EXPECT_EQ(TqvDkimCanonicalizer::TrimTrailingLines("a\r\n\r\n\r\n"), "a\r\n");
  EXPECT_EQ(TqvDkimCanonicalizer::TrimTrailingLines("a"), "a");
  EXPECT_EQ(TqvDkimCanonicalizer::TrimTrailingLines("a\r\n"), "a\r\n");
}

TEST(DkimCanonicalizer, HeaderFields) {
  TqvStringList lines{"Subject :  Hello   big", " world  ", "From: A <a@example.com>", "", "body"};
  TqvStringList names{"subject", "from"};
  EXPECT_EQ(Relaxed.CanonicalizeHeaders(lines, names), "subject:Hello big world\r\nfrom:A <a@example.com>\r\n");
  EXPECT_EQ(Simple.CanonicalizeHeaders(lines, names),
            "Subject :  Hello   big\r\n world  \r\nFrom: A <a@example.com>\r\n");
  EXPECT_EQ(Simple.CanonicalizeHeader(lines, "X-Missing"), "");
  EXPECT_EQ(Relaxed.CanonicalizeHeader(lines, "FROM"), "from:A <a@example.com>\r\n");
  // An empty value.
  TqvStringList empty{"X-Empty:", "X-Blank:   ", ""};
  EXPECT_EQ(Relaxed.CanonicalizeHeaders(empty, TqvStringList{"x-empty", "x-blank"}), "x-empty:\r\nx-blank:\r\n");
  EXPECT_EQ(Simple.CanonicalizeHeaders(empty, TqvStringList{"x-empty", "x-blank"}), "X-Empty:\r\nX-Blank:   \r\n");
}

TEST(DkimCanonicalizer, RepeatedNamesAreTakenFromTheBottomUp) {
  TqvStringList lines{"Received: 1", "Received: 2", "From: f", "Received: 3", "", "b"};
  EXPECT_EQ(Relaxed.CanonicalizeHeaders(lines, TqvStringList{"Received", "Received"}), "received:3\r\nreceived:2\r\n");
  // A name listed more often than it occurs signs its absence: the extra one adds nothing.
  EXPECT_EQ(Relaxed.CanonicalizeHeaders(lines, TqvStringList{"From", "From", "Received"}), "from:f\r\nreceived:3\r\n");
  // Fields of the body are not fields.
  TqvStringList body{"From: f", "", "Subject: no"};
  EXPECT_EQ(Relaxed.CanonicalizeHeader(body, "Subject"), "");
}
