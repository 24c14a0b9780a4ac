/*
 * Checks how a DKIM key record is parsed, built and split for DNS, and how a key list holds its
 * keys. The parse cases reuse one object, so they also show that each Parse replaces the values
 * checked from the previous one. The build cases compare exact text, which pins tag order and
 * encoding, then parse it back.
 */
#include "dkim/qvDkimKey.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(DkimKey, ParseTypicalRecord) {
  TqvDkimKey k;
  k.Parse("v=DKIM1; k=rsa; p=MIGfMA0G CSqG\r\n SIb3");
  EXPECT_EQ(k.Version(), "DKIM1");
  EXPECT_EQ(k.KeyType(), "rsa");
  EXPECT_EQ(k.PublicKey(), "MIGfMA0GCSqGSIb3");
  EXPECT_TRUE(k.HashAlgorithms().Empty());
  EXPECT_FALSE(k.Malformed());
  k.Parse("v=DKIM1; h=sha1 : sha256; k=ed25519; s=email:*:other; t=y:s; n=a=20note=3B; p=");
  EXPECT_EQ(k.HashAlgorithms().Text(), "sha1\r\nsha256\r\n");
  EXPECT_EQ(k.KeyType(), "ed25519");
  EXPECT_TRUE(k.ServiceType().Contains(TqvDkimKeyServiceType::ddsEmail));
  EXPECT_TRUE(k.ServiceType().Contains(TqvDkimKeyServiceType::ddsAll));
  EXPECT_TRUE(k.Flags().Contains(TqvDkimKeyFlag::ddfTestingDomain));
  EXPECT_TRUE(k.Flags().Contains(TqvDkimKeyFlag::ddfCheckUserIdentityDomain));
  EXPECT_EQ(k.Notes(), "a note;");
  EXPECT_EQ(k.PublicKey(), "");
  // Values match by case: Y and EMAIL are not recognised, and the sets filled by the previous
  // Parse end up empty.
  k.Parse("t=Y; s=EMAIL; p=x");
  EXPECT_TRUE(k.Flags().Empty());
  EXPECT_TRUE(k.ServiceType().Empty());
  // Not a tag list: nothing is taken.
  k.Parse("v=DKIM1; p=abc; p=def");
  EXPECT_TRUE(k.Malformed());
  EXPECT_EQ(k.PublicKey(), "");
  k.Parse("garbage");
  EXPECT_TRUE(k.Malformed());
  // An empty record is not malformed, and parsing it clears the state left by "garbage".
  k.Parse("");
  EXPECT_FALSE(k.Malformed());
}

TEST(DkimKey, BuildAndReadBack) {
  TqvDkimKey k;
  k.SetVersion("DKIM1");
  k.SetKeyType("rsa");
  k.SetServiceType({TqvDkimKeyServiceType::ddsEmail});
  k.SetPublicKey("MIGfMA0");
  EXPECT_EQ(k.Build(), "v=DKIM1; k=rsa; s=email; p=MIGfMA0");
  k.SetPublicKey("");
  EXPECT_EQ(k.Build(), "v=DKIM1; k=rsa; s=email; p=");
  k.HashAlgorithms().Add("sha256");
  k.SetFlags({TqvDkimKeyFlag::ddfCheckUserIdentityDomain, TqvDkimKeyFlag::ddfTestingDomain});
  k.SetNotes("a b; c=d \"q\"");
  // Space, semicolon and equals sign in notes become =20, =3B and =3D; the quotes stay as they
  // are.
  EXPECT_EQ(k.Build(), "v=DKIM1; h=sha256; k=rsa; n=a=20b=3B=20c=3Dd=20\"q\"; s=email; t=y:s; p=");
  TqvDkimKey back;
  back.Parse(k.Build());
  EXPECT_EQ(back.Notes(), k.Notes());
  EXPECT_EQ(back.Flags(), k.Flags());
  EXPECT_EQ(back.Build(), k.Build());
}

TEST(DkimKey, BuildStringsSplitForDns) {
  TqvDkimKey k;
  k.SetVersion("DKIM1");
  k.SetPublicKey(std::string(600, 'A'));
  const auto strings = k.BuildStrings();
  // 600 key characters plus the tags exceed two strings of 255, so three are needed.
  ASSERT_EQ(strings.size(), 3u);
  std::string joined;
  for (const auto& s : strings) {
    EXPECT_LE(s.size(), 255u);
    joined += s;
  }
  EXPECT_EQ(joined, k.Build());
  EXPECT_EQ(k.BuildZoneText(), "\"" + strings[0] + "\" \"" + strings[1] + "\" \"" + strings[2] + "\"");
  k.SetNotes("\"\\");
  // Zone text puts a backslash before each quote and backslash of the notes.
  EXPECT_NE(k.BuildZoneText().find("n=\\\"\\\\;"), std::string::npos) << k.BuildZoneText();
}

TEST(DkimKeyList, OwnsItsKeys) {
  TqvDkimKeyList list;
  TqvDkimKey* k = list.Add(std::make_unique<TqvDkimKey>());
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0), k);
  // With one key held, index 1 is already out of range.
  EXPECT_THROW(list.Items(1), EqvListError);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}
