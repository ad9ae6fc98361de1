#!/usr/bin/env bash
# Scaling across cores: the largest load a server holds pinned to 1, 2 and 4
# cores, each with as many workers as cores, judged by the server's own
# benchmark and its verdict (see bench/README.md, "Scaling across cores"):
#   playhub     RTMP players of one stream      bench/run.sh (SERVERS=playhub, one step per try)
#   playhub_cameras  RTMP players spread evenly over PH_CAMERAS streams
#               (the platform's usual shape: many cameras, a few viewers
#               each)                  bench/run.sh (STREAMS=PH_CAMERAS)
#   bridgeline  cameras (RTSP -> Tolm) bench/bridgeline_bench.sh (M=0, one round per try)
#   gbsignal    digest REGISTERs/s     bench/gb_load -register-only
# For each server and core count a short search: the first try is
# GUESS x cores; a pass multiplies the load by STEP_UP until a failure (a
# failure divides it until a pass), then BISECT halvings between the two.
# Each try prints its raw line with the load average at its start; a try
# that fails while the 1-minute load average is above MAX_LOAD is run once
# more (the machine is shared).  The summary gives, per server and core
# count, the largest load that passed and
#   ratio = (L_c / L_1) / c
# the load held per core relative to one core (1.0: perfect scaling;
# the target is >= 0.9).
#
#   BUILD_DIR=build/rel bench/scaling.sh [playhub] [playhub_cameras] [bridgeline] [gbsignal]
#
# Settings (environment):
#   CORES="1 2 4"           core counts
#   FIRST_CORE=1            a server runs on FIRST_CORE .. FIRST_CORE+c-1
#   LOAD_CORES=7-14         load generators (off every server core)
#   FEED_CORES=5-6          media sources (playhub's Tolm source, bridgeline's RTSP feeders)
#   STEP_UP=1.5 BISECT=1 MAX_TRIES=6 MAX_LOAD=16
#   PH_GUESS=4000 PH_SECONDS=20 PH_JOIN_RATE=500 PH_THREADS=8  (join rate x cores)
#   PH_CAMERAS=100 PH_CAMERAS_GUESS=3000  playhub_cameras: the streams, the first guess
#     (the Tolm source holds the media once per camera: about 25 MB each at
#     6 Mbit/s, 2.5 GB for 100 cameras)
#   BL_GUESS=600 BL_FEEDERS=4 BL_FRAMES=500 BL_RATE=100        (join rate x cores)
#   BL_BIN=...              another bridgeline program than the build's
#   BL_RTSP_PER_CORE=1      the RTSP client library's own workers per core
#     (io_service.rtsp_worker_num = cores x this; 0: the library's own
#     count, twice the cores).  bridgeline's cameras run on its stream
#     workers (each camera's client on the worker that owns its stream), so
#     the library's workers stay idle; an OLD_BUILD from before that still
#     pulls on them (with two a core they took two thirds of a full core and
#     the stream workers fell behind first, see bench/README.md)
#   PH_VIDEO_KBPS=6000      playhub's stream (run.sh VIDEO_KBPS): a player has to
#     cost enough that the 4-core point stays below the open-file hard limit
#     (a descriptor per player, one process): at 500 kbit/s one core holds
#     about 9,400 players and 4 cores would need 37,000 descriptors, at
#     4 Mbit/s about 5,000 (20,000); at 6 Mbit/s about 3,100-4,400 a core.
#     The load client reads every byte the server writes (about 25 Gbit/s a
#     server core): give it at least as many cores as the server has
#     (LOAD_CORES, PH_THREADS)
#   BL_VIDEO_BITRATE=1M     bridgeline's cameras (bridgeline_bench.sh
#     VIDEO_BITRATE): low enough that the viewers' bytes on loopback do not
#     make the load side the limit before the server's cores are
#   OLD_BUILD=...           a second build (e.g. main's) whose playhub,
#     bridgeline or gbsignal (its gb_load) is tried at every point the search tries, in turn with this
#     one (which goes first alternates); its lines say build=old, and its
#     POINT and SCALING lines follow (the search itself follows this build)
#   BL_LOAD_THREADS=4       the viewers' reading threads (bridgeline_load --threads)
#     a camera's stream lasts at least BL_FRAMES pictures and 10 s past the
#     last join (bridgeline's verdict needs every stream flowing at once)
#   GB_LOAD_CORES=5-9 GB_PEER_CORES=10-14  gbsignal's cameras, and its peers
#     (the registry route that checks every digest, Redis, RabbitMQ): the
#     registry's answer is part of every REGISTER's time, so the peers get
#     cores enough to stay well below full (on two cores they were 76 %
#     busy at 18,333 a second and held the 4-core point down)
#   GB_GUESS=6000 GB_SECONDS=60 GB_MAX_N=2000000 GB_THREADS=6 GB_SOURCES=16 GB_PER_SOCKET=250
#     the cameras send from GB_SOURCES loopback addresses (gbsignal bounds
#     the requests in work per source address), GB_PER_SOCKET to a socket
#     (a million cameras in 4,000 sockets, well within the open-file
#     limit); a try offers its rate for GB_SECONDS (GB_MAX_N cameras at most)
#   KEEP=1                  keep the work folder (every try's whole output)
#   COPIES=1                the machine's own share: after each point of c > 1
#     cores, c one-core copies of the server (each with its own load and
#     peers, on the same load and peer cores) run side by side on the same c
#     cores, each at L_1 first; while not every copy passes, at the process's
#     own L_c / c, then lower by STEP_UP, with BISECT halvings between the
#     highest load every copy held and the lowest one some failed.
#     c x that load is what this machine holds with nothing shared but the
#     cores' memory path; its SCALING line adds
#       copies_held   = c x the load every copy held
#       machine_ratio = copies_held / (c x L_1)  what the machine allows
#       of_copies     = L_c / copies_held        what the one process keeps
#     (COPIES_TRIES=4 tries at most)
# A registration's two answers are kept 32 s for copies (timer J), so a
# rate is only a sustained one when it is offered for well over 32 s: the
# default window is 60 s.
# BUILD_DIR is a Release tree configured with -DQORV_BENCH=ON holding
# playhub, rtmp_load, tolm_source, bridgeline, bridgeline_load, rtsp_feed,
# KeldAgent, KeldTools and gb_load.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="$(cd "${BUILD_DIR:-$ROOT/build/rel}" && pwd)"
CORES="${CORES:-1 2 4}"
FIRST_CORE="${FIRST_CORE:-1}"
LOAD_CORES="${LOAD_CORES:-7-14}"
FEED_CORES="${FEED_CORES:-5-6}"
STEP_UP="${STEP_UP:-1.5}"
BISECT="${BISECT:-1}"
MAX_TRIES="${MAX_TRIES:-6}"
MAX_LOAD="${MAX_LOAD:-16}"
PH_GUESS="${PH_GUESS:-4000}"; PH_SECONDS="${PH_SECONDS:-20}"; PH_JOIN_RATE="${PH_JOIN_RATE:-500}"
PH_THREADS="${PH_THREADS:-8}"
PH_CAMERAS="${PH_CAMERAS:-100}"; PH_CAMERAS_GUESS="${PH_CAMERAS_GUESS:-3000}"
BL_LOAD_THREADS="${BL_LOAD_THREADS:-4}"
BL_GUESS="${BL_GUESS:-600}"; BL_FEEDERS="${BL_FEEDERS:-4}"; BL_FRAMES="${BL_FRAMES:-500}"; BL_RATE="${BL_RATE:-100}"
BL_RTSP_PER_CORE="${BL_RTSP_PER_CORE:-1}"
GB_GUESS="${GB_GUESS:-6000}"; GB_SECONDS="${GB_SECONDS:-60}"; GB_MAX_N="${GB_MAX_N:-2000000}"
GB_LOAD_CORES="${GB_LOAD_CORES:-5-9}"; GB_PEER_CORES="${GB_PEER_CORES:-10-14}"
GB_THREADS="${GB_THREADS:-6}"; GB_SOURCES="${GB_SOURCES:-16}"; GB_PER_SOCKET="${GB_PER_SOCKET:-250}"
PH_VIDEO_KBPS="${PH_VIDEO_KBPS:-6000}"; BL_VIDEO_BITRATE="${BL_VIDEO_BITRATE:-1M}"
COPIES="${COPIES:-0}"; COPIES_TRIES="${COPIES_TRIES:-4}"
OLD_BUILD="${OLD_BUILD:+$(cd "$OLD_BUILD" && pwd)}"
SERVERS=("$@")
[ ${#SERVERS[@]} -gt 0 ] || SERVERS=(playhub playhub_cameras bridgeline gbsignal)

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qorv-scaling.XXXXXX")"
trap 'if [ -n "${KEEP:-}" ]; then echo "scaling: kept $WORK"; else rm -rf "$WORK"; fi' EXIT
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

server_cores() { if [ "$1" -eq 1 ]; then echo "$FIRST_CORE"; else echo "$FIRST_CORE-$((FIRST_CORE + $1 - 1))"; fi; }
load1() { cut -d' ' -f1 /proc/loadavg; }

# playhub reads its worker count from the YAML its Tolm source writes (one
# worker); this stand-in program sets it to the core count and runs the
# real playhub in its place (same arguments, same pinning).
cat >"$WORK/playhub" <<EOF
#!/bin/sh
for a in "\$@"; do prev="\$last"; last="\$a"; [ "\$prev" = "-c" ] && yaml="\$a"; done
sed -i "s/^  thread_pool_size: .*/  thread_pool_size: \$PLAYHUB_WORKERS/" "\$yaml"
exec "\$PLAYHUB_REAL" "\$@"
EOF
chmod +x "$WORK/playhub"

# Whether a try needing this many descriptors fits the hard limit on open
# files (which this shell may not be allowed to raise); says so when not.
fits_descriptors() {
  local hard; hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] || [ "$1" -le "$hard" ] && return 0
  echo "RIG_LIMIT: $1 descriptors needed, the open-file hard limit is $hard (not the server's verdict)"
  return 1
}

# try_SERVER CORES LOAD LOG: 0 when the benchmark's verdict passed; the
# benchmark's own output goes to LOG, its result line to standard output.
# The server program is the one of SERVER_BUILD (this build or OLD_BUILD).
# playhub's two shapes differ only in the streams the players watch.
try_playhub() { STREAMS=1 ph_try "$@"; }
try_playhub_cameras() { STREAMS="$PH_CAMERAS" ph_try "$@"; }
ph_try() {
  local c="$1" n="$2" log="$3"
  # A descriptor per player (and a few per camera): past the process's
  # hard limit the try measures the limit, not the server.
  fits_descriptors $((n + 2 * STREAMS + 200)) || return 1
  STREAMS="$STREAMS" PLAYHUB_WORKERS="$c" PLAYHUB_BIN="$WORK/playhub" PLAYHUB_REAL="$SERVER_BUILD/media/playhub/playhub" \
    VIDEO_KBPS="$PH_VIDEO_KBPS" BUILD_DIR="$BUILD_DIR" SERVERS=playhub STEPS="$n" REPEATS=1 \
    BISECT_RES=1000000000 STEP_SECONDS="$PH_SECONDS" JOIN_RATE="$((PH_JOIN_RATE * c))" \
    SERVER_CORE="$(server_cores "$c")" LOAD_CORES="$LOAD_CORES" LOAD_THREADS="$PH_THREADS" FEED_CORES="$FEED_CORES" \
    "$ROOT/bench/run.sh" >"$log" 2>&1
  grep -E "^playhub +$n " "$log" | head -1
  grep -qE "^largest N .*: playhub $n " "$log"
}
try_bridgeline() {
  local c="$1" n="$2" log="$3" rate=$((BL_RATE * $1)) k
  # bridgeline holds a camera's RTSP connection and its viewer's.
  fits_descriptors $((2 * n + 200)) || return 1
  k=$((25 * (n / rate + 10)))
  [ "$k" -ge "$BL_FRAMES" ] || k=$BL_FRAMES
  BUILD="$BUILD_DIR" ROUNDS=1 BL_CORE="$(server_cores "$c")" BL_WORKERS="$c" BL_LOAD_THREADS="$BL_LOAD_THREADS" \
    BL_RTSP_WORKERS=$((BL_RTSP_PER_CORE * c)) \
    FEED_CORES="$FEED_CORES" VIDEO_BITRATE="$BL_VIDEO_BITRATE" \
    BL_BIN="$(if [ "$SERVER_BUILD" = "$BUILD_DIR" ]; then echo "${BL_BIN:-$BUILD_DIR/media/bridgeline/bridgeline}"
              else echo "$SERVER_BUILD/media/bridgeline/bridgeline"; fi)" \
    LOAD_CORES="$LOAD_CORES" RATE="$rate" \
    "$ROOT/bench/bridgeline_bench.sh" "$n" 0 "$BL_FEEDERS" "$k" >"$log" 2>&1
  local rc=$?
  # Feeders' clients that could not take a tick's bytes: the rig, not
  # bridgeline, fell behind.
  echo "frames=$k rate=$rate feed_slow=$(sed -n 's/^FEED .* slow=\([0-9]*\).*/\1/p' "$log" | awk '{s+=$1} END{print s+0}') $(grep -E '^BL |^BL_VERDICT' "$log" | tr '\n' ' ')"
  [ "$rc" -eq 0 ] && grep -q '^BL_VERDICT PASS' "$log"
}
# gbsignal reads each UDP port on as many threads as it has cores (its SIP
# workers are a fixed pool): only its cores are set.  The gateway runs
# inside gb_load, so the old build's gb_load is the old gateway.
try_gbsignal() {
  local c="$1" n="$2" log="$3" devices=$(($2 * GB_SECONDS))
  [ "$devices" -le "$GB_MAX_N" ] || devices=$GB_MAX_N
  "$SERVER_BUILD/bench/gb_load" -register-only -hold 0 -invites 0 -rate "$n" -n "$devices" \
    -server-cpus "$(server_cores "$c")" -load-cpus "$GB_LOAD_CORES" -peer-cpus "$GB_PEER_CORES" -threads "$GB_THREADS" \
    -source-addresses "$GB_SOURCES" -per-socket "$GB_PER_SOCKET" >"$log" 2>&1
  local rc=$?
  # The busiest thread of the gateway beside the result: one thread near
  # the window's length is what a core count cannot raise.
  echo "$(grep -E '^RESULT phase=register' "$log" | head -1) $(grep -m1 -E '^BUSY .* gateway ' "$log")"
  [ "$rc" -eq 0 ] && grep -qE '^RESULT phase=register.* ok=yes' "$log"
}

