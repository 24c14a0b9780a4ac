#pragma once
// Helpers of the SMTP client tests against the scripted peer: the client as the tests set it
// up, the greeting and the end of a session, and the check of a raised error code.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mail/qvSmtp.h"
#include "support/qvScriptedPeer.h"

namespace qv::test {

inline const std::string SmtpGreeting = "220 peer.test ESMTP\r\n";

/// A client for the peer on APort: greets as client.test, waits up to 10 s.
inline std::unique_ptr<TqvSmtp> SmtpClient(int APort) {
  auto c = std::make_unique<TqvSmtp>();
  c->SetServer("127.0.0.1");
  c->SetPort(APort);
  c->SetHostName("client.test");
  c->SetTimeOut(10000);
  return c;
}

/// The peer's end of a session: QUIT answered, then the client closes.
inline TqvScriptedPeer& SmtpBye(TqvScriptedPeer& APeer) {
  return APeer.ExpectLine("QUIT").Send("221 bye\r\n").ExpectClose();
}

/// Runs AAction, which must raise E with ACode.
template <class E, class F>
void ExpectFailure(F AAction, int ACode) {
  try {
    AAction();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    EXPECT_EQ(e.ErrorCode(), ACode) << e.Message();
  }
}

}  // namespace qv::test
