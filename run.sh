#!/usr/bin/env bash
# Builds what is missing and runs the program's main job: the window with its built-in
# demonstration peers when a display is there, otherwise `qvmail demo` in the terminal.
set -euo pipefail
cd "$(dirname "$0")"
# Only what building and running needs (./test.sh installs the test peers as well). A build
# directory that ./test.sh configured keeps its tests; a new one is made without them.
./scripts/install-deps.sh
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja >/dev/null
else
  cmake -S . -B build -G Ninja -DQV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build -j "$(nproc)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/app/qvmailwindow ]; then
  exec build/app/qvmailwindow --demo "$@"
elif [ -x build/cli/qvmail ]; then
  exec build/cli/qvmail demo "$@"
else
  echo "Built: the qv library; the programs are not built."
fi
