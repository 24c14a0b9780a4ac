#include "message/qvMailHeader.h"

#include <gtest/gtest.h>

#include "PythonOracle.h"
#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"

using namespace qv;

namespace {

std::vector<std::string> Lines(const std::string& AText) {
  TqvStringList l;
  l.SetText(AText);
  return l.Lines();
}

void ExpectWordsWithin75(const std::string& AText) {
  size_t p = 0;
  while ((p = AText.find("=?", p)) != std::string::npos) {
    const size_t e = AText.find("?=", AText.find('?', AText.find('?', p + 2) + 1) + 1);
    ASSERT_NE(e, std::string::npos);
    EXPECT_LE(e + 2 - p, 75u) << AText.substr(p, e + 2 - p);
    p = e + 2;
  }
}

const std::string Gruesse = "Gr\xC3\xBC\xC3\x9F" "e";  // Grüße

}  // namespace

TEST(PercentEncoder, EncodesAndDecodes) {
  TqvPercentEncoder p;
  struct {
    std::string in, out;
  } decodes[] = {{"a%4", "a"}, {"%G1", "%G1"}, {"%41", "A"}, {"%4a%4A", "JJ"}, {"a%", "a"}, {"%4G", "%4G"},
                 {std::string("ab\0cd", 5), "ab"}};
  for (const auto& c : decodes) {
    const TqvByteArray b = p.DecodeBytes(c.in);
    EXPECT_EQ(std::string(b.begin(), b.end()), c.out) << c.in;
  }
  EXPECT_EQ(p.EncodeBytes({'a', ' ', 0x7F, 0xE9, '%'}), "a %7F%E9%");
  p.SetUnsafeChars(" %");
  p.SetPreserveEscapes(true);
  EXPECT_EQ(p.EncodeBytes({'a', ' ', '%', '4', '1', '%', 'z'}), "a%20%41%25z");
  EXPECT_EQ(p.Encode("\xC3\xA9", "iso-8859-1"), "%E9");
  EXPECT_EQ(p.Decode("%E9", "iso-8859-1"), "\xC3\xA9");
  EXPECT_EQ(p.Encode("", "utf-8"), "");

  TqvRfc2231HeaderEncoder r;
  EXPECT_EQ(r.Encode("a b;c=d", "us-ascii"), "a%20b%3Bc%3Dd");
  // everything outside attribute-char is escaped, "%" and "'" included, so values read back
  EXPECT_EQ(r.Encode("100%41.txt", "us-ascii"), "100%2541.txt");
  EXPECT_EQ(r.Encode("l'x*\"", "us-ascii"), "l%27x%2A%22");
  EXPECT_EQ(r.DecodeExtendedValue(r.EncodeExtendedValue("100%41 l'x.txt", "utf-8")), "100%41 l'x.txt");
  EXPECT_EQ(r.EncodeExtendedValue("ab\xC3\xA9", "iso-8859-1"), "iso-8859-1''ab%E9");
  EXPECT_EQ(r.EncodeExtendedValue("ab\xC3\xA9", ""), "utf-8''ab%C3%A9");
  EXPECT_EQ(r.DecodeExtendedValue("us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A"), "This is ***fun***");
  EXPECT_EQ(r.Language(), "en-us");
  EXPECT_EQ(r.DecodeExtendedValue("no apostrophes"), "no apostrophes");
}

TEST(MailHeader, EncodesWords) {
  TqvEncodeMethod m = cmNone;
  EXPECT_EQ(EncodeWord(Gruesse, "iso-8859-1", m), "=?iso-8859-1?Q?Gr=FC=DFe?=");
  EXPECT_EQ(m, cmQuotedPrintable);
  m = cmNone;
  EXPECT_EQ(EncodeWord("a b?c_d\xC3\xA9", "iso-8859-1", m), "=?iso-8859-1?Q?a_b=3Fc=5Fd=E9?=");
  m = cmNone;
  EXPECT_EQ(EncodeWord("plain", "iso-8859-1", m), "plain");
  EXPECT_EQ(m, cmNone);
  m = cmBase64;
  EXPECT_EQ(EncodeWord("plain", "iso-8859-1", m), "=?iso-8859-1?B?cGxhaW4=?=");
  m = cmNone;
  EXPECT_EQ(EncodeWord("a\r\nb", "us-ascii", m), "=?us-ascii?Q?a=0D=0Ab?=");  // never raw
  m = cmNone;
  EXPECT_EQ(EncodeWord("\xD0\x96", "iso-8859-1", m), "=?utf-8?B?0JY=?=");
  // text that looks like an encoded word is encoded, so that it is not decoded on reading
  const std::string lookalike = "see =?utf-8?Q?x?= here";
  EXPECT_EQ(DecodeText(EncodeText(lookalike, "utf-8", 60, cmNone), "utf-8"), lookalike);  // Cyrillic: latin-1 cannot hold it
  EXPECT_EQ(GetMethodByLetter("b"), cmBase64);
  EXPECT_EQ(GetMethodByLetter("q"), cmQuotedPrintable);
  EXPECT_EQ(GetMethodByLetter("x"), cmNone);
}

