// The CONNECT proxy client against proxies that misbehave on purpose: interim replies without
// end, a header or body without end, drips that never end. Each case ends within its bound in
// its own error class, never with a tunnel.

#include <gtest/gtest.h>

#include "http/qvHttpProxy.h"
#include "http/qvHttpUtils.h"
#include "message/qvEncoder.h"
#include "platform/qvSysUtils.h"
#include "support/qvScriptedPeer.h"

namespace qv {
namespace {

using test::TqvScriptedPeer;

// Drives the proxy client through real local connections, then its reply scanner directly on
// strings. A socket case scripts a peer, starts it, calls OpenTunnel and checks the exception or
// the tunnel, and lastly asks Finish whether the script ran as written. Peer is declared before
// Proxy, so its port exists when the constructor passes it on and it outlives the client. The
// cases that loop build a peer of their own for each row and point the shared Proxy at it.
struct HostileProxy : ::testing::Test {
  TqvScriptedPeer Peer;
  TqvHttpProxy Proxy;
  HostileProxy() {
    Proxy.SetServer("127.0.0.1");
    Proxy.SetPort(Peer.Port());
    Proxy.SetTimeOut(10000);
    Proxy.SetDisableGuiProcessing(true);
  }
  // The request, read whole.
  TqvScriptedPeer& Request() { return Peer.ReadLinesUntil("", nullptr); }
};

// Each row sends its prefix once and then repeats its fill, so no final header is ever completed
// and only the client's own limit can end the call.
TEST_F(HostileProxy, EndlessHeadersStopAtTheCap) {
  struct Case {
    const char* name;
    std::string prefix, fill;
  } cases[] = {
      {"interim replies without end", "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"one header line without end", "HTTP/1.1 200 OK\r\nX-Pad: ", "a"},
      {"header fields without end", "HTTP/1.1 200 OK\r\n", "X-Pad: a\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    // Proxy is shared by the rows, so the previous connection is dropped before the port changes.
    Proxy.Close();
    Proxy.SetPort(peer.Port());
    peer.ReadLinesUntil("", nullptr).Endless(k.prefix, k.fill).Start();
    try {
      Proxy.OpenTunnel("mail.example", 25);
      ADD_FAILURE() << "a tunnel";
    } catch (const EqvHttpProxyError& e) {
      EXPECT_EQ(e.ErrorCode(), qvErrProxyHeaderTooLong) << e.Message();
    }
    // The client hangs up before Finish because the script has no end of its own.
    Proxy.Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    // A loose ceiling: the peer can have sent more than the client read, since socket buffers hold
    // some of it.
    EXPECT_LT(peer.EndlessBytes(), 16u * 1024 * 1024);
  }
}

// Without a Content-Length the body would run until the connection closes, so the size cap has to
// end it. Reaching the cap is no error of its own: the caller still gets the 403, with a shortened
// text.
TEST_F(HostileProxy, EndlessErrorBodyIsCappedAndReported) {
  Request().Endless("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n", "denied ").Start();
  try {
    Proxy.OpenTunnel("mail.example", 25);
    ADD_FAILURE() << "a tunnel";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 403);
    EXPECT_LE(e.ResponseText().size(), static_cast<size_t>(TqvHttpProxy::kMaxBodySize));
  }
  Proxy.Close();
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

// Data keeps arriving, so a time-out restarted by each read would not fire; the 300 set below has
// to cover the whole reply. In the third row the 502 header is already complete, yet the time-out
// must win over the refusal while the body is unfinished.
TEST_F(HostileProxy, TimeOutBoundsTheWholeReply) {
  struct Case {
    const char* name;
    std::string before, drip;
  } cases[] = {
      {"a header that drips for ever", "", "HTTP/1.1 200 OK\r\nX-Slow: "},
      {"interim replies that drip for ever", "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"an error body that drips for ever", "HTTP/1.0 502 Bad Gateway\r\n\r\n", "slow "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    Proxy.Close();
    Proxy.SetPort(peer.Port());
    Proxy.SetTimeOut(300);
    peer.ReadLinesUntil("", nullptr);
    if (!k.before.empty()) peer.Send(k.before);
    peer.DripForever(k.drip, 10).Start();
    const uint64_t start = GetTickCount64();
    try {
      Proxy.OpenTunnel("mail.example", 25);
      ADD_FAILURE() << "a tunnel";
    } catch (const EqvHttpProxyError& e) {
      ADD_FAILURE() << "the proxy's refusal instead of the time-out: " << e.Message();
    } catch (const EqvSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), qvErrTimeout) << e.Message();
    }
    // Slightly under 300 to allow for the coarse tick counter, but high enough to catch a call
    // that fails at once.
    EXPECT_GE(GetTickCount64() - start, 250u);
    Proxy.Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

// The cuts fall inside the status code ("2" then "00") and between the CR and LF that end the last
// field, whose value must still come out as "x".
TEST_F(HostileProxy, HeaderInPiecesThenTunnelBytesStayUnread) {
  // The header comes in three pieces, the last one with the tunnel's first bytes: the reader
  // takes the header exactly and leaves the rest.
  Request()
      .Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2")
      .Pause(30)
      .Send("00 Connection established\r\nProxy-Connection: x\r")
      .Pause(30)
      .Send("\n\r\n220 smtp ready\r\n")
      .Close()
      .Start();
  TqvTcpClientConnection* c = Proxy.OpenTunnel("mail.example", 25);
  EXPECT_EQ(Proxy.StatusCode(), 200);
  EXPECT_EQ(Proxy.ResponseHeader().ProxyConnection(), "x");
  // "220 smtp ready" and its CRLF make exactly 16 bytes. The Active check stops the loop if the
  // connection ends before they have all come.
  TqvMemoryStream m;
  while (m.Size() < 16 && c->Active()) c->ReadData(&m);
  EXPECT_EQ(m.DataString(), "220 smtp ready\r\n");
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
}

// User name and password make 5007 bytes, or 6676 characters in Base64, all of which must stay on
// one line.
TEST_F(HostileProxy, LongFieldValuesAreNeverFolded) {
  std::vector<std::string> lines;
  Peer.ReadLinesUntil("", &lines).Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n").Start();
  const std::string user(5000, 'u');
  Proxy.SetAuthorizationType(atBasic);
  Proxy.SetUserName(user);
  Proxy.SetPassword("secret");
  Proxy.SetUserAgent("agent " + std::string(1500, 'a'));
  EXPECT_THROW(Proxy.OpenTunnel("mail.example", 25), EqvHttpProxyError);
  // The lines are examined only after Finish, when the script that fills them is over.
  EXPECT_TRUE(Peer.Finish()) << Peer.Error();
  bool sawCredential = false, sawAgent = false;
  for (const std::string& l : lines) {
    // A line that starts with a space or tab would continue the field before it. The empty test
    // comes first because it guards l[0].
    EXPECT_TRUE(l.empty() || (l[0] != ' ' && l[0] != '\t')) << "a continuation line: " << l.substr(0, 40);
    if (l.rfind("Proxy-Authorization: Basic ", 0) == 0) {
      sawCredential = true;
      EXPECT_EQ(l, "Proxy-Authorization: Basic " + TqvEncoder::EncodeString(user + ":secret", cmBase64));
    }
    // 12 for the field name with its colon and space, 6 for "agent " and 1500 for the padding; a
    // shortened value leaves the flag false.
    if (l.rfind("User-Agent: ", 0) == 0) sawAgent = l.size() == 12 + 6 + 1500;
  }
  EXPECT_TRUE(sawCredential);
  EXPECT_TRUE(sawAgent);
}

TEST(ConnectReplyScanner, TakesExactlyTheHeaderHoweverItArrives) {
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;  // what arrives before each look
    std::string header;                 // the final header taken
    int status;
    int64_t dropped;
    std::string rest;  // left for the tunnel
  } cases[] = {
      {"one arrival with the tunnel's bytes", {"HTTP/1.1 200 OK\r\n\r\n220 hi\r\n"}, "HTTP/1.1 200 OK\r\n\r\n", 200, 0,
       "220 hi\r\n"},
      {"the end cut after its CR", {"HTTP/1.0 200 OK\r\n\r", "\n220 hi"}, "HTTP/1.0 200 OK\r\n\r\n", 200, 0, "220 hi"},
      {"LF LF", {"HTTP/1.1 407 No\nA: b\n", "\nbody"}, "HTTP/1.1 407 No\nA: b\n\n", 407, 0, "body"},
      {"two interim replies first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n\r\nx"},
       "HTTP/1.1 200 OK\r\n\r\n", 200, 52, "x"},
      {"101 is a final reply", {"HTTP/1.1 101 Switching\r\n\r\nx"}, "HTTP/1.1 101 Switching\r\n\r\n", 101, 0, "x"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvConnectReplyScanner scanner(hvHttp1_1);
    std::string waiting;  // arrived, not taken
    for (const std::string& a : k.arrivals) {
      waiting += a;
      // Stops as soon as the final header is complete, so later bytes stay in waiting.
      while (!waiting.empty() && scanner.State() == TqvConnectReplyScanner::rsMore) {
        const auto* data = reinterpret_cast<const uint8_t*>(waiting.data());
        // Takes no more than the scanner says belongs to the header, but at least one byte, since
        // a count of 0 would repeat the loop for ever.
        const int64_t n = std::max<int64_t>(1, scanner.HeaderBytesIn(data, waiting.size()));
        scanner.Take(data, static_cast<size_t>(n));
        waiting.erase(0, static_cast<size_t>(n));
      }
    }
    // Fatal, unlike the checks below, which mean nothing without a complete header.
    ASSERT_EQ(scanner.State(), TqvConnectReplyScanner::rsDone);
    EXPECT_EQ(std::string(scanner.Header().begin(), scanner.Header().end()), k.header);
    EXPECT_EQ(scanner.StatusCode(), k.status);
    // Bytes of skipped interim replies: 25 for the 100 and 27 for the 102 give 52. The 101 row
    // expects 0, as that reply is kept.
    EXPECT_EQ(scanner.Dropped(), k.dropped);
    EXPECT_TRUE(scanner.Extra().empty());
    EXPECT_EQ(waiting, k.rest);  // what was not taken is the tunnel's
  }
  // The cap counts interim replies too.
  TqvConnectReplyScanner capped(hvHttp1_1, 64);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  TqvConnectReplyScanner::TState st = TqvConnectReplyScanner::rsMore;
  // Each interim reply has 25 bytes: 50 after two still fit in 64, the third makes 75 and must end
  // the loop. The limit of four rounds keeps the test finite if the cap fails.
  for (int i = 0; i < 4 && st == TqvConnectReplyScanner::rsMore; ++i)
    st = capped.Take(reinterpret_cast<const uint8_t*>(interim.data()), interim.size());
  EXPECT_EQ(st, TqvConnectReplyScanner::rsTooLong);
}

}  // namespace
}  // namespace qv
