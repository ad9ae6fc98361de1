#!/bin/bash
# diskdepot's download benchmark (run by hand): throughput and requests per
# second for a 100 KB, a 1 MB and a 100 MB file, diskdepot on one core and,
# side by side in the same run, nginx (one worker) on the same core serving
# the same files statically.  wrk loads both from LOAD_CORES over loopback.
# Runs of one file alternate between the servers for PAIRS pairs (the first
# server of a pair alternates too), and the verdict of each file judges the
# median of the pairs' ratios (a pair where nginx was not CPU-bound is run
# again, or left out): one run of a shared machine is ±25 % off the next.
#
# diskdepot runs with its sample configuration: a private Redis holds the
# download tokens, KeldAgent (a root key made for this run) opens its two
# encrypted fields.  The files are uploaded through diskdepot's own upload
# route (public type), a download token is asked for each, and wrk posts
# {"download_token": ...} to /v1/paas/diskdepot/file/download; nginx serves
# GET of the same stored files.
#   BUILD=build/rel bench/diskdepot_bench.sh [SECONDS] [CONNECTIONS]
# CONNECTIONS (32) and WRK_THREADS (4) are what it takes for nginx's core to
# be the limit of its runs: with 8 connections and 2 threads nginx sat at
# 55-60 % of its core on 100 KB files, waiting for wrk.
# BASELINE=DIR: a second diskdepot, the one in DIR (an older build, say
# main's), serves the same files on the same core from its own port, and
# every pair runs it too, so that the two builds are compared in the same
# minutes of a shared machine; its median ratio is printed beside the
# verdict, which judges $BUILD's alone.
# PAIRS (5) pairs per file; SIZES ("100K 1M 100M"); MIN_RATIO (0.9):
# diskdepot's requests/s at least this share of nginx's in the median of
# the pairs kept; MIN_NGINX_CPU_PCT (90): a pair is kept only when nginx
# was CPU-bound in it (its core busy at least this much), else its rate is
# not the limit of one core: the pair is run again up to PAIR_RETRIES (2)
# times, then left out and named on the verdict line; with half the pairs
# or fewer kept the verdict fails (give wrk more WRK_THREADS and
# connections).  BIG_CONNECTIONS (16): wrk's connections for the 100 MB
# file (one answer keeps a connection busy for long, so fewer leave nginx
# waiting); BIG_WRK_THREADS (one a load core): wrk's threads for it (wrk
# reads 8 KB at a time, so on the big file its threads, not the server, are
# the limit: four left nginx at 75-89 % of its core); BIG_TIMEOUT (30 s):
# wrk's time-out of one answer there (one answer of 100 MB among 16 may
# take seconds; wrk's 2 s counted them as socket errors).  Exit status 0 only when every file passes.
# MEMCHECK_MB=2048 instead uploads (at most 990 MiB: the upload cap is
# 1000 MiB) and downloads (the whole size) one big file and prints
# diskdepot's resident memory before, at its peak and after each, then stops
# (no wrk runs).
# REDIS_CORE (3): the core Redis runs on, alone: every download waits on a
# token lookup there, so a Redis that shares a busy core holds diskdepot's
# loop idle and the run measures the machine, not diskdepot ("" leaves it
# unpinned).
# NICE (0): the nice value of the servers, Redis and wrk; on a machine that
# others load, -10 keeps their pinned cores theirs for most of each run
# (the other programs there still run, at a tenth of the weight), so that
# nginx can be CPU-bound at all.
# TOKEN_CACHE_MS (0): diskdepot's download_token_cache_ms, how long a token
# Redis granted is used again without a lookup (every run downloads with
# one token, so with it on nearly no run looks up; the last line's unknown
# token is looked up on every request either way).  The baseline gets the
# same setting (an older build ignores it).
# Needs the Release programs diskdepot, KeldAgent, KeldTools in $BUILD and
# wrk, nginx, redis-server, curl, python3.
set -eu
S=${1:-10}; C=${2:-32}
BUILD=${BUILD:-build/rel}
CORE=${CORE:-2}; LOAD_CORES=${LOAD_CORES:-4-7}
PAIRS=${PAIRS:-5}; SIZES=${SIZES:-100K 1M 100M}; MIN_RATIO=${MIN_RATIO:-0.9}; MIN_NGINX_CPU_PCT=${MIN_NGINX_CPU_PCT:-90}
WRK_THREADS=${WRK_THREADS:-4}
PAIR_RETRIES=${PAIR_RETRIES:-2}
BIG_CONNECTIONS=${BIG_CONNECTIONS:-16}
BIG_TIMEOUT=${BIG_TIMEOUT:-30}
REDIS_CORE=${REDIS_CORE-3}
NICE=${NICE:-0}
TOKEN_CACHE_MS=${TOKEN_CACHE_MS:-0}
# One wrk thread a load core for the big file.
BIG_WRK_THREADS=${BIG_WRK_THREADS:-$(taskset -c "$LOAD_CORES" nproc)}
# The program on the cores at the nice value; called in a subshell (& or
# $(...)), which it becomes, so that $! is the program's pid.
pinned() { local cores=$1; shift; exec nice -n "$NICE" taskset -c "$cores" "$@"; }
on_redis_core() { if [ -n "$REDIS_CORE" ]; then pinned "$REDIS_CORE" "$@"; else exec nice -n "$NICE" "$@"; fi; }
BIN_baseline=
if [ -n "${BASELINE:-}" ]; then
  BIN_baseline=$(find "$BASELINE" -type f -name diskdepot -perm -u+x | head -1)
  [ -n "$BIN_baseline" ] || { echo "no diskdepot in $BASELINE" >&2; exit 1; }
