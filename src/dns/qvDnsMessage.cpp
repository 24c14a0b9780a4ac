/*
 * Converts DNS messages between wire bytes and objects. ParseBytes reads the fixed header and then
 * as many records per section as its counts say; BuildBytes sets the counts from the lists and
 * writes the same layout back. Each record class handles only its own data through BuildData and
 * ParseData, while WriteRecord and ReadRecord deal with the shared part and the length around it.
 * Reader and writer check bounds before touching bytes and raise EqvDnsError on a violation. Names
 * are kept as escaped text without the final dot, so a label containing a dot survives reading and
 * writing.
 */
#include "dns/qvDnsMessage.h"

#include <sys/random.h>

#include <cstring>

#include "net/qvIpAddress.h"
#include "platform/qvSysUtils.h"

namespace qv {

const char* const SqvDnsSizeError = "The size of the datagram is invalid";
const char* const SqvDnsNoRecord = "The name has no record of the type asked for";
const char* const SqvDnsNoServer = "No DNS server to ask";
const char* const SqvDnsReferralLoop = "The referrals lead in a loop";
const char* const SqvDnsTooManyReferrals = "Too many referrals or queries";
const char* const SqvDnsMismatch = "The reply does not answer the query";

namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // octets on the wire, the root byte included
// Bounds chains made of pointers alone, which add nothing to the name's length and so would not be
// stopped by kMaxName.
constexpr int kMaxPointers = 127;

// strchr also finds the terminating zero of its string, so byte 0 has to be ruled out separately;
// it is then written as "\000".
bool NeedsEscape(uint8_t AByte) { return std::strchr(".\"();\\@$", AByte) != nullptr && AByte != 0; }

// Special characters get a backslash, and bytes outside the visible ASCII range become three
// decimal digits: a space turns into "\032". WriteName undoes both forms.
void AppendEscapedLabel(std::string& AName, const uint8_t* ALabel, size_t ALength) {
  for (size_t i = 0; i < ALength; ++i) {
    const uint8_t c = ALabel[i];
    if (NeedsEscape(c)) {
      AName += '\\';
      AName += static_cast<char>(c);
    } else if (c > 0x20 && c < 0x7F) {
      AName += static_cast<char>(c);
    } else {
      // Room for the backslash, three digits and the terminating zero.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
      AName += buf;
    }
  }
}

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

}  // namespace

// ---- EqvDnsError ----

EqvDnsError::EqvDnsError(int AResponseCode) : EqvSocketError(ResponseCodeMessage(AResponseCode), AResponseCode) {}

std::string EqvDnsError::ResponseCodeMessage(int AResponseCode) {
  switch (AResponseCode) {
    case qvDnsRcodeFormatError: return "Format error";
    case qvDnsRcodeServerFailure: return "Server failure";
    case qvDnsRcodeNameError: return "No such name";
    case qvDnsRcodeNotImplemented: return "Not implemented";
    case qvDnsRcodeRefused: return "Refused";
    default: return "Unspecified error";
  }
}

void RaiseDnsSizeError() { throw EqvDnsError(SqvDnsSizeError, qvDnsErrSize); }

// Raised for values that cannot be written, such as a malformed name or address. It carries the
// server failure code although no server was involved.
void RaiseDnsBuildError() { throw EqvDnsError(qvDnsRcodeServerFailure); }

// Drops one final dot from each name before comparing, so "example.com." matches "example.com". A
// dot after a backslash stays, because in "a\." it belongs to the label.
bool SameDnsName(const std::string& A, const std::string& B) {
  auto strip = [](const std::string& s) {
    std::string_view v(s);
    if (!v.empty() && v.back() == '.' && !(v.size() >= 2 && v[v.size() - 2] == '\\')) v.remove_suffix(1);
    return v;
  };
  return SameText(strip(A), strip(B));
}

// ---- TqvDnsReader ----

void TqvDnsReader::SetPosition(size_t APosition) {
  // A position equal to the size is valid: it is the place after the last byte.
  if (APosition > FSize) RaiseDnsSizeError();
  FPosition = APosition;
}

