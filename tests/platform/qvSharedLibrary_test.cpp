#include <gtest/gtest.h>

#include <cstring>

#include "platform/qvSharedLibrary.h"

using namespace qv;

TEST(SharedLibrary, BindsTheFunctionsOfAnInstalledLibrary) {
  TqvSharedLibrary libc("libc.so.6");
  size_t (*length)(const char*) = nullptr;
  libc.Bind(length, "strlen");
  ASSERT_TRUE(libc.Complete());
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

TEST(SharedLibrary, AMissingLibraryOrSymbolLeavesItIncomplete) {
  TqvSharedLibrary none("libqv-no-such-library.so.9");
  int (*f)() = reinterpret_cast<int (*)()>(1);
  none.Bind(f, "anything");
  EXPECT_FALSE(none.Complete());
  EXPECT_EQ(f, nullptr);

  TqvSharedLibrary libc("libc.so.6");
  size_t (*length)(const char*) = nullptr;
  libc.Bind(length, "strlen");
  EXPECT_TRUE(libc.Complete());
  void (*missing)() = nullptr;
  libc.Bind(missing, "qv_no_such_function");
  EXPECT_EQ(missing, nullptr);
  EXPECT_FALSE(libc.Complete());  // one miss is enough
  libc.Bind(length, "strlen");
  EXPECT_FALSE(libc.Complete());
}
