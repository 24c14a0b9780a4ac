// Signatures per second of our key and signature classes beside `openssl speed` (the peer) in one
// run. Two forms of ours: "Sign"/"Verify" repeat Sign (TryVerify) on one prepared object, as
// openssl speed repeats its operation on one prepared context; "SignPath"/"VerifyPath" take the
// whole path a mail signer takes for each signature: Init, SetPrivateKey (SetPublicKey), Update
// with 64 bytes, Sign (TryVerify). Every line of ours reports ops_per_s and vs_openssl, its rate
// divided by openssl speed's rate for the same operation.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "crypto/qvCryptSignature.h"

namespace {

using Clock = std::chrono::steady_clock;

// openssl speed's operations per second, keyed "rsa2048 sign", "ed25519 verify", ...
const std::map<std::string, double>& OpenSslRates() {
  static const std::map<std::string, double> rates = [] {
    std::map<std::string, double> r;
    FILE* p = popen("/usr/bin/openssl speed -mr -seconds 3 rsa2048 rsa4096 ed25519 2>/dev/null", "r");
    if (!p) return r;
    char line[512];
    while (fgets(line, sizeof line, p)) {
      unsigned k = 0, bits = 0;
      double sign = 0, verify = 0;
      char name[64] = {};
      if (std::sscanf(line, "+F2:%u:%u:%lf:%lf", &k, &bits, &sign, &verify) == 4) {
        r["rsa" + std::to_string(bits) + " sign"] = sign;
        r["rsa" + std::to_string(bits) + " verify"] = verify;
      } else if (std::sscanf(line, "+F6:%u:%u:%63[^:]:%lf:%lf", &k, &bits, name, &sign, &verify) == 5 &&
                 std::string(name) == "Ed25519") {
        r["ed25519 sign"] = sign;
        r["ed25519 verify"] = verify;
      }
    }
    pclose(p);
    return r;
  }();
  return rates;
}

qv::TqvSignatureKey& Key(const std::string& AName) {
  static std::map<std::string, std::unique_ptr<qv::TqvSignatureKey>> keys;
  auto& k = keys[AName];
  if (!k) {
    if (AName == "ed25519") {
      k = std::make_unique<qv::TqvEd25519Key>();
      k->Init();
    } else {
      auto rsa = std::make_unique<qv::TqvCryptApiRsaKey>();
      rsa->Init();
      rsa->SetKeySize(std::stoi(AName.substr(3)));
      k = std::move(rsa);
    }
    k->GenerateKey();
  }
  return *k;
}

std::unique_ptr<qv::TqvSignature> NewSignature(const std::string& AKey) {
  if (AKey == "ed25519") return std::make_unique<qv::TqvSignatureEd25519Sha256>();
  return std::make_unique<qv::TqvSignatureRsaSha256>();
}

void Report(benchmark::State& AState, const std::string& AOperation, Clock::time_point AStart) {
  double seconds = std::chrono::duration<double>(Clock::now() - AStart).count();
  double rate = seconds > 0 ? static_cast<double>(AState.iterations()) / seconds : 0;
  AState.counters["ops_per_s"] = rate;
  auto it = OpenSslRates().find(AOperation);
  if (it != OpenSslRates().end() && it->second > 0) {
    AState.counters["openssl_ops_per_s"] = it->second;
    AState.counters["vs_openssl"] = rate / it->second;
  }
}

// One signing or verifying run: the key, a signature object, 64 bytes of data and their signature.
struct Run {
  explicit Run(const std::string& AKey) : Name(AKey), Key(::Key(AKey)), Sig(NewSignature(AKey)), Data(64, 0x5A) {
    OpenSslRates();
    Prepare(true);
    Signature = Sig->Sign();
  }
  void Prepare(bool APrivate) {
    Sig->Init();
    if (APrivate)
      Sig->SetPrivateKey(Key);
    else
      Sig->SetPublicKey(Key);
    Sig->Update(Data, 0, static_cast<int>(Data.size()));
  }
  void Verify(benchmark::State& AState) {
    if (!Sig->TryVerify(Signature)) AState.SkipWithError("signature did not verify");
  }

  std::string Name;
  qv::TqvSignatureKey& Key;
  std::unique_ptr<qv::TqvSignature> Sig;
  qv::TqvByteArray Data, Signature;
};

void BM_Sign_Ours(benchmark::State& AState, const std::string& AKey) {
  Run run(AKey);
  auto start = Clock::now();
  for (auto _ : AState) benchmark::DoNotOptimize(run.Sig->Sign());
  Report(AState, AKey + " sign", start);
}

void BM_Verify_Ours(benchmark::State& AState, const std::string& AKey) {
  Run run(AKey);
  run.Prepare(false);
  auto start = Clock::now();
  for (auto _ : AState) run.Verify(AState);
  Report(AState, AKey + " verify", start);
}

void BM_SignPath_Ours(benchmark::State& AState, const std::string& AKey) {
  Run run(AKey);
  auto start = Clock::now();
  for (auto _ : AState) {
    run.Prepare(true);
    benchmark::DoNotOptimize(run.Sig->Sign());
  }
  Report(AState, AKey + " sign", start);
}

void BM_VerifyPath_Ours(benchmark::State& AState, const std::string& AKey) {
  Run run(AKey);
  auto start = Clock::now();
  for (auto _ : AState) {
    run.Prepare(false);
    run.Verify(AState);
  }
  Report(AState, AKey + " verify", start);
}

void BM_OpenSslSpeed(benchmark::State& AState) {
  for (auto _ : AState) benchmark::DoNotOptimize(OpenSslRates().size());
  for (const auto& [name, rate] : OpenSslRates()) AState.counters[name] = rate;
}

}  // namespace

BENCHMARK(BM_OpenSslSpeed)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sign_Ours, rsa2048, std::string("rsa2048"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Verify_Ours, rsa2048, std::string("rsa2048"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SignPath_Ours, rsa2048, std::string("rsa2048"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VerifyPath_Ours, rsa2048, std::string("rsa2048"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign_Ours, rsa4096, std::string("rsa4096"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Verify_Ours, rsa4096, std::string("rsa4096"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SignPath_Ours, rsa4096, std::string("rsa4096"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VerifyPath_Ours, rsa4096, std::string("rsa4096"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign_Ours, ed25519, std::string("ed25519"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Verify_Ours, ed25519, std::string("ed25519"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SignPath_Ours, ed25519, std::string("ed25519"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VerifyPath_Ours, ed25519, std::string("ed25519"))->MinTime(2.0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
