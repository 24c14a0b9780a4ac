#pragma once
/// \file
/// DNS messages (RFC 1035): the header, the four record sections and the record classes for
/// A, AAAA, MX, NS, PTR, SOA, CNAME and TXT, with their encoding and a bounds-checked decoding.
///
/// Names are held in presentation form without the trailing dot: labels joined with ".", and
/// inside a label the bytes `.`, `\`, `"`, `(`, `)`, `;`, `@`, `$` escaped with a backslash and
/// bytes outside 33..126 written as `\DDD` (three decimal digits), so that a label holding a dot
/// can never be read as two labels. Writing a name reverses this. TXT character-strings are kept
/// as their raw bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/qvSocket.h"
#include "platform/qvExport.h"
#include "platform/qvClasses.h"
#include "platform/qvStream.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Error codes of EqvDnsError besides the response codes 1..5.
constexpr int qvDnsErrSize = -1;        ///< "The size of the datagram is invalid"
constexpr int qvDnsErrNoRecord = -301;  ///< "The name has no record of the type asked for"
constexpr int qvDnsErrNoServer = -302;  ///< "No DNS server to ask"
constexpr int qvDnsErrReferralLoop = -303;  ///< "The referrals lead in a loop"
constexpr int qvDnsErrTooManyReferrals = -304;  ///< "Too many referrals or queries"
constexpr int qvDnsErrMismatch = -305;  ///< "The reply does not answer the query"

/// The response codes this library names.
constexpr int qvDnsRcodeFormatError = 1;
constexpr int qvDnsRcodeServerFailure = 2;
constexpr int qvDnsRcodeNameError = 3;
constexpr int qvDnsRcodeNotImplemented = 4;
constexpr int qvDnsRcodeRefused = 5;

extern const char* const SqvDnsSizeError;        ///< "The size of the datagram is invalid"
extern const char* const SqvDnsNoRecord;         ///< "The name has no record of the type asked for"
extern const char* const SqvDnsNoServer;         ///< "No DNS server to ask"
extern const char* const SqvDnsReferralLoop;     ///< "The referrals lead in a loop"
extern const char* const SqvDnsTooManyReferrals; ///< "Too many referrals or queries"
extern const char* const SqvDnsMismatch;         ///< "The reply does not answer the query"

/// A DNS failure: a reply's response code, a malformed message or a lookup that could not end.
class EqvDnsError : public EqvSocketError {
public:
  /// From a response code: the code and its message ("Format error", "Server failure", "No such
  /// name", "Not implemented", "Refused", otherwise "Unspecified error").
  explicit EqvDnsError(int AResponseCode);
  EqvDnsError(std::string AMessage, int AErrorCode) : EqvSocketError(std::move(AMessage), AErrorCode) {}
  /// The message of a response code.
  static std::string ResponseCodeMessage(int AResponseCode);
};

/// Raises the size error "The size of the datagram is invalid" (-1).
[[noreturn]] void RaiseDnsSizeError();

/// Record classes (on the wire 1, 3 and 4).
enum class TqvDnsRecordClass : uint8_t { rcIN = 0, rcCH = 1, rcHS = 2 };
using enum TqvDnsRecordClass;

/// Record types with a record class of their own.
constexpr int qvDnsTypeA = 1;
constexpr int qvDnsTypeNS = 2;
constexpr int qvDnsTypeCNAME = 5;
constexpr int qvDnsTypeSOA = 6;
constexpr int qvDnsTypePTR = 12;
constexpr int qvDnsTypeMX = 15;
constexpr int qvDnsTypeTXT = 16;
constexpr int qvDnsTypeAAAA = 28;

/// Bounds-checked reading of a message. Every read past End raises the size error.
class TqvDnsReader {
public:
  TqvDnsReader(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize), FEnd(ASize) {}
  const uint8_t* Data() const { return FData; }
  size_t Size() const { return FSize; }
  size_t Position() const { return FPosition; }
  void SetPosition(size_t APosition);
  /// Reads of fixed fields stop here (the end of a record's data while it is decoded).
  size_t End() const { return FEnd; }
  void SetEnd(size_t AEnd) { FEnd = AEnd < FSize ? AEnd : FSize; }
  size_t Left() const { return FPosition < FEnd ? FEnd - FPosition : 0; }
  uint8_t ReadByte();
  uint16_t ReadWord();
  uint32_t ReadLong();
  /// ACount bytes as they are.
  std::string ReadBytes(size_t ACount);
  /// A name, following compression pointers (only to earlier bytes, at most 127 of them);
  /// labels over 63 bytes, reserved label types and names over 255 bytes raise the size error.
  std::string ReadName();

private:
  const uint8_t* FData;
  size_t FSize;
  size_t FEnd;
  size_t FPosition = 0;
};

