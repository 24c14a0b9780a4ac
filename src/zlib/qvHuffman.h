#pragma once
/// \file
/// Bit reversal and the fixed Huffman code of DEFLATE (RFC 1951, 3.2.6).

#include <array>
#include <cstdint>
#include "platform/qvExport.h"

namespace QV_API qv {

/// Huffman helpers shared by the inflater and a compressor.
class TqvHuffman {
public:
  /// The 16 bits of AValue in reverse order.
  static uint16_t ReverseBits(uint16_t AValue);
  /// The low ALength bits of AValue in reverse order.
  static uint16_t ReverseBits(uint16_t AValue, unsigned ALength) {
    return static_cast<uint16_t>(ReverseBits(AValue) >> (16 - ALength));
  }
};

/// Code lengths of the fixed literal/length code (288 symbols) and distance code (32 symbols).
const std::array<uint8_t, 288>& FixedLiteralLengths();
const std::array<uint8_t, 32>& FixedDistanceLengths();

/// The fixed code as a compressor writes it: bit-reversed codes and their lengths.
struct TqvFixedCode {
  uint16_t Code;
  uint8_t Length;
};
const std::array<TqvFixedCode, 286>& FixedLiteralCodes();
const std::array<TqvFixedCode, 30>& FixedDistanceCodes();

}  // namespace qv
