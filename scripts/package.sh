#!/usr/bin/env bash
# Builds the Debian packages (libqv0, libqv-dev, qvmail, qvmail-window) into dist/.
# Usage: scripts/package.sh [BUILD_DIR]   (default build-pkg; it is configured afresh)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-pkg}
./scripts/install-deps.sh
rm -rf "$BUILD"
cmake -S . -B "$BUILD" -G Ninja -DQV_SHARED=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
(cd "$BUILD" && cpack -G DEB >/dev/null)
mkdir -p dist
rm -f dist/*.deb
cp "$BUILD"/*.deb dist/
ls dist/*.deb
