"""A program run as a child process by test_exit_faults.py: a blocking TavemoSession connected to
the test browser peer, one frame logged, never closed; then the program ends as argv[1] says:

  end        returns normally
  dropped    drops the session (no reference left, never closed) and returns normally
  raise      raises an uncaught exception at top level
  interrupt  waits for a command until the parent interrupts it (SIGINT, as Ctrl-C)
  connecting connects with no browser to answer, and is interrupted while waiting for the answer
  stalled    uploads to the Flight server at argv[2] (one that never reads), closes, and is
             interrupted while closing

It prints "ready" when the parent may act (and "closing" in the stalled case).
"""

import sys

import aioice.ice
import numpy as np

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import quorlix.config  # noqa: E402
import quorlix.webrtc_streamer as ws  # noqa: E402
from tavemo_local.backend import LocalBackend  # noqa: E402
from tavemo_local.browser import ThreadedBrowserPeer  # noqa: E402

from quorlix.session import TavemoSession  # noqa: E402

ws.STUN_HOST = ws.TURN_HOST = "x" * 64 + ".invalid"  # as the tests' loopback_ice fixture does
CAM = "observation.images.cam_front"

mode = sys.argv[1]
backend = LocalBackend().start()
quorlix.config.TAVEMO_GRPC_SERVER = sys.argv[2] if mode == "stalled" else backend.flight_url

session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="exit-user")
if mode == "connecting":
    print("ready", flush=True)
    session.connect(timeout=60)
peer = ThreadedBrowserPeer(backend.http_url, "exit-user").start(20)
assert session.connect(timeout=20) is True
observation = {CAM: np.zeros((24, 32, 3), np.uint8), "state": np.zeros(6, np.float32), "timestamp": 0.0}
session.log_frame(observation, [0.0] * 6)
if mode == "dropped":
    import gc

    del session
    gc.collect()
print("ready", flush=True)

if mode == "raise":
    raise RuntimeError("uncaught at top level")
if mode == "interrupt":
    session.wait_for_command(timeout=60)
if mode == "stalled":
    for i in range(30):
        session.log_frame(observation, [0.0] * 6)
    print("closing", flush=True)
    session.close()
