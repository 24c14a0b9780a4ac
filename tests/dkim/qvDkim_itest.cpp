// DKIM against real peers: our signatures checked by libopendkim and dkimpy, theirs checked by
// us, with the keys published by the dkim peer (dnsmasq).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crypto/qvCryptSignature.h"
#include "dkim/qvDkim.h"
#include "dns/qvDnsQuery.h"
#include "security/qvCryptAPI.h"
#include "platform/qvSysUtils.h"
#include "support/qvPeers.h"

using namespace qv;

namespace {

const std::string DataDir = std::string(QV_TEST_DATA_DIR) + "/dkim/";
const std::string PeerDir = std::string(QV_SOURCE_DIR) + "/tests/dkim/peer/";
// The libopendkim driver; in a sanitizer build it is instrumented too, and libopendkim keeps
// an Ed25519 key it loaded until exit: leak checks are for our code, not for that peer.
const std::string OpenDkimPeer = std::string("ASAN_OPTIONS=detect_leaks=0 ") + QV_OPENDKIM_PEER;

// A file that cannot be opened gives an empty string. Binary mode keeps CR LF as it is.
std::string ReadFile(const std::string& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& APath, const std::string& AText) {
  std::ofstream f(APath, std::ios::binary);
  f << AText;
}

// Code is the exit status, or -1 when the command did not exit normally. Output holds standard
// output and standard error together.
struct TRun {
  int Code;
  std::string Output;
};

// Runs ACommand with AInput on its standard input.
TRun RunPeer(const std::string& ACommand, const std::string& AInput) {
  // The process id keeps the file names apart between test programs running at once, the counter
  // between calls.
  static int n = 0;
  const std::string base = testing::TempDir() + "/qv-dkim-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  WriteFile(base + ".in", AInput);
  // The command goes to the shell as written: this lets OpenDkimPeer start with an environment
  // assignment, and it means that a path with blanks would be split.
  const int rc = std::system((ACommand + " <" + base + ".in >" + base + ".out 2>&1").c_str());
  TRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(base + ".out")};
  std::remove((base + ".in").c_str());
  std::remove((base + ".out").c_str());
  return r;
}

// The message as the peers read it: lines with CR LF.
std::string Wire(const TqvStringList& ALines) { return ALines.Text(); }

TqvStringList Lines(const std::string& AText) {
  TqvStringList l;
  l.SetText(AText);
  return l;
}

// Has what the canonicalizations treat differently: double blanks, a folded Subject, blanks and a
// tab at a line's end, and empty lines at the end of the body. Tests change the body at Count() -
// 3, which is the line with the accented letter; lines added after it would shift that place.
TqvStringList Message(bool AEmptyBody = false) {
  TqvStringList m{"Date: Sat, 26 Dec 2026 04:00:00 +0000",
                  "From: Joe SixPack <joe@dkim.test>",
                  "To: Suzie Q <suzie@shopping.example.net>",
                  "Subject:  Is dinner  ready?",
                  "\tfolded part",
                  "Message-ID: <20261226.1@dkim.test>",
                  "MIME-Version: 1.0",
                  "Content-Type: text/plain; charset=\"utf-8\"",
                  ""};
  if (AEmptyBody) return m;
  for (const char* l : {"Hi.", "", "We lost the game.  Are you hungry yet?  \t", "  leading blanks", "caf\xc3\xa9", "", ""})
    m.Add(l);
  return m;
}

std::string Canon(const std::string& AHeader, const std::string& ABody) { return AHeader + "/" + ABody; }

