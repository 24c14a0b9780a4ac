#pragma once
// Helpers of the road tests.

#include <deque>

#include "support/qvLoopback.h"

namespace qv::test {

/// A loopback port bound but not listening for the whole run: connects to it are refused.
inline int RefusingPort() {
  static std::deque<TqvLoopbackListener> held;
  return held.emplace_back(TqvLoopbackOptions{.Listen = false}).Port();
}

}  // namespace qv::test