/// Writing of a message into a buffer of fixed capacity; going past it raises the size error.
class TqvDnsWriter {
public:
  explicit TqvDnsWriter(size_t ACapacity) : FCapacity(ACapacity) {}
  const TqvByteArray& Bytes() const { return FBytes; }
  size_t Size() const { return FBytes.size(); }
  void WriteByte(uint8_t AValue);
  void WriteWord(uint16_t AValue);
  void WriteLong(uint32_t AValue);
  void WriteBytes(const std::string& ABytes);
  /// Overwrites the 16 bits at APosition.
  void PatchWord(size_t APosition, uint16_t AValue);
  /// A name as labels (never compressed); an empty name or "." is the root. Labels over 63
  /// bytes, empty labels inside a name and names over 255 bytes raise the size error.
  void WriteName(const std::string& AName);

private:
  void Need(size_t ACount);
  size_t FCapacity;
  TqvByteArray FBytes;
};

/// The 12-byte header of a message.
class TqvDnsMessageHeader : public TqvPersistent {
public:
  TqvDnsMessageHeader() { Clear(); }
  /// A new random Id (16 bits from the system's cryptographic source), everything else false or 0.
  void Clear();
  void Assign(const TqvPersistent& ASource) override;

  bool RecursionAvailable() const { return FRecursionAvailable; }
  void SetRecursionAvailable(bool AValue) { FRecursionAvailable = AValue; }
  bool AuthoritativeAnswer() const { return FAuthoritativeAnswer; }
  void SetAuthoritativeAnswer(bool AValue) { FAuthoritativeAnswer = AValue; }
  /// True when QR is clear.
  bool IsQuery() const { return FIsQuery; }
  void SetIsQuery(bool AValue) { FIsQuery = AValue; }
  bool RecursionDesired() const { return FRecursionDesired; }
  void SetRecursionDesired(bool AValue) { FRecursionDesired = AValue; }
  bool Truncated() const { return FTruncated; }
  void SetTruncated(bool AValue) { FTruncated = AValue; }
  int ResponseCode() const { return FResponseCode; }
  void SetResponseCode(int AValue) { FResponseCode = AValue; }
  /// 0 standard query, 1 inverse query, 2 status.
  uint8_t Opcode() const { return FOpcode; }
  void SetOpcode(uint8_t AValue) { FOpcode = AValue; }
  int Id() const { return FId; }
  void SetId(int AValue) { FId = AValue; }
  int AnswerCount() const { return FAnswerCount; }
  void SetAnswerCount(int AValue) { FAnswerCount = AValue; }
  int QueryCount() const { return FQueryCount; }
  void SetQueryCount(int AValue) { FQueryCount = AValue; }
  int NameServerCount() const { return FNameServerCount; }
  void SetNameServerCount(int AValue) { FNameServerCount = AValue; }
  int AdditionalCount() const { return FAdditionalCount; }
  void SetAdditionalCount(int AValue) { FAdditionalCount = AValue; }

  /// A fresh 16-bit identifier from the system's cryptographic random source.
  static int NewId();

private:
  bool FRecursionAvailable = false;
  bool FAuthoritativeAnswer = false;
  bool FIsQuery = false;
  bool FRecursionDesired = false;
  bool FTruncated = false;
  int FResponseCode = 0;
  uint8_t FOpcode = 0;
  int FId = 0;
  int FAnswerCount = 0;
  int FQueryCount = 0;
  int FNameServerCount = 0;
  int FAdditionalCount = 0;
};

/// A resource record (or a question). Records of types without a class of their own keep their
/// data as bytes (Data) and write them back unchanged.
class TqvDnsRecord : public TqvPersistent {
public:
  TqvDnsRecord() = default;
  void Assign(const TqvPersistent& ASource) override;
  /// A new record of this record's own class with the same values.
  std::unique_ptr<TqvDnsRecord> Clone() const;

