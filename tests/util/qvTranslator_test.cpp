#include "util/qvTranslator.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>

#include "platform/qvSysUtils.h"

using namespace qv;

namespace {

// glibc's iconv as the oracle: one byte of ACharSet decoded to a code point, or -1 when the
// set does not define it.
long IconvDecodeByte(const char* ACharSet, uint8_t AByte) {
  iconv_t cd = iconv_open("UTF-32LE", ACharSet);
  if (cd == reinterpret_cast<iconv_t>(-1)) ADD_FAILURE() << "iconv lacks " << ACharSet;
  char in = static_cast<char>(AByte);
  char out[16];
  char* pin = &in;
  char* pout = out;
  size_t inLeft = 1, outLeft = sizeof out;
  size_t r = iconv(cd, &pin, &inLeft, &pout, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || pout - out != 4) return -1;
  return static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8 | static_cast<uint8_t>(out[2]) << 16;
}

// One code point encoded by iconv, or -1 when the set cannot hold it (or needs several bytes).
int IconvEncodeCodePoint(const char* ACharSet, char32_t ACodePoint) {
  iconv_t cd = iconv_open(ACharSet, "UTF-32LE");
  char in[4] = {static_cast<char>(ACodePoint), static_cast<char>(ACodePoint >> 8), static_cast<char>(ACodePoint >> 16), 0};
  char out[16];
  char* pin = in;
  char* pout = out;
  size_t inLeft = 4, outLeft = sizeof out;
  size_t r = iconv(cd, &pin, &inLeft, &pout, &outLeft);
  iconv_close(cd);
  if (r != 0 || pout - out != 1) return -1;  // r > 0 would be an approximation
  return static_cast<uint8_t>(out[0]);
}

std::string Utf8(char32_t C) {
  std::string s;
  TqvTranslator::AppendUtf8(s, C);
  return s;
}

std::string Str(const TqvByteArray& A) { return std::string(A.begin(), A.end()); }
TqvByteArray Bytes(const std::string& S) { return TqvByteArray(S.begin(), S.end()); }

struct TableCase {
  const char* Name;     // our name
  const char* Oracle;   // glibc's name of the same code page
  std::vector<uint8_t> Exceptions;  // bytes where the published maps we follow differ from glibc
};

const TableCase Tables[] = {
    {"ISO-8859-1", "WINDOWS-1252", {}},
    {"Latin1", "WINDOWS-1252", {}},
    {"ISO-8859-2", "ISO-8859-2", {}},
    {"Windows-1250", "WINDOWS-1250", {}},
    {"ibm866", "IBM866", {}},
    {"ISO-8859-5", "ISO-8859-5", {}},
    {"koi8-r", "KOI8-R", {}},
    {"koi8-u", "KOI8-U", {}},
    {"Windows-1251", "WINDOWS-1251", {}},
    // Apple's current map has the euro sign at 0xFF where glibc keeps the older currency sign.
    {"x-mac-cyrillic", "MAC-CYRILLIC", {0xFF}},
};

}  // namespace

TEST(Translator, EveryTableByteMatchesIconvAndRoundTrips) {
  for (const TableCase& t : Tables) {
    for (int b = 0; b < 256; ++b) {
      auto byte = static_cast<uint8_t>(b);
      std::string text = TqvTranslator::GetString({byte}, t.Name);
      std::u32string cps = TqvTranslator::Utf8ToCodePoints(text);
      ASSERT_EQ(cps.size(), 1u) << t.Name << " " << b;
      bool exception = std::find(t.Exceptions.begin(), t.Exceptions.end(), byte) != t.Exceptions.end();
      long oracle = IconvDecodeByte(t.Oracle, byte);
      if (!exception) {
        // A byte the code page leaves unassigned decodes to the C1 control of the same value.
        EXPECT_EQ(static_cast<long>(cps[0]), oracle < 0 ? b : oracle) << t.Name << " byte " << b;
      }
      EXPECT_EQ(TqvTranslator::GetBytes(text, t.Name), TqvByteArray{byte}) << t.Name << " byte " << b;
    }
  }
}

