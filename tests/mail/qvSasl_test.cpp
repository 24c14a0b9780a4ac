// The SASL messages: PLAIN, SCRAM-SHA-256 (with the published example exchange and channel
// binding), OAUTHBEARER and the reading of OAuth error replies.

#include "mail/qvSasl.h"

#include <gtest/gtest.h>

#include "mail/qvMC.h"
#include "message/qvEncoder.h"
#include "security/qvCryptKdf.h"

using namespace qv;

namespace {

// Drives the client side of the SASL logins in memory, with fixed server messages in place of a
// connection, and compares what the client builds or throws. A SCRAM client goes through one order
// of calls: ClientFirst, ClientFinal with the server's first message, then VerifyServerFinal with
// its last one. The nonce is normally random, so most SCRAM tests pass a fixed one to get
// repeatable text. Wrong input is judged by the error code of the exception.
std::string B64(const std::string& A) { return TqvEncoder::EncodeString(A, cmBase64); }

// Gives 0 when the action throws nothing, so a missing failure shows up as a mismatch with the
// expected code. An exception of another type is not caught here and fails the test by itself.
template <class F>
int FailureCode(F AAction) {
  try {
    AAction();
  } catch (const EqvSmtpError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// The example exchange of RFC 7677, section 3.
const std::string ClientNonce = "rOprNGfwEbeRWgbNEkqO";
// The r= value begins with ClientNonce and goes on with the server's own part; the client has to
// check the first half and send back the whole.
const std::string ServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The proof in p= depends on the password, the salt, the iteration count and the text of the
// messages before it, so changing any of the constants here breaks the match.
const std::string ClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const std::string ServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

}  // namespace

TEST(Sasl, ScramSha256ExampleExchange) {
  TqvScramSha256Client c("user", "pencil");
  EXPECT_EQ(c.ClientFirst(ClientNonce), "n,,n=user,r=" + ClientNonce);
  EXPECT_EQ(c.ClientFinal(ServerFirst), ClientFinal);
  // Having sent its own proof tells the client nothing about the server; the flag may turn true
  // only after the server's signature has been checked.
  EXPECT_FALSE(c.ServerVerified());
  c.VerifyServerFinal(ServerFinal);
  EXPECT_TRUE(c.ServerVerified());
}

TEST(Sasl, ScramServerThatCannotProveThePasswordFails) {
  // A signature made with another password, a missing one and a server error.
  TqvScramSha256Client other("user", "pencil2");
  // Both steps must run first, because the signature the client expects is derived from the
  // password and the messages exchanged. With "pencil2" it differs from the genuine ServerFinal.
  other.ClientFirst(ClientNonce);
  other.ClientFinal(ServerFirst);
  EXPECT_EQ(FailureCode([&] { other.VerifyServerFinal(ServerFinal); }), qvSmtpSaslServerUnproven);
  EXPECT_FALSE(other.ServerVerified());

  TqvScramSha256Client c("user", "pencil");
  c.ClientFirst(ClientNonce);
  c.ClientFinal(ServerFirst);
  // One client gets three bad endings in a row. A message without v= and a signature that cannot
  // be decoded both count as unproven, while e= is the server's own report and has a separate
  // code.
  EXPECT_EQ(FailureCode([&] { c.VerifyServerFinal("x=abc"); }), qvSmtpSaslServerUnproven);
  EXPECT_EQ(FailureCode([&] { c.VerifyServerFinal("e=invalid-proof"); }), qvSmtpSaslServerError);
  EXPECT_EQ(FailureCode([&] { c.VerifyServerFinal("v=not base64!"); }), qvSmtpSaslServerUnproven);
  EXPECT_FALSE(c.ServerVerified());
}

// Where a case is about another field, an "x" after ClientNonce makes the nonce a valid extension,
// so that the named defect is the one that fails. "4k" must not pass as 4, and a huge count is
// refused because each iteration costs the client an HMAC.
TEST(Sasl, ScramServerFirstMessagesThatBreakTheProtocol) {
  struct Case {
    const char* name;
    std::string message;
    int code;
  } cases[] = {
      {"nonce not extending ours", "r=other%xyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", qvSmtpSaslBadReply},
      {"nonce equal to ours", "r=" + ClientNonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", qvSmtpSaslBadReply},
      {"mandatory extension", "m=ext,r=" + ClientNonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", qvSmtpSaslBadReply},
      {"no salt", "r=" + ClientNonce + "x,i=4096", qvSmtpSaslBadReply},
      {"salt not Base64", "r=" + ClientNonce + "x,s=W22Z*J0S,i=4096", qvSmtpSaslBadReply},
      {"zero iterations", "r=" + ClientNonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", qvSmtpSaslBadReply},
      {"iterations no number", "r=" + ClientNonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4k", qvSmtpSaslBadReply},
      {"too many iterations", "r=" + ClientNonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999", qvSmtpSaslBadReply},
      {"empty", "", qvSmtpSaslBadReply},
      {"server error", "e=unknown-user", qvSmtpSaslServerError},
  };
  for (const Case& k : cases) {
    TqvScramSha256Client c("user", "pencil");
    c.ClientFirst(ClientNonce);
    EXPECT_EQ(FailureCode([&] { c.ClientFinal(k.message); }), k.code) << k.name;
  }
}

TEST(Sasl, ScramHeadersCarryBindingAndIdentity) {
  const std::string cb(32, '\x5a');
  TqvScramSha256Client bound("us,er=", "pencil", "admin", TqvScramBinding::sbBound, "tls-exporter", cb);
  // A comma or an equals sign in a name would be read as message syntax, so "us,er=" travels as
  // "us=2Cer=3D".
  EXPECT_EQ(bound.ClientFirst(ClientNonce), "p=tls-exporter,a=admin,n=us=2Cer=3D,r=" + ClientNonce);
  const std::string final = bound.ClientFinal(ServerFirst);
  // c= is the GS2 header followed by the binding bytes.
  EXPECT_EQ(final.rfind("c=" + B64("p=tls-exporter,a=admin," + cb) + ",r=", 0), 0u) << final;

  TqvScramSha256Client could("user", "pencil", "", TqvScramBinding::sbNotOffered);
  // "y" tells the server that the client could bind but saw no offer for it. There are no binding
  // bytes then, so c= holds the header alone.
  EXPECT_EQ(could.ClientFirst(ClientNonce), "y,,n=user,r=" + ClientNonce);
  EXPECT_EQ(could.ClientFinal(ServerFirst).rfind("c=eSws,", 0), 0u);  // "y,,"

  TqvScramSha256Client noData("user", "pencil", "", TqvScramBinding::sbBound, "tls-exporter", "");
  // Binding without data has to fail in the first call, before there is a message to send.
  EXPECT_EQ(FailureCode([&] { noData.ClientFirst(); }), qvSmtpSaslNoBinding);

  // A fresh nonce each time, printable and without a comma.
  TqvScramSha256Client a("user", "pencil"), b("user", "pencil");
  const std::string fa = a.ClientFirst(), fb = b.ClientFirst();
  EXPECT_NE(fa, fb);
  // The nonce is the last attribute, so everything after the three characters of ",r=" belongs to
  // it. A comma inside would cut it short for the server.
  const std::string nonce = fa.substr(fa.find(",r=") + 3);
  EXPECT_GE(nonce.size(), 24u);
  EXPECT_EQ(nonce.find(','), std::string::npos);
}

TEST(Sasl, PlainAndOAuthBearerMessages) {
  // The explicit length is needed because a plain literal would end at its first NUL: 1 + 3 + 1 +
  // 16 = 21 bytes.
  EXPECT_EQ(SaslPlainMessage("", "tim", "tanstaaftanstaaf"), std::string("\0tim\0tanstaaftanstaaf", 21));
  EXPECT_EQ(SaslPlainMessage("Ursel", "Kurt", "xipj3plmq"), std::string("Ursel\0Kurt\0xipj3plmq", 20));
  // NUL separates the fields, so one inside the user name would shift the rest into the wrong
  // field.
  EXPECT_EQ(FailureCode([] { SaslPlainMessage("", std::string("a\0b", 3), "p"); }), qvSmtpSaslBadCredential);

  // RFC 7628, section 4.1.
  EXPECT_EQ(OAuthBearerMessage("user@example.com", "server.example.com", 143, "Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="),
            "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
            "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01");
  // Empty user, host and a port of 0 leave their fields out. The literal is split after \x01
  // because the "a" of "auth" would otherwise be taken as another hex digit.
  EXPECT_EQ(OAuthBearerMessage("", "", 0, "Bearer t"), "n,,\x01" "auth=Bearer t\x01\x01");
  // A \x01 in the token would start a field of its own, here a second host, so it is refused.
  EXPECT_EQ(FailureCode([] { OAuthBearerMessage("", "h", 1, "Bearer a\x01host=evil"); }), qvSmtpSaslBadCredential);
}

TEST(Sasl, OAuthErrorRepliesAreReadable) {
  EXPECT_EQ(DescribeOAuthError(R"({"status":"invalid_token","scope":"example_scope",)"
                               R"("openid-configuration":"https://example.com/.well-known/openid-configuration"})"),
            "status=invalid_token, scope=example_scope, "
            "openid-configuration=https://example.com/.well-known/openid-configuration");
  EXPECT_EQ(DescribeOAuthError(" { \"status\" : \"401\", \"n\": 5 } "), "status=401, n=5");
  // The escaped quote is restored, while the escaped line break becomes a space to keep the
  // description on one line.
  EXPECT_EQ(DescribeOAuthError(R"({"status":"a\"b\nc"})"), "status=a\"b c");
  // A value that is no string is taken as it stands, without its control characters.
  EXPECT_EQ(DescribeOAuthError(std::string("{\"scope\":a\0b\x01,\"n\":1}", 20)), "scope=a b, n=1");
  // Not JSON: the text itself, on one line.
  EXPECT_EQ(DescribeOAuthError("token\r\nexpired"), "token  expired");
  // An object that breaks off before its value is treated like text that is not JSON.
  EXPECT_EQ(DescribeOAuthError("{\"status\":"), "{\"status\":");
}

TEST(Sasl, Pbkdf2AndHmacSha256KnownValues) {
  // RFC 7914, section 11 (PBKDF2-HMAC-SHA256, c = 1) and RFC 4231 test case 2.
  auto hex = [](const std::string& A) {
    // Unsigned bytes keep the index within 0 to 15; a negative char would reach outside the
    // digits.
    static const char* d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : A) (r += d[c >> 4]) += d[c & 15];
    return r;
  };
  // 64 bytes are two SHA-256 blocks, so the joining of PBKDF2 output blocks is covered too.
  EXPECT_EQ(hex(Pbkdf2HmacSha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(hex(HmacSha256Bytes("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(SecureRandomBytes(16).size(), 16u);
}
