/*
 * Signs sample mail with the DKIM component, verifies it again, then alters the message, the
 * signature field or the public key and checks which status and error code come back. A Signer
 * holds the component, its private key and a map of public keys by selector. Sign puts the
 * signature field at the top of the message, and Check verifies that list of lines, taking public
 * keys from the Signer's handler. The component keeps the signatures of its latest Sign or Verify,
 * so results must be read before the next call.
 */
#include "dkim/qvDkim.h"

#include <gtest/gtest.h>

#include "DkimTestData.h"

#include <map>

#include "crypto/qvCryptSignature.h"
#include "dkim/qvDkimCanonicalizer.h"
#include "dns/qvDnsQuery.h"
#include "message/qvEncoder.h"
#include "platform/qvSysUtils.h"
#include "security/qvCryptAPI.h"
#include "util/qvUtils.h"

using namespace qv;

namespace {

std::string ReadData(const std::string& AName) { return test::ReadDkimData(AName); }

TqvStringList Message() {
  return TqvStringList{"Date: Sat, 26 Dec 2026 04:00:00 +0000",
                       "From: Joe <joe@example.com>",
                       "To: Suzie <suzie@example.net>",
                       "Subject: Is dinner ready?",
                       "MIME-Version: 1.0",
                       "Content-Type: text/plain; charset=\"us-ascii\"",
                       "",
                       "Hi.",
                       "",
                       "We lost the game.  Are you hungry yet?",
                       "",
                       ""};
}

// A DKIM component with a key loaded, that answers key requests itself.
struct Signer {
  TqvDkim dkim;
  std::map<std::string, TqvByteArray> keys;  // selector -> public key bytes
  int keyRequests = 0;

  // The key handler set below captures this, so a Signer must stay where it was constructed: the
  // handler of a copied or moved one would still count and look up in the old object.
  explicit Signer(const std::string& APem = "rsa2048.pem", const std::string& AAlgorithm = "rsa-sha256") {
    dkim.SetDomain("example.com");
    dkim.SetSelector("sel");
    dkim.SetSignatureAlgorithm(AAlgorithm);
    // Keys come from the handler; a lookup would go to a loopback port where nothing listens.
    dkim.Dns().SetServer("127.0.0.1");
    dkim.Dns().SetPort(1);
    dkim.Dns().SetTimeOut(2000);
    // A single attempt with a set timeout keeps the test for a missing key from waiting through
    // repeated lookups.
    dkim.Dns().SetAttempts(1);
    dkim.Key().ImportPrivateKeyPem(ReadData(APem));
    keys["sel"] = PublicKeyOf(dkim.Key(), AAlgorithm);
    dkim.SetOnGetPublicKey([this](TqvObject*, TqvDkimSignature* ASig, TqvByteArray& AKey) {
      ++keyRequests;
      // For an unknown selector AKey is left as it came, which makes the component go on to DNS.
      // Tests use this by clearing the map.
      auto it = keys.find(ASig->Selector());
      if (it != keys.end()) AKey = it->second;
    });
  }
  // The two key types travel in different forms: Ed25519 as the raw 32 octets, RSA as a
  // SubjectPublicKeyInfo structure. The test is on the prefix, so "ed25519-sha256" takes the first
  // branch and both "rsa-sha256" and "rsa-sha1" take the second.
  static TqvByteArray PublicKeyOf(TqvSignatureKey& AKey, const std::string& AAlgorithm) {
    return AAlgorithm.rfind("ed25519", 0) == 0 ? AKey.ExportPublicKey() : AKey.ExportPublicKeyInfo();
  }
  // Verifies in AMode and returns the statuses.
  std::vector<const TqvDkimSignatureVerifyStatus*> Check(TqvStringList& ALines, TqvDkimVerifyMode AMode = dvmVerifyAll) {
    dkim.SetVerifyMode(AMode);
    dkim.Verify(ALines);
    // The pointers refer to statuses held in the component's own signature list, so they are to be
    // read before it signs or verifies again. When Verify raises, which dvmVerifyUntilFail does on
    // a failed signature, this point is not reached and the tests read dkim.Signatures() directly.
    std::vector<const TqvDkimSignatureVerifyStatus*> r;
    for (int i = 0; i < dkim.Signatures().Count(); ++i) r.push_back(&dkim.Signatures().Items(i)->VerifyStatus());
    return r;
  }
};

// Parse returns the index of the blank line after the header. A field inserted at that index
// becomes the last header field, and the body starts one line further on.
int HeaderEnd(TqvStringList& ALines) {
  TqvDkimHeaderFieldList h;
  return h.Parse(0, ALines);
}

// Replaces the first line that begins with AStart, matching case. FAIL ends just this helper, not
// the calling test, which goes on with its lines unchanged and the failure recorded.
void SetLine(TqvStringList& ALines, const std::string& AStart, const std::string& AValue) {
  for (int i = 0; i < ALines.Count(); ++i)
    if (ALines[i].rfind(AStart, 0) == 0) {
      ALines.SetStrings(i, AValue);
      return;
    }
  FAIL() << AStart;
}

}  // namespace

