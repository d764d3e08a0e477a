"""`quorlix serve` on an always-on robot: one recording session after another in one process must
leave nothing behind (threads, descriptors, memory), or the robot runs out of them. The installed
command against simulated arms, a synthetic camera, the local backend and the test browser peer;
the figures are read from /proc of the serve process while it waits for the next browser."""

from __future__ import annotations

import os
import statistics
import time

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")
pytest.importorskip("quorlix.serve_runtime", reason="the recording modules are not built")

from tests.e2e.capture_rig import CAMERA  # noqa: E402

SESSIONS = int(os.environ.get("SERVE_SESSIONS", "6"))


def figures(pid: int) -> dict:
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return {"threads": len(os.listdir(f"/proc/{pid}/task")), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_mib": rss / 1024}


def test_sessions_in_a_row_leave_nothing_behind(robot_computer, browser_peer, local_backend):
    rc = robot_computer(size=(640, 480)).start("serve")
    user = local_backend.user_name
    seen = []
    for n in range(SESSIONS):
        peer = rc.browser(browser_peer)
        if n == 0:
            peer.wait_for_status("camera_selection", timeout=20)
            peer.send({"command": "select_cameras", "selected": [CAMERA]})
        peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == 1, timeout=30)
        before = len(local_backend.batches(user_id=user, kind="data"))
        peer.send({"command": "start"})
        local_backend.wait_for_batches(before + 30, user_id=user, kind="data", timeout=30)
        peer.send({"command": "end_episode"})
        peer.wait_for_status("idle", timeout=30)
        peer.send({"command": "end"})
        # The session is over once serve mode offers the next one.
        rc.offers += 1
        local_backend.wait_for_request("/webrtc/offer", "POST", count=rc.offers + 1, timeout=60)
        time.sleep(2.0)  # what the closed session started has ended
        seen.append(figures(rc.proc.pid))
    rc.interrupt()
    status, _, out = rc.finish()
    assert status == 130, out
    print("serve sessions (threads, descriptors, RSS MiB):",
          [(f["threads"], f["fds"], round(f["rss_mib"], 1)) for f in seen])
    first = seen[0]
    for later in seen[1:]:
        assert later["threads"] <= first["threads"] + 2, seen
        assert later["fds"] <= first["fds"] + 2, seen
    # Memory: the growth per session, as the median of the growths between every two sessions
    # (one allocator spike does not make a trend). A session that kept its loop, encoders and
    # upload connection added about 14 MiB each time; the allocators' own drift on a busy
    # machine stays near 1 to 3 MiB.
    rss = [f["rss_mib"] for f in seen]
    slopes = sorted((rss[j] - rss[i]) / (j - i) for i in range(len(rss)) for j in range(i + 1, len(rss)))
    assert statistics.median(slopes) <= 6.0, seen
