// Differential tests: dnspython (Debian's python3-dnspython) and this library read the same
// messages, built by either side, to the same values (tests/data/dns/oracle.py).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "dns/qvDnsMessage.h"

using namespace qv;

namespace {

const std::string kOracle = std::string(QV_TEST_DATA_DIR) + "/dns/oracle.py";

// Writes two lowercase digits per byte, high half first, so 0xAF becomes "af". The result is
// compared as text with the oracle's output, so the letter case and the lack of separators matter.
std::string Hex(const uint8_t* AData, size_t ASize) {
  static const char* const digits = "0123456789abcdef";
  std::string r;
  for (size_t i = 0; i < ASize; ++i) {
    r += digits[AData[i] >> 4];
    r += digits[AData[i] & 15];
  }
  return r;
}

std::string Hex(const std::string& AData) { return Hex(reinterpret_cast<const uint8_t*>(AData.data()), AData.size()); }

// Reads two digits at a time and ignores a lone last digit: "0a1" gives the single byte 0x0A. A
// pair such as "zz" makes std::stoi throw, which fails the calling test.
TqvByteArray Unhex(const std::string& AText) {
  TqvByteArray r;
  for (size_t i = 0; i + 1 < AText.size(); i += 2) r.push_back(static_cast<uint8_t>(std::stoi(AText.substr(i, 2), nullptr, 16)));
  return r;
}

/// Runs the oracle with AArgs and AInput on its standard input; its output lines.
std::vector<std::string> RunOracle(const std::string& AArgs, const std::string& AInput = {}) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input file.
  const std::string input = ::testing::TempDir() + "qv-dns-oracle-" + std::to_string(getpid()) + ".in";
  { std::ofstream(input, std::ios::binary) << AInput; }
  // The temporary stream above is already destroyed here, so the input is flushed and closed
  // before the shell opens it. If popen fails, nothing is recorded in this function; the result is
  // empty and the callers' check of the line count reports it.
  FILE* p = popen(("/usr/bin/python3 " + kOracle + " " + AArgs + " < " + input).c_str(), "r");
  std::string out;
  if (p) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Reached after the output is read to its end, so the child cannot block on a full pipe while
    // pclose waits for it. A status of 0 means a normal exit with code 0. A failed EXPECT does not
    // stop the caller.
    EXPECT_EQ(pclose(p), 0) << "the oracle failed";
  }
  std::remove(input.c_str());
  std::vector<std::string> lines;
  std::istringstream s(out);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

// Goes through the 16 address bytes because one IPv6 address has several spellings: "::1" and
// "0:0:0:0:0:0:0:1" both give 31 zeros and a 1.
std::string AaaaHex(const std::string& AText) {
  uint8_t b[16] = {};
  EXPECT_EQ(inet_pton(AF_INET6, AText.c_str(), b), 1) << AText;
  return Hex(b, 16);
}

// Finds the concrete record type by trying casts and writes its fields in the order the oracle
// prints them. A field added to one side must be added to the other, or the dumps stop matching.
std::string DataText(const TqvDnsRecord& ARecord) {
  if (auto* a = dynamic_cast<const TqvDnsARecord*>(&ARecord)) return a->IPAddress();
  if (auto* a6 = dynamic_cast<const TqvDnsAAAARecord*>(&ARecord)) return AaaaHex(a6->IPv6Address());
  if (auto* mx = dynamic_cast<const TqvDnsMXRecord*>(&ARecord)) return std::to_string(mx->Preference()) + " " + mx->MailServer();
  if (auto* ns = dynamic_cast<const TqvDnsNSRecord*>(&ARecord)) return ns->NameServer();
  if (auto* c = dynamic_cast<const TqvDnsCNAMERecord*>(&ARecord)) return c->PrimaryName();
  if (auto* p = dynamic_cast<const TqvDnsPTRRecord*>(&ARecord)) return p->DomainName();
  if (auto* s = dynamic_cast<const TqvDnsSOARecord*>(&ARecord))
    return s->PrimaryNameServer() + " " + s->ResponsibleMailbox() + " " + std::to_string(s->Serial()) + " " +
           std::to_string(s->Refresh()) + " " + std::to_string(s->Retry()) + " " + std::to_string(s->Expire()) + " " +
           std::to_string(s->MinimumTTL());
  if (auto* t = dynamic_cast<const TqvDnsTXTRecord*>(&ARecord)) {
    std::string r;
    // TXT strings may hold arbitrary bytes, even the " ; " at which Canonical splits, so they go
    // out as hex. The bar keeps the string boundaries visible: {"a", "b"} gives "61|62", while
    // {"ab"} gives "6162".
    for (size_t i = 0; i < t->Strings().size(); ++i) r += (i ? "|" : "") + Hex(t->Strings()[i]);
    return r;
  }
  // Record types without a cast above, such as the maker's type 65280, are compared by their raw
  // data.
  return Hex(ARecord.Data());
}

