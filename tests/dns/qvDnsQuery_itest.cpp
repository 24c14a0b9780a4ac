// The query client against dnsmasq (tests/peers/dns, zone test.qv in records.conf).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "dns/qvDnsQuery.h"
#include "support/qvPeers.h"

using namespace qv;

namespace {

std::unique_ptr<TqvDnsQuery> PeerQuery(const std::string& APort) {
  auto q = std::make_unique<TqvDnsQuery>();
  q->SetServer("127.0.0.1");
  // The port arrives as text from the peer's settings; std::stoi throws if it is not a number.
  q->SetPort(std::stoi(APort));
  q->SetTimeOut(5000);
  q->SetDisableGuiProcessing(true);
  return q;
}

/// Asks AName/AType and returns the reply's answers (the component keeps them).
TqvDnsRecordList& Ask(TqvDnsQuery& AQuery, TqvDnsMessage& AResponse, const std::string& AName, int AType) {
  TqvDnsMessage query;
  query.Header().SetIsQuery(true);
  query.Header().SetRecursionDesired(true);
  auto r = query.CreateRecord(AType);
  r->SetName(AName);
  query.Queries().Add(std::move(r));
  AQuery.Resolve(query, AResponse);
  // The reference points into AResponse, so the caller has to keep that message alive while it
  // uses the list. This is why the tests below declare a separate response for each question.
  return AResponse.Answers();
}

}  // namespace

TEST(DnsPeer, TxtRecordsWithOneAndSeveralStrings) {
  QV_REQUIRE_PEER(port, "DNS_PORT");
  auto q = PeerQuery(port);
  EXPECT_EQ(q->ResolveTXT("one.test.qv"), "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC");
  EXPECT_EQ(q->ResolveTXT("multi.test.qv"), "first second third");
  auto two = q->ResolveTXTRecords("two.test.qv");
  // A server may return the records of a set in any order. The list is sorted before the
  // comparison, and the joined text below is accepted in both orders.
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{"a", "b"}));
  const std::string joined = q->ResolveTXT("two.test.qv");
  EXPECT_TRUE(joined == "\"a\",\"b\"" || joined == "\"b\",\"a\"") << joined;
  // DNS names are compared without regard to case, so this spelling has to find the record of
  // one.test.qv.
  TqvDnsTxtResult r = q->LookupTXT("ONE.Test.QV");
  EXPECT_EQ(r.Outcome, doFound);
  ASSERT_EQ(r.Records.size(), 1u);
}

TEST(DnsPeer, ALargeTxtAnswerIsTruncatedOverUdpAndWholeOverTcp) {
  QV_REQUIRE_PEER(port, "DNS_PORT");
  auto q = PeerQuery(port);
  // 750 characters do not fit in a classic DNS datagram of 512 bytes, which forces the server to
  // truncate.
  const std::string want = std::string(250, 'A') + std::string(250, 'B') + std::string(250, 'C');
  int packets = 0;
  q->SetOnReceivePacket([&](TqvObject*, TqvStream*) { ++packets; });
  EXPECT_EQ(q->ResolveTXT("big.test.qv"), want);
  EXPECT_EQ(packets, 2);  // the truncated datagram, then the TCP reply
  q->SetProtocol(dpUseUdp);
  // The truncated reply holds no record: that is no answer, not "no such record".
  TqvDnsTxtResult truncated = q->LookupTXT("big.test.qv");
  EXPECT_EQ(truncated.Outcome, doCouldNotAsk);
  EXPECT_EQ(truncated.ErrorCode, qvDnsErrSize);
  EXPECT_TRUE(q->ResponseMessage().Header().Truncated());
  q->SetProtocol(dpUseTcp);
  EXPECT_EQ(q->ResolveTXT("big.test.qv"), want);
  // A small question after the large one shows that the same component can be used again over TCP.
  EXPECT_EQ(q->ResolveTXT("one.test.qv").substr(0, 8), "v=DKIM1;");
}