TEST(Dkim, DefaultsSignAndVerify) {
  Signer s;
  TqvStringList m = Message();
  const int before = m.Count();
  s.dkim.Sign(m);
  ASSERT_EQ(s.dkim.Signatures().Count(), 1);
  EXPECT_EQ(m[0].rfind("DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; q=dns/txt;", 0), 0u) << m.Text();
  TqvDkimHeaderFieldList h;
  h.Parse(0, m);
  EXPECT_EQ(h.GetFieldIndex("DKIM-Signature"), 0);
  // The field has to be folded: its first line, up to "q=dns/txt;", has 67 characters, and the h=
  // tag of 49 more would pass the limit of 76. The tags after it are therefore looked up in the
  // field's value, not in m[0].
  for (int i = 0; i <= h.GetFieldLastLine(0); ++i) EXPECT_LE(m[i].size(), 76u) << m[i];
  const std::string value = h.GetFieldValue(0);
  const size_t hpos = value.find("h=Date:From:To:Subject:MIME-Version:Content-Type;");
  ASSERT_NE(hpos, std::string::npos) << value;
  EXPECT_LT(value.find("q=dns/txt"), hpos);
  EXPECT_LT(hpos, value.find("bh="));
  EXPECT_LT(value.find("bh="), value.rfind("b="));
  EXPECT_EQ(m.Count() - before, h.GetFieldLastLine(0) + 1);

  auto st = s.Check(m, dvmVerifyUntilFail);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]->Status(), dkim_status::Verified) << st[0]->ErrorText();
  EXPECT_FALSE(st[0]->WeakAlgorithm());
  EXPECT_FALSE(st[0]->UnsignedContent());
}

TEST(Dkim, EveryCanonicalizationAndAlgorithm) {
  struct Case {
    const char *pem, *algorithm;
  } keys[] = {{"rsa1024.pem", "rsa-sha256"}, {"rsa2048-pkcs1.pem", "rsa-sha256"}, {"rsa4096.pem", "rsa-sha256"},
              {"rsa2048.pem", "rsa-sha1"}, {"ed25519.pem", "ed25519-sha256"}};
  for (const auto& k : keys) {
    // One Signer serves all the canonicalizations of a key, so this also shows that a component
    // can sign and verify repeatedly without signatures piling up: each round must end with one.
    Signer s(k.pem, k.algorithm);
    for (const char* c : {"", "simple/simple", "relaxed", "relaxed/relaxed", "simple/relaxed"}) {
      SCOPED_TRACE(std::string(k.pem) + " " + k.algorithm + " c=" + c);
      s.dkim.SetCanonicalization(c);
      TqvStringList m = Message();
      // With two Subject fields, signer and verifier must pick the same one for a name in h=, or
      // the header hash differs. The line added at the end turns the message's empty last lines
      // into inner ones, which count in the hash, and its blanks are kept by the simple body form
      // but reduced by the relaxed one.
      m.Insert(2, "Subject:   Extra   spaces  ");  // a repeated field, with blanks
      m.Add("trailing  \t blanks  ");
      s.dkim.Sign(m);
      auto st = s.Check(m);
      ASSERT_EQ(st.size(), 1u);
      EXPECT_EQ(st[0]->Status(), dkim_status::Verified) << st[0]->ErrorText();
      // An rsa-sha1 signature still verifies; it is reported through the flag and not through the
      // status, so a caller who wants to refuse it has to look at both.
      EXPECT_EQ(st[0]->WeakAlgorithm(), std::string(k.algorithm) == "rsa-sha1");
    }
  }
}

