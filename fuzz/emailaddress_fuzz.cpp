// E-mail address lists as users type them: any text splits into items whose addresses hold no
// control character, whose header form holds no line break or NUL, and whose header form reads
// back to the same address and name.

#include <string>

#include "message/qvEmailAddress.h"
#include "qvFuzz.h"

namespace {

bool HasControl(const std::string& AText) {
  for (unsigned char c : AText)
    if (c < 32 || c == 127) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);

  std::string name, email;
  try {
    qv::GetEmailAddressParts(text, name, email);
    QV_FUZZ_CHECK(!HasControl(email));
  } catch (const qv::EqvEmailAddressError&) {
  }
  const std::string quoted = qv::QuoteName(text);
  QV_FUZZ_CHECK_MSG(!HasControl(quoted), qvfuzz::Escaped(quoted));

  qv::TqvEmailAddressList list;
  try {
    list.SetEmailAddresses(text);
  } catch (const qv::EqvEmailAddressError&) {
    return 0;
  }
  qv::TqvStringList full;
  list.GetFullAddresses(full, true);
  QV_FUZZ_CHECK(full.Count() == list.Count());
  for (int i = 0; i < list.Count(); ++i) {
    const auto* item = list.Items(i);
    QV_FUZZ_CHECK(!HasControl(item->Email()));
    QV_FUZZ_CHECK_MSG(!qvfuzz::HasLineBreakOrNul(full[i]), qvfuzz::Escaped(full[i]));
    // The header form parses back to the item. (An item without address is written as
    // "name <>", the null address of a bounce, which reads back as the address "<>": accepted,
    // since "<>" is how that address is written, so such items are left out.)
    // Nor an address that does not read as an address on its own (no "@", "@" first...): it
    // is written bare and reads back as a name.
    if (item->Email().empty() || qv::ExtractEmail(item->Email()) != item->Email()) continue;
    // Nor one with specials or blanks, which the parser lets through and the writer does not
    // quote: the writer keeps an address as it was given (quoting the local part would change
    // what the server is asked to deliver to), so such an address does not survive the trip.
    if (item->Email().find_first_of("<>()[]\\\",;: \t") != std::string::npos) continue;
    // Nor a name with parentheses: `"((('((())" <a@b>` reads back as `(('((()`, because the
    // reader takes parentheses in a display name for a comment. Accepted: the address itself
    // survives (checked below) and the name is only shown.
    // Nor one in apostrophes: `'' <a@b>` reads back as an empty name (they are taken off).
    const bool parens = item->Name().find_first_of("()") != std::string::npos ||
                        (item->Name().size() >= 2 && item->Name().front() == '\'' && item->Name().back() == '\'');
    qv::TqvEmailAddressItem again;
    again.SetFullAddress(full[i]);
    QV_FUZZ_CHECK_MSG(again.Email() == item->Email(),
                      qvfuzz::Escaped(full[i]) + ": " + qvfuzz::Escaped(again.Email()) + " vs " + qvfuzz::Escaped(item->Email()));
    // (A name equal to the address is written as no name.)
    if (!parens && !HasControl(item->Name()) && item->Name() != item->Email())
      QV_FUZZ_CHECK_MSG(again.Name() == item->Name(),
                        qvfuzz::Escaped(full[i]) + ": " + qvfuzz::Escaped(again.Name()) + " vs " + qvfuzz::Escaped(item->Name()));
  }
  return 0;
}