# One try of one build (new: this one, old: OLD_BUILD) with its raw line; a
# failure under a high load average is tried once more.  0 on a pass.
try_build() {
  local s="$1" c="$2" n="$3" which="$4" k rc line l sb="$BUILD_DIR" tag=""
  [ "$which" = old ] && sb="$OLD_BUILD"
  [ -n "$OLD_BUILD" ] && tag=" build=$which"
  for k in 1 2; do
    l=$(load1)
    line=$(SERVER_BUILD="$sb" "try_$s" "$c" "$n" "$WORK/$s-$c-$n-$which-$k.log"); rc=$?
    printf 'TRY server=%s%s cores=%s workers=%s load=%s pass=%s load1=%s | %s\n' "$s" "$tag" "$c" \
      "$([ "$s" = gbsignal ] && echo fixed || echo "$c")" "$n" "$([ $rc -eq 0 ] && echo yes || echo no)" "$l" "$line"
    [ $rc -eq 0 ] && return 0
    awk -v l="$l" -v m="$MAX_LOAD" 'BEGIN{exit !(l > m)}' || return 1
  done
  return 1
}
# A point: this build, and with OLD_BUILD the old one at the same load, the
# order alternating from point to point.  The status is this build's.
declare -A HELD_OLD FAIL_OLD
ALTERNATE=0
old_point() {
  local key="$1-$2"
  if try_build "$1" "$2" "$3" old; then
    [ "${HELD_OLD[$key]:-0}" -ge "$3" ] || HELD_OLD[$key]=$3
  elif [ "${FAIL_OLD[$key]:-0}" -eq 0 ] || [ "${FAIL_OLD[$key]}" -gt "$3" ]; then
    FAIL_OLD[$key]=$3
  fi
}
try_point() {
  local rc
  if [ -z "$OLD_BUILD" ]; then try_build "$1" "$2" "$3" new; return; fi
  ALTERNATE=$((1 - ALTERNATE))
  if [ $ALTERNATE -eq 1 ]; then try_build "$1" "$2" "$3" new; rc=$?; old_point "$1" "$2" "$3"
  else old_point "$1" "$2" "$3"; try_build "$1" "$2" "$3" new; rc=$?; fi
  return $rc
}