/// The oracle's dump of a message: header, questions, then the records (sorted, since
/// dnspython groups records into sets).
std::string Dump(const TqvDnsMessage& AMessage) {
  const TqvDnsMessageHeader& h = AMessage.Header();
  std::ostringstream head;
  // The QR bit is 0 in a query, so IsQuery is inverted here. The braces around the opcode make the
  // stream print a number, since it would write a uint8_t as a character.
  head << "id=" << h.Id() << " qr=" << (h.IsQuery() ? 0 : 1) << " op=" << int{h.Opcode()}
       << " aa=" << h.AuthoritativeAnswer() << " tc=" << h.Truncated() << " rd=" << h.RecursionDesired()
       << " ra=" << h.RecursionAvailable() << " rcode=" << h.ResponseCode();
  std::vector<std::string> parts{head.str()};
  for (int i = 0; i < AMessage.Queries().Count(); ++i) {
    const TqvDnsRecord* q = AMessage.Queries().Items(i);
    parts.push_back("Q " + q->Name() + " " + std::to_string(q->RecordType()) + " " +
                    std::to_string(TqvDnsRecord::ClassCode(q->RecordClass())));
  }
  // Canonical recognises records by these three tags, so a change here needs the same change there
  // and in the oracle.
  const std::pair<const char*, const TqvDnsRecordList*> sections[] = {
      {"AN", &AMessage.Answers()}, {"NS", &AMessage.NameServers()}, {"AR", &AMessage.AdditionalRecords()}};
  for (auto [tag, list] : sections)
    for (int i = 0; i < list->Count(); ++i) {
      const TqvDnsRecord* r = list->Items(i);
      parts.push_back(std::string(tag) + " " + r->Name() + " " + std::to_string(r->RecordType()) + " " +
                      std::to_string(TqvDnsRecord::ClassCode(r->RecordClass())) + " " + std::to_string(r->TTL()) + " " +
                      DataText(*r));
    }
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) r += (i ? " ; " : "") + parts[i];
  return r;
}

/// A dump with its record lines sorted.
std::string Canonical(const std::string& ADump) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t sep = ADump.find(" ; ", at);
    parts.push_back(ADump.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
    if (sep == std::string::npos) break;
    at = sep + 3;
  }
  // rfind with position 0 is a test for a prefix. Without records it yields end(), and the sort
  // has nothing to do.
  auto first = std::find_if(parts.begin(), parts.end(), [](const std::string& p) {
    return p.rfind("AN ", 0) == 0 || p.rfind("NS ", 0) == 0 || p.rfind("AR ", 0) == 0;
  });
  std::sort(first, parts.end());
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) r += (i ? " ; " : "") + parts[i];
  return r;
}

/// Deterministic random messages built with the library.
class TMessageMaker {
public:
  // One generator feeds all draws, so the seed fixes the whole run. Adding or moving a draw
  // changes the messages that follow it.
  explicit TMessageMaker(unsigned ASeed) : FRandom(ASeed) {}

