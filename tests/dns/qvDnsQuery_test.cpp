/*
 * Tests the DNS query client against responders that run inside the test process on loopback
 * addresses. A test gives a TqvDnsResponder a handler, which turns the bytes of a query and a TCP
 * flag into a TReply, and points a TqvDnsQuery at the responder's port. It then checks the text or
 * TqvDnsTxtResult that comes back and often the responder's count of queries, which shows how the
 * answer was reached. Replies are derived from the received query, so id and question match unless
 * a handler alters them. ResolveTXT reports failures by throwing, LookupTXT through Outcome and
 * ErrorCode.
 */
#include "dns/qvDnsQuery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "qvDnsTestSupport.h"
#include "support/qvDnsResponder.h"

using namespace qv;
using qv::test::ReplyTo;
using qv::test::TqvDnsResponder;
using qv::test::TxtRecord;
using TReply = TqvDnsResponder::TReply;

namespace {

const char* const kName = "sel._domainkey.example.com";

/// A UDP reply to AQuery with TXT records of the question's name holding AStrings each.
std::string TxtReply(const std::string& AQuery, const std::vector<std::vector<std::string>>& ARecords, int ARcode = 0) {
  // The outer list holds records, the inner lists the strings of one record: {{"a", "b"}} is one
  // record of two strings, {{"a"}, {"b"}} two records. An empty outer list gives a reply without
  // answers, which the tests combine with an error code in ARcode.
  return ReplyTo(AQuery, [&](TqvDnsMessage& m) {
    const std::string name = m.Queries().Items(0)->Name();
    for (const auto& strings : ARecords) m.Answers().Add(TxtRecord(name, strings));
    m.Header().SetResponseCode(ARcode);
  });
}

// Fills in the datagram part alone; a test that needs a TCP reply sets Tcp itself.
TReply Udp(std::string ADatagram) {
  TReply r;
  r.Datagrams.push_back(std::move(ADatagram));
  return r;
}

/// A query component pointed at 127.0.0.1:APort with a short time-out.
std::unique_ptr<TqvDnsQuery> QueryAt(int APort, int ATimeOut = 2000) {
  auto q = std::make_unique<TqvDnsQuery>();
  q->SetServer("127.0.0.1");
  q->SetPort(APort);
  q->SetTimeOut(ATimeOut);
  q->SetDisableGuiProcessing(true);
  return q;
}

/// The query message a responder received.
std::unique_ptr<TqvDnsMessage> ParsedQuery(const std::string& ABytes) {
  auto m = std::make_unique<TqvDnsMessage>();
  m->ParseBytes(reinterpret_cast<const uint8_t*>(ABytes.data()), ABytes.size(), false);
  return m;
}

/// A UDP port on 127.0.0.1 where nothing listens.
int ClosedUdpPort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays 0, so bind picks a free one, which getsockname then reads back. Closing the
  // socket leaves a port number that was free a moment ago.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

/// Responders on several loopback addresses sharing one port (the query component has one
/// Port for every server it asks).
std::vector<std::unique_ptr<TqvDnsResponder>> RespondersOnOnePort(
    const std::vector<std::pair<std::string, TqvDnsResponder::THandler>>& AServers) {
  // The first responder is created with port 0 and the others reuse the port it reports. If that
  // port is taken on another address, the constructor throws, the responders made so far are
  // destroyed with the vector, and the next round starts with a new port. The result keeps the
  // order of AServers, so index 0 belongs to the first entry.
  for (int tries = 0; tries < 20; ++tries) {
    std::vector<std::unique_ptr<TqvDnsResponder>> r;
    try {
      int port = 0;
      for (const auto& [address, handler] : AServers) {
        r.push_back(std::make_unique<TqvDnsResponder>(handler, address, port));
        port = r.back()->Port();
      }
      return r;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no common port for the responders");
}

// Returns 0 if the action does not throw. Exceptions not derived from EqvSocketError pass through
// and fail the test.
int ErrorCodeOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EqvSocketError& e) {
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(DnsQuery, TxtRecordStringsAreJoinedAndTheQueryIsWellFormed) {
  TqvDnsResponder server([](const std::string& q, bool) { return Udp(TxtReply(q, {{"v=DKIM1; k=rsa; ", "p=MIGf", "MA0G"}})); });
  auto q = QueryAt(server.Port());
  int sent = 0, received = 0, setups = 0;
  q->SetOnSendPacket([&](TqvObject*, TqvStream*) { ++sent; });
  q->SetOnReceivePacket([&](TqvObject*, TqvStream* AData) {
    ++received;
    // A DNS header takes 12 bytes, so a usable reply is longer than that.
    EXPECT_GT(AData->Size(), 12);
  });
  q->SetOnSetupUdpClient([&](TqvObject*, TqvUdpClient* AClient) {
    ++setups;
    EXPECT_EQ(AClient->DatagramSize(), 512);
  });
  EXPECT_EQ(q->ResolveTXT(kName), "v=DKIM1; k=rsa; p=MIGfMA0G");
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(received, 1);
  // At least one call, not exactly one: the handler may run more than once for a single lookup.
  EXPECT_GE(setups, 1);
  ASSERT_EQ(server.UdpQueries(), 1);
  auto sentQuery = ParsedQuery(server.Queries()[0]);
  EXPECT_TRUE(sentQuery->Header().IsQuery());
  EXPECT_TRUE(sentQuery->Header().RecursionDesired());
  ASSERT_EQ(sentQuery->Queries().Count(), 1);
  EXPECT_EQ(sentQuery->Queries().Items(0)->Name(), kName);
  EXPECT_EQ(sentQuery->Queries().Items(0)->RecordType(), qvDnsTypeTXT);
  EXPECT_EQ(sentQuery->Queries().Items(0)->RecordClass(), rcIN);
  EXPECT_EQ(q->ResponseMessage().Answers().Count(), 1);
  EXPECT_EQ(q->Server(), "127.0.0.1");

  TqvDnsTxtResult r = q->LookupTXT(kName);
  EXPECT_EQ(r.Outcome, doFound);
  ASSERT_EQ(r.Records.size(), 1u);
  EXPECT_EQ(r.Records[0], "v=DKIM1; k=rsa; p=MIGfMA0G");
  EXPECT_EQ(r.ErrorCode, 0);
  // The second lookup sent a second query, so the first answer was not served from a cache.
  ASSERT_EQ(server.UdpQueries(), 2);
}

TEST(DnsQuery, EveryQueryHasItsOwnSourcePortAndId) {
  TqvDnsResponder server([](const std::string& q, bool) { return Udp(TxtReply(q, {{"x"}})); });
  auto q = QueryAt(server.Port());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q->ResolveTXT(kName), "x");
  const std::vector<int> ports = server.SourcePorts();
  ASSERT_EQ(ports.size(), 4u);
  // The sets drop repeated values: a port or an id that stayed the same for the four queries would
  // leave a set of size 1.
  std::set<int> distinctPorts(ports.begin(), ports.end()), ids;
  for (const std::string& query : server.Queries()) ids.insert(ParsedQuery(query)->Header().Id());
  // The system's random ephemeral ports and 16 random bits: four equal ones would be no chance.
  EXPECT_GT(distinctPorts.size(), 1u);
  EXPECT_GT(ids.size(), 1u);
}

TEST(DnsQuery, TwoTxtAnswersAreQuotedAndJoinedWithAComma) {
  TqvDnsResponder server([](const std::string& q, bool) { return Udp(TxtReply(q, {{"a"}, {"b"}})); });
  auto q = QueryAt(server.Port());
  // With more than one record the texts are put in quotes, so that the bounds between records can
  // be seen. A single record comes back bare, as in the test above.
  EXPECT_EQ(q->ResolveTXT(kName), "\"a\",\"b\"");
  EXPECT_EQ(q->ResolveTXTRecords(kName), (std::vector<std::string>{"a", "b"}));
  // A fully qualified name (trailing dot) asks the same question.
  EXPECT_EQ(q->ResolveTXTRecords(std::string(kName) + "."), (std::vector<std::string>{"a", "b"}));
}

TEST(DnsQuery, RepliesThatDoNotAnswerTheQueryAreDroppedAndTheRealOneCounts) {
  // Each function makes a reply that differs from a proper one in a single respect or, in the last
  // entry, is shorter than a DNS header. The text "forged" in a result would show that the reply
  // was accepted.
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> forgeries = {
      {"another id",
       [](const std::string& q) {
         std::string r = TxtReply(q, {{"forged"}});
         // Bytes 0 and 1 hold the id; this changes its lowest bit.
         r[1] = static_cast<char>(r[1] ^ 0x01);
         return r;
       }},
      {"QR clear",
       [](const std::string& q) {
         std::string r = TxtReply(q, {{"forged"}});
         // The top bit of byte 2 is QR. With it cleared the message claims to be a query.
         r[2] = static_cast<char>(r[2] & 0x7F);
         return r;
       }},
      {"another name",
       [](const std::string& q) {
         return ReplyTo(q, [](TqvDnsMessage& m) {
           m.Queries().Items(0)->SetName("other.example.com");
           m.Answers().Add(TxtRecord("other.example.com", {"forged"}));
         });
       }},
      {"another type",
       [](const std::string& q) {
         return ReplyTo(q, [](TqvDnsMessage& m) {
           m.Queries().Items(0)->SetRecordType(qvDnsTypeA);
           m.Answers().Add(TxtRecord(kName, {"forged"}));
         });
       }},
      {"another class",
       [](const std::string& q) {
         return ReplyTo(q, [](TqvDnsMessage& m) {
           m.Queries().Items(0)->SetRecordClass(rcCH);
           m.Answers().Add(TxtRecord(kName, {"forged"}));
         });
       }},
      {"no question",
       [](const std::string& q) {
         return ReplyTo(q, [](TqvDnsMessage& m) {
           m.Queries().Clear();
           m.Answers().Add(TxtRecord(kName, {"forged"}));
         });
       }},
      {"garbage", [](const std::string&) { return std::string("\x01\x02\x03", 3); }},
  };
  for (const auto& [what, forge] : forgeries) {
    TqvDnsResponder server([&](const std::string& q, bool) {
      TReply r;
      // The false reply goes first. The client has to drop it and keep waiting on the same socket
      // for the second one.
      r.Datagrams = {forge(q), TxtReply(q, {{"real"}})};
      return r;
    });
    auto q = QueryAt(server.Port());
    EXPECT_EQ(q->ResolveTXT(kName), "real") << what;
  }
  // The question's name is compared without regard to case.
  TqvDnsResponder upper([](const std::string& q, bool) {
    return Udp(ReplyTo(q, [](TqvDnsMessage& m) {
      m.Queries().Items(0)->SetName("SEL._DomainKey.Example.COM");
      m.Answers().Add(TxtRecord(kName, {"real"}));
    }));
  });
  EXPECT_EQ(QueryAt(upper.Port())->ResolveTXT(kName), "real");
}

TEST(DnsQuery, AReplyFromAnotherPortIsNotBelieved) {
  TqvDnsResponder server([](const std::string& q, bool) {
    TReply r;
    // This datagram has the right id and question, so its source port is the one thing that tells
    // it apart.
    r.FromOtherPort = {TxtReply(q, {{"forged"}})};
    r.Datagrams = {TxtReply(q, {{"real"}})};
    return r;
  });
  EXPECT_EQ(QueryAt(server.Port())->ResolveTXT(kName), "real");

  TqvDnsResponder only([](const std::string& q, bool) {
    TReply r;
    r.FromOtherPort = {TxtReply(q, {{"forged"}})};
    return r;
  });
  // The lookup is meant to run into its time-out, so a short one keeps the test quick.
  auto q = QueryAt(only.Port(), 300);
  EXPECT_EQ(ErrorCodeOf([&] { q->ResolveTXT(kName); }), qvErrTimeout);
}

TEST(DnsQuery, OnlyForgedRepliesEndInTheTimeOut) {
  TqvDnsResponder server([](const std::string& q, bool) {
    std::string r = TxtReply(q, {{"forged"}});
    // Changes the top bit of the id, so the single reply that arrives belongs to no query of ours.
    r[0] = static_cast<char>(r[0] ^ 0x80);
    return Udp(r);
  });
  auto q = QueryAt(server.Port(), 300);
  TqvDnsTxtResult r = q->LookupTXT(kName);
  EXPECT_EQ(r.Outcome, doCouldNotAsk);
  EXPECT_EQ(r.ErrorCode, qvErrTimeout);
  // The text is compared letter for letter, spelling included.
  EXPECT_EQ(r.ErrorMessage, "Timeout error occured");
  EXPECT_TRUE(r.Records.empty());
}

TEST(DnsQuery, AMalformedReplyWithOurIdIsTheSizeErrorNotATimeOut) {
  TqvDnsResponder server([](const std::string& q, bool) {
    // Our id and a question, then an answer whose data runs past the end.
    std::string r = q.substr(0, 2) + std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10) + q.substr(12);
    // The answer's name is a pointer to offset 12, where the question starts. Then come type 16
    // (TXT), class 1, a TTL of 60 and a data length of 0x40 = 64, although 4 bytes follow. The
    // literal is split before "abc" because those letters are hex digits and would otherwise be
    // read as part of \x03.
    r += std::string("\xC0\x0C\x00\x10\x00\x01\x00\x00\x00\x3C\x00\x40\x03" "abc", 16);
    return Udp(r);
  });
  auto q = QueryAt(server.Port(), 300);
  EXPECT_EQ(ErrorCodeOf([&] { q->ResolveTXT(kName); }), qvDnsErrSize);
}

TEST(DnsQuery, HostileRepliesWithOurIdEndInTheSizeError) {
  using qv::test::TRawDns;
  // A reply head that repeats our id and question and announces one answer; the answer starts
  // at q.size().
  auto head = [](const std::string& q) { return TRawDns().Raw(q.substr(0, 2)).W(0x8180).W(1).W(1).W(0).W(0).Raw(q.substr(12)); };
  // The query is a header of 12 bytes, kName in 28 and 4 for type and class, so the answer starts
  // at offset 44.
  auto at = [](const std::string& q) { return static_cast<unsigned>(q.size()); };
  // The bad part is in each case in the one announced answer. A name may not point to itself or
  // ahead, since DNS compression refers to earlier names. A label ends at 63 bytes, because the
  // two top bits of its length byte mark a pointer. In the last case the record claims 200 data
  // bytes where 4 follow.
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> cases = {
      {"pointer loop", [&](const std::string& q) { return head(q).P(at(q)).W(16).W(1).L(1).W(0).Str(); }},
      {"pointer forward", [&](const std::string& q) { return head(q).P(at(q) + 2).N("x").W(16).W(1).L(1).W(0).Str(); }},
      {"label of 64",
       [&](const std::string& q) { return head(q).B(64).Raw(std::string(64, 'x')).B(0).W(16).W(1).L(1).W(0).Str(); }},
      {"name of 257",
       [&](const std::string& q) {
         TRawDns r = head(q);
         // Four labels of 1 + 63 bytes and the closing zero make 4 * 64 + 1 = 257, just over the
         // limit of 255. Each label is valid by itself, so the total length is what has to be
         // checked.
         for (char c : {'a', 'b', 'c', 'd'}) r.B(63).Raw(std::string(63, c));
         return r.B(0).W(16).W(1).L(1).W(0).Str();
       }},
      {"rdlength past the end",
       [&](const std::string& q) { return head(q).P(12).W(16).W(1).L(1).W(200).B(3).Raw("abc").Str(); }},
  };
  for (const auto& [what, reply] : cases) {
    TqvDnsResponder server([&](const std::string& q, bool) { return Udp(reply(q)); });
    auto q = QueryAt(server.Port(), 300);
    TqvDnsTxtResult r = q->LookupTXT(kName);
    EXPECT_EQ(r.Outcome, doCouldNotAsk) << what;
    // The size error, not a time-out, shows that a broken reply with the right id ends the lookup
    // instead of being skipped.
    EXPECT_EQ(r.ErrorCode, qvDnsErrSize) << what;
  }
}

TEST(DnsQuery, ASilentServerTimesOutAfterEachAttempt) {
  TqvDnsResponder server([](const std::string&, bool) { return TReply{}; });
  auto q = QueryAt(server.Port(), 200);
  q->SetAttempts(2);
  TqvDnsTxtResult r = q->LookupTXT(kName);
  EXPECT_EQ(r.Outcome, doCouldNotAsk);
  EXPECT_EQ(r.ErrorCode, qvErrTimeout);
  // One query per attempt: the time-out of the first does not end the lookup.
  EXPECT_EQ(server.UdpQueries(), 2);
}

TEST(DnsQuery, OutcomesTellNoSuchRecordFromCouldNotAsk) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> reply;
    TqvDnsOutcome outcome;
    int code;
    const char* message;
  };
  // The first four cases mean that the question was answered and there is no such record; the last
  // three mean that the server gave no usable answer. Codes 1, 2, 3 and 5 are the DNS response
  // codes passed to TxtReply.
  const std::vector<Case> cases = {
      {"NXDOMAIN", [](const std::string& q) { return TxtReply(q, {}, 3); }, doNoSuchRecord, 3, "No such name"},
      {"empty answer", [](const std::string& q) { return TxtReply(q, {}); }, doNoSuchRecord, qvDnsErrNoRecord,
       "The name has no record of the type asked for"},
      {"only records of another type",
       [](const std::string& q) {
         return ReplyTo(q, [](TqvDnsMessage& m) {
           auto a = std::make_unique<TqvDnsARecord>();
           a->SetName(kName);
           a->SetIPAddress("127.0.0.9");
           m.Answers().Add(std::move(a));
         });
       },
       doNoSuchRecord, qvDnsErrNoRecord, "The name has no record of the type asked for"},
      {"TXT of an unrelated name",
       [](const std::string& q) {
         // The record has the right type but belongs to a name that was not asked for and that no
         // alias leads to, so it must not count.
         return ReplyTo(q, [](TqvDnsMessage& m) { m.Answers().Add(TxtRecord("evil.example.net", {"x"})); });
       },
       doNoSuchRecord, qvDnsErrNoRecord, "The name has no record of the type asked for"},
      {"SERVFAIL", [](const std::string& q) { return TxtReply(q, {}, 2); }, doCouldNotAsk, 2, "Server failure"},
      {"REFUSED", [](const std::string& q) { return TxtReply(q, {}, 5); }, doCouldNotAsk, 5, "Refused"},
      {"FORMERR", [](const std::string& q) { return TxtReply(q, {}, 1); }, doCouldNotAsk, 1, "Format error"},
  };
  for (const Case& c : cases) {
    TqvDnsResponder server([&](const std::string& q, bool) { return Udp(c.reply(q)); });
    auto q = QueryAt(server.Port());
    TqvDnsTxtResult r = q->LookupTXT(kName);
    EXPECT_EQ(r.Outcome, c.outcome) << c.what;
    EXPECT_EQ(r.ErrorCode, c.code) << c.what;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.what;
    // The throwing form raises the same error, and an empty answer is an empty text there.
    if (c.code == qvDnsErrNoRecord) {
      EXPECT_EQ(q->ResolveTXT(kName), "") << c.what;
    } else {
      try {
        q->ResolveTXT(kName);
        // Reached when ResolveTXT returns normally. ADD_FAILURE records the failure without
        // throwing, so it does not end up in the handler below.
        ADD_FAILURE() << c.what << ": no error";
      } catch (const EqvDnsError& e) {
        EXPECT_EQ(e.ErrorCode(), c.code) << c.what;
        EXPECT_EQ(DnsOutcomeOf(e), c.outcome) << c.what;
      }
    }
  }
}

