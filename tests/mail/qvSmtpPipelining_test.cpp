// Command pipelining and chunking against the scripted peer. The peer reads the whole group before it
// answers: a client that waited for a reply between the commands would stall the script.

#include <gtest/gtest.h>

#include "mail/qvSmtp.h"
#include "mail/qvSmtpTestSupport.h"
#include "support/qvScriptedPeer.h"

using namespace qv;
using qv::test::TqvScriptedPeer;
using qv::TqvStringList;

namespace {

// Drives TqvSmtp with PIPELINING and CHUNKING and checks which commands leave the client before
// the first reply, and how the replies are then matched to them. Start opens the peer's script,
// Group lists the commands that must arrive together, and the test adds the replies in one piece.
// SkipFailedRecipients decides much of the outcome: with it the data may join the envelope,
// without it the client must first know that every recipient was accepted. After a failure RSET
// brings the session back into step, and several tests end by sending or closing normally to prove
// it.
const std::string& Greeting = qv::test::SmtpGreeting;
const std::string Ehlo = "250-peer.test\r\n250-PIPELINING\r\n250 ENHANCEDSTATUSCODES\r\n";
const std::string EhloChunking = "250-peer.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 ENHANCEDSTATUSCODES\r\n";

// Pipelining is switched on here for every test; those that want single commands switch it off
// again afterwards.
std::unique_ptr<TqvSmtp> Client(int APort, bool ASkip) {
  auto c = qv::test::SmtpClient(APort);
  c->SetUsePipelining(true);
  c->SetUseEnhancedStatusCodes(true);
  c->SetSkipFailedRecipients(ASkip);
  c->SetMailFrom("a@example.test");
  return c;
}

TqvScriptedPeer& Start(TqvScriptedPeer& APeer, const std::string& AEhlo = Ehlo) {
  APeer.StepTimeoutMs = 3000;
  return APeer.Send(Greeting).ExpectLine("EHLO client.test").Send(AEhlo);
}

// There is no Send between the expected lines, which is what makes this a group: the peer answers
// nothing until the caller adds the replies. AData tells whether DATA belongs to it.
TqvScriptedPeer& Group(TqvScriptedPeer& APeer, const std::vector<std::string>& ARcpts, bool AData) {
  APeer.ExpectLine("MAIL FROM: <a@example.test>");
  for (const std::string& r : ARcpts) APeer.ExpectLine("RCPT TO: <" + r + ">");
  if (AData) APeer.ExpectLine("DATA");
  return APeer;
}

// Follows a "354 go": reads the text up to the lone dot, then accepts the message.
TqvScriptedPeer& Data(TqvScriptedPeer& APeer) {
  return APeer.ReadLinesUntil(".", nullptr).Send("250 2.0.0 queued\r\n");
}

TqvScriptedPeer& Bye(TqvScriptedPeer& APeer) { return qv::test::SmtpBye(APeer); }

TqvStringList Letter() { return TqvStringList{"Subject: hi", "X-Mailer: t", "Message-ID: <1@t>", "", "body"}; }

// Opens, sends AData to ARecipients in one message and closes.
void Deliver(TqvSmtp& AClient, const std::vector<std::string>& ARecipients, const TqvStringList& AData) {
  AClient.Open();
  for (const std::string& r : ARecipients) AClient.MailToList().Add(r);
  AClient.SetMailData(AData);
  AClient.Send();
  AClient.Close();
}

}  // namespace

