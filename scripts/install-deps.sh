#!/bin/sh
# Installs the Debian packages that the build and the tests need, when some
# are missing. Safe to run again: with everything present it does nothing.
#
# The tests run three independent generators of display timings as oracles:
# cvt (package xcvt), edid-decode, and gtf; tshark reads the AUX captures of
# the simulated machine. The fuzz programs build with clang and its
# libFuzzer and sanitizer runtimes; llvm gives the coverage report tools.
# Debian ships gtf inside the X
# server's package, whose dependencies the project does not want: only that
# one program is taken out of the package, into /usr/local/bin.
set -eu

packages="cmake ninja-build g++ g++-multilib binutils lld pkg-config googletest libgtest-dev libbenchmark-dev qemu-user
libpng-dev libtomlplusplus-dev xcvt edid-decode tshark clang libclang-rt-14-dev llvm"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done
need_gtf=""
command -v gtf >/dev/null 2>&1 || need_gtf=yes
[ -n "$missing$need_gtf" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    # Never wait for a password that nobody will type.
    if [ -t 0 ] && [ "${CI:-}" != "true" ]; then as_root="sudo"; else as_root="sudo -n"; fi
else
    echo "install-deps: missing$missing${need_gtf:+ gtf}, and neither root nor sudo to install them" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$log" "$work"' EXIT

# Runs a step; when it failed on package lists that are stale or absent (a
# fresh image), refreshes them once and runs it again.
refreshed=""
with_fresh_lists() {
    "$@" && return 0
    if [ -z "$refreshed" ] && grep -q -e 'Unable to locate package' -e 'has no installation candidate' \
        -e 'Failed to fetch' -e "Can't select candidate" "$log"; then
        refreshed=yes
        $as_root env DEBIAN_FRONTEND=noninteractive apt-get update
        "$@" && return 0
    fi
    cat "$log" >&2
    exit 1
}

install_packages() {
    # shellcheck disable=SC2086  # the lists are word lists on purpose
    $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing >"$log" 2>&1
}

if [ -n "$missing" ]; then
    echo "install-deps: installing$missing"
    with_fresh_lists install_packages
    tail -n 1 "$log"
fi

fetch_gtf() {
    (cd "$work" && apt-get download xserver-xorg-core) >"$log" 2>&1
}

if [ -n "$need_gtf" ]; then
    echo "install-deps: taking gtf out of xserver-xorg-core"
    with_fresh_lists fetch_gtf
    dpkg-deb --fsys-tarfile "$work"/xserver-xorg-core_*.deb | tar -x -C "$work" ./usr/bin/gtf
    $as_root install -m 755 "$work/usr/bin/gtf" /usr/local/bin/gtf
fi