TEST(DnsPeer, NoSuchNameEmptyAnswerAndRefusalAreTold) {
  QV_REQUIRE_PEER(port, "DNS_PORT");
  auto q = PeerQuery(port);
  struct Case {
    const char* name;
    TqvDnsOutcome outcome;
    int code;
  };
  // The code is the server's response code where it sent an error (3 and 5). The middle case is a
  // successful reply without a TXT record, for which the library supplies its own code.
  const Case cases[] = {
      {"nope.test.qv", doNoSuchRecord, 3},                   // NXDOMAIN
      {"host.test.qv", doNoSuchRecord, qvDnsErrNoRecord},    // the name has only A and AAAA
      {"outside.example", doCouldNotAsk, 5},                 // no upstream: REFUSED
  };
  for (const Case& c : cases) {
    TqvDnsTxtResult r = q->LookupTXT(c.name);
    EXPECT_EQ(r.Outcome, c.outcome) << c.name;
    EXPECT_EQ(r.ErrorCode, c.code) << c.name;
  }
  // The two forms of "no such record" differ here: a missing name throws, while a name without TXT
  // records gives an empty text.
  EXPECT_THROW(q->ResolveTXT("nope.test.qv"), EqvDnsError);
  EXPECT_EQ(q->ResolveTXT("host.test.qv"), "");
}

TEST(DnsPeer, AddressMailAndAliasRecords) {
  QV_REQUIRE_PEER(port, "DNS_PORT");
  auto q = PeerQuery(port);
  TqvDnsMessage resp;
  TqvDnsRecordList& a = Ask(*q, resp, "host.test.qv", qvDnsTypeA);
  // The counts are asserted before Items is called, so that a short answer ends the test instead
  // of reaching for a record that is not there.
  ASSERT_EQ(a.Count(), 1);
  EXPECT_EQ(dynamic_cast<TqvDnsARecord*>(a.Items(0))->IPAddress(), "127.0.0.10");

  TqvDnsMessage resp6;
  TqvDnsRecordList& aaaa = Ask(*q, resp6, "host.test.qv", qvDnsTypeAAAA);
  ASSERT_EQ(aaaa.Count(), 1);
  EXPECT_EQ(dynamic_cast<TqvDnsAAAARecord*>(aaaa.Items(0))->IPv6Address(), "::1");

  TqvDnsMessage respMx;
  TqvDnsRecordList& mx = Ask(*q, respMx, "test.qv", qvDnsTypeMX);
  ASSERT_EQ(mx.Count(), 1);
  auto* m = dynamic_cast<TqvDnsMXRecord*>(mx.Items(0));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Preference(), 10);
  EXPECT_EQ(m->MailServer(), "mail.test.qv");

  TqvDnsMessage respC;
  TqvDnsRecordList& chain = Ask(*q, respC, "alias.test.qv", qvDnsTypeA);
  // The server sends the whole chain in one answer: alias to alias2, alias2 to host, then the
  // address of host. The indexes below rely on that order.
  ASSERT_EQ(chain.Count(), 3);
  EXPECT_EQ(dynamic_cast<TqvDnsCNAMERecord*>(chain.Items(0))->PrimaryName(), "alias2.test.qv");
  EXPECT_EQ(dynamic_cast<TqvDnsCNAMERecord*>(chain.Items(1))->PrimaryName(), "host.test.qv");
  EXPECT_EQ(dynamic_cast<TqvDnsARecord*>(chain.Items(2))->IPAddress(), "127.0.0.10");

  // A key record reached through an alias.
  EXPECT_EQ(q->ResolveTXT("keyalias.test.qv").substr(0, 8), "v=DKIM1;");
  // The list holds the name that was an alias, not the name it leads to.
  ASSERT_EQ(q->Aliases().Count(), 1);
  EXPECT_EQ(q->Aliases()[0], "keyalias.test.qv");
}

TEST(DnsPeer, AServerOnIpv6LoopbackWithAndWithoutBrackets) {
  QV_REQUIRE_PEER(port, "DNS_PORT");
  // Only where the loopback interface has ::1 (the peer says so).
  if (!qv::test::PeerValue("DNS_IPV6")) GTEST_SKIP() << "the DNS peer does not listen on ::1";
  for (const char* server : {"::1", "[::1]"}) {
    for (TqvDnsProtocol protocol : {dpAutodetect, dpUseTcp}) {
      // A new component for each of the four combinations, so that no client or setting carries
      // over from the previous one.
      auto q = PeerQuery(port);
      q->SetServer(server);
      q->SetUseIpV6(true);
      q->SetProtocol(protocol);
      EXPECT_EQ(q->ResolveTXT("multi.test.qv"), "first second third") << server;
    }
  }
}