// Without skipping, one refused recipient must stop the whole message. DATA therefore waits for
// the three replies to MAIL FROM and the two RCPT TO.
TEST(SmtpPipelining, EnvelopeInOneWriteThenDataWithoutSkipping) {
  TqvScriptedPeer peer;
  Group(Start(peer), {"b@example.test", "c@example.test"}, false)
      .Send("250 2.1.0 ok\r\n250 2.1.5 ok\r\n250 2.1.5 ok\r\n")
      .ExpectLine("DATA")
      .Send("354 go\r\n");
  Data(peer);
  Bye(peer).Start();
  auto c = Client(peer.Port(), false);
  Deliver(*c, {"b@example.test", "c@example.test"}, Letter());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// The refused recipient is left out and the message still goes to the other two. Send reports the
// failure only at the end, so the script has no RSET.
TEST(SmtpPipelining, DataJoinsTheGroupWhenRefusedRecipientsAreSkipped) {
  // The replies come byte by byte: each is still matched to its command.
  TqvScriptedPeer peer;
  Group(Start(peer), {"b@example.test", "x@example.test", "c@example.test"}, true)
      .SendSplit("250 2.1.0 ok\r\n250 2.1.5 ok\r\n550-5.1.1 no such\r\n550 5.1.1 user\r\n250 2.1.5 ok\r\n354 go\r\n");
  Data(peer);
  Bye(peer).Start();
  auto c = Client(peer.Port(), true);
  std::vector<std::string> replies;
  // Keeps the last line of each reply, which is why the EHLO reply shows up below as "250
  // ENHANCEDSTATUSCODES". Set before Open to catch the greeting too.
  c->SetOnReceiveResponse([&](TqvObject*, TqvStringList& AList) { replies.push_back(AList.Last()); });
  c->Open();
  for (const char* r : {"b@example.test", "x@example.test", "c@example.test"}) c->MailToList().Add(r);
  c->SetMailData(Letter());
  try {
    c->Send();
    ADD_FAILURE() << "Send succeeded";
  } catch (const EqvSmtpError& e) {
    EXPECT_EQ(e.ErrorCode(), qvSmtpRecipientsFailed);
  }
  ASSERT_EQ(c->FailedRecipients().Count(), 1);
  EXPECT_EQ(c->FailedRecipients()[0].Email(), "x@example.test");
  EXPECT_EQ(c->FailedRecipients()[0].ErrorCode(), 550);
  EXPECT_EQ(c->FailedRecipients()[0].ErrorText(), "550-5.1.1 no such\r\n550 5.1.1 user");
  c->Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  // One OnReceiveResponse per accepted reply, in order (the refused one raises instead).
  EXPECT_EQ(replies, (std::vector<std::string>{"220 peer.test ESMTP", "250 ENHANCEDSTATUSCODES", "250 2.1.0 ok",
                                               "250 2.1.5 ok", "250 2.1.5 ok", "354 go", "250 2.0.0 queued",
                                               "221 bye"}));
}

// The commands are already on their way when the first refusal is read, so the client must read
// all the remaining replies before RSET; one left over would be taken for the answer to the next
// command. The first cause is the one raised: 553 for the sender, not the 503 that follows from
// it.
TEST(SmtpPipelining, FailedGroupsReadEveryReplyAndEndWithReset) {
  struct Case {
    const char* name;
    bool skip;
    std::vector<std::string> rcpts;
    std::string replies;
    std::string afterGroup;  // what the client sends next: "RSET", or "." then "RSET"
    int code;
    std::string status;  // enhanced status of the raised refusal
  } cases[] = {
      {"refused recipient without skipping: no DATA at all", false, {"b@example.test", "x@example.test"},
       "250 2.1.0 ok\r\n550 5.1.1 unknown\r\n250 2.1.5 ok\r\n", "RSET", 550, "5.1.1"},
      {"refused sender: the later refusals follow from it", true, {"b@example.test"},
       "553 5.1.8 bad sender\r\n503 5.5.1 need MAIL\r\n503 5.5.1 need RCPT\r\n", "RSET", 553, "5.1.8"},
      {"every recipient refused", true, {"x@example.test", "y@example.test"},
       "250 2.1.0 ok\r\n550 5.1.1 no\r\n550 5.1.1 no\r\n554 5.5.1 no valid recipients\r\n", "RSET",
       qvSmtpRecipientsFailed, ""},
      {"refused DATA", true, {"b@example.test"}, "250 2.1.0 ok\r\n250 2.1.5 ok\r\n451 4.3.0 try later\r\n",
       "RSET", 451, "4.3.0"},
      {"DATA opened for no recipient: an empty block ends it", true, {"x@example.test"},
       "250 2.1.0 ok\r\n550 5.1.1 no\r\n354 go\r\n", ".", qvSmtpRecipientsFailed, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    Group(Start(peer), k.rcpts, k.skip).Send(k.replies);
    // The server said 354 although it had accepted nobody, and now waits for data. Only the
    // closing dot gets the session back to commands, so it must come before RSET.
    if (k.afterGroup == ".") peer.ExpectLine(".").Send("554 5.5.1 no valid recipients\r\n");
    peer.ExpectLine("RSET").Send("250 2.0.0 ok\r\n");
    // The session is in step afterwards: the next message goes the same way.
    Group(peer, {"b@example.test"}, k.skip).Send(std::string("250 ok\r\n250 ok\r\n") + (k.skip ? "354 go\r\n" : ""));
    // Without skipping, DATA was not part of the group and comes after its replies.
    if (!k.skip) peer.ExpectLine("DATA").Send("354 go\r\n");
    Data(peer);
    Bye(peer).Start();
    auto c = Client(peer.Port(), k.skip);
    c->Open();
    for (const std::string& r : k.rcpts) c->MailToList().Add(r);
    c->SetMailData(Letter());
    try {
      c->Send();
      ADD_FAILURE() << "Send succeeded";
    } catch (const EqvTcpClientError& e) {
      EXPECT_EQ(e.ErrorCode(), k.code) << e.Message();
      auto* reply = dynamic_cast<const EqvSmtpReplyError*>(&e);
      // When all recipients are refused the client raises its own code, and the expected status is
      // empty. An error that is not a server reply counts as empty too.
      EXPECT_EQ(reply ? reply->EnhancedStatusCode() : std::string(), k.status);
    }
    // The letter is still set from the first try; only the recipients have to be replaced.
    c->MailToList().Clear();
    c->MailToList().Add("b@example.test");
    c->Send();
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpPipelining, NotOfferedOrNotAskedMeansOneCommandAtATime) {
  for (bool offered : {false, true}) {
    TqvScriptedPeer peer;
    peer.Send(Greeting)
        .ExpectLine("EHLO client.test")
        .Send(offered ? Ehlo : std::string("250-peer.test\r\n250 8BITMIME\r\n"))
        .ExpectLine("MAIL FROM: <a@example.test>")
        .Send("250 ok\r\n")
        .ExpectLine("RCPT TO: <b@example.test>")
        .Send("250 ok\r\n")
        .ExpectLine("DATA")
        .Send("354 go\r\n");
    Data(peer);
    Bye(peer).Start();
    auto c = Client(peer.Port(), true);
    // Client has switched pipelining on, so this sets the round: false with the offer, true
    // without it.
    c->SetUsePipelining(!offered);  // offered but not asked, or asked but not offered
    Deliver(*c, {"b@example.test"}, Letter());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

namespace {

// The bytes of ALines as the data of a message: each line with CR LF, nothing stuffed.
std::string Bytes(const TqvStringList& ALines) {
  std::string s;
  for (const std::string& l : ALines) s += l + "\r\n";
  return s;
}

// The line that starts with a dot tells the two ways of sending apart: DATA would double the dot,
// BDAT must not. As bytes the letter is 13 + 13 + 19 + 2 + 20 + 5 = 72.
TqvStringList DottedLetter() {
  return TqvStringList{"Subject: hi", "X-Mailer: t", "Message-ID: <1@t>", "", ".a line with a dot", "end"};
}

}  // namespace

TEST(SmtpChunking, BdatInsteadOfDataOneChunkAtATime) {
  const std::string data = Bytes(DottedLetter());
  for (int batch : {4096, 40}) {
    SCOPED_TRACE(batch);
    TqvScriptedPeer peer;
    Start(peer, EhloChunking);
    peer.ExpectLine("MAIL FROM: <a@example.test>").Send("250 ok\r\n").ExpectLine("RCPT TO: <b@example.test>").Send("250 ok\r\n");
    // Chunks of BatchSize bytes, each answered before the next; the rest as LAST. No dot is
    // doubled: BDAT counts the bytes as they are.
    size_t at = 0;
    std::string got;
    // For 72 bytes a batch of 40 gives "BDAT 40" and "BDAT 32 LAST", and one of 4096 gives only
    // "BDAT 72 LAST". The comparison is strict, so a rest of exactly one batch goes out as LAST
    // and no empty chunk follows.
    while (data.size() - at > static_cast<size_t>(batch)) {
      peer.ExpectLine("BDAT " + std::to_string(batch)).ReadBytes(static_cast<size_t>(batch), nullptr).Send("250 2.0.0 chunk\r\n");
      at += static_cast<size_t>(batch);
    }
    peer.ExpectLine("BDAT " + std::to_string(data.size() - at) + " LAST")
        .ReadBytes(data.size() - at, nullptr)
        .Send("250 2.0.0 queued\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port(), false);
    // The server offers PIPELINING too; with it off, each command and chunk waits for its reply.
    c->SetUsePipelining(false);
    c->SetUseChunking(true);
    c->SetBatchSize(batch);
    std::vector<std::pair<int64_t, int64_t>> progress;
    c->SetOnProgress([&](TqvObject*, int64_t ADone, int64_t ATotal) { progress.emplace_back(ADone, ATotal); });
    Deliver(*c, {"b@example.test"}, DottedLetter());
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    // A report per chunk, never beyond its total, growing; the last one says all was sent.
    ASSERT_GE(progress.size(), data.size() / static_cast<size_t>(batch));
    for (size_t i = 0; i < progress.size(); ++i) {
      EXPECT_LE(progress[i].first, progress[i].second);
      if (i > 0) {
        EXPECT_GE(progress[i].first, progress[i - 1].first);
      }
    }
    EXPECT_EQ(progress.back().first, static_cast<int64_t>(data.size()));
    EXPECT_EQ(progress.back().second, static_cast<int64_t>(data.size()));
    const std::string received = peer.Received();
    // Chunking replaces DATA entirely, and the dotted line must have arrived with its single dot.
    EXPECT_EQ(received.find("DATA\r\n"), std::string::npos);
    EXPECT_NE(received.find("\r\n.a line with a dot\r\n"), std::string::npos);
    EXPECT_EQ(received.find(".."), std::string::npos);
  }
}

// LAST makes the server deliver, so it may join the group only if no refusal could make that
// wrong. That holds with skipping, and with a single recipient, whose refusal leaves nobody to
// deliver to. With two and no skipping the client holds LAST back.
TEST(SmtpChunking, PipelinedWithTheEnvelope) {
  const std::string data = Bytes(DottedLetter());
  const std::string n = std::to_string(data.size());
  struct Case {
    const char* name;
    bool skip;
    std::vector<std::string> rcpts;
    bool lastInGroup;
  } cases[] = {
      {"skip: LAST in the group", true, {"b@example.test", "c@example.test"}, true},
      {"no skip: BDAT 0 LAST after the replies", false, {"b@example.test", "c@example.test"}, false},
      {"no skip, one recipient: LAST in the group", false, {"b@example.test"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    std::string chunk;
    std::string replies = "250 2.1.0 ok\r\n";
    for (size_t i = 0; i < k.rcpts.size(); ++i) replies += "250 2.1.5 ok\r\n";
    // Passes false for DATA, since the BDAT line and its bytes take its place in the group.
    Group(Start(peer, EhloChunking), k.rcpts, false)
        .ExpectLine("BDAT " + n + (k.lastInGroup ? " LAST" : ""))
        .ReadBytes(data.size(), &chunk)
        .Send(replies + "250 2.0.0 chunk\r\n");
    // All the bytes were sent in the first chunk; this empty one only ends the message, once the
    // replies show that everybody was accepted.
    if (!k.lastInGroup) peer.ExpectLine("BDAT 0 LAST").Send("250 2.0.0 queued\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port(), k.skip);
    c->SetUseChunking(true);
    Deliver(*c, k.rcpts, DottedLetter());
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    // The chunk must equal the lines byte for byte, with nothing stuffed and no closing dot.
    EXPECT_EQ(chunk, data);
  }
}

// The chunk is sent before the refusal can be read, so the server already holds the data. What
// prevents delivery is the missing LAST with two recipients, and the lack of any accepted
// recipient with one.
TEST(SmtpChunking, RefusedRecipientWithoutSkippingDeliversNothing) {
  const std::string data = Bytes(DottedLetter());
  struct Case {
    const char* name;
    std::vector<std::string> rcpts;
    std::string replies;  // to the envelope and the chunk
  } cases[] = {
      // RSET drops the chunk: no BDAT 0 LAST, nothing delivered to b either.
      {"one of two refused", {"b@example.test", "x@example.test"},
       "250 2.1.0 ok\r\n250 2.1.5 ok\r\n550 5.1.1 unknown\r\n250 2.0.0 chunk\r\n"},
      // The lone recipient's refusal leaves nobody: the server refuses the LAST chunk.
      {"the only one refused", {"x@example.test"},
       "250 2.1.0 ok\r\n550 5.1.1 unknown\r\n554 5.5.1 no valid recipients\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    Group(Start(peer, EhloChunking), k.rcpts, false)
        .ExpectLine("BDAT " + std::to_string(data.size()) + (k.rcpts.size() == 1 ? " LAST" : ""))
        .ReadBytes(data.size(), nullptr)
        .Send(k.replies)
        .ExpectLine("RSET")
        .Send("250 2.0.0 ok\r\n");
    Bye(peer).Start();
    auto c = Client(peer.Port(), false);
    c->SetUseChunking(true);
    c->Open();
    for (const std::string& r : k.rcpts) c->MailToList().Add(r);
    c->SetMailData(DottedLetter());
    try {
      c->Send();
      ADD_FAILURE() << "Send succeeded";
    } catch (const EqvSmtpReplyError& e) {
      // The recipient's refusal, not the chunk's.
      EXPECT_EQ(e.ErrorCode(), 550);
      EXPECT_EQ(e.EnhancedStatusCode(), "5.1.1");
    }
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

// Asking for chunking does no harm when the server lacks it: the client falls back to DATA, which
// still joins the pipelined group because skipping is on.
TEST(SmtpChunking, DataWhenChunkingIsNotOffered) {
  TqvScriptedPeer peer;
  Group(Start(peer), {"b@example.test"}, true).Send("250 ok\r\n250 ok\r\n354 go\r\n");
  Data(peer);
  Bye(peer).Start();
  auto c = Client(peer.Port(), true);
  c->SetUseChunking(true);  // the server (Ehlo) offers PIPELINING but no CHUNKING
  Deliver(*c, {"b@example.test"}, Letter());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}
