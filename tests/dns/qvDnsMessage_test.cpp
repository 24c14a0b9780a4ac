/*
 * Checks the DNS message class in both directions, against datagrams written octet by octet and
 * against its own output. Parsing fills the header and the four record sections, following
 * compressed names, and raises EqvDnsError for a damaged datagram or for a reply that carries an
 * error code. Building turns the same sections back into octets within a size limit and refuses
 * records that have no valid wire form. Several tests depend on exact offsets and lengths, so a
 * change to a name or a field in them means recounting the numbers beside it.
 */
#include "dns/qvDnsMessage.h"

#include <gtest/gtest.h>

#include <set>

#include "qvDnsTestSupport.h"

using namespace qv;
using qv::test::TRawDns;

namespace {

// ARaise defaults to true, so an error code in the reply's header comes out as an exception, just
// as a damaged datagram does.
void ParseRaw(TqvDnsMessage& AMessage, const TRawDns& ARaw, bool ARaise = true) {
  AMessage.ParseBytes(reinterpret_cast<const uint8_t*>(ARaw.Str().data()), ARaw.Size(), ARaise);
}

/// The error code ARaw raises when parsed (0: none).
int ParseErrorCode(const TRawDns& ARaw) {
  // The message is dropped with its contents; tests that look at what was parsed before an error
  // keep their own and call ParseRaw.
  TqvDnsMessage m;
  try {
    ParseRaw(m, ARaw);
  } catch (const EqvDnsError& e) {
    return e.ErrorCode();
  }
  return 0;
}

/// A reply with one question of AName/TXT.
TRawDns ReplyHead(unsigned AAnswers, const std::string& AName = "sel._domainkey.example.com") {
  // 0x8180 marks a response with recursion desired and available and response code 0. The header
  // takes 12 octets, so the question's name starts at offset 12, the offset that the answers
  // appended by the tests refer to. AAnswers is just the announced count; the caller has to append
  // that many records.
  TRawDns r;
  r.Header(0x1234, 0x8180, 1, AAnswers).N(AName).W(16).W(1);
  return r;
}

}  // namespace

TEST(DnsMessage, TxtQueryHasHeaderOneQuestionAndClassIn) {
  TqvDnsMessage m;
  m.Header().SetIsQuery(true);
  m.Header().SetRecursionDesired(true);
  m.Header().SetId(0xBEEF);
  auto q = m.CreateRecord(qvDnsTypeTXT);
  q->SetName("sel._domainkey.example.com");
  m.Queries().Add(std::move(q));
  TqvMemoryStream s;
  m.Build(s);
  TRawDns want;
  // 0x0100 is the recursion desired bit alone, with the query bit, opcode and response code all
  // zero. The comparison covers the whole datagram, so an extra octet fails it too.
  want.Header(0xBEEF, 0x0100, 1, 0).N("sel._domainkey.example.com").W(16).W(1);
  EXPECT_EQ(s.DataString(), want.Str());
  // The test sets no counts itself: they follow from the records in the sections.
  EXPECT_EQ(m.Header().QueryCount(), 1);
  EXPECT_EQ(m.Header().AnswerCount(), 0);

  m.Header().SetRecursionDesired(false);
  TqvByteArray b = m.BuildBytes();
  // Octets 2 and 3 are the flags word. With recursion desired cleared, no bit of it is left.
  EXPECT_EQ(b[2], 0x00);
  EXPECT_EQ(b[3], 0x00);
}

TEST(DnsMessage, HeaderFlagsAndCountsSurviveARoundTrip) {
  TqvDnsMessage m;
  TqvDnsMessageHeader& h = m.Header();
  h.SetId(0xFFFF);
  h.SetIsQuery(false);
  h.SetOpcode(2);
  h.SetAuthoritativeAnswer(true);
  h.SetTruncated(true);
  h.SetRecursionDesired(true);
  h.SetRecursionAvailable(true);
  h.SetResponseCode(5);
  TqvByteArray b = m.BuildBytes();
  ASSERT_EQ(b.size(), 12u);
  // The opcode sits in bits 11 to 14, so 2 becomes 0x1000. The sum is 0x9785, that is octets 0x97
  // and 0x85. A message without records is the bare header of 12 octets.
  EXPECT_EQ((b[2] << 8) | b[3], 0x8000 | 0x1000 | 0x0400 | 0x0200 | 0x0100 | 0x0080 | 5);
  TqvDnsMessage back;
  // Parsed without raising, because response code 5 would otherwise end the call with an exception
  // before the flags could be compared.
  back.ParseBytes(b.data(), b.size(), false);
  EXPECT_EQ(back.Header().Id(), 0xFFFF);
  EXPECT_FALSE(back.Header().IsQuery());
  EXPECT_EQ(back.Header().Opcode(), 2);
  EXPECT_TRUE(back.Header().AuthoritativeAnswer());
  EXPECT_TRUE(back.Header().Truncated());
  EXPECT_TRUE(back.Header().RecursionDesired());
  EXPECT_TRUE(back.Header().RecursionAvailable());
  EXPECT_EQ(back.Header().ResponseCode(), 5);
}

