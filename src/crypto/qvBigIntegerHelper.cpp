#include "crypto/qvBigIntegerHelper.h"

#include <algorithm>

namespace qv {

TqvByteArray TqvBigIntegerHelper::TrimLeadingZeros(const TqvByteArray& AValue) {
  auto first = std::find_if(AValue.begin(), AValue.end(), [](uint8_t b) { return b != 0; });
  if (first == AValue.end()) return AValue;
  return TqvByteArray(first, AValue.end());
}

}  // namespace qv