TEST(DnsQuery, NoServerListeningIsCouldNotAsk) {
  auto q = QueryAt(ClosedUdpPort(), 1000);
  TqvDnsTxtResult r = q->LookupTXT(kName);
  EXPECT_EQ(r.Outcome, doCouldNotAsk);
  // The exact code is left open; what matters is that a closed port counts as an error and not as
  // a missing record.
  EXPECT_NE(r.ErrorCode, 0);

  TqvDnsQuery none;
  // Without this path the component would look up the servers of the machine the test runs on.
  none.SetResolvConfPath("/nonexistent/resolv.conf");
  TqvDnsTxtResult n = none.LookupTXT(kName);
  EXPECT_EQ(n.Outcome, doCouldNotAsk);
  EXPECT_EQ(n.ErrorCode, qvDnsErrNoServer);
  EXPECT_EQ(n.ErrorMessage, "No DNS server to ask");
}

TEST(DnsQuery, DnsOutcomeOfOtherExceptionsIsCouldNotAsk) {
  EXPECT_EQ(DnsOutcomeOf(EqvDnsError(3)), doNoSuchRecord);
  EXPECT_EQ(DnsOutcomeOf(EqvDnsError(SqvDnsNoRecord, qvDnsErrNoRecord)), doNoSuchRecord);
  EXPECT_EQ(DnsOutcomeOf(EqvDnsError(2)), doCouldNotAsk);
  EXPECT_EQ(DnsOutcomeOf(EqvSocketError("Timeout error occured", -1)), doCouldNotAsk);
  // A socket error that happens to carry code 3 is no name error.
  EXPECT_EQ(DnsOutcomeOf(EqvSocketError("x", 3)), doCouldNotAsk);
  EXPECT_EQ(DnsOutcomeOf(std::runtime_error("x")), doCouldNotAsk);
}

