// Base64 and quoted-printable throughput of our encoder on 50 MB, side by side with OpenSSL's
// EVP_EncodeBlock/EVP_DecodeBlock, coreutils base64 and Python's binascii (b2a_qp/a2b_qp), and
// the peak memory of encoding a 50 MB file stream into memory. Bytes/s are input bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qvBenchCommand.h"
#include "message/qvEncoder.h"
#include "platform/qvStream.h"
#include "platform/qvSysUtils.h"

namespace {

using namespace qv;

constexpr size_t Size = 50u << 20;

const TqvByteArray& Binary() {
  static const TqvByteArray data = [] {
    std::mt19937_64 rng(5);
    TqvByteArray d(Size);
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      const uint64_t v = rng();
      for (int k = 0; k < 8; ++k) d[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return d;
  }();
  return data;
}

// Mail-like text: ASCII words and lines with a few accented (UTF-8) letters and '=' signs.
const TqvByteArray& Text() {
  static const TqvByteArray data = [] {
    static const char* words[] = {"Hello ", "world ", "mail ", "caf\xC3\xA9 ", "x=1 ", "proxy ", "tunnel ", "na\xC3\xAFve ",
                                  "header ", "body ", "-- ", "\r\n", "quoted ", "printable ", "encoding "};
    std::mt19937 rng(6);
    TqvByteArray d;
    d.reserve(Size);
    while (d.size() < Size) {
      const char* w = words[rng() % 15];
      while (*w && d.size() < Size) d.push_back(static_cast<uint8_t>(*w++));
    }
    return d;
  }();
  return data;
}

std::string TempFile(const std::string& AName, const TqvByteArray& AData) {
  const std::string path = "/tmp/qv-bench-msg-" + std::to_string(getpid()) + "-" + AName;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
  return path;
}

std::string Encoded(TqvEncodeMethod AMethod, const TqvByteArray& AData, bool ASuppressCrlf) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  e.SetSuppressCrlf(ASuppressCrlf);
  TqvMemoryStream src(AData), dst;
  e.Encode(src, dst);
  return dst.DataString();
}

TqvByteArray Bytes(const std::string& AText) { return TqvByteArray(AText.begin(), AText.end()); }

void RunEncoder(benchmark::State& AState, TqvEncodeMethod AMethod, bool ADecode, const TqvByteArray& AInput,
                int64_t AProcessed, bool ASuppressCrlf = false, int ABatchSize = 8192) {
  TqvEncoder e;
  e.SetBatchSize(ABatchSize);
  e.SetEncodeMethod(AMethod);
  e.SetSuppressCrlf(ASuppressCrlf);
  TqvMemoryStream src(AInput), dst;
  for (auto _ : AState) {
    src.SetPosition(0);
    dst.Clear();  // keeps its memory, like the peers' output buffers
    if (ADecode)
      e.Decode(src, dst);
    else
      e.Encode(src, dst);
    benchmark::DoNotOptimize(dst.Bytes().data());
  }
  AState.SetBytesProcessed(AState.iterations() * AProcessed);
}

void BM_Base64Encode_qv(benchmark::State& s) { RunEncoder(s, cmBase64, false, Binary(), Size, true); }
void BM_Base64EncodeLines_qv(benchmark::State& s) { RunEncoder(s, cmBase64, false, Binary(), Size); }
void BM_Base64Encode_OpenSSL(benchmark::State& s) {
  const TqvByteArray& in = Binary();
  std::vector<unsigned char> out(Size / 3 * 4 + 8);
  for (auto _ : s) benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size())));
  s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(Size));
}

void BM_Base64Decode_qv(benchmark::State& s) {
  static const TqvByteArray enc = Bytes(Encoded(cmBase64, Binary(), true));
  RunEncoder(s, cmBase64, true, enc, Size, false, static_cast<int>(s.range(0)));
}
void BM_Base64Decode_OpenSSL(benchmark::State& s) {
  static const std::string enc = Encoded(cmBase64, Binary(), true);
  std::vector<unsigned char> out(enc.size() / 4 * 3 + 8);
  for (auto _ : s)
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(enc.data()), static_cast<int>(enc.size())));
  s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(Size));
}

void RunCommand(benchmark::State& AState, const std::string& ACommand) {
  bench::RunCommand(AState, ACommand, static_cast<int64_t>(Size));
}

