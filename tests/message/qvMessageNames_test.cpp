// Names that a message carries: attachment names from local files (any character but "/"),
// written so that mail readers decode them, and display names with control characters,
// encoded exactly once. Python's email package reads what was written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "message/PythonOracle.h"
#include "message/qvMailMessage.h"

using namespace qv;

namespace {

std::string SourceText(TqvMailMessage& AMessage) {
  const TqvStringList& lines = AMessage.GetMessageSource();
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

}  // namespace

TEST(MessageNames, AttachmentNamesFromLocalFilesArriveWhole) {
  if (!qvtest::HavePython()) GTEST_SKIP() << "no /usr/bin/python3";
  const std::filesystem::path dir = qvtest::TempPath("names");
  std::filesystem::create_directories(dir);
  const std::vector<std::string> names = {"Q3 report: final.txt", "a\\b.txt", "r\xC3\xA9sum\xC3\xA9 2026.txt",
                                          "quote \" and tab\there.txt"};
  std::vector<std::string> files;
  for (const std::string& n : names) {
    files.push_back((dir / n).string());
    std::ofstream(files.back(), std::ios::binary) << "content of " << n;
  }
  TqvMailMessage m;
  m.SetCharSet("utf-8");
  m.BuildMessage("see the attachments", {}, files);
  m.From().SetFullAddress("a@x.test");
  m.ToList().Add("b@x.test");
  const std::string src = SourceText(m);
  // No encoded word inside a quoted string.
  EXPECT_EQ(src.find("=\"=?"), std::string::npos) << src;
  const std::string py = qvtest::RunPython(
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
      "for p in m.iter_attachments(): print(p.get_filename())\n",
      src);
  std::string expected;
  for (const std::string& n : names) expected += n + "\n";
  EXPECT_EQ(py, expected) << src;
  // And this library reads the names back.
  TqvMailMessage back;
  TqvStringList lines;
  lines.SetText(src);
  back.LoadFromLines(lines);
  int k = 0;
  for (int i = 0; i < back.Bodies().Count(); ++i)
    if (auto* a = dynamic_cast<TqvAttachmentBody*>(back.Bodies()[i])) {
      ASSERT_LT(k, static_cast<int>(names.size()));
      EXPECT_EQ(a->RawFileName(), names[k++]);
    }
  EXPECT_EQ(k, static_cast<int>(names.size()));
  std::filesystem::remove_all(dir);
}

TEST(MessageNames, DisplayNamesWithControlCharactersAreEncodedOnce) {
  if (!qvtest::HavePython()) GTEST_SKIP() << "no /usr/bin/python3";
  TqvMailMessage m;
  m.BuildMessage("body");
  m.From().SetFullAddress("a@x.test");
  m.From().SetName("Ann\x01Lee");
  m.ToList().Add("b@x.test")->SetName("B\x07ob");
  m.SetSubject("hi");
  const std::string src = SourceText(m);
  EXPECT_EQ(src.find("=3D=3F"), std::string::npos) << src;  // no encoded word encoded again
  const std::string py = qvtest::RunPython(
      "import sys, email\n"
      "from email.header import decode_header, make_header\n"
      "m = email.message_from_binary_file(sys.stdin.buffer)\n"
      "print(repr(str(make_header(decode_header(m['From'])))), repr(str(make_header(decode_header(m['To'])))))\n",
      src);
  EXPECT_EQ(py, "'Ann\\x01Lee <a@x.test>' 'B\\x07ob <b@x.test>'\n") << src;
}
