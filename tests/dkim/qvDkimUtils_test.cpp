/*
 * Pins down the helpers that the DKIM code reads and writes with: splitting a tag list, escaping
 * and unescaping tag text, looking up header fields from the bottom, and the texts of the error
 * codes. The parsers are strict about tag lists, where one bad tag spoils the whole list, but
 * lenient about escapes, where a broken one is passed over without an error.
 */
#include "dkim/qvDkimUtils.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(DkimTagList, ReadsNamesExactlyAndTrimsValues) {
  // Blanks and folds around a tag are trimmed, but a fold inside a value stays: bh keeps its CR LF
  // and blank, and whoever reads that tag has to remove them. One semicolon at the end is allowed.
  TqvDkimTagList tags(" v=1;\ta = rsa-sha256 ;bh= abc\r\n def ; h=From:To ;");
  ASSERT_EQ(tags.Tags().size(), 4u);
  EXPECT_EQ(tags.Value("v"), "1");
  EXPECT_EQ(tags.Value("a"), "rsa-sha256");
  EXPECT_EQ(tags.Value("bh"), "abc\r\n def");
  EXPECT_EQ(tags.Value("h"), "From:To");
  // No tag is found inside another one's name or value: "h" is not "bh".
  TqvDkimTagList other("bh=xyz; d=example.com");
  EXPECT_FALSE(other.Has("h"));
  EXPECT_FALSE(other.Has("b"));
  EXPECT_EQ(other.Value("h"), "");
  // Names are case-sensitive.
  EXPECT_FALSE(TqvDkimTagList("V=1").Has("v"));
  EXPECT_EQ(TqvDkimTagList("x_1=2; unknown=3").Value("unknown"), "3");
  EXPECT_TRUE(TqvDkimTagList("").Tags().empty());
  EXPECT_EQ(TqvDkimTagList("p=").Value("p"), "");
  EXPECT_TRUE(TqvDkimTagList("p=").Has("p"));
}

TEST(DkimTagList, MalformedListsFail) {
  for (const char* text : {"v=1; v=1", "v=1; novalue", "=1", "1a=2", "v=1;; a=2", "a b=1", "a-b=1"}) {
    SCOPED_TRACE(text);
    TqvDkimTagList tags;
    // TryParse reports the failure and leaves the list empty, even when a good tag came first as
    // in "v=1; novalue"; the constructor throws for the same text.
    EXPECT_FALSE(tags.TryParse(text));
    EXPECT_TRUE(tags.Tags().empty());
    try {
      TqvDkimTagList t{std::string_view(text)};
      ADD_FAILURE() << "no exception";
    } catch (const EqvDkimError& e) {
      EXPECT_EQ(e.ErrorCode(), -10);
      EXPECT_EQ(e.Message(), "The format of the DKIM-Signature header field is ivalid");
    }
  }
}

TEST(DkimQuotedPrintable, EncodeAndDecode) {
  EXPECT_EQ(TqvDkimQuotedPrintableEncoder::Encode("a b;c=d"), "a=20b=3Bc=3Dd");
  EXPECT_EQ(TqvDkimQuotedPrintableEncoder::Decode("a=20b=3Bc=3Dd"), "a b;c=d");
  EXPECT_EQ(TqvDkimQuotedPrintableEncoder::Encode(std::string("\t\x7f\xc3\xa9:<>~!", 9)), "=09=7F=C3=A9:<>~!");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"=4g rest=41", "=g restA"},  // a lower-case letter breaks the escape; the first digit goes
      {"x=zz", "x=zz"},            // not a hex digit at all
      {"end=4", "end"},            // cut by the end: nothing
      {"end=", "end"},
      {"=3d", "=d"},               // lower-case hex is no hex digit here
      {"==41", "==41"},           // "=" breaks the escape as any other character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TqvDkimQuotedPrintableEncoder::Decode(c.in), c.out) << c.in;
  // Every byte survives the round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(TqvDkimQuotedPrintableEncoder::Decode(TqvDkimQuotedPrintableEncoder::Encode(all)), all);
}

TEST(DkimHeaderFieldList, FindNextFieldWalksUpwardsAndUnfoldsTrimmed) {
  TqvStringList lines{"Received: one", "Subject: s", "received: two", "RECEIVED : three", "DKIM-Signature: v=1; b=abc",
                      "  def;", "\tbh=x", "", "Received: in body"};
  TqvDkimHeaderFieldList h;
  h.Parse(0, lines);
  // Names match without regard to case or outer blanks, and the search for a name goes upwards
  // from its last hit: fields 3, 2 and 0, then -1 until ResetFieldCursor. The position is kept per
  // name, as Subject is still found after Received is used up. The empty line ends the header, so
  // the Received line in the body is not seen.
  EXPECT_EQ(h.FindNextField("Received"), 3);
  EXPECT_EQ(h.FindNextField(" received"), 2);
  EXPECT_EQ(h.FindNextField("RECEIVED"), 0);
  EXPECT_EQ(h.FindNextField("Received"), -1);
  EXPECT_EQ(h.FindNextField("Received"), -1);
  EXPECT_EQ(h.FindNextField("Subject"), 1);
  h.ResetFieldCursor();
  EXPECT_EQ(h.FindNextField("received"), 3);
  EXPECT_EQ(h.FindNextField("X-None"), -1);
  // Field 4 spans three lines. Each is trimmed before joining, so abc and def meet without a
  // blank, and so do the semicolon and bh.
  EXPECT_EQ(h.GetFieldValue(4), "v=1; b=abcdef;bh=x");
  // An index past the last field gives an empty value, not an error.
  EXPECT_EQ(h.GetFieldValue(9), "");
  EXPECT_EQ(h.GetFieldItem(h.GetFieldValue(4), "b"), "abcdef");
}

TEST(DkimError, MessagesAndCodes) {
  EXPECT_EQ(EqvDkimError(-19).Message(), "The public key is invalid or has wrong parameters");
  EXPECT_EQ(EqvDkimError(-18).Message(), "The key is revoked");
  EXPECT_EQ(EqvDkimError(-15).Message(), "The key is required to complete the operation");
  EXPECT_EQ(EqvDkimError(-13).Message(), "Body hash values differ");
  EXPECT_EQ(EqvDkimError(-11).ErrorCode(), -11);
  EXPECT_EQ(DkimErrorMessage(12345), "");
}