uint8_t TqvDnsReader::ReadByte() {
  if (Left() < 1) RaiseDnsSizeError();
  return FData[FPosition++];
}

uint16_t TqvDnsReader::ReadWord() {
  if (Left() < 2) RaiseDnsSizeError();
  // The high byte comes first: 0x01 0x2C reads as 300.
  const uint16_t v = static_cast<uint16_t>((FData[FPosition] << 8) | FData[FPosition + 1]);
  FPosition += 2;
  return v;
}

uint32_t TqvDnsReader::ReadLong() {
  if (Left() < 4) RaiseDnsSizeError();
  // Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more shifted by 24
  // would not fit an int.
  const uint32_t v = (uint32_t{FData[FPosition]} << 24) | (uint32_t{FData[FPosition + 1]} << 16) |
                     (uint32_t{FData[FPosition + 2]} << 8) | uint32_t{FData[FPosition + 3]};
  FPosition += 4;
  return v;
}

std::string TqvDnsReader::ReadBytes(size_t ACount) {
  if (Left() < ACount) RaiseDnsSizeError();
  std::string r(reinterpret_cast<const char*>(FData + FPosition), ACount);
  FPosition += ACount;
  return r;
}

// Walks the labels from the current position and follows compression pointers without moving
// FPosition until the name is complete. A failure therefore leaves the reader where it was. The
// root name comes back as an empty string.
std::string TqvDnsReader::ReadName() {
  std::string name;
  size_t pos = FPosition;
  size_t limit = FEnd;      // the name's own bytes stay inside the current field
  size_t resume = 0;        // after the first pointer
  bool jumped = false;
  int pointers = 0;
  size_t wire = 1;          // the root byte
  for (;;) {
    if (pos >= limit) RaiseDnsSizeError();
    const uint8_t b = FData[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= limit) RaiseDnsSizeError();
      // The low six bits and the next byte form an offset from the start of the message: 0xC0 0x0C
      // points to 12, the first byte after the header.
      const size_t target = (size_t{b & 0x3Fu} << 8) | FData[pos + 1];
      // Only earlier bytes: every chain ends, and no pointer can reach what follows it.
      if (target >= pos || ++pointers > kMaxPointers) RaiseDnsSizeError();
      // Only the first pointer counts for resuming, because in the field itself the name ends with
      // that pointer's two bytes.
      if (!jumped) {
        resume = pos + 2;
        jumped = true;
      }
      pos = target;
      // The target lies earlier in the message, outside the current field, so from here on the
      // whole message is the bound.
      limit = FSize;
      continue;
    }
    // Past this test b is at most 63, so the label length needs no check of its own.
    if (b & 0xC0) RaiseDnsSizeError();  // reserved label types
    if (b == 0) {
      ++pos;
      break;
    }
    if (pos + 1 + b > limit) RaiseDnsSizeError();
    // Counts the name as if it were written without pointers. This also ends loops that run
    // through a label: with a label "a" at 12 and a pointer at 14 back to 12, each round adds 2
    // until the total passes 255.
    wire += size_t{b} + 1;
    if (wire > kMaxName) RaiseDnsSizeError();
    AppendEscapedLabel(name, FData + pos + 1, b);
    name += '.';
    pos += size_t{b} + 1;
  }
  // Every label was followed by a dot, so the last character is always the separator and never
  // part of a label.
  if (!name.empty()) name.pop_back();
  FPosition = jumped ? resume : pos;
  return name;
}

// ---- TqvDnsWriter ----

void TqvDnsWriter::Need(size_t ACount) {
  // Called before any byte is appended, so a write that does not fit leaves the buffer as it was.
  if (FBytes.size() + ACount > FCapacity) RaiseDnsSizeError();
}

void TqvDnsWriter::WriteByte(uint8_t AValue) {
  Need(1);
  FBytes.push_back(AValue);
}

void TqvDnsWriter::WriteWord(uint16_t AValue) {
  Need(2);
  FBytes.push_back(static_cast<uint8_t>(AValue >> 8));
  FBytes.push_back(static_cast<uint8_t>(AValue));
}