TEST(Dkim, TamperedBodyAndSubject) {
  Signer s;
  TqvStringList m = Message();
  s.dkim.Sign(m);
  TqvStringList body = m;
  SetLine(body, "Hi.", "Hi!");
  // Check would hide nothing here: in this mode the failure leaves Verify as an exception, and the
  // status checked after the catch shows that the signature entry survives it with the same code.
  try {
    s.Check(body, dvmVerifyUntilFail);
    ADD_FAILURE() << "no exception";
  } catch (const EqvDkimError& e) {
    EXPECT_EQ(e.ErrorCode(), -13);
    EXPECT_EQ(e.Message(), "Body hash values differ");
  }
  EXPECT_EQ(s.dkim.Signatures().Items(0)->VerifyStatus().Status(), dkim_status::Failed);
  EXPECT_EQ(s.dkim.Signatures().Items(0)->VerifyStatus().ErrorCode(), -13);
  TqvStringList subject = m;
  // The body is untouched, so the body hash matches and the failure comes from the signature over
  // the header fields, raised as EqvCryptError.
  SetLine(subject, "Subject:", "Subject: Is dinner ready!");
  EXPECT_THROW(s.Check(subject, dvmVerifyUntilFail), EqvCryptError);
  EXPECT_EQ(s.dkim.Signatures().Items(0)->VerifyStatus().Status(), dkim_status::Failed);
  // Relaxed: blanks and case of names may change, words may not.
  s.dkim.SetCanonicalization("relaxed/relaxed");
  TqvStringList r = Message();
  s.dkim.Sign(r);
  // Relaxed form turns this into "subject:Is dinner ready?", the same as the signed field. In the
  // body line runs of blanks shrink to one and those at the end go, so the original's two spaces
  // after "game." and the single one here give equal text. The extra empty line at the end is
  // dropped.
  SetLine(r, "Subject:", "SUBJECT :  Is   dinner ready?  ");
  SetLine(r, "We lost", "We lost the game. Are   you hungry yet?   ");
  r.Add("");
  EXPECT_EQ(s.Check(r)[0]->Status(), dkim_status::Verified);
}

TEST(Dkim, BodyLength) {
  Signer s;
  // The first ten octets of the body are "Hi." with its line end (5), the empty line (2) and "We "
  // (3). Text after them is outside the body hash, which is why the appended line leaves the
  // signature verified but sets UnsignedContent.
  s.dkim.SetBodyLength(10);
  TqvStringList m = Message();
  s.dkim.Sign(m);
  EXPECT_NE(m.Text().find("l=10;"), std::string::npos);
  m.Add("Appended by a list server.");
  auto st = s.Check(m);
  EXPECT_EQ(st[0]->Status(), dkim_status::Verified) << st[0]->ErrorText();
  EXPECT_TRUE(st[0]->UnsignedContent());
  // A body shorter than l= fails.
  TqvStringList cut = m;
  while (cut.Count() > HeaderEnd(cut) + 1) cut.Delete(cut.Count() - 1);
  // The body is now "Hi." and its line end, 5 octets where l= promises 10. This has its own code,
  // -23, and is not reported as a hash mismatch.
  cut.Add("Hi.");
  st = s.Check(cut);
  EXPECT_EQ(st[0]->Status(), dkim_status::Failed);
  EXPECT_EQ(st[0]->ErrorCode(), -23);
  // l= larger than the body is cut to the body when signing.
  s.dkim.SetBodyLength(100000);
  TqvStringList small = Message();
  s.dkim.Sign(small);
  // The limit of 100000 becomes the canonical body's 47 octets. With l= equal to the body's full
  // length nothing is left unsigned, hence the false flag below.
  EXPECT_EQ(s.dkim.Signatures().Items(0)->BodyLength(),
            static_cast<int64_t>(TqvDkimSimpleCanonicalizer().CanonicalizeBody(small).size()));
  st = s.Check(small);
  EXPECT_EQ(st[0]->Status(), dkim_status::Verified);
  EXPECT_FALSE(st[0]->UnsignedContent());
}

