#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/qvClasses.h"
#include "platform/qvStream.h"
#include "platform/qvStringList.h"
#include "platform/qvSysUtils.h"

using namespace qv;

TEST(StringList, TextBreaksAtCrLfAndCrLfPairs) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {"a\n\rb", {"a", "", "b"}},
      {"\r\n\r\n", {"", ""}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    TqvStringList l;
    l.SetText(c.text);
    EXPECT_EQ(l.Lines(), c.lines) << "text: " << c.text;
  }
  TqvStringList l{"a", "", "b"};
  EXPECT_EQ(l.Text(), "a\r\n\r\nb\r\n");
}

TEST(StringList, UpdateBracketsDeferChangeToOneCall) {
  TqvStringList l;
  int changes = 0;
  l.SetOnChange([&](TqvObject*) { ++changes; });
  l.Add("x");
  EXPECT_EQ(changes, 1);
  {
    TqvUpdateGuard<TqvStringList> g(l);
    l.Add("y");
    l.Delete(0);
    l.SetText("a\r\nb");
    EXPECT_EQ(changes, 1);
  }
  EXPECT_EQ(changes, 2);
  l.SetValues("Name", "v");
  EXPECT_EQ(l.Values("name"), "v");
  l.SetValues("NAME", "");
  EXPECT_EQ(l.IndexOfName("name"), -1);
  EXPECT_THROW(l.Strings(5), EqvListError);
}

namespace {
class Holder : public TqvComponent {
public:
  using TqvComponent::TqvComponent;
  TqvComponent* Ref = nullptr;
  int Loads = 0;
  void SetRef(TqvComponent* c) {
    if (Ref) Ref->RemoveFreeNotification(this);
    Ref = c;
    if (c) c->FreeNotification(this);
  }

protected:
  void Notification(TqvComponent* AComponent, TqvOperation AOperation) override {
    TqvComponent::Notification(AComponent, AOperation);
    if (AOperation == opRemove && AComponent == Ref) Ref = nullptr;
  }
  void Loaded() override { ++Loads; }
};
}  // namespace

TEST(Component, RemovalNotificationClearsReferences) {
  Holder owner(nullptr);
  auto* a = new Holder(&owner);
  auto* b = new Holder(&owner);
  Holder outside(nullptr);
  EXPECT_EQ(owner.ComponentCount(), 2);
  a->SetRef(b);       // sibling
  outside.SetRef(a);  // other owner
  delete b;
  EXPECT_EQ(a->Ref, nullptr);
  EXPECT_EQ(owner.ComponentCount(), 1);
  delete a;
  EXPECT_EQ(outside.Ref, nullptr);
  owner.BeginLoading();
  owner.BeginLoading();
  EXPECT_TRUE(owner.ComponentState() & csLoading);
  owner.EndLoading();
  EXPECT_EQ(owner.Loads, 0);
  owner.EndLoading();
  EXPECT_EQ(owner.Loads, 1);
  EXPECT_FALSE(owner.ComponentState() & csLoading);
}

namespace {
// Records the order in which components are prepared for and reach destruction.
struct TRecorded : TqvComponent {
  TRecorded(TqvComponent* AOwner, std::string AName, std::vector<std::string>& ALog)
      : TqvComponent(AOwner), FName(std::move(AName)), FLog(ALog) {}
  ~TRecorded() override { FLog.push_back("delete " + FName); }
  void BeforeDestruction() override { FLog.push_back("before " + FName); }
  std::string FName;
  std::vector<std::string>& FLog;
};
}  // namespace