TEST(DnsMessage, IdsComeFromARandomSourceNotAClock) {
  std::set<int> ids;
  for (int i = 0; i < 32; ++i) {
    TqvDnsMessageHeader h;
    EXPECT_GE(h.Id(), 0);
    EXPECT_LE(h.Id(), 0xFFFF);
    ids.insert(h.Id());
  }
  // 32 headers made within a millisecond: a tick count would give one value.
  EXPECT_GT(ids.size(), 16u);
}

TEST(DnsMessage, CompressedAnswerNamesAndPointerToPointerDecodeToFullNames) {
  // Question name at 12; answer 1 names the question by a pointer; the CNAME target is
  // "alias" + pointer to the question; answer 2's owner points at that pointer chain.
  TRawDns r;
  r.Header(7, 0x8180, 1, 2).N("host.example.com").W(5).W(1);
  r.P(12).W(5).W(1).L(300).W(8).B(5).Raw("alias").P(12);
  // The name takes 18 octets and type and class 4, so the question ends at 34. The answer's fixed
  // part takes 12, which puts its data at 46. The data is 1 + 5 + 2 = 8 octets long, so the size
  // is now 54, and 54 - 8 = 46 is where "alias" begins.
  const unsigned aliasAt = static_cast<unsigned>(r.Size()) - 8;
  r.P(aliasAt).W(16).W(1).L(60).W(4).B(3).Raw("key");
  TqvDnsMessage m;
  ParseRaw(m, r);
  ASSERT_EQ(m.Answers().Count(), 2);
  auto* c = dynamic_cast<TqvDnsCNAMERecord*>(m.Answers().Items(0));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name(), "host.example.com");
  EXPECT_EQ(c->TTL(), 300u);
  // The target's own label is followed by the name at offset 12, joined with a dot. The second
  // answer reaches the same text through two jumps.
  EXPECT_EQ(c->PrimaryName(), "alias.host.example.com");
  auto* t = dynamic_cast<TqvDnsTXTRecord*>(m.Answers().Items(1));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name(), "alias.host.example.com");
  EXPECT_EQ(t->Text(), "key");
  // The length is that of the data on the wire: one length octet and the three of "key".
  EXPECT_EQ(t->DataLength(), 4);
}

TEST(DnsMessage, NameErrorRaisesNoSuchNameWithTheSectionsFilled) {
  TRawDns r;
  r.Header(9, 0x8183, 1, 0, 1).N("nope.example.com").W(16).W(1);
  // The record's data length is the sum of its parts: "ns.example.com" takes 3 + 8 + 4 + 1 = 16
  // octets, "h.example.com" takes 2 + 8 + 4 + 1 = 15, and the five 32-bit numbers take 20.
  r.N("example.com").W(6).W(1).L(60).W(16 + 15 + 20).N("ns.example.com").N("h.example.com");
  r.L(1).L(2).L(3).L(4).L(5);
  TqvDnsMessage m;
  try {
    ParseRaw(m, r);
    FAIL() << "no error";
  } catch (const EqvDnsError& e) {
    EXPECT_EQ(e.ErrorCode(), 3);
    EXPECT_STREQ(e.what(), "No such name");
  }
  // The exception for response code 3 comes after the sections are parsed, so a caller who catches
  // it can still read them, for instance the SOA record that a negative reply carries.
  ASSERT_EQ(m.Queries().Count(), 1);
  EXPECT_EQ(m.Queries().Items(0)->Name(), "nope.example.com");
  ASSERT_EQ(m.NameServers().Count(), 1);
  auto* soa = dynamic_cast<TqvDnsSOARecord*>(m.NameServers().Items(0));
  ASSERT_NE(soa, nullptr);
  EXPECT_EQ(soa->PrimaryNameServer(), "ns.example.com");
  EXPECT_EQ(soa->ResponsibleMailbox(), "h.example.com");
  EXPECT_EQ(soa->Serial(), 1u);
  EXPECT_EQ(soa->Refresh(), 2u);
  EXPECT_EQ(soa->Retry(), 3u);
  EXPECT_EQ(soa->Expire(), 4u);
  EXPECT_EQ(soa->MinimumTTL(), 5u);
}