TEST(Dkim, SignatureChecks) {
  Signer s;
  // Code 0 stands for a signature that must verify. The identity has to lie in example.com or
  // below it, compared at a label boundary: "mail.example.com" passes, while "badexample.com"
  // merely ends in the same letters and gives -21.
  struct Case {
    const char* what;
    std::function<void(TqvDkim&)> setup;
    int code;
  } cases[] = {
      {"identity in a subdomain", [](TqvDkim& d) { d.SetUserIdentity("joe@mail.example.com"); }, 0},
      {"identity elsewhere", [](TqvDkim& d) { d.SetUserIdentity("joe@example.org"); }, -21},
      {"identity in a look-alike", [](TqvDkim& d) { d.SetUserIdentity("joe@badexample.com"); }, -21},
      {"expired",
       [](TqvDkim& d) {
         // Times count in days: signed two days ago, expired one day ago. The timestamp is moved
         // back too because an expiration earlier than the timestamp is an error of another kind,
         // the -10 that the t=20; x=10 field gets in the next test.
         d.SetSignatureTimestamp(Now() - 2);
         d.SetSignatureExpiration(Now() - 1);
       },
       -22},
      {"expired within the skew", [](TqvDkim& d) { d.SetSignatureExpiration(Now() - 60.0 / 86400); }, 0},
      {"not expired", [](TqvDkim& d) { d.SetSignatureExpiration(Now() + 1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new component per case keeps the identity and times of one case out of the next.
    Signer t;
    c.setup(t.dkim);
    TqvStringList m = Message();
    t.dkim.Sign(m);
    auto st = t.Check(m);
    EXPECT_EQ(st[0]->ErrorCode(), c.code) << st[0]->ErrorText();
    EXPECT_EQ(st[0]->Status(), c.code == 0 ? dkim_status::Verified : dkim_status::Failed);
  }
}

TEST(Dkim, ForeignFieldsAreChecked) {
  // Fields written by hand: the signer above would refuse most of them.
  Signer s;
  // The bh= values here cannot match the message, so a code other than -13 shows that the tag was
  // refused before the body hash was compared. The codes separate a missing From in h= (-20), the
  // version (-14), an unknown algorithm or canonicalization (-16), an a= without its hash part
  // (-12) and a malformed field (-10), such as a repeated tag, x= before t= or bad base64.
  struct Case {
    std::string field;
    int code;
  } cases[] = {
      {"DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; h=To:Subject; bh=AAAA; b=AAAA", -20},
      {"DKIM-Signature: v=2; a=rsa-sha256; d=example.com; s=sel; h=From; bh=AAAA; b=AAAA", -14},
      {"DKIM-Signature: v=1; a=rsa-md5; d=example.com; s=sel; h=From; bh=AAAA; b=AAAA", -16},
      {"DKIM-Signature: v=1; a=rsa-sha256; c=fancy; d=example.com; s=sel; h=From; bh=AAAA; b=AAAA", -16},
      {"DKIM-Signature: v=1; a=rsa; d=example.com; s=sel; h=From; bh=AAAA; b=AAAA", -12},
      {"DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; h=From; h=To; bh=AAAA; b=AAAA", -10},
      {"DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; h=From; bh=AAAA; b=AAAA; t=20; x=10", -10},
      {"DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; h=From; bh=AAAA; b=AAAA", -13},
      {"DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; h=From; bh=!!!!; b=AAAA", -10},
  };
  for (const auto& c : cases) {
    TqvStringList m = Message();
    m.Insert(0, c.field);
    auto st = s.Check(m);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]->Status(), dkim_status::Failed) << c.field;
    EXPECT_EQ(st[0]->ErrorCode(), c.code) << c.field << ": " << st[0]->ErrorText();
  }
}

TEST(Dkim, SignatureFieldWithBBeforeOtherTags) {
  // Another signer may put b= anywhere: the field is hashed without b='s value and without its
  // final CR LF all the same (RFC 6376 3.7). Sign such a field by hand, for both forms.
  Signer s;
  TqvStringList signedMessage = Message();
  s.dkim.Sign(signedMessage);
  // The hash from an ordinary signing can be reused for both forms: a c= with one name sets the
  // header form and leaves the body form at simple, which is also what the component signed with.
  const std::string bh = s.dkim.Signatures().Items(0)->BodyHash();
  for (const char* c : {"simple", "relaxed"}) {
    SCOPED_TRACE(c);
    TqvStringList lines = Message();
    const std::string rest = std::string("; v=1; a=rsa-sha256; c=") + c + "; d=example.com; s=sel; h=From:Subject;";
    // The field is first laid out with an empty b=, giving "b=; v=1; ...", since that is the text
    // the signature covers. The names passed to CanonicalizeHeaders must be in the order of h=,
    // From then Subject.
    lines.Insert(0, "DKIM-Signature: b=" + rest);
    lines.Insert(1, " bh=" + bh);
    auto canonicalizer = s.dkim.Config().CreateInstanceOf<TqvDkimCanonicalizer>(c);
    std::string data = canonicalizer->CanonicalizeHeaders(lines, TqvStringList{"From", "Subject"});
    data += canonicalizer->CanonicalizeHeader(lines, "DKIM-Signature");
    // Drops the CR LF that ends the signature field, the last two characters of the data.
    data.resize(data.size() - 2);
    auto signature = s.dkim.Config().CreateInstanceOf<TqvSignature>("rsa-sha256");
    signature->Init();
    signature->SetPrivateKey(s.dkim.Key());
    TqvByteArray bytes(data.begin(), data.end());
    signature->Update(bytes, 0, static_cast<int>(bytes.size()));
    const std::string b = TqvEncoder::EncodeBytes(signature->Sign(), cmBase64);
    // The value is folded after 50 characters, and a blank follows it. The line end, the tab and
    // that blank belong to the value of b= and must vanish with it when the verifier hashes the
    // field; in simple form a single one left behind would break the signature.
    lines.SetStrings(0, "DKIM-Signature: b=" + b.substr(0, 50));
    lines.Insert(1, "\t" + b.substr(50) + " " + rest);
    auto st = s.Check(lines);
    EXPECT_EQ(st[0]->Status(), dkim_status::Verified) << st[0]->ErrorText() << "\n" << lines.Text();
  }
}

TEST(Dkim, KeyRecordsFromTheApplication) {
  Signer s;
  TqvStringList m = Message();
  s.dkim.Sign(m);
  // No key at all.
  s.keys.clear();
  auto st = s.Check(m);
  // With no handler key the component asks DNS; nothing answers there: a temporary failure.
  EXPECT_EQ(st[0]->Status(), dkim_status::TempFailed);
  EXPECT_EQ(st[0]->ErrorCode(), -25);
  // A key that does not fit.
  Signer other("rsa1024.pem");
  // The key is valid in itself but belongs to another pair, so the signature check fails rather
  // than the key's decoding.
  s.keys["sel"] = other.keys["sel"];
  st = s.Check(m);
  EXPECT_EQ(st[0]->Status(), dkim_status::Failed);
  // A bare RSAPublicKey works as well as a SubjectPublicKeyInfo.
  s.keys["sel"] = s.dkim.Key().ExportPublicKey();
  st = s.Check(m);
  EXPECT_EQ(st[0]->Status(), dkim_status::Verified) << st[0]->ErrorText();
  // Garbage bytes.
  s.keys["sel"] = TqvByteArray{1, 2, 3};
  st = s.Check(m);
  EXPECT_EQ(st[0]->ErrorCode(), -19);
  // A 512-bit key is refused (RFC 8301) even when the signature matches.
  Signer weak("rsa512.pem");
  TqvStringList w = Message();
  weak.dkim.Sign(w);
  st = weak.Check(w);
  EXPECT_EQ(st[0]->ErrorCode(), -24);
}

TEST(Dkim, VerifyModesWithTwoSignatures) {
  Signer s;
  TqvStringList m = Message();
  s.dkim.Sign(m);
  // A second, broken signature on top.
  TqvStringList two = m;
  // The second field goes on top of the first in the copy, under its own selector but with the
  // same key pair, so both would verify until one is altered below.
  s.dkim.SetSelector("other");
  s.keys["other"] = s.keys["sel"];
  s.dkim.Sign(two);
  // Break the newest (first) signature's body hash.
  TqvDkimHeaderFieldList h;
  h.Parse(0, two);
  ASSERT_EQ(h.FindNextField("DKIM-Signature"), 1);
  std::string first = two[0];
  const size_t bh = first.find("s=other");
  ASSERT_NE(bh, std::string::npos) << first;
  // Searching from the top reaches the newer field first. One base64 character after "bh=" is
  // swapped, 'A' for 'B' or another one for 'A', so the value surely changes but keeps its length
  // and alphabet and fails as a different hash, not as a malformed tag.
  for (int i = 0; i < two.Count(); ++i)
    if (two[i].find("bh=") != std::string::npos) {
      std::string l = two[i];
      const size_t p = l.find("bh=") + 3;
      l[p] = l[p] == 'A' ? 'B' : 'A';
      two.SetStrings(i, l);
      break;
    }
  int events = 0;
  s.dkim.SetOnVerify([&](TqvObject*, TqvDkimSignature*, TqvStringList&, const TqvDkimSignatureVerifyStatus&) { ++events; });
  auto st = s.Check(two, dvmVerifyUntilSuccess);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0]->Status(), dkim_status::Failed);
  EXPECT_EQ(st[1]->Status(), dkim_status::Verified);
  // The event comes once per signature examined, failed ones included: the broken first one, then
  // the good second one that ends the search.
  EXPECT_EQ(events, 2);
  st = s.Check(two, dvmVerifyAll);
  EXPECT_EQ(st.size(), 2u);
  EXPECT_THROW(s.Check(two, dvmVerifyUntilFail), EqvDkimError);
  // The exception stops the run at the broken signature, and the list holds just those examined so
  // far, not the second field.
  EXPECT_EQ(s.dkim.Signatures().Count(), 1);
  // Until-success stops at the first verified one.
  st = s.Check(m, dvmVerifyUntilSuccess);
  EXPECT_EQ(st.size(), 1u);
  // No signature: nothing verified, no event.
  events = 0;
  TqvStringList none = Message();
  s.dkim.Verify(none);
  EXPECT_EQ(s.dkim.Signatures().Count(), 0);
  EXPECT_EQ(events, 0);
}

