#pragma once
// Helpers of the DNS tests: raw message bytes written field by field, and replies made from a
// query with the library's own message class.

#include <cstdint>
#include <functional>
#include <string>

#include "dns/qvDnsMessage.h"

namespace qv::test {

/// Message bytes written field by field (numbers big-endian).
class TRawDns {
public:
  TRawDns& B(unsigned AValue) {
    FBytes += static_cast<char>(AValue & 0xFF);
    return *this;
  }
  TRawDns& W(unsigned AValue) { return B(AValue >> 8).B(AValue); }
  TRawDns& L(uint32_t AValue) { return W(AValue >> 16).W(AValue & 0xFFFF); }
  /// Labels of a dotted name and the root byte.
  TRawDns& N(const std::string& AName) {
    size_t at = 0;
    while (at < AName.size()) {
      size_t dot = AName.find('.', at);
      if (dot == std::string::npos) dot = AName.size();
      B(static_cast<unsigned>(dot - at));
      FBytes += AName.substr(at, dot - at);
      at = dot + 1;
    }
    return B(0);
  }
  /// A compression pointer to AOffset.
  TRawDns& P(unsigned AOffset) { return B(0xC0 | (AOffset >> 8)).B(AOffset & 0xFF); }
  TRawDns& Raw(const std::string& ABytes) {
    FBytes += ABytes;
    return *this;
  }
  /// A header: id, flags and the four counts.
  TRawDns& Header(unsigned AId, unsigned AFlags, unsigned AQd, unsigned AAn, unsigned ANs = 0, unsigned AAr = 0) {
    return W(AId).W(AFlags).W(AQd).W(AAn).W(ANs).W(AAr);
  }
  size_t Size() const { return FBytes.size(); }
  const std::string& Str() const { return FBytes; }
  TqvByteArray Bytes() const { return {FBytes.begin(), FBytes.end()}; }

private:
  std::string FBytes;
};

/// Parses AQuery, turns it into its reply (QR set, same Id and question), lets AFill add records
/// or change the header and returns the reply's bytes (up to 65535).
inline std::string ReplyTo(const std::string& AQuery, const std::function<void(TqvDnsMessage&)>& AFill) {
  TqvDnsMessage m;
  m.ParseBytes(reinterpret_cast<const uint8_t*>(AQuery.data()), AQuery.size(), false);
  m.Header().SetIsQuery(false);
  m.Header().SetRecursionAvailable(true);
  if (AFill) AFill(m);
  TqvByteArray b = m.BuildBytes(65535);
  return {b.begin(), b.end()};
}

/// A TXT record of AName with the strings AStrings.
inline std::unique_ptr<TqvDnsRecord> TxtRecord(const std::string& AName, std::vector<std::string> AStrings,
                                               uint32_t ATtl = 60) {
  auto r = std::make_unique<TqvDnsTXTRecord>();
  r->SetName(AName);
  r->SetTTL(ATtl);
  r->SetStrings(std::move(AStrings));
  return r;
}

}  // namespace qv::test
