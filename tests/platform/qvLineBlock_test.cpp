// Lines packed in one block: reading, adding text with its line ends, replacing lines in the
// middle, and the round trip to and from a string list.

#include "platform/qvLineBlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qvStream.h"
#include "platform/qvStringList.h"

using namespace qv;

namespace {
std::vector<std::string> LinesOf(const TqvLineBlock& ABlock) {
  std::vector<std::string> r;
  for (std::string_view l : ABlock) r.emplace_back(l);
  return r;
}

// The lines and the text of a block agree: each line and CR LF, one after the other.
void ExpectConsistent(const TqvLineBlock& ABlock) {
  std::string joined;
  for (int i = 0; i < ABlock.Count(); ++i) {
    joined.append(ABlock.Line(i));
    joined += "\r\n";
  }
  EXPECT_EQ(ABlock.Text(), joined);
  EXPECT_EQ(ABlock.Size(), joined.size());
  TqvStringList list;
  ABlock.AssignTo(list);
  EXPECT_EQ(list.Text(), joined);
  EXPECT_EQ(list.Lines(), LinesOf(ABlock));
}
}  // namespace

TEST(LineBlock, AddTextEndsLinesAtLf) {
  struct Case {
    std::string Text;
    std::vector<std::string> Lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"\n\r\n\n", {"", "", ""}},
      {"a\r\r\n", {"a\r"}},  // one CR belongs to the line end, another one to the line
      {"a\rb\r\n", {"a\rb"}},
      {std::string("n\0l\r\n", 5), {std::string("n\0l", 3)}},
      {"last\r\nopen", {"last", "open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TqvLineBlock b;
    b.AddText(c.Text);
    EXPECT_EQ(LinesOf(b), c.Lines);
    ExpectConsistent(b);
    // Added after other lines, the offsets carry on from where those end.
    TqvLineBlock after;
    after.Add("first");
    after.AddText(c.Text);
    ASSERT_EQ(after.Count(), static_cast<int>(c.Lines.size()) + 1);
    EXPECT_EQ(after.Line(0), "first");
    ExpectConsistent(after);
  }
}

TEST(LineBlock, ReadingAndItsLimits) {
  TqvLineBlock b;
  EXPECT_TRUE(b.Empty());
  EXPECT_THROW(b.Last(), EqvListError);
  EXPECT_THROW(b.Line(0), EqvListError);
  b.Add("one");
  b.Add("");
  b.Add("three");
  EXPECT_EQ(b.Count(), 3);
  EXPECT_EQ(b[2], "three");
  EXPECT_EQ(b.Last(), "three");
  EXPECT_THROW(b.Line(-1), EqvListError);
  EXPECT_THROW(b.Line(3), EqvListError);
  EXPECT_EQ(b.IndexOf(""), 1);
  EXPECT_EQ(b.IndexOf("four"), -1);
  EXPECT_EQ(b.Text(1), "\r\nthree\r\n");
  EXPECT_EQ(b.Text(0, 1), "one\r\n");
  EXPECT_EQ(b.Text(2, 10), "three\r\n");
  EXPECT_EQ(b.Text(5), "");
  EXPECT_EQ(b.Text(-3, 1), "one\r\n");
  TqvStringList part;
  b.AssignTo(part, 1, 2);
  EXPECT_EQ(part.Lines(), (std::vector<std::string>{"", "three"}));
  TqvMemoryStream s;
  b.SaveToStream(s);
  EXPECT_EQ(s.DataString(), "one\r\n\r\nthree\r\n");
  b.Clear();
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Text(), "");
  ExpectConsistent(b);
}

TEST(LineBlock, ReplaceLinesMovesWhatFollows) {
  struct Case {
    const char* Name;
    int Index, Count;
    std::vector<std::string> New, Expected;
  } cases[] = {
      {"insert at the start", 0, 0, {"new"}, {"new", "a", "bb", "ccc", "dddd"}},
      {"insert at the end", 4, 0, {"new", "er"}, {"a", "bb", "ccc", "dddd", "new", "er"}},
      {"shorter", 1, 2, {"x"}, {"a", "x", "dddd"}},
      {"longer", 0, 1, {"a much longer line", "and another"}, {"a much longer line", "and another", "bb", "ccc", "dddd"}},
      {"removed", 1, 3, {}, {"a"}},
      {"everything", 0, 4, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvLineBlock b;
    b.AddText("a\r\nbb\r\nccc\r\ndddd\r\n");
    TqvStringList lines;
    for (const std::string& l : c.New) lines.Add(l);
    b.ReplaceLines(c.Index, c.Count, lines);
    EXPECT_EQ(LinesOf(b), c.Expected);
    ExpectConsistent(b);
  }
  TqvLineBlock b;
  b.Add("only");
  const TqvStringList none;
  EXPECT_THROW(b.ReplaceLines(2, 0, none), EqvListError);
  EXPECT_THROW(b.ReplaceLines(0, 2, none), EqvListError);
  EXPECT_THROW(b.ReplaceLines(-1, 0, none), EqvListError);
  EXPECT_EQ(LinesOf(b), std::vector<std::string>{"only"});
}

TEST(LineBlock, StringListRoundTrip) {
  TqvStringList list;
  for (const char* l : {"From: a@example.test", "", "body", "", "end"}) list.Add(l);
  TqvLineBlock b;
  b.Add("dropped by Assign");
  b.Assign(list);
  EXPECT_EQ(LinesOf(b), list.Lines());
  EXPECT_EQ(b.Text(), list.Text());
  TqvStringList back;
  back.Add("dropped by AssignTo");
  b.AssignTo(back);
  EXPECT_EQ(back, list);
  TqvLineBlock same;
  same.AddText(list.Text());
  EXPECT_EQ(same, b);
  same.Add("");
  EXPECT_FALSE(same == b);
}
