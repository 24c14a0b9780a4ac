#pragma once
// The DKIM tests' data files (tests/data/dkim): keys and example messages.

#include <string>

#include "platform/qvStringList.h"

namespace qv::test {

/// The text of tests/data/dkim/AName, its lines ended by CR LF.
inline std::string ReadDkimData(const std::string& AName) {
  TqvStringList l;
  l.LoadFromFile(std::string(QV_TEST_DATA_DIR) + "/dkim/" + AName);
  return l.Text();
}

}  // namespace qv::test
