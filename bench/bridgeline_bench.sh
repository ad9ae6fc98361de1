#!/bin/bash
# bridgeline's benchmark (run by hand): F feeders (bench/rtsp_feed) on
# FEED_CORES serve an H.264 + AAC camera stream (VIDEO_BITRATE, default 4M:
# 4 Mbit/s), exactly K pictures to each RTSP client.  ROUNDS rounds alternate, in turn BL-FF and FF-BL,
# two kinds of run over the same feeders:
#  - BL: bench/bridgeline_load runs the real bridgeline pinned to BL_CORE
#    and N Tolm viewers, each of its own camera (device), and prints the
#    complete and real-time streams, the first-frame times, bridgeline's
#    CPU and memory per stream and its verdict (BL_VERDICT);
#  - FF: M ffmpeg relays (`-rtsp_transport tcp -i URL -c copy -f flv
#    rtmp://nginx/...`, the peer a user would pick) on FFMPEG_CORE push the
#    same feeders' streams into nginx-rtmp on NGINX_CORES.
# Both kinds are measured in their steady state: bridgeline's from the
# last viewer's first picture to the first stream's end, ffmpeg's from the
# moment every relay has passed STEADY_FROM pictures (start-up, probing and
# connecting behind it) to the moment the first one has K - STEADY_FROM
# pictures or ends.  CPU (user + system; nginx's not counted) per stream is
# a percentage of one core over the media relayed in the window
# (pictures / 25 s).  An FF run passes (FF_VERDICT) when every relay
# exited 0 with its K - 1 pictures.
# Each round ends with a RATIO line: bridgeline's steady CPU per stream over
# the relays' in the same round.
# BL_WORKERS sets bridgeline's Tolm sender, receiver and stream-task threads
# (io_service, default 1 each), BL_RTSP_WORKERS its RTSP client's workers
# (io_service.rtsp_worker_num, default 0: the library's own count, twice the
# cores bridgeline may run on); BL_LOAD_THREADS the viewers' reading threads
# of bridgeline_load (default 1); BL_BIN runs another bridgeline program than
# the build's (a before/after pair on one build's load tools).
#   BUILD=build/rel [ROUNDS=3] bench/bridgeline_bench.sh N [M] [F] [K]
set -eu
. "$(dirname "$0")/nginx_rtmp.sh"
N=${1:-100}; M=${2:-10}; F=${3:-4}; K=${4:-500}
ROUNDS=${ROUNDS:-3}; STEADY_FROM=${STEADY_FROM:-50}; VIDEO_BITRATE=${VIDEO_BITRATE:-4M}
BUILD=$(cd "${BUILD:-build/rel}" && pwd)
FEED_CORES=${FEED_CORES:-8-11}; BL_CORE=${BL_CORE:-3}; FFMPEG_CORE=${FFMPEG_CORE:-4}; NGINX_CORES=${NGINX_CORES:-5-6}
LOAD_CORES=${LOAD_CORES:-12-13}
DIR=$(mktemp -d /tmp/blbench.XXXXXX)
trap 'kill $(cat "$DIR"/*.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$DIR"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 20 -c:v libx264 -preset ultrafast -b:v "$VIDEO_BITRATE" \
  -minrate "$VIDEO_BITRATE" -maxrate "$VIDEO_BITRATE" -bufsize 1M -x264-params nal-hrd=cbr:force-cfr=1 -bf 0 -g 25 -pix_fmt yuv420p \
  -f h264 "$DIR/v.h264"
ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 20 -c:a aac -b:a 128k -f adts "$DIR/a.aac"
URLS=()
i=0
while [ $i -lt "$F" ]; do
  taskset -c "$FEED_CORES" "$BUILD/bench/rtsp_feed" --port 0 --h264 "$DIR/v.h264" --aac "$DIR/a.aac" --frames "$K" \
    > "$DIR/feed$i.log" 2>&1 &
  echo $! > "$DIR/feed$i.pid"
  while ! grep -q FEED_READY "$DIR/feed$i.log"; do sleep 0.1; done
  URLS+=(--url "rtsp://127.0.0.1:$(sed -n 's/.*port=//p' "$DIR/feed$i.log")/live")
  i=$((i + 1))
done
ulimit -n 65536 2>/dev/null || true
if [ "$M" -gt 0 ]; then
  PORT=$(free_tcp_port)
  start_nginx_rtmp "$DIR" "$PORT" "$NGINX_CORES"
fi
HZ=$(getconf CLK_TCK)
FAILED=0

run_bl() {
  taskset -c "$LOAD_CORES" "$BUILD/bench/bridgeline_load" --bridgeline "${BL_BIN:-$BUILD/media/bridgeline/bridgeline}" \
    "${URLS[@]}" --clients "$N" --frames "$K" --core "$BL_CORE" --rate "${RATE:-50}" --workers "${BL_WORKERS:-1}" \
    --rtsp-workers "${BL_RTSP_WORKERS:-0}" --threads "${BL_LOAD_THREADS:-1}" > "$DIR/round.bl" || FAILED=1
  cat "$DIR/round.bl"
}
# In this shell (not a pipe's), so that a failed run counts.
run_ff_round() { run_ff > "$DIR/round.ff"; cat "$DIR/round.ff"; }

