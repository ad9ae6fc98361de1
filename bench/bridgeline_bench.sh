#!/bin/bash
# bridgeline's benchmark (run by hand): F feeders (bench/rtsp_feed) on
# FEED_CORES serve a 4 Mbit/s H.264 + AAC camera stream, exactly K pictures
# to each RTSP client; bench/bridgeline_load runs the real bridgeline pinned
# to BL_CORE and N Tolm viewers, each of its own camera (device), and prints
# the complete and real-time streams, the first-frame times and bridgeline's
# CPU and memory per stream.  Then, for comparison, M ffmpeg relays
# (`-rtsp_transport tcp -i URL -c copy -f flv rtmp://nginx/...`, the peer a
# user would pick) on FFMPEG_CORE push the same feeders' streams into
# nginx-rtmp on NGINX_CORES; their CPU (user + system, nginx's not counted)
# is read by /usr/bin/time.
#   BUILD=build/rel bench/bridgeline_bench.sh N [M] [F] [K]
set -eu
. "$(dirname "$0")/nginx_rtmp.sh"
N=${1:-100}; M=${2:-10}; F=${3:-4}; K=${4:-500}
BUILD=$(cd "${BUILD:-build/rel}" && pwd)
FEED_CORES=${FEED_CORES:-8-11}; BL_CORE=${BL_CORE:-3}; FFMPEG_CORE=${FFMPEG_CORE:-4}; NGINX_CORES=${NGINX_CORES:-5-6}
LOAD_CORES=${LOAD_CORES:-12-13}
DIR=$(mktemp -d /tmp/blbench.XXXXXX)
trap 'kill $(cat "$DIR"/*.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$DIR"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 20 -c:v libx264 -preset ultrafast -b:v 4M \
  -minrate 4M -maxrate 4M -bufsize 1M -x264-params nal-hrd=cbr:force-cfr=1 -bf 0 -g 25 -pix_fmt yuv420p \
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
taskset -c "$LOAD_CORES" "$BUILD/bench/bridgeline_load" --bridgeline "$BUILD/media/bridgeline/bridgeline" \
  "${URLS[@]}" --clients "$N" --frames "$K" --core "$BL_CORE" --rate "${RATE:-50}"

if [ "$M" -gt 0 ]; then
  PORT=$(free_tcp_port)
  start_nginx_rtmp "$DIR" "$PORT" "$NGINX_CORES"
  START=$(date +%s.%N)
  i=0
  while [ $i -lt "$M" ]; do
    url=${URLS[$(( (i % F) * 2 + 1 ))]}
    taskset -c "$FFMPEG_CORE" /usr/bin/time -f "%U %S" -o "$DIR/ff$i.time" ffmpeg -nostdin -v error \
      -rtsp_transport tcp -i "$url" -c copy -frames:v "$((K - 1))" -f flv "rtmp://127.0.0.1:$PORT/live/r$i" \
      > "$DIR/ff$i.err" 2>&1 &
    i=$((i + 1))
  done
  wait_ff() { for f in "$DIR"/ff*.time; do [ -s "$f" ] || return 1; done; [ "$(ls "$DIR"/ff*.time | wc -l)" -eq "$M" ]; }
  until wait_ff 2>/dev/null; do sleep 0.5; done
  END=$(date +%s.%N)
  cat "$DIR"/ff*.time | awk -v m="$M" -v s="$START" -v e="$END" \
    -v k="$K" '{u += $1 + $2} END {w = e - s; printf "FFMPEG relays=%d cpu_s=%.2f cpu_per_stream_pct=%.3f wall_s=%.1f\n", m, u, 100 * u / (m * k / 25), w}'
fi
i=0
while [ $i -lt "$F" ]; do kill -INT "$(cat "$DIR/feed$i.pid")" 2>/dev/null || true; i=$((i + 1)); done
sleep 1
cat "$DIR"/feed*.log | grep '^FEED '
