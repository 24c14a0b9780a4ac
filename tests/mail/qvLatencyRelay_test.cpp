// The latency relay of the benchmarks: what goes through it arrives unchanged and in order in
// both directions, a close is passed on after the data, and it forwards to loopback only.

#include "support/qvLatencyRelay.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "mail/qvSmtp.h"
#include "support/qvScriptedPeer.h"

using namespace qv;
using qv::test::TqvLatencyRelay;
using qv::test::TqvScriptedPeer;

TEST(LatencyRelay, AnSmtpSessionThroughItIsUnchanged) {
  TqvScriptedPeer peer;
  std::vector<std::string> data;
  peer.Send("220 peer.test\r\n")
      .ExpectLine("EHLO client.test")
      .SendSplit("250-peer.test\r\n250 PIPELINING\r\n")
      .ExpectLine("MAIL FROM: <a@example.test>")
      .ExpectLine("RCPT TO: <b@example.test>")
      .Send("250 ok\r\n250 ok\r\n")
      .ExpectLine("DATA")
      .Send("354 go\r\n")
      .ReadLinesUntil(".", &data)
      .Send("250 queued\r\n")
      .ExpectLine("QUIT")
      .Send("221 bye\r\n")
      .ExpectClose()
      .Start();
  TqvLatencyRelay relay("127.0.0.1", peer.Port(), 5);
  TqvSmtp c;
  c.SetServer("127.0.0.1");
  c.SetPort(relay.Port());
  c.SetHostName("client.test");
  c.SetTimeOut(10000);
  c.SetUsePipelining(true);
  c.Open();
  c.SetMailFrom("a@example.test");
  c.MailToList().Add("b@example.test");
  std::string big(100000, 'x');
  c.SetMailData(TqvStringList{"Subject: s", "X-Mailer: t", "Message-ID: <1@t>", "", big, "end"});
  c.Send();
  c.Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  EXPECT_EQ(relay.Connections(), 1);
  ASSERT_EQ(data.size(), 7u);
  EXPECT_EQ(data[4], big);
  EXPECT_EQ(data[5], "end");
}

TEST(LatencyRelay, ForwardsToLoopbackOnly) {
  EXPECT_THROW(TqvLatencyRelay("192.0.2.1", 25, 1), std::runtime_error);
  EXPECT_THROW(TqvLatencyRelay("localhost", 25, 1), std::runtime_error);
}
