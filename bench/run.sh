#!/usr/bin/env bash
# Fan-out benchmark: one ~2 Mbit/s live stream served by playhub and by
# nginx-rtmp to N RTMP players on loopback, each server pinned to one core.
# See bench/README.md.  Settings (environment):
#   VIDEO_KBPS=1900                   the stream's video bit rate (kbit/s; audio 32k)
#   STEPS="1000 2000 4000 6000 8000"  player counts of the coarse pass
#   REPEATS=3                         runs of each step per server
#   BISECT_RES=250                    bisection between the coarse steps down to this
#   STEP_SECONDS=60                   measured window of one step
#   JOIN_RATE=500                     players joining per second (ramped joins)
#   WARMUP=5                          seconds after the last join before the window
#   MAX_LAG_GROWTH_MS=500             a player whose lag grows more than this is late
#   SERVER_CORE=1                     the core both servers run on (one at a time loaded)
#   LOAD_CORES=4-13 LOAD_THREADS=10   where the load client runs
#   FEED_CORES=2-3                    cores of the Tolm source and the ffmpeg push
#   SERVERS="playhub nginx"           which servers, in the order they alternate
#   STREAMS=1                         playhub's streams (cameras): with more than one, N
#                                     players are spread evenly over STREAMS cameras of the
#                                     Tolm source (the platform's usual shape: many cameras,
#                                     a few viewers each), one keeper player each; playhub
#                                     servers only (the source holds the media once per camera)
# `bench/run.sh flowcast` runs flowcast's HTTP-FLV fan-out (bench/flowcast_load)
# side by side with playhub's RTMP fan-out of the same stream instead
# (SERVERS="playhub flowcast"; bench/README.md, "flowcast HTTP-FLV fan-out").
#   BUILD_DIR=...                     a prebuilt (non-sanitized, -DQORV_BENCH=ON) build folder,
#                                     used as it is: nothing is configured or built in it
#                                     (BUILD=1 builds the programs in it first); unset, the
#                                     programs are built in build/bench
#   MAX_GAP_P99_MS=200                a step passes only with the players' longest gaps'
#                                     p99 under this
#   MAX_GAP_MS=1000                   and with every player's longest gap under this (one
#                                     key-frame interval): the p99 lets 1 % freeze for any time
#   FLOWCAST_BIN=...                  another flowcast program than the build's
#   FLOWCAST_OLD_BIN=...              a second flowcast program, loaded in turn as the
#                                     server "flowcast_old" (SERVERS="playhub flowcast
#                                     flowcast_old"): before/after figures in one run
#   PLAYHUB_BIN=...                   another playhub program than the build's
#   PLAYHUB_OLD_BIN=...               a second playhub program, loaded in turn as the
#                                     server "playhub_old" (SERVERS="playhub playhub_old")
#   KEEP=1                            keep the work folder (logs, per-step output)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"

# build_programs TARGET...: a BUILD_DIR given is used as it is (beside other
# work a benchmark must not rebuild a shared tree; BUILD=1 asks for it);
# only the default build/bench is configured and built here.  Either way
# every program named must be there.
build_programs() {
  if [ -z "${BUILD_DIR:-}" ] || [ -n "${BUILD:-}" ]; then
    BUILD_DIR="${BUILD_DIR:-$ROOT/build/bench}"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON -DQORV_SANITIZE=OFF \
      -DQORV_TESTS=ON >/dev/null
    cmake --build "$BUILD_DIR" --target "$@" >/dev/null
  fi
  # Absolute: the servers run from their own folders.
  BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
  local t missing=()
  for t in "$@"; do
    [ -n "$(find "$BUILD_DIR" -type f -name "$t" -perm -u+x -print -quit 2>/dev/null)" ] || missing+=("$t")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "bench: $BUILD_DIR lacks ${missing[*]} (build them, or run with BUILD=1)" >&2
    exit 1
  fi
}