# The round's two steady CPU figures side by side: bridgeline's per stream
# over the ffmpeg relays' per stream (lower is better for bridgeline).
ratio_line() {
  local bl ff
  bl=$(sed -n 's/.*steady_cpu_per_stream_pct=\([0-9.]*\).*/\1/p' "$DIR/round.bl" 2>/dev/null | tail -1)
  ff=$(sed -n 's/.*steady_cpu_per_stream_pct=\([0-9.]*\).*/\1/p' "$DIR/round.ff" 2>/dev/null | tail -1)
  if [ -n "$bl" ] && [ -n "$ff" ] && [ "$(echo "$ff > 0" | bc -l)" = 1 ]; then
    printf 'RATIO round=%d bridgeline_cpu_per_stream_pct=%s ffmpeg_cpu_per_stream_pct=%s bridgeline/ffmpeg=%.3f\n' \
      "$1" "$bl" "$ff" "$(echo "$bl / $ff" | bc -l)"
  else
    printf 'RATIO round=%d not formed (bridgeline %s, ffmpeg %s)\n' "$1" "${bl:-no steady figure}" "${ff:-no steady figure}"
  fi
}

# The pictures a relay has written so far (its -progress file).
ff_frames() { local f; f=$(grep '^frame=' "$DIR/ff$1.prog" 2>/dev/null | tail -1 | cut -d= -f2); echo "${f:-0}"; }
ff_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo -1; }
# "ticks frames" summed over the relays, or "" when one has ended.
ff_sample() {
  local i=0 t=0 fr=0 p x
  while [ $i -lt "$M" ]; do
    p=$(cat "$DIR/ff$i.pid"); x=$(ff_ticks "$p")
    [ "$x" -ge 0 ] || return 1
    t=$((t + x)); fr=$((fr + $(ff_frames $i))); i=$((i + 1))
  done
  echo "$t $fr"
}
ff_min_frames() { local i=0 m=-1 f; while [ $i -lt "$M" ]; do f=$(ff_frames $i); { [ $m -lt 0 ] || [ "$f" -lt $m ]; } && m=$f; i=$((i + 1)); done; echo $m; }
ff_max_frames() { local i=0 m=0 f; while [ $i -lt "$M" ]; do f=$(ff_frames $i); [ "$f" -gt $m ] && m=$f; i=$((i + 1)); done; echo $m; }

run_ff() {
  local i=0 url a b t0 t1 ok=0 why="" st
  START=$(date +%s.%N)
  while [ $i -lt "$M" ]; do
    url=${URLS[$(( (i % F) * 2 + 1 ))]}
    rm -f "$DIR/ff$i.prog" "$DIR/ff$i.rc" "$DIR/ff$i.pid"
    ( taskset -c "$FFMPEG_CORE" ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -c copy -frames:v "$((K - 1))" -stats_period 0.1 \
        -progress "$DIR/ff$i.prog" -f flv "rtmp://127.0.0.1:$PORT/live/r$i" > "$DIR/ff$i.err" 2>&1 & echo $! > "$DIR/ff$i.pid"
      wait $!; echo $? > "$DIR/ff$i.rc" ) &
    i=$((i + 1))
  done
  # Wait for every relay's pid, then for the window's start.
  i=0; while [ $i -lt "$M" ]; do while [ ! -s "$DIR/ff$i.pid" ]; do sleep 0.05; done; i=$((i + 1)); done
  a=""; b=""
  while :; do
    if [ -z "$a" ] && [ "$(ff_min_frames)" -ge "$STEADY_FROM" ]; then a=$(ff_sample) || break; t0=$(date +%s.%N); fi
    if [ -n "$a" ] && [ "$(ff_max_frames)" -ge $((K - STEADY_FROM)) ]; then b=$(ff_sample) || b=""; t1=$(date +%s.%N); break; fi
    ls "$DIR"/ff*.rc > /dev/null 2>&1 && break
    sleep 0.1
  done
  wait_rc() { for ((j = 0; j < M; j++)); do [ -s "$DIR/ff$j.rc" ] || return 1; done; }
  until wait_rc; do sleep 0.2; done
  END=$(date +%s.%N)
  i=0
  while [ $i -lt "$M" ]; do
    st=$(cat "$DIR/ff$i.rc")
    if [ "$st" = 0 ] && [ "$(ff_frames $i)" -ge $((K - 1)) ]; then ok=$((ok + 1))
    elif [ -z "$why" ]; then why="relay $i: exit $st, $(ff_frames $i) of $((K - 1)) pictures"; fi
    i=$((i + 1))
  done
  if [ -n "$a" ] && [ -n "$b" ]; then
    echo "$a $b $t0 $t1" | awk -v m="$M" -v hz="$HZ" -v s="$START" -v e="$END" -v ok="$ok" \
      '{ cpu = ($3 - $1) / hz; media = ($4 - $2) / 25
         printf "FFMPEG relays=%d complete=%d wall_s=%.1f steady_s=%.1f steady_cpu_per_stream_pct=%.3f\n",
                m, ok, e - s, $6 - $5, 100 * cpu / media }'
  else
    printf "FFMPEG relays=%d complete=%d steady window not formed\n" "$M" "$ok"
    [ -n "$why" ] || why="no steady window (a relay ended before all had $STEADY_FROM pictures)"
  fi
  if [ "$ok" -eq "$M" ] && [ -z "$why" ]; then echo "FF_VERDICT PASS"; else echo "FF_VERDICT FAIL: $why"; FAILED=1; fi
}

r=1
while [ $r -le "$ROUNDS" ]; do
  echo "ROUND $r $(uptime | sed 's/.*load average/load average/')"
  rm -f "$DIR/round.bl" "$DIR/round.ff"
  if [ $((r % 2)) -eq 1 ]; then run_bl; [ "$M" -gt 0 ] && run_ff_round
  else [ "$M" -gt 0 ] && run_ff_round; run_bl; fi
  [ "$M" -eq 0 ] || ratio_line "$r"
  r=$((r + 1))
done
i=0
while [ $i -lt "$F" ]; do kill -INT "$(cat "$DIR/feed$i.pid")" 2>/dev/null || true; i=$((i + 1)); done
sleep 1
cat "$DIR"/feed*.log | grep '^FEED '
exit "$FAILED"
