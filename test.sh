#!/bin/sh
# Builds everything (the native tree with sanitizers and the i386 tree) and
# runs every test. The exit status is CTest's.
#   BUILD_DIR   the build folder (default build)
set -eu
cd "$(dirname "$0")"

./scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DVMOD_WITH_I386=ON -DVMOD_SANITIZE=ON
cmake --build "$build"
exec ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
