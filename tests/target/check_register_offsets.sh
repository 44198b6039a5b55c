#!/bin/sh
# Checks that the driver's logic names its registers: outside the register
# headers (display/*_regs.h, gt/intel_gt_regs.h, vyra_irq_regs.h,
# vyra_reg.h and the type header vyra_reg_types.h), no source file of
# drivers/gpu/drm/vyra
#   1. builds a register from a number (vyra_reg(...), hw_reg<...>(...) or a
#      block's register type with a literal or a plain constant);
#   2. reaches into the register window by pointer arithmetic, but for the
#      accessor table's own files;
#   3. holds a hexadecimal literal that could be a register offset (four
#      to six digits, not an all-ones mask) while it touches registers (it
#      calls the accessors or includes a register header), but for the
#      files that hold the data tables of platforms and devices (forcewake
#      ranges and shadowed registers, device records with their register
#      block layouts, PCI ids). Parsers of data formats that never touch a
#      register (VBT, EDID) are not this check's business.
# Comments and string literals are not looked at.
#   check_register_offsets.sh SOURCE_DIR
set -eu
root=$1
driver=drivers/gpu/drm/vyra
cd "$root"

is_register_header() {
    case "$1" in
    */vyra_reg.h|*/vyra_reg_types.h|*_regs.h) return 0 ;;
    esac
    return 1
}

# Files of the accessor table: they turn typed registers into addresses.
is_accessor_file() {
    case "$1" in
    $driver/intel_uncore.h|$driver/intel_uncore.cpp|$driver/intel_forcewake.cpp) return 0 ;;
    esac
    return 1
}

is_data_table_file() {
    case "$1" in
    $driver/intel_forcewake_ranges.cpp|$driver/intel_device_info.cpp|$driver/vyra_pci_ids.cpp|$driver/intel_pch.cpp)
        return 0 ;;
    esac
    return 1
}

# The source without comments and string or character literals, line
# numbers kept.
code_of() {
    sed -e 's#"\([^"\\]\|\\.\)*"#""#g' -e "s#'\\([^'\\\\]\\|\\\\.\\)*'#''#g" -e 's#//.*$##' \
        -e 's#/\*.*\*/##g' "$1"
}

# Reports the lines of file $1 whose numbers lead the lines of $2 ("12:...").
report() {
    printf '%s\n' "$2" | cut -d: -f1 | while read -r n; do
        printf '%s:%s: %s\n    %s\n' "$1" "$n" "$(sed -n "${n}p" "$1" | sed 's/^ *//')" "$3"
    done
}

# Whether file $1 (code $2) calls the register accessors or includes a
# register header.
touches_registers() {
    printf '%s\n' "$2" | grep -qE '\bintel_(de|uncore)_[a-z0-9_]*\(' ||
        grep -qE '^#include .*(_regs\.h|/vyra_reg\.h)' "$1"
}

files=$(find "$driver" -name '*.cpp' -o -name '*.h' | sort)
headers=""
for f in $files; do
    is_register_header "$f" && headers="$headers $f"
done
# The block register types the headers declare (using pipe_reg = hw_reg<...>).
types=$(cat $headers | sed -n 's/^ *using \([A-Za-z0-9_]*\) *= *hw_reg<.*/\1/p' | sort -u | paste -sd'|' -)
construct="\\b(vyra_reg|hw_reg *<[^>]*>${types:+|$types}) *[({]"

# Only files whose raw text could match go through the per-file checks
# below (a process per step makes them slow): each pattern here matches
# wherever its check could, comments and literals still in.
checked=0
sources=""
for f in $files; do
    is_register_header "$f" && continue
    checked=$((checked + 1))
    sources="$sources $f"
done
candidates=$( (grep -lE "\\b(vyra_reg|hw_reg *<[^>]*>${types:+|$types}) *(/\\*.*\\*/ *)*[({]" $sources || true
    grep -lE '\bregs *(/\*.*\*/ *)*\+' $sources || true
    grep -lE '\b0[xX][0-9a-fA-F]{4,6}\b' $sources || true) | sort -u)

fail=0
for f in $candidates; do
    code=$(code_of "$f")
    hits=$(printf '%s\n' "$code" | grep -nE "$construct" || true)
    if [ -n "$hits" ]; then
        report "$f" "$hits" "a register built from a number: name it in its block's register header"
        fail=1
    fi
    if ! is_accessor_file "$f"; then
        hits=$(printf '%s\n' "$code" | grep -nE '\bregs *\+' || true)
        if [ -n "$hits" ]; then
            report "$f" "$hits" "the register window reached past the accessors"
            fail=1
        fi
    fi
    if ! is_data_table_file "$f" && touches_registers "$f" "$code"; then
        hits=$(printf '%s\n' "$code" | sed 's/\b0[xX]0*[fF]\{4,6\}\b//g' | grep -nE '\b0[xX][0-9a-fA-F]{4,6}\b' || true)
        if [ -n "$hits" ]; then
            report "$f" "$hits" "a bare number that could be a register offset: name it in its block's register header"
            fail=1
        fi
    fi
done

if [ "$fail" -eq 0 ]; then
    echo "$checked driver files outside the register headers: no register built from a number, no bare offset"
fi
exit "$fail"