TEST(DnsMessage, ResponseCodesHaveTheirMessages) {
  const std::pair<int, const char*> cases[] = {{1, "Format error"},    {2, "Server failure"}, {3, "No such name"},
                                               {4, "Not implemented"}, {5, "Refused"},        {9, "Unspecified error"}};
  // Code 9 stands for those without a text of their own, which share "Unspecified error" but keep
  // their number.
  for (auto [code, text] : cases) {
    EqvDnsError e(code);
    EXPECT_EQ(e.ErrorCode(), code);
    EXPECT_STREQ(e.what(), text);
    const EqvSocketError& base = e;  // one family with the transport's errors
    EXPECT_EQ(base.ErrorCode(), code);
  }
}

TEST(DnsMessage, AaaaOfLoopbackReadsAsItsShortTextForm) {
  TRawDns r = ReplyHead(1, "h.example.com");
  // The address is fifteen zero octets and a 1. The run of zero groups is written as "::", which
  // leaves "::1".
  r.P(12).W(28).W(1).L(60).W(16).Raw(std::string(15, '\0')).B(1);
  TqvDnsMessage m;
  ParseRaw(m, r);
  auto* a = dynamic_cast<TqvDnsAAAARecord*>(m.Answers().Items(0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->IPv6Address(), "::1");
}

TEST(DnsMessage, TxtWithSeveralStringsIsJoinedInOrder) {
  // A 2048-bit DKIM key does not fit one string: it comes split, and must read whole.
  const std::string a(255, 'a'), b(255, 'b'), c = "tail";
  TRawDns r = ReplyHead(1);
  // Each string has a length octet in front, so the data is 3 + 255 + 255 + 4 = 517 octets. The
  // parts are joined with nothing between them, and Strings still gives them one by one.
  r.P(12).W(16).W(1).L(60).W(static_cast<unsigned>(3 + a.size() + b.size() + c.size()));
  r.B(255).Raw(a).B(255).Raw(b).B(4).Raw(c);
  TqvDnsMessage m;
  ParseRaw(m, r);
  auto* t = dynamic_cast<TqvDnsTXTRecord*>(m.Answers().Items(0));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Text(), a + b + c);
  ASSERT_EQ(t->Strings().size(), 3u);
  EXPECT_EQ(t->Strings()[2], "tail");
}