TEST(MailHeader, EncodedTextPacksWholeCharactersWithin75) {
  EXPECT_EQ(EncodeText("ABC Company: New Catalog", "utf-8", 67, cmNone), "ABC Company: New Catalog");
  const std::string longPlain(100, 'x');
  const std::string lp = EncodeText(longPlain, "utf-8", 67, cmNone);
  EXPECT_EQ(lp.substr(0, 10), "=?utf-8?Q?");
  ExpectWordsWithin75(lp);
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9";  // euro, emoji, e-acute
  for (auto method : {cmNone, cmQuotedPrintable, cmBase64}) {
    for (int room : {0, 30, 67, 200}) {
      const std::string enc = EncodeText(mixed, "utf-8", room, method);
      ExpectWordsWithin75(enc);
      for (const auto& line : Lines(enc)) {
        if (room >= 30) {
          EXPECT_LE(line.size(), static_cast<size_t>(std::min(room, 75))) << line;
        }
        // every word decodes alone to whole characters
        EXPECT_TRUE(TqvTranslator::IsValidUtf8(DecodeText(line, "utf-8"))) << line;
      }
      EXPECT_EQ(DecodeText(StringReplaceAll(enc, "\r\n", " "), "utf-8"), mixed) << int(method) << " " << room;
    }
  }
}

TEST(MailHeader, DecodesRfc2047Examples) {
  struct {
    std::string in, out;
  } cases[] = {
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?=", "Keld J\xC3\xB8rn Simonsen"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard", "Andr\xC3\xA9 Pirard"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this you understand the example."},
      {"a =?x?Z?y?= b", "a y b"},
      {"=?utf-8*en?Q?caf=C3=A9?=", "caf\xC3\xA9"},
      {"=?utf-8?B?!!!?= x", "=?utf-8?B?!!!?= x"},  // bad Base64 stays as it is
      {"a =? b =?utf-8?Q?c?=", "a =? b c"},
      {"=?utf-8?Q?Hello_?= world", "Hello  world"},
      {"plain \xE9t\xE9", "plain \xC3\xA9t\xC3\xA9"},  // no word: read from the charset
      {"plain \xC3\xA9", "plain \xC3\xA9"},            // already UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeText(c.in, "iso-8859-1"), c.out) << c.in;

  // Whatever the labels and the bytes around the words, the result is UTF-8 (invalid bytes as
  // U+FFFD); bytes outside the words are read like a text without words.
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string in, charSet, out;
  } mixed[] = {
      {"=?utf-8?Q?a?= \xE9t\xE9", "iso-8859-1", "a \xC3\xA9t\xC3\xA9"},
      {"\xE9 =?utf-8?Q?a?= \xC3\xA9", "iso-8859-1", "\xC3\xA9 a \xC3\xA9"},
      {"=?utf-8?Q?a?= \xE9", "utf-8", "a " + fffd},
      {"\xE9 =?utf-8?B?w6k=?= x", "", fffd + " \xC3\xA9 x"},
      {"=?soi-8859-1?q?caf=E9?=", "utf-8", "caf" + fffd},  // a label nobody knows
      {"=?us-ascii?Q?caf=C3=A9?=", "utf-8", "caf\xC3\xA9"},
      {"=?utf-8?Q?caf=E9?=", "iso-8859-1", "caf" + fffd},
      {"P\x90\x9e\x96\x91 ASCII 9-1?q?caf=?utf-8?B?w6k=?= subject that is long enough to n\xbd" "eed foldin the "
       "widt" + std::string(1, '\0') + "E=?iso-8859h gi",
       "utf-8",
       "P" + fffd + fffd + fffd + fffd + " ASCII 9-1?q?caf\xC3\xA9 subject that is long enough to n" + fffd +
           "eed foldin the widt" + std::string(1, '\0') + "E=?iso-8859h gi"},
  };
  for (const auto& c : mixed) EXPECT_EQ(DecodeText(c.in, c.charSet), c.out) << c.in;
  TqvMailHeaderFieldList h("utf-8");
  EXPECT_EQ(h.GetDecodedFieldItem("attachment; filename*=x-unknown''caf%E9", "filename*"), "caf" + fffd);
  EXPECT_EQ(h.GetDecodedFieldItem("attachment; filename*=x-unknown''caf%C3%A9", "filename*"), "caf\xC3\xA9");
}

