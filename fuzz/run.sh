#!/bin/sh
# Runs the fuzz target for SECONDS seconds from the encoder's seeds, the
# corpus kept from earlier runs and the recorded regressions, then the PNG
# reader's and the decoder library's targets for a third of that each.
# Anything they find is copied into tests/regressions/ (the PNG reader's
# into tests/regressions-png/, the library's into tests/regressions-api/), where
# `make test` replays it, and the run fails.
set -eu
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
regressions=$here/../tests/regressions
png_regressions=$here/../tests/regressions-png
api_regressions=$here/../tests/regressions-api

mkdir -p "$regressions" "$build/seeds" "$build/corpus" "$build/findings"
mkdir -p "$png_regressions" "$build/png-seeds" "$build/png-corpus" "$build/png-findings"
mkdir -p "$api_regressions" "$build/api-corpus" "$build/api-findings"
rm -f "$build/findings"/* "$build/png-findings"/* "$build/api-findings"/*  # already kept
"$build/fuzz/pcxconv_fuzz_seeds" "$build/seeds"

status=0
# -close_fd_mask=2 sends the program's messages to /dev/null; the fuzzer
# keeps its own report stream, sanitizer reports included.
"$build/fuzz/pcxconv_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -close_fd_mask=2 -print_final_stats=1 \
  -artifact_prefix="$build/findings/" \
  "$build/corpus" "$build/seeds" "$regressions" || status=$?

# Every input kept, once more from a file and once through a pipe in
# pieces, whichever way its first byte chose.
if [ "$status" -eq 0 ]; then
  for feed in file pipe; do
    PCXCONV_FUZZ_FEED=$feed "$build/fuzz/pcxconv_fuzz" -runs=0 -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=2 -artifact_prefix="$build/findings/" \
      "$build/corpus" "$build/seeds" "$regressions" || status=$?
  done
fi

"$build/fuzz/png_reader_fuzz_seeds" "$build/png-seeds"
png_seconds=$((seconds / 3 > 0 ? seconds / 3 : 1))
"$build/fuzz/png_reader_fuzz" -max_total_time="$png_seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -close_fd_mask=2 -print_final_stats=1 \
  -artifact_prefix="$build/png-findings/" \
  "$build/png-corpus" "$build/png-seeds" "$png_regressions" || status=$?

# The decoder library's target for a third of the time, from the same
# seeds (a byte of choices, then the file) and the program's findings.
"$build/fuzz/api_fuzz" -max_total_time="$png_seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/api-findings/" \
  "$build/api-corpus" "$build/seeds" "$regressions" "$api_regressions" || status=$?

# Each finding is kept as a regression of its target.
found=0
keep_findings() {  # FINDINGS_DIR REGRESSIONS_DIR
  for finding in "$1"/*; do
    [ -e "$finding" ] || continue
    cp "$finding" "$2/"
    echo "fuzz: kept $(basename "$finding") in tests/$(basename "$2")/"
    found=1
  done
}
keep_findings "$build/findings" "$regressions"
keep_findings "$build/png-findings" "$png_regressions"
keep_findings "$build/api-findings" "$api_regressions"
if [ "$found" -ne 0 ] || [ "$status" -ne 0 ]; then
  echo "fuzz: failed (status $status)" >&2
  exit 1
fi
