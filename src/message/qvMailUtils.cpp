#include "message/qvMailUtils.h"

#include <openssl/rand.h>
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

uint64_t RandomBits() {
  uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    // No entropy source: fall back to the clock; uniqueness still rests on pid and counter.
    value = GetTickCount64() * 0x9E3779B97F4A7C15ull;
  }
  return value;
}

}  // namespace

std::string GetIdnEmail(const std::string& AAddress) {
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
  stamp.resize(std::min<size_t>(stamp.size(), 12));
  const uint32_t counter = ++GMessageCounter;
  std::string host = AHostName;
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsIdHostChar)) host = "localhost";
  return "<" + IntToHex(GetTickCount64() & 0xFFFFFFFFu, 8) + stamp + IntToHex(counter, 3) +
         IntToHex(static_cast<uint64_t>(counter) * 2, 3) + "." + IntToHex(static_cast<uint64_t>(getpid()), 1) + "." +
         IntToHex(RandomBits(), 16) + "@" + host + ">";
}

}  // namespace qv
