#pragma once
/// \file
/// Helpers for unsigned big-endian integers held in byte arrays.

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Operations on big-endian unsigned integers in byte arrays.
class TqvBigIntegerHelper {
public:
  /// The bytes of AValue from its first non-zero byte on. An empty array, or one of zeros only,
  /// comes back unchanged.
  static TqvByteArray TrimLeadingZeros(const TqvByteArray& AValue);
};

}  // namespace qv
