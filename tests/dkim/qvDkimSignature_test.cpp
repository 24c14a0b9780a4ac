/*
 * Checks how a signature object turns a DKIM-Signature value into fields and back. Parse reads the
 * tags; BuildField puts the field on top of the message lines with an empty b=, and
 * SetSignatureValue fills that b= afterwards, so the two have to run in this order. Round trips
 * parse the built field again and compare. Errors are told apart by code: -10 for a value that
 * cannot be read, -11 for a field that cannot be built, -12 for an unusable algorithm name.
 */
#include "dkim/qvDkimSignature.h"

#include <gtest/gtest.h>

#include "util/qvUtils.h"

using namespace qv;

namespace {

// Holds the forms that Parse has to normalize: blanks around the colons in h=, a blank inside bh=,
// a fold inside b=, and the =40 and =20 escapes in i= and z=.
const char* const ValidValue =
    "v=1; a=rsa-sha256; d=example.com; s=sel; c=relaxed/simple; q=dns/txt; h=From : To:Subject; "
    "bh=MTIz NDU2; b=abc\r\n def; i=user=40example.com; l=10; t=1000; x=2000; z=From:=20a@b|Subject:=20hi";

// Returns 0 when Parse succeeds, otherwise the code of the DKIM error; another exception type
// passes through and fails the test.
int ParseError(const std::string& AValue) {
  TqvDkimSignature s;
  try {
    s.Parse(AValue);
  } catch (const EqvDkimError& e) {
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(DkimSignature, ParseFillsTheFields) {
  TqvDkimSignature s;
  s.Parse(ValidValue);
  EXPECT_EQ(s.Version(), 1);
  EXPECT_EQ(s.SignatureAlgorithm(), "rsa-sha256");
  EXPECT_EQ(s.Domain(), "example.com");
  EXPECT_EQ(s.Selector(), "sel");
  EXPECT_EQ(s.Canonicalization(), "relaxed/simple");
  EXPECT_EQ(s.PublicKeyLocation(), "dns/txt");
  EXPECT_EQ(s.SignedHeaderFields().Text(), "From\r\nTo\r\nSubject\r\n");
  EXPECT_EQ(s.BodyHash(), "MTIzNDU2");
  EXPECT_EQ(s.Signature(), "abcdef");
  EXPECT_EQ(s.UserIdentity(), "user@example.com");
  EXPECT_EQ(s.BodyLength(), 10);
  EXPECT_EQ(s.TimestampSeconds(), 1000);
  EXPECT_EQ(s.ExpirationSeconds(), 2000);
  EXPECT_DOUBLE_EQ(s.SignatureTimestamp(), UnixTimeToLocalDateTime(1000));
  EXPECT_DOUBLE_EQ(s.SignatureExpiration(), UnixTimeToLocalDateTime(2000));
  EXPECT_EQ(s.CopiedHeaderFields().Text(), "From: a@b\r\nSubject: hi\r\n");
  EXPECT_EQ(s.GetHeaderCanonicalization(), "relaxed");
  EXPECT_EQ(s.GetBodyCanonicalization(), "simple");
  EXPECT_EQ(s.GetHashAlgorithm(), "sha256");
  EXPECT_EQ(s.GetKeyType(), "rsa");
  // A tag that another one's name contains ("h" in "bh"), in any order, with unknown tags.
  TqvDkimSignature t;
  t.Parse("bh=AAAA; b=BBBB; foo=bar; s=x; d=d.example; a=ed25519-sha256; v=1; h=from; t=0");
  EXPECT_EQ(t.SignedHeaderFields().Text(), "from\r\n");
  EXPECT_EQ(t.BodyHash(), "AAAA");
  // t=0 gives 0, the same value that stands for an unset time when a field is built.
  EXPECT_EQ(t.SignatureTimestamp(), 0);
  EXPECT_EQ(t.GetKeyType(), "ed25519");
}

TEST(DkimSignature, ParseErrors) {
  const std::string base = "v=1; a=rsa-sha256; d=example.com; s=sel; h=From; bh=AAAA; b=BBBB";
  EXPECT_EQ(ParseError(base), 0);
  struct Case {
    std::string value;
    int code;
  } cases[] = {
      {"v=1; a=rsa-sha256; d=example.com; h=From; bh=AAAA; b=BBBB", -10},        // no s=
      {base + "; l=-5", -10},
      {base + "; l=x", -10},
      {"v=one; a=rsa-sha256; d=example.com; s=sel; h=From; bh=AAAA; b=BBBB", -10},
      {"v=0; a=rsa-sha256; d=example.com; s=sel; h=From; bh=AAAA; b=BBBB", -10},
      {"v=1; a= ; d=example.com; s=sel; h=From; bh=AAAA; b=BBBB", -10},
      {base + "; d=other.example", -10},                                           // a tag twice
      {base + "; h=To", -10},
      {"v=1; a=rsa-sha256; d=example.com; s=sel; h=From; b=BBBB", -10},          // no bh=
      {"v=1; a=rsa-sha256; d=example.com; s=sel; h=:; bh=AAAA; b=BBBB", -10},    // no names
      {base + "; t=12x", -10},
      {base + "; garbage", -10},
      {"v=1; a=rsa-sha256; d=example.com; s=sel; h=From; bh=AAAA; b=AB!C", -10},  // no Base64
      {"v=1; a=rsa-sha256; d=example.com; s=sel; h=From; bh=A=AA; b=AAAA", -10},
      {base + "; l=", 0},
      {base + "; t=", 0},
      {base + "; unknown=tag", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.value), c.code) << c.value;
}

TEST(DkimSignature, AlgorithmAndCanonicalizationNames) {
  TqvDkimSignature s;
  // A name has to split at its hyphen into a key type and a hash, neither of them empty. rsa-sha1
  // gives sha1; rsa has no hyphen, rsa-sha-256 has two, and -sha256 and rsa- leave one side empty.
  for (auto [a, ok] : {std::pair{"rsa-sha1", true}, {"rsa", false}, {"rsa-sha-256", false}, {"-sha256", false},
                       {"rsa-", false}}) {
    s.SetSignatureAlgorithm(a);
    if (ok) {
      EXPECT_EQ(s.GetHashAlgorithm(), "sha1");
    } else {
      try {
        s.GetHashAlgorithm();
        ADD_FAILURE() << a;
      } catch (const EqvDkimError& e) {
        EXPECT_EQ(e.ErrorCode(), -12) << a;
      }
    }
  }
  // An absent part means simple: an empty value gives simple for both, and relaxed alone applies
  // to the header only, so the body stays simple.
  struct Case {
    const char *c, *header, *body;
  } cases[] = {{"", "simple", "simple"},
               {"relaxed", "relaxed", "simple"},
               {"relaxed/relaxed", "relaxed", "relaxed"},
               {"simple/relaxed", "simple", "relaxed"}};
  for (const auto& c : cases) {
    s.SetCanonicalization(c.c);
    EXPECT_EQ(s.GetHeaderCanonicalization(), c.header) << c.c;
    EXPECT_EQ(s.GetBodyCanonicalization(), c.body) << c.c;
  }
}

TEST(DkimSignature, BuildFieldFoldsAndReadsBack) {
  TqvStringList lines{"From: a@example.com", "Subject: hi", "", "body"};
  TqvDkimSignature s;
  s.SetVersion(1);
  s.SetSignatureAlgorithm("rsa-sha256");
  s.SetDomain("example.com");
  s.SetSelector("sel");
  s.SetPublicKeyLocation("dns/txt");
  for (const char* n : {"Date", "From", "To", "Subject", "MIME-Version", "Content-Type"}) s.SignedHeaderFields().Add(n);
  s.SetBodyHash("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  s.BuildField(lines, 76);
  ASSERT_GE(lines.Count(), 3);
  EXPECT_EQ(lines[0].rfind("DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; q=dns/txt;", 0), 0u) << lines.Text();
  int fieldLines = 0;
  // Walks the lines of the field: the first is taken unconditionally, as it starts with the field
  // name, and continuation lines are known by their leading tab. The loop ends at the message's
  // own first line.
  while (fieldLines == 0 || lines[fieldLines][0] == '\t') {
    EXPECT_LE(lines[fieldLines].size(), 76u) << lines[fieldLines];
    ++fieldLines;
  }
  // b= stands last, empty and on a line of its own, until SetSignatureValue fills it.
  EXPECT_EQ(lines[fieldLines - 1], "\tb=");
  EXPECT_EQ(lines[fieldLines], "From: a@example.com");
  // No c= and no l= with their empty defaults.
  EXPECT_EQ(lines.Text().find("c="), std::string::npos);
  EXPECT_EQ(lines.Text().find("l="), std::string::npos);

  // 300 characters are a valid Base64 length (a multiple of 4) and need several lines at width 76.
  // The digit 0 occurs nowhere else in the field, so finding none below proves that the whole
  // value was removed.
  const std::string sig(300, '0');
  s.SetSignature(sig);
  s.SetSignatureValue(lines, 76);
  TqvDkimHeaderFieldList h;
  h.Parse(0, lines);
  TqvDkimSignature back;
  back.Parse(h.GetFieldValue(0));
  EXPECT_EQ(back.Signature(), sig);
  EXPECT_EQ(back.BodyHash(), s.BodyHash());
  EXPECT_EQ(back.SignedHeaderFields().Text(), s.SignedHeaderFields().Text());
  for (int i = 0; i < h.GetFieldLastLine(0); ++i) EXPECT_LE(lines[i].size(), 76u) << lines[i];
  // Without the value, the field is what was there before the signature.
  TqvStringList fieldLinesList;
  h.GetFieldLines(0, fieldLinesList);
  std::string text = fieldLinesList.Text();
  text.resize(text.size() - 2);
  const std::string stripped = detail::DeleteDkimSignatureValue(text);
  EXPECT_EQ(stripped.find('0'), std::string::npos);
  EXPECT_EQ(stripped.substr(stripped.size() - 6), ";\r\n\tb=") << stripped;
}

TEST(DkimSignature, BuildFieldTagsAndErrors) {
  TqvDkimSignature s;
  s.SetVersion(1);
  s.SetSignatureAlgorithm("rsa-sha256");
  // The literal is split because a hex escape takes all the hex digits that follow: without the
  // break, the c of cher would belong to the escape.
  s.SetDomain("b\xc3\xbc" "cher.example");
  s.SetSelector("s1");
  s.SetCanonicalization("relaxed/relaxed");
  s.SetBodyLength(10);
  s.SetUserIdentity("j; doe@b\xc3\xbc" "cher.example");
  s.SignatureTimestamp();
  s.SetSignatureTimestamp(UnixTimeToLocalDateTime(1700000000));
  s.SetSignatureExpiration(UnixTimeToLocalDateTime(1700003600));
  s.SignedHeaderFields().Add("From");
  s.CopiedHeaderFields().Add("From: a b");
  s.CopiedHeaderFields().Add("Subject: x|y");
  s.CopiedHeaderFields().Add(" folded");
  s.SetBodyHash("AAAA");
  TqvStringList lines{"From: x", "", ""};
  s.BuildField(lines, 0);
  TqvDkimHeaderFieldList h;
  h.Parse(0, lines);
  const std::string v = h.GetFieldValue(0);
  // A copied entry that starts with a blank continues the one before it: the Subject and its
  // folded line become one entry joined by =0D=0A. A bare | parts the entries, which is why the |
  // inside the text is written =7C. The domains in d= and i= both come out in their ASCII form.
  EXPECT_EQ(v,
            "v=1; a=rsa-sha256; d=xn--bcher-kva.example; s=s1; c=relaxed/relaxed; l=10; i=j=3B=20doe@xn--bcher-kva.example; "
            "t=1700000000; x=1700003600; h=From; z=From:=20a=20b|Subject:=20x=7Cy=0D=0A=20folded; bh=AAAA;b=");
  TqvDkimSignature back;
  // BuildField left b= empty; the x gives it a value, so that Parse sees a complete signature.
  back.Parse(v + "x");
  EXPECT_EQ(back.CopiedHeaderFields().Text(), "From: a b\r\nSubject: x|y\r\n folded\r\n");
  EXPECT_EQ(back.TimestampSeconds(), 1700000000);
  EXPECT_EQ(back.UserIdentity(), "j; doe@xn--bcher-kva.example");

  // Builds into a fresh message on each call and returns the error code, or 0. The count check
  // shows that a failure leaves no partial field behind.
  auto code = [](TqvDkimSignature& ASig) {
    TqvStringList l{"From: x", ""};
    try {
      ASig.BuildField(l, 76);
    } catch (const EqvDkimError& e) {
      EXPECT_EQ(l.Count(), 2) << "a failed BuildField leaves the lines";
      return e.ErrorCode();
    }
    return 0;
  };
  // The expiration must lie after the timestamp; equal values already fail.
  s.SetSignatureExpiration(s.SignatureTimestamp());
  EXPECT_EQ(code(s), -11);
  // 0 removes the expiration again. From here on a setting is put back before the next one is
  // broken, so that a code belongs to one cause.
  s.SetSignatureExpiration(0);
  s.SetBodyHash("");
  EXPECT_EQ(code(s), -11);
  s.SetBodyHash("AAAA");
  s.SetSelector("");
  EXPECT_EQ(code(s), -11);
  s.SetSelector("s1");
  s.SetSignatureAlgorithm("rsa");
  EXPECT_EQ(code(s), -12);
  s.SetSignatureAlgorithm("rsa-sha256");
  s.SignedHeaderFields().Clear();
  EXPECT_EQ(code(s), -11);
  s.SignedHeaderFields().Add("From;x");
  EXPECT_EQ(code(s), -11);
  s.SignedHeaderFields().Clear();
  // The length 5 keeps the embedded zero byte; without it the string would end after Fr and be an
  // acceptable name.
  s.SignedHeaderFields().Add(std::string("Fr\0om", 5));
  EXPECT_EQ(code(s), -11);
  s.SignedHeaderFields().Clear();
  s.SignedHeaderFields().Add("From");
  s.SetBodyHash("not base64!");
  EXPECT_EQ(code(s), -11);
  s.SetBodyHash("AAAA");
  s.SignedHeaderFields().Clear();
  s.SignedHeaderFields().Add("From");
  // A semicolon ends a tag, so this selector would put a second d= into the field; BuildField
  // refuses it instead of writing it out.
  s.SetSelector("s1;d=evil");
  EXPECT_EQ(code(s), -11);
  s.SetSelector("s1");
  EXPECT_EQ(code(s), 0);
  TqvStringList l{"From: x", ""};
  // Storing a blank signature is accepted; the check comes when SetSignatureValue writes it into
  // the field.
  s.SetSignature(" ");
  try {
    s.SetSignatureValue(l, 76);
    ADD_FAILURE();
  } catch (const EqvDkimError& e) {
    EXPECT_EQ(e.ErrorCode(), -11);
  }
}

TEST(DkimSignature, NarrowFoldingNeverSplitsAnEscape) {
  TqvDkimSignature s;
  s.SetVersion(1);
  s.SetSignatureAlgorithm("rsa-sha256");
  s.SetDomain("example.com");
  s.SetSelector("sel");
  s.SetUserIdentity("a; b; c; d@example.com");
  s.SignedHeaderFields().Add("From");
  s.CopiedHeaderFields().Add("Subject: a b c d e f g h i j k l m n o p | q r s t");
  s.SetBodyHash("AAAA");
  // The widths shift the fold through the three-character escapes of i= and z=, so that it would
  // fall inside one if the folding ignored them.
  for (int width : {12, 17, 20, 23, 30}) {
    TqvStringList lines{"From: x", ""};
    s.BuildField(lines, width);
    TqvDkimHeaderFieldList h;
    h.Parse(0, lines);
    for (int i = 0; i < h.GetFieldLastLine(0); ++i) {
      const std::string& l = lines[i];
      // A line cut inside an escape ends in = or in = and one digit. A complete =20 has its =
      // third from the end and is not caught.
      const bool endsInEscape = !l.empty() && (l.back() == '=' || (l.size() >= 2 && l[l.size() - 2] == '='));
      // A tag name with its "=" may end a line ("z=", "b="); an escape may not.
      const bool tagEnd = l.size() >= 2 && l.back() == '=' && l[l.size() - 2] >= 'a' && l[l.size() - 2] <= 'z' &&
                          (l.size() == 2 || l[l.size() - 3] == ' ' || l[l.size() - 3] == '\t');
      EXPECT_TRUE(!endsInEscape || tagEnd) << width << ": " << l;
    }
    TqvDkimSignature back;
    back.Parse(h.GetFieldValue(0) + "x");
    EXPECT_EQ(back.UserIdentity(), "a; b; c; d@example.com");
    EXPECT_EQ(back.CopiedHeaderFields().Text(), "Subject: a b c d e f g h i j k l m n o p | q r s t\r\n");
  }
}

// Copied fields of line breaks or blanks alone carry nothing and are not kept, so what is read
// is what is written again (a lone "=0D" was kept as an empty field and lost on writing); a
// blank line after a field is that field's folding and stays with it.
TEST(DkimSignature, CopiedFieldsWithoutTextAreNotKept) {
  // In the first row the pieces are a lone CR, the From field, an empty one and X:y between line
  // breaks; only the two with text remain. In the second, =09 and a cut = yield just a tab, which
  // is dropped as no field stands before it, and =49h decodes to Ih.
  struct Case {
    const char *z, *fields;
  } cases[] = {
      {"=0D|From:=20a||=0D=0AX:y=0D=0A", "From: a\r\nX:y\r\n"},
      {"|=09=|=49h", "Ih\r\n"},
      {"=20=09|From:=20a", "From: a\r\n"},
      {"From:=20a|=09", "From: a\r\n\t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    TqvDkimSignature s;
    s.Parse(std::string("v=1; a=rsa-sha256; d=a.example; s=s; h=From; z=") + c.z + "; bh=AAAA; b=x");
    EXPECT_EQ(s.CopiedHeaderFields().Text(), c.fields);
    TqvStringList lines{"From: x", "", ""};
    s.BuildField(lines, 0);
    TqvDkimHeaderFieldList h;
    h.Parse(0, lines);
    TqvDkimSignature back;
    back.Parse(h.GetFieldValue(0) + "x");
    EXPECT_EQ(back.CopiedHeaderFields(), s.CopiedHeaderFields());
  }
}

// The signed data holds the field with an empty b=, so signer and verifier have to cut exactly the
// same characters. The value runs from behind the = to the next semicolon, folds and trailing
// blanks included. A b= inside another tag's value, as in bh=b=x, stays.
TEST(DkimSignature, DeleteSignatureValue) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"DKIM-Signature: v=1; b=abc; bh=xyz", "DKIM-Signature: v=1; b=; bh=xyz"},
      {"DKIM-Signature: b=abc\r\n\tdef ;bh=x", "DKIM-Signature: b=;bh=x"},
      {"DKIM-Signature: bh=x; b = a\r\n b", "DKIM-Signature: bh=x; b ="},
      {"DKIM-Signature: v=1; bh=b=x", "DKIM-Signature: v=1; bh=b=x"},
      {"DKIM-Signature: z=a:b=1|c; b=q", "DKIM-Signature: z=a:b=1|c; b="},
      {"DKIM-Signature: v=1", "DKIM-Signature: v=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::DeleteDkimSignatureValue(c.in), c.out) << c.in;
}

TEST(DkimSignatureVerifyStatus, States) {
  TqvDkimSignatureVerifyStatus st;
  EXPECT_EQ(st.Status(), dkim_status::NotVerified);
  st.SetFailed("bad", -13);
  EXPECT_EQ(st.Status(), dkim_status::Failed);
  EXPECT_EQ(st.ErrorText(), "bad");
  EXPECT_EQ(st.ErrorCode(), -13);
  st.SetTempFailed("later", -25);
  EXPECT_EQ(st.Status(), dkim_status::TempFailed);
  // Success also clears the error code that the failure before it had set.
  st.SetVerified();
  EXPECT_EQ(st.Status(), dkim_status::Verified);
  EXPECT_EQ(st.ErrorCode(), 0);
  st.SetWeakAlgorithm(true);
  // Reset takes back the weak mark as well, so a reused object does not carry it into the next
  // verification.
  st.Reset();
  EXPECT_FALSE(st.WeakAlgorithm());
}