# psgate mode: `bench/run.sh psgate` ramps simulated cameras against psgate's
# receive path instead (bench/README.md, "psgate receive load").
if [ "${1:-}" = "psgate" ]; then
  PS_STEPS="${PS_STEPS:-100 200 300 400 600 800 1000}"
  PS_SECONDS="${PS_SECONDS:-20}"
  PS_MODES="${PS_MODES:-recv worker}"
  RECV_CORE="${RECV_CORE:-1}"            # the receiving side (receive threads, worker)
  SENDER_CORES="${SENDER_CORES:-4-7}"    # the simulated cameras
  build_programs psgate_load
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  for mode in $PS_MODES; do
    best=0
    for n in $PS_STEPS; do
      line="$(taskset -c "$RECV_CORE" "$BUILD_DIR/bench/psgate_load" -mode "$mode" -n "$n" -seconds "$PS_SECONDS" \
        -senders 4 -sender-cpus "$SENDER_CORES" 2>/dev/null | grep '^RESULT' || true)"
      echo "$line"
      loss="$(sed -n 's/.*loss_pct=\([0-9.]*\).*/\1/p' <<<"$line")"
      if [ -n "$loss" ] && awk -v l="$loss" 'BEGIN{exit !(l < 0.1)}'; then best=$n; else break; fi
    done
    echo "psgate $mode: largest N under 0.1 % frames lost: $best"
  done
  exit 0
fi
# dash mode: `bench/run.sh dash` runs the HLS players per core (bench/dash_load,
# dash and nginx side by side) and then dash's packaging of live streams on one
# core (bench/dash_package) (bench/README.md).  Settings: DASH_STEPS, DASH_REPEATS,
# DASH_SERVER_CORE, DASH_LOAD_CORES, DASH_THREADS, DASH_BINARY (another dash
# program), DASH_STREAMS, DASH_PACKAGE_SECONDS (past 40 s all 20 segments are kept).
if [ "${1:-}" = "dash" ]; then
  build_programs dash_load dash_package dash
  core="${DASH_SERVER_CORE:-1}"
  extra=()
  if [ -n "${DASH_BINARY:-}" ]; then extra=(--dash-binary "$DASH_BINARY"); fi
  "$BUILD_DIR/bench/dash_load" --steps "${DASH_STEPS:-4000 5000 6000 7000 8000 9000}" \
    --repeats "${DASH_REPEATS:-2}" --join-rate 1000 --server-core "$core" \
    --load-cores "${DASH_LOAD_CORES:-4-7}" --threads "${DASH_THREADS:-4}" "${extra[@]}"
  taskset -c "$core" "$BUILD_DIR/bench/dash_package" --streams "${DASH_STREAMS:-500}" \
    --seconds "${DASH_PACKAGE_SECONDS:-50}" --core "$core" --kept 20 2>&1 | grep -v '\]\[INFO\]\['
  exit 0
fi
MODE=rtmp
if [ "${1:-}" = "flowcast" ]; then MODE=flowcast; SERVERS="${SERVERS:-playhub flowcast}"; fi
STEPS="${STEPS:-1000 2000 4000 6000 8000}"
REPEATS="${REPEATS:-3}"
VIDEO_KBPS="${VIDEO_KBPS:-1900}"
BISECT_RES="${BISECT_RES:-250}"
STEP_SECONDS="${STEP_SECONDS:-60}"
JOIN_RATE="${JOIN_RATE:-500}"
WARMUP="${WARMUP:-5}"
MAX_LAG_GROWTH_MS="${MAX_LAG_GROWTH_MS:-500}"
SERVER_CORE="${SERVER_CORE:-1}"
LOAD_CORES="${LOAD_CORES:-4-13}"
LOAD_THREADS="${LOAD_THREADS:-10}"
FEED_CORES="${FEED_CORES:-2-3}"
SERVERS="${SERVERS:-playhub nginx}"
MAX_GAP_P99_MS="${MAX_GAP_P99_MS:-200}"
MAX_GAP_MS="${MAX_GAP_MS:-1000}"
STREAMS="${STREAMS:-1}"
if [ "$STREAMS" -gt 1 ]; then
  for s in $SERVERS; do
    [[ "$s" == playhub* ]] || { echo "bench: STREAMS=$STREAMS is for playhub servers only, not $s" >&2; exit 2; }
  done
