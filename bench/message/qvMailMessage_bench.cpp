// Building a whole message (text + HTML + a 15 MB attachment) into a sink that keeps nothing,
// into the packed block of GetMessageLines, into the lines of GetMessageSource (made from that
// block) and into a string list directly (one string per line, as the source was kept before
// the block), side by side with coreutils base64 encoding the same file into /dev/null and
// with Python's email package building the same message. Bytes/s are bytes of encoded output;
// the kept forms also count heap allocations and the peak of heap in use per build.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "qvBenchCommand.h"
#include "message/qvMailMessage.h"

namespace {

// Heap use while a build is measured: allocations and bytes in use (as malloc counts them),
// with their peak. Outside a measured build the counting costs one load per call.
std::atomic<bool> GCounting{false};
std::atomic<int64_t> GAllocations{0};
std::atomic<int64_t> GInUse{0};
std::atomic<int64_t> GPeak{0};

void Counted(void* APointer) {
  if (!APointer || !GCounting.load(std::memory_order_relaxed)) return;
  GAllocations.fetch_add(1, std::memory_order_relaxed);
  const int64_t now =
      GInUse.fetch_add(static_cast<int64_t>(malloc_usable_size(APointer)), std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(APointer));
  int64_t peak = GPeak.load(std::memory_order_relaxed);
  while (now > peak && !GPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void Released(void* APointer) {
  if (APointer && GCounting.load(std::memory_order_relaxed))
    GInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(APointer)), std::memory_order_relaxed);
}

}  // namespace

// The replaced operators pair malloc with free; GCC, inlining them into the library's
// containers, takes the pair for new with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t ASize) {
  void* p = std::malloc(ASize ? ASize : 1);
  if (!p) throw std::bad_alloc();
  Counted(p);
  return p;
}
void* operator new[](size_t ASize) { return operator new(ASize); }
void operator delete(void* APointer) noexcept {
  Released(APointer);
  std::free(APointer);
}
void operator delete[](void* APointer) noexcept { operator delete(APointer); }
void operator delete(void* APointer, size_t) noexcept { operator delete(APointer); }
void operator delete[](void* APointer, size_t) noexcept { operator delete(APointer); }

namespace {

using namespace qv;

// Counts the heap use of the builds of one benchmark: per build, allocations and the peak of
// bytes in use above what was in use when the build began.
class TqvHeapCount {
public:
  explicit TqvHeapCount(benchmark::State& AState) : FState(AState) {}
  ~TqvHeapCount() {
    const double n = static_cast<double>(std::max<int64_t>(FBuilds, 1));
    FState.counters["allocs"] = static_cast<double>(FAllocations) / n;
    FState.counters["peak_MiB"] = static_cast<double>(FPeak) / n / (1 << 20);
  }
  void Begin() {
    GAllocations = 0;
    GInUse = 0;
    GPeak = 0;
    GCounting = true;
  }
  void End() {
    GCounting = false;
    FAllocations += GAllocations.load();
    FPeak += GPeak.load();
    ++FBuilds;
  }

private:
  benchmark::State& FState;
  int64_t FAllocations = 0;
  int64_t FPeak = 0;
  int64_t FBuilds = 0;
};

constexpr size_t AttachmentSize = 15u << 20;

const std::string& AttachmentFile() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-bench-message-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string p = (dir / "attachment.bin").string();
    std::mt19937_64 rng(11);
    std::ofstream f(p, std::ios::binary);
    for (size_t i = 0; i < AttachmentSize / 8; ++i) {
      const uint64_t v = rng();
      f.write(reinterpret_cast<const char*>(&v), 8);
    }
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(AttachmentFile()).parent_path()); });
    return p;
  }();
  return path;
}

void Build(TqvMailMessage& AMessage) {
  AMessage.BuildMessage("Dear reader,\r\n\r\nthe report is attached.\r\n", "<p>Dear reader,</p><p>the report is attached.</p>",
                        {AttachmentFile()});
  AMessage.From().SetFullAddress("Alice <alice@example.test>");
  AMessage.ToList().Add("bob@example.test");
  AMessage.SetSubject("The report");
}

