#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

TEST(SharedLibrary, LoadGivesAWholeTableOrAnEmptyOne) {
  struct TTable {
    size_t (*Length)(const char*) = nullptr;
    int (*Compare)(const char*, const char*) = nullptr;
  };
  struct TCase {
    const char* library;
    const char* second;
    bool whole;
  } cases[] = {
      {"libc.so.6", "strcmp", true},
      {"libc.so.6", "qv_no_such_function", false},  // one missing function empties the table
      {"libqv-no-such-library.so.9", "strcmp", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " " + c.second);
    const TTable t = TqvSharedLibrary::Load<TTable>(c.library, [&](TqvSharedLibrary& ALibrary, TTable& ATable) {
      ALibrary.Bind(ATable.Length, "strlen");
      ALibrary.Bind(ATable.Compare, c.second);
    });
    EXPECT_EQ(t.Length != nullptr, c.whole);
    EXPECT_EQ(t.Compare != nullptr, c.whole);
    if (c.whole) {
      EXPECT_EQ(t.Length("four"), 4u);
      EXPECT_EQ(t.Compare("a", "a"), 0);
    }
  }
}
