#!/bin/sh
# The shared library exports the API and nothing else: its dynamic symbols
# are exactly those the symbols file lists, each under a version node of
# the SONAME's major; they are the calls the header declares, every one;
# the SONAME is the one the symbols file names; and it neither prints,
# exits nor keeps state of its own.
#
#   library_exports_test.sh LIBRARY HEADER SYMBOLS OBJDUMP C_PREPROCESSOR...
#
# C_PREPROCESSOR is a command that preprocesses C from standard input, e.g.
# "cc -E -P -".
set -eu
[ $# -ge 5 ] || { echo "usage: $0 LIBRARY HEADER SYMBOLS OBJDUMP CPP..." >&2; exit 2; }
library=$1 header=$2 symbols=$3 objdump=$4
shift 4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

soname=$("$objdump" -p "$library" | awk '$1 == "SONAME" { print $2 }')
listed_soname=$(sed -n '1s/ .*//p' "$symbols")
[ -n "$soname" ] || fail "$library has no SONAME"
[ "$soname" = "$listed_soname" ] || fail "SONAME $soname, but the symbols file is for $listed_soname"
major=${soname##*.so.}

# Defined dynamic symbols as NAME@VERSION (objdump -T: ... VERSION NAME).
"$objdump" -T "$library" | awk '/\*UND\*/ { next } NF >= 7 && $1 ~ /^[0-9a-f]+$/ {
    version = $(NF - 1); gsub(/[()]/, "", version); print $NF "@" version }' |
    LC_ALL=C sort >"$scratch/exported"
[ -s "$scratch/exported" ] || fail "$library exports nothing"
sed -n 's/^ \([^ ]*\) .*/\1/p' "$symbols" | LC_ALL=C sort >"$scratch/listed"
if ! cmp -s "$scratch/exported" "$scratch/listed"; then
    fail "the exports differ from the symbols file (< exported, > listed):"
    diff "$scratch/exported" "$scratch/listed" | grep '^[<>]' >&2 || true
fi
bad_versions=$(sed 's/.*@//' "$scratch/exported" | grep -Ev "^PCXCONV_$major(\.[0-9]+)?$" || true)
[ -z "$bad_versions" ] || fail "symbols outside the nodes of major $major: $bad_versions"

# The header's calls: names followed by their parameters, leaving out
# function types (typedef) and pointers to functions.
"$@" <"$header" | tr '\n' ' ' | tr ';' '\n' | grep -v '^[[:space:]]*typedef' |
    grep -oP '\bpcxconv_\w+(?=\s*\((?!\s*\*))' | LC_ALL=C sort -u >"$scratch/declared"
[ -s "$scratch/declared" ] || fail "$header declares no call"
grep -v '^PCXCONV_' "$scratch/exported" | sed 's/@.*//' | LC_ALL=C sort -u >"$scratch/calls"
if ! cmp -s "$scratch/declared" "$scratch/calls"; then
    fail "the exported calls differ from those the header declares (< declared, > exported):"
    diff "$scratch/declared" "$scratch/calls" | grep '^[<>]' >&2 || true
fi

# Nothing in the library writes to the standard streams or ends the
# process, and it keeps no state of its own beside each thread's current
# conversion (thread-local): the C runtime's few words are all there is
# in its writable data. A sanitizer's build links the sanitizer's own
# reporting and state, and is not checked.
"$objdump" -T "$library" | awk '/\*UND\*/ { print $NF }' | LC_ALL=C sort -u >"$scratch/imported"
if ! grep -qE '^__(a|t|ub)san' "$scratch/imported"; then
    printing='stdin|stdout|stderr|write|printf|fprintf|vfprintf|puts|fputs|perror|freopen'
    forbidden=$(grep -xE "$printing|exit|_exit" "$scratch/imported" || true)
    [ -z "$forbidden" ] || fail "the library uses what prints or exits: $(echo $forbidden)"
    runtime='completed\.[0-9]+|__dso_handle|__TMC_END__|__bss_start|_edata|_end|\.data|\.bss'
    "$objdump" -t "$library" |
        awk 'NF >= 4 && ($(NF - 2) == ".data" || $(NF - 2) == ".bss") { print $NF }' |
        grep -vxE "$runtime" >"$scratch/state" || true
    [ ! -s "$scratch/state" ] ||
        fail "the library keeps state of its own: $(tr '\n' ' ' <"$scratch/state")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "$soname exports the $(wc -l <"$scratch/calls") calls of $(basename "$header") alone"