fi
for p in diskdepot KeldAgent KeldTools; do
  f=$(find "$BUILD" -type f -name "$p" -perm -u+x | head -1)
  [ -n "$f" ] || { echo "no $p in $BUILD" >&2; exit 1; }
  eval "BIN_$p=$f"
done
DIR=$(mktemp -d /tmp/ddbench.XXXXXX)
trap 'kill $(cat "$DIR"/*.pid 2>/dev/null) 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$DIR"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }
hex() { python3 -c "import secrets; print(secrets.token_hex($1))"; }

# Redis for the tokens.
RPORT=$(free_port); RPASS=$(hex 16)
on_redis_core redis-server --port "$RPORT" --bind 127.0.0.1 --requirepass "$RPASS" --save '' --appendonly no \
  --dir "$DIR" > "$DIR/redis.log" 2>&1 & echo $! > "$DIR/redis.pid"
wait_port "$RPORT"

# The key agent and the encrypted fields.
C1=$(hex 64); SALT=$(hex 64)
printf '%s\n%s\n' "$(hex 64)" "$(hex 64)" > "$DIR/components"; chmod 600 "$DIR/components"
enc() { "$BIN_KeldTools" -role config -root_key.component1 "$C1" -root_key.salt "$SALT" \
          -root_key.components_file "$DIR/components" -plaintext "$1" | tr -d '\r\n'; }
KEY=$(hex 16)
cat > "$DIR/agent.yaml" <<CONF
log:
  level: 2
  path: $DIR/agent-logs
rpc_service:
  sock: $DIR/keld.sock
startup_mode: offline
configuration_center: local
root_key:
  component1: $C1
  salt: $SALT
  components_file: $DIR/components
redis:
  ip: 127.0.0.1
  port: $RPORT
  password: "$(enc "$RPASS")"
jwt:
  secret: "$(enc "$KEY")"
CONF
"$BIN_KeldAgent" -c "$DIR/agent.yaml" > "$DIR/agent.out" 2>&1 & echo $! > "$DIR/agent.pid"
for _ in $(seq 300); do [ -S "$DIR/keld.sock" ] && break; sleep 0.1; done

# diskdepot on CORE.
DPORT=$(free_port)
mkdir -p "$DIR/pub" "$DIR/res" "$DIR/dev"
cat > "$DIR/diskdepot.yaml" <<CONF
log:
  level: 2
  path: $DIR/dd-logs
api_service:
  listening_ip: 127.0.0.1
  listening_port: $DPORT