TEST(Dkim, RsaAndEd25519FromOneSign) {
  Signer s;
  // The added signer brings its own algorithm, selector and key; the domain and canonicalization
  // are set on the component alone. Its field is written after the main one and so lands above it,
  // which is why item 0 is the Ed25519 signature when verifying from the top.
  TqvDkimSigner& ed = s.dkim.AddSigner("ed25519-sha256");
  ed.SetSelector("ed");
  ed.Key().ImportPrivateKeyPem(ReadData("ed25519.pem"));
  s.keys["ed"] = ed.Key().ExportPublicKey();
  s.dkim.SetCanonicalization("relaxed/relaxed");
  TqvStringList m = Message();
  int signs = 0;
  s.dkim.SetOnSign([&](TqvObject*, TqvDkimSignature*, TqvStringList&) { ++signs; });
  s.dkim.Sign(m);
  EXPECT_EQ(signs, 2);
  EXPECT_EQ(s.dkim.Signatures().Count(), 2);
  auto st = s.Check(m);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0]->Status(), dkim_status::Verified) << st[0]->ErrorText();
  EXPECT_EQ(st[1]->Status(), dkim_status::Verified) << st[1]->ErrorText();
  EXPECT_EQ(s.dkim.Signatures().Items(0)->SignatureAlgorithm(), "ed25519-sha256");
  // The key type must fit the algorithm.
  s.keys["ed"] = s.keys["sel"];
  st = s.Check(m);
  EXPECT_EQ(st[0]->Status(), dkim_status::Failed);
}

