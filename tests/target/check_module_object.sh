#!/bin/sh
# Checks the i386 module object: an i386 relocatable object whose undefined
# symbols are all host exports, with no global constructors and no
# thread-local storage.
set -eu
obj=$1
exports=$2
fail=0

if ! readelf -h "$obj" | grep -q 'Type:.*REL'; then
    echo "$obj is not a relocatable object"; fail=1
fi
if ! readelf -h "$obj" | grep -q 'Machine:.*80386'; then
    echo "$obj is not an i386 object"; fail=1
fi

undefined=$(nm -u "$obj" | awk '{print $NF}' | sort -u)
for sym in $undefined; do
    if ! grep -qx "$sym" "$exports"; then
        echo "undefined symbol that is not a host export: $sym"; fail=1
    fi
done

sections=$(readelf -SW "$obj" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^\./) print $i}')
for s in $sections; do
    case "$s" in
    .init_array*|.ctors*|.fini_array*|.dtors*)
        echo "global constructor or destructor section: $s"; fail=1 ;;
    .tdata*|.tbss*)
        echo "thread-local storage section: $s"; fail=1 ;;
    esac
done

if [ $fail -eq 0 ]; then
    echo "$obj: $(echo "$undefined" | grep -c . || true) undefined symbols, all host exports"
fi
exit $fail