  TqvDnsRecordClass RecordClass() const { return FRecordClass; }
  void SetRecordClass(TqvDnsRecordClass AValue) { FRecordClass = AValue; }
  int RecordType() const { return FRecordType; }
  void SetRecordType(int AValue) { FRecordType = AValue; }
  /// The owner name without a trailing dot.
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AValue) { FName = AValue; }
  uint32_t TTL() const { return FTTL; }
  void SetTTL(uint32_t AValue) { FTTL = AValue; }
  /// RDLENGTH as decoded or as last written.
  int DataLength() const { return FDataLength; }
  void SetDataLength(int AValue) { FDataLength = AValue; }
  /// The raw data of a record of another type.
  const std::string& Data() const { return FData; }
  void SetData(const std::string& AValue) { FData = AValue; }

  /// Writes the record's data. Raises EqvDnsError code 2 "Server failure" when a field it needs
  /// is missing or malformed, the size error when a name or string is over its limit.
  virtual void BuildData(TqvDnsWriter& AWriter);
  /// Reads the record's data; AReader's End is the end of the data.
  virtual void ParseData(TqvDnsReader& AReader);

  /// The class code on the wire (1, 3 or 4) and back (3 CH, 4 HS, anything else IN).
  static int ClassCode(TqvDnsRecordClass AClass);
  static TqvDnsRecordClass ClassOfCode(int ACode);

protected:
  virtual std::unique_ptr<TqvDnsRecord> NewSame() const { return std::make_unique<TqvDnsRecord>(); }
  /// Copies the values of its own class (after the common ones).
  virtual void AssignData(const TqvDnsRecord& ASource);

private:
  TqvDnsRecordClass FRecordClass = rcIN;
  int FRecordType = 0;
  std::string FName;
  uint32_t FTTL = 0;
  int FDataLength = 0;
  std::string FData;
};

/// Raises EqvDnsError code 2 "Server failure" (a record that cannot be written).
[[noreturn]] void RaiseDnsBuildError();

/// Type 1: an IPv4 address.
class TqvDnsARecord : public TqvDnsRecord {
public:
  TqvDnsARecord() { SetRecordType(qvDnsTypeA); }
  /// Dotted decimal text.
  const std::string& IPAddress() const { return FIPAddress; }
  void SetIPAddress(const std::string& AValue) { FIPAddress = AValue; }
  void BuildData(TqvDnsWriter& AWriter) override;
  void ParseData(TqvDnsReader& AReader) override;

protected:
  std::unique_ptr<TqvDnsRecord> NewSame() const override { return std::make_unique<TqvDnsARecord>(); }
  void AssignData(const TqvDnsRecord& ASource) override;

private:
  std::string FIPAddress;
};

/// Records whose data is one name (NS, CNAME, PTR).
class TqvDnsNameRecord : public TqvDnsRecord {
public:
  void BuildData(TqvDnsWriter& AWriter) override;
  void ParseData(TqvDnsReader& AReader) override;

protected:
  void AssignData(const TqvDnsRecord& ASource) override;
  std::string FTarget;
};

/// Type 2: a name server.
class TqvDnsNSRecord : public TqvDnsNameRecord {
public:
  TqvDnsNSRecord() { SetRecordType(qvDnsTypeNS); }
  const std::string& NameServer() const { return FTarget; }
  void SetNameServer(const std::string& AValue) { FTarget = AValue; }

protected:
  std::unique_ptr<TqvDnsRecord> NewSame() const override { return std::make_unique<TqvDnsNSRecord>(); }
};

/// Type 5: the canonical name of an alias.
class TqvDnsCNAMERecord : public TqvDnsNameRecord {
public:
  TqvDnsCNAMERecord() { SetRecordType(qvDnsTypeCNAME); }
  const std::string& PrimaryName() const { return FTarget; }
  void SetPrimaryName(const std::string& AValue) { FTarget = AValue; }

protected:
  std::unique_ptr<TqvDnsRecord> NewSame() const override { return std::make_unique<TqvDnsCNAMERecord>(); }
};