TEST(DnsMessage, MalformedMessagesRaiseTheSizeError) {
  struct Case {
    const char* what;
    TRawDns raw;
  };
  std::vector<Case> cases;
  // Three 16-bit fields make 6 octets, half of the 12 that a header needs.
  cases.push_back({"short header", TRawDns().W(1).W(0x8180).W(1)});
  cases.push_back({"question missing", TRawDns().Header(1, 0x8180, 1, 0)});
  cases.push_back({"question cut in its type", TRawDns().Header(1, 0x8180, 1, 0).N("a.b").B(0)});
  {
    TRawDns r = ReplyHead(1);
    // The record announces 40 octets of data and 4 follow. In the next case the record itself fits
    // in the datagram, but the string in it claims 9 octets where 3 are left.
    r.P(12).W(16).W(1).L(60).W(40).B(3).Raw("abc");
    cases.push_back({"rdlength past the end", r});
  }
  {
    TRawDns r = ReplyHead(1);
    r.P(12).W(16).W(1).L(60).W(4).B(9).Raw("abc");
    cases.push_back({"TXT string past its record", r});
  }
  {
    TRawDns r = ReplyHead(1);
    r.P(12).W(1).W(1).L(60).W(3).Raw("abc");
    cases.push_back({"A data too short", r});
  }
  {
    TRawDns r = ReplyHead(2);
    // The good record comes first to show that it is the second one's length that is refused: the
    // two-octet pointer does not fit in one octet of data, although the datagram does hold both.
    r.P(12).W(5).W(1).L(60).W(2).P(12);  // fits
    r.P(12).W(5).W(1).L(60).W(1).P(12);  // the name runs past its one byte of data
    cases.push_back({"name past its record", r});
  }
  {
    TRawDns r;
    // The name at offset 12 refers to offset 12, so a reader that follows it without a guard would
    // loop for good.
    r.Header(1, 0x8180, 1, 0).P(12);
    cases.push_back({"pointer to itself", r});
  }
  {
    TRawDns r;
    // The pointer at 12 takes two octets and leads to 14, where a proper name stands. It is still
    // refused: a pointer has to lead backward, and that rule also makes a chain of pointers end.
    r.Header(1, 0x8180, 1, 0).P(14).N("a.b").W(16).W(1);
    cases.push_back({"pointer forward", r});
  }
  {
    TRawDns r;
    r.Header(1, 0x8180, 1, 0).P(2000);
    cases.push_back({"pointer past the end", r});
  }
  {
    TRawDns r;
    // A label length has six bits, so 63 is the largest. The octet 64 is 0x40 and sets one of the
    // top two bits, whose value 01 is a reserved type; 0x41 in the next case falls under it as
    // well.
    r.Header(1, 0x8180, 1, 0).B(64).Raw(std::string(64, 'x')).B(0).W(16).W(1);
    cases.push_back({"label of 64", r});
  }
  {
    TRawDns r;
    r.Header(1, 0x8180, 1, 0).B(0x41).Raw(std::string(1, 'x')).B(0).W(16).W(1);
    cases.push_back({"reserved label type", r});
  }
  {
    // 4 labels of 63 and one of 2: 4*64 + 3 + 1 = 260 octets.
    TRawDns r;
    r.Header(1, 0x8180, 1, 0);
    for (int i = 0; i < 4; ++i) r.B(63).Raw(std::string(63, 'a' + i));
    r.B(2).Raw("zz").B(0).W(16).W(1);
    cases.push_back({"name of 260", r});
  }
  {
    // A question of 193 octets, and an answer whose owner is one more label of 63 and a pointer
    // to the question: 257 octets.
    TRawDns r;
    r.Header(1, 0x8180, 1, 1);
    // Three labels of 64 octets and the closing zero give 193. The answer adds another 64, making
    // 257, so the limit of 255 is applied to the expanded name and not to the few octets written
    // in the record.
    for (char c : {'a', 'b', 'c'}) r.B(63).Raw(std::string(63, c));
    r.B(0).W(16).W(1);
    r.B(63).Raw(std::string(63, 'd')).P(12).W(16).W(1).L(1).W(0);
    cases.push_back({"name of 257 through a pointer", r});
  }
  // One code for such different damage means that a caller can tell a broken datagram from a
  // server's error code, but not how it was broken.
  for (const Case& c : cases) EXPECT_EQ(ParseErrorCode(c.raw), qvDnsErrSize) << c.what;
}

TEST(DnsMessage, SizeErrorHasItsMessage) {
  try {
    RaiseDnsSizeError();
  } catch (const EqvDnsError& e) {
    // The code is negative and so cannot be mistaken for a response code, which is a four-bit
    // number from 0 to 15.
    EXPECT_EQ(e.ErrorCode(), -1);
    EXPECT_STREQ(e.what(), "The size of the datagram is invalid");
  }
}

TEST(DnsMessage, AnEmptyBufferIsAnEmptyMessage) {
  TqvDnsMessage m;
  TqvMemoryStream s;
  // No octets at all give no error, unlike the header of 6 octets among the malformed messages
  // above.
  m.Parse(s);
  EXPECT_EQ(m.Queries().Count(), 0);
  EXPECT_EQ(m.Answers().Count(), 0);
}

TEST(DnsMessage, ParseReadsFromTheStreamPosition) {
  TRawDns r = ReplyHead(0);
  TqvMemoryStream s("xy" + r.Str());
  // Reading from position 0 would take "xy" as the id, 0x7879 instead of 0x1234, and shift the
  // fields after it by two octets.
  s.SetPosition(2);
  TqvDnsMessage m;
  m.Parse(s);
  EXPECT_EQ(m.Header().Id(), 0x1234);
  EXPECT_EQ(m.Queries().Items(0)->Name(), "sel._domainkey.example.com");
}