void BM_Base64Encode_coreutils(benchmark::State& s) {
  static const std::string file = TempFile("bin", Binary());
  RunCommand(s, "base64 -w 76 " + file + " > /dev/null");
}
void BM_Base64Decode_coreutils(benchmark::State& s) {
  // coreutils takes LF line ends only
  static const std::string file = TempFile("b64", Bytes(StringReplaceAll(Encoded(cmBase64, Binary(), false), "\r\n", "\n")));
  RunCommand(s, "base64 -d " + file + " > /dev/null");
}

// Python measures its own call (interpreter start and file reading excluded).
void RunPython(benchmark::State& AState, const std::string& AFile, const std::string& ACall) {
  const std::string cmd = "/usr/bin/python3 -c \"import binascii, time; d = open('" + AFile +
                          "', 'rb').read(); t = time.perf_counter(); " + ACall +
                          "; print(time.perf_counter() - t)\"";
  for (auto _ : AState) {
    FILE* p = popen(cmd.c_str(), "r");
    double seconds = 0;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) {
      if (p) pclose(p);
      AState.SkipWithError("python failed");
      break;
    }
    pclose(p);
    AState.SetIterationTime(seconds);
  }
  AState.SetBytesProcessed(AState.iterations() * static_cast<int64_t>(Size));
}

void BM_QPEncode_qv(benchmark::State& s) { RunEncoder(s, cmQuotedPrintable, false, Text(), Size); }
void BM_QPEncode_python(benchmark::State& s) {
  static const std::string file = TempFile("text", Text());
  RunPython(s, file, "binascii.b2a_qp(d)");
}
void BM_QPDecode_qv(benchmark::State& s) {
  static const TqvByteArray enc = Bytes(Encoded(cmQuotedPrintable, Text(), false));
  RunEncoder(s, cmQuotedPrintable, true, enc, Size);
}
void BM_QPDecode_python(benchmark::State& s) {
  static const std::string file = TempFile("qp", Bytes(Encoded(cmQuotedPrintable, Text(), false)));
  RunPython(s, file, "binascii.a2b_qp(d)");
}

long ReadStatusKb(const char* AKey) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(AKey, 0) == 0) return std::stol(line.substr(std::string(AKey).size()));
  return -1;
}

// Peak memory of encoding a 50 MB file stream into a memory stream, measured in a child process
// (its peak resident size reset before the encode) against the size of the encoded output.
void PeakMemory(benchmark::State& AState, TqvEncodeMethod AMethod, const TqvByteArray& AData) {
  const std::string file = TempFile("peak", AData);
  for (auto _ : AState) {
    int fds[2];
    if (pipe(fds) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      long result[3] = {-1, -1, -1};
      {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base = ReadStatusKb("VmRSS:");
        TqvFileStream src(file, fmOpenRead);
        TqvMemoryStream dst;
        TqvEncoder e;
        e.SetEncodeMethod(AMethod);
        e.Encode(src, dst);
        result[0] = ReadStatusKb("VmHWM:") - base;
        result[1] = static_cast<long>(dst.Size() / 1024);
        result[2] = base;
      }
      (void)!write(fds[1], result, sizeof result);
      _exit(0);
    }
    close(fds[1]);
    long result[3] = {0, 0, 0};
    const ssize_t n = read(fds[0], result, sizeof result);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (n != static_cast<ssize_t>(sizeof result) || result[1] <= 0) {
      AState.SkipWithError("child failed");
      break;
    }
    AState.counters["peak_MB"] = static_cast<double>(result[0]) / 1024.0;
    AState.counters["encoded_MB"] = static_cast<double>(result[1]) / 1024.0;
    AState.counters["peak_per_encoded"] = static_cast<double>(result[0]) / static_cast<double>(result[1]);
  }
  std::remove(file.c_str());
}

void BM_PeakMemory_Base64(benchmark::State& s) { PeakMemory(s, cmBase64, Binary()); }
void BM_PeakMemory_QP(benchmark::State& s) { PeakMemory(s, cmQuotedPrintable, Text()); }

}  // namespace

BENCHMARK(BM_Base64Encode_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64EncodeLines_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode_coreutils)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode_qv)->Arg(8192)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode_coreutils)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPEncode_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPEncode_python)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPDecode_qv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPDecode_python)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory_Base64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory_QP)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