class TqvNullSink : public TqvMessageSink {
public:
  void Write(const char* AData, size_t ACount) override {
    benchmark::DoNotOptimize(AData);
    Bytes += static_cast<int64_t>(ACount);
  }
  int64_t Bytes = 0;
};

void BM_MessageBuild_NullSink_qv(benchmark::State& s) {
  TqvMailMessage m;
  Build(m);
  int64_t bytes = 0;
  for (auto _ : s) {
    TqvNullSink sink;
    m.WriteMessage(sink);
    bytes += sink.Bytes;
  }
  s.SetBytesProcessed(bytes);
}

// One whole build per iteration (after a change, so that nothing is cached), its heap use
// counted; ABuild returns the bytes of the message it built.
template <class TBuild>
void MeasureBuilds(benchmark::State& AState, TBuild ABuild) {
  TqvMailMessage m;
  Build(m);
  int64_t bytes = 0;
  TqvHeapCount heap(AState);
  for (auto _ : AState) {
    m.SetSubject(m.Subject() == "a" ? "b" : "a");
    heap.Begin();
    bytes += ABuild(m);
    heap.End();
  }
  AState.SetBytesProcessed(bytes);
}

int64_t LinesSize(const TqvStringList& ALines) {
  int64_t n = 0;
  for (const std::string& l : ALines) n += static_cast<int64_t>(l.size()) + 2;
  return n;
}

void BM_MessageBuild_SourceLines_qv(benchmark::State& s) {
  MeasureBuilds(s, [](TqvMailMessage& AMessage) { return LinesSize(AMessage.GetMessageSource()); });
}

void BM_MessageBuild_LineBlock_qv(benchmark::State& s) {
  MeasureBuilds(s, [](TqvMailMessage& AMessage) { return static_cast<int64_t>(AMessage.GetMessageLines().Size()); });
}

// The lines kept as a string list filled straight from the writer, one string per line.
void BM_MessageBuild_LineList_qv(benchmark::State& s) {
  MeasureBuilds(s, [](TqvMailMessage& AMessage) {
    TqvStringList lines;
    TqvLineListSink sink(lines);
    AMessage.WriteMessage(sink);
    return LinesSize(lines);
  });
}

using bench::RunCommand;

int64_t EncodedSize() {
  static const int64_t n = [] {
    TqvMailMessage m;
    Build(m);
    TqvNullSink sink;
    m.WriteMessage(sink);
    return sink.Bytes;
  }();
  return n;
}

void BM_MessageBuild_Base64Only_coreutils(benchmark::State& s) {
  RunCommand(s, "base64 -w 76 '" + AttachmentFile() + "' > /dev/null", EncodedSize());
}

void BM_MessageBuild_python(benchmark::State& s) {
  // The same message with Python's email package, written as bytes with CR LF line ends.
  const std::string script =
      "import sys\n"
      "from email.message import EmailMessage\n"
      "from email.policy import SMTP\n"
      "m = EmailMessage()\n"
      "m['From'] = 'Alice <alice@example.test>'\n"
      "m['To'] = 'bob@example.test'\n"
      "m['Subject'] = 'The report'\n"
      "m.set_content('Dear reader,\\n\\nthe report is attached.\\n')\n"
      "m.add_alternative('<p>Dear reader,</p><p>the report is attached.</p>', subtype='html')\n"
      "m.add_attachment(open(sys.argv[1], 'rb').read(), maintype='application', subtype='octet-stream',"
      " filename='attachment.bin')\n"
      "open('/dev/null', 'wb').write(m.as_bytes(policy=SMTP))\n";
  const std::string path = std::filesystem::path(AttachmentFile()).parent_path() / "build.py";
  std::ofstream(path) << script;
  RunCommand(s, "/usr/bin/python3 '" + path + "' '" + AttachmentFile() + "'", EncodedSize());
}

}  // namespace

BENCHMARK(BM_MessageBuild_NullSink_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageBuild_LineList_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageBuild_LineBlock_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageBuild_SourceLines_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageBuild_Base64Only_coreutils)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageBuild_python)->UseManualTime()->Unit(benchmark::kMillisecond);