TEST(DnsMessage, EveryRecordTypeSurvivesBuildAndParse) {
  TqvDnsMessage m;
  m.Header().SetIsQuery(false);
  // Gives each record the same owner and TTL, then hands it over to the list, which owns it from
  // there on.
  auto add = [&](std::unique_ptr<TqvDnsRecord> r, TqvDnsRecordList& l) {
    r->SetName("n.example.org");
    r->SetTTL(3600);
    l.Add(std::move(r));
  };
  auto a = std::make_unique<TqvDnsARecord>();
  a->SetIPAddress("192.0.2.1");
  add(std::move(a), m.Answers());
  auto aaaa = std::make_unique<TqvDnsAAAARecord>();
  aaaa->SetIPv6Address("2001:db8::1");
  add(std::move(aaaa), m.Answers());
  auto mx = std::make_unique<TqvDnsMXRecord>();
  mx->SetPreference(10);
  mx->SetMailServer("mail.example.org");
  add(std::move(mx), m.Answers());
  auto cname = std::make_unique<TqvDnsCNAMERecord>();
  cname->SetPrimaryName("c.example.org");
  add(std::move(cname), m.Answers());
  auto ptr = std::make_unique<TqvDnsPTRRecord>();
  ptr->SetDomainName("p.example.org");
  add(std::move(ptr), m.Answers());
  auto txt = std::make_unique<TqvDnsTXTRecord>();
  txt->SetStrings({"v=DKIM1; ", "p=abc"});
  add(std::move(txt), m.Answers());
  auto ns = std::make_unique<TqvDnsNSRecord>();
  ns->SetNameServer("ns1.example.org");
  add(std::move(ns), m.NameServers());
  auto soa = std::make_unique<TqvDnsSOARecord>();
  soa->SetPrimaryNameServer("ns1.example.org");
  // The escaped dot belongs to the first label, "host.master", and has to come back escaped, or
  // the name would gain a label.
  soa->SetResponsibleMailbox("host\\.master.example.org");
  soa->SetSerial(2024010101);
  soa->SetRefresh(7200);
  soa->SetRetry(900);
  soa->SetExpire(1209600);
  soa->SetMinimumTTL(300);
  add(std::move(soa), m.NameServers());
  auto other = m.CreateRecord(99);
  // Type 99 has no class of its own here, so its data is carried as raw octets. The length of 4 is
  // given because the third octet is zero and would end a plain string literal early.
  other->SetData(std::string("\x01\x02\x00\x03", 4));
  add(std::move(other), m.AdditionalRecords());

  TqvByteArray b = m.BuildBytes(4096);
  TqvDnsMessage back;
  back.ParseBytes(b.data(), b.size());
  ASSERT_EQ(back.Answers().Count(), 6);
  EXPECT_EQ(dynamic_cast<TqvDnsARecord*>(back.Answers().Items(0))->IPAddress(), "192.0.2.1");
  // The text comes back with upper-case digits: the address is rebuilt from its 16 octets, so the
  // spelling that was set is not kept.
  EXPECT_EQ(dynamic_cast<TqvDnsAAAARecord*>(back.Answers().Items(1))->IPv6Address(), "2001:DB8::1");
  auto* mx2 = dynamic_cast<TqvDnsMXRecord*>(back.Answers().Items(2));
  EXPECT_EQ(mx2->Preference(), 10);
  EXPECT_EQ(mx2->MailServer(), "mail.example.org");
  EXPECT_EQ(dynamic_cast<TqvDnsCNAMERecord*>(back.Answers().Items(3))->PrimaryName(), "c.example.org");
  EXPECT_EQ(dynamic_cast<TqvDnsPTRRecord*>(back.Answers().Items(4))->DomainName(), "p.example.org");
  EXPECT_EQ(dynamic_cast<TqvDnsTXTRecord*>(back.Answers().Items(5))->Text(), "v=DKIM1; p=abc");
  EXPECT_EQ(dynamic_cast<TqvDnsNSRecord*>(back.NameServers().Items(0))->NameServer(), "ns1.example.org");
  auto* soa2 = dynamic_cast<TqvDnsSOARecord*>(back.NameServers().Items(1));
  EXPECT_EQ(soa2->ResponsibleMailbox(), "host\\.master.example.org");
  EXPECT_EQ(soa2->Serial(), 2024010101u);
  EXPECT_EQ(soa2->MinimumTTL(), 300u);
  TqvDnsRecord* o = back.AdditionalRecords().Items(0);
  EXPECT_EQ(o->RecordType(), 99);
  EXPECT_EQ(o->Data(), std::string("\x01\x02\x00\x03", 4));
  EXPECT_EQ(o->DataLength(), 4);
  for (int i = 0; i < back.Answers().Count(); ++i) {
    EXPECT_EQ(back.Answers().Items(i)->Name(), "n.example.org");
    EXPECT_EQ(back.Answers().Items(i)->TTL(), 3600u);
    EXPECT_EQ(back.Answers().Items(i)->RecordClass(), rcIN);
  }
}

