/*
 * Attaches a DKIM signer to a mail message and checks the source the message builds: one valid
 * signature per build, a new one after a change, and none once the signer is gone. The signer also
 * acts as verifier, with the public key exported from its own private key. A failing build must
 * throw and leave the message usable.
 */
#include <gtest/gtest.h>

#include "DkimTestData.h"

#include "crypto/qvCryptSignature.h"
#include "dkim/qvDkim.h"
#include "message/qvMailMessage.h"
#include "security/qvCryptAPI.h"

using namespace qv;

namespace {
std::string ReadData(const std::string& AName) { return test::ReadDkimData(AName); }
}  // namespace

TEST(DkimMessage, TheSourceIsSignedEachTimeItIsBuilt) {
  TqvDkim dkim;
  dkim.SetDomain("example.com");
  dkim.SetSelector("sel");
  dkim.SetCanonicalization("relaxed/relaxed");
  dkim.Key().ImportPrivateKeyPem(ReadData("rsa2048.pem"));
  const TqvByteArray publicKey = dkim.Key().ExportPublicKeyInfo();
  // Answers the verifier's key request from memory, so Verify below does not depend on a published
  // DNS record. The lambda refers to publicKey, which must stay alive while Verify runs.
  dkim.SetOnGetPublicKey([&](TqvObject*, TqvDkimSignature*, TqvByteArray& AKey) { AKey = publicKey; });

  TqvMailMessage message;
  message.BuildMessage("Hello,\r\nthis is a signed letter.\r\n");
  message.From().SetFullAddress("Joe <joe@example.com>");
  message.ToList().Add("suzie@example.net");
  message.SetSubject("Signed");
  message.SetDkim(&dkim);
  EXPECT_EQ(message.Dkim(), &dkim);

  // Kept as a copy, because the source is rebuilt after the Subject changes and both texts are
  // compared at the end.
  TqvStringList first = message.GetMessageSource();
  ASSERT_GT(first.Count(), 0);
  // rfind with position 0 matches at the start of the line only, so the signature has to be the
  // very first field.
  EXPECT_EQ(first[0].rfind("DKIM-Signature: v=1; a=rsa-sha256;", 0), 0u) << first.Text();
  int fields = 0;
  for (const std::string& l : first) fields += l.rfind("DKIM-Signature:", 0) == 0;
  EXPECT_EQ(fields, 1);
  dkim.Verify(first);
  EXPECT_EQ(dkim.Signatures().Items(0)->VerifyStatus().Status(), dkim_status::Verified);
  // The packed lines are the signed ones, and so is what the message writes.
  EXPECT_EQ(message.GetMessageLines().Text(), first.Text());
  struct TSink : TqvMessageSink {
    void Write(const char* AData, size_t ACount) override { Text.append(AData, ACount); }
    std::string Text;
  } written;
  message.WriteMessage(written);
  EXPECT_EQ(written.Text, first.Text());

  // A change rebuilds and signs again: one signature, over the new Subject.
  message.SetSubject("Signed again");
  TqvStringList second = message.GetMessageSource();
  fields = 0;
  for (const std::string& l : second) fields += l.rfind("DKIM-Signature:", 0) == 0;
  EXPECT_EQ(fields, 1);
  dkim.Verify(second);
  EXPECT_EQ(dkim.Signatures().Items(0)->VerifyStatus().Status(), dkim_status::Verified);
  EXPECT_NE(first.Text(), second.Text());
}

TEST(DkimMessage, TheLinkIsClearedWhenTheSignerGoes) {
  TqvMailMessage message;
  message.BuildMessage("text");
  message.From().SetFullAddress("joe@example.com");
  {
    TqvDkim dkim;
    message.SetDkim(&dkim);
    // A signer without a key fails the build, and leaves no half-built source.
    EXPECT_THROW(message.GetMessageSource(), EqvCryptError);
  }
  // Leaving the block destroyed the signer, so the message must have dropped its pointer; the next
  // build would otherwise use a dead object.
  EXPECT_EQ(message.Dkim(), nullptr);
  const TqvStringList& plain = message.GetMessageSource();
  EXPECT_EQ(plain.Text().find("DKIM-Signature"), std::string::npos);
}