// FDkim is the verifier, pointed at the DNS server of the peer; the tests sign with signers of
// their own or with the peers' programs. The message is judged by our code through Verify and by
// the peers through the two functions that run them.
class DkimPeers : public testing::Test {
protected:
  void SetUp() override {
    auto port = test::PeerValue("DKIM_DNS_PORT");
    auto keys = test::PeerValue("DKIM_DNS_KEYS");
    if (!port || !keys) {
      // In CI an absent peer has to be an error, since a skip would let the run pass without
      // checking anything. Both macros return, so port and keys hold values below.
      if (test::InCi()) FAIL() << "the dkim peer is missing";
      GTEST_SKIP() << "the dkim peer is missing (run ./test.sh)";
    }
    FPort = *port;
    FKeys = *keys;
    FDkim.Dns().SetServer("127.0.0.1");
    FDkim.Dns().SetPort(std::stoi(FPort));
    FDkim.Dns().SetTimeOut(5000);
    FDkim.SetDomain("dkim.test");
  }
  // The selector is also the name of the PEM file in DataDir. The domain is not set here; a caller
  // has to do that before Sign.
  void Load(TqvDkim& ADkim, const std::string& ASelector, const std::string& AAlgorithm) {
    ADkim.SetSelector(ASelector);
    ADkim.SetSignatureAlgorithm(AAlgorithm);
    ADkim.Key().ImportPrivateKeyPem(ReadFile(DataDir + ASelector + ".pem"));
  }
  // libopendkim gets the keys through FKeys, while dkimpy below is given the DNS port.
  TRun OpenDkimVerify(const TqvStringList& AMessage) {
    return RunPeer(OpenDkimPeer + " verify " + FKeys, Wire(AMessage));
  }
  TRun DkimpyVerify(const TqvStringList& AMessage) {
    return RunPeer("/usr/bin/python3 " + PeerDir + "dkimpy_peer.py verify --dns " + FPort, Wire(AMessage));
  }
  // Our verdicts over the message, all signatures checked.
  std::vector<TqvDkimSignatureVerifyStatus> Verify(TqvStringList AMessage) {
    // Callers read a status per index, so no signature may be left unchecked. The statuses are
    // copied and do not depend on what FDkim holds later.
    FDkim.SetVerifyMode(dvmVerifyAll);
    FDkim.Verify(AMessage);
    std::vector<TqvDkimSignatureVerifyStatus> r;
    for (int i = 0; i < FDkim.Signatures().Count(); ++i) r.push_back(FDkim.Signatures().Items(i)->VerifyStatus());
    return r;
  }

  std::string FPort, FKeys;
  TqvDkim FDkim;
};

struct TKeyCase {
  const char* Selector;
  const char* Algorithm;
};
constexpr TKeyCase SignKeys[] = {{"rsa1024", "rsa-sha256"}, {"rsa2048", "rsa-sha256"}, {"rsa4096", "rsa-sha256"},
                                 {"ed25519", "ed25519-sha256"}};
const char* const Canons[] = {"simple", "relaxed"};

}  // namespace

// Four keys, two header and two body canonicalizations, with and without a body: 32 signed
// messages, each judged by both peers.
TEST_F(DkimPeers, OurSignaturesPassAtOpenDkimAndDkimpy) {
  for (const auto& k : SignKeys) {
    for (const char* h : Canons) {
      for (const char* b : Canons) {
        for (bool empty : {false, true}) {
          SCOPED_TRACE(std::string(k.Selector) + " " + Canon(h, b) + (empty ? " empty body" : ""));
          TqvDkim d;
          Load(d, k.Selector, k.Algorithm);
          d.SetDomain("dkim.test");
          d.SetCanonicalization(Canon(h, b));
          TqvStringList m = Message(empty);
          d.Sign(m);
          TRun o = OpenDkimVerify(m);
          EXPECT_EQ(o.Code, 0) << o.Output << Wire(m);
          TRun p = DkimpyVerify(m);
          EXPECT_EQ(p.Code, 0) << p.Output;
          // A changed body fails at both.
          if (!empty) {
            m.SetStrings(m.Count() - 3, "caf\xc3\xa8");
            // The code is compared with 1, not just with non-zero: a program that the shell cannot
            // find (127) or that was killed (-1) does not count as a refusal.
            EXPECT_EQ(OpenDkimVerify(m).Code, 1);
            EXPECT_EQ(DkimpyVerify(m).Code, 1);
          }
        }
      }
    }
  }
}

