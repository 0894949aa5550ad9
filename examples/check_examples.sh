#!/bin/sh
# Fails unless the committed examples are exactly what the generator writes.
#
#   check_examples.sh MAKE_EXAMPLES EXAMPLES_DIR
set -eu
generator=$1
committed=$2
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
"$generator" "$fresh"
status=0
for file in "$fresh"/*.pcx; do
  name=$(basename "$file")
  if ! cmp -s "$file" "$committed/$name"; then
    echo "examples/$name differs from what make_examples writes; run 'make examples'" >&2
    status=1
  fi
done
for file in "$committed"/*.pcx; do
  name=$(basename "$file")
  if [ ! -e "$fresh/$name" ]; then
    echo "examples/$name is not written by make_examples" >&2
    status=1
  fi
done
exit $status
