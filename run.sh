#!/usr/bin/env bash
# Builds what is missing and runs the program's main job: the window with its built-in
# demonstration peers when a display is there, otherwise `qvmail demo` in the terminal.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DQV_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/app/qvmailwindow ]; then
  exec build/app/qvmailwindow --demo "$@"
elif [ -x build/cli/qvmail ]; then
  exec build/cli/qvmail demo "$@"
else
  echo "Built: the qv library (build/lib/libqv.a) and its tests; the programs are not built yet."
fi