TEST(MailHeader, WritesFieldsThatReadBack) {
  TqvStringList lines;
  TqvMailHeaderFieldList h("utf-8", 76, cmNone);
  h.Parse(0, lines);
  h.AddEncodedField("Subject", "ABC Company: New Catalog");
  h.AddAddressField("From", "J\xC3\xBCrgen M\xC3\xBCller <j@example.com>");
  h.AddAddressField("Reply-To", "Sales, North <sales@example.com>");
  h.AddAddressField("Sender", "x@example.com");
  TqvEmailAddressList to;
  to.SetEmailAddresses("\"A, B\" <a@example.com>, c@example.com");
  TqvEmailAddressItem* evil = to.Add();
  evil->SetName("Evil\r\nBcc: x@y");
  evil->SetEmail("e@example.com");
  h.AddAddressListField("To", to);
  h.AddField("Content-Disposition", "attachment");
  h.AddEncodedFieldItem("Content-Disposition", "filename*", Gruesse + " 100%41 l'x.txt");
  h.AddEncodedFieldItem("Content-Disposition", "name", "x.txt\"; name=\"evil.exe");
  EXPECT_EQ(lines[0], "Subject: ABC Company: New Catalog");
  EXPECT_EQ(lines[1], "From: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@example.com>");
  EXPECT_EQ(lines[2], "Reply-To: \"Sales, North\" <sales@example.com>");
  EXPECT_EQ(lines[3], "Sender: x@example.com");
  EXPECT_EQ(lines[4], "To: \"A, B\" <a@example.com>,");
  EXPECT_EQ(lines[5], "\tc@example.com,");
  EXPECT_EQ(h.GetFieldIndex("bcc"), -1);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos);
    EXPECT_LE(l.size(), 76u) << l;
  }
  EXPECT_EQ(h.GetDecodedFieldValue("from"), "J\xC3\xBCrgen M\xC3\xBCller <j@example.com>");
  EXPECT_EQ(h.GetFieldValue("subject"), "ABC Company: New Catalog");
  const std::string cd = h.GetFieldValue("content-disposition");
  EXPECT_EQ(h.GetDecodedFieldItem(cd, "filename*"), Gruesse + " 100%41 l'x.txt");
  EXPECT_EQ(h.GetDecodedFieldItem(cd, "name"), "x.txt\"; name=\"evil.exe");
  EXPECT_FALSE(h.ExtendedItemMode());

  TqvEmailAddressList back;
  back.SetEmailAddresses(h.GetFieldValue("to"));
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.Items(0)->Name(), "A, B");
  EXPECT_EQ(DecodeText(back.Items(2)->Name(), "utf-8"), "Evil\r\nBcc: x@y");
  EXPECT_EQ(back.Items(2)->Email(), "e@example.com");
}

