#!/usr/bin/env bash
# ONVIF cameras per core and SOAP calls per core (run by hand; README.md):
#   BUILD=build/rel bench/onvif_fleet.sh N [SECONDS]
# starts FAKES stand-in camera processes (onvif_fleet fake, N/FAKES cameras
# each, pinned to FAKE_CORES), measures one fake process's own ceiling with
# wrk posting one pre-built GetDeviceInformation (WRK_CORES; kept-alive
# connections, then a connection per request), runs the
# library's whole SOAP calls against all the fakes from CLIENT_CORE (one
# after the other, then IN_FLIGHT at once, default 16), then
# holds all N cameras from CLIENT_CORE for SECONDS (default 90): connect,
# PullPoint with its chain of pulls, a liveness check per camera every
# 30 s.  Prints the CEILING, CALLS and HOLD lines.
set -euo pipefail
N=${1:?cameras}
SECONDS_HOLD=${2:-90}
BUILD=${BUILD:-build/rel}
FAKES=${FAKES:-4}
FAKE_CORES=${FAKE_CORES:-8-11}
WRK_CORES=${WRK_CORES:-12-13}
CLIENT_CORE=${CLIENT_CORE:-0}
HOLD_MS=${HOLD_MS:-10000}
BIN=$BUILD/bench/onvif_fleet
[ -x "$BIN" ] || { echo "build $BIN first (-DQORV_BENCH=ON, Release)"; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)"; exit 2; }
ulimit -n "$(ulimit -Hn)"
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap "exit 130" INT TERM

per=$(( (N + FAKES - 1) / FAKES ))
files=()
IFS=- read -r c0 c1 <<<"$FAKE_CORES"
# Ports from FIRST_PORT on (below the kernel's ephemeral range), one fake
# after another, each passing over ports that are taken.
next=${FIRST_PORT:-20000}
for k in $(seq 0 $((FAKES - 1))); do
  core=$(( c0 + k % (c1 - c0 + 1) ))
  count=$(( N - k * per < per ? N - k * per : per ))
  [ "$count" -gt 0 ] || break
  taskset -c "$core" "$BIN" fake --cameras "$count" --first-port "$next" --ports-out "$dir/ports$k" \
    --hold-ms "$HOLD_MS" >"$dir/fake$k.out" 2>"$dir/fake$k.err" &
  pids+=($!)
  files+=("@$dir/ports$k")
  for _ in $(seq 1 600); do grep -q FLEET_READY "$dir/fake$k.out" && break; sleep 0.05; done
  grep -q FLEET_READY "$dir/fake$k.out" || { cat "$dir/fake$k.err"; exit 1; }
  next=$(( $(tail -1 "$dir/ports$k") + 1 ))
done
ports=$(IFS=,; echo "${files[*]}")

# One pre-built request with a valid UsernameToken digest (the stand-ins
# check the digest, not the nonce's freshness).
first_port=$(head -1 "$dir/ports0")
python3 - "$dir/post.lua" <<'EOF'
import base64, hashlib, sys
nonce = b"0123456789abcdef"
created = "2026-01-01T00:00:00Z"
digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + b"fleet-password").digest()).decode()
body = ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
        'xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
        'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd" '
        'xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><env:Header><wsse:Security><wsse:UsernameToken>'
        '<wsse:Username>admin</wsse:Username><wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/'
        'oasis-200401-wss-username-token-profile-1.0#PasswordDigest">%s</wsse:Password><wsse:Nonce>%s</wsse:Nonce>'
        '<wsu:Created>%s</wsu:Created></wsse:UsernameToken></wsse:Security></env:Header><env:Body>'
        '<tds:GetDeviceInformation/></env:Body></env:Envelope>' % (digest, base64.b64encode(nonce).decode(), created))
with open(sys.argv[1], "w") as f:
    f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/soap+xml; charset=utf-8"\n')
    f.write('wrk.body = [[%s]]\n' % body)
    f.write('done = function(summary, latency, requests)\n'
            '  io.write(string.format("non2xx_or_errors %d\\n", summary.errors.status + summary.errors.read + '
            'summary.errors.connect + summary.errors.write + summary.errors.timeout))\nend\n')
EOF
# wrk keeps its connections alive as the stand-ins answer (and as the
# library's transport does); the second run asks for "Connection: close",
# a connection per request.
echo "CEILING (wrk -t2 -c64 against one stand-in process, port $first_port, kept-alive connections):"
taskset -c "$WRK_CORES" wrk -t2 -c64 -d10s -s "$dir/post.lua" "http://127.0.0.1:$first_port/onvif/device_service" |
  grep -E 'Requests/sec|non2xx|Socket errors'
echo "CEILING (the same, Connection: close):"
taskset -c "$WRK_CORES" wrk -t2 -c64 -d10s -H "Connection: close" -s "$dir/post.lua" \
  "http://127.0.0.1:$first_port/onvif/device_service" | grep -E 'Requests/sec|non2xx|Socket errors'

"$BIN" calls --ports "$ports" --seconds 10 --core "$CLIENT_CORE"
# The same with several calls in flight on the one thread.
"$BIN" calls --ports "$ports" --seconds 10 --core "$CLIENT_CORE" --in-flight "${IN_FLIGHT:-16}"
[ -n "${CALLS_ONLY:-}" ] && exit 0
"$BIN" hold --ports "$ports" --seconds "$SECONDS_HOLD" --hold-ms "$HOLD_MS" --core "$CLIENT_CORE" 2>"$dir/hold.err" ||
  { tail -5 "$dir/hold.err"; echo "HOLD: not every camera held"; }
for k in "${!files[@]}"; do tail -1 "$dir/fake$k.err"; done