/// Type 12: a domain name pointer.
class TqvDnsPTRRecord : public TqvDnsNameRecord {
public:
  TqvDnsPTRRecord() { SetRecordType(qvDnsTypePTR); }
  const std::string& DomainName() const { return FTarget; }
  void SetDomainName(const std::string& AValue) { FTarget = AValue; }

protected:
  std::unique_ptr<TqvDnsRecord> NewSame() const override { return std::make_unique<TqvDnsPTRRecord>(); }
};

/// Type 6: start of a zone of authority.
class TqvDnsSOARecord : public TqvDnsRecord {
public:
  TqvDnsSOARecord() { SetRecordType(qvDnsTypeSOA); }
  uint32_t Expire() const { return FExpire; }
  void SetExpire(uint32_t AValue) { FExpire = AValue; }
  uint32_t MinimumTTL() const { return FMinimumTTL; }
  void SetMinimumTTL(uint32_t AValue) { FMinimumTTL = AValue; }
  uint32_t Retry() const { return FRetry; }
  void SetRetry(uint32_t AValue) { FRetry = AValue; }
  uint32_t Serial() const { return FSerial; }
  void SetSerial(uint32_t AValue) { FSerial = AValue; }
  uint32_t Refresh() const { return FRefresh; }
  void SetRefresh(uint32_t AValue) { FRefresh = AValue; }
  const std::string& ResponsibleMailbox() const { return FResponsibleMailbox; }
  void SetResponsibleMailbox(const std::string& AValue) { FResponsibleMailbox = AValue; }
  const std::string& PrimaryNameServer() const { return FPrimaryNameServer; }
  void SetPrimaryNameServer(const std::string& AValue) { FPrimaryNameServer = AValue; }
  void BuildData(TqvDnsWriter& AWriter) override;
  void ParseData(TqvDnsReader& AReader) override;

protected:
  std::unique_ptr<TqvDnsRecord> NewSame() const override { return std::make_unique<TqvDnsSOARecord>(); }
  void AssignData(const TqvDnsRecord& ASource) override;

private:
  uint32_t FExpire = 0, FMinimumTTL = 0, FRetry = 0, FSerial = 0, FRefresh = 0;
  std::string FResponsibleMailbox, FPrimaryNameServer;
};

/// Type 15: a mail exchanger.
class TqvDnsMXRecord : public TqvDnsRecord {
public:
  TqvDnsMXRecord() { SetRecordType(qvDnsTypeMX); }
  int Preference() const { return FPreference; }
  void SetPreference(int AValue) { FPreference = AValue; }
  const std::string& MailServer() const { return FMailServer; }
  void SetMailServer(const std::string& AValue) { FMailServer = AValue; }
  void BuildData(TqvDnsWriter& AWriter) override;
  void ParseData(TqvDnsReader& AReader) override;

protected:
  std::unique_ptr<TqvDnsRecord> NewSame() const override { return std::make_unique<TqvDnsMXRecord>(); }
  void AssignData(const TqvDnsRecord& ASource) override;

private:
  int FPreference = 0;
  std::string FMailServer;
};

/// Type 16: text, one or more character-strings of up to 255 bytes each.
class TqvDnsTXTRecord : public TqvDnsRecord {
public:
  TqvDnsTXTRecord() { SetRecordType(qvDnsTypeTXT); }
  /// The character-strings joined in order, without separator (a DKIM key split over several
  /// strings reads whole).
  std::string Text() const;
  /// Makes AValue the record's one string (writing refuses it when over 255 bytes).
  void SetText(const std::string& AValue) { FStrings.assign(1, AValue); }
  const std::vector<std::string>& Strings() const { return FStrings; }
  void SetStrings(std::vector<std::string> AValue) { FStrings = std::move(AValue); }
  /// Raises code 2 when Text is empty, the size error for a string over 255 bytes.
  void BuildData(TqvDnsWriter& AWriter) override;
  void ParseData(TqvDnsReader& AReader) override;

protected:
  std::unique_ptr<TqvDnsRecord> NewSame() const override { return std::make_unique<TqvDnsTXTRecord>(); }
  void AssignData(const TqvDnsRecord& ASource) override;

private:
  std::vector<std::string> FStrings;
};

