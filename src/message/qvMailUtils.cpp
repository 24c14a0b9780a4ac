/*
 * Converts the two halves of an e-mail address to ASCII and builds message identifiers. The two
 * services are independent; the only state kept between calls is the atomic counter that goes into
 * each identifier.
 */
#include "message/qvMailUtils.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "message/qvEmailAddress.h"
#include "util/qvIdnTranslator.h"
#include "platform/qvSysUtils.h"

namespace qv {

namespace {

std::atomic<uint32_t> GMessageCounter{0};

// Characters of a dot-atom or a domain literal (RFC 5322 msg-id right-hand side).
bool IsIdHostChar(char C) {
  return AsciiIsAlnum(C) || std::string_view("!#$%&'*+-/=?^_`{|}~.[]:").find(C) != std::string_view::npos;
}

// 128 random bits in hexadecimal.
std::string RandomHex128() {
  uint64_t value[2] = {};
  RandomBytes(value, sizeof value);
  return IntToHex(value[0], 16) + IntToHex(value[1], 16);
}

}  // namespace

std::string GetIdnEmail(const std::string& AAddress) {
  // Runs before the search for "@", so an address without one is checked too.
  CheckEmailAddress(AAddress);
  const size_t at = AAddress.find('@');
  if (at == std::string::npos) return AAddress;
  return TqvIdnTranslator::ToAsciiLabel(AAddress.substr(0, at)) + "@" +
         TqvIdnTranslator::ToAsciiDomain(AAddress.substr(at + 1));
}

std::string GenerateMessageId(const std::string& AHostName) {
  const TqvDateTimeParts t = DecodeDateTime(Now());
  std::string stamp = IntToHex(static_cast<uint64_t>(t.Month), 2) + IntToHex(static_cast<uint64_t>(t.Day), 2) +
                      IntToHex(static_cast<uint64_t>(t.Hour), 2) + IntToHex(static_cast<uint64_t>(t.Minute), 2) +
                      IntToHex(static_cast<uint64_t>(t.Second), 2) + IntToHex(static_cast<uint64_t>(t.MSec), 2);
  // Milliseconds above 255 need a third hex digit; the cut holds the stamp to 12 characters, and
  // min keeps resize from padding a shorter one with NULs.
  stamp.resize(std::min<size_t>(stamp.size(), 12));
  // The atomic increment gives concurrent calls different values until the 32-bit counter wraps.
  const uint32_t counter = ++GMessageCounter;
  std::string host = AHostName;
  // One disallowed character, such as a space, "@" or ">", replaces the whole host, so the
  // identifier's delimiters stay unambiguous.
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsIdHostChar)) host = "localhost";
  // The counter is widened before doubling, so the product cannot overflow; the first call
  // contributes 1 and 2.
  return "<" + IntToHex(GetTickCount64() & 0xFFFFFFFFu, 8) + stamp + IntToHex(counter, 3) +
         IntToHex(static_cast<uint64_t>(counter) * 2, 3) + "." + IntToHex(static_cast<uint64_t>(getpid()), 1) + "." +
         RandomHex128() + "@" + host + ">";
}

}  // namespace qv
