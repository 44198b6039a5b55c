#!/bin/sh
# Builds the runner if needed and boots the module on a simulated machine.
#   ./run.sh [--machine NAME] [--cmdline "TEXT"] [--capture FILE.png]
#            [--seconds N] [--disk DIR] [--registers FILE] [--aux FILE]
#            [--aux-capture FILE.pcap] [--list-machines]
#   BUILD_DIR   the build folder (default build)
set -eu
root=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh" >&2
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja >&2
fi
# Build output goes to the error stream: standard output is the machine's.
cmake --build "$build" --target vyra-run >&2
exec "$build/sim/run/vyra-run" "$@"
