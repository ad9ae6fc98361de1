#!/usr/bin/env bash
# Fan-out benchmark: one ~2 Mbit/s live stream served by playhub and by
# nginx-rtmp to N RTMP players on loopback, each server pinned to one core.
# See bench/README.md.  Settings (environment):
#   STEPS="50 100 200 400 800 1600"  player counts tried, in order
#   STEP_SECONDS=20                  length of one step
#   SERVER_CORE=1                    the core each server runs on
#   LOAD_CORES=4-11 LOAD_THREADS=8   where the load client runs
#   MAX_LAG_MS=1000                  a player further behind than this is late
#   FEED_CORES=                      cores of the Tolm source and the ffmpeg push (empty: any)
#   BUILD_DIR=build/bench            the (non-sanitized) build used
#   KEEP=1                           keep the work folder (logs, per-step output)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"

# psgate mode: `bench/run.sh psgate` ramps simulated cameras against psgate's
# receive path instead (bench/README.md, "psgate receive load").
if [ "${1:-}" = "psgate" ]; then
  BUILD_DIR="${BUILD_DIR:-$ROOT/build/bench}"
  PS_STEPS="${PS_STEPS:-100 200 300 400 600 800 1000}"
  PS_SECONDS="${PS_SECONDS:-20}"
  PS_MODES="${PS_MODES:-recv worker}"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" --target psgate_load >/dev/null
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  for mode in $PS_MODES; do
    best=0
    for n in $PS_STEPS; do
      line="$("$BUILD_DIR/bench/psgate_load" -mode "$mode" -n "$n" -seconds "$PS_SECONDS" 2>/dev/null | grep '^RESULT' || true)"
      echo "$line"
      loss="$(sed -n 's/.*loss_pct=\([0-9.]*\).*/\1/p' <<<"$line")"
      if [ -n "$loss" ] && awk -v l="$loss" 'BEGIN{exit !(l < 0.1)}'; then best=$n; else break; fi
    done
    echo "psgate $mode: largest N under 0.1 % frames lost: $best"
  done
  exit 0
fi
STEPS="${STEPS:-50 100 200 400 800 1600}"
STEP_SECONDS="${STEP_SECONDS:-20}"
SERVER_CORE="${SERVER_CORE:-1}"
LOAD_CORES="${LOAD_CORES:-4-11}"
LOAD_THREADS="${LOAD_THREADS:-8}"
MAX_LAG_MS="${MAX_LAG_MS:-1000}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/bench}"
FEED_CORES="${FEED_CORES:-}"   # cores for the stream feeders; empty: anywhere
feed() { if [ -n "$FEED_CORES" ]; then exec taskset -c "$FEED_CORES" "$@"; else exec "$@"; fi; }

# ---- dependencies and build ----
need=()
for p in nginx libnginx-mod-rtmp ffmpeg; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON -DQORV_SANITIZE=OFF >/dev/null
ninja -C "$BUILD_DIR" playhub rtmp_load tolm_source >/dev/null
PLAYHUB="$BUILD_DIR/media/playhub/playhub"
LOAD="$BUILD_DIR/bench/rtmp_load"
SOURCE="$BUILD_DIR/bench/tolm_source"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/qorv-bench.XXXXXX")"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "bench: kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# ---- the stream: 1280x720 25 fps H.264 at ~1.9 Mbit/s, key frame every second, AAC 16 kHz mono ----
SECS=$(( ($(wc -w <<<"$STEPS") * (STEP_SECONDS + 4)) + 30 ))
echo "bench: making ${SECS}s of media in $WORK"
ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=25" -t "$SECS" -c:v libx264 -preset veryfast \
  -b:v 1900k -maxrate 1900k -bufsize 1900k -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 \
  -x264-params "aud=1:repeat-headers=1" -pix_fmt yuv420p -f h264 "$WORK/video.h264"
ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=16000" -t "$SECS" -ac 1 -c:a aac -b:a 32k \
  -f adts "$WORK/audio.aac"
ffmpeg -v error -framerate 25 -i "$WORK/video.h264" -i "$WORK/audio.aac" -c copy "$WORK/media.flv"
KEYINT_MS=1000

