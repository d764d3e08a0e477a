"""Time from TavemoSession.close() to its return, blocking use, against the local backend.

Two cases: an idle session whose loop thread runs but that never connected, and a session
connected to a browser peer over loopback (no frames logged, so no export request).

Run: .venv/bin/python bench/bench_session_close.py [--repeats N]
"""

import argparse
import statistics
import time

import aioice.ice

import quorlix.config
import quorlix.webrtc_streamer as ws
from quorlix.session import TavemoSession
from tavemo_local.backend import LocalBackend
from tavemo_local.browser import ThreadedBrowserPeer

CAM = "observation.images.cam_front"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    # Everything stays on this machine: loopback candidates only, no STUN/TURN lookups.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    ws.STUN_HOST = ws.TURN_HOST = "x" * 64 + ".invalid"
    with LocalBackend() as backend:
        quorlix.config.TAVEMO_GRPC_SERVER = backend.flight_url
        idle, connected = [], []
        for i in range(args.repeats):
            s = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id=f"idle{i}")
            s.wait_for_command(timeout=0.01)  # starts the loop thread
            t = time.perf_counter()
            s.close()
            idle.append(time.perf_counter() - t)

            peer = ThreadedBrowserPeer(backend.http_url, f"conn{i}").start(20)
            s = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id=f"conn{i}")
            assert s.connect(timeout=20)
            t = time.perf_counter()
            s.close()
            connected.append(time.perf_counter() - t)
            peer.close()
    for name, xs in (("idle (loop thread, never connected)", idle), ("connected to a browser", connected)):
        print(f"close() {name}: median {statistics.median(xs) * 1e3:.1f} ms, "
              f"max {max(xs) * 1e3:.1f} ms over {len(xs)} runs")


if __name__ == "__main__":
    main()