/// Type 28: an IPv6 address.
class TqvDnsAAAARecord : public TqvDnsRecord {
public:
  TqvDnsAAAARecord() { SetRecordType(qvDnsTypeAAAA); }
  /// Text form (upper-case groups, the first run of zero groups compressed).
  const std::string& IPv6Address() const { return FIPv6Address; }
  void SetIPv6Address(const std::string& AValue) { FIPv6Address = AValue; }
  void BuildData(TqvDnsWriter& AWriter) override;
  void ParseData(TqvDnsReader& AReader) override;

protected:
  std::unique_ptr<TqvDnsRecord> NewSame() const override { return std::make_unique<TqvDnsAAAARecord>(); }
  void AssignData(const TqvDnsRecord& ASource) override;

private:
  std::string FIPv6Address;
};

/// An owning list of records.
class TqvDnsRecordList : public TqvPersistent {
public:
  TqvDnsRecordList() = default;
  TqvDnsRecordList(const TqvDnsRecordList&) = delete;
  TqvDnsRecordList& operator=(const TqvDnsRecordList&) = delete;
  /// Takes ownership; returns the record.
  TqvDnsRecord* Add(std::unique_ptr<TqvDnsRecord> ARecord);
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EqvListError out of range.
  TqvDnsRecord* Items(int AIndex) const;
  void Clear() { FItems.clear(); }
  /// The first record of type AType whose Name equals AName without regard to ASCII case.
  TqvDnsRecord* FindRecord(const std::string& AName, int AType) const;
  /// Clears and adds a copy of each record of ASource (a TqvDnsRecordList).
  void Assign(const TqvPersistent& ASource) override;

private:
  std::vector<std::unique_ptr<TqvDnsRecord>> FItems;
};

/// A whole message: header and the four sections.
class TqvDnsMessage : public TqvPersistent {
public:
  TqvDnsMessage() = default;
  TqvDnsMessage(const TqvDnsMessage&) = delete;
  TqvDnsMessage& operator=(const TqvDnsMessage&) = delete;

  TqvDnsMessageHeader& Header() { return FHeader; }
  const TqvDnsMessageHeader& Header() const { return FHeader; }
  /// The authority section.
  TqvDnsRecordList& NameServers() { return FNameServers; }
  const TqvDnsRecordList& NameServers() const { return FNameServers; }
  TqvDnsRecordList& Answers() { return FAnswers; }
  const TqvDnsRecordList& Answers() const { return FAnswers; }
  /// The question section.
  TqvDnsRecordList& Queries() { return FQueries; }
  const TqvDnsRecordList& Queries() const { return FQueries; }
  TqvDnsRecordList& AdditionalRecords() { return FAdditionalRecords; }
  const TqvDnsRecordList& AdditionalRecords() const { return FAdditionalRecords; }

  /// A new record object for AType (a bare TqvDnsRecord for types without a class).
  virtual std::unique_ptr<TqvDnsRecord> CreateRecord(int AType);
  /// Clears the header (new Id) and the four sections.
  void Clear();
  void Assign(const TqvPersistent& ASource) override;

  /// Encodes the message into AStream at its position. ASize is the largest message allowed
  /// (0: 512); a longer one raises the size error and writes nothing.
  void Build(TqvStream& AStream, int ASize = 0);
  /// The encoding as bytes (same rules as Build).
  TqvByteArray BuildBytes(int ASize = 0);
  /// Decodes the bytes from AStream's position to its end. Raises the size error for a
  /// malformed message, then EqvDnsError for a non-zero response code (sections kept).
  void Parse(TqvStream& AStream);
  /// The same over a buffer; with ARaiseResponseCode false a response code is not raised.
  void ParseBytes(const uint8_t* AData, size_t ASize, bool ARaiseResponseCode = true);

private:
  void ReadRecord(TqvDnsReader& AReader, TqvDnsRecordList& AList, bool AQuestion);
  void WriteRecord(TqvDnsWriter& AWriter, TqvDnsRecord& ARecord, bool AQuestion);

  TqvDnsMessageHeader FHeader;
  TqvDnsRecordList FNameServers;
  TqvDnsRecordList FAnswers;
  TqvDnsRecordList FQueries;
  TqvDnsRecordList FAdditionalRecords;
};

/// Whether two names are the same name: equal without regard to ASCII case, a trailing dot
/// ignored.
bool SameDnsName(const std::string& A, const std::string& B);

}  // namespace qv