TEST_F(DkimPeers, OurSpecialSignaturesPass) {
  struct Case {
    const char* what;
    std::function<void(TqvDkim&)> setup;
  } cases[] = {
      {"l= with content after it", [](TqvDkim& d) { d.SetBodyLength(20); }},
      {"over-signed From and Subject, z= copies, i=, t= and x=",
       [](TqvDkim& d) {
         // Over-signing lists a name once more than the field occurs, so a second From added later
         // breaks the signature.
         d.OverSignedHeaderFields().Add("From");
         d.OverSignedHeaderFields().Add("Subject");
         d.CopiedHeaderFields().Add("Subject");
         d.CopiedHeaderFields().Add("From");
         // i= may name a subdomain of d= unless the key record forbids it, as the strict selector
         // does in KeyRecordCases.
         d.SetUserIdentity("joe@mail.dkim.test");
         d.SetSignatureTimestamp(Now());
         d.SetSignatureExpiration(Now() + 1);
       }},
      {"two signatures, RSA and Ed25519",
       [](TqvDkim& d) {
         // The second signer gets just an algorithm, a selector and a key; domain and
         // canonicalization are set on d alone, and the message still has to pass at both peers.
         TqvDkimSigner& e = d.AddSigner("ed25519-sha256");
         e.SetSelector("ed25519");
         e.Key().ImportPrivateKeyPem(ReadFile(DataDir + "ed25519.pem"));
       }},
      {"a narrow fold", [](TqvDkim& d) { d.SetCharsPerLine(30); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TqvDkim d;
    Load(d, "rsa2048", "rsa-sha256");
    d.SetDomain("dkim.test");
    d.SetCanonicalization("relaxed/simple");
    // Runs after the common settings, so a case can add to them or override them.
    c.setup(d);
    TqvStringList m = Message();
    d.Sign(m);
    m.Add("appended after signing");  // covered by l= only; the others must then fail
    // Only the l= case keeps the extra line. Its 20 octets are the first two body lines with their
    // CR LF (5 and 2) and 13 octets of the third, so whatever follows is outside the hash. In the
    // other cases the line is taken off again and the peers see the message as signed.
    const bool lengthCase = d.BodyLength() > 0;
    if (!lengthCase) m.Delete(m.Count() - 1);
    TRun o = OpenDkimVerify(m);
    EXPECT_EQ(o.Code, 0) << o.Output << Wire(m);
    TRun p = DkimpyVerify(m);
    EXPECT_EQ(p.Code, 0) << p.Output << Wire(m);
  }
}

TEST_F(DkimPeers, TheirSignaturesPassHere) {
  struct Signer {
    const char* name;
    std::string command;
  };
  for (const char* alg : {"rsa-sha256", "rsa-sha1", "ed25519-sha256"}) {
    for (const char* h : Canons) {
      for (const char* b : Canons) {
        for (const char* selector : {"rsa1024", "rsa2048", "rsa4096", "ed25519"}) {
          const bool ed = std::string(selector) == "ed25519";
          // Skips pairs that do not belong together: the ed25519 key goes with ed25519-sha256
          // only, the RSA keys with the two RSA algorithms.
          if (ed != (std::string(alg) == "ed25519-sha256")) continue;
          const std::string args = DataDir + selector + ".pem " + selector + " dkim.test " + h + " " + b + " " + alg;
          std::vector<Signer> signers{{"dkimpy", "/usr/bin/python3 " + PeerDir + "dkimpy_peer.py sign " + args}};
          // libopendkim's Ed25519 signatures of larger headers fail at dkimpy too (see
          // OpenDkimEd25519VerdictsAgreeWithDkimpy); its RSA signatures are all checked.
          if (!ed) signers.push_back({"opendkim", OpenDkimPeer + " sign " + args});
          for (const Signer& s : signers) {
            for (bool empty : {false, true}) {
              SCOPED_TRACE(std::string(s.name) + " " + alg + " " + selector + " " + Canon(h, b) + (empty ? " empty" : ""));
              TqvStringList m = Message(empty);
              TRun r = RunPeer(s.command, Wire(m));
              ASSERT_EQ(r.Code, 0) << r.Output;
              TqvStringList field = Lines(r.Output);
              // The peer prints the signature field alone. Its lines go to the front from last to
              // first, which keeps their order. As RunPeer merges standard error into the output,
              // a warning from the peer would land in the header too.
              for (int i = field.Count() - 1; i >= 0; --i) m.Insert(0, field[i]);
              auto st = Verify(m);
              ASSERT_EQ(st.size(), 1u) << Wire(m);
              EXPECT_EQ(st[0].Status(), dkim_status::Verified) << st[0].ErrorText() << "\n" << Wire(m);
              // A SHA-1 signature still counts as Verified; the mark is what tells the caller
              // about its algorithm.
              EXPECT_EQ(st[0].WeakAlgorithm(), std::string(alg) == "rsa-sha1");
              // Tampered Subject.
              for (int i = 0; i < m.Count(); ++i)
                if (m[i].rfind("Subject:", 0) == 0) m.SetStrings(i, "Subject: Is dinner ready!");
              // Only the first line of the Subject was replaced, and the body is untouched, so the
              // failure comes from the signed header and not from the body hash.
              st = Verify(m);
              EXPECT_EQ(st[0].Status(), dkim_status::Failed);
            }
          }
        }
      }
    }
  }
}

TEST_F(DkimPeers, DkimpyBodyLengthAndTamperedBody) {
  TqvStringList m = Message();
  TRun r = RunPeer("/usr/bin/python3 " + PeerDir + "dkimpy_peer.py sign " + DataDir +
                   "rsa2048.pem rsa2048 dkim.test relaxed relaxed rsa-sha256 length",
               Wire(m));
  ASSERT_EQ(r.Code, 0) << r.Output;
  TqvStringList field = Lines(r.Output);
  for (int i = field.Count() - 1; i >= 0; --i) m.Insert(0, field[i]);
  TqvStringList longer = m;
  longer.Add("Unsigned footer");
  auto st = Verify(longer);
  EXPECT_EQ(st[0].Status(), dkim_status::Verified) << st[0].ErrorText();
  // l= ends the hash before the footer: the signature holds, and UnsignedContent tells the caller
  // that text follows which it does not cover.
  EXPECT_TRUE(st[0].UnsignedContent());
  TqvStringList changed = m;
  // Taken from m, which has no footer, so Count() - 3 is again the accented line; it lies inside
  // the signed length and changes the body hash.
  changed.SetStrings(changed.Count() - 3, "caf\xc3\xa8");
  st = Verify(changed);
  EXPECT_EQ(st[0].ErrorCode(), -13);
}

TEST_F(DkimPeers, OpenDkimEd25519VerdictsAgreeWithDkimpy) {
  // libopendkim signs Ed25519 correctly for a short header and wrongly for a longer one; a
  // verifier must side with dkimpy either way.
  TqvStringList shortMessage{"From: a@dkim.test", "To: b@example.com", "Subject: hi", "", "Hello"};
  for (const TqvStringList& message : {shortMessage, Message()}) {
    TqvStringList m = message;
    TRun r = RunPeer(OpenDkimPeer + " sign " + DataDir + "ed25519.pem ed25519 dkim.test simple simple ed25519-sha256",
                     Wire(m));
    ASSERT_EQ(r.Code, 0) << r.Output;
    TqvStringList field = Lines(r.Output);
    for (int i = field.Count() - 1; i >= 0; --i) m.Insert(0, field[i]);
    // The verdict of dkimpy is the expected value, not a fixed pass or fail, so the test holds for
    // both messages whichever way libopendkim signed them.
    const bool dkimpyPasses = DkimpyVerify(m).Code == 0;
    auto st = Verify(m);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].Status() == dkim_status::Verified, dkimpyPasses) << st[0].ErrorText() << "\n" << Wire(m);
  }
}

