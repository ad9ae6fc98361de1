#!/bin/sh
# The RTSP client benchmark (run by hand): F feeders (bench/rtsp_feed) on
# cores FEED_CORES serve a 4 Mbit/s H.264 + AAC stream; rtsp_client_load
# pulls N streams with the library on core CLIENT_CORE and M ffmpeg on
# FFMPEG_CORES, each stream K pictures; the verdict is its last line and
# its exit status.  WORKERS: the library's workers (1).
#   BUILD=build/rel bench/rtsp_client_bench.sh N M [F] [K]
set -eu
N=${1:-100}; M=${2:-10}; F=${3:-4}; K=${4:-500}
BUILD=${BUILD:-build/rel}
FEED_CORES=${FEED_CORES:-8-11}; CLIENT_CORE=${CLIENT_CORE:-3}; FFMPEG_CORES=${FFMPEG_CORES:-4-7}
WORKERS=${WORKERS:-1}
DIR=$(mktemp -d /tmp/rtspbench.XXXXXX)
trap 'kill $(cat "$DIR"/*.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$DIR"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 20 -c:v libx264 -preset ultrafast -b:v 4M \
  -minrate 4M -maxrate 4M -bufsize 1M -x264-params nal-hrd=cbr:force-cfr=1 -bf 0 -g 25 -pix_fmt yuv420p \
  -f h264 "$DIR/v.h264"
ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 20 -c:a aac -b:a 128k -f adts "$DIR/a.aac"
URLS=""
i=0
while [ $i -lt "$F" ]; do
  taskset -c "$FEED_CORES" "$BUILD/bench/rtsp_feed" --port 0 --h264 "$DIR/v.h264" --aac "$DIR/a.aac" --frames "$K" \
    > "$DIR/feed$i.log" 2>&1 &
  echo $! > "$DIR/feed$i.pid"
  while ! grep -q FEED_READY "$DIR/feed$i.log"; do sleep 0.1; done
  URLS="$URLS --url rtsp://127.0.0.1:$(sed -n 's/.*port=//p' "$DIR/feed$i.log")/live"
  i=$((i + 1))
done
echo "LOAD $(uptime)"
RC=0
# shellcheck disable=SC2086
"$BUILD/bench/rtsp_client_load" $URLS --clients "$N" --frames "$K" --core "$CLIENT_CORE" --ffmpeg "$M" \
  --ffmpeg-cores "$FFMPEG_CORES" --limit $((K / 25 + 60)) --h264 "$DIR/v.h264" --aac "$DIR/a.aac" \
  --workers "$WORKERS" > "$DIR/load.log" || RC=$?
i=0
while [ $i -lt "$F" ]; do kill -INT "$(cat "$DIR/feed$i.pid")" 2>/dev/null || true; i=$((i + 1)); done
sleep 1
cat "$DIR"/feed*.log | grep '^FEED '
echo "LOAD $(uptime)"
cat "$DIR/load.log"
exit $RC