void TqvDnsWriter::WriteLong(uint32_t AValue) {
  Need(4);
  // shift must be signed: it runs 24, 16, 8, 0 and leaves the loop at -8.
  for (int shift = 24; shift >= 0; shift -= 8) FBytes.push_back(static_cast<uint8_t>(AValue >> shift));
}

void TqvDnsWriter::WriteBytes(const std::string& ABytes) {
  Need(ABytes.size());
  FBytes.insert(FBytes.end(), ABytes.begin(), ABytes.end());
}

// Overwrites two bytes that are already there, so the size does not grow and the capacity need not
// be checked.
void TqvDnsWriter::PatchWord(size_t APosition, uint16_t AValue) {
  if (APosition + 2 > FBytes.size()) RaiseDnsSizeError();
  FBytes[APosition] = static_cast<uint8_t>(AValue >> 8);
  FBytes[APosition + 1] = static_cast<uint8_t>(AValue);
}

void TqvDnsWriter::WriteName(const std::string& AName) {
  // Labels of the presentation form, escapes undone.
  std::vector<std::string> labels;
  std::string label;
  bool pending = false;  // a label has begun (possibly empty so far)
  for (size_t i = 0; i < AName.size(); ++i) {
    char c = AName[i];
    if (c == '.') {
      if (label.empty()) {
        // "." alone is the root; an empty label anywhere else is malformed.
        if (AName.size() == 1) break;
        RaiseDnsBuildError();
      }
      labels.push_back(std::move(label));
      // After the move the string's content is unspecified, so it is cleared before the next label
      // uses it.
      label.clear();
      pending = false;
      continue;
    }
    pending = true;
    if (c == '\\') {
      if (i + 1 >= AName.size()) RaiseDnsBuildError();
      // "\046" adds byte 46, a dot inside the label, without splitting it. All three digits are
      // required and the value may not exceed 255.
      if (IsDigit(AName[i + 1])) {
        if (i + 3 >= AName.size() || !IsDigit(AName[i + 2]) || !IsDigit(AName[i + 3])) RaiseDnsBuildError();
        const int v = (AName[i + 1] - '0') * 100 + (AName[i + 2] - '0') * 10 + (AName[i + 3] - '0');
        if (v > 255) RaiseDnsBuildError();
        label += static_cast<char>(v);
        // Skips the three digits; the loop's own increment then moves past the last of them.
        i += 3;
      } else {
        label += AName[++i];
      }
    } else {
      label += c;
    }
  }
  if (pending) labels.push_back(std::move(label));
  size_t wire = 1;
  for (const std::string& l : labels) {
    // A longer length byte would set the top bits that ReadName takes for a pointer or a reserved
    // label type.
    if (l.size() > kMaxLabel) RaiseDnsSizeError();
    wire += l.size() + 1;
  }
  if (wire > kMaxName) RaiseDnsSizeError();
  Need(wire);
  for (const std::string& l : labels) {
    FBytes.push_back(static_cast<uint8_t>(l.size()));
    FBytes.insert(FBytes.end(), l.begin(), l.end());
  }
  FBytes.push_back(0);
}

// ---- TqvDnsMessageHeader ----

int TqvDnsMessageHeader::NewId() {
  uint16_t v = 0;
  // A short read counts as a failure too, so an id is never made of partly filled bytes.
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) throw EqvException("The random generator failed");
  return v;
}

// Draws a new random id, so clearing can raise if the generator fails. FIsQuery ends up false,
// which means a cleared header is built as a reply until the caller sets it.
void TqvDnsMessageHeader::Clear() {
  FRecursionAvailable = FAuthoritativeAnswer = FIsQuery = FRecursionDesired = FTruncated = false;
  FResponseCode = 0;
  FOpcode = 0;
  FAnswerCount = FQueryCount = FNameServerCount = FAdditionalCount = 0;
  FId = NewId();
}

void TqvDnsMessageHeader::Assign(const TqvPersistent& ASource) {
  // The pointer form of the cast gives null for an object of another class, which is then left to
  // the base class.
  const auto* h = dynamic_cast<const TqvDnsMessageHeader*>(&ASource);
  if (!h) return TqvPersistent::Assign(ASource);
  *this = *h;
}

