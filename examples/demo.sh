#!/bin/sh
# Converts every bundled example to OUTDIR/NAME.ppm and prints a line for each.
set -eu
bin=$1
out=$2
here=$(dirname "$0")
mkdir -p "$out"
for file in "$here"/*.pcx; do
  [ -e "$file" ] || continue
  name=$(basename "$file" .pcx)
  "$bin" "$file" >"$out/$name.ppm"
  size=$(head -c 32 "$out/$name.ppm" | sed -n 2p)
  printf '%-24s %s\n' "$name" "$size"
done