TEST(Dkim, Rfc8463Example) {
  // RFC 8463 appendix A: the Ed25519 signature of the example message, with the key of its
  // DNS record supplied by the handler; a changed word fails it.
  TqvDkim d;
  const TqvByteArray key = TqvEncoder::DecodeBytes("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", cmBase64);
  d.SetOnGetPublicKey([&](TqvObject*, TqvDkimSignature* ASig, TqvByteArray& AKey) {
    // These checks run inside Verify and show that s= and d= are already parsed when the key is
    // requested.
    EXPECT_EQ(ASig->Selector(), "brisbane");
    EXPECT_EQ(ASig->Domain(), "football.example.com");
    AKey = key;
  });
  TqvStringList m;
  m.SetText(ReadData("rfc8463.eml"));
  d.Verify(m);
  ASSERT_EQ(d.Signatures().Count(), 1);
  EXPECT_EQ(d.Signatures().Items(0)->VerifyStatus().Status(), dkim_status::Verified)
      << d.Signatures().Items(0)->VerifyStatus().ErrorText();
  EXPECT_EQ(d.Signatures().Items(0)->UserIdentity(), "@football.example.com");
  SetLine(m, "Subject:", "Subject: Is lunch ready?");
  // No mode was set on this component, so its default one raises on a failed signature.
  EXPECT_THROW(d.Verify(m), EqvCryptError);
}

