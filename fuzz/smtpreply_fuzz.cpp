// The line rules of the SMTP client on any server text: reply lines are the same however the
// text arrives in pieces; reply codes, extensions, AUTH methods and SIZE read without fault;
// data lines never carry a CR or LF and are dot-stuffed.

#include <algorithm>
#include <string>
#include <vector>

#include "mail/qvCommandLines.h"
#include "platform/qvStream.h"
#include "platform/qvStringList.h"
#include "qvFuzz.h"
#include "util/qvUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace qv::detail;
  qvfuzz::TInput in(AData, ASize);
  const uint8_t seed = in.Byte();
  const std::string text(in.RestText());

  // Reply text as the command client adds it, one read after another (AddTextStream with
  // continue-last), in one piece and in pieces. (Cuts are moved past a CR: a piece cannot
  // tell a bare CR from the first half of a CR LF.)
  auto add = [](qv::TqvStringList& ALines, std::string_view APiece, bool AContinue) {
    qv::TqvStringStream read{std::string(APiece)};
    return qv::AddTextStream(ALines, read, AContinue) != 0;
  };
  qv::TqvStringList whole;
  add(whole, text, false);
  qv::TqvStringList pieces;
  bool open = false;
  for (std::string_view piece : qvfuzz::TextPiecesNotAfterCr(text, seed)) open = add(pieces, piece, open);
  QV_FUZZ_CHECK_MSG(pieces == whole, qvfuzz::Escaped(pieces.Text()) + " vs " + qvfuzz::Escaped(whole.Text()));
  for (const auto& line : whole) {
    QV_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    const int32_t code = ParseSmtpResponseCode(line);
    QV_FUZZ_CHECK(code >= 0 && code <= 999);
  }
  IsResponseSizeAllowed(whole);
  ResponseText(whole);
  const qv::TqvStringList extensions = ParseSmtpExtensions(whole);
  const qv::TqvStringList methods = ParseSmtpAuthMethods(extensions);
  ParseSmtpMaxSize(whole);  // (may be negative: "SIZE -2" is reported as the server sent it)
  ChooseSmtpAuth(true, extensions, methods, (seed & 1) != 0, (seed & 2) != 0, (seed & 4) != 0);

  // Data lines.
  std::vector<std::string> data;
  AppendDataLines(data, text, true);
  for (const auto& line : data) {
    QV_FUZZ_CHECK_MSG(line.find_first_of("\r\n") == std::string::npos, qvfuzz::Escaped(line));
    QV_FUZZ_CHECK_MSG(line.empty() || line[0] != '.' || (line.size() > 1 && line[1] == '.'), qvfuzz::Escaped(line));
  }

  // Commands with secrets.
  const std::string masked = MaskSecretCommand(text + "\r\n", seed % 4);
  QV_FUZZ_CHECK(masked.size() >= 2 && masked.compare(masked.size() - 2, 2, "\r\n") == 0);
  return 0;
}