TEST(DnsQuery, ATruncatedReplyIsAskedAgainOverTcpAndReassembled) {
  const std::vector<std::string> big = {std::string(250, 'A'), std::string(250, 'B'), std::string(250, 'C')};
  TqvDnsResponder server([&](const std::string& q, bool tcp) {
    if (!tcp) {
      // The truncated reply carries a record of its own, so a client that took it as final would
      // return "partial" and be noticed.
      return Udp(ReplyTo(q, [](TqvDnsMessage& m) {
        m.Header().SetTruncated(true);
        m.Answers().Add(TxtRecord(kName, {"partial"}));
      }));
    }
    TReply r;
    r.Tcp = TqvDnsResponder::Framed(TxtReply(q, {big}));
    // A TCP read may return less than was asked for, so the client has to go on reading until it
    // has the two length bytes and then the announced number of bytes.
    r.TcpPieces = {1, 1, 100, 300};  // the length split after one byte, then the message in pieces
    return r;
  });
  auto q = QueryAt(server.Port());
  const std::string want = big[0] + big[1] + big[2];
  EXPECT_EQ(q->ResolveTXT(kName), want);
  EXPECT_EQ(server.UdpQueries(), 1);
  EXPECT_EQ(server.TcpQueries(), 1);
  // Queries are kept in the order of arrival: the datagram at index 0, the TCP query at index 1.
  ASSERT_EQ(server.Queries().size(), 2u);
  EXPECT_EQ(ParsedQuery(server.Queries()[1])->Queries().Items(0)->Name(), kName);
  EXPECT_FALSE(q->ResponseMessage().Header().Truncated());

  // UDP only: the truncated reply is what there is.
  q->SetProtocol(dpUseUdp);
  EXPECT_EQ(q->ResolveTXT(kName), "partial");
  EXPECT_TRUE(q->ResponseMessage().Header().Truncated());
  // Still 1 from the first lookup: with UDP alone the truncated flag does not lead to a TCP query.
  EXPECT_EQ(server.TcpQueries(), 1);
}