declare -A HELD LOADS
search() {
  local s="$1" c="$2" guess="$3" lo=0 hi=0 n tries=0
  n=$((guess * c))
  while [ $tries -lt "$MAX_TRIES" ]; do
    tries=$((tries + 1))
    if try_point "$s" "$c" "$n"; then
      lo=$n
      [ $hi -ne 0 ] && break
      n=$(awk -v n="$n" -v f="$STEP_UP" 'BEGIN{printf "%d", n * f}')
    else
      hi=$n
      [ $lo -ne 0 ] && break
      n=$(awk -v n="$n" -v f="$STEP_UP" 'BEGIN{printf "%d", n / f}')
    fi
    LOADS[$s-$c]="${LOADS[$s-$c]:-} $(load1)"
  done
  local b=0
  while [ $b -lt "$BISECT" ] && [ $lo -ne 0 ] && [ $hi -ne 0 ] && [ $tries -lt "$MAX_TRIES" ]; do
    b=$((b + 1)); tries=$((tries + 1))
    n=$(((lo + hi) / 2))
    if try_point "$s" "$c" "$n"; then lo=$n; else hi=$n; fi
    LOADS[$s-$c]="${LOADS[$s-$c]:-} $(load1)"
  done
  HELD[$s-$c]=$lo
  printf 'POINT server=%s cores=%s held=%s first_failing=%s load1_after=%s\n' "$s" "$c" "$lo" \
    "$([ $hi -eq 0 ] && echo none || echo $hi)" "$(load1)"
}