// An owner deletes its components, newest first, each after its BeforeDestruction while it is
// still whole; one deleted earlier leaves its owner.
TEST(Component, TheOwnerDeletesItsComponents) {
  std::vector<std::string> log;
  {
    TqvComponent owner;
    new TRecorded(&owner, "a", log);
    auto* b = new TRecorded(&owner, "b", log);
    new TRecorded(&owner, "c", log);
    delete b;
    EXPECT_EQ(owner.ComponentCount(), 2);
    auto made = std::make_unique<TRecorded>(&owner, "d", log);
    made.release();  // the owner has it
  }
  EXPECT_EQ(log, (std::vector<std::string>{"delete b", "before d", "delete d", "before c", "delete c", "before a",
                                            "delete a"}));
}

// A component with an owner that was not made with new (on the stack, inside another object)
// would be freed twice; debug builds refuse it at construction. Without an owner it is fine.
TEST(Component, AStackComponentWithAnOwnerIsRefusedInDebugBuilds) {
  TqvComponent owner;
  EXPECT_NO_THROW({ TqvComponent alone; });
#ifndef NDEBUG
  try {
    TqvComponent onTheStack(&owner);
    FAIL() << "a stack component with an owner was accepted";
  } catch (const EqvComponentError& e) {
    EXPECT_NE(e.Message().find("made with new"), std::string::npos);
  }
  struct THolder {
    explicit THolder(TqvComponent* AOwner) : Member(AOwner) {}
    TqvComponent Member;
  };
  EXPECT_THROW(THolder{&owner}, EqvComponentError);
  EXPECT_EQ(owner.ComponentCount(), 0);
#else
  GTEST_SKIP() << "the check is made in debug builds";
#endif
}

TEST(SysUtils, StrToIntIsStrict) {
  EXPECT_EQ(StrToInt("8080"), 8080);
  EXPECT_EQ(StrToInt("-12"), -12);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
  for (const char* bad : {"", " 1", "1 ", "0x10", "12a", "2147483648", "+", "1.0", "port"}) {
    EXPECT_THROW(StrToInt(bad), EqvConvertError) << bad;
  }
  try {
    StrToInt("abc");
  } catch (const EqvConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  EXPECT_EQ(Format("%s:%d", std::string("host"), 25), "host:25");
  EXPECT_EQ(Format("%s", std::string(300, 'x')).size(), 300u);
}

TEST(SysUtils, DateTimeArithmetic) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), UnixDateDelta);
  auto p = DecodeDateTime(EncodeDateTime(2013, 3, 5, 9, 4, 7));
  EXPECT_EQ(p.Year, 2013);
  EXPECT_EQ(p.Month, 3);
  EXPECT_EQ(p.Day, 5);
  EXPECT_EQ(p.Hour, 9);
  EXPECT_EQ(p.Minute, 4);
  EXPECT_EQ(p.Second, 7);
  EXPECT_EQ(p.DayOfWeek, 3);  // Tuesday
  EXPECT_EQ(DayOfWeek(EncodeDate(2014, 2, 1)), 7);  // Saturday
  EXPECT_EQ(DecodeDateTime(EncodeTime(23, 59, 59, 999)).MSec, 999);
  EXPECT_THROW(EncodeDate(2013, 2, 29), EqvConvertError);
}

TEST(Streams, MemoryAndFileStreams) {
  TqvMemoryStream m;
  m.WriteString("hello world");
  EXPECT_EQ(m.Size(), 11);
  m.SetPosition(6);
  EXPECT_EQ(m.ReadBytes(), (TqvByteArray{'w', 'o', 'r', 'l', 'd'}));
  uint8_t b[4];
  EXPECT_THROW(m.ReadBuffer(b, 1), EqvReadError);
  std::string path = ::testing::TempDir() + "qv_stream_test.txt";
  {
    TqvFileStream f(path, fmCreate);
    EXPECT_EQ(f.CopyFrom(m, 0), 11);
  }
  TqvStringList l;
  l.LoadFromFile(path);
  EXPECT_EQ(l.Lines(), std::vector<std::string>{"hello world"});
  EXPECT_THROW(TqvFileStream("/nonexistent/dir/x", fmOpenRead), EqvFileError);
}