TEST(Dkim, SigningErrors) {
  TqvDkim d;
  d.SetDomain("example.com");
  d.SetSelector("sel");
  TqvStringList m = Message();
  // The steps below build on one another: each repairs the setting that the step before complained
  // about and spoils another one. The line counts compared along the way show that a refused Sign
  // leaves no partial field in the message.
  try {
    d.Sign(m);
    ADD_FAILURE();
  } catch (const EqvCryptError& e) {
    EXPECT_EQ(e.ErrorCode(), -4);
    EXPECT_EQ(e.Message(), "A key is required to complete the operation");
  }
  EXPECT_EQ(m.Count(), Message().Count());
  d.Key().ImportPrivateKeyPem(ReadData("rsa2048.pem"));
  d.SignedHeaderFields().Clear();
  d.SignedHeaderFields().Add("Subject");
  try {
    d.Sign(m);
    ADD_FAILURE();
  } catch (const EqvDkimError& e) {
    EXPECT_EQ(e.ErrorCode(), -20);
  }
  d.SignedHeaderFields().Add("from");
  d.SetCanonicalization("weird");
  try {
    d.Sign(m);
    ADD_FAILURE();
  } catch (const EqvDkimError& e) {
    EXPECT_EQ(e.ErrorCode(), -16);
  }
  d.SetCanonicalization("");
  d.SetSelector("");
  EXPECT_THROW(d.Sign(m), EqvDkimError);
  EXPECT_EQ(m.Count(), Message().Count());
  // An unsupported algorithm is refused when the signer is added, without waiting for Sign.
  EXPECT_THROW(d.AddSigner("rsa-md5"), EqvDkimError);
}

