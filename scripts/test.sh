#!/usr/bin/env bash
# Installs the dependencies, configures, builds and runs every test, then
# builds the fuzz targets with clang and libFuzzer and fuzzes each for a
# while.  Exits non-zero on any failure.  BUILD_DIR, FUZZ_DIR, FUZZ_SECONDS
# and JOBS may be set.
#
# --fast: the fast lane, every test but the demo's check mode (`ctest -LE
# demo`: the unit and e2e labels) and no libFuzzer build.
set -euo pipefail
cd "$(dirname "$0")/.."

FAST=0
for arg in "$@"; do
  case "$arg" in
    --fast) FAST=1 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option $arg (--fast, -h)" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
# The compiler cache lives outside the clone (a fresh clone in another folder
# reuses it); paths are taken relative to the clone so hits carry over.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qorv-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Debug objects carry the build folder's path; without this the cache would
# also key on it, and a clone in another folder would compile everything.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Tokens and dates are Unix seconds everywhere; run the tests in a non-UTC
# zone so that any local-time slip shows up.
export TZ=${TZ:-Asia/Shanghai}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# A sanitized build of the whole tree takes about 30 GB and the fuzz build
# 6 GB more; a disk that fills mid-run fails whatever stage it is in, so
# the free space is put on record before each stage.
disk_note() { df -h --output=avail . | tail -1 | sed "s/^ */test.sh: $1: free disk /"; }
disk_note "before the build"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON -DQORV_TESTS=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
if [ "$FAST" = 1 ]; then
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600 -LE demo
  exit 0
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600

# The fuzz targets under libFuzzer: a clang build of them alone (with the
# sanitizers, through the same compiler cache), each fuzzed for
# FUZZ_SECONDS from the corpus it kept in FUZZ_DIR the last time, its own
# seeds and the inputs that once broke it.  The clang build is also what
# keeps the tree building with clang.
FUZZ_DIR=${FUZZ_DIR:-build/fuzz}
disk_note "before the fuzz build"
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON \
  -DQORV_TESTS=ON -DQORV_LIBFUZZER=ON -DQORV_LIBFUZZER_SECONDS="$FUZZ_SECONDS"
cmake --build "$FUZZ_DIR" -j "$JOBS" --target qorv_libfuzzers
ctest --test-dir "$FUZZ_DIR" -L libfuzzer --output-on-failure -j "$JOBS"