// ---- TqvDnsRecord ----

int TqvDnsRecord::ClassCode(TqvDnsRecordClass AClass) {
  switch (AClass) {
    case rcCH: return 3;
    case rcHS: return 4;
    default: return 1;
  }
}

TqvDnsRecordClass TqvDnsRecord::ClassOfCode(int ACode) {
  // Every code except 3 and 4 becomes rcIN, so another class number in a message is not kept and
  // would be written back as 1.
  return ACode == 3 ? rcCH : ACode == 4 ? rcHS : rcIN;
}

// Copies the shared fields here and leaves the class-specific ones to AssignData. Between two
// different record classes the dynamic_cast in AssignData fails, so the target keeps its own
// specific data.
void TqvDnsRecord::Assign(const TqvPersistent& ASource) {
  const auto* r = dynamic_cast<const TqvDnsRecord*>(&ASource);
  if (!r) return TqvPersistent::Assign(ASource);
  FRecordClass = r->FRecordClass;
  FRecordType = r->FRecordType;
  FName = r->FName;
  FTTL = r->FTTL;
  FDataLength = r->FDataLength;
  FData = r->FData;
  AssignData(*r);
}

// Nothing to add for the plain record: its FData has been copied by Assign.
void TqvDnsRecord::AssignData(const TqvDnsRecord&) {}

std::unique_ptr<TqvDnsRecord> TqvDnsRecord::Clone() const {
  auto r = NewSame();
  r->Assign(*this);
  return r;
}

// Records without a class of their own carry their data as raw bytes, written just as ParseData
// took them in.
void TqvDnsRecord::BuildData(TqvDnsWriter& AWriter) { AWriter.WriteBytes(FData); }

void TqvDnsRecord::ParseData(TqvDnsReader& AReader) { FData = AReader.ReadBytes(AReader.Left()); }

// ---- A ----

