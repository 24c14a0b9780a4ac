#include "mail/qvCommandLines.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::detail;

TEST(CommandLines, AcceptedCodeLists) {
  EXPECT_TRUE(IsCodeAccepted({250, 530}, 530));
  EXPECT_FALSE(IsCodeAccepted({250, 0, 530}, 530));  // 0 ends the list
  EXPECT_FALSE(IsCodeAccepted({0}, 0));
  EXPECT_FALSE(IsCodeAccepted({1}, 250));
  EXPECT_TRUE(IsWaitForTerminator({1}));
  EXPECT_FALSE(IsWaitForTerminator({1, 250}));
}

TEST(CommandLines, CommandsWithLineBreaksOrNulAreRefused) {
  EXPECT_TRUE(IsSingleLineCommand("RCPT TO: <bob@example.test>"));
  EXPECT_FALSE(IsSingleLineCommand("RCPT TO: <bob@example.test>\r\nRCPT TO: <eve@x>"));
  EXPECT_FALSE(IsSingleLineCommand("EHLO host\nMAIL FROM:<x>"));
  EXPECT_FALSE(IsSingleLineCommand("EHLO host\r"));
  EXPECT_FALSE(IsSingleLineCommand(std::string("AUTH\0X", 6)));
}

TEST(CommandLines, ReplyText) {
  TqvStringList l{" 250-first", "250 last  ", ""};
  EXPECT_EQ(ResponseText(l), "250-first\r\n250 last");
}

TEST(CommandLines, ReplySizeLimits) {
  TqvStringList l;
  l.Add(std::string(MaxResponseLineSize, 'x'));
  EXPECT_TRUE(IsResponseSizeAllowed(l));
  l.SetStrings(0, std::string(MaxResponseLineSize + 1, 'x'));
  EXPECT_FALSE(IsResponseSizeAllowed(l));
  TqvStringList many;
  for (int i = 0; i < 18; ++i) many.Add(std::string(60000, 'y'));
  EXPECT_FALSE(IsResponseSizeAllowed(many));
}