TEST(Translator, EveryTableEncodesWhatIconvEncodes) {
  for (const TableCase& t : Tables) {
    for (char32_t c = 1; c < 0x2600; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      int oracle = IconvEncodeCodePoint(t.Oracle, c);
      TqvByteArray ours = TqvTranslator::GetBytes(Utf8(c), t.Name);
      ASSERT_EQ(ours.size(), 1u);
      bool exception = (oracle >= 0 && std::find(t.Exceptions.begin(), t.Exceptions.end(), oracle) != t.Exceptions.end()) ||
                       (std::find(t.Exceptions.begin(), t.Exceptions.end(), ours[0]) != t.Exceptions.end() && ours[0] != '?');
      if (exception) continue;
      if (oracle < 0) {
        // Unassigned bytes carry their C1 control through; everything else the set lacks is '?'.
        bool c1 = c >= 0x80 && c <= 0x9F && ours[0] == c;
        EXPECT_TRUE(ours[0] == '?' || c1) << t.Name << " U+" << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(TqvTranslator::CanEncode(Utf8(c), t.Name), c1) << t.Name << " U+" << std::hex << static_cast<unsigned>(c);
      } else {
        EXPECT_EQ(ours[0], oracle) << t.Name << " U+" << std::hex << static_cast<unsigned>(c);
      }
    }
  }
}

TEST(Translator, LettersTheOldSwapListsMissed) {
  struct {
    const char* CharSet;
    uint8_t Byte;
    const char* Text;
  } cases[] = {
      {"ISO-8859-2", 0xA1, "\xC4\x84"},      // Ą
      {"ISO-8859-2", 0xB1, "\xC4\x85"},      // ą
      {"ISO-8859-2", 0xA5, "\xC4\xBD"},      // Ľ
      {"ISO-8859-2", 0xBB, "\xC5\xA5"},      // ť
      {"ISO-8859-2", 0xA9, "\xC5\xA0"},      // Š
      {"ibm866", 0xF0, "\xD0\x81"},          // Ё
      {"ibm866", 0xF1, "\xD1\x91"},          // ё
      {"ibm866", 0xA0, "\xD0\xB0"},          // а
      {"ISO-8859-5", 0xA1, "\xD0\x81"},      // Ё
      {"ISO-8859-5", 0xD0, "\xD0\xB0"},      // а
      {"koi8-r", 0xC1, "\xD0\xB0"},          // а
      {"koi8-r", 0xB3, "\xD0\x81"},          // Ё
      {"koi8-u", 0xA4, "\xD1\x94"},          // є
      {"koi8-u", 0xA6, "\xD1\x96"},          // і
      {"koi8-u", 0xAD, "\xD2\x91"},          // ґ
      {"Windows-1251", 0xA1, "\xD0\x8E"},    // Ў
      {"Windows-1251", 0xA2, "\xD1\x9E"},    // ў
      {"x-mac-cyrillic", 0x80, "\xD0\x90"},  // А
      {"x-mac-cyrillic", 0xA7, "\xD0\x86"},  // І
      {"x-mac-cyrillic", 0xFF, "\xE2\x82\xAC"},  // €
      {"ISO-8859-1", 0x93, "\xE2\x80\x9C"},  // “ (windows-1252)
      {"ISO-8859-1", 0xE9, "\xC3\xA9"},      // é
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TqvTranslator::GetString({c.Byte}, c.CharSet), c.Text) << c.CharSet << " " << int(c.Byte);
    EXPECT_EQ(TqvTranslator::GetBytes(c.Text, c.CharSet), TqvByteArray{c.Byte}) << c.CharSet;
  }
}

TEST(Translator, ComposedKoiWinSets) {
  // KOI8-WIN: the KOI8-R letter correspondence applied twice, with its fixed exceptions.
  EXPECT_EQ(TqvTranslator::GetString({0xC1}, "KOI8-WIN"), "\xD0\xAE");  // -> 0xE0 -> 0xDE: Ю
  EXPECT_EQ(TqvTranslator::GetString({0x9A}, "KOI8-WIN"), "\xD0\xAA");  // -> 0xDA: Ъ
  EXPECT_EQ(TqvTranslator::GetString({0xB3}, "KOI8-WIN"), "\xD1\x96");  // unchanged 0xB3: і
  EXPECT_EQ(TqvTranslator::GetString({'A'}, "KOI8-WIN"), "A");
  EXPECT_EQ(TqvTranslator::GetBytes("\xD0\xAA", "KOI8-WIN"), TqvByteArray{0x9A});
  // WIN-KOI8: Windows-1251 bytes read as KOI8-R.
  EXPECT_EQ(TqvTranslator::GetString({0xE0}, "WIN-KOI8"), "\xD0\x91");  // -> 0xC1: Б
  EXPECT_EQ(TqvTranslator::GetString({0x95}, "WIN-KOI8"), "\xD1\x8F");  // -> 0xFF: я
  EXPECT_EQ(TqvTranslator::GetString({0xA8}, "WIN-KOI8"), "\xD0\x81");  // unchanged: Ё
  EXPECT_EQ(TqvTranslator::GetBytes("\xD1\x8F", "WIN-KOI8"), TqvByteArray{0xE7});  // я
  EXPECT_EQ(TqvTranslator::GetBytes("\xD0\xB0", "WIN-KOI8"), TqvByteArray{0xDE});  // а
  EXPECT_EQ(TqvTranslator::GetBytes("\xE2\x82\xAC\xC3\xA9", "win-koi8"), Bytes("\x88?"));  // €, é
}