void TqvDnsARecord::BuildData(TqvDnsWriter& AWriter) {
  // Exactly four decimal numbers of 0..255.
  const std::vector<std::string> parts = [this] {
    std::vector<std::string> r;
    size_t at = 0;
    for (;;) {
      const size_t dot = FIPAddress.find('.', at);
      r.push_back(FIPAddress.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
      // The piece after the last dot is stored before this return, so "1.2.3" gives three parts
      // and "1.2.3." four with an empty last one; both are refused below.
      if (dot == std::string::npos) return r;
      at = dot + 1;
    }
  }();
  if (parts.size() != 4) RaiseDnsBuildError();
  uint8_t b[4];
  for (size_t p = 0; p < 4; ++p) {
    const std::string& t = parts[p];
    // At most three digits keeps v at 999 or less, so it cannot overflow before the range test.
    // Leading zeros are read as decimal: "010" is 10.
    if (t.empty() || t.size() > 3) RaiseDnsBuildError();
    int v = 0;
    for (char c : t) {
      if (!IsDigit(c)) RaiseDnsBuildError();
      v = v * 10 + (c - '0');
    }
    if (v > 255) RaiseDnsBuildError();
    b[p] = static_cast<uint8_t>(v);
  }
  // Written only once all four numbers have passed, so a bad address adds no bytes.
  for (uint8_t v : b) AWriter.WriteByte(v);
}

void TqvDnsARecord::ParseData(TqvDnsReader& AReader) {
  const std::string b = AReader.ReadBytes(4);
  // Without the cast to uint8_t a byte such as 192 would print as -64 where char is signed.
  FIPAddress = std::to_string(static_cast<uint8_t>(b[0])) + "." + std::to_string(static_cast<uint8_t>(b[1])) + "." +
               std::to_string(static_cast<uint8_t>(b[2])) + "." + std::to_string(static_cast<uint8_t>(b[3]));
}

void TqvDnsARecord::AssignData(const TqvDnsRecord& ASource) {
  if (auto* r = dynamic_cast<const TqvDnsARecord*>(&ASource)) FIPAddress = r->FIPAddress;
}

// ---- NS, CNAME, PTR ----

void TqvDnsNameRecord::BuildData(TqvDnsWriter& AWriter) {
  // WriteName would accept an empty target and write the root name, so a target that was not set
  // is caught here.
  if (FTarget.empty()) RaiseDnsBuildError();
  AWriter.WriteName(FTarget);
}

void TqvDnsNameRecord::ParseData(TqvDnsReader& AReader) { FTarget = AReader.ReadName(); }

void TqvDnsNameRecord::AssignData(const TqvDnsRecord& ASource) {
  if (auto* r = dynamic_cast<const TqvDnsNameRecord*>(&ASource)) FTarget = r->FTarget;
}

// ---- SOA ----

void TqvDnsSOARecord::BuildData(TqvDnsWriter& AWriter) {
  AWriter.WriteName(FPrimaryNameServer);
  AWriter.WriteName(FResponsibleMailbox);
  // The order of this list is the wire order and must match the reads in ParseData.
  for (uint32_t v : {FSerial, FRefresh, FRetry, FExpire, FMinimumTTL}) AWriter.WriteLong(v);
}

void TqvDnsSOARecord::ParseData(TqvDnsReader& AReader) {
  FPrimaryNameServer = AReader.ReadName();
  FResponsibleMailbox = AReader.ReadName();
  FSerial = AReader.ReadLong();
  FRefresh = AReader.ReadLong();
  FRetry = AReader.ReadLong();
  FExpire = AReader.ReadLong();
  FMinimumTTL = AReader.ReadLong();
}

void TqvDnsSOARecord::AssignData(const TqvDnsRecord& ASource) {
  auto* r = dynamic_cast<const TqvDnsSOARecord*>(&ASource);
  if (!r) return;
  FExpire = r->FExpire;
  FMinimumTTL = r->FMinimumTTL;
  FRetry = r->FRetry;
  FSerial = r->FSerial;
  FRefresh = r->FRefresh;
  FResponsibleMailbox = r->FResponsibleMailbox;
  FPrimaryNameServer = r->FPrimaryNameServer;
}

// ---- MX ----

void TqvDnsMXRecord::BuildData(TqvDnsWriter& AWriter) {
  if (FMailServer.empty()) RaiseDnsBuildError();
  // The preference comes before the server name on the wire; the cast keeps its low 16 bits.
  AWriter.WriteWord(static_cast<uint16_t>(FPreference));
  AWriter.WriteName(FMailServer);
}

void TqvDnsMXRecord::ParseData(TqvDnsReader& AReader) {
  FPreference = AReader.ReadWord();
  FMailServer = AReader.ReadName();
}

void TqvDnsMXRecord::AssignData(const TqvDnsRecord& ASource) {
  if (auto* r = dynamic_cast<const TqvDnsMXRecord*>(&ASource)) {
    FPreference = r->FPreference;
    FMailServer = r->FMailServer;
  }
}

// ---- TXT ----

std::string TqvDnsTXTRecord::Text() const {
  // The strings are joined with nothing between them, so a long value split over several strings
  // reads as one.
  std::string r;
  for (const std::string& s : FStrings) r += s;
  return r;
}

void TqvDnsTXTRecord::BuildData(TqvDnsWriter& AWriter) {
  // The test is on the joined text: a record with only empty strings is refused, while an empty
  // string beside a filled one is written as a zero length byte.
  if (Text().empty()) RaiseDnsBuildError();
  for (const std::string& s : FStrings) {
    // The length prefix is one byte. Longer text is not split here: 300 characters must arrive as,
    // for example, strings of 255 and 45.
    if (s.size() > 255) RaiseDnsSizeError();
    AWriter.WriteByte(static_cast<uint8_t>(s.size()));
    AWriter.WriteBytes(s);
  }
}

void TqvDnsTXTRecord::ParseData(TqvDnsReader& AReader) {
  FStrings.clear();
  // Each round takes at least the length byte, so the loop ends even if every string is empty. A
  // string longer than the rest of the data makes ReadBytes raise.
  while (AReader.Left() > 0) {
    const uint8_t n = AReader.ReadByte();
    FStrings.push_back(AReader.ReadBytes(n));
  }
}

void TqvDnsTXTRecord::AssignData(const TqvDnsRecord& ASource) {
  if (auto* r = dynamic_cast<const TqvDnsTXTRecord*>(&ASource)) FStrings = r->FStrings;
}

// ---- AAAA ----

void TqvDnsAAAARecord::BuildData(TqvDnsWriter& AWriter) {
  TqvIPAddress6 a;
  // Parsing alone is not enough: the address must also be IPv6, because the bytes are read through
  // sockaddr_in6 below.
  if (FIPv6Address.empty() || !a.Parse(FIPv6Address) || !a.IsIPv6()) RaiseDnsBuildError();
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.SockAddr());
  const auto* bytes = reinterpret_cast<const char*>(&sa->sin6_addr);
  // sin6_addr already holds the address in network byte order, so its 16 bytes go out unchanged.
  AWriter.WriteBytes(std::string(bytes, 16));
}

