"""The road through extgate: an ONVIF camera (the fake ONVIF camera with GStreamer behind it) and an Xdq camera (the stand-in SDK library), reached by extgate."""

import demo_road
import qorv_demo as demo  # noqa: F401  (the demo's helpers)


class Road(demo_road.Road):
    name = "extgate"