  std::unique_ptr<TqvDnsMessage> Make() {
    auto m = std::make_unique<TqvDnsMessage>();
    TqvDnsMessageHeader& h = m->Header();
    h.SetId(Below(65536));
    h.SetIsQuery(Below(4) == 0);
    h.SetAuthoritativeAnswer(Below(2));
    h.SetRecursionDesired(Below(2));
    h.SetRecursionAvailable(Below(2));
    h.SetTruncated(Below(8) == 0);
    h.SetResponseCode(Below(4) == 0 ? 3 : 0);
    h.SetOpcode(static_cast<uint8_t>(Below(6) == 0 ? 2 : 0));
    auto q = m->CreateRecord(kTypes[Below(std::size(kTypes))]);
    q->SetName(Name());
    m->Queries().Add(std::move(q));
    for (TqvDnsRecordList* l : {&m->Answers(), &m->NameServers(), &m->AdditionalRecords()}) {
      // Only its size is used, as the suffix of the next owner name. It starts again at 0 in each
      // section, so names are unique within a section but not across the message.
      std::vector<std::string> used;
      for (unsigned n = Below(5); n > 0; --n) {
        const int type = kTypes[Below(std::size(kTypes))];
        auto r = m->CreateRecord(type);
        // Unique owner names: a reader merges records of one name and type into one set.
        std::string owner = Name() + "." + std::to_string(used.size());
        used.push_back(owner);
        r->SetName(owner);
        // The largest value drawn is 0x7FFFFFFE: a DNS TTL has 31 bits, and the top bit stays
        // clear.
        r->SetTTL(static_cast<uint32_t>(Below(0x7FFFFFFF)));
        Fill(*r);
        l->Add(std::move(r));
      }
    }
    return m;
  }

private:
  static constexpr int kTypes[] = {qvDnsTypeA, qvDnsTypeAAAA, qvDnsTypeMX, qvDnsTypeNS, qvDnsTypeCNAME,
                                   qvDnsTypePTR, qvDnsTypeSOA, qvDnsTypeTXT, 65280};
  // A plain remainder instead of a standard distribution: the sequence of std::mt19937 is fixed by
  // the C++ standard, the results of the distributions are not.
  unsigned Below(size_t ALimit) { return static_cast<unsigned>(FRandom() % ALimit); }

  std::string Label() {
    static const char* const alphabet = "abcdefghijklmnopqrstuvwxyzABC0123456789-_";
    // Each entry stands for one byte of the label. The digits are decimal, as in zone files: \032
    // is a space and \200 is byte 200. The escaped dot belongs to the label and does not separate
    // two labels.
    static const char* const escaped[] = {"\\.", "\\\\", "\\032", "\\200", "\\\"", "\\;", "\\000", "\\(", "\\@"};
    std::string l;
    for (unsigned n = 1 + Below(12); n > 0; --n) {
      if (Below(15) == 0)
        l += escaped[Below(std::size(escaped))];
      else
        l += alphabet[Below(41)];
    }
    return l;
  }

  // One to four labels of at most 12 bytes. With the numeric suffix an owner name takes at most 4
  // * 13 + 2 + 1 = 55 bytes on the wire, well within the DNS limits of 63 per label and 255 per
  // name.
  std::string Name() {
    std::string n = Label();
    for (unsigned k = Below(4); k > 0; --k) n += "." + Label();
    return n;
  }

