#include "util/qvTranslator.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/qvSysUtils.h"

namespace qv {

namespace {

// Bytes 0x80-0xFF of the published code pages as Unicode code points (generated from the
// Unicode consortium's mapping files). Bytes a code page leaves unassigned hold the C1
// control of the same value, as the platform converters do.

constexpr uint16_t Windows1252High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

constexpr uint16_t Iso8859_2High[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087,
    0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D, 0x008E, 0x008F,
    0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F,
    0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7,
    0x00A8, 0x0160, 0x015E, 0x0164, 0x0179, 0x00AD, 0x017D, 0x017B,
    0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7,
    0x00B8, 0x0161, 0x015F, 0x0165, 0x017A, 0x02DD, 0x017E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

constexpr uint16_t Windows1250High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

constexpr uint16_t Ibm866High[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

constexpr uint16_t Iso8859_5High[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087,
    0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D, 0x008E, 0x008F,
    0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F,
    0x00A0, 0x0401, 0x0402, 0x0403, 0x0404, 0x0405, 0x0406, 0x0407,
    0x0408, 0x0409, 0x040A, 0x040B, 0x040C, 0x00AD, 0x040E, 0x040F,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x2116, 0x0451, 0x0452, 0x0453, 0x0454, 0x0455, 0x0456, 0x0457,
    0x0458, 0x0459, 0x045A, 0x045B, 0x045C, 0x00A7, 0x045E, 0x045F,
};

constexpr uint16_t Koi8RHigh[128] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524,
    0x252C, 0x2534, 0x253C, 0x2580, 0x2584, 0x2588, 0x258C, 0x2590,
    0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7,
    0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555, 0x2556,
    0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E,
    0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565,
    0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x00A9,
    0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,
    0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,
    0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,
    0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

constexpr uint16_t Koi8UHigh[128] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524,
    0x252C, 0x2534, 0x253C, 0x2580, 0x2584, 0x2588, 0x258C, 0x2590,
    0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7,
    0x2550, 0x2551, 0x2552, 0x0451, 0x0454, 0x2554, 0x0456, 0x0457,
    0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x0491, 0x255D, 0x255E,
    0x255F, 0x2560, 0x2561, 0x0401, 0x0404, 0x2563, 0x0406, 0x0407,
    0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x0490, 0x256C, 0x00A9,
    0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,
    0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,
    0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,
    0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

constexpr uint16_t Windows1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

constexpr uint16_t MacCyrillicHigh[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x2020, 0x00B0, 0x0490, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x0406,
    0x00AE, 0x00A9, 0x2122, 0x0402, 0x0452, 0x2260, 0x0403, 0x0453,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x0456, 0x00B5, 0x0491, 0x0408,
    0x0404, 0x0454, 0x0407, 0x0457, 0x0409, 0x0459, 0x040A, 0x045A,
    0x0458, 0x0405, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x040B, 0x045B, 0x040C, 0x045C, 0x0455,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x201E,
    0x040E, 0x045E, 0x040F, 0x045F, 0x2116, 0x0401, 0x0451, 0x044F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x20AC,
};


constexpr char32_t Replacement = 0xFFFD;

// A byte-to-code-point map for 0x80-0xFF and its sorted inverse.
class TCodePage {
public:
  explicit TCodePage(const uint16_t* AHigh) : FHigh(AHigh) {
    for (int i = 0; i < 128; ++i) FInverse[static_cast<size_t>(i)] = {AHigh[i], static_cast<uint8_t>(0x80 + i)};
    std::sort(FInverse.begin(), FInverse.end());
  }
  char32_t Decode(uint8_t AByte) const { return AByte < 0x80 ? AByte : FHigh[AByte - 0x80]; }
  /// The byte of ACodePoint, or -1.
  int Encode(char32_t ACodePoint) const {
    if (ACodePoint < 0x80) return static_cast<int>(ACodePoint);
    if (ACodePoint > 0xFFFF) return -1;
    auto it = std::lower_bound(FInverse.begin(), FInverse.end(), std::pair<uint16_t, uint8_t>(static_cast<uint16_t>(ACodePoint), 0));
    return it != FInverse.end() && it->first == ACodePoint ? it->second : -1;
  }

private:
  const uint16_t* FHigh;
  std::array<std::pair<uint16_t, uint8_t>, 128> FInverse{};
};

const TCodePage& Cp1251() {
  static const TCodePage cp(Windows1251High);
  return cp;
}

// The two composed sets translate bytes to and from Windows-1251 bytes through byte tables
// built from the KOI8-R letter correspondence.
struct TByteTables {
  std::array<uint8_t, 256> Decode{}, Encode{};
};

struct TComposedTables {
  TByteTables Koi8Win, WinKoi8;
};

const TComposedTables& Composed() {
  static const TComposedTables tables = [] {
    std::array<uint8_t, 256> rdec{}, renc{};
    for (int i = 0; i < 256; ++i) rdec[static_cast<size_t>(i)] = renc[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    for (int b = 0xC0; b <= 0xFF; ++b) {
      int l = Cp1251().Encode(Koi8RHigh[b - 0x80]);
      rdec[static_cast<size_t>(b)] = static_cast<uint8_t>(l);
      renc[static_cast<size_t>(l)] = static_cast<uint8_t>(b);
    }
    rdec[0xA3] = 0xB8;
    rdec[0xB3] = 0xA8;
    rdec[0xB8] = 0xA3;
    renc[0xB8] = 0xA3;
    renc[0xA8] = 0xB3;
    renc[0xA3] = 0xB8;
    TComposedTables t;
    for (size_t i = 0; i < 256; ++i) {
      t.Koi8Win.Decode[i] = rdec[rdec[i]];
      t.Koi8Win.Encode[i] = renc[renc[i]];
      t.WinKoi8.Decode[i] = renc[i];
      t.WinKoi8.Encode[i] = rdec[i];
    }
    t.Koi8Win.Decode[0x9A] = 0xDA;
    t.Koi8Win.Decode[0xA1] = 0xE7;
    for (uint8_t b : {0xB3, 0xD1, 0xFF}) t.Koi8Win.Decode[b] = b;
    t.Koi8Win.Encode[0xDA] = 0x9A;
    t.Koi8Win.Encode[0xE7] = 0xA1;
    t.Koi8Win.Encode[0xA8] = 0xA8;
    t.WinKoi8.Decode[0x95] = 0xFF;
    t.WinKoi8.Decode[0xE7] = 0xFF;
    for (uint8_t b : {0xA3, 0xA8, 0xB8, 0xC8, 0xDA, 0xE8}) t.WinKoi8.Decode[b] = b;
    t.WinKoi8.Encode[0xFF] = 0xE7;
    for (uint8_t b : {0xA3, 0xB3, 0xB8, 0xC9, 0xDA, 0xE9}) t.WinKoi8.Encode[b] = b;
    return t;
  }();
  return tables;
}

enum class TKind { Utf8, PassThrough, Table, Composed, Iconv };

struct TCharSet {
  TKind Kind = TKind::PassThrough;
  const TCodePage* Page = nullptr;        // Table
  const TByteTables* Bytes = nullptr;     // Composed (over Windows-1251)
};

const TCodePage* PageFor(int AIndex) {
  static const TCodePage pages[] = {TCodePage(Windows1252High), TCodePage(Iso8859_2High), TCodePage(Windows1250High),
                                    TCodePage(Ibm866High),      TCodePage(Iso8859_5High), TCodePage(Koi8RHigh),
                                    TCodePage(Koi8UHigh),       TCodePage(MacCyrillicHigh)};
  return &pages[AIndex];
}

bool IconvKnows(const std::string& AName) {
  iconv_t cd = iconv_open("UTF-8", AName.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

TCharSet Lookup(const std::string& AName) {
  if (AName.empty() || SameText(AName, "us-ascii") || SameText(AName, "ascii")) return {};
  if (SameText(AName, "utf-8") || SameText(AName, "utf8")) return {TKind::Utf8};
  static const std::pair<const char*, int> names[] = {
      {"ISO-8859-1", 0}, {"ISO-8859-2", 1}, {"Windows-1250", 2}, {"ibm866", 3},          {"ISO-8859-5", 4},
      {"koi8-r", 5},     {"koi8-u", 6},     {"KOI8-WIN", -1},    {"WIN-KOI8", -2},       {"Windows-1251", -3},
      {"x-mac-cyrillic", 7}, {"Latin1", 0}};
  for (const auto& [name, index] : names) {
    if (!SameText(AName, name)) continue;
    if (index == -1) return {TKind::Composed, &Cp1251(), &Composed().Koi8Win};
    if (index == -2) return {TKind::Composed, &Cp1251(), &Composed().WinKoi8};
    if (index == -3) return {TKind::Table, &Cp1251()};
    return {TKind::Table, PageFor(index)};
  }
  // Only plain names go to iconv: no "//" suffixes or lists from outside input.
  for (char c : AName)
    if (!(AsciiIsAlnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return {};
  if (IconvKnows(AName)) return {TKind::Iconv};
  return {};
}

class TIconv {
public:
  TIconv(const char* ATo, const char* AFrom) : FCd(iconv_open(ATo, AFrom)) {}
  ~TIconv() {
    if (Valid()) iconv_close(FCd);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool Valid() const { return FCd != reinterpret_cast<iconv_t>(-1); }
  /// Converts [AIn, AIn + ALen) and appends to AOut; returns false on an invalid or
  /// unconvertible sequence (AIn then points at it) or an incomplete one at the end
  /// (AIncomplete set).
  bool Convert(const char*& AIn, size_t& ALen, std::string& AOut, bool& AIncomplete) {
    AIncomplete = false;
    char buf[4096];
    while (true) {
      char* out = buf;
      size_t room = sizeof buf;
      char* in = const_cast<char*>(AIn);
      size_t r = iconv(FCd, AIn ? &in : nullptr, AIn ? &ALen : nullptr, &out, &room);
      int err = errno;
      AOut.append(buf, static_cast<size_t>(out - buf));
      if (AIn) AIn = in;
      if (r != static_cast<size_t>(-1)) return true;
      if (err == E2BIG) continue;
      if (err == EINVAL) AIncomplete = true;
      return false;
    }
  }
  void Flush(std::string& AOut) {
    const char* none = nullptr;
    size_t zero = 0;
    bool incomplete;
    Convert(none, zero, AOut, incomplete);
  }

private:
  iconv_t FCd;
};

// Decodes ABytes through ACd into AOut; an invalid byte becomes U+FFFD. Returns the number of
// trailing bytes of a sequence cut short, left undecoded when AFinal is false.
size_t IconvDecodeInto(TIconv& ACd, std::string_view ABytes, bool AFinal, std::string& AOut) {
  const char* in = ABytes.data();
  size_t left = ABytes.size();
  bool incomplete = false;
  while (left > 0) {
    if (ACd.Convert(in, left, AOut, incomplete)) break;
    if (incomplete && !AFinal) return left;
    TqvTranslator::AppendUtf8(AOut, Replacement);
    if (incomplete) break;
    ++in;
    --left;
  }
  if (AFinal) ACd.Flush(AOut);
  return 0;
}

std::string IconvDecode(const std::string& ACharSet, std::string_view ABytes) {
  TIconv cd("UTF-8", ACharSet.c_str());
  if (!cd.Valid()) return std::string(ABytes);
  std::string out;
  IconvDecodeInto(cd, ABytes, true, out);
  return out;
}

// Number of bytes at the end of AText that begin a UTF-8 sequence later bytes may complete.
size_t IncompleteUtf8Tail(std::string_view AText) {
  size_t n = AText.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<uint8_t>(AText[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need <= back) return 0;
    // Only a prefix that is valid so far waits; anything else decodes now.
    std::string_view tail = AText.substr(n - back);
    size_t pos = 0;
    TqvTranslator::DecodeUtf8At(tail, pos);
    return pos == back ? back : 0;
  }
  return 0;
}

// Encodes through iconv; a character the set cannot hold becomes '?' (and AFailed is set).
std::string IconvEncode(const std::string& ACharSet, std::string_view AText, bool& AFailed) {
  AFailed = false;
  std::string valid;
  for (char32_t c : TqvTranslator::Utf8ToCodePoints(AText)) TqvTranslator::AppendUtf8(valid, c);
  TIconv cd(ACharSet.c_str(), "UTF-8");
  if (!cd.Valid()) return std::string(AText);
  std::string out;
  const char* in = valid.data();
  size_t left = valid.size();
  bool incomplete = false;
  while (left > 0) {
    if (cd.Convert(in, left, out, incomplete)) break;
    AFailed = true;
    const char* q = "?";
    size_t qlen = 1;
    bool dummy;
    cd.Convert(q, qlen, out, dummy);
    size_t pos = static_cast<size_t>(in - valid.data());
    TqvTranslator::DecodeUtf8At(valid, pos);
    left -= pos - static_cast<size_t>(in - valid.data());
    in = valid.data() + pos;
  }
  cd.Flush(out);
  return out;
}

std::string Encode(const TCharSet& ASet, const std::string& ACharSet, const std::string& AText, bool& AFailed) {
  AFailed = false;
  switch (ASet.Kind) {
    case TKind::PassThrough:
      return AText;
    case TKind::Utf8: {
      if (TqvTranslator::IsValidUtf8(AText)) return AText;
      AFailed = true;
      return TqvTranslator::CodePointsToUtf8(TqvTranslator::Utf8ToCodePoints(AText));
    }
    case TKind::Iconv:
      return IconvEncode(ACharSet, AText, AFailed);
    case TKind::Table:
    case TKind::Composed:
      break;
  }
  std::string out;
  out.reserve(AText.size());
  size_t pos = 0;
  while (pos < AText.size()) {
    int b = ASet.Page->Encode(TqvTranslator::DecodeUtf8At(AText, pos));
    if (b < 0) {
      AFailed = true;
      out += '?';
      continue;
    }
    if (ASet.Kind == TKind::Composed) b = ASet.Bytes->Encode[static_cast<size_t>(b)];
    out += static_cast<char>(b);
  }
  return out;
}

std::string Decode(const TCharSet& ASet, const std::string& ACharSet, std::string_view ABytes) {
  switch (ASet.Kind) {
    case TKind::PassThrough:
      return std::string(ABytes);
    case TKind::Utf8:
      if (TqvTranslator::IsValidUtf8(ABytes)) return std::string(ABytes);
      return TqvTranslator::CodePointsToUtf8(TqvTranslator::Utf8ToCodePoints(ABytes));
    case TKind::Iconv:
      return IconvDecode(ACharSet, ABytes);
    case TKind::Table:
    case TKind::Composed:
      break;
  }
  std::string out;
  out.reserve(ABytes.size() * 2);
  for (char ch : ABytes) {
    auto b = static_cast<uint8_t>(ch);
    if (ASet.Kind == TKind::Composed) b = ASet.Bytes->Decode[b];
    TqvTranslator::AppendUtf8(out, ASet.Page->Decode(b));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UTF-8

char32_t TqvTranslator::DecodeUtf8At(std::string_view AText, size_t& APos) {
  auto b0 = static_cast<uint8_t>(AText[APos++]);
  if (b0 < 0x80) return b0;
  int need;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Replacement;
  }
  for (int k = 0; k < need; ++k) {
    if (APos >= AText.size()) return Replacement;
    auto b = static_cast<uint8_t>(AText[APos]);
    if (b < lo || b > hi) return Replacement;
    lo = 0x80;
    hi = 0xBF;
    cp = cp << 6 | (b & 0x3F);
    ++APos;
  }
  return cp;
}

void TqvTranslator::AppendUtf8(std::string& AText, char32_t ACodePoint) {
  char32_t c = ACodePoint;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = Replacement;
  if (c < 0x80) {
    AText += static_cast<char>(c);
  } else if (c < 0x800) {
    AText += static_cast<char>(0xC0 | c >> 6);
    AText += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    AText += static_cast<char>(0xE0 | c >> 12);
    AText += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    AText += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    AText += static_cast<char>(0xF0 | c >> 18);
    AText += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    AText += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    AText += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string TqvTranslator::Utf8ToCodePoints(std::string_view AText) {
  std::u32string r;
  r.reserve(AText.size());
  size_t pos = 0;
  while (pos < AText.size()) r += DecodeUtf8At(AText, pos);
  return r;
}

std::string TqvTranslator::CodePointsToUtf8(std::u32string_view ACodePoints) {
  std::string r;
  r.reserve(ACodePoints.size());
  for (char32_t c : ACodePoints) AppendUtf8(r, c);
  return r;
}

bool TqvTranslator::IsValidUtf8(std::string_view AText) {
  size_t pos = 0;
  while (pos < AText.size()) {
    auto b = static_cast<uint8_t>(AText[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    size_t start = pos;
    if (DecodeUtf8At(AText, pos) == Replacement &&
        !(pos - start == 3 && AText.compare(start, 3, "\xEF\xBF\xBD") == 0))
      return false;
  }
  return true;
}

std::u16string TqvTranslator::AnsiToWide(std::string_view AText) { return Utf8Decode(AText); }

std::string TqvTranslator::WideToAnsi(std::u16string_view AText) { return Utf8Encode(AText); }

std::string TqvTranslator::Utf8Encode(std::u16string_view AText) {
  std::string r;
  r.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    char32_t c = AText[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 && AText[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (AText[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(r, c);  // a lone surrogate becomes U+FFFD
  }
  return r;
}

std::u16string TqvTranslator::Utf8Decode(std::string_view AText) {
  std::u16string r;
  r.reserve(AText.size());
  size_t pos = 0;
  while (pos < AText.size()) {
    char32_t c = DecodeUtf8At(AText, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      r += static_cast<char16_t>(0xD800 + (c >> 10));
      r += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      r += static_cast<char16_t>(c);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Character sets

bool TqvTranslator::IsPassThrough(const std::string& ACharSet) { return Lookup(ACharSet).Kind == TKind::PassThrough; }

bool TqvTranslator::IsKnownCharSet(const std::string& ACharSet) {
  return Lookup(ACharSet).Kind != TKind::PassThrough;
}

std::string TqvTranslator::TranslateTo(const std::string& ACharSet, const std::string& AText) {
  bool failed;
  return Encode(Lookup(ACharSet), ACharSet, AText, failed);
}

std::string TqvTranslator::TranslateFrom(const std::string& ACharSet, const std::string& ABytes) {
  return Decode(Lookup(ACharSet), ACharSet, ABytes);
}

bool TqvTranslator::CanEncode(const std::string& AText, const std::string& ACharSet) {
  bool failed;
  Encode(Lookup(ACharSet), ACharSet, AText, failed);
  return !failed;
}

int TqvTranslator::GetByteCount(const std::string& AText, const std::string& ACharSet) {
  return static_cast<int>(TranslateTo(ACharSet, AText).size());
}

TqvByteArray TqvTranslator::GetBytes(const std::string& AText, const std::string& ACharSet) {
  std::string bytes = TranslateTo(ACharSet, AText);
  return TqvByteArray(bytes.begin(), bytes.end());
}

TqvByteArray TqvTranslator::GetBytes(const std::string& AText) { return TqvByteArray(AText.begin(), AText.end()); }

std::string TqvTranslator::GetString(const TqvByteArray& ABytes, int AIndex, int ACount, const std::string& ACharSet) {
  if (ACount <= 0 || AIndex < 0 || static_cast<size_t>(AIndex) >= ABytes.size()) return {};
  size_t count = std::min(static_cast<size_t>(ACount), ABytes.size() - static_cast<size_t>(AIndex));
  std::string_view bytes(reinterpret_cast<const char*>(ABytes.data()) + AIndex, count);
  return Decode(Lookup(ACharSet), ACharSet, bytes);
}

std::string TqvTranslator::GetString(const TqvByteArray& ABytes, const std::string& ACharSet) {
  return GetString(ABytes, 0, static_cast<int>(ABytes.size()), ACharSet);
}

// ---------------------------------------------------------------------------------------------
// TqvTextDecoder

struct TqvTextDecoder::TImpl {
  std::string Name;
  TCharSet Set;
  std::unique_ptr<TIconv> Cd;
  std::string Pending;
};

TqvTextDecoder::TqvTextDecoder(const std::string& ACharSet) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Name = ACharSet;
  FImpl->Set = Lookup(ACharSet);
  if (FImpl->Set.Kind == TKind::Iconv) {
    FImpl->Cd = std::make_unique<TIconv>("UTF-8", ACharSet.c_str());
    if (!FImpl->Cd->Valid()) FImpl->Set = {};
  }
}

TqvTextDecoder::~TqvTextDecoder() = default;

std::string TqvTextDecoder::Decode(std::string_view ABytes, bool AFinal) {
  TImpl& d = *FImpl;
  if (d.Set.Kind != TKind::Utf8 && d.Set.Kind != TKind::Iconv) return ::qv::Decode(d.Set, d.Name, ABytes);
  std::string data = std::move(d.Pending);
  d.Pending.clear();
  data.append(ABytes);
  std::string out;
  if (d.Set.Kind == TKind::Utf8) {
    size_t tail = AFinal ? 0 : IncompleteUtf8Tail(data);
    d.Pending = data.substr(data.size() - tail);
    data.resize(data.size() - tail);
    return ::qv::Decode(d.Set, d.Name, data);
  }
  size_t left = IconvDecodeInto(*d.Cd, data, AFinal, out);
  d.Pending = data.substr(data.size() - left);
  return out;
}

}  // namespace qv