TEST(DnsMessage, LabelBytesThatLookLikeSyntaxAreEscaped) {
  // One label "a.b" and one holding a blank and a byte 200: never read as more labels.
  TRawDns r;
  r.Header(1, 0x8180, 1, 0).B(3).Raw("a.b").B(3).Raw(std::string("c \xC8", 3)).B(3).Raw("com").B(0).W(16).W(1);
  TqvDnsMessage m;
  ParseRaw(m, r);
  // A dot inside a label becomes "\.", and the blank and the octet 0xC8 become a backslash with
  // three decimal digits, 032 and 200. The rebuilt datagram must equal the original, which shows
  // that reading the escapes undoes writing them.
  EXPECT_EQ(m.Queries().Items(0)->Name(), "a\\.b.c\\032\\200.com");
  TqvByteArray b = m.BuildBytes();
  EXPECT_EQ(std::string(b.begin(), b.end()), r.Str());
}

TEST(DnsMessage, BuildRefusesWhatWouldBeAWrongMessage) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TqvDnsRecord>()> make;
    int code;
  };
  // Yields a function that makes the record, since a unique_ptr cannot be copied out of the case
  // table. The text is captured by value because the parameter is gone when the function runs.
  auto a = [](const std::string& t) {
    return [t] {
      auto r = std::make_unique<TqvDnsARecord>();
      r->SetIPAddress(t);
      return std::unique_ptr<TqvDnsRecord>(std::move(r));
    };
  };
  auto named = [](const std::string& owner) {
    return [owner] {
      auto r = std::make_unique<TqvDnsCNAMERecord>();
      r->SetPrimaryName("x.example");
      r->SetName(owner);
      return std::unique_ptr<TqvDnsRecord>(std::move(r));
    };
  };
  std::string longName;
  // Each label of 60 is allowed by itself. Together they take 5 * 61 octets, the "x" 2 and the
  // closing zero 1, which is 308 and over the limit of 255. Code -1 marks such excess lengths,
  // code 2 a value that has no valid form.
  for (int i = 0; i < 5; ++i) longName += std::string(60, 'a' + i) + ".";
  longName += "x";
  const std::vector<Case> cases = {
      {"A of three parts", a("1.2.3"), 2},
      {"A of five parts", a("1.2.3.4.5"), 2},
      {"A with a letter", a("1.2.3.x"), 2},
      {"A over 255", a("256.1.1.1"), 2},
      {"A empty part", a("1..3.4"), 2},
      {"A empty", a(""), 2},
      {"AAAA not an address",
       [] {
         auto r = std::make_unique<TqvDnsAAAARecord>();
         r->SetIPv6Address("1.2.3.4");
         return std::unique_ptr<TqvDnsRecord>(std::move(r));
       },
       2},
      {"MX without mail server", [] { return std::unique_ptr<TqvDnsRecord>(std::make_unique<TqvDnsMXRecord>()); }, 2},
      {"NS without name", [] { return std::unique_ptr<TqvDnsRecord>(std::make_unique<TqvDnsNSRecord>()); }, 2},
      {"TXT empty", [] { return std::unique_ptr<TqvDnsRecord>(std::make_unique<TqvDnsTXTRecord>()); }, 2},
      {"TXT string of 256",
       [] {
         auto r = std::make_unique<TqvDnsTXTRecord>();
         r->SetText(std::string(256, 'k'));
         return std::unique_ptr<TqvDnsRecord>(std::move(r));
       },
       -1},
      {"label of 64", named(std::string(64, 'l') + ".example"), -1},
      {"name over 255", named(longName), -1},
      {"empty label", named("a..example"), 2},
      {"bad escape", named("a\\9.example"), 2},
  };
  for (const Case& c : cases) {
    // A new message per case, as a refused record stays in its section and would fail the next
    // build as well. Code 0 would mean that nothing was raised.
    TqvDnsMessage m;
    m.Answers().Add(c.make());
    int code = 0;
    try {
      m.BuildBytes();
    } catch (const EqvDnsError& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, c.code) << c.what;
  }
  // The limits themselves are fine: a label of 63, a TXT string of 255.
  TqvDnsMessage ok;
  auto t = std::make_unique<TqvDnsTXTRecord>();
  t->SetName(std::string(63, 'l') + ".example");
  t->SetText(std::string(255, 'k'));
  ok.Answers().Add(std::move(t));
  EXPECT_NO_THROW(ok.BuildBytes());
}