redis:
  ip: 127.0.0.1
  port: $RPORT
  password: "$(enc "$RPASS")"
download_token_exipre_seconds: 3600
download_token_cache_ms: $TOKEN_CACHE_MS
storage:
  max_upload_size: $(( ${MEMCHECK_MB:-0} + 200 ))
  file_storage:
    public_file_path: $DIR/pub
    restricted_file_path: $DIR/res
  device_storage:
    dir_path: $DIR/dev
    face_template_dir_path: face_template
keld_agent:
  sock: $DIR/keld.sock
jwt:
  secret: "$(enc "$KEY")"
CONF
pinned "$CORE" "$BIN_diskdepot" -c "$DIR/diskdepot.yaml" > "$DIR/dd.out" 2>&1 & echo $! > "$DIR/dd.pid"
wait_port "$DPORT" || { cat "$DIR/dd.out"; exit 1; }
DDPID=$(cat "$DIR/dd.pid")
if [ -n "$BIN_baseline" ]; then
  # The same configuration and storage on a port of its own.
  BPORT=$(free_port)
  sed "s/listening_port: $DPORT/listening_port: $BPORT/; s#path: $DIR/dd-logs#path: $DIR/base-logs#" \
    "$DIR/diskdepot.yaml" > "$DIR/baseline.yaml"
  pinned "$CORE" "$BIN_baseline" -c "$DIR/baseline.yaml" > "$DIR/base.out" 2>&1 & echo $! > "$DIR/base.pid"
  wait_port "$BPORT" || { cat "$DIR/base.out"; exit 1; }
  BASEPID=$(cat "$DIR/base.pid")
fi

