#!/usr/bin/env bash
# Builds everything and runs every test, unit and integration: once in the normal build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer. Installs missing Debian packages.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
./scripts/install-deps.sh --tests
JOBS=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

configure_and_build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQV_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

configure_and_build build
configure_and_build build-asan -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# The optimised build (-O3) must build warning-free too: its inlining finds other warnings.
configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_APP=OFF -DQV_BUILD_BENCH=ON

# Real peers on loopback high ports for the integration tests. Their run directory is under
# /tmp: the daemons drop root for their own users (proxy, postfix, dovecot, nobody), which cannot
# reach a checkout under /root.
PEERS_DIR=$(mktemp -d /tmp/qv-peers.XXXXXX)
export QV_PEERS_ENV="$PEERS_DIR/peers.env"
trap 'tests/peers/down.sh "$PEERS_DIR"; rm -rf "$PEERS_DIR"' EXIT
tests/peers/up.sh "$PEERS_DIR"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:suppressions=$ROOT/tests/asan.supp"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
# Every test runs once: a test that fails now and then is a fault to find, not to re-run.
echo "== tests (normal build)"
ctest --test-dir build -j "$JOBS" --output-on-failure || status=1
echo "== tests (ASan+UBSan build)"
ctest --test-dir build-asan -j "$JOBS" --output-on-failure || status=1
echo "== unit tests (Release build)"
ctest --test-dir build-release -j "$JOBS" --output-on-failure -L unit || status=1
exit $status