TEST(DnsMessage, AMessageOverItsBufferIsRefusedAndNothingWritten) {
  TqvDnsMessage m;
  // A record takes at least 2 octets for its owner, 10 for the fixed fields and 201 for the
  // string, so three of them and the header pass 512 even with compressed names, and stay well
  // below 1024.
  for (int i = 0; i < 3; ++i) m.Answers().Add(qv::test::TxtRecord("big.example", {std::string(200, 'x')}));
  TqvMemoryStream s;
  try {
    m.Build(s);
    FAIL() << "no error";
  } catch (const EqvDnsError& e) {
    EXPECT_EQ(e.ErrorCode(), qvDnsErrSize);
  }
  // Nothing is written on failure, so the same stream can be used for the second attempt with the
  // larger limit.
  EXPECT_EQ(s.Size(), 0);
  EXPECT_NO_THROW(m.Build(s, 1024));
  EXPECT_GT(s.Size(), 512);
}

TEST(DnsMessage, AssignCopiesWithEachRecordsOwnClass) {
  TqvDnsMessage m;
  m.Header().SetId(42);
  auto mx = std::make_unique<TqvDnsMXRecord>();
  mx->SetName("Example.COM");
  mx->SetPreference(5);
  mx->SetMailServer("mx.example.com");
  m.Answers().Add(std::move(mx));
  m.Answers().Add(qv::test::TxtRecord("example.com", {"a", "b"}));
  TqvDnsMessage copy;
  // This query is there to be lost: Assign replaces the sections, and the source has no queries.
  copy.Queries().Add(std::make_unique<TqvDnsARecord>());
  copy.Assign(m);
  EXPECT_EQ(copy.Header().Id(), 42);
  EXPECT_EQ(copy.Queries().Count(), 0);
  ASSERT_EQ(copy.Answers().Count(), 2);
  auto* mx2 = dynamic_cast<TqvDnsMXRecord*>(copy.Answers().Items(0));
  ASSERT_NE(mx2, nullptr);
  EXPECT_EQ(mx2->MailServer(), "mx.example.com");
  EXPECT_EQ(dynamic_cast<TqvDnsTXTRecord*>(copy.Answers().Items(1))->Text(), "ab");
  // Names are compared without regard to case, and the type decides between the two records with
  // the same owner. A type that is absent gives a null pointer, while an index past the end
  // raises.
  EXPECT_EQ(copy.Answers().FindRecord("example.com", qvDnsTypeMX), copy.Answers().Items(0));
  EXPECT_EQ(copy.Answers().FindRecord("EXAMPLE.com", qvDnsTypeTXT), copy.Answers().Items(1));
  EXPECT_EQ(copy.Answers().FindRecord("example.com", qvDnsTypeA), nullptr);
  EXPECT_THROW(copy.Answers().Items(2), EqvListError);
  TqvDnsMessageHeader h;
  // A header cannot take its contents from a whole message: the mismatch of classes raises instead
  // of copying part of it.
  EXPECT_THROW(h.Assign(copy), EqvConvertError);
}

TEST(DnsMessage, ClassCodesMapBothWays) {
  EXPECT_EQ(TqvDnsRecord::ClassCode(rcIN), 1);
  EXPECT_EQ(TqvDnsRecord::ClassCode(rcCH), 3);
  EXPECT_EQ(TqvDnsRecord::ClassCode(rcHS), 4);
  EXPECT_EQ(TqvDnsRecord::ClassOfCode(3), rcCH);
  EXPECT_EQ(TqvDnsRecord::ClassOfCode(4), rcHS);
  // 255 is not one of the mapped codes and reads as rcIN, so a code turned into a class and back
  // does not have to give the same number.
  EXPECT_EQ(TqvDnsRecord::ClassOfCode(255), rcIN);
}