TEST(DnsQuery, TcpOnlySendsNoDatagramAndPrefixesTheLength) {
  std::string query;
  TqvDnsResponder server([&](const std::string& q, bool) {
    TReply r;
    r.Tcp = TqvDnsResponder::Framed(TxtReply(q, {{"over tcp"}}));
    return r;
  });
  auto q = QueryAt(server.Port());
  q->SetProtocol(dpUseTcp);
  std::string sent;
  q->SetOnSendPacket([&](TqvObject*, TqvStream* AData) {
    // Back to the start, so that the copy holds the message from its length prefix on, wherever
    // the stream stood.
    AData->SetPosition(0);
    TqvByteArray b = AData->ReadBytes(-1);
    sent.assign(b.begin(), b.end());
  });
  EXPECT_EQ(q->ResolveTXT(kName), "over tcp");
  EXPECT_EQ(server.UdpQueries(), 0);
  EXPECT_EQ(server.TcpQueries(), 1);
  ASSERT_GT(sent.size(), 2u);
  // DNS over TCP puts the message length in front as two bytes, high byte first: a message of 44
  // bytes starts with 00 2C. The prefix does not count itself, hence the 2 subtracted.
  EXPECT_EQ(((static_cast<uint8_t>(sent[0]) << 8) | static_cast<uint8_t>(sent[1])), static_cast<int>(sent.size() - 2));
  EXPECT_EQ(sent.substr(2), server.Queries()[0]);
}

