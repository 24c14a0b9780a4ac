#pragma once
// Runs the openssl command (the peer of the key and signature tests) in a private directory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "message/PythonOracle.h"
#include "platform/qvObject.h"

namespace qvtest {

/// A temporary directory, removed with its files when the object goes.
class TempDir {
public:
  TempDir() {
    char templ[] = "/tmp/qv-crypto.XXXXXX";
    const char* p = mkdtemp(templ);
    if (p) FPath = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& AName) const { return FPath + "/" + AName; }
  bool Valid() const { return !FPath.empty(); }

private:
  std::string FPath;
};

inline void WriteFile(const std::string& APath, const std::string& AData) {
  std::ofstream(APath, std::ios::binary) << AData;
}

inline void WriteFile(const std::string& APath, const qv::TqvByteArray& AData) {
  WriteFile(APath, std::string(AData.begin(), AData.end()));
}

inline std::string ReadText(const std::string& APath) {
  std::ifstream f(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline qv::TqvByteArray ReadBytes(const std::string& APath) {
  std::string s = ReadText(APath);
  return qv::TqvByteArray(s.begin(), s.end());
}

/// Runs "openssl AArgs" (stderr joined to stdout); returns the output and sets ARc (0 = success).
inline std::string OpenSsl(const std::string& AArgs, int& ARc) {
  return RunCommand("/usr/bin/openssl " + AArgs + " 2>&1", {}, ARc);
}

/// Runs openssl and fails the test unless it succeeds; returns its output.
inline std::string OpenSslOk(const std::string& AArgs) {
  int rc = 0;
  std::string out = OpenSsl(AArgs, rc);
  EXPECT_EQ(rc, 0) << "openssl " << AArgs << "\n" << out;
  return out;
}

}  // namespace qvtest
