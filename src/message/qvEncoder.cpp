/*
 * Converts streams, byte arrays and strings to and from quoted-printable, Base64 and UUencode.
 * Encode and Decode check the chosen method, return at once for an empty source, and pass the rest
 * to one routine per format, or to a plain copy for the remaining methods. Those routines work in
 * blocks sized to the input and carry partial lines, partial quanta or look-ahead bytes from one
 * block to the next, so that a block boundary does not change the result. The string and byte
 * array calls wrap their data in memory streams and go through Encode and Decode. The overloads
 * that take a method run on a temporary encoder with its own settings.
 */
#include "message/qvEncoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"

namespace qv {

namespace {

constexpr const char* SUnsupportedFormat = "Unsupported format.";
constexpr const char* SWrongSymbols = "Wrong symbols in source stream.";

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char HexDigits[] = "0123456789ABCDEF";

// Base64 decoding classes: 0..63 alphabet, then these.
constexpr int8_t B64Skip = -1, B64Pad = -2, B64Invalid = -3;

constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  // Everything starts as invalid, so only the characters assigned below are accepted.
  for (auto& v : t) v = B64Invalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(Base64Alphabet[i])] = static_cast<int8_t>(i);
  t['\r'] = t['\n'] = t[' '] = t['\t'] = B64Skip;
  t['='] = B64Pad;
  return t;
}
constexpr std::array<int8_t, 256> Base64Table = MakeBase64Table();