BEARER=$(KEY="$KEY" python3 - <<'PY'
import base64, hashlib, hmac, json, os, datetime
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
now = datetime.datetime.now().astimezone()
claims = {"qorvExp": (now + datetime.timedelta(hours=1)).isoformat(timespec="seconds"),
          "qorvIat": now.isoformat(timespec="seconds"), "qorvIss": "bench"}
head = b(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + b(json.dumps(claims).encode())
sig = hmac.new(os.environ["KEY"].encode(), head.encode(), hashlib.sha256).digest()
print(head + "." + b(sig))
PY
)

if [ -n "${MEMCHECK_MB:-}" ]; then
  kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$DDPID/status"; }
  peak_reset() { echo 5 > "/proc/$DDPID/clear_refs"; }  # VmHWM back to VmRSS
  # An upload is capped at 1000 MiB (form included): a bigger check uploads
  # 990 MiB and grows the stored file on disk for the download.
  M=$MEMCHECK_MB; U=$(( M < 990 ? M : 990 ))
  head -c "${U}M" /dev/urandom > "$DIR/big.bin"
  echo "memcheck upload ${U} MB  rss before        $(kb VmRSS) kB"
  peak_reset
  out=$(curl -sS -H "Authorization: Bearer $BEARER" -F resource_type=public -F "resource_path=bench/big.bin" \
        -F "file=@$DIR/big.bin;filename=big.bin" "http://127.0.0.1:$DPORT/v1/paas/diskdepot/file/upload")
  echo "memcheck upload ${U} MB  peak              $(kb VmHWM) kB   rss after $(kb VmRSS) kB"
  visit=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"]["file_path"])' "$out")
  cmp -s "$DIR/pub/${visit#public/}" "$DIR/big.bin" || { echo "stored big file differs" >&2; exit 1; }
  rm -f "$DIR/big.bin"
  [ "$M" -gt "$U" ] && head -c "$(( M - U ))M" /dev/urandom >> "$DIR/pub/${visit#public/}"
  out=$(curl -sS -H "Authorization: Bearer $BEARER" -H 'Content-Type: application/json' \
        -d "{\"file_path\":\"$visit\",\"token_expire_time\":3600}" \
        "http://127.0.0.1:$DPORT/v1/paas/diskdepot/file/get_download_token")
  tok=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"]["download_token"])' "$out")
  peak_reset
  got=$(curl -sS -o /dev/null -w '%{size_download}' -H 'Content-Type: application/json' \
        -d "{\"download_token\":\"$tok\"}" "http://127.0.0.1:$DPORT/v1/paas/diskdepot/file/download")
  echo "memcheck download ${M} MB  peak            $(kb VmHWM) kB   rss after $(kb VmRSS) kB   bytes $got"
  [ "$got" = "$((M * 1048576))" ] || { echo "download gave $got bytes" >&2; exit 1; }
  exit 0
fi

# The files, uploaded through diskdepot; the stored paths for nginx.
declare -A VISIT TOKEN
bytes_of() { numfmt --from=iec "$1"; }
for size in $SIZES; do
  head -c "$size" /dev/urandom > "$DIR/f$size.bin"
  out=$(curl -sS -H "Authorization: Bearer $BEARER" -F resource_type=public -F "resource_path=bench/f$size.bin" \
        -F "file=@$DIR/f$size.bin;filename=f$size.bin" "http://127.0.0.1:$DPORT/v1/paas/diskdepot/file/upload")
  VISIT[$size]=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"]["file_path"])' "$out")
  out=$(curl -sS -H "Authorization: Bearer $BEARER" -H 'Content-Type: application/json' \
        -d "{\"file_path\":\"${VISIT[$size]}\",\"token_expire_time\":3600}" \
        "http://127.0.0.1:$DPORT/v1/paas/diskdepot/file/get_download_token")
  TOKEN[$size]=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"]["download_token"])' "$out")
  echo "uploaded ${size}: ${VISIT[$size]}" >&2
  stored="$DIR/pub/${VISIT[$size]#public/}"
  cmp -s "$stored" "$DIR/f$size.bin" || { echo "stored file $size differs" >&2; exit 1; }
  mkdir -p "$DIR/www"; ln -sf "$stored" "$DIR/www/f$size.bin"
  # The download answers the whole file.
  got=$(curl -sS -o /dev/null -w '%{size_download}' -H 'Content-Type: application/json' \
        -d "{\"download_token\":\"${TOKEN[$size]}\"}" "http://127.0.0.1:$DPORT/v1/paas/diskdepot/file/download")
  [ "$got" = "$(bytes_of "$size")" ] || { echo "download of $size gave $got bytes" >&2; exit 1; }
done

# nginx on the same core.
NPORT=$(free_port)
cat > "$DIR/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; worker_rlimit_nofile 8192;
error_log $DIR/nginx-error.log warn; pid $DIR/nginx.pid.txt;
events { worker_connections 4096; multi_accept on; }
http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
       server { listen 127.0.0.1:$NPORT; root $DIR/www; disable_symlinks off; } }