TEST(Dkim, OverSigningAndCopiedFields) {
  Signer s;
  s.dkim.OverSignedHeaderFields().Add("From");
  s.dkim.OverSignedHeaderFields().Add("Subject");
  s.dkim.OverSignedHeaderFields().Add("X-Not-Signed");
  s.dkim.CopiedHeaderFields().Add("Subject");
  s.dkim.CopiedHeaderFields().Add("X-Absent");
  TqvStringList m = Message();
  s.dkim.Sign(m);
  const TqvDkimSignature* sig = s.dkim.Signatures().Items(0);
  // Over-signing lists a name once more than the message has it. From and Subject are signed, so
  // they appear a second time: 6 + 2 = 8 names. X-Not-Signed is not among the signed fields and is
  // left out, as is X-Absent from the copied fields.
  EXPECT_EQ(sig->SignedHeaderFields().CommaText(), "Date,From,To,Subject,MIME-Version,Content-Type,From,Subject");
  EXPECT_EQ(sig->CopiedHeaderFields().Text(), "Subject: Is dinner ready?\r\n");
  EXPECT_EQ(s.Check(m)[0]->Status(), dkim_status::Verified);
  // A From added later breaks an over-signed signature.
  TqvStringList added = m;
  // At signing, the second From in h= matched no field and counted as empty. The new field now
  // takes that place, so the header hash changes. Without over-signing it would go unnoticed or be
  // confused with the signed one.
  added.Insert(HeaderEnd(added), "From: Mallory <m@example.org>");
  EXPECT_EQ(s.Check(added)[0]->Status(), dkim_status::Failed);
  // Read back, z= gives the copied field.
  TqvDkimHeaderFieldList h;
  h.Parse(0, m);
  TqvDkimSignature back;
  back.Parse(h.GetFieldValue(0));
  EXPECT_EQ(back.CopiedHeaderFields().Text(), "Subject: Is dinner ready?\r\n");
}

TEST(Dkim, KeyEventsAndRecordBuild) {
  Signer s;
  s.dkim.DnsSettings().SetServiceType({TqvDkimKeyServiceType::ddsEmail});
  const std::string record = s.dkim.BuildKeyRecord();
  // "MII" is how the base64 of a DER structure with a two-octet length begins, so p= holds the
  // whole SubjectPublicKeyInfo. For Ed25519 the record carries the bare key, hence the 32 octets
  // checked below.
  EXPECT_EQ(record.rfind("v=DKIM1; k=rsa; s=email; p=MII", 0), 0u) << record;
  TqvDkimKey k;
  k.Parse(record);
  EXPECT_EQ(TqvEncoder::DecodeBytes(k.PublicKey(), cmBase64), s.keys["sel"]);
  Signer e("ed25519.pem", "ed25519-sha256");
  TqvDkimKey ek;
  ek.Parse(e.dkim.BuildKeyRecord());
  EXPECT_EQ(ek.KeyType(), "ed25519");
  EXPECT_EQ(TqvEncoder::DecodeBytes(ek.PublicKey(), cmBase64).size(), 32u);
  int received = 0;
  s.dkim.SetOnKeyReceived([&](TqvObject*, TqvDkimSignature*, TqvDkimKey* AKey) {
    ++received;
    EXPECT_FALSE(AKey->PublicKey().empty());
  });
  TqvStringList m = Message();
  s.dkim.Sign(m);
  s.Check(m);
  // The event also comes for a key supplied by the handler, without a DNS lookup, and once for the
  // one signature checked.
  EXPECT_EQ(received, 1);
}
