#include "util/qvIdnTranslator.h"

#include <gtest/gtest.h>

#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"

using namespace qv;

namespace {

struct Sample {
  const char* Name;
  const char32_t* CodePoints;
  const char* Punycode;  // as printed in RFC 3492 section 7.1, with its mixed-case annotations
};

// RFC 3492 section 7.1.
const Sample Samples[] = {
    {"A", U"\U00000644\U0000064A\U00000647\U00000645\U00000627\U00000628\U0000062A\U00000643\U00000644\U00000645\U00000648\U00000634\U00000639\U00000631\U00000628\U0000064A\U0000061F", "egbpdaj6bu4bxfgehfvwxn"},
    {"B", U"\U00004ED6\U00004EEC\U00004E3A\U00004EC0\U00004E48\U00004E0D\U00008BF4\U00004E2D\U00006587", "ihqwcrb4cv8a8dqg056pqjye"},
    {"C", U"\U00004ED6\U00005011\U00007232\U00004EC0\U00009EBD\U00004E0D\U00008AAA\U00004E2D\U00006587", "ihqwctvzc91f659drss3x8bo0yb"},
    {"D", U"Pro\U0000010Dprost\U0000011Bnemluv\U000000ED\U0000010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"E", U"\U000005DC\U000005DE\U000005D4\U000005D4\U000005DD\U000005E4\U000005E9\U000005D5\U000005D8\U000005DC\U000005D0\U000005DE\U000005D3\U000005D1\U000005E8\U000005D9\U000005DD\U000005E2\U000005D1\U000005E8\U000005D9\U000005EA", "4dbcagdahymbxekheh6e0a7fei0b"},
    {"F", U"\U0000092F\U00000939\U00000932\U0000094B\U00000917\U00000939\U0000093F\U00000928\U0000094D\U00000926\U00000940\U00000915\U0000094D\U0000092F\U0000094B\U00000902\U00000928\U00000939\U00000940\U00000902\U0000092C\U0000094B\U00000932\U00000938\U00000915\U00000924\U00000947\U00000939\U00000948\U00000902", "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"G", U"\U0000306A\U0000305C\U0000307F\U00003093\U0000306A\U000065E5\U0000672C\U00008A9E\U00003092\U00008A71\U00003057\U00003066\U0000304F\U0000308C\U0000306A\U00003044\U0000306E\U0000304B", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"H", U"\U0000C138\U0000ACC4\U0000C758\U0000BAA8\U0000B4E0\U0000C0AC\U0000B78C\U0000B4E4\U0000C774\U0000D55C\U0000AD6D\U0000C5B4\U0000B97C\U0000C774\U0000D574\U0000D55C\U0000B2E4\U0000BA74\U0000C5BC\U0000B9C8\U0000B098\U0000C88B\U0000C744\U0000AE4C", "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"I", U"\U0000043F\U0000043E\U00000447\U00000435\U0000043C\U00000443\U00000436\U00000435\U0000043E\U0000043D\U00000438\U0000043D\U00000435\U00000433\U0000043E\U00000432\U0000043E\U00000440\U0000044F\U00000442\U0000043F\U0000043E\U00000440\U00000443\U00000441\U00000441\U0000043A\U00000438", "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
    {"J", U"Porqu\U000000E9nopuedensimplementehablarenEspa\U000000F1ol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"K", U"T\U00001EA1isaoh\U00001ECDkh\U000000F4ngth\U00001EC3ch\U00001EC9n\U000000F3iti\U00001EBFngVi\U00001EC7t", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"L", U"3\U00005E74B\U00007D44\U000091D1\U0000516B\U00005148\U0000751F", "3B-ww4c5e180e575a65lsy2b"},
    {"M", U"\U00005B89\U00005BA4\U00005948\U00007F8E\U00006075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"N", U"Hello-Another-Way-\U0000305D\U0000308C\U0000305E\U0000308C\U0000306E\U00005834\U00006240", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"O", U"\U00003072\U00003068\U00003064\U00005C4B\U00006839\U0000306E\U00004E0B2", "2-u9tlzr9756bt3uc0v"},
    {"P", U"Maji\U00003067Koi\U00003059\U0000308B5\U000079D2\U0000524D", "MajiKoi5-783gue6qz075azm5e"},
    {"Q", U"\U000030D1\U000030D5\U000030A3\U000030FCde\U000030EB\U000030F3\U000030D0", "de-jg4avhby1noc0d"},
    {"R", U"\U0000305D\U0000306E\U000030B9\U000030D4\U000030FC\U000030C9\U00003067", "d9juau41awczczp"},
    {"S", U"-> $1.00 <-", "-> $1.00 <--"},
};

std::string Message(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EqvIdnError& e) {
    return e.Message();
  }
  return "(no exception)";
}

}  // namespace

TEST(Punycode, Rfc3492Samples) {
  for (const Sample& s : Samples) {
    // The encoder writes lower-case digits; the sample's annotations only change letter case.
    EXPECT_EQ(LowerCase(TqvIdnTranslator::PunycodeEncode(s.CodePoints)), LowerCase(s.Punycode)) << s.Name;
    EXPECT_EQ(TqvIdnTranslator::PunycodeDecode(s.Punycode), std::u32string(s.CodePoints)) << s.Name;
    std::string label = TqvTranslator::CodePointsToUtf8(s.CodePoints);
    if (!TqvIdnTranslator::IsAscii(label)) {
      std::string ace = TqvIdnTranslator::ToAsciiLabel(label);
      EXPECT_EQ(ace.substr(0, 4), "xn--") << s.Name;
      EXPECT_EQ(TqvIdnTranslator::ToUnicodeLabel(ace), label) << s.Name;
    }
  }
}

TEST(Punycode, Labels) {
  EXPECT_EQ(TqvIdnTranslator::ToAsciiLabel("b\xC3\xBC" "cher"), "xn--bcher-kva");  // bücher
  EXPECT_EQ(TqvIdnTranslator::ToAsciiLabel("MixedCase-Label"), "MixedCase-Label");
  EXPECT_EQ(TqvIdnTranslator::ToAsciiLabel(""), "");
  // Only non-ASCII characters: digits follow the prefix directly, no delimiter.
  EXPECT_EQ(TqvIdnTranslator::ToAsciiLabel("\xC3\xBC"), "xn--tda");
  EXPECT_EQ(TqvIdnTranslator::ToAsciiLabel("\xF0\x9F\x98\x80"), "xn--e28h");  // a four-byte sequence
  EXPECT_TRUE(TqvIdnTranslator::IsAscii(""));
  EXPECT_FALSE(TqvIdnTranslator::IsAscii("\xC3\xBC"));
}

TEST(Punycode, Domains) {
  EXPECT_EQ(TqvIdnTranslator::ToAsciiDomain("www.b\xC3\xBC" "cher.de"), "www.xn--bcher-kva.de");
  EXPECT_EQ(TqvIdnTranslator::ToAsciiDomain("a..b\xC3\xBC."), "a..xn--b-eha.");
  EXPECT_EQ(TqvIdnTranslator::ToAsciiDomain("example.com"), "example.com");
  EXPECT_EQ(TqvIdnTranslator::ToAsciiDomain(""), "");
}

TEST(Punycode, BadInputRaises) {
  const std::string bad = "Bad input value for the IDN translator";
  // A control character would otherwise turn the name into another one (the splitter drops it).
  EXPECT_EQ(Message([] { TqvIdnTranslator::ToAsciiLabel(std::string("a\0b", 3)); }), bad);
  EXPECT_EQ(Message([] { TqvIdnTranslator::ToAsciiLabel("b\xC3\xBC\r\ncher"); }), bad);
  EXPECT_EQ(Message([] { TqvIdnTranslator::ToAsciiDomain("evil\x01.example.com"); }), bad);
  EXPECT_EQ(Message([] { TqvIdnTranslator::ToAsciiDomain("a\nb.com"); }), bad);
  EXPECT_EQ(Message([] { TqvIdnTranslator::ToAsciiLabel("\xC2\x85x"); }), bad);  // C1 control
  EXPECT_EQ(Message([] { TqvIdnTranslator::ToAsciiLabel("b\xFC" "cher"); }), bad);   // not UTF-8
  EXPECT_EQ(Message([] { TqvIdnTranslator::PunycodeDecode("abc-$"); }), bad);
  EXPECT_EQ(Message([] { TqvIdnTranslator::PunycodeDecode("a\xC3\xBC-b"); }), bad);
  EXPECT_EQ(Message([] { TqvIdnTranslator::PunycodeDecode("bcher-kv"); }), bad);  // cut short
}

TEST(Punycode, OverflowRaises) {
  const std::string overflow = "Input value needs wider integers to translate";
  // (m - n) * (h + 1) past 2^31 - 1: many characters below a very high code point.
  std::u32string many(20000, U'\u00E9');
  many += U'\U0010FFFF';
  EXPECT_EQ(Message([&] { TqvIdnTranslator::PunycodeEncode(many); }), overflow);
  EXPECT_EQ(Message([] { TqvIdnTranslator::PunycodeDecode("99999999999"); }), overflow);
}

TEST(Punycode, RandomInputDecodesOrRaises) {
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  const char alphabet[] = "abcz0189-A";
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string in(next() % 10, 'a');
    for (char& c : in) c = alphabet[next() % (sizeof alphabet - 1)];
    try {
      std::u32string cps = TqvIdnTranslator::PunycodeDecode(in);
      ++decoded;
      for (char32_t c : cps) ASSERT_TRUE(c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF));
      // Whatever decodes encodes back to the same code points.
      EXPECT_EQ(TqvIdnTranslator::PunycodeDecode(TqvIdnTranslator::PunycodeEncode(cps)), cps) << in;
    } catch (const EqvIdnError&) {
    }
  }
  EXPECT_GT(decoded, 100);
}
