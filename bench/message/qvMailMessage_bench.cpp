// Building a whole message (text + HTML + a 15 MB attachment) into a sink that keeps nothing,
// and into the lines of GetMessageSource, side by side with coreutils base64 encoding the same
// file into /dev/null and with Python's email package building the same message. Bytes/s are
// bytes of encoded output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "qvBenchCommand.h"
#include "message/qvMailMessage.h"

namespace {

using namespace qv;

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

void BM_MessageBuild_SourceLines_qv(benchmark::State& s) {
  TqvMailMessage m;
  Build(m);
  int64_t bytes = 0;
  for (auto _ : s) {
    m.SetSubject(m.Subject() == "a" ? "b" : "a");  // a change: the next call builds again
    const TqvStringList& lines = m.GetMessageSource();
    for (const std::string& l : lines) bytes += static_cast<int64_t>(l.size()) + 2;
  }
  s.SetBytesProcessed(bytes);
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
BENCHMARK(BM_MessageBuild_SourceLines_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageBuild_Base64Only_coreutils)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageBuild_python)->UseManualTime()->Unit(benchmark::kMillisecond);
