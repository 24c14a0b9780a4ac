// The SMTP logins PLAIN, SCRAM-SHA-256, SCRAM-SHA-256-PLUS (over a real TLS session) and
// OAUTHBEARER against a scripted server that checks the client's proof and signs its answer.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "mail/qvSasl.h"
#include "mail/qvSmtp.h"
#include "message/qvEncoder.h"
#include "security/qvCryptKdf.h"
#include "mail/qvSmtpTestSupport.h"
#include "support/qvScriptedPeer.h"
#include "support/qvTestCerts.h"
#include "support/qvTlsLinePeer.h"

using namespace qv;
using qv::test::ExpectFailure;
using qv::test::TqvScriptedPeer;
using qv::test::TqvTestPki;
using qv::test::TqvTlsLinePeer;

namespace {

// Runs complete SMTP logins between the real client and a scripted peer, which plays the server on
// its own thread. Each test queues the peer's steps, starts it, then opens the client, whose login
// happens inside Open. For SCRAM, TScramServer keeps the first messages and later uses them to
// check the proof and sign its answer; TTlsScramPeer does the same inside a TLS session. Values
// captured by the peer's steps are read after Finish, when the dialogue is over.
const std::string& Greeting = qv::test::SmtpGreeting;
const std::string User = "alice", Pass = "correct horse";

std::string B64(const std::string& A) { return TqvEncoder::EncodeString(A, cmBase64); }
std::string Unb64(const std::string& A) { return TqvEncoder::DecodeString(A, cmBase64); }

// Sets the credentials but no mechanism. Each test chooses that itself, by a list in order of
// preference or by a single name.
std::unique_ptr<TqvSmtp> Client(int APort) {
  auto c = qv::test::SmtpClient(APort);
  c->SetUserName(User);
  c->SetPassword(Pass);
  c->SetUseSasl(true);
  return c;
}


// Tries one send and counts a short write as failure. MSG_NOSIGNAL turns a connection closed by
// the client into an error result instead of a SIGPIPE that would end the test program.
bool SendAll(int AFd, const std::string& AData) {
  return ::send(AFd, AData.data(), AData.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(AData.size());
}

// The server side of SCRAM-SHA-256 for one login, with the password it knows.
struct TScramServer {
  // Starts as the client's password, so the login succeeds unless a test changes it.
  std::string Password = Pass;
  std::string Salt = "pepper and salt!";
  // Sent to the client as i= and used again in Final; both sides must derive the key with the same
  // count.
  uint32_t Iterations = 4096;
  std::string BindingData;  // what the server's own TLS session gives for the client's type
  // The first three are filled by First and needed by Final, since proof and signature cover these
  // texts byte for byte. Error stays empty while the checks hold.
  std::string GS2, ClientFirstBare, ServerFirst, Error;

  // Splits after the second comma, which ends the binding header. "n,,n=alice,r=abc" gives GS2
  // "n,,", the bare message "n=alice,r=abc" and the nonce "abc"; the reply then starts with
  // "r=abcsrvNonce". Must run before Final.
  std::string First(const std::string& AClientFirst) {
    size_t a = AClientFirst.find(',');
    size_t b = AClientFirst.find(',', a + 1);
    GS2 = AClientFirst.substr(0, b + 1);
    ClientFirstBare = AClientFirst.substr(b + 1);
    std::string nonce = ClientFirstBare.substr(ClientFirstBare.find(",r=") + 3);
    ServerFirst = "r=" + nonce + "srvNonce,s=" + B64(Salt) + ",i=" + std::to_string(Iterations);
    return ServerFirst;
  }
  // The server's final message when the proof holds, else empty (Error says why).
  std::string Final(const std::string& AClientFinal) {
    // The proof is the last attribute and Base64 has no comma, so the last ",p=" is the right
    // place to cut. What stands before it is part of the signed text.
    size_t p = AClientFinal.rfind(",p=");
    const std::string withoutProof = AClientFinal.substr(0, p);
    const std::string proof = Unb64(AClientFinal.substr(p + 3));
    // Takes the value between "c=" and the next comma: in "c=abcd,r=..." the comma is at 6, which
    // leaves 4 characters.
    const std::string cbind = withoutProof.substr(2, withoutProof.find(',') - 2);
    // The client repeats its header here under the protection of the proof, so a header altered on
    // the way is noticed. Binding bytes follow only after a "p=" header; "n,," and "y,," must
    // stand alone.
    if (Unb64(cbind) != GS2 + (GS2.rfind("p=", 0) == 0 ? BindingData : std::string())) {
      Error = "channel binding differs";
      return {};
    }
    const std::string auth = ClientFirstBare + "," + ServerFirst + "," + withoutProof;
    const std::string salted = Pbkdf2HmacSha256(Password, Salt, Iterations);
    const std::string clientKey = HmacSha256Bytes(salted, "Client Key");
    const std::string signature = HmacSha256Bytes(Sha256Bytes(clientKey), auth);
    std::string recovered = proof;
    // The proof is the client key XORed with the signature, so a second XOR brings the key back:
    // 5a ^ 0f = 55, and 55 ^ 0f = 5a. A proof of the wrong length stays different from the key and
    // is refused below.
    for (size_t i = 0; i < recovered.size() && i < signature.size(); ++i) recovered[i] ^= signature[i];
    if (recovered != clientKey) {
      Error = "wrong proof";
      return {};
    }
    // Signs the same text with a key that also comes from the password, which is how the client
    // can tell that the server knows it.
    return "v=" + B64(HmacSha256Bytes(HmacSha256Bytes(salted, "Server Key"), auth));
  }
};

// "AUTH <mech> <b64>" -> the decoded initial response.
std::string InitialResponse(const std::string& ALine) { return Unb64(ALine.substr(ALine.rfind(' ') + 1)); }

// Greeting, EHLO offering AOffer, the client's first message read into *AFirst and the
// server's first message of AServer sent back; then the client's final message into *AFinal.
TqvScriptedPeer& ScramOpening(TqvScriptedPeer& APeer, const std::string& AOffer, TScramServer& AServer,
                              std::string* AFirst, std::string* AFinal) {
  // Only queues the steps, so the server and both strings must outlive the peer's run. The
  // callback reads *AFirst when it runs, after ReadLine has filled it. The caller adds the answer
  // to the final message.
  return APeer.Send(Greeting)
      .ExpectLine("EHLO client.test")
      .Send("250-peer.test\r\n250 AUTH " + AOffer + "\r\n")
      .ReadLine(AFirst)
      .Do([&AServer, AFirst](int AFd) { SendAll(AFd, "334 " + B64(AServer.First(InitialResponse(*AFirst))) + "\r\n"); })
      .ReadLine(AFinal);
}

}  // namespace

TEST(SmtpAuth, ScramLoginProvesBothSides) {
  TqvScriptedPeer peer;
  TScramServer server;
  std::string first, final;
  // The server's signature comes in one more 334, which the client acknowledges with an empty
  // line; the 235 follows only then.
  ScramOpening(peer, "LOGIN PLAIN SCRAM-SHA-256", server, &first, &final)
      .Do([&](int AFd) { SendAll(AFd, "334 " + B64(server.Final(Unb64(final))) + "\r\n"); })
      .ExpectLine("")
      .Send("235 2.7.0 ok\r\n")
      .ExpectLine("QUIT")
      .Send("221 bye\r\n")
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port());
  // The client's order decides: the server names PLAIN before SCRAM-SHA-256, yet SCRAM is
  // expected.
  c->SetSaslMechanisms({"SCRAM-SHA-256", "PLAIN"});
  std::string trace;
  c->SetOnSendCommand([&](TqvObject*, const std::string& AText) { trace += AText; });
  c->Open();
  c->Close();
  // Stops here on failure, as the checks below need the captured messages of a complete dialogue.
  ASSERT_TRUE(peer.Finish()) << peer.Error();
  EXPECT_EQ(server.Error, "");
  EXPECT_EQ(first.rfind("AUTH SCRAM-SHA-256 ", 0), 0u) << first;
  EXPECT_EQ(server.GS2, "n,,");  // no TLS: the client cannot bind
  // The line with the proof must not reach the trace, and the initial response appears there as
  // asterisks.
  EXPECT_EQ(trace.find(final), std::string::npos);
  EXPECT_NE(trace.find("AUTH SCRAM-SHA-256 ********\r\n"), std::string::npos) << trace;
}

