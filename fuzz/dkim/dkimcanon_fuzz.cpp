// DKIM canonicalization of any message: relaxed output is a fixed point (canonicalizing the
// canonical body or header again changes nothing), both bodies end in CR LF or are the empty
// forms, and the signature field's b= value can always be deleted.

#include <string>

#include "dkim/qvDkimCanonicalizer.h"
#include "dkim/qvDkimSignature.h"
#include "qvFuzz.h"

namespace {
bool EndsWithCrLf(const std::string& s) { return s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qv::TqvStringList lines;
  lines.SetText(std::string(reinterpret_cast<const char*>(AData), ASize));
  qv::TqvDkimRelaxedCanonicalizer relaxed;
  qv::TqvDkimSimpleCanonicalizer simple;

  const std::string rb = relaxed.CanonicalizeBody(lines);
  const std::string sb = simple.CanonicalizeBody(lines);
  QV_FUZZ_CHECK(rb.empty() || EndsWithCrLf(rb));
  QV_FUZZ_CHECK(EndsWithCrLf(sb));
  QV_FUZZ_CHECK(rb.find("\r\n\r\n", rb.size() >= 4 ? rb.size() - 4 : 0) == std::string::npos || rb.size() < 4);
  // The relaxed body read again as a body (after an empty header) is itself.
  qv::TqvStringList again;
  again.Add("X: y");
  again.Add("");
  {
    qv::TqvStringList body;
    body.SetText(rb);
    again.AddStrings(body);
  }
  QV_FUZZ_CHECK_MSG(relaxed.CanonicalizeBody(again) == rb, qvfuzz::Escaped(rb));

  // Every field of the header: its relaxed form, read back as a header, is itself.
  qv::TqvDkimHeaderFieldList header;
  header.Parse(0, lines);
  qv::TqvStringList names;
  for (const auto& f : header.FieldList()) names.Add(f.Name);
  const std::string rh = relaxed.CanonicalizeHeaders(lines, names);
  // Read back, each field in the order written gives its own text again.
  qv::TqvStringList back;
  back.SetText(rh);
  qv::TqvDkimHeaderFieldList h2;
  h2.Parse(0, back);
  // (A field whose relaxed form starts with no name is no field when read back; compare only
  // when every field survived.)
  if (h2.FieldCount() == names.Count()) {
    std::string again2;
    for (int i = 0; i < h2.FieldCount(); ++i) again2 += relaxed.CanonicalizeField(h2, i);
    QV_FUZZ_CHECK_MSG(again2 == rh, qvfuzz::Escaped(rh));
  }
  (void)simple.CanonicalizeHeaders(lines, names);

  // Deleting b= keeps everything before the tag and never grows the text.
  const std::string field = "DKIM-Signature: " + lines.Text();
  const std::string cut = qv::detail::DeleteDkimSignatureValue(field);
  QV_FUZZ_CHECK(cut.size() <= field.size());
  QV_FUZZ_CHECK(qv::detail::DeleteDkimSignatureValue(cut) == cut);
  return 0;
}
