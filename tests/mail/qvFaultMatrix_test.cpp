// Every phase of a send against every way a server can fail it: at the greeting, EHLO, AUTH,
// MAIL, RCPT, the DATA command, the final reply and QUIT the server closes, resets, stalls,
// drips without end, sends without end or sends garbage. Each case ends within its bound in
// its error class and never as a success; a fault at QUIT leaves the accepted message accepted.

#include <gtest/gtest.h>

#include <functional>

#include "mail/qvSmtp.h"
#include "message/qvEncoder.h"
#include "net/qvSocket.h"
#include "support/qvScriptedPeer.h"

using namespace qv;
using qv::test::TqvScriptedPeer;

namespace {

enum class TFault { Close, Reset, Stall, Drip, Endless, Garbage };
enum class TPhase { Greeting, Ehlo, Auth, Mail, Rcpt, Data, Final, Quit };

const char* FaultName(TFault AFault) {
  switch (AFault) {
    case TFault::Close: return "close";
    case TFault::Reset: return "reset";
    case TFault::Stall: return "stall";
    case TFault::Drip: return "drip";
    case TFault::Endless: return "endless";
    case TFault::Garbage: return "garbage";
  }
  return "?";
}

const char* PhaseName(TPhase APhase) {
  static const char* const kNames[] = {"greeting", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "final reply", "QUIT"};
  return kNames[static_cast<int>(APhase)];
}

// The good dialogue up to the reply of APhase, which the fault then replaces.
void GoodUpTo(TqvScriptedPeer& APeer, TPhase APhase) {
  if (APhase == TPhase::Greeting) return;
  APeer.Send("220 peer.test ESMTP\r\n").ExpectLine("EHLO client.test");
  if (APhase == TPhase::Ehlo) return;
  APeer.Send("250-peer.test\r\n250 AUTH LOGIN\r\n").ExpectLine("AUTH LOGIN");
  if (APhase == TPhase::Auth) return;
  APeer.Send("334 VXNlcm5hbWU6\r\n")
      .ExpectLine(TqvEncoder::EncodeString("me", cmBase64))
      .Send("334 UGFzc3dvcmQ6\r\n")
      .ExpectLine(TqvEncoder::EncodeString("secret", cmBase64))
      .Send("235 ok\r\n")
      .ExpectLine("MAIL FROM: <a@x.test>");
  if (APhase == TPhase::Mail) return;
  APeer.Send("250 ok\r\n").ExpectLine("RCPT TO: <b@x.test>");
  if (APhase == TPhase::Rcpt) return;
  APeer.Send("250 ok\r\n").ExpectLine("DATA");
  if (APhase == TPhase::Data) return;
  APeer.Send("354 go\r\n").ReadLinesUntil(".", nullptr);
  if (APhase == TPhase::Final) return;
  APeer.Send("250 queued\r\n").ExpectLine("QUIT");
}

void Fault(TqvScriptedPeer& APeer, TFault AFault) {
  switch (AFault) {
    case TFault::Close: APeer.Close(); break;
    case TFault::Reset: APeer.Reset(); break;
    case TFault::Stall: APeer.ReadLinesUntil("never sent", nullptr); break;
    case TFault::Drip: APeer.DripForever("250-more\r\n", 10); break;
    case TFault::Endless: APeer.Endless("250-", "x"); break;
    case TFault::Garbage: APeer.Send(std::string("\x16\x03\x01\x02\x00\xff\xfe junk\r\nHTTP/1.1 400 Bad\r\n", 31)).ReadLinesUntil("never sent", nullptr); break;
  }
}

// The code the fault must end with (0: any transport error code above 0).
int ExpectedCode(TFault AFault) {
  switch (AFault) {
    case TFault::Close: return qvServerClosed;
    case TFault::Reset: return 0;
    case TFault::Stall:
    case TFault::Drip:
    case TFault::Garbage: return qvErrTimeout;
    case TFault::Endless: return qvResponseTooLong;
  }
  return 0;
}

}  // namespace

TEST(FaultMatrix, EveryPhaseAgainstEveryFault) {
  for (TPhase phase : {TPhase::Greeting, TPhase::Ehlo, TPhase::Auth, TPhase::Mail, TPhase::Rcpt, TPhase::Data,
                       TPhase::Final, TPhase::Quit}) {
    for (TFault fault : {TFault::Close, TFault::Reset, TFault::Stall, TFault::Drip, TFault::Endless, TFault::Garbage}) {
      SCOPED_TRACE(std::string(FaultName(fault)) + " at " + PhaseName(phase));
      TqvScriptedPeer peer;
      GoodUpTo(peer, phase);
      Fault(peer, fault);
      peer.Start();
      TqvSmtp c;
      c.SetServer("127.0.0.1");
      c.SetPort(peer.Port());
      c.SetHostName("client.test");
      // A short bound where the fault ends in silence (garbage is followed by none); elsewhere one
      // that no loaded machine reaches before the fault is seen (an endless reply must hit its
      // size limit, not the clock).
      c.SetTimeOut(fault == TFault::Stall || fault == TFault::Drip || fault == TFault::Garbage ? 300 : 20000);
      c.SetDisableGuiProcessing(true);
      c.SetUserName("me");
      c.SetPassword("secret");
      c.SetMailFrom("a@x.test");
      c.MailToList().Add("b@x.test");
      c.SetMailData(TqvStringList{"Subject: matrix", "", "body"});
      bool sent = false;
      int code = 1;  // none
      try {
        c.Open();
        c.Send();
        sent = true;
        c.Close();  // QUIT: its faults are not reported
      } catch (const EqvSocketError& e) {
        code = e.ErrorCode();
      }
      if (phase == TPhase::Quit) {
        EXPECT_TRUE(sent) << "code " << code;
        EXPECT_EQ(code, 1);
      } else {
        EXPECT_FALSE(sent);
        const int want = ExpectedCode(fault);
        if (want == 0) {
          EXPECT_GT(code, 0);
        } else {
          EXPECT_EQ(code, want);
        }
      }
      EXPECT_NO_THROW(c.Close());
      EXPECT_FALSE(c.Active());
      peer.Finish(5000);
      if (fault == TFault::Endless) {
        EXPECT_LT(peer.EndlessBytes(), 64u * 1024 * 1024);
      }
    }
  }
}
