#!/usr/bin/env bash
# The live road of the platform on this machine: installs what is missing,
# builds the programs and starts the stack (see tools/demo/qorv_demo.py).
#
#   scripts/demo.sh [start]     start the stack, print play URLs, Ctrl-C stops it
#   scripts/demo.sh stop        stop the stack of the state folder (started from another terminal)
#   scripts/demo.sh status      every process of a running stack, its ports and health
#   scripts/demo.sh check       start, play every URL twice (video and audio), open the page in a browser, stop
#   options (anywhere):         --state DIR  the state folder (default .demo)
#                               --free-ports free ports where the defaults or saved ones are taken
#
# -h/--help prints the lines above.  BUILD_DIR (default build/demo) selects
# the build tree; QORV_DEMO_PREBUILT=1 skips the install and build steps (the
# CTest test, whose build made the programs already).
set -euo pipefail
# A relative --state is taken from where the command was typed.
here=$PWD
cd "$(dirname "$0")/.."
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$here" "$1" ;; esac; }

usage() {
  sed -n '5,10p' "$0" | sed 's/^# \{0,1\}//'
}

# The command line is read before anything slow happens: a wrong word is
# reported at once, not after a build.
cmd=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    start|stop|status|check)
      if [ -n "$cmd" ] && [ "$cmd" != "$1" ]; then
        echo "demo: two commands given ($cmd and $1)" >&2; usage >&2; exit 2
      fi
      cmd=$1 ;;
    --free-ports) args+=("--free-ports") ;;
    --state)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "demo: --state needs a folder" >&2; usage >&2; exit 2; }
      args+=("--state" "$(absolute "$2")"); shift ;;
    --state=*)
      [ -n "${1#--state=}" ] || { echo "demo: --state needs a folder" >&2; usage >&2; exit 2; }
      args+=("--state" "$(absolute "${1#--state=}")") ;;
    -h|--help|help) usage; exit 0 ;;
    *) echo "demo: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
cmd=${cmd:-start}

if [ "$cmd" = "stop" ] || [ "$cmd" = "status" ]; then
  exec /usr/bin/python3 tools/demo/qorv_demo.py "$cmd" "${args[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build/demo}
if [ "${QORV_DEMO_PREBUILT:-0}" = "1" ]; then
  exec /usr/bin/python3 tools/demo/qorv_demo.py "$cmd" --build "$BUILD_DIR" "${args[@]}"
fi

# Where this run's build log goes: the state folder keeps one per run.
state_dir=.demo
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = "--state" ] && state_dir=${args[$((i + 1))]}
done
mkdir -p "$state_dir/logs/builds"
build_log="$(cd "$state_dir/logs/builds" && pwd)/build-$(date +%Y%m%d-%H%M%S).log"

# A first build needs every library package too; later starts only check the
# programs the demo runs.
need_install=0
[ -f "$BUILD_DIR/build.ninja" ] || need_install=1
for c in cmake ninja ffmpeg ffprobe redis-server redis-cli sipp mariadbd mariadb-install-db; do
  command -v "$c" >/dev/null 2>&1 || need_install=1
done
[ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || need_install=1
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import yaml, jwt' 2>/dev/null || need_install=1
# The browser page's players and the headless browser of the check.
command -v chromium >/dev/null 2>&1 && command -v node >/dev/null 2>&1 || need_install=1
node_dir=${QORV_NODE_DIR:-/opt/qorv/node}/node_modules
for f in hls.js/dist/hls.min.js mpegts.js/dist/mpegts.js puppeteer-core/package.json; do
  [ -f "$node_dir/$f" ] || need_install=1
done
if [ $need_install -eq 1 ]; then
  # A first build checks every package; install-deps.sh says whether any
  # was missing.
  echo "demo: checking the Debian packages (scripts/install-deps.sh installs what is missing; apt prints its progress)"
  scripts/install-deps.sh 2>&1 | tee -a "$build_log" ||
    { echo "demo: installing the Debian packages failed (log: $build_log)"; exit 1; }
fi

# The compiler cache lives outside the clone (a fresh clone in another folder
# reuses it); paths are taken relative to the clone so hits carry over.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qorv-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  echo "demo: configuring the build in $BUILD_DIR"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_TESTS=ON >>"$build_log" 2>&1 ||
    { tail -20 "$build_log"; echo "demo: configuring the build in $BUILD_DIR failed (log: $build_log)"; exit 1; }
fi
targets=(playhub psgate devgate KeldAgent KeldTools ps_camera_tool unitdesk_standin fleetreg gbsignal
         dash flowcast urlsmith archivist vodserve rotaplan alertdesk)
# The other access roads' gateways and stand-ins (tools/demo/demo_<road>.py).
targets+=(bridgeline)
targets+=(extgate xdq_camera_script fake_qlpusdk amqp_watch)
targets+=(diskdepot)
targets+=(federator nvxpro_standin)
if [ ! -f "$BUILD_DIR/.ninja_log" ]; then
  # About 85 minutes of one core for the first build (an empty compiler
  # cache).  Ninja's cores + 2 jobs share the cores with the load already
  # running, so they get cores * jobs / (jobs + load) of them; later
  # starts build only what changed.
  cores=$(nproc 2>/dev/null || echo 1)
  load=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo 0)
  minutes=$(awk -v c="$cores" -v l="$load" 'BEGIN { j = c + 2; m = 85 * (j + l) / (c * j); print int(m) + (m > int(m)) }')
  echo "demo: the first build takes about $minutes minutes here ($cores cores, load $load; later starts take seconds)"
fi
echo "demo: building the programs in $BUILD_DIR (log: $build_log)"
# Ninja's "[done/total]" lines become one progress line every few seconds.
last=0
set +e
cmake --build "$BUILD_DIR" --target "${targets[@]}" 2>&1 | while IFS= read -r line; do
  printf '%s\n' "$line" >>"$build_log"
  # Ninja's own first steps (its check of the globbed folders, [0/2]) are
  # not the build's.
  if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] && [ "${BASH_REMATCH[1]}" -gt 0 ] &&
     [[ $line != *"Re-checking globbed"* && $line != *"Re-running CMake"* ]] && [ $((SECONDS - last)) -ge 5 ]; then
    last=$SECONDS
    echo "demo: build step ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
  fi
done
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  grep -E 'error|FAILED' "$build_log" | tail -20
  echo "demo: the build failed (log: $build_log)"
  exit 1
fi
echo "demo: the programs are built"
exec /usr/bin/python3 tools/demo/qorv_demo.py "$cmd" --build "$BUILD_DIR" "${args[@]}"