TEST(SmtpAuth, ScramServerWithoutTheRightSignatureFailsTheLogin) {
  struct Case {
    const char* name;
    bool badSignature;  // else: 235 at once, without the server's final message
  } cases[] = {{"wrong signature", true}, {"success without a signature", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    TScramServer server;
    std::string first, final;
    ScramOpening(peer, "SCRAM-SHA-256", server, &first, &final)
        .Do([&](int AFd) {
          // A 235 straight after the client's final message claims success without any proof from
          // the server, and the client must not accept it.
          if (!k.badSignature) {
            SendAll(AFd, "235 ok\r\n");
            return;
          }
          // The liar's signature over the same exchange, with a key from another password.
          const std::string v = server.Final(Unb64(final));
          // Builds the same signed text as Final does, so that the key is the one thing wrong with
          // the signature.
          const std::string auth = server.ClientFirstBare + "," + server.ServerFirst + "," +
                                   Unb64(final).substr(0, Unb64(final).rfind(",p="));
          const std::string salted = Pbkdf2HmacSha256("another password", server.Salt, server.Iterations);
          SendAll(AFd, "334 " + B64("v=" + B64(HmacSha256Bytes(HmacSha256Bytes(salted, "Server Key"), auth))) +
                           "\r\n");
          // A non-empty answer means the client's proof was right, so the login fails because of
          // the server's signature alone.
          EXPECT_FALSE(v.empty());
        })
        .ExpectClose()
        .Start();
    auto c = Client(peer.Port());
    c->SetAuthMechanism("SCRAM-SHA-256");
    ExpectFailure<EqvSmtpError>([&] { c->Open(); }, qvSmtpSaslServerUnproven);
    // The failed login must also end the connection: the client is inactive and the peer sees a
    // close without a QUIT.
    EXPECT_FALSE(c->Active());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpAuth, ScramRefusedByTheServer) {
  TqvScriptedPeer peer;
  TScramServer server;
  // Another password gives another client key, so the recovered key does not match and Final
  // returns an empty text.
  server.Password = "not the client's";
  std::string first, final;
  ScramOpening(peer, "SCRAM-SHA-256", server, &first, &final)
      .Do([&](int AFd) {
        EXPECT_EQ(server.Final(Unb64(final)), "");
        SendAll(AFd, "535 5.7.8 Authentication failed\r\n");
      })
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port());
  c->SetSaslMechanisms({"SCRAM-SHA-256"});
  // A refusal by the server surfaces with its reply code, unlike the failures that the client
  // finds itself, which carry a qvSmtpSasl code.
  ExpectFailure<EqvTcpClientError>([&] { c->Open(); }, 535);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  EXPECT_EQ(server.Error, "wrong proof");
}

TEST(SmtpAuth, PlainWithAndWithoutAuthorizationIdentity) {
  // The expected text is joined with the character '\0', because a "\0" literal would append
  // nothing. An empty identity leaves the leading NUL in place: NUL, alice, NUL, password.
  for (const std::string authzid : {"", "boss@example.test"}) {
    TqvScriptedPeer peer;
    peer.Send(Greeting)
        .ExpectLine("EHLO client.test")
        .Send("250-peer.test\r\n250 AUTH LOGIN PLAIN\r\n")
        .ExpectLine("AUTH PLAIN " + B64(authzid + '\0' + User + '\0' + Pass))
        .Send("235 ok\r\n")
        .ExpectLine("QUIT")
        .Send("221 bye\r\n")
        .ExpectClose()
        .Start();
    auto c = Client(peer.Port());
    c->SetSaslMechanisms({"PLAIN"});
    c->SetAuthorizationIdentity(authzid);
    std::string trace;
    c->SetOnSendCommand([&](TqvObject*, const std::string& AText) { trace += AText; });
    c->Open();
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_NE(trace.find("AUTH PLAIN ********\r\n"), std::string::npos) << trace;
  }
}

TEST(SmtpAuth, OAuthBearerSuccessAndErrorJson) {
  // Ends before the port number, which is known only once a peer exists and is added in the
  // comparison.
  const std::string expected = "n,a=alice,\x01host=127.0.0.1\x01port=";
  {
    TqvScriptedPeer peer;
    std::string line;
    peer.Send(Greeting)
        .ExpectLine("EHLO client.test")
        .Send("250-peer.test\r\n250 AUTH OAUTHBEARER XOAUTH2\r\n")
        .ReadLine(&line)
        .Send("235 ok\r\n")
        .ExpectLine("QUIT")
        .Send("221 bye\r\n")
        .ExpectClose()
        .Start();
    auto c = Client(peer.Port());
    c->SetSaslMechanisms({"OAUTHBEARER", "XOAUTH2"});
    // The value goes into the message whole, including the word Bearer.
    c->SetAuthorization("Bearer tok");
    c->Open();
    c->Close();
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_EQ(InitialResponse(line),
              expected + std::to_string(peer.Port()) + "\x01" "auth=Bearer tok\x01\x01");
  }
  {
    TqvScriptedPeer peer;
    // A refused token takes two steps: the reason arrives as JSON in a 334, the client answers it
    // with a fixed line, and only then does the 535 end the login.
    peer.Send(Greeting)
        .ExpectLine("EHLO client.test")
        .Send("250-peer.test\r\n250 AUTH OAUTHBEARER\r\n")
        .ReadLine(nullptr)
        .Send("334 " + B64(R"({"status":"invalid_token","scope":"mail"})") + "\r\n")
        .ExpectLine("AQ==")
        .Send("535 5.7.8 token refused\r\n")
        .ExpectClose()
        .Start();
    auto c = Client(peer.Port());
    c->SetAuthMechanism("OAUTHBEARER");
    c->SetAuthorization("Bearer expired");
    // Written out as try and catch because the message text is checked as well as the code. It
    // joins the 535 line with the details of the earlier 334.
    try {
      c->Open();
      ADD_FAILURE() << "Open succeeded";
    } catch (const EqvTcpClientError& e) {
      EXPECT_EQ(e.ErrorCode(), 535);
      EXPECT_EQ(e.Message(), "535 5.7.8 token refused (status=invalid_token, scope=mail)");
    }
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(SmtpAuth, ScramPlusNeedsTls) {
  TqvScriptedPeer peer;
  // The peer expects a close right after its EHLO reply, so no AUTH command may be sent when the
  // offered mechanism cannot be used.
  peer.Send(Greeting)
      .ExpectLine("EHLO client.test")
      .Send("250-peer.test\r\n250 AUTH SCRAM-SHA-256-PLUS\r\n")
      .ExpectClose()
      .Start();
  auto c = Client(peer.Port());
  c->SetAuthMechanism("SCRAM-SHA-256-PLUS");
  ExpectFailure<EqvSmtpError>([&] { c->Open(); }, qvSmtpSaslNoBinding);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

namespace {

// The SMTP dialogue after STARTTLS on a real TLS session, run by the scripted peer's thread:
// EHLO, a SCRAM login whose channel binding the server checks against its own session, QUIT.
struct TTlsScramPeer {
  bool Tls13 = true;
  std::string Offer = "SCRAM-SHA-256 SCRAM-SHA-256-PLUS";
  TScramServer Scram;
  // Error tells where the dialogue broke off; a refused proof is reported in Scram.Error instead,
  // so a test has to check both.
  std::string Error, Mechanism, BindingType;

  void Run(int AFd) {
    TqvTlsLinePeer tls(AFd, Tls13);
    // The cast to void lets a function without a result store the error and leave in one
    // statement.
    if (!tls.Accept()) return void(Error = "handshake failed");
    if (tls.ReadLine() != "EHLO client.test") return void(Error = "no EHLO");
    tls.Write("250-peer.test\r\n250 AUTH " + Offer + "\r\n");
    const std::string auth = tls.ReadLine();
    // Skips the 5 characters of "AUTH " and stops at the last space, which leaves the mechanism
    // name.
    Mechanism = auth.substr(5, auth.rfind(' ') - 5);
    const std::string first = InitialResponse(auth);
    if (first.rfind("p=", 0) == 0) {
      // From "p=tls-exporter,," the comma at 14 less the 2 of "p=" gives the 12 characters of the
      // type.
      BindingType = first.substr(2, first.find(',') - 2);
      // Taken from the server's own session and set before Final compares it. The login can
      // succeed only if the client derived the same bytes from its end.
      Scram.BindingData = tls.ChannelBinding(BindingType);
    }
    tls.Write("334 " + B64(Scram.First(first)) + "\r\n");
    const std::string final = Scram.Final(Unb64(tls.ReadLine()));
    if (final.empty()) return tls.Write("535 5.7.8 no\r\n");
    tls.Write("334 " + B64(final) + "\r\n");
    if (!tls.ReadLine().empty()) return void(Error = "no empty line");
    tls.Write("235 ok\r\n");
    if (tls.ReadLine() != "QUIT") return void(Error = "no QUIT");
    tls.Write("221 bye\r\n");
    // The script has no step after Run, so the wait for the client's close happens here.
    tls.WaitForClose();
  }
};

}  // namespace

TEST(SmtpAuth, ScramPlusBindsToTheTlsSession) {
  struct Case {
    const char* name;
    bool tls13;
    std::string setting;  // ScramChannelBinding
    std::string offer;
    std::string mechanism, type, gs2;
  } cases[] = {
      {"TLS 1.3, automatic: tls-exporter", true, "", "SCRAM-SHA-256 SCRAM-SHA-256-PLUS", "SCRAM-SHA-256-PLUS",
       "tls-exporter", "p=tls-exporter,,"},
      {"TLS 1.2 with the extended master secret: tls-exporter", false, "", "SCRAM-SHA-256-PLUS",
       "SCRAM-SHA-256-PLUS", "tls-exporter", "p=tls-exporter,,"},
      {"tls-server-end-point by setting", true, "tls-server-end-point", "SCRAM-SHA-256-PLUS SCRAM-SHA-256",
       "SCRAM-SHA-256-PLUS", "tls-server-end-point", "p=tls-server-end-point,,"},
      {"server without PLUS: the client says it could bind", true, "", "SCRAM-SHA-256", "SCRAM-SHA-256", "",
       "y,,"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TqvScriptedPeer peer;
    TTlsScramPeer tls;
    // The peer's thread reads these settings in Run, so they are set before Start.
    tls.Tls13 = k.tls13;
    tls.Offer = k.offer;
    // The plain dialogue ends with the 220; from there Run does the handshake on the same socket.
    peer.Send(Greeting)
        .ExpectLine("EHLO client.test")
        .Send("250-peer.test\r\n250 STARTTLS\r\n")
        .ExpectLine("STARTTLS")
        .Send("220 go ahead\r\n")
        .Do([&](int AFd) { tls.Run(AFd); })
        .Start();
    auto c = Client(peer.Port());
    c->SetServer("localhost");
    c->SetUseTLS(ctExplicit);
    // The client allows both versions, so the row's tls13 value on the server side decides which
    // one is used.
    c->SetTLSFlags({tfUseTLS12, tfUseTLS13});
    c->SetCAFile(TqvTestPki::Get().Ca().CertFile);
    // With PLUS first it is taken wherever it is offered, even when the server names it second.
    // The last row offers only the plain form and tests the fallback.
    c->SetSaslMechanisms({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"});
    // An empty setting leaves the binding type to the client, which is expected to take
    // tls-exporter in both TLS versions.
    c->SetScramChannelBinding(k.setting);
    c->Open();
    c->Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_EQ(tls.Error, "");
    EXPECT_EQ(tls.Scram.Error, "");
    EXPECT_EQ(tls.Mechanism, k.mechanism);
    EXPECT_EQ(tls.BindingType, k.type);
    // For the last row "y,," is expected, not "n,,": over TLS the client could have bound, and it
    // says so under its proof.
    EXPECT_EQ(tls.Scram.GS2, k.gs2);
  }
}
