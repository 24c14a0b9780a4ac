// DKIM tag lists, DKIM-Signature values and key records from any text: nothing but
// EqvDkimError escapes, a tag list that reads is made of exact, unique names, a key record that
// reads builds a record that reads back the same, and quoted-printable round-trips.

#include <set>
#include <string>

#include "dkim/qvDkimKey.h"
#include "dkim/qvDkimSignature.h"
#include "dkim/qvDkimUtils.h"
#include "platform/qvSysUtils.h"
#include "qvFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);

  qv::TqvDkimTagList tags;
  if (tags.TryParse(text)) {
    std::set<std::string> names;
    for (const auto& [name, value] : tags.Tags()) {
      QV_FUZZ_CHECK_MSG(names.insert(name).second, "duplicate tag " + qvfuzz::Escaped(name));
      QV_FUZZ_CHECK(!name.empty() && name.find_first_of("=; \t\r\n") == std::string::npos);
      QV_FUZZ_CHECK(value.find(';') == std::string::npos);
    }
  } else {
    QV_FUZZ_CHECK(tags.Tags().empty());
  }

  qv::TqvDkimSignature sig;
  bool parsed = false;
  try {
    sig.Parse(text);
    parsed = true;
    QV_FUZZ_CHECK(sig.Version() > 0);
    QV_FUZZ_CHECK(!sig.SignedHeaderFields().Empty());
    QV_FUZZ_CHECK(sig.BodyLength() >= 0);
    QV_FUZZ_CHECK(sig.Signature().find_first_of(" \t\r\n") == std::string::npos);
    (void)sig.GetHeaderCanonicalization();
    (void)sig.GetBodyCanonicalization();
  } catch (const qv::EqvDkimError& e) {
    QV_FUZZ_CHECK(e.ErrorCode() == -10);
  }
  // What was read is written again (folded to a width from the input) and reads back the same.
  if (parsed) {
    qv::TqvStringList lines{"From: x", "", "body"};
    bool built = false;
    try {
      sig.BuildField(lines, 8 + static_cast<int>(ASize % 90));
      built = true;
    } catch (const qv::EqvException&) {
      // Values a tag list cannot carry are refused (-11, -12, an IDN error): nothing is left.
      QV_FUZZ_CHECK(lines.Count() == 3);
    }
    if (built) sig.SetSignatureValue(lines, 8 + static_cast<int>(ASize % 90));
    if (built) {
      qv::TqvDkimHeaderFieldList h;
      h.Parse(0, lines);
      qv::TqvDkimSignature back;
      back.Parse(h.GetFieldValue(0));
      QV_FUZZ_CHECK(back.Signature() == sig.Signature());
      QV_FUZZ_CHECK(back.BodyHash() == sig.BodyHash());
      QV_FUZZ_CHECK(back.Selector() == qv::Trim(sig.Selector()));
      QV_FUZZ_CHECK(back.SignedHeaderFields() == sig.SignedHeaderFields());
      QV_FUZZ_CHECK_MSG(back.CopiedHeaderFields() == sig.CopiedHeaderFields(), qvfuzz::Escaped(h.GetFieldValue(0)));
    }
  }

  qv::TqvDkimKey key;
  key.Parse(text);
  if (!key.Malformed()) {
    qv::TqvDkimKey back;
    back.Parse(key.Build());
    QV_FUZZ_CHECK_MSG(!back.Malformed(), qvfuzz::Escaped(key.Build()));
    QV_FUZZ_CHECK(back.Build() == key.Build());
    QV_FUZZ_CHECK(back.PublicKey() == key.PublicKey());
    QV_FUZZ_CHECK(back.Notes() == key.Notes());
    std::string joined;
    for (const std::string& s : key.BuildStrings()) {
      QV_FUZZ_CHECK(s.size() <= 255);
      joined += s;
    }
    QV_FUZZ_CHECK(joined == key.Build());
  }

  QV_FUZZ_CHECK(qv::TqvDkimQuotedPrintableEncoder::Decode(qv::TqvDkimQuotedPrintableEncoder::Encode(text)) == text);
  (void)qv::TqvDkimQuotedPrintableEncoder::Decode(text);
  return 0;
}