TEST_F(DkimPeers, KeyRecordCases) {
  TqvDkim signer;
  Load(signer, "rsa2048", "rsa-sha256");
  signer.SetDomain("dkim.test");
  // The message is signed with the rsa2048 key in each case; the selector alone decides which DNS
  // record the verifier reads, so the table tests the handling of records. Code 1 is a marker that
  // is compared as CRYPT_ERROR_BAD_SIGNATURE below.
  struct Case {
    const char* selector;
    const char* identity;
    uint8_t status;
    int code;
  } cases[] = {
      {"rsa2048", "", dkim_status::Verified, 0},
      {"bare", "", dkim_status::Verified, 0},       // p= holds a bare RSAPublicKey
      {"twokeys", "", dkim_status::Verified, 0},    // v=DKIM2 first, a good one second
      {"revoked", "", dkim_status::Failed, -18},
      {"nope", "", dkim_status::Failed, -15},       // NXDOMAIN
      {"sha1only", "", dkim_status::Failed, -19},   // h=sha1 only, the signature is sha256
      {"rsa4096", "", dkim_status::Failed, 1},      // another key: the signature does not match
      {"strict", "joe@dkim.test", dkim_status::Verified, 0},
      {"strict", "joe@sub.dkim.test", dkim_status::Failed, -21},  // t=s: i= must be d= itself
      {"ed25519", "", dkim_status::Failed, -19},    // k=ed25519 for an rsa signature
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector + std::string(" ") + c.identity);
    signer.SetSelector(c.selector);
    signer.SetUserIdentity(c.identity);
    TqvStringList m = Message();
    signer.Sign(m);
    int received = 0, revoked = 0;
    std::string version;
    FDkim.SetOnKeyReceived([&](TqvObject*, TqvDkimSignature*, TqvDkimKey* AKey) {
      ++received;
      version = AKey->Version();
    });
    FDkim.SetOnKeyRevoked([&](TqvObject*, TqvDkimSignature*, TqvDkimKey*) { ++revoked; });
    auto st = Verify(m);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].Status(), c.status) << st[0].ErrorText();
    if (c.code == 1) {
      EXPECT_EQ(st[0].ErrorCode(), CRYPT_ERROR_BAD_SIGNATURE);
    } else {
      EXPECT_EQ(st[0].ErrorCode(), c.code) << st[0].ErrorText();
    }
    // The event is expected once, and only with a verified signature: for twokeys it comes once
    // although there are two records, and for rsa4096, whose key does not match, it does not come.
    EXPECT_EQ(received, c.status == dkim_status::Verified ? 1 : 0);
    EXPECT_EQ(revoked, std::string(c.selector) == "revoked" ? 1 : 0);
    if (received) {
      // For twokeys this shows that the DKIM2 record was passed over.
      EXPECT_EQ(version, "DKIM1");
    }
  }
  // A key under 1024 bits is refused even when the signature matches.
  TqvDkim weak;
  Load(weak, "rsa512", "rsa-sha256");
  weak.SetDomain("dkim.test");
  TqvStringList m = Message();
  weak.Sign(m);
  auto st = Verify(m);
  EXPECT_EQ(st[0].ErrorCode(), -24);
}