fi
feed() { exec taskset -c "$FEED_CORES" "$@"; }

# ---- dependencies and build ----
need=()
deps="ffmpeg"
[[ " $SERVERS " == *" nginx "* ]] && deps="nginx libnginx-mod-rtmp ffmpeg"
for p in $deps; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
if [ "$MODE" = flowcast ]; then build_programs playhub rtmp_load tolm_source flowcast flowcast_load
else build_programs playhub rtmp_load tolm_source; fi
PLAYHUB="${PLAYHUB_BIN:-$BUILD_DIR/media/playhub/playhub}"
LOAD="$BUILD_DIR/bench/rtmp_load"
FC_LOAD="$BUILD_DIR/bench/flowcast_load"
SOURCE="$BUILD_DIR/bench/tolm_source"
# Both servers send with playhub's chunk size, so that neither wins on
# chunk headers alone.
CHUNK_SIZE=$(sed -n 's/^constexpr int RTMP_OUT_CHUNK_SIZE = \([0-9]*\);.*/\1/p' \
  "$ROOT/media/playhub/rtmp/rtmp_media_muxer.h")
[ -n "$CHUNK_SIZE" ] || { echo "bench: cannot read playhub's chunk size"; exit 1; }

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
wait_port() { for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# Whether process PID itself listens on PORT (up to 30 s): a port that
# another program took between free_port and the server's bind answers a
# connect as well.  1 as soon as PID has ended.
wait_own_listener() {
  local pid="$1" port="$2"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 1
    case "$(ss -Hltnp "sport = :$port" 2>/dev/null)" in *"pid=$pid,"*) return 0 ;; esac
    sleep 0.1
  done
  return 1
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# ---- the stream: 1280x720 25 fps H.264 at VIDEO_KBPS (~1.9 Mbit/s), key frame every second, AAC 16 kHz mono ----
# Every frame carries its number (bench/tag_frames.py), so players judge real
# time by the source's own frames.  One step needs the keeper's lead, the
# ramp, the warm-up and the window; the file is looped by nginx's feeder
# (players unwrap the numbers) and played from its start again by the Tolm
# source on every new pull.
max_n=0; for n in $STEPS; do [ "$n" -gt "$max_n" ] && max_n=$n; done
SECS=$(( 4 + max_n / JOIN_RATE + WARMUP + STEP_SECONDS + 20 ))
echo "bench: making ${SECS}s of media in $WORK"
ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=25" -t "$SECS" -c:v libx264 -preset veryfast \
  -b:v "${VIDEO_KBPS}k" -maxrate "${VIDEO_KBPS}k" -bufsize "${VIDEO_KBPS}k" -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 \
  -x264-params "aud=1:repeat-headers=1" -pix_fmt yuv420p -f h264 "$WORK/plain.h264"
LOOP_FRAMES=$(python3 "$ROOT/bench/tag_frames.py" "$WORK/plain.h264" "$WORK/video.h264")
ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=16000" -t "$SECS" -ac 1 -c:a aac -b:a 32k \
  -f adts "$WORK/audio.aac"
ffmpeg -v error -framerate 25 -i "$WORK/video.h264" -i "$WORK/audio.aac" -c copy "$WORK/media.flv"
FRAME_MS=40
KEYINT_MS=1000

# ---- the servers, both up for the whole run, each loaded in turn ----
# start_playhub NAME PROGRAM: a playhub with a Tolm source of its own (in
# $WORK for "playhub", in $WORK/NAME for another) of STREAMS cameras; sets
# PH_PID_<NAME> and PH_URL_<NAME> (the play URL, or with several cameras the
# file of their URLs, a line each).  Every player comes from 127.0.0.1, so the admission limits
# of unidentified connections (per address) are lifted: at 500 joins a
# second a per-address cap closes joining players of one benchmark address
# that real viewers, each from an address of their own, never reach.
start_playhub() {
  local name="$1" bin="$2" dir="$WORK" port source pid attempt
  [ "$name" = playhub ] || dir="$WORK/$name"
  mkdir -p "$dir/logs"
  for attempt in 1 2 3; do
    port=$(free_port)
    rm -f "$dir/url.txt"
    feed "$SOURCE" -d "$dir" -v "$WORK/video.h264" -a "$WORK/audio.aac" -p "$port" \
      -W 1280 -H 720 -s "$STREAMS" >"$dir/source.log" 2>&1 &
    source=$!
    PIDS+=("$source")
    # The source makes a Tolm server (and its RSA key) per camera before it
    # writes the configuration and the URLs: many cameras on a busy machine
    # take a while.
    for _ in $(seq 1 1200); do
      [ -s "$dir/url.txt" ] && break
      kill -0 "$source" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$dir/url.txt" ] || { echo "bench: the Tolm source of $name did not start: $(cat "$dir/source.log")"; exit 1; }
    [ -n "${PLAYHUB_LOG:-}" ] && sed -i "s/level: warn/level: $PLAYHUB_LOG/" "$dir/playhub.yaml"
    printf 'unidentified_limits:\n  total: 100000\n  per_addr: 100000\n' >>"$dir/playhub.yaml"
    (cd "$dir" && exec taskset -c "$SERVER_CORE" "$bin" -c "$dir/playhub.yaml") >"$dir/playhub.log" 2>&1 &
    pid=$!
    PIDS+=("$pid")
    wait_own_listener "$pid" "$port" && break
    # Another program took the port between its choice and playhub's bind
    # (the players would reach that program): the source's configuration
    # names the port, so both start again on another.
    echo "bench: $name could not listen on port $port (try $attempt of 3): $(grep -m1 'listen' "$dir/playhub.log" || true)"
    kill "$pid" "$source" 2>/dev/null || true
    wait "$pid" "$source" 2>/dev/null || true
    [ "$attempt" -lt 3 ] || { echo "bench: $name did not start"; exit 1; }
  done
  printf -v "PH_PID_$name" '%s' "$pid"
  if [ "$STREAMS" -gt 1 ]; then printf -v "PH_URL_$name" '%s' "$dir/url.txt"
  else printf -v "PH_URL_$name" '%s' "$(cat "$dir/url.txt")"; fi
}
start_playhub playhub "$PLAYHUB"
if [[ " $SERVERS " == *" playhub_old "* ]]; then
  [ -x "${PLAYHUB_OLD_BIN:-}" ] || { echo "bench: playhub_old needs PLAYHUB_OLD_BIN"; exit 1; }
  start_playhub playhub_old "$PLAYHUB_OLD_BIN"
fi

# start_flowcast NAME PROGRAM: a flowcast with a Tolm source of its own in
# $WORK/NAME; sets FC_PID_<NAME> and FC_URL_<NAME>.
start_flowcast() {
  local name="$1" bin="$2" dir="$WORK/$1" port
  # flowcast pulls the same stream from a Tolm source of its own (a pull
  # restarts a source's file); its configuration is the source's playhub
  # one with flowcast's listeners, and connections that have not named
  # their stream yet are not capped (every player comes from 127.0.0.1).
  port=$(free_port)
  mkdir -p "$dir/logs"
  feed "$SOURCE" -d "$dir" -v "$WORK/video.h264" -a "$WORK/audio.aac" -p "$port" \
    -W 1280 -H 720 >"$dir/source.log" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 1 100); do [ -s "$dir/url.txt" ] && break; sleep 0.1; done
  sed -e 's/^playhub:/flowcast:\n  unidentified_max: 100000\n  unidentified_per_addr: 100000/' \
    -e 's/^  rtmp:/  fcast:/' -e 's/^  rtsp:/  wss:/' "$dir/playhub.yaml" >"$dir/flowcast.yaml"
  (cd "$dir" && exec taskset -c "$SERVER_CORE" "$bin" -c "$dir/flowcast.yaml") >"$dir/flowcast.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_port "$port" || { echo "bench: $name did not start"; exit 1; }
  printf -v "FC_PID_$name" '%s' "$pid"
  printf -v "FC_URL_$name" '%s' "$(sed -e 's#^rtmp://#http://#' -e 's#/live/\([^?]*\)?#/live/\1.flv?#' "$dir/url.txt")"
}
if [ "$MODE" = flowcast ]; then
  start_flowcast flowcast "${FLOWCAST_BIN:-$BUILD_DIR/media/flowcast/flowcast}"
  if [[ " $SERVERS " == *" flowcast_old "* ]]; then
    [ -x "${FLOWCAST_OLD_BIN:-}" ] || { echo "bench: flowcast_old needs FLOWCAST_OLD_BIN"; exit 1; }
    start_flowcast flowcast_old "$FLOWCAST_OLD_BIN"
  fi