# c one-core copies of this build's server side by side on the c cores
# from FIRST_CORE, each at load N, each try's raw line; 0 when every copy
# passed.
try_copies() {
  local s="$1" c="$2" n="$3" i pass=0 l
  l=$(load1)
  for ((i = 0; i < c; i++)); do
    ( FIRST_CORE=$((FIRST_CORE + i)) SERVER_BUILD="$BUILD_DIR" "try_$s" 1 "$n" "$WORK/$s-copies$c-$n-$i.log" \
        >"$WORK/$s-copies$c-$n-$i.line"; echo $? >"$WORK/$s-copies$c-$n-$i.rc" ) &
  done
  wait
  for ((i = 0; i < c; i++)); do
    local rc; rc=$(cat "$WORK/$s-copies$c-$n-$i.rc")
    [ "$rc" = 0 ] && pass=$((pass + 1))
    printf 'COPY server=%s cores=%s per_copy=%s copy=%s core=%s pass=%s | %s\n' "$s" "$c" "$n" "$((i + 1))" \
      "$((FIRST_CORE + i))" "$([ "$rc" = 0 ] && echo yes || echo no)" "$(cat "$WORK/$s-copies$c-$n-$i.line")"
  done
  printf 'COPIES server=%s cores=%s per_copy=%s passed=%s/%s load1=%s,%s\n' "$s" "$c" "$n" "$pass" "$c" "$l" "$(load1)"
  [ "$pass" -eq "$c" ]
}
declare -A COPIES_HELD
copies() {
  local s="$1" c="$2" l1=${HELD[$1-1]:-0} lc=${HELD[$1-$2]:-0} lo=0 hi=0 n tries=0 b=0
  [ "$l1" -gt 0 ] || return 0
  n=$l1
  while [ $tries -lt "$COPIES_TRIES" ]; do
    tries=$((tries + 1))
    if try_copies "$s" "$c" "$n"; then lo=$n; break; fi
    hi=$n
    if [ $((lc / c)) -gt 0 ] && [ $((lc / c)) -lt "$n" ]; then n=$((lc / c)); lc=0
    else n=$(awk -v n="$n" -v f="$STEP_UP" 'BEGIN{printf "%d", n / f}'); fi
  done
  while [ $b -lt "$BISECT" ] && [ $lo -ne 0 ] && [ $hi -ne 0 ] && [ $tries -lt "$COPIES_TRIES" ]; do
    b=$((b + 1)); tries=$((tries + 1))
    n=$(((lo + hi) / 2))
    if try_copies "$s" "$c" "$n"; then lo=$n; else hi=$n; fi
  done
  COPIES_HELD[$s-$c]=$((lo * c))
  printf 'COPIES_POINT server=%s cores=%s per_copy_held=%s first_failing=%s copies_held=%s\n' "$s" "$c" "$lo" \
    "$([ $hi -eq 0 ] && echo none || echo $hi)" "$((lo * c))"
}