run_server() {  # name pid url
  local name="$1" pid="$2" url="$3"
  # One player stays on the stream throughout, so that every step joins a
  # live stream and the baseline memory includes the shared stream data.
  taskset -c "$LOAD_CORES" "$LOAD" -u "$url" -n 1 -d 100000 -t 1 >/dev/null &
  local keeper=$!
  PIDS+=("$keeper")
  sleep 4
  local base_rss; base_rss=$(rss_kib "$pid")
  local best=0 best_line=""
  for n in $STEPS; do
    local t0; t0=$(cpu_ticks "$pid")
    taskset -c "$LOAD_CORES" "$LOAD" -u "$url" -n "$n" -d "$STEP_SECONDS" -t "$LOAD_THREADS" -l "$MAX_LAG_MS" \
      >"$WORK/$name-$n.out" &
    local lp=$!
    sleep $(( STEP_SECONDS - 2 ))
    local rss; rss=$(rss_kib "$pid")
    wait "$lp" || true
    local t1; t1=$(cpu_ticks "$pid")
    local line; line=$(grep '^RESULT' "$WORK/$name-$n.out" || echo "RESULT players=$n all_realtime=no")
    local hz; hz=$(getconf CLK_TCK)
    local cpu_pct; cpu_pct=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$STEP_SECONDS" 'BEGIN{printf "%.1f", (b-a)*100/hz/s}')
    local cpu_pp; cpu_pp=$(awk -v c="$cpu_pct" -v n="$n" 'BEGIN{printf "%.3f", c/n}')
    local mem_pp; mem_pp=$(awk -v r="$rss" -v b="$base_rss" -v n="$n" 'BEGIN{printf "%.1f", (r-b)/n}')
    local ok; ok=$(field all_realtime "$line")
    printf "%-8s %6s %6s/%-6s %7s %9s %9s %8s %8s %8s %6s %s\n" "$name" "$n" "$(field realtime "$line")" "$n" \
      "$cpu_pct" "$cpu_pp" "$mem_pp" "$((rss / 1024))" "$(field first_frame_ms_p50 "$line")" \
      "$(field first_frame_ms_max "$line")" "$(field mbps_per_player "$line")" "$ok" | tee -a "$WORK/table"
    if [ "$ok" != "yes" ]; then break; fi
    best=$n
    sleep 2
  done
  echo "$name $best" >>"$WORK/best"
  kill "$keeper" 2>/dev/null || true
}

header() {
  printf "%-8s %6s %13s %7s %9s %9s %8s %8s %8s %6s %s\n" server N realtime cpu%core cpu%/plr KiB/plr RSS_MiB \
    ff_p50ms ff_maxms Mbps/pl ok
}
header | tee "$WORK/table"

# ---- playhub, pulling from the Tolm source ----
PH_PORT=$(free_port)
feed "$SOURCE" -d "$WORK" -v "$WORK/video.h264" -a "$WORK/audio.aac" -p "$PH_PORT" \
  -W 1280 -H 720 >"$WORK/source.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 1 100); do [ -s "$WORK/url.txt" ] && break; sleep 0.1; done
mkdir -p "$WORK/logs"
[ -n "${PLAYHUB_LOG:-}" ] && sed -i "s/level: warn/level: $PLAYHUB_LOG/" "$WORK/playhub.yaml"
(cd "$WORK" && exec taskset -c "$SERVER_CORE" "$PLAYHUB" -c "$WORK/playhub.yaml") >"$WORK/playhub.log" 2>&1 &
PH_PID=$!
PIDS+=("$PH_PID")
sleep 2
run_server playhub "$PH_PID" "$(cat "$WORK/url.txt")"
kill "$PH_PID" 2>/dev/null || true

# ---- nginx-rtmp, fed by ffmpeg ----
NG_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 20000; }
rtmp {
  server {
    listen 127.0.0.1:$NG_PORT;
    chunk_size 4096;
    application live { live on; }
  }
}
CONF
taskset -c "$SERVER_CORE" nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf" &
NG_MASTER=$!
PIDS+=("$NG_MASTER")
wait_port "$NG_PORT" || { echo "bench: nginx did not start"; exit 1; }
NG_WORKER=$(pgrep -P "$NG_MASTER" | head -1)
feed ffmpeg -v error -re -stream_loop -1 -i "$WORK/media.flv" -c copy -f flv \
  "rtmp://127.0.0.1:$NG_PORT/live/bench" >"$WORK/ffmpeg-push.log" 2>&1 &
PIDS+=("$!")
sleep 3
run_server nginx "$NG_WORKER" "rtmp://127.0.0.1:$NG_PORT/live/bench"

echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "key-frame interval: ${KEYINT_MS} ms; a player is late beyond ${MAX_LAG_MS} ms behind the wall clock"
cat "$WORK/best" | while read -r s b; do echo "largest N with every player in real time: $s $b"; done
