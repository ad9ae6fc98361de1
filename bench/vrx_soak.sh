#!/bin/sh
# The RTMP client library's soak (run by hand): STREAMS player streams (200)
# opened and closed in a loop for MINUTES (10) against one nginx-rtmp fed by
# an ffmpeg push, some closed from the program's thread while their workers
# receive, some from inside their own data callback, under ThreadSanitizer
# (tsan) or AddressSanitizer with the leak check (asan).  Any report stops
# the run with a non-zero status.
#   bench/vrx_soak.sh [tsan|asan] [MINUTES] [STREAMS]
set -eu
KIND=${1:-tsan}; MINUTES=${2:-10}; STREAMS=${3:-200}
BUILD=${BUILD:-build/soak-$KIND}
case "$KIND" in
  tsan)
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_TESTS=ON -DQORV_SANITIZE=OFF \
      -DQORV_JEMALLOC=OFF -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
      -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null ;;
  asan)
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_TESTS=ON -DQORV_SANITIZE=ON >/dev/null ;;
  *) echo "usage: $0 [tsan|asan] [MINUTES] [STREAMS]" >&2; exit 2 ;;
esac
nice cmake --build "$BUILD" -j4 --target vrx_nginx_test rtmp_pull
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
LOG=$(mktemp /tmp/vrx_soak.XXXXXX)
start=$(date +%s)
status=0
VRX_STRESS_STREAMS=$STREAMS VRX_STRESS_SECONDS=$((MINUTES * 60)) \
  /usr/bin/time -v "$BUILD/media/vrx/vrx_nginx_test" --gtest_filter='VrxApi.ManyStreams*' >"$LOG" 2>&1 || status=$?
grep -E 'OK \]|FAILED|PASSED|WARNING: ThreadSanitizer|ERROR: AddressSanitizer|LeakSanitizer|Maximum resident|Elapsed' "$LOG" || true
echo "soak $KIND: $STREAMS streams for $MINUTES min, $(($(date +%s) - start)) s, status $status (log $LOG)"
exit $status
