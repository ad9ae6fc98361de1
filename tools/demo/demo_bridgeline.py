"""The road through bridgeline: an RTSP camera (GStreamer's RTSP server) and an RTMP source (ffmpeg pushing into nginx-rtmp), pulled by bridgeline and served over Tolm to playhub."""

import demo_road
import qorv_demo as demo  # noqa: F401  (the demo's helpers)


class Road(demo_road.Road):
    name = "bridgeline"
