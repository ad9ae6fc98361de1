"""The road through diskdepot: the file store; files are uploaded and downloaded with a token."""

import demo_road
import qorv_demo as demo  # noqa: F401  (the demo's helpers)


class Road(demo_road.Road):
    name = "diskdepot"
