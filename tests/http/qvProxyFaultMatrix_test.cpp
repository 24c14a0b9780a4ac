// Every phase of a CONNECT exchange against every way a proxy can fail it: at the connect, the
// reply header and a 407 reply's body the proxy closes, resets, stalls, drips without end,
// sends without end or sends garbage. Each case ends within its bound in its error class and
// never with a tunnel.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "http/qvHttpProxy.h"
#include "support/qvScriptedPeer.h"

namespace qv {
namespace {

using test::TqvScriptedPeer;

enum class TFault { Close, Reset, Stall, Drip, Endless, Garbage };
enum class TPhase { Reply, Body };

struct TOutcome {
  bool Proxy;  // EqvHttpProxyError (else a transport error)
  int Code;    // 0: any code above 0
};

TOutcome Expected(TPhase APhase, TFault AFault) {
  if (APhase == TPhase::Reply) {
    switch (AFault) {
      case TFault::Close: return {true, qvErrProxyNoReply};
      case TFault::Reset: return {false, 0};
      case TFault::Stall:
      case TFault::Drip: return {false, qvErrTimeout};
      case TFault::Endless: return {true, qvErrProxyHeaderTooLong};
      case TFault::Garbage: return {true, qvErrProxyNoReply};
    }
  }
  switch (AFault) {
    case TFault::Close:  // the body ends early: the 407 is still the proxy's answer
    case TFault::Endless:
    case TFault::Garbage: return {true, 407};
    case TFault::Reset: return {false, 0};
    case TFault::Stall:
    case TFault::Drip: return {false, qvErrTimeout};
  }
  return {false, 0};
}

}  // namespace

TEST(ProxyFaultMatrix, EveryPhaseAgainstEveryFault) {
  const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n";
  for (TPhase phase : {TPhase::Reply, TPhase::Body}) {
    for (TFault fault : {TFault::Close, TFault::Reset, TFault::Stall, TFault::Drip, TFault::Endless, TFault::Garbage}) {
      SCOPED_TRACE(std::string(phase == TPhase::Reply ? "reply" : "407 body") + ", fault " +
                   std::to_string(static_cast<int>(fault)));
      TqvScriptedPeer peer;
      peer.ReadLinesUntil("", nullptr);
      if (phase == TPhase::Body)
        peer.Send(k407 + (fault == TFault::Endless || fault == TFault::Close ? "" : "Content-Length: 1000\r\n") + "\r\n");
      switch (fault) {
        case TFault::Close: peer.Send(phase == TPhase::Body ? "part of the body" : "HTTP/1.1 200 Conn").Close(); break;
        case TFault::Reset: peer.Reset(); break;
        case TFault::Stall: peer.ReadLinesUntil("never sent", nullptr); break;
        case TFault::Drip: peer.DripForever(phase == TPhase::Body ? "slow" : "HTTP/1.1 200 OK\r\nX: ", 10); break;
        case TFault::Endless: peer.Endless("", phase == TPhase::Body ? "page " : "HTTP/1.1 100 Continue\r\n\r\n"); break;
        case TFault::Garbage:
          peer.Send(phase == TPhase::Body ? std::string(1000, '\xff') : std::string("\x16\x03\x01 junk\r\n\r\n"))
              .ReadLinesUntil("never sent", nullptr);
          break;
      }
      peer.Start();
      TqvHttpProxy proxy;
      proxy.SetServer("127.0.0.1");
      proxy.SetPort(peer.Port());
      // A short bound where the fault is silence; elsewhere one that no loaded machine reaches
      // before the fault is seen (an endless reply must hit its size limit, not the clock).
      proxy.SetTimeOut(fault == TFault::Stall || fault == TFault::Drip ? 300 : 20000);
      proxy.SetDisableGuiProcessing(true);
      const TOutcome want = Expected(phase, fault);
      try {
        proxy.OpenTunnel("mail.example", 25);
        ADD_FAILURE() << "a tunnel";
      } catch (const EqvHttpProxyError& e) {
        EXPECT_TRUE(want.Proxy) << e.Message();
        EXPECT_EQ(e.ErrorCode(), want.Code) << e.Message();
        EXPECT_LE(e.ResponseText().size(), static_cast<size_t>(TqvHttpProxy::kMaxBodySize));
      } catch (const EqvSocketError& e) {
        EXPECT_FALSE(want.Proxy) << e.Message();
        if (want.Code == 0) {
          EXPECT_GT(e.ErrorCode(), 0) << e.Message();
        } else {
          EXPECT_EQ(e.ErrorCode(), want.Code) << e.Message();
        }
      }
      proxy.Close();
      peer.Finish(5000);
      if (fault == TFault::Endless) {
        EXPECT_LT(peer.EndlessBytes(), 64u * 1024 * 1024);
      }
    }
  }
}

TEST(ProxyFaultMatrix, ARefusedConnectIsATransportError) {
  // A port that nothing listens on: bound, never listened to.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  TqvHttpProxy proxy;
  proxy.SetServer("127.0.0.1");
  proxy.SetPort(ntohs(a.sin_port));
  proxy.SetTimeOut(300);
  proxy.SetDisableGuiProcessing(true);
  try {
    proxy.OpenTunnel("mail.example", 25);
    ADD_FAILURE() << "a tunnel";
  } catch (const EqvHttpProxyError& e) {
    ADD_FAILURE() << e.Message();
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAECONNREFUSED) << e.Message();
  }
  ::close(s);
}

}  // namespace qv
