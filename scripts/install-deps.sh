#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # tests
  libgtest-dev libgmock-dev
  # libraries of the native servers
  libssl-dev openssl
  libavcodec-dev libavutil-dev libswresample-dev libavformat-dev
  libcjson-dev libjsoncpp-dev libyaml-cpp-dev
  libhiredis-dev uuid-dev libevent-dev librabbitmq-dev libtinyxml-dev libosip2-dev
  # real peers used by the tests and the demo
  redis-server ffmpeg tzdata
  # independent HTTPS client of the control API tests
  curl
  # RTSP players of the playout tests
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # RTSP servers of the RTSP client's tests: GStreamer's RTSP and ONVIF server from
  # Debian's python3 (x264 from plugins-ugly, the rtsp elements)
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-plugins-ugly gstreamer1.0-rtsp
  # independent JWT implementation for cross-checks
  python3-jwt
  # the demo: its orchestration reads and writes YAML; redis-cli writes the push record
  python3-yaml redis-tools
  # control services: HTTP, JSON, MySQL, AMQP, and the real servers their tests start
  libcpp-httplib-dev nlohmann-json3-dev libmariadb-dev
  # urlsmith's consistent ring: the CRC-32 of zlib
  zlib1g-dev
  mariadb-server rabbitmq-server amqp-tools socat
  # ss: tests read the accept queue a listening socket was given
  iproute2
  # SIP layer: sipp plays GB28181 cameras against our SIP stack in its tests
  sip-tester
  # gbsignal's allocator: its messages are allocated on the transport thread and
  # freed on workers, where glibc's malloc costs about a fifth of the core
  libjemalloc-dev
  # recording storage: the S3-protocol client's transport, and botocore, whose
  # Signature V4 gives the known answers our signer is checked against
  libcurl4-openssl-dev python3-botocore
  # HTTP-FLV and websocket-FLV players of flowcast's tests: a strict
  # websocket client and the FLV file checker
  python3-websockets flvmeta
  # the browser the player tests drive headless (HLS with hls.js, HTTP-FLV
  # and websocket-FLV with mpegts.js, through npm puppeteer-core)
  chromium
  nginx  # bench/dash_load: static HLS serving from tmpfs, the figure dash's player fan-out is held to
  libnginx-mod-rtmp  # the RTMP server the vrx client library's tests play from
  # an independent ONVIF client (onvif-util, with Qt5) that the fake ONVIF
  # camera of the ONVIF library's tests is checked against
  onvif-tools
  wrk  # bench/onvif_fleet.sh: the stand-in cameras' own ceiling, one pre-built SOAP request posted
)

# npm's s3rver, the S3-protocol server the storage tests start, kept outside
# the repository (tests/support/s3rver_server.* looks for it there).
QORV_NODE_DIR="${QORV_NODE_DIR:-/opt/qorv/node}"
install_node_tools() {
  # hls-parser and mux.js check the HLS server's playlists and fMP4 segments;
  # puppeteer-core drives chromium, which plays our HLS with hls.js and our
  # HTTP-FLV and websocket-FLV with mpegts.js (tests/support/browser).
  if [ -x "$QORV_NODE_DIR/node_modules/.bin/s3rver" ] && [ -d "$QORV_NODE_DIR/node_modules/hls-parser" ] &&
     [ -d "$QORV_NODE_DIR/node_modules/mux.js" ] && [ -d "$QORV_NODE_DIR/node_modules/puppeteer-core" ] &&
     [ -f "$QORV_NODE_DIR/node_modules/hls.js/dist/hls.min.js" ] &&
     [ -f "$QORV_NODE_DIR/node_modules/mpegts.js/dist/mpegts.js" ]; then return 0; fi
  if ! command -v npm >/dev/null 2>&1; then
    ${SUDO:-} apt-get install -y -qq --no-install-recommends npm
  fi
  ${SUDO:-} mkdir -p "$QORV_NODE_DIR"
  ${SUDO:-} npm install --no-audit --no-fund --save-exact --prefix "$QORV_NODE_DIR" s3rver@3.7.1 hls-parser@0.16.1 mux.js@7.1.1 \
    puppeteer-core@26.3.0 hls.js@1.7.5 mpegts.js@1.8.2
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  install_node_tools
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -y -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_tools