TEST(DnsQuery, BrokenTcpRepliesRaise) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> bytes;
    int code;
  };
  // The first three replies end before the announced message is complete: after one of the two
  // length bytes, after 18 bytes of the message, and before anything was sent. The last one is
  // complete but has another id. Over UDP such a reply is dropped and the wait goes on; over TCP
  // it raises the mismatch error at once.
  const std::vector<Case> cases = {
      {"closed after one length byte", [](const std::string&) { return std::string(1, '\x01'); }, qvDnsErrSize},
      {"closed in the message",
       [](const std::string& q) { return TqvDnsResponder::Framed(TxtReply(q, {{"x"}})).substr(0, 20); }, qvDnsErrSize},
      {"nothing at all", [](const std::string&) { return std::string(); }, qvDnsErrSize},
      {"another id",
       [](const std::string& q) {
         std::string r = TxtReply(q, {{"x"}});
         r[0] = static_cast<char>(r[0] ^ 0x40);
         return TqvDnsResponder::Framed(r);
       },
       qvDnsErrMismatch},
  };
  for (const Case& c : cases) {
    TqvDnsResponder server([&](const std::string& q, bool) {
      TReply r;
      r.Tcp = c.bytes(q);
      return r;
    });
    auto q = QueryAt(server.Port());
    q->SetProtocol(dpUseTcp);
    TqvDnsTxtResult r = q->LookupTXT(kName);
    EXPECT_EQ(r.Outcome, doCouldNotAsk) << c.what;
    EXPECT_EQ(r.ErrorCode, c.code) << c.what;
  }
}