// Decoding tables with each character's six bits already in place for its position in a
// quantum; a character outside the alphabet has the top byte set.
struct TqvBase64Shifted {
  std::array<uint32_t, 256> T[4];
};
// Built on the first call and shared afterwards. OR-ing one entry from each of the four tables
// yields a quantum: "TWFu" gives 19<<18 | 22<<12 | 5<<6 | 46 = 0x4D616E, the bytes "Man". Blanks,
// line breaks and '=' get the top byte as well, so a single test of the OR sends them to the slow
// path.
const TqvBase64Shifted& Base64Shifted() {
  static const TqvBase64Shifted tables = [] {
    TqvBase64Shifted t{};
    for (int c = 0; c < 256; ++c) {
      const int8_t v = Base64Table[static_cast<size_t>(c)];
      for (int k = 0; k < 4; ++k)
        t.T[k][static_cast<size_t>(c)] = v < 0 ? 0xFF000000u : static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    return t;
  }();
  return tables;
}

// Two Base64 characters for each 12-bit value, in memory order.
const std::array<char, 8192>& Base64Pairs() {
  static const std::array<char, 8192> table = [] {
    std::array<char, 8192> t{};
    for (int v = 0; v < 4096; ++v) {
      t[2 * v] = Base64Alphabet[v >> 6];
      t[2 * v + 1] = Base64Alphabet[v & 63];
    }
    return t;
  }();
  return table;
}

// Reads a stream in blocks with a little look-ahead.
class TqvByteReader {
public:
  explicit TqvByteReader(TqvStream& AStream, size_t ABlock = 65536) : FStream(AStream), FBuffer(ABlock) {}
  // Returns -1 past the end of the data. A call may refill and move the buffer, so a pointer taken
  // from Data() before it must not be used after it.
  int Peek(size_t AOffset = 0) {
    if (FPos + AOffset >= FLen && !Fill(AOffset + 1)) return -1;
    return FBuffer[FPos + AOffset];
  }
  // Does not check the range: callers skip only bytes they have seen through Peek or Available.
  // Going beyond FLen would make FLen - FPos wrap around.
  void Skip(size_t ACount = 1) { FPos += ACount; }
  // Available bytes at the current position (refilling when none are left).
  size_t Available() {
    if (FPos >= FLen) Fill(1);
    return FLen - FPos;
  }
  const uint8_t* Data() const { return FBuffer.data() + FPos; }

private:
  // Moves the unread bytes to the front and reads until ANeed bytes are there or the data ends.
  // ANeed must not exceed the block size, since a full buffer leaves no room to read and would be
  // taken for the end.
  bool Fill(size_t ANeed) {
    if (FEof) return FLen - FPos >= ANeed;
    if (FPos > 0) {
      std::memmove(FBuffer.data(), FBuffer.data() + FPos, FLen - FPos);
      FLen -= FPos;
      FPos = 0;
    }
    while (FLen < ANeed && !FEof) {
      const int64_t n = FStream.Read(FBuffer.data() + FLen, static_cast<int64_t>(FBuffer.size() - FLen));
      // A failed read counts as the end too, and FEof stays set, so the stream is not asked again.
      if (n <= 0)
        FEof = true;
      else
        FLen += static_cast<size_t>(n);
    }
    return FLen - FPos >= ANeed;
  }

  TqvStream& FStream;
  std::vector<uint8_t> FBuffer;
  size_t FPos = 0, FLen = 0;
  bool FEof = false;
};

// Collects output and writes it to the destination in blocks.
class TqvByteWriter {
public:
  explicit TqvByteWriter(TqvStream& AStream) : FStream(AStream) { FBuffer.reserve(Block + 256); }
  // Does not write what is still buffered: the user of the writer has to call Flush when done.
  ~TqvByteWriter() = default;
  void Put(char C) {
    FBuffer.push_back(C);
    if (FBuffer.size() >= Block) Flush();
  }
  void Put(const char* AText, size_t ALen) {
    FBuffer.append(AText, ALen);
    if (FBuffer.size() >= Block) Flush();
  }
  void Hex(uint8_t AByte) {
    const char t[3] = {'=', HexDigits[AByte >> 4], HexDigits[AByte & 15]};
    Put(t, 3);
  }
  std::string& Buffer() { return FBuffer; }
  void Flush() {
    if (!FBuffer.empty()) FStream.WriteBuffer(FBuffer.data(), static_cast<int64_t>(FBuffer.size()));
    FBuffer.clear();
  }

private:
  static constexpr size_t Block = 65536;
  TqvStream& FStream;
  std::string FBuffer;
};

// Reads up to ACount bytes, looping over short reads.
int64_t ReadFull(TqvStream& AStream, uint8_t* ABuffer, int64_t ACount) {
  int64_t done = 0;
  while (done < ACount) {
    const int64_t n = AStream.Read(ABuffer + done, ACount - done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// Never negative, even when the position lies beyond the size.
int64_t Remaining(TqvStream& AStream) { return std::max<int64_t>(0, AStream.Size() - AStream.Position()); }

// The size of a work buffer for ATotal bytes of input: AMax, or less when the input is known to
// be smaller (an encoded word or a short header value must not cost a block of AMax), never
// under AMin. A stream that does not know its size (0) gets AMax.
size_t BlockFor(int64_t ATotal, size_t AMax, size_t AMin) {
  // The sign is tested before the cast, as a negative total would turn into a huge unsigned value.
  // With AMax 65536 and AMin 4096, 30 bytes give 4096, 10000 give 10000 and 100000 give 65536.
  if (ATotal <= 0 || static_cast<uint64_t>(ATotal) >= AMax) return AMax;
  return std::max(static_cast<size_t>(ATotal), AMin);
}

// Zero becomes a backquote instead of a space, which could be stripped at a line end. Decoders
// read both alike: (96 - 32) & 63 is 0, as is 32 - 32.
char UUChar(unsigned AValue) { return AValue == 0 ? '`' : static_cast<char>((AValue & 63) + 32); }

}  // namespace

TqvEncoder::TqvEncoder(TqvComponent* AOwner) : TqvComponent(AOwner) {}

void TqvEncoder::DoProgress(int64_t AProceeded, int64_t ATotal) {
  if (FOnProgress) FOnProgress(this, AProceeded, ATotal);
}

// Turns the requested line length into one the format can keep.
int TqvEncoder::EffectiveLineLength(TqvEncodeMethod AMethod, int ACharsPerLine) {
  switch (AMethod) {
    case cmQuotedPrintable:
      // The lower bound of 6 keeps the soft break limit, which is this length less 6, from going
      // negative.
      return std::clamp(ACharsPerLine, 6, 132);
    case cmBase64:
      if (ACharsPerLine < 64) return 64;
      // Gives a multiple of 4, so that a line holds whole quanta. In the default rounding mode
      // ties go to the even number: 76 gives 19.25, so 76; 77 gives 19.5, so 80; 73 gives 18.5, so
      // 72.
      return 4 * static_cast<int>(std::nearbyint(ACharsPerLine / 4.0 + 0.25));
    case cmUUEncode:
      return std::clamp(ACharsPerLine, 3, 132);
    default:
      return ACharsPerLine;
  }
}

void TqvEncoder::CheckMethod() const {
  const int m = static_cast<int>(FEncodeMethod);
  if (m < static_cast<int>(cmNone) || m > static_cast<int>(cm8Bit)) throw EqvEncoderError(SUnsupportedFormat, -1);
}

void TqvEncoder::Encode(TqvStream& ASource, TqvStream& ADestination) {
  // Comes before the test for an empty source, so a bad method is reported even when there is
  // nothing to encode.
  CheckMethod();
  // An empty source writes nothing at all, not even the closing line of UUencode.
  if (Remaining(ASource) <= 0) return;
  switch (FEncodeMethod) {
    case cmQuotedPrintable:
      EncodeQuotedPrintable(ASource, ADestination);
      break;
    case cmBase64:
      EncodeBase64(ASource, ADestination);
      break;
    case cmUUEncode:
      EncodeUU(ASource, ADestination);
      break;
    default:
      CopyStream(ASource, ADestination);
  }
}

void TqvEncoder::Decode(TqvStream& ASource, TqvStream& ADestination) {
  CheckMethod();
  if (Remaining(ASource) <= 0) return;
  switch (FEncodeMethod) {
    case cmQuotedPrintable:
      DecodeQuotedPrintable(ASource, ADestination);
      break;
    case cmBase64:
      DecodeBase64(ASource, ADestination);
      break;
    case cmUUEncode:
      DecodeUU(ASource, ADestination);
      break;
    default:
      CopyStream(ASource, ADestination);
  }
}

void TqvEncoder::CopyStream(TqvStream& ASource, TqvStream& ADestination) {
  const int64_t total = Remaining(ASource);
  DoProgress(0, total);
  std::vector<uint8_t> buffer(BlockFor(total, 65536, 4096));
  int64_t n;
  while ((n = ASource.Read(buffer.data(), static_cast<int64_t>(buffer.size()))) > 0) ADestination.WriteBuffer(buffer.data(), n);
  DoProgress(total, total);
}

void TqvEncoder::EncodeQuotedPrintable(TqvStream& ASource, TqvStream& ADestination) {
  // Byte classes: 0 written as it is, 1 written as =XX, 2 space, 3 CR.
  static const std::array<uint8_t, 256> classes = [] {
    std::array<uint8_t, 256> t{};
    // Leaves out 61, the '=' that starts an escape. Tabs, a lone LF and all bytes from 127 up are
    // written as =XX.
    for (int c = 0; c < 256; ++c) t[c] = ((c >= 33 && c <= 60) || (c >= 62 && c <= 126)) ? 0 : 1;
    t[' '] = 2;
    t['\r'] = 3;
    return t;
  }();
  const int64_t total = Remaining(ASource);
  // A soft break is due once the column exceeds this. For length 76 the limit is 70: an escape
  // begun at column 70 ends at 73, and the '=' of the break makes 74.
  const int softAt = EffectiveLineLength(cmQuotedPrintable, FCharsPerLine) - 6;
  // Block is at least 4 KiB: a run copied at once is at most one line (under 1000 octets).
  const size_t Block = BlockFor(total, 65536, 4096);
  TqvByteReader in(ASource, Block);
  // Flushing happens once o reaches Block, and a run adds at most Block more, so twice the block
  // plus some slack is enough without checking each write.
  std::string out(2 * Block + 64, '\0');
  size_t o = 0;
  auto flush = [&] {
    ADestination.WriteBuffer(out.data(), static_cast<int64_t>(o));
    o = 0;
  };
  auto hex = [&](uint8_t AByte) {
    out[o] = '=';
    out[o + 1] = HexDigits[AByte >> 4];
    out[o + 2] = HexDigits[AByte & 15];
    o += 3;
  };
  int64_t consumed = 0;
  int i = 0;
  while (true) {
    in.Peek(2);  // refills, so that the buffer holds two bytes of look-ahead unless the data ends
    const size_t avail = in.Available();
    if (avail == 0) break;
    const uint8_t* p = in.Data();
    // The last two bytes wait for the next round, because a blank needs to see a CR LF behind it.
    // With fewer than three bytes left the data has ended and all of them are processed.
    const size_t limit = avail >= 3 ? avail - 2 : avail;
    size_t j = 0;
    while (j < limit) {
      // A run of bytes written as they are, up to where a soft break is due.
      if (FSuppressCrlf || i <= softAt) {
        // The run may fill the line up to column softAt + 1, which then triggers the break.
        // Without line breaks only the data at hand limits it.
        const size_t room = std::min<size_t>(limit - j, FSuppressCrlf ? Block : static_cast<size_t>(softAt + 1 - i));
        size_t k = 0;
        while (k < room) {
          const uint8_t cls = classes[p[j + k]];
          // A blank joins the run only when a byte other than CR follows. The switch below decides
          // about the other blanks.
          if (cls != 0 && !(cls == 2 && j + k + 1 < avail && p[j + k + 1] != '\r')) break;
          ++k;
        }
        if (k > 0) {
          std::memcpy(&out[o], p + j, k);
          o += k;
          i += static_cast<int>(k);
          j += k;
          if (o >= Block) flush();
          continue;
        }
      }
      const int c = p[j];
      const int next = j + 1 < avail ? p[j + 1] : -1;
      const bool crlf = c == '\r' && next == '\n';
      // No soft break goes before a CR LF, since that pair ends the line itself.
      if (!FSuppressCrlf && i > softAt && !crlf) {
        std::memcpy(&out[o], "=\r\n", 3);
        o += 3;
        i = 0;
        DoProgress(consumed + static_cast<int64_t>(j), total);
      }
      switch (classes[static_cast<size_t>(c)]) {
        case 0:
          out[o++] = static_cast<char>(c);
          ++i;
          break;
        case 2:
          // A blank at the end of a line (or of the data) would be lost in transport.
          if (next < 0 || (next == '\r' && j + 2 < avail && p[j + 2] == '\n')) {
            hex(' ');
            i += 3;
          } else {
            out[o++] = ' ';
            ++i;
          }
          break;
        case 3:
          if (crlf) {
            // In one-line form the source's own line breaks are data and become =0D=0A.
            if (FSuppressCrlf) {
              hex('\r');
              hex('\n');
              i += 6;
            } else {
              out[o++] = '\r';
              out[o++] = '\n';
              i = 0;
              DoProgress(consumed + static_cast<int64_t>(j) + 2, total);
            }
            // Steps over the LF. This may pass limit by one but stays within avail, as the LF was
            // seen there.
            ++j;
            break;
          }
          // A CR without LF is no line break and is escaped like other control bytes.
          [[fallthrough]];
        default:
          hex(static_cast<uint8_t>(c));
          i += 3;
      }
      ++j;
      if (o >= Block) flush();
    }
    in.Skip(j);
    consumed += static_cast<int64_t>(j);
  }
  flush();
  DoProgress(consumed, total);
}

void TqvEncoder::DecodeQuotedPrintable(TqvStream& ASource, TqvStream& ADestination) {
  const int64_t total = Remaining(ASource);
  const size_t Block = BlockFor(total, 65536, 4096);
  TqvByteReader in(ASource, Block);
  // The 8 spare bytes leave room for a decoded byte or a CR LF after a run.
  std::vector<char> out(2 * Block + 8);
  size_t o = 0;
  int64_t consumed = 0;
  std::string carry;  // the start of a line that runs past the buffer
  // Decodes one line (without its break) into out.
  auto decodeLine = [&](const char* ALine, size_t ALen, bool ABroken) {
    // Blanks at the end of a line were added in transport (RFC 2045 6.7 (3)).
    size_t len = ALen;
    while (len > 0 && (ALine[len - 1] == ' ' || ALine[len - 1] == '\t')) --len;
    // A soft break is a final '='. A '=' followed by one hex digit at the line end is taken as a
    // cut-off escape and handled alike: "abc=4" yields "abc" and joins the next line.
    bool soft = false;
    if (len >= 1 && ALine[len - 1] == '=') {
      soft = true;
      len -= 1;
    } else if (len >= 2 && ALine[len - 2] == '=' && AsciiIsHexDigit(ALine[len - 1])) {
      soft = true;
      len -= 2;
    }
    for (size_t k = 0; k < len;) {
      const char* eq = static_cast<const char*>(std::memchr(ALine + k, '=', len - k));
      const size_t run = eq ? static_cast<size_t>(eq - (ALine + k)) : len - k;
      // Pending output goes out first, so the order holds even when the run below bypasses the
      // buffer.
      if (o + run + 3 > out.size()) {
        ADestination.WriteBuffer(out.data(), static_cast<int64_t>(o));
        o = 0;
      }
      // A run longer than the whole buffer is written straight from the line.
      if (run > out.size() - 3) {
        ADestination.WriteBuffer(ALine + k, static_cast<int64_t>(run));
      } else {
        std::memcpy(out.data() + o, ALine + k, run);
        o += run;
      }
      k += run;
      if (k >= len) break;
      // Both digits must lie within the trimmed line. "=3D" decodes to '='; in "a=zz" the '='
      // stays as text.
      if (k + 2 < len && AsciiIsHexDigit(ALine[k + 1]) && AsciiIsHexDigit(ALine[k + 2])) {
        out[o++] = static_cast<char>(HexDigitValue(ALine[k + 1]) << 4 | HexDigitValue(ALine[k + 2]));
        k += 3;
      } else {
        out[o++] = '=';
        ++k;
      }
    }
    // CR, LF and CR LF in the source all come out as CR LF, unless the break was soft.
    if (ABroken && !soft) {
      out[o++] = '\r';
      out[o++] = '\n';
    }
    if (o >= Block) {
      ADestination.WriteBuffer(out.data(), static_cast<int64_t>(o));
      o = 0;
    }
    DoProgress(consumed, total);
  };
  while (true) {
    const size_t avail = in.Available();
    if (avail == 0) break;
    const char* p = reinterpret_cast<const char*>(in.Data());
    size_t k = 0;
    while (k < avail && p[k] != '\r' && p[k] != '\n') ++k;
    if (k == avail) {  // no line end in the buffer: keep the piece and read on
      carry.append(p, k);
      in.Skip(k);
      consumed += static_cast<int64_t>(k);
      continue;
    }
    const bool cr = p[k] == '\r';
    consumed += static_cast<int64_t>(k) + 1;
    // The line is decoded in place when it lies within the buffer. This has to happen before the
    // Skip and Peek below, which may move the bytes p points to.
    if (carry.empty()) {
      decodeLine(p, k, true);
    } else {
      carry.append(p, k);
      decodeLine(carry.data(), carry.size(), true);
      carry.clear();
    }
    in.Skip(k + 1);
    // Peek refills, so a CR LF split between two blocks still counts as one break.
    if (cr && in.Peek() == '\n') {
      in.Skip();
      ++consumed;
    }
  }
  // The last line had no break of its own, so none is added.
  if (!carry.empty()) decodeLine(carry.data(), carry.size(), false);
  ADestination.WriteBuffer(out.data(), static_cast<int64_t>(o));
}

void TqvEncoder::EncodeBase64(TqvStream& ASource, TqvStream& ADestination) {
  const int64_t total = Remaining(ASource);
  DoProgress(0, total);
  // Characters to source bytes: a line of 76 takes 57. Zero stands for output without line breaks.
  const size_t lineBytes =
      FSuppressCrlf ? 0 : static_cast<size_t>(EffectiveLineLength(cmBase64, FCharsPerLine) * 3 / 4);
  // Blocks hold whole lines (and whole groups of three).
  constexpr size_t MaxBlock = 196608;
  const size_t wanted = BlockFor(total, MaxBlock, 3);
  // For 100 bytes and 57 per line this gives 2 lines and a block of 114; for large input 3449
  // lines and a block of 196593.
  const size_t lines = wanted < MaxBlock ? (wanted + lineBytes - 1) / std::max<size_t>(lineBytes, 1) : MaxBlock / std::max<size_t>(lineBytes, 1);
  const size_t block = lineBytes ? lineBytes * std::max<size_t>(1, lines) : (wanted + 2) / 3 * 3;
  std::vector<uint8_t> in(block);
  std::vector<char> out(block / 3 * 4 + (block / std::max<size_t>(lineBytes, 1) + 1) * 2 + 8);
  // A memory destination gets its final size at once instead of growing by doubling.
  if (auto* memory = dynamic_cast<TqvMemoryStream*>(&ADestination)) {
    const size_t n = static_cast<size_t>(total);
    const size_t lines = lineBytes ? (n + lineBytes - 1) / lineBytes : 1;
    // 100 bytes at 57 per line need 34 * 4 characters and one break, 138 in all.
    const size_t expected = (n + 2) / 3 * 4 + (lines - 1) * 2;
    memory->Bytes().reserve(std::max(memory->Bytes().size(), static_cast<size_t>(memory->Position()) + expected));
  }
  int64_t done = 0;
  bool firstLine = true;
  int64_t n;
  while ((n = ReadFull(ASource, in.data(), static_cast<int64_t>(block))) > 0) {
    char* o = out.data();
    const size_t len = static_cast<size_t>(n);
    const size_t step = lineBytes ? lineBytes : len;
    const char* pairs = Base64Pairs().data();
    for (size_t start = 0; start < len; start += step) {
      // The break goes before each line but the first, also across blocks, so the output does not
      // end with one.
      if (!firstLine && lineBytes) {
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
      }
      firstLine = false;
      const uint8_t* p = in.data() + start;
      size_t k = std::min(len, start + step) - start;
      // The load reads eight bytes but uses six, hence the test for 8 rather than 6, which keeps
      // it inside the line's bytes. The swap puts the first byte on top, as the shifts expect on a
      // little-endian machine.
      for (; k >= 8; k -= 6, p += 6, o += 8) {  // six bytes from one 64-bit load
        uint64_t w;
        std::memcpy(&w, p, 8);
        w = __builtin_bswap64(w);
        std::memcpy(o, pairs + 2 * ((w >> 52) & 0xFFF), 2);
        std::memcpy(o + 2, pairs + 2 * ((w >> 40) & 0xFFF), 2);
        std::memcpy(o + 4, pairs + 2 * ((w >> 28) & 0xFFF), 2);
        std::memcpy(o + 6, pairs + 2 * ((w >> 16) & 0xFFF), 2);
      }
      for (; k >= 3; k -= 3, p += 3, o += 4) {
        const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
        std::memcpy(o, pairs + 2 * (v >> 12), 2);
        std::memcpy(o + 2, pairs + 2 * (v & 0xFFF), 2);
      }
      // Only the last line can leave one or two bytes, since lines and blocks are multiples of
      // three: "M" becomes "TQ==" and "Ma" becomes "TWE=".
      if (k > 0) {
        const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | (k > 1 ? static_cast<uint32_t>(p[1]) << 8 : 0);
        o[0] = Base64Alphabet[v >> 18];
        o[1] = Base64Alphabet[(v >> 12) & 63];
        o[2] = k > 1 ? Base64Alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
      }
    }
    ADestination.WriteBuffer(out.data(), o - out.data());
    done += n;
    // Completion is reported once, after the loop.
    if (done < total) DoProgress(done, total);
  }
  DoProgress(total, total);
}

void TqvEncoder::DecodeBase64(TqvStream& ASource, TqvStream& ADestination) {
  FStopped = false;
  const int64_t start = ASource.Position();
  const int64_t total = Remaining(ASource);
  DoProgress(0, total);
  const size_t batch = static_cast<size_t>(FBatchSize > 0 ? FBatchSize : 8192);
  std::vector<uint8_t> in(batch);
  std::vector<char> out(batch / 4 * 3 + 16);
  const TqvBase64Shifted& shifted = Base64Shifted();
  // accum and bits live outside the loop, so a quantum may be split between two batches.
  uint32_t accum = 0;
  int bits = 0;
  int64_t n;
  // A memory source is read in place, batch by batch, instead of being copied out first.
  auto* memory = dynamic_cast<TqvMemoryStream*>(&ASource);
  auto nextBatch = [&](const uint8_t*& AData) -> int64_t {
    if (!memory) {
      AData = in.data();
      return ReadFull(ASource, in.data(), static_cast<int64_t>(batch));
    }
    const int64_t position = memory->Position();
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(batch), std::max<int64_t>(0, memory->Size() - position));
    AData = memory->Bytes().data() + position;
    // Moves the position by hand, as no Read does it here; both the end of the loop and the
    // progress depend on it.
    memory->Seek(count, soCurrent);
    return count;
  };
  const uint8_t* data = nullptr;
  while ((n = nextBatch(data)) > 0) {
    char* o = out.data();
    const uint8_t* p = data;
    const uint8_t* const end = p + n;
    while (p < end) {
      // Whole quanta of four alphabet characters on a quantum boundary: the common case.
      if (bits == 0) {
        while (end - p >= 8) {  // two quanta, stored with one 64-bit write (out has slack)
          const uint32_t v1 = shifted.T[0][p[0]] | shifted.T[1][p[1]] | shifted.T[2][p[2]] | shifted.T[3][p[3]];
          const uint32_t v2 = shifted.T[0][p[4]] | shifted.T[1][p[5]] | shifted.T[2][p[6]] | shifted.T[3][p[7]];
          // Stops before the first pair of quanta with anything but alphabet characters. The loop
          // below may still take the first quantum, then single characters follow.
          if ((v1 | v2) & 0xFF000000u) break;
          const uint64_t w = __builtin_bswap64(static_cast<uint64_t>(v1) << 40 | static_cast<uint64_t>(v2) << 16);
          // Writes eight bytes but keeps six; the next write overlaps the two zero bytes.
          std::memcpy(o, &w, 8);
          o += 6;
          p += 8;
        }
        while (end - p >= 4) {
          const uint32_t v = shifted.T[0][p[0]] | shifted.T[1][p[1]] | shifted.T[2][p[2]] | shifted.T[3][p[3]];
          if (v & 0xFF000000u) break;
          o[0] = static_cast<char>(v >> 16);
          o[1] = static_cast<char>(v >> 8);
          o[2] = static_cast<char>(v);
          o += 3;
          p += 4;
        }
        // Without this the slow path would read beyond the batch.
        if (p == end) break;
      }
      // Takes one character at a time until a quantum is complete again. For "TW", accum is 19 <<
      // 6 | 22 = 1238 with 12 bits; 1238 >> 4 is 77, 'M', and 4 bits wait. Blanks and line breaks
      // change nothing. Bits left at the end of the data are dropped.
      const int8_t v = Base64Table[*p++];
      if (v >= 0) {
        accum = accum << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          *o++ = static_cast<char>((accum >> bits) & 0xFF);
        }
        if (bits == 0) accum = 0;
      } else if (v == B64Pad) {
        accum = 0;  // padding ends the quantum: leftover bits are no data
        bits = 0;
      } else if (v == B64Invalid) {
        // With epStop, the bytes decoded so far reach the destination before the exception.
        // Otherwise the character is skipped, decoding goes on, and FStopped records that it
        // happened.
        if (FErrorProcessing == epStop) {
          ADestination.WriteBuffer(out.data(), o - out.data());
          throw EqvEncoderError(SWrongSymbols, -2);
        }
        FStopped = true;
      }
    }
    ADestination.WriteBuffer(out.data(), o - out.data());
    DoProgress(ASource.Position() - start, total);
  }
}

void TqvEncoder::EncodeUU(TqvStream& ASource, TqvStream& ADestination) {
  const int64_t total = Remaining(ASource);
  // A line's length character holds at most 63 bytes. UUencode has no one-line form (a decoder
  // finds the lines by their breaks), so SuppressCrlf does not apply to it.
  const size_t lineBytes =
      std::clamp<size_t>(static_cast<size_t>(EffectiveLineLength(cmUUEncode, FCharsPerLine) * 3 / 4), 1, 63);
  TqvByteReader in(ASource, BlockFor(total, 65536, 4096));
  TqvByteWriter out(ADestination);
  int64_t done = 0;
  std::vector<uint8_t> line;
  while (in.Available() > 0) {
    line.clear();
    while ((lineBytes == 0 || line.size() < lineBytes) && in.Peek() >= 0) {
      line.push_back(static_cast<uint8_t>(in.Peek()));
      in.Skip();
    }
    // The count of source bytes comes first: 45 bytes give 45 + 32 = 77, 'M'.
    out.Put(UUChar(static_cast<unsigned>(line.size())));
    for (size_t k = 0; k < line.size(); k += 3) {
      const size_t left = line.size() - k;
      const unsigned b0 = line[k], b1 = left > 1 ? line[k + 1] : 0, b2 = left > 2 ? line[k + 2] : 0;
      out.Put(UUChar(b0 >> 2));
      out.Put(UUChar(((b0 << 4) | (b1 >> 4)) & 63));
      // A short last group gets only the characters that carry data: one byte takes two, two bytes
      // take three. DecodeUU fills in the missing ones as zero.
      if (left > 1) out.Put(UUChar(((b1 << 2) | (b2 >> 6)) & 63));
      if (left > 2) out.Put(UUChar(b2 & 63));
    }
    done += static_cast<int64_t>(line.size());
    out.Put("\r\n", 2);
    DoProgress(done, total);
  }
  // A line of length zero marks the end. No "begin" or "end" line is written.
  out.Put("`\r\n", 3);
  out.Flush();
}

void TqvEncoder::DecodeUU(TqvStream& ASource, TqvStream& ADestination) {
  const int64_t total = Remaining(ASource);
  TqvByteReader in(ASource, BlockFor(total, 65536, 4096));
  TqvByteWriter out(ADestination);
  int64_t consumed = 0;
  bool firstLine = true;
  std::string line;
  while (in.Peek() >= 0) {
    line.clear();
    int c;
    while ((c = in.Peek()) >= 0 && c != '\r' && c != '\n') {
      line += static_cast<char>(c);
      in.Skip();
    }
    if (c >= 0) in.Skip();
    consumed += static_cast<int64_t>(line.size()) + (c >= 0 ? 1 : 0);
    // The LF of a CR LF shows up as an empty line and is passed over here.
    if (line.empty()) continue;
    if (firstLine) {
      firstLine = false;
      // Only the first line with text can be the header. Read as data, its 'b' would mean (98 -
      // 32) & 63 = 2 bytes.
      if (line.compare(0, 5, "begin") == 0) continue;
    }
    const unsigned count = (static_cast<unsigned>(static_cast<uint8_t>(line[0])) - 32) & 63;
    // Ends the data and leaves the rest unread. A following "end" would otherwise pass for a line
    // of (101 - 32) & 63 = 5 bytes.
    if (count == 0) break;
    auto sixBits = [&](size_t AIndex) -> unsigned {
      // Characters missing at the line end count as zero, so lines that lost their trailing blanks
      // still decode.
      return AIndex < line.size() ? (static_cast<unsigned>(static_cast<uint8_t>(line[AIndex])) - 32) & 63 : 0;
    };
    unsigned written = 0;
    for (size_t k = 1; written < count; k += 4) {
      const unsigned v = sixBits(k) << 18 | sixBits(k + 1) << 12 | sixBits(k + 2) << 6 | sixBits(k + 3);
      // The length character decides, not the characters present: with count 1 only the top byte
      // of the group is written.
      for (int b = 2; b >= 0 && written < count; --b, ++written) out.Put(static_cast<char>((v >> (8 * b)) & 0xFF));
    }
    DoProgress(consumed, total);
  }
  out.Flush();
  DoProgress(total, total);
}

// Returns cmNone for short lines of printable ASCII, cmQuotedPrintable for long lines or some
// bytes from 127 up, and cmBase64 when those bytes exceed half the data or a control character
// turns up. The source is left where it was.
TqvEncodeMethod TqvEncoder::GetPreferredEncoding(TqvStream& AStream) {
  const int64_t position = AStream.Position();
  const int64_t limit = Remaining(AStream) / 2;
  TqvEncodeMethod result = cmNone;
  int64_t lineLength = 0, nonAscii = 0;
  TqvByteReader in(AStream, BlockFor(Remaining(AStream), 65536, 4096));
  bool stop = false;
  while (!stop) {
    const size_t avail = in.Available();
    if (avail == 0) break;
    const uint8_t* p = in.Data();
    size_t k = 0;
    for (; k < avail; ++k) {
      const uint8_t c = p[k];
      if (c >= 32 && c <= 126) {
        ++lineLength;
      } else if (c == '\r' || c == '\n') {
        if (lineLength > FCharsPerLine) result = cmQuotedPrintable;
        lineLength = 0;
      } else if (c >= 127) {
        result = cmQuotedPrintable;
        // With 10 bytes the limit is 5, so the sixth such byte settles on Base64 and ends the
        // scan.
        if (++nonAscii > limit) {
          result = cmBase64;
          stop = true;
          break;
        }
      } else if (c == 27 && FAllowESC) {
        ++lineLength;
      } else {
        // Control characters other than CR and LF, tab included, lead here; ESC does so unless
        // FAllowESC is set.
        result = cmBase64;
        stop = true;
        break;
      }
    }
    in.Skip(stop ? k + 1 : avail);
  }
  // Checks a last line that has no break after it.
  if (!stop && lineLength > FCharsPerLine && result == cmNone) result = cmQuotedPrintable;
  // The reader takes whole blocks, so the stream stands well past the bytes examined.
  AStream.SetPosition(position);
  return result;
}

std::string TqvEncoder::EncodeString(const std::string& AText) {
  TqvMemoryStream source(TqvTranslator::GetBytes(AText, FCharSet)), destination;
  Encode(source, destination);
  return destination.DataString();
}

std::string TqvEncoder::EncodeStreamToString(TqvStream& AStream) {
  TqvMemoryStream destination;
  Encode(AStream, destination);
  // Unlike EncodeString, this passes the encoded bytes through FCharSet to make the string.
  return TqvTranslator::GetString(destination.Bytes(), FCharSet);
}

std::string TqvEncoder::EncodeBytes(const TqvByteArray& ABytes, int AIndex, int ACount) {
  // An index outside the array is moved to its nearest end, and a negative ACount means up to the
  // end. For 10 bytes, index 8 and count 5 give the last two.
  const size_t index = static_cast<size_t>(std::clamp<int64_t>(AIndex, 0, static_cast<int64_t>(ABytes.size())));
  size_t count = ABytes.size() - index;
  if (ACount >= 0) count = std::min(count, static_cast<size_t>(ACount));
  TqvMemoryStream source(TqvByteArray(ABytes.begin() + static_cast<std::ptrdiff_t>(index),
                                      ABytes.begin() + static_cast<std::ptrdiff_t>(index + count)));
  TqvMemoryStream destination;
  Encode(source, destination);
  return destination.DataString();
}

void TqvEncoder::DecodeToStream(const std::string& AText, TqvStream& AStream) {
  TqvMemoryStream source(TqvTranslator::GetBytes(AText, FCharSet));
  Decode(source, AStream);
}

std::string TqvEncoder::DecodeString(const std::string& AText) {
  return TqvTranslator::GetString(DecodeBytes(AText), FCharSet);
}

TqvByteArray TqvEncoder::DecodeBytes(const std::string& AText) {
  TqvMemoryStream destination;
  DecodeToStream(AText, destination);
  // Bytes() refers to the buffer of a local stream, so moving it out avoids a copy of the result.
  return std::move(destination.Bytes());
}

std::string TqvEncoder::EncodeString(const std::string& AText, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  // Gives quoted-printable and Base64 as a single line; UUencode keeps its line breaks regardless.
  e.SetSuppressCrlf(true);
  return e.EncodeString(AText);
}

std::string TqvEncoder::EncodeBytes(const TqvByteArray& ABytes, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  e.SetSuppressCrlf(true);
  return e.EncodeBytes(ABytes);
}

// Differs from EncodeBytes with a method in leaving SuppressCrlf at the default of a new encoder.
std::string TqvEncoder::EncodeBytesInLines(const TqvByteArray& ABytes, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  return e.EncodeBytes(ABytes);
}

std::string TqvEncoder::DecodeString(const std::string& AText, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  return e.DecodeString(AText);
}

TqvByteArray TqvEncoder::DecodeBytes(const std::string& AText, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  return e.DecodeBytes(AText);
}

}  // namespace qv
