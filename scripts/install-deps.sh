#!/bin/sh
# Installs the Debian packages that the build and the tests need, when some
# are missing. Safe to run again: with everything present it does nothing.
set -eu

packages="cmake ninja-build g++ g++-multilib binutils pkg-config googletest libgtest-dev libbenchmark-dev qemu-user
libpng-dev libtomlplusplus-dev"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done
[ -n "$missing" ] || exit 0

echo "install-deps: installing$missing"
if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    # Never wait for a password that nobody will type.
    if [ -t 0 ] && [ "${CI:-}" != "true" ]; then as_root="sudo"; else as_root="sudo -n"; fi
else
    echo "install-deps: missing$missing, and neither root nor sudo to install them" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT

install() {
    # shellcheck disable=SC2086  # the lists are word lists on purpose
    $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing >"$log" 2>&1
}

if ! install; then
    # Package lists that are stale or absent (a fresh image): refresh once.
    if grep -q -e 'Unable to locate package' -e 'has no installation candidate' -e 'Failed to fetch' "$log"; then
        $as_root env DEBIAN_FRONTEND=noninteractive apt-get update
        if ! install; then
            cat "$log" >&2
            exit 1
        fi
    else
        cat "$log" >&2
        exit 1
    fi
fi
tail -n 1 "$log"
