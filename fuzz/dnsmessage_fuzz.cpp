// DNS messages as they arrive from the network: any bytes decode or raise EqvDnsError (never a
// read past the buffer, never an endless pointer chain), and a message that decodes writes
// back (or is refused with EqvDnsError) to bytes that decode to the same values.

#include <string>

#include "dns/qvDnsMessage.h"
#include "qvFuzz.h"

namespace {

std::string Describe(const qv::TqvDnsMessage& AMessage) {
  std::string r = std::to_string(AMessage.Header().Id()) + "/" + std::to_string(AMessage.Header().ResponseCode()) +
                  (AMessage.Header().Truncated() ? "T" : "") + (AMessage.Header().IsQuery() ? "Q" : "R");
  for (const qv::TqvDnsRecordList* l : {&AMessage.Queries(), &AMessage.Answers(), &AMessage.NameServers(),
                                        &AMessage.AdditionalRecords()}) {
    r += "|";
    for (int i = 0; i < l->Count(); ++i) {
      const qv::TqvDnsRecord* rec = l->Items(i);
      r += rec->Name() + " " + std::to_string(rec->RecordType()) + " " + std::to_string(rec->TTL()) + " ";
      if (auto* t = dynamic_cast<const qv::TqvDnsTXTRecord*>(rec)) r += qvfuzz::Escaped(t->Text(), 2000);
      if (auto* a = dynamic_cast<const qv::TqvDnsARecord*>(rec)) r += a->IPAddress();
      if (auto* a6 = dynamic_cast<const qv::TqvDnsAAAARecord*>(rec)) r += a6->IPv6Address();
      if (auto* mx = dynamic_cast<const qv::TqvDnsMXRecord*>(rec)) r += std::to_string(mx->Preference()) + mx->MailServer();
      if (auto* ns = dynamic_cast<const qv::TqvDnsNSRecord*>(rec)) r += ns->NameServer();
      if (auto* c = dynamic_cast<const qv::TqvDnsCNAMERecord*>(rec)) r += c->PrimaryName();
      if (auto* s = dynamic_cast<const qv::TqvDnsSOARecord*>(rec))
        r += s->PrimaryNameServer() + s->ResponsibleMailbox() + std::to_string(s->Serial()) + std::to_string(s->MinimumTTL());
      if (rec->RecordType() == 99 || rec->RecordType() > 255) r += qvfuzz::Escaped(rec->Data(), 2000);
      r += ";";
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qv::TqvDnsMessage m;
  try {
    m.ParseBytes(AData, ASize, false);
  } catch (const qv::EqvDnsError& e) {
    QV_FUZZ_CHECK(e.ErrorCode() == qv::qvDnsErrSize);
    return 0;
  }
  for (const qv::TqvDnsRecordList* l : {&m.Queries(), &m.Answers(), &m.NameServers(), &m.AdditionalRecords()})
    for (int i = 0; i < l->Count(); ++i) QV_FUZZ_CHECK(l->Items(i)->Name().size() <= 4 * 255);
  qv::TqvByteArray again;
  try {
    again = m.BuildBytes(65535);
  } catch (const qv::EqvDnsError& e) {
    // Only records that cannot be written (an empty name or text) or a message over 64 KiB.
    QV_FUZZ_CHECK(e.ErrorCode() == qv::qvDnsRcodeServerFailure || e.ErrorCode() == qv::qvDnsErrSize);
    return 0;
  }
  qv::TqvDnsMessage back;
  try {
    back.ParseBytes(again.data(), again.size(), false);
  } catch (const qv::EqvDnsError& e) {
    QV_FUZZ_CHECK_MSG(false, std::string("written message does not read: ") + e.what());
  }
  QV_FUZZ_CHECK_MSG(Describe(back) == Describe(m), Describe(m) + " -> " + Describe(back));
  return 0;
}
