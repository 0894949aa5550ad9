#!/bin/sh
# How the build treats the machine it runs on: make install and make
# package never install system packages, .ci/deps --no-install only names
# what is missing, and a fortification level from the distribution's flags
# is kept.
#
#   build_rules_test.sh SOURCE_DIR
set -eu
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# 1. The dry runs of make install and make package ask .ci/deps only to
#    look; make test may install.
for target in install package; do
  make -s -n -C "$source_dir" "$target" BUILD="$scratch/never-built" >"$scratch/$target.plan" 2>&1 || true
  if grep '\.ci/deps' "$scratch/$target.plan" | grep -v -q -- '--no-install'; then
    fail "make $target may install packages: $(grep '\.ci/deps' "$scratch/$target.plan" | head -1)"
  fi
  grep -q -- '.ci/deps --no-install' "$scratch/$target.plan" || fail "make $target checks nothing"
done
make -s -n -C "$source_dir" test BUILD="$scratch/never-built" >"$scratch/test.plan" 2>&1 || true
grep '\.ci/deps' "$scratch/test.plan" | grep -v -q -- '--no-install' || fail "make test no longer installs"
make -s -n -C "$source_dir" test INSTALL_DEPS=no BUILD="$scratch/never-built" >"$scratch/test-no.plan" 2>&1 || true
if grep '\.ci/deps' "$scratch/test-no.plan" | grep -v -q -- '--no-install'; then
  fail "INSTALL_DEPS=no does not stop make test from installing"
fi

# 2. .ci/deps on a machine that lacks cmake: with --no-install it names
#    the package and fails without running apt-get; without it, as root,
#    it runs apt-get. The tools it uses come from a folder of their own,
#    apt-get among them as a stand-in that records its call.
tools="$scratch/tools"
mkdir "$tools"
for tool in sh id grep sed sort tr printf dpkg dpkg-query cat; do
  path=$(command -v "$tool" 2>/dev/null) || continue
  case $path in /*) ln -s "$path" "$tools/$tool" ;; esac
done
cat >"$tools/apt-get" <<STAND_IN
#!$(command -v sh)
echo "\$*" >>"$scratch/apt-get-calls"
exit 0
STAND_IN
chmod +x "$tools/apt-get"
if PATH="$tools" sh "$source_dir/.ci/deps" --no-install build >"$scratch/deps.out" 2>&1; then
  fail ".ci/deps --no-install succeeded without cmake"
fi
grep -q cmake "$scratch/deps.out" || fail ".ci/deps --no-install does not name cmake: $(cat "$scratch/deps.out")"
[ ! -e "$scratch/apt-get-calls" ] || fail ".ci/deps --no-install ran apt-get $(cat "$scratch/apt-get-calls")"
if [ "$(id -u)" -eq 0 ]; then
  PATH="$tools" sh "$source_dir/.ci/deps" build >"$scratch/deps-root.out" 2>&1 || true
  grep -q 'install.*cmake' "$scratch/apt-get-calls" 2>/dev/null ||
    fail ".ci/deps as root did not install cmake: $(cat "$scratch/deps-root.out")"
fi

# 3. The fortification level: 2 when nothing set one, the distribution's
#    own otherwise.
fortify_of() {
  cmake -S "$source_dir" -B "$scratch/$1" -DCMAKE_BUILD_TYPE=Release -DPCXCONV_BUILD_TESTS=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$2" >"$scratch/$1.log" 2>&1 || {
      cat "$scratch/$1.log" >&2; fail "configure $1"; return; }
  grep -o -- '-D_FORTIFY_SOURCE=[0-9]' "$scratch/$1/compile_commands.json" | sort -u | tr '\n' ' '
}
levels=$(fortify_of plain "-DCMAKE_CXX_FLAGS=")
[ "$levels" = "-D_FORTIFY_SOURCE=2 " ] || fail "without a level of its own the build has '$levels'"
levels=$(fortify_of distribution "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=3")
[ "$levels" = "-D_FORTIFY_SOURCE=3 " ] || fail "the distribution's level 3 became '$levels'"

[ "$failures" -eq 0 ] && echo "build rules: all held"
exit "$failures"