TEST(DnsQuery, AliasChainsLeadToTheTxtRecord) {
  TqvDnsResponder server([](const std::string& q, bool) {
    return Udp(ReplyTo(q, [](TqvDnsMessage& m) {
      auto c1 = std::make_unique<TqvDnsCNAMERecord>();
      c1->SetName(kName);
      c1->SetPrimaryName("k2.example.net");
      auto c2 = std::make_unique<TqvDnsCNAMERecord>();
      // Written with a capital K, unlike the target of the first alias, so following the chain
      // also depends on comparing names without regard to case.
      c2->SetName("K2.example.net");
      c2->SetPrimaryName("key.example.org");
      m.Answers().Add(std::move(c1));
      m.Answers().Add(std::move(c2));
      // Placed ahead of the right record, so that simply taking the first TXT record would return
      // "no".
      m.Answers().Add(TxtRecord("unrelated.example.org", {"no"}));
      m.Answers().Add(TxtRecord("key.example.org", {"yes"}));
    }));
  });
  auto q = QueryAt(server.Port());
  EXPECT_EQ(q->ResolveTXT(kName), "yes");
  // Both alias owners are listed, beginning with the name that was asked for.
  ASSERT_EQ(q->Aliases().Count(), 2);
  EXPECT_EQ(q->Aliases()[0], kName);
}

TEST(DnsQuery, InternationalNamesAreSentEncoded) {
  TqvDnsResponder server([](const std::string& q, bool) { return Udp(TxtReply(q, {{"ok"}})); });
  auto q = QueryAt(server.Port());
  // The name is UTF-8. The literal is split because the "c" that follows is a hex digit and would
  // be read as part of \xBC. Labels that are plain ASCII stay as they are; the third one is sent
  // in its xn-- form.
  EXPECT_EQ(q->ResolveTXT("sel._domainkey.b\xC3\xBC" "cher.example"), "ok");
  EXPECT_EQ(ParsedQuery(server.Queries()[0])->Queries().Items(0)->Name(), "sel._domainkey.xn--bcher-kva.example");
}

TEST(DnsQuery, ResolvConfGivesServersInOrderWithoutDuplicatesAndItsOptions) {
  const std::string path = ::testing::TempDir() + "qv-resolv-" + std::to_string(getpid()) + ".conf";
  {
    // The block ends the stream's life and so writes the file out before it is read.
    std::ofstream f(path);
    f << "# a comment\n"
         "; another\n"
         "search example.com\n"
         "nameserver 127.0.0.53\n"
         "nameserver   ::1   # trailing comment\n"
         "nameserver fe80::1%eth0\n"
         "nameserver 127.0.0.53\n"
         "nameserver\n"
         "options ndots:2 timeout:3 attempts:2\n";
  }
  TqvStringList servers;
  int timeOut = 0, attempts = 0;
  TqvDnsQuery::ReadResolvConf(path, servers, &timeOut, &attempts);
  ASSERT_EQ(servers.Count(), 3);
  EXPECT_EQ(servers[0], "127.0.0.53");
  EXPECT_EQ(servers[1], "::1");
  EXPECT_EQ(servers[2], "fe80::1%eth0");
  // The file gives the time-out in seconds, the component uses milliseconds: 3 becomes 3000.
  EXPECT_EQ(timeOut, 3000);
  EXPECT_EQ(attempts, 2);
  std::remove(path.c_str());

  TqvStringList none;
  // The file was just removed, so this reads a missing one. That is not an error: the list stays
  // empty, and the time-out of 3000 from the first call is set back to 0.
  TqvDnsQuery::ReadResolvConf(path, none, &timeOut, &attempts);
  EXPECT_EQ(none.Count(), 0);
  EXPECT_EQ(timeOut, 0);
}

TEST(DnsQuery, TheFirstSystemServerThatAnswersIsUsedAndKept) {
  auto servers = RespondersOnOnePort({
      {"127.0.0.2", [](const std::string&, bool) { return TReply{}; }},
      {"127.0.0.1", [](const std::string& q, bool) { return Udp(TxtReply(q, {{"second"}})); }},
  });
  const std::string path = ::testing::TempDir() + "qv-resolv2-" + std::to_string(getpid()) + ".conf";
  {
    std::ofstream f(path);
    // One second limits the wait for the silent first server, which the test has to sit through.
    f << "nameserver 127.0.0.2\nnameserver 127.0.0.1\noptions timeout:1\n";
  }
  TqvDnsQuery q;
  q.SetDisableGuiProcessing(true);
  q.SetResolvConfPath(path);
  q.SetPort(servers[0]->Port());
  EXPECT_EQ(q.ResolveTXT(kName), "second");
  // The server that answered becomes the current one, so a later lookup need not wait for the
  // silent one again.
  EXPECT_EQ(q.Server(), "127.0.0.1");
  EXPECT_EQ(servers[0]->UdpQueries(), 1);
  EXPECT_EQ(q.RootNameServers().Count(), 2);
  std::remove(path.c_str());
}

TEST(DnsQuery, WhenEveryServerFailsTheLastErrorIsRaised) {
  auto servers = RespondersOnOnePort({
      {"127.0.0.2", [](const std::string& q, bool) { return Udp(TxtReply(q, {}, 2)); }},
      {"127.0.0.1", [](const std::string& q, bool) { return Udp(TxtReply(q, {}, 5)); }},
  });
  TqvDnsQuery q;
  q.SetDisableGuiProcessing(true);
  q.RootNameServers().Add("127.0.0.2");
  q.RootNameServers().Add("127.0.0.1");
  q.SetPort(servers[0]->Port());
  TqvDnsTxtResult r = q.LookupTXT(kName);
  EXPECT_EQ(r.Outcome, doCouldNotAsk);
  // Both servers refuse to help, the first with code 2 and the second with code 5. The later error
  // is the one reported, and no server is kept.
  EXPECT_EQ(r.ErrorCode, 5);
  EXPECT_EQ(q.Server(), "");

  // A name error is an answer: the next server is not asked.
  auto nx = RespondersOnOnePort({
      {"127.0.0.2", [](const std::string& q, bool) { return Udp(TxtReply(q, {}, 3)); }},
      {"127.0.0.1", [](const std::string& q, bool) { return Udp(TxtReply(q, {{"found"}})); }},
  });
  TqvDnsQuery q2;
  q2.SetDisableGuiProcessing(true);
  q2.RootNameServers().Add("127.0.0.2");
  q2.RootNameServers().Add("127.0.0.1");
  q2.SetPort(nx[0]->Port());
  EXPECT_EQ(q2.LookupTXT(kName).Outcome, doNoSuchRecord);
  // The second server would have returned a record, so a query to it would turn a definite "no
  // such name" into a false hit.
  EXPECT_EQ(nx[1]->UdpQueries(), 0);
}