TEST(CommandLines, SmtpResponseCodes) {
  struct Case {
    const char* line;
    int32_t code;
  } cases[] = {{"250 OK", 250}, {"250-PIPELINING", 0}, {"250", 250}, {"25", 0},
               {"abc def", 0},  {"354 go-ahead", 354}, {"550-5.1.1 x", 0}, {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(ParseSmtpResponseCode(c.line), c.code) << c.line;
}

TEST(CommandLines, DataLinesAreStuffedAndNeverCarryBareLineBreaks) {
  struct Case {
    std::string line;
    bool stuff;
    std::vector<std::string> out;
  } cases[] = {
      {"a", true, {"a"}},
      {".b", true, {"..b"}},
      {"", true, {""}},
      {".", true, {".."}},
      {".b", false, {".b"}},
      // A bare LF followed by "." would end the DATA block early (smuggling).
      {"x\n.\nMAIL FROM:<evil>", true, {"x", "..", "MAIL FROM:<evil>"}},
      {"x\r.\r\n.y", true, {"x", "..", "..y"}},
      {"end\n", true, {"end", ""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    AppendDataLines(out, c.line, c.stuff);
    EXPECT_EQ(out, c.out) << c.line;
  }
}

TEST(CommandLines, EhloExtensionsAuthMethodsAndSize) {
  TqvStringList r{"250-mail.example.test", "250-PIPELINING", "250-SIZE 1000", "250-AUTH LOGIN PLAIN",
                  "250-AUTH=login CRAM-MD5", "250 8BITMIME"};
  TqvStringList ext = ParseSmtpExtensions(r);
  EXPECT_EQ(ext.Lines(), (std::vector<std::string>{"PIPELINING", "SIZE 1000", "AUTH LOGIN PLAIN",
                                                   "AUTH=login CRAM-MD5", "8BITMIME"}));
  EXPECT_EQ(ParseSmtpAuthMethods(ext).Lines(), (std::vector<std::string>{"LOGIN", "PLAIN", "CRAM-MD5"}));
  // Only the last line is examined for SIZE.
  EXPECT_EQ(ParseSmtpMaxSize(r), 0);
  EXPECT_EQ(ParseSmtpMaxSize(TqvStringList{"250-x", "250 size 35882577"}), 35882577);
  EXPECT_EQ(ParseSmtpMaxSize(TqvStringList{"250-x", "250 SIZE"}), 0);
  EXPECT_EQ(ParseSmtpMaxSize(TqvStringList{"250 SIZE abc"}), 0);
  EXPECT_EQ(ParseSmtpMaxSize(TqvStringList{"250 SIZE -2"}), 0);
  EXPECT_EQ(ParseSmtpMaxSize(TqvStringList{"250 SIZE +5"}), 0);
  EXPECT_EQ(ParseSmtpMaxSize(TqvStringList{"250 SIZE 99999999999999999999999"}), 0);
}

TEST(CommandLines, AuthChoiceTable) {
  using enum TqvSmtpAuthChoice;
  TqvStringList auth{"AUTH LOGIN PLAIN"};
  TqvStringList none{"PIPELINING"};
  struct Case {
    const char* name;
    bool creds;
    const TqvStringList* ext;
    TqvStringList methods;
    bool token, sasl, only;
    TqvSmtpAuthChoice want;
  } cases[] = {
      {"no credentials", false, &auth, {"LOGIN"}, false, true, true, acNone},
      {"no AUTH extension", true, &none, {}, false, false, false, acNone},
      {"no AUTH, sasl only", true, &none, {}, false, true, true, acRefuse},
      {"no AUTH, sasl without only", true, &none, {}, false, true, false, acNone},
      {"without sasl always LOGIN", true, &auth, {"CRAM-MD5"}, false, false, false, acLogin},
      {"sasl, LOGIN PLAIN", true, &auth, {"LOGIN", "PLAIN"}, false, true, false, acLogin},
      {"sasl only, LOGIN PLAIN", true, &auth, {"LOGIN", "PLAIN"}, false, true, true, acRefuse},
      {"NTLM before CRAM-MD5", true, &auth, {"CRAM-MD5", "NTLM"}, false, true, false, acNtlm},
      {"CRAM-MD5", true, &auth, {"login", "cram-md5"}, false, true, true, acCramMd5},
      {"XOAUTH2 with a token", true, &auth, {"NTLM", "XOAUTH2"}, true, true, false, acXOAuth2},
      {"OAUTHBEARER with a token", true, &auth, {"oauthbearer"}, true, true, false, acXOAuth2},
      {"XOAUTH2 without a token", true, &auth, {"XOAUTH2", "CRAM-MD5"}, false, true, false, acCramMd5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseSmtpAuth(c.creds, *c.ext, c.methods, c.token, c.sasl, c.only), c.want) << c.name;
}

TEST(CommandLines, SmtpAuthChoiceFollowsThePreferenceList) {
  using enum TqvSmtpAuthChoice;
  const TqvStringList auth{"AUTH PLAIN LOGIN"};
  const TqvStringList modern{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256", "OAUTHBEARER", "XOAUTH2",
                             "NTLM",               "CRAM-MD5",      "PLAIN"};
  struct Case {
    const char* name;
    TqvStringList methods;
    bool token, only, bind;
    TqvStringList preference;
    TqvSmtpAuthChoice want;
  } cases[] = {
      {"PLUS when the connection can bind", {"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"}, false, false, true, modern,
       acScramPlus},
      {"no binding: SCRAM without PLUS", {"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"}, false, false, false, modern,
       acScram},
      {"only PLUS offered, no binding: fall back", {"SCRAM-SHA-256-PLUS", "LOGIN"}, false, false, false, modern,
       acLogin},
      {"OAUTHBEARER named: used for itself", {"OAUTHBEARER", "XOAUTH2"}, true, false, false, modern, acOAuthBearer},
      {"OAUTHBEARER without a token", {"OAUTHBEARER", "PLAIN"}, false, false, false, modern, acPlain},
      {"PLAIN before LOGIN", {"LOGIN", "PLAIN"}, false, true, false, modern, acPlain},
      {"names compare without case", {"scram-sha-256"}, false, true, false, modern, acScram},
      {"unknown names are passed over", {"LOGIN"}, false, false, false, {"GSSAPI", "SCRAM-SHA-1"}, acLogin},
      {"empty preference, sasl only", {"CRAM-MD5"}, false, true, false, {}, acRefuse},
      {"order is the list's, not the server's", {"CRAM-MD5", "NTLM"}, false, false, false, {"CRAM-MD5", "NTLM"},
       acCramMd5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseSmtpAuth(true, auth, c.methods, c.token, true, c.only, c.preference, c.bind), c.want) << c.name;
  // The default list keeps the fixed order: OAUTHBEARER alone is taken by XOAUTH2.
  EXPECT_EQ(ChooseSmtpAuth(true, auth, {"OAUTHBEARER"}, true, true, false, DefaultSaslPreference()), acXOAuth2);
  EXPECT_EQ(SmtpAuthByName("scram-sha-256-plus"), acScramPlus);
  EXPECT_EQ(SmtpAuthByName("DIGEST-MD5"), acNone);
}

TEST(CommandLines, SecretsAreMaskedInTraceText) {
  EXPECT_EQ(MaskSecretCommand("AUTH XOAUTH2 dXNlcj1h\r\n", 2), "AUTH XOAUTH2 ********\r\n");
  EXPECT_EQ(MaskSecretCommand("c2VjcmV0\r\n", 0), "********\r\n");
  EXPECT_EQ(MaskSecretCommand("\r\n", 0), "\r\n");
  EXPECT_EQ(XOAuth2Raw("u", "Bearer t"), std::string("user=u\x01" "auth=Bearer t\x01\x01"));
}

TEST(CommandLines, EnvelopeAddressesThatWouldAddParameters) {
  struct Case {
    const char* address;
    bool safe;
  } cases[] = {{"bob@example.test", true},          {"\"john doe\"@example.test", true},
               {"\"a\\\"b c\"@x", true},            {"a@b> NOTIFY=NEVER", false},
               {"a@b NOTIFY=NEVER", false},         {"<a@b>", false},
               {"a\tb@x", false},                   {"\"open@x", false},
               {"", true}};
  for (const Case& c : cases) EXPECT_EQ(IsSafeEnvelopeAddress(c.address), c.safe) << c.address;
}

TEST(CommandLines, ExtensionKeywordsSizeLimitXTextAndEnhancedCodes) {
  const TqvStringList ext{"mail.test", "SIZE 1000", "8BITMIME", "AUTH=LOGIN", "dsn"};
  EXPECT_TRUE(HasSmtpExtension(ext, "DSN"));
  EXPECT_TRUE(HasSmtpExtension(ext, "auth"));
  EXPECT_FALSE(HasSmtpExtension(ext, "8BIT"));
  EXPECT_FALSE(HasSmtpExtension(ext, "SMTPUTF8"));

  struct SizeCase {
    TqvStringList lines;
    int64_t want;
  } sizes[] = {{{"SIZE 1000", "PIPELINING"}, 1000},  // not the last line
               {{"SIZE"}, 0},
               {{"SIZE -5"}, 0},
               {{"SIZE 12x"}, 0},
               {{"SIZEX 5"}, 0},
               {{"size 77"}, 77},
               {{"PIPELINING"}, 0}};
  for (const SizeCase& c : sizes) EXPECT_EQ(ParseSmtpSizeExtension(c.lines), c.want) << c.lines.Text();

  EXPECT_EQ(XText("bob@example.test"), "bob@example.test");
  EXPECT_EQ(XText("a+b=c d"), "a+2Bb+3Dc+20d");
  EXPECT_EQ(XText("\x01\xc3\xa9~"), "+01+C3+A9~");
  EXPECT_EQ(XText(""), "");

  struct CodeCase {
    const char* text;
    int32_t code;
    const char* want;
  } codes[] = {{"550 5.1.1 User unknown", 550, "5.1.1"},
               {"550-5.7.1 first line\r\n550 5.7.1 second", 550, "5.7.1"},
               {"452 4.3.1", 452, "4.3.1"},
               {"250 2.0.0 Ok: queued", 250, "2.0.0"},
               {"550 4.1.1 wrong class", 550, ""},
               {"550 5.1 too short", 550, ""},
               {"550 5.1234.1 subject too long", 550, ""},
               {"550 5.1.1x glued", 550, ""},
               {"550 User unknown", 550, ""},
               {"550", 550, ""}};
  for (const CodeCase& c : codes) EXPECT_EQ(ParseEnhancedStatusCode(c.text, c.code), c.want) << c.text;

  const TqvStringList body{"plain", "caf\xc3\xa9", "end"};
  EXPECT_TRUE(HasEightBitLine(body, 0, 3));
  EXPECT_FALSE(HasEightBitLine(body, 0, 1));
  EXPECT_FALSE(HasEightBitLine(body, 2, 1));
}
