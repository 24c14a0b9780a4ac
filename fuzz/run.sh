#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz/) and fuzzes each for a bounded time.
#   fuzz/run.sh [SECONDS] [TARGET...]     default: 60 s each, every target
#   QV_FUZZ_RUNS=N fuzz/run.sh 0 [TARGET...]
#                                          N executions each instead of a time (a campaign beyond CI:
#                                          QV_FUZZ_RUNS=10000000); SECONDS 0 = no time bound
# QV_FUZZ_JOBS sets the build's parallel jobs (default 4). Set QV_FUZZ_NO_BUILD=1 to fuzz with the
# programs already built (two campaigns side by side share one build).
# Work corpora go to build-fuzz/corpus/<target>/ (the committed seeds stay as they are);
# crashes, leaks and time-outs are written to build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
BUILD=build-fuzz
if [ -z "${QV_FUZZ_NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF \
    -DQV_BUILD_APP=OFF -DQV_BUILD_CLI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "${QV_FUZZ_JOBS:-4}"
fi
bound=(-max_total_time="$SECONDS_EACH")
[ -n "${QV_FUZZ_RUNS:-}" ] && bound=(-runs="$QV_FUZZ_RUNS")
[ -n "${QV_FUZZ_RUNS:-}" ] && [ "$SECONDS_EACH" != 0 ] && bound+=(-max_total_time="$SECONDS_EACH")
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in $(find fuzz -name "*_fuzz.cpp" | sort); do t=$(basename "$f" _fuzz.cpp); targets+=("$t"); done
fi
status=0
for t in "${targets[@]}"; do
  mkdir -p "$BUILD/corpus/$t" "$BUILD/artifacts/$t"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  echo "== $t (${bound[*]})"
  if ! "$BUILD/fuzz/qv_fuzz_$t" "${bound[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t/" "$BUILD/corpus/$t" "${seeds[@]}" \
      >"$BUILD/artifacts/$t/log" 2>&1; then
    status=1
    echo "   FAILED: see $BUILD/artifacts/$t/log"
    grep -m3 -E 'check failed|ERROR: |SUMMARY' "$BUILD/artifacts/$t/log" | sed 's/^/   /' || true
  else
    grep -E 'stat::number_of_executed_units|stat::new_units_added' "$BUILD/artifacts/$t/log" | sed 's/^/   /'
  fi
done
exit $status