void TqvDnsAAAARecord::ParseData(TqvDnsReader& AReader) {
  const std::string b = AReader.ReadBytes(16);
  FIPv6Address = TqvIPAddress::IPv6ToText(reinterpret_cast<const uint8_t*>(b.data()));
}

void TqvDnsAAAARecord::AssignData(const TqvDnsRecord& ASource) {
  if (auto* r = dynamic_cast<const TqvDnsAAAARecord*>(&ASource)) FIPv6Address = r->FIPv6Address;
}

// ---- TqvDnsRecordList ----

TqvDnsRecord* TqvDnsRecordList::Add(std::unique_ptr<TqvDnsRecord> ARecord) {
  FItems.push_back(std::move(ARecord));
  // The list owns the record. The returned pointer stays valid while the list grows, since only
  // the unique_ptr moves, and ends with the record.
  return FItems.back().get();
}

TqvDnsRecord* TqvDnsRecordList::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  return FItems[static_cast<size_t>(AIndex)].get();
}

// Returns the first match in list order, or nullptr. The record class is not compared.
TqvDnsRecord* TqvDnsRecordList::FindRecord(const std::string& AName, int AType) const {
  for (const auto& r : FItems)
    if (r->RecordType() == AType && SameDnsName(r->Name(), AName)) return r.get();
  return nullptr;
}

void TqvDnsRecordList::Assign(const TqvPersistent& ASource) {
  const auto* l = dynamic_cast<const TqvDnsRecordList*>(&ASource);
  if (!l) return TqvPersistent::Assign(ASource);
  // Without this test, Clear would destroy the source's records before they are copied.
  if (l == this) return;
  Clear();
  // Each record is cloned, so the two lists share no objects and can be changed independently.
  for (const auto& r : l->FItems) FItems.push_back(r->Clone());
}

// ---- TqvDnsMessage ----

std::unique_ptr<TqvDnsRecord> TqvDnsMessage::CreateRecord(int AType) {
  switch (AType) {
    case qvDnsTypeMX: return std::make_unique<TqvDnsMXRecord>();
    case qvDnsTypeNS: return std::make_unique<TqvDnsNSRecord>();
    case qvDnsTypeA: return std::make_unique<TqvDnsARecord>();
    case qvDnsTypePTR: return std::make_unique<TqvDnsPTRRecord>();
    case qvDnsTypeSOA: return std::make_unique<TqvDnsSOARecord>();
    case qvDnsTypeCNAME: return std::make_unique<TqvDnsCNAMERecord>();
    case qvDnsTypeTXT: return std::make_unique<TqvDnsTXTRecord>();
    case qvDnsTypeAAAA: return std::make_unique<TqvDnsAAAARecord>();
    // An unknown type gets the plain record, which keeps its data as raw bytes, so one unfamiliar
    // record does not stop a message from being read.
    default: {
      auto r = std::make_unique<TqvDnsRecord>();
      r->SetRecordType(AType);
      return r;
    }
  }
}

void TqvDnsMessage::Clear() {
  FHeader.Clear();
  FNameServers.Clear();
  FAnswers.Clear();
  FQueries.Clear();
  FAdditionalRecords.Clear();
}

