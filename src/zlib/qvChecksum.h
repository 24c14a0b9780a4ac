#pragma once
/// \file
/// CRC-32 (RFC 1952) and Adler-32 (RFC 1950) running checksums.

#include <cstddef>
#include <cstdint>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A running 32-bit checksum. Creating one resets it.
class TqvCheckSum : public TqvObject {
public:
  uint32_t Value() const { return FValue; }
  void SetValue(uint32_t AValue) { FValue = AValue; }
  /// Back to the value of an empty input.
  virtual void Reset() = 0;
  virtual void UpdateByte(uint8_t AByte) = 0;
  virtual void UpdateBuffer(const void* ABuffer, size_t ACount) = 0;

protected:
  uint32_t FValue = 0;
};

/// CRC-32 of RFC 1952 (the one of gzip, zlib and Ethernet).
class TqvCrc32 final : public TqvCheckSum {
public:
  TqvCrc32() { Reset(); }
  void Reset() override { FValue = 0; }
  void UpdateByte(uint8_t AByte) override;
  void UpdateBuffer(const void* ABuffer, size_t ACount) override;
};

/// Adler-32 of RFC 1950.
class TqvAdler32 final : public TqvCheckSum {
public:
  TqvAdler32() { Reset(); }
  void Reset() override { FValue = 1; }
  void UpdateByte(uint8_t AByte) override;
  void UpdateBuffer(const void* ABuffer, size_t ACount) override;
};

/// CRC-32 of ACount bytes continuing from ACrc (0 for a new sum).
uint32_t Crc32Update(uint32_t ACrc, const void* ABuffer, size_t ACount);
/// Adler-32 of ACount bytes continuing from AAdler (1 for a new sum).
uint32_t Adler32Update(uint32_t AAdler, const void* ABuffer, size_t ACount);

}  // namespace qv