// An unreachable server says nothing about the key, so the result is TempFailed with -25 and a
// later try may succeed. The nope selector in KeyRecordCases is the contrast: there the server
// answers that the name does not exist, which is Failed with -15.
TEST_F(DkimPeers, NoDnsServerIsATemporaryFailure) {
  TqvDkim signer;
  Load(signer, "rsa2048", "rsa-sha256");
  signer.SetDomain("dkim.test");
  TqvStringList m = Message();
  signer.Sign(m);
  TqvDkim d;
  d.Dns().SetServer("127.0.0.1");
  d.Dns().SetPort(1);  // nothing listens
  d.Dns().SetTimeOut(2000);
  d.Dns().SetAttempts(1);
  d.SetVerifyMode(dvmVerifyAll);
  d.Verify(m);
  ASSERT_EQ(d.Signatures().Count(), 1);
  EXPECT_EQ(d.Signatures().Items(0)->VerifyStatus().Status(), dkim_status::TempFailed);
  EXPECT_EQ(d.Signatures().Items(0)->VerifyStatus().ErrorCode(), -25);
}

TEST_F(DkimPeers, Rfc8463Example) {
  // The Ed25519 example of RFC 8463 (appendix A), its key published at
  // brisbane._domainkey.football.example.com; dkimpy passes it too.
  const std::string text = ReadFile(DataDir + "rfc8463.eml");
  // The domain set on FDkim, dkim.test, plays no part here: the key is looked up by the d= and s=
  // of the signature.
  auto st = Verify(Lines(text));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Status(), dkim_status::Verified) << st[0].ErrorText();
  EXPECT_EQ(RunPeer("/usr/bin/python3 " + PeerDir + "dkimpy_peer.py verify --dns " + FPort, text).Code, 0);
}

TEST_F(DkimPeers, Ed25519ExampleMessage) {
  // The RFC 8463 example keys (selector brisbane at football.example.com); dkimpy signed it.
  TqvStringList m = Lines(ReadFile(DataDir + "ed25519-example.eml"));
  auto st = Verify(m);
  // The two verdicts are independent: the second signature finds no key, and the first one stays
  // Verified.
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Status(), dkim_status::Verified) << st[0].ErrorText();
  // The second signature's RSA key ("test") is not published.
  EXPECT_EQ(st[1].ErrorCode(), -15);
}