void TqvDnsMessage::Assign(const TqvPersistent& ASource) {
  const auto* m = dynamic_cast<const TqvDnsMessage*>(&ASource);
  if (!m) return TqvPersistent::Assign(ASource);
  if (m == this) return;
  FHeader.Assign(m->FHeader);
  FNameServers.Assign(m->FNameServers);
  FAnswers.Assign(m->FAnswers);
  FQueries.Assign(m->FQueries);
  FAdditionalRecords.Assign(m->FAdditionalRecords);
}

// A question ends after the class; other records go on with TTL, length and data. The record is
// not const because its data length is updated to what was written.
void TqvDnsMessage::WriteRecord(TqvDnsWriter& AWriter, TqvDnsRecord& ARecord, bool AQuestion) {
  AWriter.WriteName(ARecord.Name());
  AWriter.WriteWord(static_cast<uint16_t>(ARecord.RecordType()));
  AWriter.WriteWord(static_cast<uint16_t>(TqvDnsRecord::ClassCode(ARecord.RecordClass())));
  if (AQuestion) return;
  AWriter.WriteLong(ARecord.TTL());
  const size_t lengthAt = AWriter.Size();
  // The length is known only after BuildData has run, so a zero holds its place. With the length
  // field at 50 and an A record's 4 bytes behind it, the size is 56 and 56 - 50 - 2 = 4 is patched
  // in.
  AWriter.WriteWord(0);
  ARecord.BuildData(AWriter);
  const size_t length = AWriter.Size() - lengthAt - 2;
  if (length > 0xFFFF) RaiseDnsSizeError();
  AWriter.PatchWord(lengthAt, static_cast<uint16_t>(length));
  ARecord.SetDataLength(static_cast<int>(length));
}

// ASize limits the message, with 512 bytes used when it is zero or negative. A message that does
// not fit raises; records are not left out and the truncated flag is not set for the caller.
TqvByteArray TqvDnsMessage::BuildBytes(int ASize) {
  const size_t capacity = ASize > 0 ? static_cast<size_t>(ASize) : 512;
  for (TqvDnsRecordList* l : {&FQueries, &FAnswers, &FNameServers, &FAdditionalRecords})
    if (l->Count() > 0xFFFF) RaiseDnsSizeError();
  // The counts always come from the lists, replacing whatever the caller put into the header.
  FHeader.SetQueryCount(FQueries.Count());
  FHeader.SetAnswerCount(FAnswers.Count());
  FHeader.SetNameServerCount(FNameServers.Count());
  FHeader.SetAdditionalCount(FAdditionalRecords.Count());
  TqvDnsWriter w(capacity);
  // A plain query with recursion desired gives 0x0100. A reply to it with recursion available and
  // response code 3 gives 0x8000 + 0x0100 + 0x0080 + 3 = 0x8183.
  uint16_t flags = 0;
  if (!FHeader.IsQuery()) flags |= 0x8000;
  if (FHeader.Opcode() == 1) flags |= 0x0800;
  if (FHeader.Opcode() == 2) flags |= 0x1000;
  if (FHeader.AuthoritativeAnswer()) flags |= 0x0400;
  if (FHeader.Truncated()) flags |= 0x0200;
  if (FHeader.RecursionDesired()) flags |= 0x0100;
  if (FHeader.RecursionAvailable()) flags |= 0x0080;
  flags |= static_cast<uint16_t>(FHeader.ResponseCode() & 0x0F);
  w.WriteWord(static_cast<uint16_t>(FHeader.Id()));
  w.WriteWord(flags);
  w.WriteWord(static_cast<uint16_t>(FQueries.Count()));
  w.WriteWord(static_cast<uint16_t>(FAnswers.Count()));
  w.WriteWord(static_cast<uint16_t>(FNameServers.Count()));
  w.WriteWord(static_cast<uint16_t>(FAdditionalRecords.Count()));
  for (int i = 0; i < FQueries.Count(); ++i) WriteRecord(w, *FQueries.Items(i), true);
  for (TqvDnsRecordList* l : {&FAnswers, &FNameServers, &FAdditionalRecords})
    for (int i = 0; i < l->Count(); ++i) WriteRecord(w, *l->Items(i), false);
  return w.Bytes();
}

