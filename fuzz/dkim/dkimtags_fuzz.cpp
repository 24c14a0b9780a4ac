// DKIM tag lists, DKIM-Signature values and key records from any text: nothing but
// EqvDkimError escapes, a tag list that reads is made of exact, unique names, a key record that
// reads builds a record that reads back the same, and quoted-printable round-trips.

#include <set>
#include <string>

#include "dkim/qvDkimKey.h"
#include "dkim/qvDkimSignature.h"
#include "dkim/qvDkimUtils.h"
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
  try {
    sig.Parse(text);
    QV_FUZZ_CHECK(sig.Version() > 0);
    QV_FUZZ_CHECK(!sig.SignedHeaderFields().Empty());
    QV_FUZZ_CHECK(sig.BodyLength() >= 0);
    QV_FUZZ_CHECK(sig.Signature().find_first_of(" \t\r\n") == std::string::npos);
    (void)sig.GetHeaderCanonicalization();
    (void)sig.GetBodyCanonicalization();
  } catch (const qv::EqvDkimError& e) {
    QV_FUZZ_CHECK(e.ErrorCode() == -10);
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