TEST(MailHeader, ReadsRfc2231Parameters) {
  TqvMailHeaderFieldList h("iso-8859-1");
  struct {
    std::string source, item, value;
  } cases[] = {
      {"attachment; filename*=iso-8859-1''ab%E9", "filename*", "ab\xC3\xA9"},
      {"attachment; filename*0*=iso-8859-1''ab; filename*1*=%E9", "filename*", "ab\xC3\xA9"},
      {"application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "title*", "This is ***fun***"},
      {"application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20; title*1*=%2A%2A%2Afun%2A%2A%2A%20; "
       "title*2=\"isn't it!\"",
       "title*", "This is even more ***fun*** isn't it!"},
      {"attachment; filename=\"=?utf-8?Q?caf=C3=A9?=.txt\"", "filename", "caf\xC3\xA9.txt"},
      {"attachment; filename*0=\"a b\"; filename*1=\" c\"", "filename*", "a b c"},
      {"attachment; filename=x", "filename*", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h.GetDecodedFieldItem(c.source, c.item), c.value) << c.source;
}

TEST(MailHeader, LongParametersSplitIntoWholeCharacters) {
  std::string name;
  for (int i = 0; i < 30; ++i) name += "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC ";
  name += "%41'x.txt";
  const std::string p = EncodeExtendedParameter("filename*", name, 60, "utf-8");
  const auto parts = Lines(p);
  ASSERT_GT(parts.size(), 2u);
  EXPECT_EQ(parts[0].rfind("filename*0*=utf-8''", 0), 0u);
  EXPECT_EQ(parts[1].rfind("filename*1*=", 0), 0u);
  TqvMailHeaderFieldList h;
  TqvRfc2231HeaderEncoder r;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string v = parts[i].substr(parts[i].find('=') + 1, parts[i].size() - parts[i].find('=') - 1 - (i + 1 < parts.size()));
    EXPECT_LE(v.size(), 60u);
    EXPECT_TRUE(TqvTranslator::IsValidUtf8(r.Decode(i ? v : v.substr(v.find("''") + 2), "utf-8"))) << v;
  }
  EXPECT_EQ(h.GetDecodedFieldItem("attachment; " + StringReplaceAll(p, "\r\n", " "), "filename*"), name);
}

// A display name that decodes to a comma does not split the address list when it is read back.
TEST(MailHeader, DecodedAddressFieldsParseAsTheSameAddresses) {
  TqvStringList lines{"From: =?utf-8?Q?M=C3=BCller=2C_Hans?= <m@x.org>",
                      "To: =?utf-8?Q?A=2C_B?= <a@x.org>, c@y.org,", "\t=?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@x.org>",
                      "Cc: Plain, Name <p@x.org>", "Subject: =?utf-8?Q?a=2C_b?=", ""};
  TqvMailHeaderFieldList h;
  h.Parse(0, lines);
  EXPECT_EQ(h.GetDecodedFieldValue("from"), "\"M\xC3\xBC" "ller, Hans\" <m@x.org>");
  EXPECT_EQ(h.GetDecodedFieldValue("to"), "\"A, B\" <a@x.org>, c@y.org, J\xC3\xBCrgen M\xC3\xBCller <j@x.org>");
  EXPECT_EQ(h.GetDecodedFieldValue("cc"), "Plain, Name <p@x.org>");  // nothing encoded: as written
  EXPECT_EQ(h.GetDecodedFieldValue("subject"), "a, b");
  TqvEmailAddressItem from;
  from.SetFullAddress(h.GetDecodedFieldValue("from"));
  EXPECT_EQ(from.Name(), "M\xC3\xBCller, Hans");
  TqvEmailAddressList to;
  to.SetEmailAddresses(h.GetDecodedFieldValue("to"));
  ASSERT_EQ(to.Count(), 3);
  EXPECT_EQ(to.Items(0)->Name(), "A, B");
}

TEST(MailHeader, MailUnfoldingAddsCommasOnlyInAddressFields) {
  struct {
    TqvStringList lines;
    std::string field, value;
  } cases[] = {
      {{"To: A <a@x.org>", "\tB <b@x.org>", ""}, "to", "A <a@x.org>,B <b@x.org>"},
      {{"References: <1@x>", "\t<2@x>", ""}, "references", "<1@x><2@x>"},
      {{"Subject: Hi", " there", ""}, "subject", "Hi there"},
      // a first line with nothing but blanks or control characters before a continuation
      {{"From: \x1a", " a", ""}, "from", "a"},
      {{"From: ", " a", ""}, "from", "a"},
      {{"Cc:\t\t", "\t<c@x.org>", ""}, "cc", "<c@x.org>"},
  };
  for (auto& c : cases) {
    TqvMailHeaderFieldList h;
    h.Parse(0, c.lines);
    EXPECT_EQ(h.GetFieldValue(c.field), c.value) << c.lines.Text();
  }
}

// What we write is read the same by Python's email package, and what it writes we read.
TEST(MailHeader, PythonOracleBothWays) {
  if (!qvtest::HavePython()) GTEST_SKIP() << "no /usr/bin/python3";
  std::string subject = "Re: " + Gruesse + " \xE2\x82\xAC und \xF0\x9F\x98\x80 ";
  for (int i = 0; i < 5; ++i) subject += subject;
  const std::string longAscii = "A plain subject that is quite long and certainly longer than one line of mail";
  TqvStringList lines;
  TqvMailHeaderFieldList h("utf-8", 76, cmNone);
  h.Parse(0, lines);
  h.AddEncodedField("Subject", subject);
  h.AddEncodedField("X-Plain", longAscii);
  h.AddAddressField("From", "\"J\xC3\xBCrgen der Gro\xC3\x9F" "e M\xC3\xBCller, GmbH\" <j@example.com>");
  TqvEmailAddressList to;
  to.SetEmailAddresses("\"A, B\" <a@example.com>, c@example.com, \"" + Gruesse + " an alle, und noch viel mehr Text hier\" <d@example.com>");
  h.AddAddressListField("To", to);
  h.AddField("Content-Disposition", "attachment");
  const std::string fname = Gruesse + " a long file name with 100%41 and l'x and more words.txt";
  h.AddEncodedFieldItem("Content-Disposition", "filename*", fname);
  h.AddField("Content-Type", "text/plain");
  h.AddEncodedFieldItem("Content-Type", "name", Gruesse + ".txt");
  h.AddEndOfHeader();
  for (const auto& l : lines) EXPECT_LE(l.size(), 76u) << l;
  const std::string out = qvtest::RunPython(
      "import sys, email, email.policy\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
      "w = sys.stdout.buffer.write\n"
      "w(str(m['subject']).encode() + b'\\n')\n"
      "w(str(m['x-plain']).encode() + b'\\n')\n"
      "for a in m['from'].addresses + m['to'].addresses: w((a.display_name + '|' + a.addr_spec).encode() + b'\\n')\n"
      "w(m.get_filename().encode() + b'\\n')\n"
      "w(m['content-type'].params['name'].encode() + b'\\n')\n",
      lines.Text());
  const std::string expected = subject + "\n" + longAscii + "\n" + "J\xC3\xBCrgen der Gro\xC3\x9F" "e M\xC3\xBCller, GmbH|j@example.com\n" +
                               "A, B|a@example.com\n|c@example.com\n" + Gruesse +
                               " an alle, und noch viel mehr Text hier|d@example.com\n" + fname + "\n" + Gruesse + ".txt\n";
  EXPECT_EQ(out, expected) << lines.Text();

  // Python's side: its folded encoded words and RFC 2231 parameters.
  const std::string py = qvtest::RunPython(
      "import sys, email.message, email.policy, email.header\n"
      "m = email.message.EmailMessage(policy=email.policy.SMTP)\n"
      "s = sys.stdin.buffer.read().decode()\n"
      "m['Subject'] = s\n"
      "m['To'] = email.headerregistry.Address(display_name='Gr\\u00fc\\u00dfe, Leute', addr_spec='g@example.com')\n"
      "m.set_content('x')\n"
      "m.add_attachment(b'data', maintype='application', subtype='octet-stream', filename=s + '.bin')\n"
      "sys.stdout.buffer.write(m.as_bytes())\n",
      subject);
  TqvStringList src;
  src.SetText(py);
  TqvMailHeaderFieldList r("utf-8");
  r.Parse(0, src);
  EXPECT_EQ(r.GetDecodedFieldValue("subject"), subject);
  EXPECT_EQ(r.GetDecodedFieldValue("to"), "\"Gr\xC3\xBC\xC3\x9F" "e, Leute\" <g@example.com>");
  // the attachment's part header
  int start = 0;
  for (int i = 0; i < src.Count(); ++i)
    if (src[i].rfind("Content-Disposition: attachment", 0) == 0) start = i;
  ASSERT_GT(start, 0);
  r.Parse(start, src);
  const std::string cd = r.GetFieldValue("content-disposition");
  std::string got = r.GetDecodedFieldItem(cd, "filename*");
  if (got.empty()) got = r.GetDecodedFieldItem(cd, "filename");
  EXPECT_EQ(got, subject + ".bin") << cd;
}