CONF
pinned "$CORE" /usr/sbin/nginx -p "$DIR" -c "$DIR/nginx.conf" & echo $! > "$DIR/nginx.pid"
wait_port "$NPORT"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The summary every run's wrk script prints: requests, bytes, errors.
summary_lua() {
  cat <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRK requests=%d bytes=%d status_errors=%d socket_errors=%d\n", summary.requests,
    summary.bytes, e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
}
field() { echo "$2" | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k {print $2}'; }
# One run: prints its line and leaves "rps cpu_pct bad" in $RUN (bad: the
# first thing wrong with its answers, or "-").
run() {  # name size url lua pid
  local name=$1 size=$2 url=$3 lua=$4 pid=$5 conns=$C
  local want_threads=$WRK_THREADS timeout=2
  if [ "$size" = 100M ]; then conns=$BIG_CONNECTIONS; want_threads=$BIG_WRK_THREADS; timeout=$BIG_TIMEOUT; fi
  local t0; t0=$(cpu_ticks "$pid")
  # wrk needs a connection per thread at least.
  local threads=$(( want_threads < conns ? want_threads : conns ))
  local out; out=$(pinned "$LOAD_CORES" wrk -t"$threads" -c"$conns" -d"${S}s" --timeout "${timeout}s" -s "$lua" "$url")
  local t1; t1=$(cpu_ticks "$pid")
  local rps; rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  local tr; tr=$(echo "$out" | awk '/Transfer\/sec/ {print $2}')
  local w; w=$(echo "$out" | grep '^WRK ' || echo "WRK requests=0 bytes=0 status_errors=0 socket_errors=0")
  local n b se ke; n=$(field requests "$w"); b=$(field bytes "$w"); se=$(field status_errors "$w"); ke=$(field socket_errors "$w")
  local cpu; cpu=$(echo "($t1 - $t0) * 100 / $(getconf CLK_TCK) / $S" | bc -l)
  # Each answer must carry the whole file (the head's bytes on top); the
  # answers still coming when the run stopped add at most one file a
  # connection.
  local want=0 bad=-
  [ "$size" = 0 ] || want=$(bytes_of "$size")
  if [ "$n" -eq 0 ]; then bad="no_answer"
  elif [ "$se" -gt 0 ]; then bad="${se}_non-2xx"
  elif [ "$ke" -gt 0 ]; then bad="${ke}_socket_errors"
  elif [ "$want" -gt 0 ] && { [ "$b" -lt $(( n * want )) ] || [ "$b" -gt $(( (n + conns) * (want + 2048) )) ]; }; then
    bad="$(( b / n ))_bytes_per_answer"
  fi
  # The server's CPU per answer: what a run costs, whether or not its core
  # was kept busy.
  local us=0; [ "$n" -eq 0 ] || us=$(echo "$cpu * $S * 10000 / $n" | bc -l)
  printf '%-9s %5s  conns %2d/%d  req/s %9s  transfer/s %9s  server cpu %5.1f %%  %6.1f us/answer  answers %s  load %s\n' \
    "$name" "$size" "$conns" "$threads" "$rps" "$tr" "$cpu" "$us" "$( [ "$bad" = - ] && echo ok || echo "$bad" | tr _ ' ')" "$(cut -d' ' -f1 /proc/loadavg)"
  RUN="$rps $cpu $bad"
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
NGPID=$(cat "$DIR/nginx.pid")  # master_process off: the one process serves
echo "diskdepot and nginx on core $CORE, wrk on $LOAD_CORES, Redis on ${REDIS_CORE:-any core}, nice $NICE, token cache ${TOKEN_CACHE_MS} ms, ${S} s per run, $PAIRS alternating pairs per file${BIN_baseline:+, baseline $BIN_baseline}"
VERDICTS=(); ALL_OK=1
for size in $SIZES; do
  { cat <<LUA
wrk.method = "POST"
wrk.body = '{"download_token":"${TOKEN[$size]}"}'
wrk.headers["Content-Type"] = "application/json"
LUA
    summary_lua; } > "$DIR/post$size.lua"
  summary_lua > "$DIR/get.lua"
  ratios=(); bratios=(); ngcpu=(); dropped=(); bad=-
  for pair in $(seq "$PAIRS"); do
    order="diskdepot nginx"; [ $(( pair % 2 )) = 0 ] && order="nginx diskdepot"
    if [ -n "$BIN_baseline" ]; then
      order="baseline diskdepot nginx"; [ $(( pair % 2 )) = 0 ] && order="nginx diskdepot baseline"
    fi
    # A pair counts only when nginx was CPU-bound in it: otherwise its rate
    # is not what one core gives and the pair's ratio says nothing.  Such a
    # pair is run again (PAIR_RETRIES times), then left out, and said so.
    for try in $(seq 0 "$PAIR_RETRIES"); do
      for who in $order; do
        if [ "$who" = diskdepot ]; then
          run diskdepot "$size" "http://127.0.0.1:$DPORT/v1/paas/diskdepot/file/download" "$DIR/post$size.lua" "$DDPID"
          read -r dd_rps _ b <<<"$RUN"
        elif [ "$who" = baseline ]; then
          run baseline "$size" "http://127.0.0.1:$BPORT/v1/paas/diskdepot/file/download" "$DIR/post$size.lua" "$BASEPID"
          read -r base_rps _ b <<<"$RUN"
        else
          run nginx "$size" "http://127.0.0.1:$NPORT/f$size.bin" "$DIR/get.lua" "$NGPID"
          read -r ng_rps c b <<<"$RUN"
        fi
        [ "$bad" = - ] && [ "$b" != - ] && bad="$who: $b"
      done
      pr=$(echo "$dd_rps / ($ng_rps + 0.000001)" | bc -l)
      if [ "$(echo "$c >= $MIN_NGINX_CPU_PCT" | bc -l)" = 1 ]; then
        ratios+=("$pr"); ngcpu+=("$c")
        [ -z "$BIN_baseline" ] || bratios+=("$(echo "$base_rps / ($ng_rps + 0.000001)" | bc -l)")
        echo "$(printf 'PAIR %s %d: ratio %.2f, nginx %.0f %% of its core: kept' "$size" "$pair" "$pr" "$c")"
        break
      fi
      if [ "$try" -lt "$PAIR_RETRIES" ]; then
        echo "$(printf 'PAIR %s %d: ratio %.2f, nginx %.0f %% of its core (not CPU-bound): run again' "$size" "$pair" "$pr" "$c")"
      else
        dropped+=("$(printf '%d (ratio %.2f, nginx %.0f %%)' "$pair" "$pr" "$c")")
        echo "$(printf 'PAIR %s %d: ratio %.2f, nginx %.0f %% of its core (not CPU-bound): left out' "$size" "$pair" "$pr" "$c")"
      fi
    done
  done
  kept=${#ratios[@]}
  r=0; nc=0
  if [ "$kept" -gt 0 ]; then
    r=$(printf '%s\n' "${ratios[@]}" | median); nc=$(printf '%s\n' "${ngcpu[@]}" | median)
  fi
  why=""
  if [ "$bad" != - ]; then why="$(echo "$bad" | tr _ ' ')"
  elif [ $(( kept * 2 )) -le "$PAIRS" ]; then
    why=$(printf 'nginx CPU-bound (>= %s %%) in only %d of %d pairs' "$MIN_NGINX_CPU_PCT" "$kept" "$PAIRS")
  elif [ "$(echo "$r < $MIN_RATIO" | bc -l)" = 1 ]; then why=$(printf 'median ratio %.2f under %s' "$r" "$MIN_RATIO"); fi
  line=$(printf '%s %s: diskdepot/nginx requests/s median %.2f over the %d of %d pairs with nginx CPU-bound (pairs %s, nginx cpu %s %%), target >= %s (CPU-bound >= %s %%)' \
    "$( [ -z "$why" ] && echo PASS || echo FAIL)" "$size" "$r" "$kept" "$PAIRS" "$(printf '%.2f ' "${ratios[@]}" | sed 's/ $//')" \
    "$(printf '%.0f ' "${ngcpu[@]}" | sed 's/ $//')" "$MIN_RATIO" "$MIN_NGINX_CPU_PCT")
  [ "${#dropped[@]}" -eq 0 ] || line="$line; left out: ${dropped[*]}"
  [ -z "$why" ] || { line="$line: $why"; ALL_OK=0; }
  VERDICTS+=("$line")
  if [ -n "$BIN_baseline" ]; then
    VERDICTS+=("$(printf '     %s: baseline/nginx requests/s median %.2f (pairs %s)' "$size" \
      "$(printf '%s\n' "${bratios[@]}" | median)" "$(printf '%.2f ' "${bratios[@]}" | sed 's/ $//')")")
  fi
done
# The token lookup alone: an unknown token is looked up in Redis and refused.
{ cat <<LUA
wrk.method = "POST"
wrk.body = '{"download_token":"unknown-token"}'
wrk.headers["Content-Type"] = "application/json"
LUA
  summary_lua; } > "$DIR/unknown.lua"
run "dd-token" 0 "http://127.0.0.1:$DPORT/v1/paas/diskdepot/file/download" "$DIR/unknown.lua" "$DDPID" || true
echo "diskdepot resident memory after the runs: $(awk '/VmRSS/ {print $2, $3}' /proc/$DDPID/status)"
printf '%s\n' "${VERDICTS[@]}"
[ "$ALL_OK" = 1 ]