namespace {

/// A referral to ANs (glue AGlue unless empty) for any question.
std::string Referral(const std::string& AQuery, const std::string& ANs, const std::string& AGlue) {
  // The answer section stays empty. The name server goes into the authority section and its
  // address into the additional section, under the same name, so that the two can be matched.
  return ReplyTo(AQuery, [&](TqvDnsMessage& m) {
    auto ns = std::make_unique<TqvDnsNSRecord>();
    ns->SetName("example.com");
    ns->SetNameServer(ANs);
    m.NameServers().Add(std::move(ns));
    if (!AGlue.empty()) {
      auto a = std::make_unique<TqvDnsARecord>();
      a->SetName(ANs);
      a->SetIPAddress(AGlue);
      m.AdditionalRecords().Add(std::move(a));
    }
  });
}

}  // namespace

TEST(DnsQuery, ReferralsWithGlueAreFollowed) {
  auto servers = RespondersOnOnePort({
      {"127.0.0.1", [](const std::string& q, bool) { return Udp(Referral(q, "ns.example.com", "127.0.0.3")); }},
      {"127.0.0.3", [](const std::string& q, bool) { return Udp(TxtReply(q, {{"delegated"}})); }},
  });
  auto q = QueryAt(servers[0]->Port());
  q->SetUseRecursiveQueries(true);
  EXPECT_EQ(q->ResolveTXT(kName), "delegated");
  ASSERT_NE(q->NameServerInfo(), nullptr);
  EXPECT_EQ(q->NameServerInfo()->IPAddress(), "127.0.0.3");
  EXPECT_EQ(q->NameServerInfo()->Name(), "ns.example.com");
  EXPECT_EQ(q->Server(), "127.0.0.1");  // set back after the lookup
  EXPECT_EQ(servers[0]->UdpQueries(), 1);
  EXPECT_EQ(servers[1]->UdpQueries(), 1);

  // Without following, the referral is an empty answer.
  q->SetUseRecursiveQueries(false);
  // The name server and its address from the reply can still be read, although the lookup itself
  // counts as having found no record.
  EXPECT_EQ(q->LookupTXT(kName).ErrorCode, qvDnsErrNoRecord);
  EXPECT_EQ(q->NameServerNames().Count(), 1);
  EXPECT_EQ(q->HostsIPv4().Count(), 1);
}

TEST(DnsQuery, ReferralLoopsAndEndlessDelegationsEndWithAnError) {
  // 127.0.0.1 and 127.0.0.3 refer to each other.
  auto loop = RespondersOnOnePort({
      {"127.0.0.1", [](const std::string& q, bool) { return Udp(Referral(q, "b.example.com", "127.0.0.3")); }},
      {"127.0.0.3", [](const std::string& q, bool) { return Udp(Referral(q, "a.example.com", "127.0.0.1")); }},
  });
  auto q = QueryAt(loop[0]->Port());
  q->SetUseRecursiveQueries(true);
  // Far more than the two steps of the loop, so it is the repeated server that ends the lookup and
  // not this limit. Each server is asked once.
  q->SetMaxRecursiveQueries(10);
  TqvDnsTxtResult r = q->LookupTXT(kName);
  EXPECT_EQ(r.Outcome, doCouldNotAsk);
  EXPECT_EQ(r.ErrorCode, qvDnsErrReferralLoop);
  EXPECT_EQ(loop[0]->UdpQueries() + loop[1]->UdpQueries(), 2);

  // A chain deeper than MaxRecursiveQueries.
  auto chain = RespondersOnOnePort({
      {"127.0.0.1", [](const std::string& q, bool) { return Udp(Referral(q, "n2.example.com", "127.0.0.2")); }},
      {"127.0.0.2", [](const std::string& q, bool) { return Udp(Referral(q, "n3.example.com", "127.0.0.3")); }},
      {"127.0.0.3", [](const std::string& q, bool) { return Udp(Referral(q, "n4.example.com", "127.0.0.4")); }},
      {"127.0.0.4", [](const std::string& q, bool) { return Udp(TxtReply(q, {{"deep"}})); }},
  });
  auto d = QueryAt(chain[0]->Port());
  d->SetUseRecursiveQueries(true);
  // The answer is three referrals away, from .1 by way of .2 and .3 to .4. A limit of 1 stops on
  // the way and the last server is not asked; a limit of 3 is just enough.
  d->SetMaxRecursiveQueries(1);
  EXPECT_EQ(d->LookupTXT(kName).ErrorCode, qvDnsErrTooManyReferrals);
  EXPECT_EQ(chain[3]->UdpQueries(), 0);
  d->SetMaxRecursiveQueries(3);
  EXPECT_EQ(d->ResolveTXT(kName), "deep");

  // A glueless delegation whose name server's address needs the same delegation again.
  TqvDnsResponder glueless([](const std::string& q, bool) {
    return Udp(Referral(q, "ns" + std::to_string(q.size()) + ".example.com", ""));
  });
  TqvDnsQuery g;
  g.SetDisableGuiProcessing(true);
  g.SetTimeOut(2000);
  g.RootNameServers().Add("127.0.0.1");
  g.SetPort(glueless.Port());
  g.SetUseRecursiveQueries(true);
  TqvDnsTxtResult gr = g.LookupTXT(kName);
  EXPECT_EQ(gr.Outcome, doCouldNotAsk);
  EXPECT_TRUE(gr.ErrorCode == qvDnsErrTooManyReferrals || gr.ErrorCode == qvDnsErrReferralLoop) << gr.ErrorCode;
  // The bound is 4 * 5 + 4 = 24 queries, where 4 is the default of MaxRecursiveQueries. It makes
  // sure that nested lookups of name servers do not multiply without limit.
  EXPECT_LE(glueless.UdpQueries(), 4 * (4 + 1) + 4);
}