TEST(Translator, Utf8) {
  EXPECT_EQ(TqvTranslator::GetBytes("\xC3\xA9", "UTF-8"), Bytes("\xC3\xA9"));
  EXPECT_EQ(TqvTranslator::GetString(Bytes("\xC3\xA9"), "utf-8"), "\xC3\xA9");
  EXPECT_EQ(TqvTranslator::GetBytes("\xC3\xA9", "iso-8859-1"), TqvByteArray{0xE9});
  // Invalid input: one U+FFFD per maximal invalid subsequence; the next byte is kept.
  const std::string R = "\xEF\xBF\xBD";
  struct {
    std::string In, Out;
  } cases[] = {
      {"\xC3\x41", R + "A"},
      {"\xC3 ", R + " "},
      {"\xC3", R},
      {"\xE0\x80", R + R},          // overlong lead
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xF0\x9F\x98", R},          // cut short
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF\xFEx", R + R + "x"},
      {"\xC0\xAF", R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TqvTranslator::GetString(Bytes(c.In), "utf-8"), c.Out);
    EXPECT_EQ(TqvTranslator::IsValidUtf8(c.In), c.In == c.Out);
  }
  EXPECT_TRUE(TqvTranslator::IsValidUtf8(R));
  EXPECT_FALSE(TqvTranslator::CanEncode("\xC3", "utf-8"));
}

TEST(Translator, PassThroughNames) {
  std::string high = "a\xE9\xFF\x80";
  for (const char* name : {"", "us-ascii", "US-ASCII", "no-such-charset", "utf-8//TRANSLIT", "koi8-r,utf-8"}) {
    EXPECT_EQ(TqvTranslator::GetBytes(high, name), Bytes(high)) << name;
    EXPECT_EQ(TqvTranslator::GetString(Bytes(high), name), high) << name;
    EXPECT_TRUE(TqvTranslator::IsPassThrough(name)) << name;
  }
  EXPECT_TRUE(TqvTranslator::IsKnownCharSet("KOI8-R"));
  EXPECT_TRUE(TqvTranslator::IsKnownCharSet("Shift_JIS"));
  EXPECT_FALSE(TqvTranslator::IsKnownCharSet("no-such-charset"));
}

