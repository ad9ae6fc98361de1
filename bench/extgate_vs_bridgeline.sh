#!/bin/bash
# ONVIF cameras through extgate against the same cameras through bridgeline,
# in one run (run by hand, see README.md).  S GStreamer RTSP servers (the
# test support's, /h264: 320x240 H.264 at 25 fps + AAC) stand behind the
# fake ONVIF cameras; both gateways are pinned to GW_CORE, everything else
# (servers, fake cameras, readers, peers) to OTHER_CORES.
#   1. extgate_onvif_live_load: N ONVIF cameras added to extgate, one Tolm
#      reader each, measured over SECONDS after a warm-up -> "RESULT
#      gateway=extgate ..." (CPU of its core per stream, resident memory).
#   2. then bridgeline_load on the same servers: N devices of the test
#      unitdesk (the servers' URLs in turn), one Tolm viewer each, for the
#      same number of pictures -> "BL ..." (CPU per stream over the media's
#      duration, resident memory per stream).
#   BUILD=build/rel bench/extgate_vs_bridgeline.sh N [S] [SECONDS]
set -eu
N=${1:-20}; S=${2:-4}; SECONDS_=${3:-20}
BUILD=$(cd "${BUILD:-build/rel}" && pwd)
GW_CORE=${GW_CORE:-3}; OTHER_CORES=${OTHER_CORES:-8-13}
WARMUP=5
ulimit -n 65536 2>/dev/null || true
taskset -c "$OTHER_CORES" "$BUILD/bench/extgate_onvif_live_load" --streams "$N" --servers "$S" \
  --seconds "$SECONDS_" --warmup "$WARMUP" --core "$GW_CORE" \
  --then "$BUILD/bench/bridgeline_load" --bridgeline "$BUILD/media/bridgeline/bridgeline" --clients "$N" \
  --frames "$(( (SECONDS_ + WARMUP) * 25 ))" --core "$GW_CORE" --rate "${RATE:-50}"