TEST(DnsQuery, SettingsReachTheClientsAndChangesAreNotified) {
  TqvDnsQuery q;
  int changes = 0;
  q.SetOnChanged([&](TqvObject*) { ++changes; });
  q.SetServer("127.0.0.1");
  q.SetServer("127.0.0.1");
  q.SetPort(5353);
  q.SetProtocol(dpUseTcp);
  // Four calls but three changes: setting the same server again is not reported.
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(q.Port(), 5353);
  EXPECT_EQ(q.BatchSize(), 16384);
  EXPECT_TRUE(q.IsRecursiveDesired());
  EXPECT_FALSE(q.UseRecursiveQueries());
  EXPECT_EQ(q.MaxRecursiveQueries(), 4);
  EXPECT_TRUE(q.AutodetectServer());
  EXPECT_TRUE(q.TranslateIDN());
  EXPECT_EQ(q.TimeOut(), 5000);

  // Borrowed from the component, which keeps its client after the lookup. The test can therefore
  // see that a later change of the time-out reaches that client.
  TqvTcpClientTls* tcp = nullptr;
  TqvDnsResponder server([](const std::string& qq, bool) {
    TReply r;
    r.Tcp = TqvDnsResponder::Framed(TxtReply(qq, {{"x"}}));
    return r;
  });
  q.SetOnSetupTcpClient([&](TqvObject*, TqvTcpClientTls* AClient) { tcp = AClient; });
  q.SetPort(server.Port());
  q.SetTimeOut(1234);
  q.SetDisableGuiProcessing(true);
  EXPECT_EQ(q.ResolveTXT(kName), "x");
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->TimeOut(), 1234);
  EXPECT_EQ(tcp->Port(), server.Port());
  q.SetTimeOut(999);  // pushed into the existing client at once
  EXPECT_EQ(tcp->TimeOut(), 999);
}

TEST(DnsQuery, EveryAttemptWaitsTheWholeTimeOut) {
  // The first query goes unanswered; the second is answered after 150 ms, within the 400 ms of
  // its own attempt.
  int seen = 0;  // only the responder's thread touches it
  TqvDnsResponder server([&seen](const std::string& q, bool) {
    if (++seen == 1) return TReply{};
    // If both attempts shared one period of 400 ms, the unanswered first one would have used it up
    // and this reply would come too late.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return Udp(TxtReply(q, {{"second attempt"}}));
  });
  auto q = QueryAt(server.Port(), 400);
  q->SetAttempts(2);
  EXPECT_EQ(q->ResolveTXT(kName), "second attempt");
  EXPECT_EQ(server.UdpQueries(), 2);
}

TEST(DnsQuery, ATcpReplyThatDripsPastTheTimeOutTimesOut) {
  TqvDnsResponder server([](const std::string& q, bool) {
    TReply r;
    r.Tcp = TqvDnsResponder::Framed(TxtReply(q, {{"slow"}}));
    // The gaps between bytes are far shorter than the 500 ms time-out, so a limit that began again
    // with each read would not run out. The test passes only if the time-out covers the whole
    // reply.
    r.TcpPieces.assign(r.Tcp.size(), 1);  // one byte every 30 ms: about 2 s in all
    return r;
  });
  auto q = QueryAt(server.Port(), 500);
  q->SetProtocol(dpUseTcp);
  EXPECT_EQ(ErrorCodeOf([&] { q->ResolveTXT(kName); }), qvErrTimeout);
}

TEST(DnsQuery, SetupHandlersOverrideTheCopiedSettingsAndHostNamesResolve) {
  TqvDnsResponder server([](const std::string& q, bool) { return Udp(TxtReply(q, {{"by name"}})); });
  auto q = QueryAt(server.Port());
  q->SetServer("localhost");
  int setups = 0;
  // The handler runs after every copy of the settings, so its values are the ones used.
  q->SetOnSetupUdpClient([&](TqvObject*, TqvUdpClient* AClient) {
    ++setups;
    AClient->SetServer("127.0.0.1");
    AClient->SetPort(server.Port());
  });
  // With this port the query could not reach the responder, so an answer shows that the handler's
  // port was used.
  q->SetPort(1);  // overridden by the handler
  EXPECT_EQ(q->ResolveTXT(kName), "by name");
  EXPECT_GE(setups, 1);

  auto byName = QueryAt(server.Port());
  // No handler this time: the component itself has to turn the host name into the address the
  // responder listens on.
  byName->SetServer("localhost");
  EXPECT_EQ(byName->ResolveTXT(kName), "by name");
}
