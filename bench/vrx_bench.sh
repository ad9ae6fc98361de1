#!/bin/bash
# The RTMP client library's benchmark (run by hand): one nginx-rtmp on
# NGINX_CORES, fed by an ffmpeg push of a 2 Mbit/s H.264 + AAC stream, serves
# N player streams of bench/vrx_load (one process of the library, pinned to
# CLIENT_CORE) and, side by side in the same run, M ffmpeg players
# (`-i URL -c copy -f null -`, one process per stream) on FFMPEG_CORES.
# Prints vrx_load's line (streams in real time, frames missing or out of
# turn, the longest gap and backlog, CPU and memory per stream) with its
# verdict, and the same figures for the ffmpeg processes with theirs: an
# ffmpeg player keeps real time when its frame count over the span (read
# from -progress, which reports twice a second) falls short of the span's
# frames by at most one second's worth.
#   BUILD=build/rel bench/vrx_bench.sh N M [SECONDS]
set -eu
. "$(dirname "$0")/nginx_rtmp.sh"
N=${1:-200}; M=${2:-10}; S=${3:-20}
BUILD=${BUILD:-build/rel}
NGINX_CORES=${NGINX_CORES:-8-9}; CLIENT_CORE=${CLIENT_CORE:-3}; FFMPEG_CORES=${FFMPEG_CORES:-4-7}
DIR=$(mktemp -d /tmp/vrxbench.XXXXXX)
trap 'kill $(cat "$DIR"/*.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$DIR"' EXIT
PORT=$(free_tcp_port)
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 60 -c:v libx264 -preset ultrafast -b:v 2M -minrate 2M -maxrate 2M -bufsize 1M -bf 0 -g 25 -pix_fmt yuv420p \
  -c:a aac -b:a 128k -ac 2 -f flv "$DIR/src.flv"
start_nginx_rtmp "$DIR" "$PORT" "$NGINX_CORES"
taskset -c "$NGINX_CORES" ffmpeg -nostdin -v error -re -stream_loop -1 -i "$DIR/src.flv" -c copy -f flv \
  "rtmp://127.0.0.1:$PORT/live/b" & echo $! > "$DIR/push.pid"
URL="rtmp://127.0.0.1:$PORT/live/b"
sleep 2
i=0
while [ $i -lt "$M" ]; do
  taskset -c "$FFMPEG_CORES" ffmpeg -nostdin -v error -i "$URL" -c copy -progress "$DIR/ff$i.prog" -f null - \
    > /dev/null 2>&1 & echo $! > "$DIR/ff$i.pid"
  i=$((i + 1))
done
ulimit -n 8192 2>/dev/null || true
"$BUILD/bench/vrx_load" --url "$URL" --source "$DIR/src.flv" --streams "$N" --seconds "$S" --warmup 5 \
  --core "$CLIENT_CORE" > "$DIR/vrx.out" &
LOAD=$!
# ffmpeg: CPU ticks and frames over the same span as vrx_load's.
sleep 5
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
frames() { grep "^frame=" "$1" | tail -1 | cut -d= -f2; }
i=0; : > "$DIR/ff.before"
while [ $i -lt "$M" ]; do
  p=$(cat "$DIR/ff$i.pid"); echo "$i $(ticks "$p") $(frames "$DIR/ff$i.prog")" >> "$DIR/ff.before"; i=$((i + 1))
done
sleep "$S"
HZ=$(getconf CLK_TCK)
i=0; : > "$DIR/ff.after"
while [ $i -lt "$M" ]; do
  p=$(cat "$DIR/ff$i.pid")
  echo "$i $(ticks "$p") $(frames "$DIR/ff$i.prog") $(awk '/VmRSS/ {print $2}' "/proc/$p/status")" >> "$DIR/ff.after"
  i=$((i + 1))
done
RC=0
wait $LOAD || RC=$?
cat "$DIR/vrx.out"
join "$DIR/ff.before" "$DIR/ff.after" | awk -v s="$S" -v hz="$HZ" '
  { cpu += ($4 - $2) / hz; got = $5 - $3; if (got >= 25 * s - 25) rt++; else if (!why) why = got " of " 25 * s " frames";
    if (min == "" || got < min) min = got; rss += $6; n++ }
  END { printf "FFMPEG streams=%d realtime=%d min_frames=%d expected=%d cpu_pct_per_stream=%.3f rss_kb_per_stream=%.1f\n",
        n, rt, min, 25 * s, 100 * cpu / s / n, rss / n
        if (n > 0 && rt == n) print "FFMPEG_VERDICT PASS"; else printf "FFMPEG_VERDICT FAIL: %d of %d players short (first: %s)\n", n - rt, n, why }'
exit "$RC"