// The message is complete before the stream is touched, so a build error writes nothing to it.
void TqvDnsMessage::Build(TqvStream& AStream, int ASize) { AStream.WriteBytes(BuildBytes(ASize)); }

void TqvDnsMessage::ReadRecord(TqvDnsReader& AReader, TqvDnsRecordList& AList, bool AQuestion) {
  const std::string name = AReader.ReadName();
  const int type = AReader.ReadWord();
  const int cls = AReader.ReadWord();
  // The record joins the list before its data is read, so it stays there, partly filled, if a
  // later read raises.
  TqvDnsRecord* r = AList.Add(CreateRecord(type));
  r->SetName(name);
  r->SetRecordType(type);
  r->SetRecordClass(TqvDnsRecord::ClassOfCode(cls));
  if (AQuestion) return;
  r->SetTTL(AReader.ReadLong());
  const size_t length = AReader.ReadWord();
  r->SetDataLength(static_cast<int>(length));
  const size_t start = AReader.Position();
  const size_t end = start + length;
  if (end > AReader.Size()) RaiseDnsSizeError();
  // Narrows the reader to this record's data: ParseData for plain and TXT records takes everything
  // up to the end. Names may still follow pointers to earlier parts of the message.
  AReader.SetEnd(end);
  r->ParseData(AReader);
  if (AReader.Position() > end) RaiseDnsSizeError();
  AReader.SetEnd(AReader.Size());
  // Moves to the end given by the length field, whatever ParseData consumed, so extra bytes in a
  // record do not shift the next one.
  AReader.SetPosition(end);
}

void TqvDnsMessage::ParseBytes(const uint8_t* AData, size_t ASize, bool ARaiseResponseCode) {
  Clear();
  // Empty input is no error: the message stays cleared, with a fresh random id.
  if (ASize == 0) return;
  TqvDnsReader rd(AData, ASize);
  FHeader.SetId(rd.ReadWord());
  const uint16_t flags = rd.ReadWord();
  FHeader.SetIsQuery((flags & 0x8000) == 0);
  const int opcode = (flags >> 11) & 0x0F;
  // The opcode is a four-bit field; 1 and 2 are kept and any other value is stored as 0.
  FHeader.SetOpcode(static_cast<uint8_t>(opcode == 1 || opcode == 2 ? opcode : 0));
  FHeader.SetAuthoritativeAnswer((flags & 0x0400) != 0);
  FHeader.SetTruncated((flags & 0x0200) != 0);
  FHeader.SetRecursionDesired((flags & 0x0100) != 0);
  FHeader.SetRecursionAvailable((flags & 0x0080) != 0);
  FHeader.SetResponseCode(flags & 0x0F);
  FHeader.SetQueryCount(rd.ReadWord());
  FHeader.SetAnswerCount(rd.ReadWord());
  FHeader.SetNameServerCount(rd.ReadWord());
  FHeader.SetAdditionalCount(rd.ReadWord());
  // A count larger than the data allows cannot run on: each record needs at least 5 bytes, a root
  // name, type and class, so the reader raises once the bytes are used up.
  for (int i = 0; i < FHeader.QueryCount(); ++i) ReadRecord(rd, FQueries, true);
  for (int i = 0; i < FHeader.AnswerCount(); ++i) ReadRecord(rd, FAnswers, false);
  for (int i = 0; i < FHeader.NameServerCount(); ++i) ReadRecord(rd, FNameServers, false);
  for (int i = 0; i < FHeader.AdditionalCount(); ++i) ReadRecord(rd, FAdditionalRecords, false);
  // Tested last, so the header and all sections are already filled in when the exception reaches
  // the caller.
  if (ARaiseResponseCode && FHeader.ResponseCode() != 0) throw EqvDnsError(FHeader.ResponseCode());
}

// Always raises for a non-zero response code; a caller that wants to inspect such a reply without
// an exception uses ParseBytes with the flag off.
void TqvDnsMessage::Parse(TqvStream& AStream) {
  const TqvByteArray bytes = AStream.ReadBytes(-1);
  ParseBytes(bytes.data(), bytes.size(), true);
}

}  // namespace qv
