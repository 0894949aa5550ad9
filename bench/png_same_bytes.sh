#!/bin/sh
# By hand, not in the suite: converts the same large images to PNG again
# and again, in several runs at once, and fails on the first run whose PNG
# differs from the first one's. It is what caught the processor-dependent
# deflate code being picked on two threads at once (once in about 1,500
# runs). Usage: bench/png_same_bytes.sh [PCXCONV] [RUNS] [AT_ONCE]
set -eu
pcxconv=${1:-build/pcxconv}
runs=${2:-1500}
at_once=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/png-same-bytes.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# A 1-bit image of diagonal stripes and an 8-bit one of noisy gradients,
# each more than 2 MiB of rows: compressed in parts on two threads.
/usr/bin/python3 - "$work" <<'PY'
import random, struct, sys
def rle(line):
    out, i = bytearray(), 0
    while i < len(line):
        n = 1
        while i + n < len(line) and line[i + n] == line[i] and n < 63:
            n += 1
        if n > 1 or line[i] >= 0xC0:
            out += bytes([0xC0 | n, line[i]])
        else:
            out.append(line[i])
        i += n
    return out
def write(path, width, height, bits, row, palette=None):
    line = ((width * bits + 7) // 8 + 1) & ~1
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, bits])
    struct.pack_into("<4H", header, 4, 0, 0, width - 1, height - 1)
    header[16:22] = bytes([0, 0, 0, 255, 255, 255])
    header[65] = 1
    struct.pack_into("<HH", header, 66, line, 1)
    with open(path, "wb") as f:
        f.write(header)
        for y in range(height):
            f.write(rle(row(y, line)))
        if palette:
            f.write(b"\x0c" + palette)
noise = random.Random(1)
write(sys.argv[1] + "/stripes.pcx", 8001, 4001, 1,
      lambda y, n: bytes(0xF0 if (x * 8 + y) // 16 % 2 else 0x0F for x in range(n)))
write(sys.argv[1] + "/gradient.pcx", 3000, 1500, 8,
      lambda y, n: bytes((x + y) // 7 + noise.randrange(3) & 255 for x in range(n)),
      bytes(i % 256 for i in range(768)))
PY
for image in stripes gradient; do
  "$pcxconv" --format=png "$work/$image.pcx" > "$work/$image.first.png" 2>/dev/null
  expected=$(sha256sum < "$work/$image.first.png")
  seq "$runs" | xargs -P "$at_once" -I{} sh -c '
    got=$("$1" --format=png "$2" 2>/dev/null | sha256sum)
    [ "$got" = "$3" ] || { echo "run {}: other bytes" >&2; exit 255; }' sh \
    "$pcxconv" "$work/$image.pcx" "$expected"
  echo "$image: $runs runs, the same bytes"
done
