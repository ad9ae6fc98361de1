#!/usr/bin/env bash
# The live road of the platform on this machine: installs what is missing,
# builds the programs and starts the stack (see tools/demo/qorv_demo.py).
#
#   scripts/demo.sh [start]     start the stack, print play URLs, Ctrl-C stops it
#   scripts/demo.sh stop        stop a stack started from another terminal
#   scripts/demo.sh status      what runs
#   scripts/demo.sh check       start, decode every URL with ffprobe, stop
#
# Options after the command: --state DIR (default .demo), --free-ports.
# BUILD_DIR (default build/demo) selects the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

cmd=${1:-start}
[ $# -gt 0 ] && shift

if [ "$cmd" = "stop" ] || [ "$cmd" = "status" ]; then
  exec /usr/bin/python3 tools/demo/qorv_demo.py "$cmd" "$@"
fi

BUILD_DIR=${BUILD_DIR:-build/demo}
# A first build needs every library package too; later starts only check the
# programs the demo runs.
need_install=0
[ -f "$BUILD_DIR/build.ninja" ] || need_install=1
for c in cmake ninja ffmpeg ffprobe redis-server redis-cli sipp mariadbd mariadb-install-db; do
  command -v "$c" >/dev/null 2>&1 || need_install=1
done
[ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || need_install=1
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import yaml, jwt' 2>/dev/null || need_install=1
if [ $need_install -eq 1 ]; then
  echo "demo: checking the Debian packages"
  scripts/install-deps.sh || { echo "demo: installing the Debian packages failed (scripts/install-deps.sh)"; exit 1; }
fi

# The compiler cache lives outside the clone (a fresh clone in another folder
# reuses it); paths are taken relative to the clone so hits carry over.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qorv-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_TESTS=ON >/dev/null ||
    { echo "demo: configuring the build in $BUILD_DIR failed"; exit 1; }
fi
echo "demo: building the programs in $BUILD_DIR"
if ! cmake --build "$BUILD_DIR" --target playhub psgate devgate KeldAgent KeldTools ps_camera_tool unitdesk_standin \
     fleetreg gbsignal \
     > "$BUILD_DIR/demo-build.log" 2>&1; then
  tail -20 "$BUILD_DIR/demo-build.log"
  echo "demo: the build failed (log: $BUILD_DIR/demo-build.log)"
  exit 1
fi
exec /usr/bin/python3 tools/demo/qorv_demo.py "$cmd" --build "$BUILD_DIR" "$@"
