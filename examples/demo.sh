#!/bin/sh
# Converts every bundled example to OUTDIR/NAME.png and OUTDIR/NAME.ppm and
# prints a line for each: name, layout (from the header report of
# --verbose), size, and the bytes of the PCX, the PNG and the PPM. Each
# conversion's messages are kept in OUTDIR/NAME.log.
#
#   demo.sh PCXCONV OUTDIR
set -eu
bin=$1
out=$2
here=$(dirname "$0")
mkdir -p "$out"

layout() {  # BitsPerPixel Planes
  case "$1/$2" in
    1/1) echo "monochrome" ;;
    1/[234]) echo "$((1 << $2))-colour planar" ;;
    2/1) echo "4-colour packed" ;;
    4/1) echo "16-colour packed" ;;
    8/1) echo "256-colour" ;;
    8/3) echo "true colour" ;;
    8/4) echo "true colour with intensity" ;;
    *) echo "$1 bits, $2 planes" ;;
  esac
}

size() { wc -c <"$1" | tr -d ' '; }

printf '%-22s %-28s %-8s %9s %9s %9s\n' NAME LAYOUT PIXELS "PCX BYTES" "PNG BYTES" "PPM BYTES"
for file in "$here"/*.pcx; do
  [ -e "$file" ] || continue
  name=$(basename "$file" .pcx)
  log=$out/$name.log
  if ! "$bin" --verbose -o "$out/$name.png" "$file" 2>"$log" ||
     ! "$bin" -o "$out/$name.ppm" "$file" 2>>"$log"; then
    cat "$log" >&2
    exit 1
  fi
  bits=$(sed -n 's/.*BitsPerPixel: \([0-9]*\).*/\1/p' "$log")
  planes=$(sed -n 's/.*Planes: \([0-9]*\).*/\1/p' "$log")
  pixels=$(head -c 32 "$out/$name.ppm" | sed -n 's/^\([0-9]*\) \([0-9]*\)$/\1x\2/p')
  printf '%-22s %-28s %-8s %9s %9s %9s\n' "$name" "$(layout "$bits" "$planes")" "$pixels" \
    "$(size "$file")" "$(size "$out/$name.png")" "$(size "$out/$name.ppm")"
done