echo "machine: $(nproc) cores; servers from core $FIRST_CORE, load $LOAD_CORES, feeders $FEED_CORES; gbsignal's load $GB_LOAD_CORES, peers $GB_PEER_CORES"
echo "start: $(uptime)"
echo "ratio = (L_c / L_1) / c: the load held per core relative to one core (target >= 0.9)"
# A server's SCALING lines come as soon as its points are measured, so a
# run stopped part way keeps the servers it finished.
summary() {
  local s="$1" l1=${HELD[$1-1]:-0} c
  for c in $CORES; do
    local m=""
    if [ -n "${COPIES_HELD[$s-$c]:-}" ]; then
      m=$(awk -v h="${COPIES_HELD[$s-$c]}" -v a="${HELD[$s-$c]}" -v b="$l1" -v c="$c" \
        'BEGIN{printf " copies_held=%d machine_ratio=%s of_copies=%s", h, (b > 0) ? sprintf("%.2f", h / b / c) : "-",
               (h > 0) ? sprintf("%.2f", a / h) : "-"}')
    fi
    printf 'SCALING server=%s cores=%s load_held=%s ratio=%s load1=%s%s\n' "$s" "$c" "${HELD[$s-$c]}" \
      "$(awk -v a="${HELD[$s-$c]}" -v b="$l1" -v c="$c" 'BEGIN{if (b > 0) printf "%.2f", a / b / c; else print "-"}')" \
      "$(echo ${LOADS[$s-$c]:-} | tr ' ' ',')" "$m"
  done
  [ -n "$OLD_BUILD" ] || return 0
  l1=${HELD_OLD[$s-1]:-0}
  for c in $CORES; do
    printf 'POINT server=%s build=old cores=%s held=%s first_failing=%s\n' "$s" "$c" "${HELD_OLD[$s-$c]:-0}" \
      "${FAIL_OLD[$s-$c]:-none}"
    printf 'SCALING server=%s build=old cores=%s load_held=%s ratio=%s\n' "$s" "$c" "${HELD_OLD[$s-$c]:-0}" \
      "$(awk -v a="${HELD_OLD[$s-$c]:-0}" -v b="$l1" -v c="$c" 'BEGIN{if (b > 0) printf "%.2f", a / b / c; else print "-"}')"
  done
}
for s in "${SERVERS[@]}"; do
  case "$s" in
  playhub) g=$PH_GUESS ;;
  playhub_cameras) g=$PH_CAMERAS_GUESS ;;
  bridgeline) g=$BL_GUESS ;;
  gbsignal) g=$GB_GUESS ;;
  *) echo "scaling: unknown server $s" >&2; exit 2 ;;
  esac
  for c in $CORES; do
    search "$s" "$c" "$g"
    [ "$COPIES" = 1 ] && [ "$c" -gt 1 ] && copies "$s" "$c"
  done
  summary "$s"
done
echo "end: $(uptime)"