TEST(Translator, IconvSets) {
  // Names outside the table that the system converter knows.
  EXPECT_EQ(TqvTranslator::GetString({0x93, 'x', 0x94}, "windows-1252"), "\xE2\x80\x9Cx\xE2\x80\x9D");
  EXPECT_EQ(TqvTranslator::GetBytes("\xE2\x82\xAC", "ISO-8859-15"), TqvByteArray{0xA4});
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
  TqvByteArray sjis = TqvTranslator::GetBytes(nihon, "shift_jis");
  EXPECT_EQ(sjis, (TqvByteArray{0x93, 0xFA, 0x96, 0x7B}));
  EXPECT_EQ(TqvTranslator::GetString(sjis, "SHIFT_JIS"), nihon);
  // A stateful set ends in its initial state.
  TqvByteArray jis = TqvTranslator::GetBytes(nihon + "a", "iso-2022-jp");
  EXPECT_EQ(Str(jis), "\x1B$BF|K\\\x1B(Ba");
  EXPECT_EQ(TqvTranslator::GetString(jis, "iso-2022-jp"), nihon + "a");
  // What the set cannot hold becomes '?'; bytes it does not define decode to U+FFFD.
  EXPECT_EQ(Str(TqvTranslator::GetBytes("a" + nihon + "b", "ISO-8859-15")), "a??b");
  EXPECT_FALSE(TqvTranslator::CanEncode(nihon, "ISO-8859-15"));
  EXPECT_TRUE(TqvTranslator::CanEncode(nihon, "gb2312"));
  EXPECT_EQ(TqvTranslator::GetString({'a', 0xA0, 'b'}, "shift_jis"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(TqvTranslator::GetString({'a', 0x93}, "shift_jis"), "a\xEF\xBF\xBD");  // cut short
  EXPECT_EQ(TqvTranslator::GetByteCount(nihon, "utf-16le"), 4);
}

TEST(Translator, TableUnmappableBecomesQuestionMark) {
  EXPECT_EQ(Str(TqvTranslator::GetBytes("a\xE2\x82\xAC\xD0\xB0z", "ISO-8859-2")), "a??z");  // € а
  EXPECT_EQ(Str(TqvTranslator::GetBytes("\xC3", "koi8-r")), "?");                       // invalid UTF-8
  EXPECT_FALSE(TqvTranslator::CanEncode("\xD0\xB0", "ISO-8859-2"));
  EXPECT_TRUE(TqvTranslator::CanEncode("\xD0\xB0", "koi8-r"));
}

TEST(Translator, RangesAndEmptyInput) {
  TqvByteArray b{'a', 0, 'b', 'c'};
  EXPECT_EQ(TqvTranslator::GetString(b, 0, 0, "koi8-r"), "");
  EXPECT_EQ(TqvTranslator::GetString(b, 0, -3, ""), "");
  EXPECT_EQ(TqvTranslator::GetString(b, 0, 3, "koi8-r"), std::string("a\0b", 3));
  EXPECT_EQ(TqvTranslator::GetString(b, 2, 100, ""), "bc");
  EXPECT_EQ(TqvTranslator::GetString(b, 4, 1, ""), "");
  EXPECT_EQ(TqvTranslator::GetString(b, -1, 1, ""), "");
  EXPECT_TRUE(TqvTranslator::GetBytes("", "utf-8").empty());
  EXPECT_TRUE(TqvTranslator::GetBytes("", "koi8-r").empty());
  EXPECT_EQ(TqvTranslator::GetByteCount("\xD0\xB0\xD0\xB1", "koi8-r"), 2);
  EXPECT_EQ(TqvTranslator::TranslateTo("koi8-r", "\xD0\xB0"), "\xC1");
  EXPECT_EQ(TqvTranslator::TranslateFrom("KOI8-R", "\xC1"), "\xD0\xB0");
}

TEST(Translator, Utf16) {
  const std::string text = std::string("a\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11);
  std::u16string wide = TqvTranslator::AnsiToWide(text);
  EXPECT_EQ(wide, (std::u16string{u'a', u'\0', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(TqvTranslator::WideToAnsi(wide), text);
  EXPECT_EQ(TqvTranslator::Utf8Encode(wide), text);
  EXPECT_EQ(TqvTranslator::Utf8Decode(text), wide);
  EXPECT_EQ(TqvTranslator::Utf8Encode(std::u16string{0xD83D, u'x'}), "\xEF\xBF\xBDx");  // lone surrogate
  EXPECT_EQ(TqvTranslator::Utf8Encode(std::u16string{0xDE00}), "\xEF\xBF\xBD");
  EXPECT_EQ(TqvTranslator::Utf8Decode("\xC3\x41"), (std::u16string{0xFFFD, u'A'}));
  EXPECT_EQ(TqvTranslator::AnsiToWide(""), u"");
}

TEST(TextDecoder, PiecesJoinWhole) {
  TqvTextDecoder utf8("utf-8");
  EXPECT_EQ(utf8.Decode("a\xE2\x82", false), "a");
  EXPECT_EQ(utf8.Decode("\xAC", false), "\xE2\x82\xAC");
  EXPECT_EQ(utf8.Decode("\xC3", true), "\xEF\xBF\xBD");  // cut short at the end
  EXPECT_EQ(utf8.Decode("\xE0\x80", false), "\xEF\xBF\xBD\xEF\xBF\xBD");  // invalid now, not later
  TqvTextDecoder sjis("shift_jis");
  EXPECT_EQ(sjis.Decode("\x93", false), "");
  EXPECT_EQ(sjis.Decode("\xFA", true), "\xE6\x97\xA5");
  TqvTextDecoder koi("koi8-r");
  EXPECT_EQ(koi.Decode("\xC1", false), "\xD0\xB0");
}

TEST(Translator, RandomBytesDecodeToValidText) {
  // Deterministic noise biased to the bytes that make UTF-8 sequences.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  const uint8_t pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                          0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 5000; ++round) {
    std::string in(next() % 12, '\0');
    for (char& c : in) c = static_cast<char>(pool[next() % sizeof pool]);
    std::string out = TqvTranslator::GetString(Bytes(in), "utf-8");
    ASSERT_TRUE(TqvTranslator::IsValidUtf8(out));
    if (TqvTranslator::IsValidUtf8(in)) {
      EXPECT_EQ(out, in);
    }
    EXPECT_EQ(TqvTranslator::WideToAnsi(TqvTranslator::AnsiToWide(in)), out);
    for (const char* set : {"koi8-r", "KOI8-WIN", "shift_jis", "iso-2022-jp"})
      ASSERT_TRUE(TqvTranslator::IsValidUtf8(TqvTranslator::GetString(Bytes(in), set))) << set;
    // Text in, bytes out, and back: what the set holds survives.
    std::string back = TqvTranslator::GetString(TqvTranslator::GetBytes(out, "utf-16le"), "utf-16le");
    EXPECT_EQ(back, out);
  }
}