  void Fill(TqvDnsRecord& R) {
    if (auto* a = dynamic_cast<TqvDnsARecord*>(&R)) {
      a->SetIPAddress(std::to_string(Below(256)) + "." + std::to_string(Below(256)) + "." + std::to_string(Below(256)) +
                      "." + std::to_string(Below(256)));
    } else if (auto* a6 = dynamic_cast<TqvDnsAAAARecord*>(&R)) {
      uint8_t b[16];
      // About two bytes in three become zero, so runs of zeros, which the text form shortens to
      // "::", come up often.
      for (uint8_t& v : b) v = static_cast<uint8_t>(Below(3) ? 0 : Below(256));
      char text[64];
      inet_ntop(AF_INET6, b, text, sizeof text);
      a6->SetIPv6Address(text);
    } else if (auto* mx = dynamic_cast<TqvDnsMXRecord*>(&R)) {
      mx->SetPreference(static_cast<int>(Below(65536)));
      mx->SetMailServer(Name());
    } else if (auto* ns = dynamic_cast<TqvDnsNSRecord*>(&R)) {
      ns->SetNameServer(Name());
    } else if (auto* c = dynamic_cast<TqvDnsCNAMERecord*>(&R)) {
      c->SetPrimaryName(Name());
    } else if (auto* p = dynamic_cast<TqvDnsPTRRecord*>(&R)) {
      p->SetDomainName(Name());
    } else if (auto* s = dynamic_cast<TqvDnsSOARecord*>(&R)) {
      s->SetPrimaryNameServer(Name());
      s->SetResponsibleMailbox(Name());
      s->SetSerial(static_cast<uint32_t>(FRandom()));
      s->SetRefresh(static_cast<uint32_t>(FRandom()));
      s->SetRetry(static_cast<uint32_t>(FRandom()));
      s->SetExpire(static_cast<uint32_t>(FRandom()));
      s->SetMinimumTTL(static_cast<uint32_t>(FRandom()));
    } else if (auto* t = dynamic_cast<TqvDnsTXTRecord*>(&R)) {
      std::vector<std::string> strings;
      // 255 is the longest string a TXT record can hold, because its length is stored in one byte.
      static const unsigned sizes[] = {1, 5, 60, 255};
      for (unsigned n = 1 + Below(4); n > 0; --n) {
        std::string s;
        for (unsigned k = sizes[Below(4)]; k > 0; --k) s += static_cast<char>(Below(256));
        strings.push_back(s);
      }
      t->SetStrings(strings);
    } else {
      std::string d;
      for (unsigned k = Below(30); k > 0; --k) d += static_cast<char>(Below(256));
      R.SetData(d);
    }
  }

  std::mt19937 FRandom;
};

}  // namespace

TEST(DnsOracle, MessagesDnspythonBuildsReadTheSameHere) {
  const std::vector<std::string> lines = RunOracle("make 300 20261226");
  ASSERT_EQ(lines.size(), 300u);
  for (const std::string& line : lines) {
    // A line holds the message in hex, a tab and the oracle's dump of it.
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const TqvByteArray wire = Unhex(line.substr(0, tab));
    TqvDnsMessage m;
    ASSERT_NO_THROW(m.ParseBytes(wire.data(), wire.size(), false)) << line.substr(0, tab);
    EXPECT_EQ(Canonical(Dump(m)), Canonical(line.substr(tab + 1))) << line.substr(0, tab);
  }
}

TEST(DnsOracle, MessagesBuiltHereReadTheSameInDnspython) {
  TMessageMaker maker(12345);
  std::vector<std::string> ours;
  std::string input;
  for (int i = 0; i < 300; ++i) {
    auto m = maker.Make();
    // At most 12 records with at most 4 * 256 = 1024 bytes of TXT data each, so the messages stay
    // far below this limit.
    const TqvByteArray wire = m->BuildBytes(65535);
    TqvDnsMessage back;
    // Our dump is taken from the parsed bytes, not from the object that was built. Both sides thus
    // describe the same wire message, and the spelling of escapes comes from the two readers.
    back.ParseBytes(wire.data(), wire.size(), false);
    ours.push_back(Dump(back));
    input += Hex(wire.data(), wire.size()) + "\n";
  }
  const std::vector<std::string> theirs = RunOracle("read", input);
  // Checked before the loop, which uses one index for both lists. The index printed on a mismatch
  // finds the message again, as the seed is constant.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(Canonical(ours[i]), Canonical(theirs[i])) << i;
}
