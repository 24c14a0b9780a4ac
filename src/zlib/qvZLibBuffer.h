#pragma once
/// \file
/// The inflater's bit reader: reads the caller's input in place, least significant bit first.

#include <cstdint>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvInflater;
class TqvInflaterHuffmanTree;

/// Bits of a DEFLATE stream taken from the low end of a 64-bit buffer, filled from the caller's
/// bytes (referenced, not copied: they must stay unchanged until consumed).
class TqvInflateBuffer {
public:
  /// Hands over the next input. Raises EqvZLibError -101 while earlier input is unread.
  void SetBytes(const uint8_t* AData, int64_t ACount);
  /// The same for a part of AData; raises -106 when offset or count is outside AData.
  void SetBytes(const TqvByteArray& AData, int64_t AOffset, int64_t ACount);
  /// The next ACount bits (at most 32) without taking them, or -1 when the input holds fewer.
  int64_t ShowBits(unsigned ACount);
  /// Drops ACount bits that ShowBits has shown.
  void SkipBits(unsigned ACount) {
    FBits >>= ACount;
    FBitCount -= ACount;
  }
  /// Drops the bits below the next byte boundary.
  void ByteAlign() { SkipBits(FBitCount & 7); }
  /// Copies up to ACount whole bytes (held bytes first, then input); returns the number copied.
  /// Raises -106 for a negative count and -105 when not byte aligned.
  int64_t TakeBytes(uint8_t* ADest, int64_t ACount);
  /// Whole bytes held or not yet fetched.
  int64_t BytesLeft() const { return (FEnd - FNext) + FBitCount / 8; }
  /// Every input byte has been fetched into the bit buffer.
  bool InputDrained() const { return FNext == FEnd; }
  unsigned BitCount() const { return FBitCount; }
  /// Fetches bytes while fewer than 57 bits are held and input remains.
  void Fill() {
    while (FBitCount <= 56 && FNext != FEnd) {
      FBits |= static_cast<uint64_t>(*FNext++) << FBitCount;
      FBitCount += 8;
    }
  }
  /// The whole bytes still held, low first, then the unfetched input.
  TqvByteArray RemainingBytes() const;

private:
  friend class TqvInflater;
  friend class TqvInflaterHuffmanTree;
  const uint8_t* FNext = nullptr;
  const uint8_t* FEnd = nullptr;
  uint64_t FBits = 0;
  unsigned FBitCount = 0;
};

}  // namespace qv
