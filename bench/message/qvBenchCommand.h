#pragma once
// A command run as a benchmark's peer: each iteration's wall time, process start included (a
// few milliseconds against the work), and the bytes it stands for.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qv::bench {

inline void RunCommand(benchmark::State& AState, const std::string& ACommand, int64_t ABytes) {
  for (auto _ : AState) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(ACommand.c_str()) != 0) {
      AState.SkipWithError(("failed: " + ACommand).c_str());
      break;
    }
    AState.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  AState.SetBytesProcessed(AState.iterations() * ABytes);
}

}  // namespace qv::bench
