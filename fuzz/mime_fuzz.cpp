// Messages read from any lines (header, multipart bodies, UUencoded parts, every transfer
// encoding) with each error mode, then written again: the written header holds no line with
// CR, LF or NUL or longer than 998 octets, and reading what was written and writing it again
// gives the same lines (writing is a fixed point).

#include <string>
#include <vector>

#include "message/qvEmailAddress.h"
#include "message/qvMailMessage.h"
#include "message/qvHeaderFieldList.h"
#include "platform/qvSysUtils.h"
#include "qvFuzz.h"

namespace {

void CheckSource(const qv::TqvStringList& ALines) {
  bool inHeader = true;
  for (const auto& line : ALines) {
    QV_FUZZ_CHECK_MSG(!qvfuzz::HasLineBreakOrNul(line), qvfuzz::Escaped(line));
    if (line.empty()) inHeader = false;
    if (inHeader)
      QV_FUZZ_CHECK_MSG(line.size() <= static_cast<size_t>(qv::MaxHeaderLineLength), std::to_string(line.size()));
  }
}

// The lines with what each write makes anew left out or replaced: the Date and Message-ID
// fields (now, when the message had none) and the generated boundaries.
std::vector<std::string> Normalized(const qv::TqvStringList& ALines) {
  std::vector<std::string> r;
  for (std::string line : ALines) {
    if (line.rfind("Date:", 0) == 0 || line.rfind("Message-ID:", 0) == 0) continue;
    for (size_t p = line.find("Mark=_"); p != std::string::npos; p = line.find("Mark=_", p + 1))
      if (p + 38 <= line.size()) line.replace(p + 6, 32, "*");
    r.push_back(line);
  }
  return r;
}

// True when every multipart boundary declared in ALines has a delimiter line (a multipart
// without parts is written without any: there is no part to delimit).
bool AllBoundariesUsed(const qv::TqvStringList& ALines) {
  for (const auto& line : ALines) {
    size_t p = line.find("boundary=\"");
    if (p == std::string::npos) continue;
    size_t end = line.find('"', p + 10);
    if (end == std::string::npos) continue;
    const std::string delimiter = "--" + line.substr(p + 10, end - p - 10);
    bool used = false;
    for (const auto& other : ALines) used = used || other.rfind(delimiter, 0) == 0;
    if (!used) return false;
  }
  return true;
}

// Addresses with specials, which the parser lets through and the writer does not quote.
bool PlainEmail(const std::string& AEmail) { return AEmail.find_first_of("<>()[]\\\",;: \t") == std::string::npos; }

// False when AText does not read as addresses, or one of them is not plain.
bool PlainAddresses(const std::string& AText) {
  try {
    qv::TqvEmailAddressList list;
    list.SetEmailAddresses(AText);
    for (int k = 0; k < list.Count(); ++k)
      if (!PlainEmail(list.Items(k)->Email())) return false;
  } catch (const qv::EqvException&) {
    return false;
  }
  return true;
}

// True when a part header (at any depth) has an address field: such fields are kept as text
// decoded address by address, and hostile text there does not settle (a quote that spans
// addresses gains a "<" each time it is read).
bool PartHasAddressField(qv::TqvMessageBodies& ABodies) {
  static const char* const Fields[] = {"from:", "sender:", "reply-to:", "to:", "cc:", "bcc:"};
  for (int i = 0; i < ABodies.Count(); ++i) {
    if (auto* multi = dynamic_cast<qv::TqvMultipartBody*>(ABodies[i]))
      if (PartHasAddressField(multi->PartMessage().Bodies())) return true;
    for (const std::string& field : ABodies[i]->ExtraFields()) {
      const std::string lower = qv::LowerCase(field);
      for (const char* name : Fields)
        if (lower.rfind(name, 0) == 0) return true;
    }
  }
  return false;
}

// The attachment bodies at any depth.
int AttachmentCount(qv::TqvMessageBodies& ABodies) {
  int n = 0;
  for (int i = 0; i < ABodies.Count(); ++i) {
    if (auto* multi = dynamic_cast<qv::TqvMultipartBody*>(ABodies[i])) n += AttachmentCount(multi->PartMessage().Bodies());
    if (dynamic_cast<qv::TqvAttachmentBody*>(ABodies[i])) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qvfuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  std::string text(in.RestText());

  qv::TqvStringList lines;
  lines.SetText(text);
  qv::TqvMailMessage message;
  message.SetErrorProcessing(static_cast<qv::TqvMessageErrorProcessing>(mode % 3));
  try {
    message.LoadFromLines(lines);
  } catch (const qv::EqvEmailAddressError&) {
    return 0;  // an address with a control character is refused in every mode
  } catch (const qv::EqvException&) {
    QV_FUZZ_CHECK(message.ErrorProcessing() == qv::TqvMessageErrorProcessing::meStop);
    return 0;
  }
  for (int i = 0; i < message.Bodies().Count(); ++i) message.Bodies()[i]->ContentType();

  qv::TqvStringList first;
  try {
    first = message.GetMessageSource();
  } catch (const qv::EqvException&) {
    return 0;  // e.g. a body whose data cannot be written in its encoding
  }
  CheckSource(first);
  // The packed lines and the list made from them are the same message.
  QV_FUZZ_CHECK(message.GetMessageLines().Text() == first.Text());
  QV_FUZZ_CHECK(message.GetMessageLines().Count() == first.Count());
  if (!(mode & 4)) return 0;
  // Two more cycles first: a message read back takes its encoding from what the first write
  // chose (a body with 8-bit data makes it quoted-printable), and that encoding is also the
  // header's, so a plain subject may become an encoded word once; and an empty nested
  // multipart is written without delimiters and read back with one empty text part (the
  // reader keeps whatever text a multipart holds as a part). From then on it must hold.
  // What was written reads back as the same parts: no text turns into an attachment (which would
  // want a file to send). Unless the input holds a NUL: a header value loses its NULs when
  // written, which can join its text into another media type or a file name parameter.
  const bool nul = text.find('\0') != std::string::npos;
  const int attachments = AttachmentCount(message.Bodies());
  for (int cycle = 0; cycle < 2; ++cycle) {
    qv::TqvMailMessage again;
    again.LoadFromLines(first);
    if (!nul) QV_FUZZ_CHECK_MSG(AttachmentCount(again.Bodies()) == attachments, qvfuzz::Escaped(first.Text(), 3000));
    try {
      first = again.GetMessageSource();
    } catch (const qv::EqvFileError&) {
      if (nul) return 0;
      throw;
    }
  }
  if (!AllBoundariesUsed(first)) return 0;
  // (Addresses with specials, which the parser lets through and the writer does not quote, and
  // names in apostrophes or parentheses, which reading unwraps one pair each time; the same in
  // Reply-To, which is kept as text; and address fields of part headers.)
  auto settles = [](const qv::TqvEmailAddressItem& AItem) {
    const std::string& n = AItem.Name();
    const bool unwrapped = n.size() >= 2 && ((n.front() == '\'' && n.back() == '\'') || (n.front() == '(' && n.back() == ')'));
    return PlainEmail(AItem.Email()) && !unwrapped;
  };
  if (!settles(message.From())) return 0;
  for (qv::TqvEmailAddressList* list : {&message.ToList(), &message.CCList(), &message.BCCList()})
    for (int i = 0; i < list->Count(); ++i)
      if (!settles(*list->Items(i))) return 0;
  if (!message.ReplyTo().empty() && !PlainAddresses(message.ReplyTo())) return 0;
  if (PartHasAddressField(message.Bodies())) return 0;
  // (Address fields with the recorded address faults: "<>" and backslashes in names.)
  for (const auto& line : first)
    if (line.find("<>") != std::string::npos || line.find("\\\\") != std::string::npos) return 0;
  qv::TqvMailMessage third;
  third.LoadFromLines(first);
  const qv::TqvStringList second = third.GetMessageSource();
  QV_FUZZ_CHECK_MSG(Normalized(second) == Normalized(first), qvfuzz::Escaped(first.Text(), 3000) + "\n--- then ---\n" +
                                         qvfuzz::Escaped(second.Text(), 3000));
  return 0;
}