fi

if [[ " $SERVERS " == *" nginx "* ]]; then
NG_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 20000; multi_accept on; }
rtmp {
  server {
    listen 127.0.0.1:$NG_PORT;
    chunk_size $CHUNK_SIZE;
    application live { live on; }
  }
}
CONF
taskset -c "$SERVER_CORE" nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf" &
NG_MASTER=$!
PIDS+=("$NG_MASTER")
wait_port "$NG_PORT" || { echo "bench: nginx did not start"; exit 1; }
NG_WORKER=$(pgrep -P "$NG_MASTER" | head -1)
NG_URL="rtmp://127.0.0.1:$NG_PORT/live/bench"
fi

# "tid ns" per thread of a process: the time its threads waited on a run
# queue so far (/proc/PID/task/TID/schedstat, second field).
sched_snap() { local f; for f in /proc/"$1"/task/*/schedstat; do echo "${f//[^0-9]/ } $(cut -d' ' -f2 "$f" 2>/dev/null)"; done 2>/dev/null | awk 'NF==3{print $2, $3}'; }
# Between two snapshots over T1 - T0: "sum=MS/s max=MS/s threads=N" (the
# threads' waits added up, and the longest of one thread, in ms per second;
# a thread started after the first snapshot counts from its start).
sched_delta() {
  [ -s "$2" ] || { echo "unknown"; return; }
  awk -v t="$(awk -v a="$3" -v b="$4" 'BEGIN{print b - a}')" 'NR==FNR{a[$1]=$2; next}
    {last[$1]=$2}
    END{for (k in last) {d=(last[k] - ((k in a) ? a[k] : 0))/1e6/t; s+=d; if (d>m) m=d; n++}
        printf "sum=%.1fms/s max=%.1fms/s threads=%d", s, m, n}' "$1" "$2"
}

# One step: server, N, repeat.  A keeper player joins first (so the N join a
# live stream and the baseline holds the shared stream data), then N players
# join at JOIN_RATE; the load client measures the window and reads the
# server's CPU and memory over it.
step() {
  local name="$1" n="$2" rep="$3" pid push="" load="$LOAD" keepers=1 url=()
  if [[ "$name" == playhub* ]]; then
    local pv="PH_PID_$name" uv="PH_URL_$name" dir="$WORK"
    [ "$name" = playhub ] || dir="$WORK/$name"
    pid=${!pv}; keepers=$STREAMS
    if [ "$STREAMS" -gt 1 ]; then url=(-U "${!uv}"); else url=(-u "${!uv}"); fi
    # A fresh pull starts the source's file from its first frame.
    for _ in $(seq 1 300); do [ "$(cat "$dir/pulls.txt" 2>/dev/null)" = 0 ] && break; sleep 0.1; done
  elif [[ "$name" == flowcast* ]]; then
    local pv="FC_PID_$name" uv="FC_URL_$name"
    pid=${!pv}; url=(-u "${!uv}"); load=$FC_LOAD
    for _ in $(seq 1 300); do [ "$(cat "$WORK/$name/pulls.txt" 2>/dev/null)" = 0 ] && break; sleep 0.1; done
  else
    pid=$NG_WORKER; url=(-u "$NG_URL")
    feed ffmpeg -v error -re -stream_loop -1 -i "$WORK/media.flv" -c copy -f flv "$NG_URL" \
      >>"$WORK/ffmpeg-push.log" 2>&1 &
    push=$!
    sleep 2
  fi
  local total=$(( 4 + n / JOIN_RATE + WARMUP + STEP_SECONDS + 5 ))
  taskset -c "$LOAD_CORES" "$load" "${url[@]}" -n "$keepers" -d "$total" -w 0 -t 1 -L "$LOOP_FRAMES" >/dev/null &
  local keeper=$!
  sleep 4
  local base_rss; base_rss=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status")
  local out="$WORK/$name-$n-$rep.out"
  taskset -c "$LOAD_CORES" "$load" "${url[@]}" -n "$n" -d "$STEP_SECONDS" -t "$LOAD_THREADS" -r "$JOIN_RATE" \
    -w "$WARMUP" -i "$FRAME_MS" -L "$LOOP_FRAMES" -l "$MAX_LAG_GROWTH_MS" -g "$MAX_GAP_P99_MS" -G "$MAX_GAP_MS" -P "$pid" >"$out" &
  local client=$! t0 t1
  t0=$(date +%s.%N)
  sched_snap "$pid" >"$out.srv0"; sched_snap "$client" >"$out.cli0"
  # The load client's threads are gone once it ends (and only its main
  # thread is left in its last moments): their figures are taken every
  # second while it runs, each thread's last one counts.
  ( while kill -0 "$client" 2>/dev/null; do
      sched_snap "$client" >>"$out.cli1"
      date +%s.%N >"$out.cli1.t"
      sleep 1
    done ) &
  local sampler=$!
  wait "$client" || true
  t1=$(date +%s.%N)
  sched_snap "$pid" >"$out.srv1"
  wait "$sampler" 2>/dev/null || true
  kill "$keeper" 2>/dev/null || true
  wait "$keeper" 2>/dev/null || true
  if [ -n "$push" ]; then kill "$push" 2>/dev/null || true; wait "$push" 2>/dev/null || true; fi
  local line; line=$(grep '^RESULT' "$out" || echo "RESULT players=$n all_realtime=no ok=no")
  local cpu; cpu=$(field server_cpu_pct "$line")
  # Memory per player beyond the shared stream data (the keeper's baseline).
  # The servers stay up for the whole run, and memory their allocator took
  # in an earlier step is not given back: only the first step of a server
  # process measures what its players take.  Later steps' figures are put in
  # parentheses (not comparable).
  local kib_pp; kib_pp=$(awk -v r="$(field server_rss_kib "$line")" -v b="$base_rss" -v n="$n" \
    'BEGIN{printf "%.1f", (r-b)/n}')
  if grep -q "^$name " "$WORK/passes"; then kib_pp="($kib_pp)"; fi
  printf "%-12s %6s %3s %6s/%-6s %7s %8s %7s %7s %7s %7s %8s %8s %8s %-3s %s\n" "$name" "$n" "$rep" \
    "$(field realtime "$line")" "$n" "$cpu" "$kib_pp" "$(field frames_share_min "$line")" \
    "$(field lag_growth_ms_max "$line")" "$(field gap_ms_p50 "$line")" "$(field gap_ms_p99 "$line")" \
    "$(field join_ms_p50 "$line")" "$(field join_ms_p99 "$line")" "$(field mbps_per_player "$line")" \
    "$(field ok "$line")" "$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$WORK/table" >&2
  if [ "$(field ok "$line")" = yes ]; then
    echo "  PASS $name $n $rep: every player in real time, longest-gap p99 $(field gap_ms_p99 "$line") ms (bound ${MAX_GAP_P99_MS}), max $(field gap_ms_max "$line") ms (bound ${MAX_GAP_MS})" | tee -a "$WORK/table" >&2
  else
    echo "  FAIL $name $n $rep: $(field why "$line" | tr _ ' ')" | tee -a "$WORK/table" >&2
  fi
  # What the players' gaps can wait for besides the server's send pass: the
  # run queue of the server's and the load client's threads on their
  # pinned cores (the machine is shared).
  echo "  WAIT $name $n $rep: run-queue wait per second of the step: server $(sched_delta "$out.srv0" "$out.srv1" "$t0" "$t1"), load client $(sched_delta "$out.cli0" "$out.cli1" "$t0" "$(cat "$out.cli1.t" 2>/dev/null || echo "$t1")")" | tee -a "$WORK/table" >&2
  echo "$name $n $rep $(field ok "$line")" >>"$WORK/passes"
  [ "$(field ok "$line")" = yes ]
}

# Passes of server $1 at N $2 out of REPEATS (runs the repeats interleaved
# with the other servers' runs at the same N by the callers below).
passes_at() { awk -v s="$1" -v n="$2" '$1==s && $2==n && $4=="yes"{c++} END{print c+0}' "$WORK/passes"; }

printf "%-12s %6s %3s %13s %7s %8s %7s %7s %7s %7s %8s %8s %8s %-3s %s\n" server N rep realtime cpu%core KiB/plr \
  share_min growthms gap_p50 gap_p99 join_p50 join_p99 Mbps/pl ok load1 | tee "$WORK/table" >&2
: >"$WORK/passes"

# Coarse pass: every N for every server, repeats interleaved (server A, B, A,
# B, ...), until every server has failed all repeats of one N.
declare -A lo hi
for s in $SERVERS; do lo[$s]=0; hi[$s]=0; done
for n in $STEPS; do
  for rep in $(seq 1 "$REPEATS"); do
    for s in $SERVERS; do
      [ "${hi[$s]}" -eq 0 ] || continue
      step "$s" "$n" "$rep" || true
    done
  done
  all_done=1
  for s in $SERVERS; do
    [ "${hi[$s]}" -eq 0 ] || continue
    p=$(passes_at "$s" "$n")
    if [ "$p" -eq "$REPEATS" ]; then lo[$s]=$n; else hi[$s]=$n; fi
    [ "${hi[$s]}" -ne 0 ] || all_done=0
  done
  [ "$all_done" -eq 1 ] && break
done

# Bisection between the last N that passed every repeat and the first that
# did not, for each server, the servers' runs again interleaved.
while :; do
  active=()
  for s in $SERVERS; do
    if [ "${hi[$s]}" -ne 0 ] && [ $(( hi[$s] - lo[$s] )) -gt "$BISECT_RES" ]; then active+=("$s"); fi
  done
  [ ${#active[@]} -gt 0 ] || break
  declare -A mid
  for s in "${active[@]}"; do mid[$s]=$(( (lo[$s] + hi[$s]) / 2 )); done
  for rep in $(seq 1 "$REPEATS"); do
    for s in "${active[@]}"; do step "$s" "${mid[$s]}" "$rep" || true; done
  done
  for s in "${active[@]}"; do
    if [ "$(passes_at "$s" "${mid[$s]}")" -eq "$REPEATS" ]; then lo[$s]=${mid[$s]}; else hi[$s]=${mid[$s]}; fi
  done
done

echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "server core $SERVER_CORE, load cores $LOAD_CORES, feeders $FEED_CORES; chunk size $CHUNK_SIZE for both"
[ "$STREAMS" -gt 1 ] && echo "players spread evenly over $STREAMS cameras (streams), a keeper player each"
echo "window ${STEP_SECONDS}s after ramped joins at ${JOIN_RATE}/s and ${WARMUP}s warm-up; a player keeps real time"
echo "with >= 99 % of the source's frames (identified by content) and its lag growing <= ${MAX_LAG_GROWTH_MS} ms;"
echo "a step passes when every player keeps real time, the players' longest-gap p99 is under ${MAX_GAP_P99_MS} ms"
echo "and no player's longest gap reaches ${MAX_GAP_MS} ms"
echo "KiB/plr: a server's first step only (its process is fresh); later steps in parentheses, not comparable"
echo "pass fraction per N (passes/repeats):"
awk '{k=$1" "$2; t[k]++; if ($4=="yes") p[k]++} END{for (k in t) printf "  %s %d/%d\n", k, p[k], t[k]}' \
  "$WORK/passes" | sort -k1,1 -k2,2n
for s in $SERVERS; do
  echo "largest N with every player in real time in every repeat: $s ${lo[$s]}" \
       "(first failing: $([ "${hi[$s]}" -eq 0 ] && echo none || echo "${hi[$s]}"))"
done
