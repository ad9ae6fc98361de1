"""The road through federator: a lower GB28181 platform (a sipp scenario with ps_camera streaming) and a vendor platform (its stand-in), reached by federator."""

import demo_road
import qorv_demo as demo  # noqa: F401  (the demo's helpers)


class Road(demo_road.Road):
    name = "federator"
