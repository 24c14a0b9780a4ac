// The mail message and its bodies: header order, MIME structure, encodings chosen from the
// bytes that are sent, character-set fall-back, cache behaviour, reading back, and Python's
// email package as the oracle in both directions.

#include "message/qvMailMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "message/PythonOracle.h"
#include "message/qvEncoder.h"
#include "platform/qvSysUtils.h"
#include "util/qvUtils.h"

using namespace qv;

namespace {

// Every line, the last included, gets CR LF, so the result is the byte form a mail reader such as
// Python's parser expects. The call builds the message if its lines are not ready, so it throws
// whatever that build throws.
std::string Source(TqvMailMessage& AMessage) {
  std::string s;
  for (const std::string& l : AMessage.GetMessageSource()) s += l + "\r\n";
  return s;
}

// Reads the header only: the first empty line ends it, and testing for that line first also keeps
// l[0] valid.
std::vector<std::string> HeaderNames(TqvMailMessage& AMessage) {
  std::vector<std::string> names;
  for (const std::string& l : AMessage.GetMessageSource()) {
    if (l.empty()) break;
    // A folded field goes on in lines that start with a blank or tab. Skipping them lists a long
    // field once, under its own name.
    if (l[0] == ' ' || l[0] == '\t') continue;
    names.push_back(l.substr(0, l.find(':')));
  }
  return names;
}

// Compares whole lines, in the header and the body alike. A field that is folded over two lines is
// therefore not found by its unfolded text.
bool HasLine(TqvMailMessage& AMessage, const std::string& ALine) {
  for (const std::string& l : AMessage.GetMessageSource())
    if (l == ALine) return true;
  return false;
}

// The folder of this process's test files, removed when the program ends.
const std::filesystem::path& TempDir() {
  // A function-local static is made on the first call and destroyed at normal program exit, so the
  // folder outlives each single test. The process id in the name keeps test programs running side
  // by side out of each other's files.
  struct TDir {
    std::filesystem::path Path = std::filesystem::temp_directory_path() / ("qv-mail-" + std::to_string(getpid()));
    ~TDir() {
      // The overload with an error code does not throw on a file system error. An exception
      // leaving this destructor would end the program.
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
  };
  static TDir dir;
  return dir.Path;
}

std::string TempFile(const std::string& AName, const std::string& AContent) {
  std::filesystem::path p = TempDir();
  // Does nothing when the folder exists already, so each call may ask for it. A second file of the
  // same name replaces the first.
  std::filesystem::create_directories(p);
  p /= AName;
  // Binary mode keeps CR LF and control bytes exactly as given. The stream is a temporary that
  // closes at the end of this statement, so the bytes are in the file before its path is returned.
  std::ofstream(p, std::ios::binary) << AContent;
  return p.string();
}

// A stream over fixed bytes, supplied through OnLoadAttachment.
void SupplyBytes(TqvMailMessage& AMessage, const std::string& ABytes) {
  // The bytes are captured by value because the handler stays with the message after this function
  // returns. Each call makes a fresh stream, so the message can be built more than once.
  AMessage.SetOnLoadAttachment(
      [ABytes](TqvObject*, TqvMessageBody*, std::string&, std::unique_ptr<TqvStream>& AStream, bool& AHandled) {
        auto s = std::make_unique<TqvMemoryStream>();
        s->WriteString(ABytes);
        // Writing leaves the position behind the last byte. Without going back to 0 a reader would
        // find nothing left to read.
        s->SetPosition(0);
        AStream = std::move(s);
        AHandled = true;
      });
}

}  // namespace

TEST(MailMessage, PlainLetterHeaderInOrder) {
  TqvMailMessage m;
  // The fields below are set in another order than the one expected in the header, Message-ID last
  // but written first. The order therefore comes from the message and not from the calls.
  m.BuildMessage("Dear Bob,\r\nsee you.");
  m.From().SetFullAddress("Alice <alice@example.test>");
  m.ToList().Add("bob@example.test");
  m.SetSubject("ABC Company: New Catalog");
  m.SetMessageID("<1@example.test>");
  EXPECT_EQ(m.Bodies().Count(), 1);
  EXPECT_EQ(m.ContentType(), "text/plain");
  EXPECT_EQ(HeaderNames(m), (std::vector<std::string>{"Message-ID", "From", "To", "Subject", "Date", "MIME-Version",
                                                      "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_TRUE(HasLine(m, "Content-Type: text/plain; charset=\"iso-8859-1\""));
  EXPECT_TRUE(HasLine(m, "Content-Transfer-Encoding: 7bit"));
  EXPECT_TRUE(HasLine(m, "Subject: ABC Company: New Catalog"));
  const TqvStringList& src = m.GetMessageSource();
  // The text is split at its CR LF, and the last source line is the last text line: no empty line
  // is added behind the body.
  EXPECT_EQ(src[src.Count() - 2], "Dear Bob,");
  EXPECT_EQ(src.Last(), "see you.");
}

TEST(MailMessage, TransferEncodingFollowsTheText) {
  // The 100 letters are plain ASCII but form one long line, so line length counts as well as the
  // bytes. A single tab is enough for base64, and so is a text made up of nothing but umlauts,
  // where each character would need an escape in quoted-printable.
  struct Case {
    std::string text;
    const char* cte;
  } cases[] = {{"short ascii", "7bit"},
               {std::string(100, 'a'), "quoted-printable"},
               {"tab\there", "base64"},
               {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6", "base64"}};
  for (const Case& c : cases) {
    TqvMailMessage m;
    m.BuildMessage(c.text);
    EXPECT_TRUE(HasLine(m, std::string("Content-Transfer-Encoding: ") + c.cte)) << c.text << "\n" << Source(m);
  }
}

TEST(MailMessage, AlternativeAndEmptyMessages) {
  TqvMailMessage m;
  m.BuildMessage("plain", "<p>html</p>");
  EXPECT_EQ(m.ContentType(), "multipart/alternative");
  EXPECT_EQ(m.Bodies().Count(), 2);
  // The condition is there to build the source before Boundary() is read. A conditional expression
  // evaluates its condition first, so the boundary belongs to the lines examined below.
  const std::string b = m.GetMessageSource().Count() > 0 ? m.Boundary() : "";
  // 128 random bits after the fixed prefix.
  ASSERT_EQ(b.size(), 6u + 32u);
  EXPECT_EQ(b.substr(0, 6), "Mark=_");
  EXPECT_TRUE(HasLine(m, "This is a multi-part message in MIME format."));
  EXPECT_TRUE(HasLine(m, "--" + b));
  // The delimiter that closes a multipart carries two more hyphens at its end, and nothing may
  // follow it here.
  EXPECT_EQ(m.GetMessageSource().Last(), "--" + b + "--");
  m.SetSubject("changed");  // a change rebuilds with a new boundary
  m.GetMessageSource();
  EXPECT_NE(m.Boundary(), b);

  TqvMailMessage e;
  // An empty text adds no body and leaves the message's own type empty. The written header still
  // names the default text type and 7bit, so a reader gets a complete message.
  e.BuildMessage("");
  EXPECT_EQ(e.Bodies().Count(), 0);
  EXPECT_EQ(e.ContentType(), "");
  EXPECT_TRUE(HasLine(e, "Content-Type: text/plain; charset=\"iso-8859-1\""));
  EXPECT_TRUE(HasLine(e, "Content-Transfer-Encoding: 7bit"));
}

TEST(MailMessage, PriorityUUencodeAndCharSetSwitches) {
  TqvMailMessage m;
  m.BuildMessage("x");
  // High priority is written as two fields. Going back to normal has to take them out of the
  // source again, which also shows that the change discards lines built before.
  m.SetPriority(mpHigh);
  EXPECT_TRUE(HasLine(m, "Importance: High"));
  EXPECT_TRUE(HasLine(m, "X-Priority: 1"));
  m.SetPriority(mpNormal);
  EXPECT_FALSE(HasLine(m, "Importance: High"));
  // In uuencode format the message is no MIME message, so the fields that would declare one must
  // be absent from its header.
  m.SetMessageFormat(mfUUencode);
  auto names = HeaderNames(m);
  EXPECT_EQ(std::count(names.begin(), names.end(), "MIME-Version"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Type"), 0);
  // Setting the character set does more than store a name: it is put in lower case, and for this
  // one the encoding becomes 8bit and ESC is allowed, as ISO-2022-JP switches between its
  // alphabets with escape sequences.
  m.SetCharSet("ISO-2022-JP");
  EXPECT_EQ(m.CharSet(), "iso-2022-jp");
  EXPECT_EQ(m.Encoding(), cm8Bit);
  EXPECT_TRUE(m.AllowESC());
  int changes = 0;
  // Attached only now, so the counter holds no notifications from the settings above and exactly
  // one from the call below.
  m.SetOnChanged([&](TqvObject*) { ++changes; });
  m.EndUpdate();  // unmatched: counter stays 0 and OnChanged still fires
  EXPECT_EQ(changes, 1);
}

TEST(MailMessage, TextTheCharSetCannotCarryGoesOutInUtf8) {
  TqvMailMessage m;
  m.BuildMessage("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");  // Cyrillic "Privet"
  m.SetSubject("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
  // Storing text that iso-8859-1 has no letters for leaves the property as it is. The switch to
  // utf-8 shows in the written source, for the body and the subject separately.
  EXPECT_EQ(m.CharSet(), "iso-8859-1");
  const std::string src = Source(m);
  EXPECT_NE(src.find("charset=\"utf-8\""), std::string::npos) << src;
  EXPECT_NE(src.find("=?utf-8?"), std::string::npos) << src;
  // A question mark in the body would be the sign of letters lost in conversion. The search starts
  // at the empty line after the header, because the encoded subject has question marks of its own.
  EXPECT_EQ(src.find('?', src.find("\r\n\r\n")), std::string::npos) << src;
  const std::string py = qvtest::RunPython(
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
      "print(m['subject'])\n"
      "print(m.get_content().strip())\n",
      src);
  // Subject and text are the same word, so Python prints it twice, one line each. This shows that
  // the declared character set fits the bytes in both places.
  EXPECT_EQ(py, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n");
}

TEST(MailMessage, AttachmentEncodingIsChosenFromTheBytesSent) {
  TqvMailMessage m;
  const std::string missing = "/nonexistent/qv-late.bin";
  // The file need not exist when the message is composed. Its encoding stays cmNone, meaning
  // undecided, until the bytes are read for sending.
  m.BuildMessage("see attachment", {}, {missing});
  auto* att = dynamic_cast<TqvAttachmentBody*>(m.Bodies()[1]);
  ASSERT_NE(att, nullptr);
  EXPECT_EQ(att->Encoding(), cmNone);
  // Without a stream the missing file is an error, and no half-built source is kept.
  EXPECT_ANY_THROW(m.GetMessageSource());
  std::string binary("\x00\x01\x02\xff\xfe binary\r\n\x1b", 14);
  SupplyBytes(m, binary);
  const std::string src = Source(m);
  EXPECT_NE(src.find("Content-Transfer-Encoding: base64"), std::string::npos) << src;
  // The text part is written as 7bit too, so looking for 7bit alone would prove nothing. The
  // pattern joins it to the attachment's disposition line and so looks at the attachment's label
  // alone.
  EXPECT_EQ(src.find("Content-Transfer-Encoding: 7bit\r\nContent-Disposition: attachment"), std::string::npos) << src;
  const std::string py = qvtest::RunPython(
      "import sys, email\n"
      "m = email.message_from_binary_file(sys.stdin.buffer)\n"
      "for p in m.walk():\n"
      "    if p.get_filename(): print(p.get_filename(), p.get_payload(decode=True).hex())\n",
      src);
  // Taken as unsigned bytes, so that 0xff prints as "ff" and not as a sign-extended negative
  // number. The result has the form of Python's hex(): two lower-case digits for each byte.
  TqvByteArray b(binary.begin(), binary.end());
  std::string hex;
  for (uint8_t c : b) hex += Format("%02x", c);
  EXPECT_EQ(py, "qv-late.bin " + hex + "\n");
}

TEST(MailMessage, AttachmentFileThatChangedIsEncodedForItsNewBytes) {
  // At this point the content is short ASCII lines, which would go out as 7bit. An encoding
  // settled when the file was attached would be wrong for the bytes written to it later.
  const std::string file = TempFile("changing.dat", "plain text\r\n");
  TqvMailMessage m;
  m.BuildMessage("x", {}, {file});
  EXPECT_EQ(m.Bodies()[1]->Encoding(), cmNone);
  // The length is passed because the new content starts with a NUL, where a C string would end: 3
  // control or 8-bit bytes and 11 characters of text make 14.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x00\x80\x81 now binary", 14);
  const std::string src = Source(m);
  EXPECT_NE(src.find("Content-Transfer-Encoding: base64"), std::string::npos) << src;
}

TEST(MailMessage, AttachmentHeaderForms) {
  const std::string file = TempFile("notes.txt", "plain ascii\r\nshort lines\r\n");
  TqvMailMessage m;
  m.BuildMessage("text", {}, {file});
  // With this on, the extended forms "name*=" and "filename*=" are written beside the plain quoted
  // ones, even for an ASCII name. A reader that knows only the old form still finds the file name.
  m.SetUseHeaderEncodingExtensions(true);
  const std::string src = Source(m);
  EXPECT_NE(src.find("name=\"notes.txt\""), std::string::npos) << src;
  EXPECT_NE(src.find("name*="), std::string::npos) << src;
  EXPECT_NE(src.find("filename=\"notes.txt\""), std::string::npos) << src;
  EXPECT_NE(src.find("filename*="), std::string::npos) << src;
  EXPECT_NE(src.find("Content-Transfer-Encoding: 7bit"), std::string::npos);

  TqvMailMessage i;
  // Only a name is given and no file is opened. The media type comes from the extension, with its
  // case kept, and base64 is settled from the start, unlike the cmNone of a plain attachment.
  TqvImageBody* img = i.Bodies().AddImage("pic.GIF");
  EXPECT_EQ(img->ContentType(), "image/GIF");
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // "@" is left open.
  EXPECT_EQ(img->ContentID().rfind("pic.GIF@", 0), 0u);
  EXPECT_EQ(img->Encoding(), cmBase64);
}

TEST(MailMessage, PythonReadsWhatWeBuild) {
  // Both contents hold NUL bytes, hence the explicit lengths: 8 + 3 = 11 here and 10 for the
  // picture. The accented letters in the name require encoding in the header.
  const std::string file = TempFile("report \xc3\xa9t\xc3\xa9.pdf", std::string("%PDF-1.4\x00\x01\x02", 11));
  const std::string pic = TempFile("logo.png", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10));
  TqvMailMessage m;
  // The picture's path appears in the HTML and in the list of images. The build replaces it in the
  // HTML with "cid:" and the image's Content-ID, so that the reader finds the part inside the
  // message.
  m.BuildMessage("Hello Bob", "<p>Hello <img src=\"" + pic + "\"></p>", {file}, {pic});
  m.From().SetFullAddress("Alice <alice@example.test>");
  m.ToList().Add("bob@example.test");
  m.SetSubject("Report");
  const std::string py = qvtest::RunPython(
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
      "print(m.get_content_type(), len(m.defects))\n"
      "for p in m.walk():\n"
      "    if p.is_multipart(): print('multi', p.get_content_type()); continue\n"
      "    d = p.get_payload(decode=True)\n"
      "    print(p.get_content_type(), p.get_filename(), p.get_content_charset(), d.hex() if p.get_filename() else d.decode(p.get_content_charset() or 'ascii').strip(), len(p.defects))\n",
      Source(m));
  // The tree is mixed, then related, then alternative. Body 0 of the message is thus the related
  // part, and inside it body 0 holds the two texts and body 1 the image, whose generated
  // Content-ID is needed for the comparison.
  auto* related = dynamic_cast<TqvMultipartBody*>(m.Bodies()[0]);
  ASSERT_NE(related, nullptr);
  auto* img = dynamic_cast<TqvImageBody*>(related->PartMessage().Bodies()[1]);
  ASSERT_NE(img, nullptr);
  // Python walks depth first, so the containers come out from the outside in, before their
  // contents. The numbers at the line ends are counts of parsing defects and must be 0. Files
  // print as hex, so that each byte counts.
  EXPECT_EQ(py, "multipart/mixed 0\n"
                "multi multipart/mixed\n"
                "multi multipart/related\n"
                "multi multipart/alternative\n"
                "text/plain None iso-8859-1 Hello Bob 0\n"
                "text/html None iso-8859-1 <p>Hello <img src=\"cid:" +
                    img->ContentID() +
                    "\"></p> 0\n"
                    "image/png logo.png None 89504e470d0a1a0a0000 0\n"
                    "application/octet-stream report \xc3\xa9t\xc3\xa9.pdf None 255044462d312e34000102 0\n")
      << Source(m);
}

TEST(MailMessage, WeReadWhatPythonBuilds) {
  // Python wraps the message twice: the HTML version turns the text into multipart/alternative,
  // and the attachment puts that into multipart/mixed. The plain text is therefore a nested body,
  // not one of the message's own.
  const std::string src = qvtest::RunPython(
      "import sys\n"
      "from email.message import EmailMessage\n"
      "m = EmailMessage()\n"
      "m['From'] = 'Alice <alice@example.test>'\n"
      "m['To'] = 'bob@example.test, Carol <carol@example.test>'\n"
      "m['Subject'] = 'Gr\\u00fc\\u00dfe'\n"
      "m.set_content('Hallo Bob\\nzweite Zeile\\n', charset='iso-8859-1')\n"
      "m.add_alternative('<p>Hallo</p>', subtype='html')\n"
      "m.add_attachment(bytes(range(256)), maintype='application', subtype='octet-stream', filename='../../etc/passwd')\n"
      "sys.stdout.buffer.write(m.as_bytes(policy=m.policy.clone(linesep='\\r\\n')))\n");
  TqvStringList lines;
  AddTextStr(lines, src, false);
  TqvMailMessage m;
  std::string savedName;
  std::string savedBytes;
  // Handlers must be in place before LoadFromLines, which saves attachments while it reads. The
  // name arrives here already cut to its base name. The memory stream takes the data, so no file
  // is written.
  m.SetOnSaveAttachment([&](TqvObject*, TqvMessageBody*, std::string& AName, std::unique_ptr<TqvStream>& AStream,
                            bool&) {
    savedName = AName;
    AStream = std::make_unique<TqvMemoryStream>();
  });
  m.SetOnAttachmentSaved([&](TqvObject*, TqvMessageBody*, const std::string&, TqvStream& AData) {
    // The stream comes back after it was written to. Rewinding makes ReadBytes return the data
    // from its first byte.
    AData.SetPosition(0);
    TqvByteArray b = AData.ReadBytes();
    savedBytes.assign(b.begin(), b.end());
  });
  m.LoadFromLines(lines);
  // The literal is split because "e" is a hexadecimal digit and would otherwise become part of the
  // escape before it.
  EXPECT_EQ(m.Subject(), "Gr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(m.ToList().Count(), 2);
  EXPECT_EQ(m.ContentType(), "multipart/mixed");
  // The file name from the message is only a base name; the raw one stays beside it.
  EXPECT_EQ(savedName, "passwd");
  EXPECT_EQ(savedBytes.size(), 256u);
  TqvAttachmentBody* att = nullptr;
  TqvTextBody* text = nullptr;
  // A std::function, because a lambda needs a name to call itself by. It goes into each nested
  // multipart, and a later match replaces an earlier one.
  std::function<void(TqvMessageBodies&)> walk = [&](TqvMessageBodies& ABodies) {
    for (int i = 0; i < ABodies.Count(); ++i) {
      if (auto* mp = dynamic_cast<TqvMultipartBody*>(ABodies[i])) walk(mp->PartMessage().Bodies());
      if (auto* a = dynamic_cast<TqvAttachmentBody*>(ABodies[i])) att = a;
      // The HTML version may be a text body too, so the class alone does not tell them apart and
      // the media type has to.
      if (auto* t = dynamic_cast<TqvTextBody*>(ABodies[i]); t && t->ContentType() == "text/plain") text = t;
    }
  };
  walk(m.Bodies());
  ASSERT_NE(att, nullptr);
  EXPECT_EQ(att->RawFileName(), "../../etc/passwd");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Strings().Lines(), (std::vector<std::string>{"Hallo Bob", "zweite Zeile"}));
}

TEST(MailMessage, ReadingStopsAtTheNestingLimit) {
  std::string src = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  // Eight levels more than the reader accepts, so the input is certain to pass the limit.
  const int depth = TqvMailMessage::MaxNestingLevel + 8;
  // Part i is delimited by "b" and its number, and declares a multipart with the next number as
  // its boundary. Each round thus opens one level inside the one before.
  for (int i = 0; i < depth; ++i)
    src += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) +
           "\"\r\n\r\n";
  src += "--b" + std::to_string(depth) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n--b" + std::to_string(depth) +
         "--\r\n";
  // The levels are closed from the inside out. The input is well formed, so depth is the one
  // reason for the reader to stop.
  for (int i = depth - 1; i >= 0; --i) src += "--b" + std::to_string(i) + "--\r\n";
  TqvStringList lines;
  AddTextStr(lines, src, false);
  TqvMailMessage m;
  m.LoadFromLines(lines);
  int levels = 0;
  // Follows the first body down for as long as it is a multipart. Each step is one level that the
  // reader really built.
  TqvMessageBodies* b = &m.Bodies();
  while (b->Count() > 0) {
    auto* mp = dynamic_cast<TqvMultipartBody*>((*b)[0]);
    if (!mp) break;
    ++levels;
    b = &mp->PartMessage().Bodies();
  }
  EXPECT_LE(levels, TqvMailMessage::MaxNestingLevel);
  // Without this a reader that builds no nested parts would pass the upper limit as well.
  EXPECT_GT(levels, 0);
}

TEST(MailMessage, SafeFileNames) {
  // Both kinds of slash separate folders, and only the part behind the last one stays. Control
  // characters and DEL are dropped. A result that is empty or only dots becomes "_". Characters
  // such as ":" and "?" are kept here.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"../../etc/passwd", "passwd"}, {"C:\\Windows\\x.exe", "x.exe"}, {"..", "_"},
               {".", "_"},                    {"a\x01" "b\x7f.txt", "ab.txt"},   {"dir/", "_"},
               {"plain.txt", "plain.txt"},      {"a:b?.txt", "a:b?.txt"}};
  for (const Case& c : cases) EXPECT_EQ(detail::SafeAttachmentFileName(c.in), c.out) << c.in;
  // The stricter function puts "_" for each special character and drops the dot at the end:
  // "a:b?c*." becomes "a_b_c_". An empty name becomes "_", so there is a usable name in either
  // case.
  EXPECT_EQ(detail::SanitizeFileName("a:b?c*."), "a_b_c_");
  EXPECT_EQ(detail::SanitizeFileName(""), "_");
}

TEST(MailMessage, EmptyMultipartKeepsOnePartAndReadsBackTheSame) {
  TqvMailMessage m;
  m.BuildMessage("", {}, {}, {});
  m.SetContentType("multipart/mixed");
  // A copy, since later changes to the message may empty the list that GetMessageSource returns.
  const TqvStringList first = m.GetMessageSource();
  const std::string b = m.Boundary();
  // Four lines from the end: the opening delimiter, the empty line that ends the part's empty
  // header, one empty line as content and the closing delimiter. A multipart needs at least one
  // part to be valid.
  std::vector<std::string> body(first.Lines().end() - 4, first.Lines().end());
  EXPECT_EQ(body, (std::vector<std::string>{"--" + b, "", "", "--" + b + "--"}));
  TqvMailMessage again;
  again.LoadFromLines(first);
  // The empty part is not turned into a body on reading, but the multipart type is kept. Writing
  // therefore puts the placeholder part back, and the message does not grow.
  EXPECT_EQ(again.Bodies().Count(), 0);
  EXPECT_TRUE(again.IsMultipart());
  const TqvStringList second = again.GetMessageSource();
  // Counting the lines leaves the boundary text out of the comparison, as a build may choose a new
  // one.
  EXPECT_EQ(second.Count(), first.Count());
}

TEST(MailMessage, FileNamesReadFromPartsKeepOrReplaceSpecials) {
  const std::string src =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a:b?.txt\"\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"c:d?.txt\"\r\n\r\ny\r\n"
      "--b--\r\n";
  TqvStringList lines;
  AddTextStr(lines, src, false);
  TqvMailMessage m;
  m.LoadFromLines(lines);
  ASSERT_EQ(m.Bodies().Count(), 2);
  // A name from Content-Disposition keeps its ":" and "?". One that is found only in the "name"
  // parameter of Content-Type gets "_" for each of them, as the second part shows.
  EXPECT_EQ(dynamic_cast<TqvAttachmentBody*>(m.Bodies()[0])->FileName(), "a:b?.txt");
  EXPECT_EQ(dynamic_cast<TqvAttachmentBody*>(m.Bodies()[1])->FileName(), "c_d_.txt");
}

TEST(MailMessage, EmbeddedMessageIsNamedAfterItsSubject) {
  const std::string src =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: a@x\r\nSubject: Re: plans/2024?\r\n\r\nbody\r\n"
      "--b--\r\n";
  TqvStringList lines;
  AddTextStr(lines, src, false);
  TqvMailMessage m;
  std::string saved;
  // Records the proposed name and supplies no stream. An embedded message has no file name, so one
  // is made from its subject: in "Re: plans/2024?" the colon, slash and question mark become "_",
  // blanks stay, and ".eml" is added.
  m.SetOnSaveAttachment([&](TqvObject*, TqvMessageBody*, std::string& AName, std::unique_ptr<TqvStream>&, bool&) {
    saved = AName;
  });
  m.LoadFromLines(lines);
  EXPECT_EQ(saved, "Re_ plans_2024_.eml");
}

namespace {
// The lines of the first text body, looked for through nested multiparts.
std::vector<std::string> FirstTextLines(TqvMessageBodies& ABodies) {
  // Goes through the bodies in order and depth first, so a text inside an earlier multipart comes
  // before a later text beside it.
  for (int i = 0; i < ABodies.Count(); ++i) {
    if (auto* t = dynamic_cast<TqvTextBody*>(ABodies[i])) return t->Strings().Lines();
    if (auto* mp = dynamic_cast<TqvMultipartBody*>(ABodies[i])) {
      std::vector<std::string> inner = FirstTextLines(mp->PartMessage().Bodies());
      // An empty result means that nothing was found there, and the search goes on with the next
      // body. A nested text without lines looks the same and is passed over.
      if (!inner.empty()) return inner;
    }
  }
  return {};
}
}  // namespace

TEST(MailMessage, EmptyLinesAtTheEndOfATextSurviveReadingAndWriting) {
  const std::string multi = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n";
  // A line break ends a line and does not open another: "x", break, break gives "x" and one empty
  // line. Before a delimiter the last break belongs to the delimiter, so the multipart needs one
  // break more for the same lines. The base64 text decodes to "x " and four breaks, hence three
  // empty lines.
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> lines;
  } cases[] = {
      {"7bit", "Content-Type: text/plain\r\n\r\nx\r\n\r\n", {"x", ""}},
      {"7bit, blank lines between", "Content-Type: text/plain\r\n\r\nx\r\n\r\n\r\ny\r\n\r\n\r\n", {"x", "", "", "y", "", ""}},
      {"base64", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\neCANCg0KDQoNCg==\r\n", {"x ", "", "", ""}},
      {"quoted-printable", "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nq=\r\nr\r\n\r\n", {"qr", ""}},
      {"multipart 7bit", multi + "Content-Type: text/plain\r\n\r\nx\r\n\r\n\r\n--b--\r\n", {"x", ""}},
      {"multipart base64",
       multi + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\neCANCg0KDQoNCg==\r\n--b--\r\n",
       {"x ", "", "", ""}},
      // Found by fuzzing (shortened): odd header lines, then a text between runs of empty lines.
      {"fuzz input", "C/oeF[rom: b\t\n@S!multlt\n\n\n\n@S!multlt\n\n\n\n\n", {"", "", "@S!multlt", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    TqvStringList lines;
    AddTextStr(lines, c.source, false);
    TqvMailMessage m;
    m.LoadFromLines(lines);
    EXPECT_EQ(FirstTextLines(m.Bodies()), c.lines) << c.name;
    // A copy, because it is replaced in each cycle below by what the next message writes.
    TqvStringList written = m.GetMessageSource();
    // Each cycle reads what the one before wrote. A line lost or added on each copy would add up,
    // and the cycle number in the output tells when it began.
    for (int cycle = 0; cycle < 3; ++cycle) {
      TqvMailMessage again;
      again.LoadFromLines(written);
      EXPECT_EQ(FirstTextLines(again.Bodies()), c.lines) << c.name << ", cycle " << cycle << "\n" << written.Text();
      written = again.GetMessageSource();
    }
    // Python sees the same text: the lines, each ended by a line break.
    std::string expected;
    // A break after each line, the last included. Joining the lines with breaks between them would
    // lose the last empty line.
    for (const std::string& l : c.lines) expected += l + "\n";
    std::string src;
    for (const std::string& l : written) src += l + "\r\n";
    const std::string py = qvtest::RunPython(
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
        "p = next(p for p in m.walk() if p.get_content_maintype() == 'text')\n"
        "sys.stdout.write(p.get_content().replace('\\r\\n', '\\n'))\n",
        src);
    EXPECT_EQ(py, expected) << c.name << "\n" << src;
  }
}

TEST(MailMessage, UUencodedBlocksAreLinesOfTheTextNotOfItsEncoding) {
  // "hello world\n" uuencoded; its second line holds "=", which quoted-printable writes "=3D".
  const std::string block = "begin 644 file.txt\r\n,:&5L;&\\@=V]R;&0*\r\n`\r\nend\r\n";
  const std::string qpBlock = "begin 644 file.txt\r\n,:&5L;&\\@=3DV]R;&0*\r\n`\r\nend\r\n";
  struct Case {
    const char* Name;
    std::string Source;
    int Attachments;
    std::string Text;  // the first text body's text
  } cases[] = {
      {"plain text", "Subject: s\r\n\r\nsee\r\n" + block + "bye\r\n", 1, "see"},
      {"MIME, 7bit", "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nsee\r\n" + block, 1, "see"},
      // A soft line break puts "begin" at the start of an encoded line, in the middle of a text line.
      {"quoted-printable, soft break",
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nsee=FF=\r\nbegin 644 file.txt\r\nbye\r\n", 0,
       "see\xc3\xbf" "begin 644 file.txt\r\nbye"},
      // A block written in quoted-printable is decoded as text, never read with its escapes.
      {"quoted-printable block", "MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nsee\r\n" + qpBlock,
       0, "see\r\n" + block.substr(0, block.size() - 2)},
  };
  // Puts CR LF between the lines and none after the last. That is why the expected text of the
  // last case has the final two characters of the block cut off.
  auto Joined = [](const TqvStringList& ALines) {
    std::string r;
    for (int i = 0; i < ALines.Count(); ++i) r += (i ? "\r\n" : "") + ALines[i];
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string saved;
    // Used for the first reading and for the second one. The handlers fill "saved" by reference,
    // so it is declared outside, once for each case.
    auto load = [&saved](TqvMailMessage& AMessage, const TqvStringList& ALines) {
      AMessage.SetOnSaveAttachment(
          [](TqvObject*, TqvMessageBody*, std::string&, std::unique_ptr<TqvStream>& AStream, bool&) {
            AStream = std::make_unique<TqvMemoryStream>();
          });
      AMessage.SetOnAttachmentSaved([&saved](TqvObject*, TqvMessageBody*, const std::string&, TqvStream& AData) {
        AData.SetPosition(0);
        TqvByteArray b = AData.ReadBytes();
        saved.assign(b.begin(), b.end());
      });
      AMessage.LoadFromLines(ALines);
    };
    TqvStringList lines;
    AddTextStr(lines, c.Source, false);
    TqvMailMessage m;
    load(m, lines);
    int attachments = 0;
    TqvTextBody* text = nullptr;
    // Looks at the top level only, where a uuencoded block in a text becomes a body beside it. In
    // the first case the text behind the block may be a body of its own, so the first text is the
    // one kept.
    for (int i = 0; i < m.Bodies().Count(); ++i) {
      if (dynamic_cast<TqvAttachmentBody*>(m.Bodies()[i])) ++attachments;
      if (auto* t = dynamic_cast<TqvTextBody*>(m.Bodies()[i]); t && !text) text = t;
    }
    EXPECT_EQ(attachments, c.Attachments);
    if (c.Attachments) {
      EXPECT_EQ(saved, "hello world\n");
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Joined(text->Strings()), c.Text);
    // Cases with an attachment end here. The rest is about texts that merely look like a block and
    // must stay text.
    if (c.Attachments) continue;
    // Written again (quoted-printable for the 8-bit text) and read back: still one text.
    TqvMailMessage again;
    load(again, m.GetMessageSource());
    // One body shows that the "begin" line, now written by the message itself, was not taken for
    // the start of an attachment on the second reading.
    ASSERT_EQ(again.Bodies().Count(), 1) << m.GetMessageSource().Text();
    auto* back = dynamic_cast<TqvTextBody*>(again.Bodies()[0]);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Joined(back->Strings()), c.Text);
  }
}

TEST(MailMessage, OnlyCharSetNamesFromAMessageAreWrittenBack) {
  // A value that is no plain name, for example one with blanks, a semicolon or the marks of an
  // encoded word, is replaced by utf-8. A proper name is written as received, with its case kept.
  struct Case {
    const char* param;  // the charset parameter as received
    const char* written;
  } cases[] = {
      // Found by fuzzing: a line break lost before the next field makes it part of the name.
      {"utf-8 Content-Transfer-Encoding: quoted-printable", "utf-8"},
      {"\"iso-8859-1?Q?x?= =?utf-8\"", "utf-8"},
      {"\"a;b\"", "utf-8"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"windows-1252", "windows-1252"},
  };
  for (const Case& c : cases) {
    // The subject is always received in utf-8, so the name found in the written subject comes from
    // the Content-Type field. Its letters exist in each of the character sets expected here.
    const std::string src = std::string("MIME-Version: 1.0\r\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n") +
                            "Content-Type: text/plain; charset=" + c.param + "\r\n\r\nhello\r\n";
    TqvStringList lines;
    AddTextStr(lines, src, false);
    TqvMailMessage m;
    m.LoadFromLines(lines);
    const std::string out = Source(m);
    const std::string cs = c.written;
    // The name goes into two places with their own syntax, an encoded word in the subject and a
    // quoted parameter. A stray "?" or quote would break one of them.
    EXPECT_NE(out.find("Subject: =?" + cs + "?"), std::string::npos) << c.param << "\n" << out;
    EXPECT_NE(out.find("charset=\"" + cs + "\""), std::string::npos) << c.param << "\n" << out;
    const std::string py = qvtest::RunPython(
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
        "print(m['Subject'], m.get_content_charset(), m.get_content().strip(), len(m.defects), len(m['Subject'].defects))\n",
        out);
    // Python gives the character set in lower case, hence LowerCase. The two zeros are the defects
    // of the message and of its subject.
    EXPECT_EQ(py, "Gr\xc3\xbc\xc3\x9f" "e " + LowerCase(cs) + " hello 0 0\n") << c.param << "\n" << out;
  }
}

TEST(MailMessage, MultipartTypeWithoutReadableBoundaryIsReadAsText) {
  // The first line break is the empty line that ends the header before it. The sources below
  // therefore stop right after their last field.
  const std::string parts = "\r\n--outer\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--outer--\r\n";
  struct Case {
    const char* name;
    std::string source;
  } cases[] = {
      // Found by fuzzing: a quote inside the media type hides the boundary parameter.
      {"quote in the type", "MIME-Version: 1.0\r\nContent-Type: multipart/altern$$$\"$$$$ative; boundary=outer\r\n" + parts},
      {"no boundary", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n" + parts},
      // Found by fuzzing: a blank inside the type, which then seems to hold a boundary.
      {"blank in the type", "MIME-Version: 1.0\r\nContent-Type: multipart/. boundary=outer\r\n" + parts},
      {"nested part", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=top\r\n\r\n--top\r\n"
                      "Content-Type: multipart/relat\"ed; boundary=outer\r\n" + parts + "--top--\r\n"},
  };
  for (const Case& c : cases) {
    TqvStringList lines;
    AddTextStr(lines, c.source, false);
    TqvMailMessage m;
    m.LoadFromLines(lines);
    // The delimiters are not obeyed but kept as text, so the first line of the only body is
    // "--outer". The type is changed to text/plain, because a multipart written without a usable
    // boundary could not be read back.
    ASSERT_EQ(m.Bodies().Count(), 1) << c.name;
    auto* text = dynamic_cast<TqvTextBody*>(m.Bodies()[0]);
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_EQ(text->ContentType(), "text/plain") << c.name;
    EXPECT_EQ(text->Strings()[0], "--outer") << c.name;
    // Written and read again, the message stays the same size instead of growing a level.
    TqvStringList written = m.GetMessageSource();
    // The size of the first written copy is the measure. If one reading wrapped the text in a
    // further part, the next copy would have more lines.
    const int size = written.Count();
    for (int cycle = 0; cycle < 3; ++cycle) {
      TqvMailMessage again;
      again.LoadFromLines(written);
      written = again.GetMessageSource();
      EXPECT_EQ(written.Count(), size) << c.name << ", cycle " << cycle << "\n" << written.Text();
    }
    // Python finds no boundary in the input either, and no fault in what is written.
    const std::string script =
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
        "for p in m.walk():\n"
        "    if p.get_content_maintype() == 'multipart' and p.is_multipart(): continue\n"
        "    print(p.get_content_type(), p.is_multipart(), len(p.defects) > 0, p.get_payload(decode=True).decode().splitlines()[0])\n";
    // Searched for and not compared whole, because the type Python prints for such a field is its
    // own matter. What counts is that it sees no multipart, reports a defect and shows the
    // delimiter as text.
    EXPECT_NE(qvtest::RunPython(script, c.source).find(" False True --outer\n"), std::string::npos) << c.name;
    std::string src;
    for (const std::string& l : written) src += l + "\r\n";
    // In the written message the type, the missing defects and the first line are all fixed. The
    // script skips real containers, so the nested case prints one line as well.
    EXPECT_EQ(qvtest::RunPython(script, src), "text/plain False False --outer\n")
        << c.name << "\n" << src;
  }
}

TEST(MailMessage, ContentTypeThatIsNoMediaTypeIsReadByItsFirstWordOrAsText) {
  // The first word counts if it is a media type, as in "text/html charset=utf-8", and what follows
  // without a ";" is ignored. A first word that is no media type makes the part text/plain.
  struct Case {
    const char* name;
    std::string type;      // the Content-Type field as received
    const char* expected;  // the body's media type as read
    bool attachment;
  } cases[] = {
      // Found by fuzzing: without a ";" the value seems to hold a charset its text is not in,
      // and every copy decoded the text again in the wrong one.
      {"specials and a charset", "t:{an charset=CA", "text/plain", false},
      {"type then a charset", "text/html charset=utf-8", "text/html", false},
      {"type then a name", "application/octet-stream name=a.bin", "application/octet-stream", true},
      {"word", "garbage", "text/plain", false},
  };
  // These are UTF-8 bytes sent as 8bit, and no case declares a valid character set for them. A
  // wrong guess repeated on each copy would make the text longer every time.
  const std::string text = "gr\xc3\xbc\xc3\x9f dich";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type is read once from the message's own header and once from the header of a part, and
    // both must give the same result.
    for (bool inPart : {false, true}) {
      SCOPED_TRACE(inPart ? "in a part" : "the message");
      const std::string field = "Content-Type: " + c.type + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text + "\r\n";
      const std::string src = inPart ? "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
                                           field + "--b--\r\n"
                                     : "MIME-Version: 1.0\r\n" + field;
      TqvStringList lines;
      AddTextStr(lines, src, false);
      TqvMailMessage m;
      m.LoadFromLines(lines);
      ASSERT_EQ(m.Bodies().Count(), 1);
      // A message of one part keeps the type itself, a part in its body.
      auto typeOf = [inPart](TqvMailMessage& AMessage) {
        return inPart ? AMessage.Bodies()[0]->ContentType() : AMessage.ContentType();
      };
      EXPECT_EQ(typeOf(m), c.expected);
      auto* t = dynamic_cast<TqvTextBody*>(m.Bodies()[0]);
      EXPECT_EQ(t == nullptr, c.attachment);
      // An attachment has no text to compare, so the copies are checked for texts only.
      if (!t) continue;
      // The text as first read is the reference, not the bytes that were sent. Whatever the first
      // decoding made of them, later copies must keep it.
      const std::string first = t->Strings().Text();
      TqvStringList written = m.GetMessageSource();
      for (int cycle = 0; cycle < 3; ++cycle) {
        TqvMailMessage again;
        again.LoadFromLines(written);
        ASSERT_EQ(again.Bodies().Count(), 1);
        auto* at = dynamic_cast<TqvTextBody*>(again.Bodies()[0]);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(typeOf(again), c.expected) << "cycle " << cycle;
        EXPECT_EQ(at->Strings().Text(), first) << "cycle " << cycle << "\n" << written.Text();
        written = again.GetMessageSource();
      }
      // Python reads the written type as we do.
      std::string out;
      for (const std::string& l : written) out += l + "\r\n";
      // The first part that is no container is the text itself, in both layouts, so one script
      // serves the whole message and the single part.
      EXPECT_EQ(qvtest::RunPython("import sys, email, email.policy\n"
                                  "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
                                  "print(next(p for p in m.walk() if not p.is_multipart()).get_content_type())\n",
                                  out),
                std::string(c.expected) + "\n")
          << out;
    }
  }
}

namespace {
// Keeps what is written in the order of the calls and changes nothing. The count is used, so NUL
// bytes arrive as well.
class TqvStringSink : public TqvMessageSink {
public:
  void Write(const char* AData, size_t ACount) override { Text.append(AData, ACount); }
  std::string Text;
};

// Makes two builds comparable, since each picks random boundaries. All of them become the same
// mark, so a mix-up between nested boundaries would not show. The text is passed by value and the
// caller's copy stays as it is.
std::string WithSameBoundaries(std::string AText) {
  size_t p = 0;
  while ((p = AText.find("Mark=_", p)) != std::string::npos) {
    // 38 is the prefix of 6 and the 32 random characters. The size test leaves a shorter rest at
    // the end of the text alone.
    if (AText.size() >= p + 38) AText.replace(p, 38, "Mark=_#");
    // The replacement starts with the searched prefix itself. Moving on by its 7 characters keeps
    // the loop from finding it again forever.
    p += 7;
  }
  return AText;
}
}  // namespace

TEST(MessageSink, DataLinesAreReadAsTheLineListReadsThem) {
  // Every input is also written cut at every point, and byte by byte: CR LF cut between two
  // writes stays one line end.
  const std::vector<std::string> inputs = {
      "", "a", "a\r\n", "a\r\nb", "a\rb\nc\r\n", "\r\n\r\n", "\r", "\n", "a\r\r\n", "a\n\rb", "x\r\n\r",
      std::string("nul\0byte\r\n", 10), "line\r\nend\r"};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    TqvStringList lines;
    std::string clean = in;
    // The stream writes a blank for a NUL unless told otherwise, so the list gets its input with
    // the same replacement made beforehand.
    std::replace(clean.begin(), clean.end(), '\0', ' ');
    AddTextStr(lines, clean, false);
    std::string expected;
    for (const std::string& l : lines) expected += l + "\r\n";
    // Both ends are included: at 0 the first write is empty and at the full size the second one
    // is. An empty write must not end or add a line.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      TqvStringSink sink;
      TqvDataLineStream s(sink);
      s.Write(in.data(), static_cast<int64_t>(cut));
      s.Write(in.data() + cut, static_cast<int64_t>(in.size() - cut));
      // Ends a last line that has no line end of its own. Without this call the stream cannot know
      // that no more bytes follow.
      s.Finish();
      EXPECT_EQ(sink.Text, expected) << "cut at " << cut;
    }
    TqvStringSink bytes;
    TqvDataLineStream s(bytes);
    for (char c : in) s.Write(&c, 1);
    s.Finish();
    EXPECT_EQ(bytes.Text, expected);
  }
  // Without the NUL replacement the byte goes on as it is.
  TqvStringSink raw;
  TqvDataLineStream s(raw, false);
  // Three bytes with the NUL in the middle. They come out unchanged, with the CR LF that Finish
  // adds, which makes five.
  s.Write("a\0b", 3);
  s.Finish();
  EXPECT_EQ(raw.Text, std::string("a\0b\r\n", 5));
}

TEST(MessageSink, LineBlockSinkKeepsTheLinesTheListSinkKeeps) {
  // Cut at every point and written byte by byte: a line (or its CR LF) cut between two writes
  // is one line in the block as in the list; an unfinished last line is left out by both.
  const std::vector<std::string> inputs = {"",         "a\r\n",          "a\r\nb\r\n", "\r\n\r\n",  "a\nb\n",
                                           "a\r\r\n", "x\r\ny\r\nopen", "\n",         "a\rb\r\nc\n"};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    TqvStringList expected;
    {
      // The list version is the measure here. The inner block destroys the sink before its list is
      // used.
      TqvLineListSink list(expected);
      list.Write(in.data(), in.size());
    }
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      TqvLineBlock block;
      {
        TqvLineBlockSink sink(block);
        sink.Write(in.data(), cut);
        sink.Write(in.data() + cut, in.size() - cut);
      }
      TqvStringList got;
      block.AssignTo(got);
      // The block is compared as separate lines and as one packed text, since a wrong line
      // position could show in one and not the other.
      EXPECT_EQ(got.Lines(), expected.Lines()) << "cut at " << cut;
      EXPECT_EQ(block.Text(), expected.Text()) << "cut at " << cut;
    }
    TqvLineBlock bytes;
    // Other construction values than the default ones above. The sink still exists when the block
    // is read, so finished lines must be in the block without waiting for the sink to be
    // destroyed.
    TqvLineBlockSink sink(bytes, 64, 4);
    for (char c : in) sink.Write(&c, 1);
    EXPECT_EQ(bytes.Text(), expected.Text());
  }
}

TEST(MailMessage, WrittenMessageIsTheSourceLines) {
  // What the message writes, its packed lines and the string list made from them are one
  // message, also where line ends fall exactly on the 64 KiB edge of a read or write block, a
  // CR LF is cut by that edge, or Base64 lines fill a block.
  const std::string notes = TempFile("stream-notes.txt", "first\nsecond\rthird\r\n.dot\r\n");
  const std::string blob = TempFile("stream-blob.bin", std::string("\x00\x01\x02\xff\r\n", 6));
  // A line of 62 letters and CR LF has 64 bytes, so 1024 lines fill 65536 bytes exactly and a line
  // end falls on each block edge. The text is three blocks long, so there are edges inside it too.
  const std::string lines64 = [] {
    std::string t;
    while (t.size() < 3 * 65536) t += std::string(62, 'q') + "\r\n";
    return t;
  }();
  const std::string atEdge = TempFile("lines-edge.txt", lines64);
  // One byte in front moves everything on by one: CR becomes the last byte of the first block and
  // LF the first of the second, at offsets 65535 and 65536.
  const std::string cutEdge = TempFile("lines-cut.txt", "x" + lines64);
  // One byte less moves the line end before the edge: LF is at offset 65534, and the first letter
  // of the next line is the last byte of the block.
  const std::string pastEdge = TempFile("lines-past.txt", lines64.substr(1));
  // 57 bytes give one Base64 line of 76 characters. 1150 * 3 = 3450 such lines, each 78 bytes with
  // its CR LF, make up well over one output block of 64 KiB.
  const std::string binary = TempFile("lines-base64.bin", std::string(57 * 1150 * 3, '\xfe'));
  const std::string latin = TempFile("lines-qp.txt", [] {
    std::string t;
    for (int i = 0; i < 3000; ++i) t += "caf\xe9 au lait, ligne " + std::to_string(i) + "\r\n";
    return t;
  }());
  // Build composes the message, and the loop then adds the same sender, recipient and subject to
  // each case.
  struct Case {
    const char* Name;
    std::function<void(TqvMailMessage&)> Build;
    const char* Mark = "";  // a text the message shows, so that the case tests what it names
  };
  const std::vector<Case> cases = {
      {"plain", [](TqvMailMessage& m) { m.BuildMessage("Hello\r\n\r\nworld\r\n"); }},
      {"alternative with attachments",
       [&](TqvMailMessage& m) { m.BuildMessage("text", "<b>html</b>", {notes, blob}); }},
      {"related and mixed", [&](TqvMailMessage& m) { m.BuildMessage("t", "<img src=\"pic.png\">", {blob}, {blob}); }},
      {"Base64 attachment", [&](TqvMailMessage& m) { m.BuildMessage("see", "", {binary}); },
       "Content-Transfer-Encoding: base64\r\n"},
      {"quoted-printable attachment",
       [&](TqvMailMessage& m) {
         m.BuildMessage("see", "", {latin});
         m.Bodies()[1]->SetEncoding(cmQuotedPrintable);
       },
       "caf=E9"},
      {"uuencode",
       [&](TqvMailMessage& m) {
         m.BuildMessage("see below", "", {blob, binary});
         m.SetMessageFormat(mfUUencode);
       },
       "\r\nbegin "},
      {"line end at a block edge", [&](TqvMailMessage& m) { m.BuildMessage("t", "", {atEdge, cutEdge, pastEdge}); }},
      {"news with a Lines field",
       [&](TqvMailMessage& m) {
         m.BuildMessage("one\r\ntwo", "", {notes, latin});
         m.NewsGroups().Add("comp.mail");
       },
       "\r\nLines: "},
      {"empty", [](TqvMailMessage& m) { m.BuildMessage(""); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TqvMailMessage m;
    k.Build(m);
    m.From().SetFullAddress("a@example.test");
    m.ToList().Add("b@example.test");
    m.SetSubject("same");
    // Both are references to what the message holds, and they are kept on purpose: the checks
    // further down look at them again after changes, without asking the message anew.
    const TqvLineBlock& block = m.GetMessageLines();
    const TqvStringList& list = m.GetMessageSource();
    EXPECT_NE(block.Text().find(k.Mark), std::string_view::npos);
    EXPECT_EQ(block.Text(), list.Text());
    EXPECT_EQ(block.Count(), list.Count());
    EXPECT_EQ(&block, &m.GetMessageLines());  // built once for both
    TqvStringSink sink;
    m.WriteMessage(sink);
    // Writing to a sink may use boundaries other than those in the kept lines, so they are made
    // equal on both sides first.
    EXPECT_EQ(WithSameBoundaries(sink.Text), WithSameBoundaries(list.Text()));
    // A new identifier reaches both, in place; another change empties both.
    m.SetMessageID("<lines@example.test>");
    // The list is read through the old reference, so the new field was put into the existing lines
    // and not into a new list.
    EXPECT_EQ(list.Strings(0), "Message-ID: <lines@example.test>");
    EXPECT_EQ(m.GetMessageLines().Text(), list.Text());
    // Code that holds one of these references across a change finds it empty and has to call the
    // getter again.
    m.SetSubject("other");
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(block.Count(), 0);
  }
}

TEST(MailMessage, HeaderHookCompletesTheWrittenHeaderOnly) {
  TqvMailMessage m;
  m.BuildMessage("body");
  m.SetSubject("s");
  // A copy and no reference, so that the final comparison would notice a field the hook had added
  // to the kept lines.
  const TqvStringList before = m.GetMessageSource();
  TqvStringSink sink;
  // The hook gets the finished header fields before they are written, and what it adds follows
  // them. The empty line comes after the hook, otherwise the added field would land in the body.
  m.WriteMessage(sink, [](TqvStringList& AHeader) {
    EXPECT_FALSE(AHeader.Last().empty());  // the fields only, without the closing empty line
    AHeader.Add("X-Added: yes");
  });
  const size_t end = sink.Text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // "X-Added: yes" has 12 characters, so the piece starts 12 before the empty line. With the two
  // CR LF behind it that makes 16, and the added field is shown to be the last one.
  EXPECT_EQ(sink.Text.substr(end - 12, 16), "X-Added: yes\r\n\r\n");
  EXPECT_EQ(sink.Text.substr(end + 4), "body\r\n");
  // The cached lines are the message's own, untouched by the hook.
  EXPECT_EQ(&m.GetMessageSource(), &m.GetMessageSource());
  EXPECT_EQ(m.GetMessageSource(), before);
}

TEST(MailMessage, CheckSourceOpensSourcesWithoutEncoding) {
  const std::string file = TempFile("stream-check.bin", std::string(300000, '\x01'));
  TqvMailMessage m;
  m.BuildMessage("text", "", {file});
  int encoded = 0;
  // The handler is called while a body is being encoded. A count of 0 therefore shows that the
  // check opens the file but does no encoding, even with 300000 bytes.
  m.SetOnEncodingProgress([&](TqvObject*, TqvMessageBody*, int64_t, int64_t) { ++encoded; });
  EXPECT_NO_THROW(m.CheckSource());
  EXPECT_EQ(encoded, 0);
  // A file that went away is found before anything is sent.
  TqvMailMessage gone;
  gone.BuildMessage("text", "", {TempDir().string() + "/no-such-file.bin"});
  EXPECT_THROW(gone.CheckSource(), EqvException);
  TqvStringSink sink;
  // Writing without a check before it fails in the same way, with the same exception type, so the
  // check only moves the error to an earlier moment.
  EXPECT_THROW(gone.WriteMessage(sink), EqvException);
  // Nested parts are checked as well (the images of a mixed message are inside a related part).
  TqvMailMessage nested;
  nested.BuildMessage("t", "<p>h</p>", {file}, {TempDir().string() + "/no-such-image.png"});
  // Makes sure that the missing image really lies inside a nested part. If it stood at the top
  // level, the next line would not test the descent.
  ASSERT_NE(dynamic_cast<TqvMultipartBody*>(nested.Bodies()[0]), nullptr);
  EXPECT_THROW(nested.CheckSource(), EqvException);
}

TEST(MailMessage, NewMessageIdKeepsTheEncodedBodies) {
  const std::string file = TempFile("stream-id.bin", std::string(200000, '\x02'));
  TqvMailMessage m;
  m.BuildMessage("text", "<p>html</p>", {file});
  m.SetSubject("ids");
  // A copy of the first build, to compare with after the list itself was changed in place.
  std::vector<std::string> before = m.GetMessageSource().Lines();
  int encoded = 0, changes = 0;
  // Both handlers are set after the first build, so they count only what the new identifiers
  // cause.
  m.SetOnEncodingProgress([&](TqvObject*, TqvMessageBody*, int64_t, int64_t) { ++encoded; });
  m.SetOnChanged([&](TqvObject*) { ++changes; });
  // Set, replaced by a longer one (folded the same way a build folds it), then removed.
  for (const std::string& id : {std::string("<1@example.test>"), "<" + std::string(90, 'x') + "@example.test>",
                                std::string()}) {
    SCOPED_TRACE(id);
    m.SetMessageID(id);
    const std::vector<std::string> now = m.GetMessageSource().Lines();
    // A message built from nothing with the same content is the measure for the lines that were
    // patched in place.
    TqvMailMessage fresh;
    fresh.BuildMessage("text", "<p>html</p>", {file});
    fresh.SetSubject("ids");
    // The date has to be taken over, since a message made at another moment could carry a
    // different one and the headers would differ for that reason alone.
    fresh.SetDate(m.Date());
    fresh.SetMessageID(id);
    EXPECT_EQ(WithSameBoundaries(Source(m)), WithSameBoundaries(Source(fresh)));
    // The lines from the header's end on are those of the first build, boundaries included.
    auto body = [](const std::vector<std::string>& ALines) {
      return std::vector<std::string>(std::find(ALines.begin(), ALines.end(), std::string()), ALines.end());
    };
    EXPECT_EQ(body(now), body(before));
  }
  EXPECT_EQ(encoded, 0);
  // One notification for each of the three identifiers, even though nothing was encoded.
  EXPECT_EQ(changes, 3);
  // With the identifier removed the message is line for line what it was at first, without a
  // leftover from the folded field.
  EXPECT_EQ(m.GetMessageSource().Lines(), before);
  // Any other change still builds everything again.
  m.SetSubject("other");
  m.GetMessageSource();
  // Shows also that the counter works, so the 0 above means that no encoding took place.
  EXPECT_GT(encoded, 0);
}
