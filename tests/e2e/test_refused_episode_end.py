"""An episode end that the backend refuses is never shown as done, and never merges two takes:
`quorlix capture` against the local backend whose episode-end request answers 500 once (the end
asked again is taken) or every time (the episode stays open; a new take is not started; the
session ends with status 1 and says which episode was left open). The dataset on disk holds one
episode per take, each with one closing frame and timestamps that only go forward.

Real processes of the installed command against simulated arms, a synthetic camera, the local
backend (keeping its datasets on disk) and the test browser peer, in a loopback-only namespace.
"""

from __future__ import annotations

import time

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")

from tests.e2e.capture_rig import choose_camera, start_episode  # noqa: E402
from tests.e2e.checks import episodes_on_disk, statuses, wait_nth  # noqa: E402
from tests.e2e.webcam_rig import connect, start_recording  # noqa: E402

pytestmark = pytest.mark.datasets_on_disk

END = "POST /sessions/episodes/end"


def test_an_end_refused_once_is_asked_again_and_each_take_is_its_own_episode(robot_computer, browser_peer,
                                                                               local_backend):
    rc = robot_computer().start("capture")
    peer = rc.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend, 1, frames=8)
    local_backend.set_override(END, status=500, text="episode store busy", times=1)
    peer.send({"command": "end_episode"})
    refused = wait_nth(peer, "idle", 1)
    assert refused["episode"] == 1 and refused["completed"] is False and refused["reason"], refused
    taken = wait_nth(peer, "idle", 2)  # the end asked again
    assert taken["episode"] == 1 and taken["completed"] is True and "reason" not in taken, taken

    start_episode(peer, local_backend, 2, frames=8)
    peer.send({"command": "end_episode"})
    assert wait_nth(peer, "idle", 3)["completed"] is True
    rc.acted = time.monotonic()
    peer.send({"command": "end"})
    status, _, out = rc.finish()

    assert status == 0, out
    assert "Episode 1 is still open on the backend, which did not end it (" in out, out
    assert "Episode 1 ended on the backend" in out
    assert "Session summary: 2 episode(s), " in out
    episodes = episodes_on_disk(local_backend)
    assert [(e["episode"], e["finished"]) for e in episodes] == [(0, True), (1, True)]


def test_an_end_refused_every_time_keeps_the_episode_open_and_fails_the_command(robot_computer, browser_peer,
                                                                                 local_backend):
    rc = robot_computer().start("capture")
    peer = rc.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend, 1, frames=8)
    local_backend.set_override(END, status=500, text="episode store down")
    peer.send({"command": "end_episode"})
    refused = wait_nth(peer, "idle", 1)
    assert refused["completed"] is False and refused["reason"], refused
    frames = len(local_backend.batches(user_id=local_backend.user_name, kind="data", episode_idx=0))

    # A new take does not start while the episode is open: the operator is told why.
    peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == 2, timeout=30)
    peer.send({"command": "start"})
    again = wait_nth(peer, "idle", 2)
    assert again["episode"] == 1 and again["completed"] is False and again["reason"], again
    assert not [m for m in statuses(peer, "recording") if m.get("episode") == 2], peer.messages
    assert len(local_backend.batches(user_id=local_backend.user_name, kind="data", episode_idx=0)) == frames

    rc.acted = time.monotonic()
    peer.send({"command": "end"})
    status, _, out = rc.finish()
    assert status == 1, out
    assert "Episode 2 not started: episode 1 is still open on the backend" in out, out
    (line,) = [line for line in out.splitlines() if "Capture ended with an error: " in line]
    assert f"Episode 1 was left open on the backend with {frames} frames: the backend did not end it (" in line
    assert "Session summary: 0 episode(s), " in out
    peer.wait_for_status("ended", timeout=10)
    final = statuses(peer, "ended")[-1]
    assert "Episode 1 was left open on the backend" in final["reason"]
    episodes = episodes_on_disk(local_backend)
    assert [(e["episode"], e["finished"], e["frames"]) for e in episodes] == [(0, False, frames)]


def session_reports_a_failed_export() -> bool:
    """Whether the session tells why its export did not start (`_export_failure`)."""
    from quorlix.session import TavemoSession

    session = TavemoSession(camera_names=[], user_id="probe")
    try:
        return hasattr(session, "_export_failure")
    finally:
        session.close()


def test_a_failed_export_ends_capture_with_status_1(robot_computer, browser_peer, local_backend):
    if not session_reports_a_failed_export():
        pytest.skip("the session does not tell why an export did not start")
    rc = robot_computer().start("capture")
    peer = rc.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend, 1, frames=8)
    peer.send({"command": "end_episode"})
    assert wait_nth(peer, "idle", 1)["completed"] is True
    local_backend.set_override("POST /sessions/end", status=500, text="export queue full")
    rc.acted = time.monotonic()
    peer.send({"command": "end"})
    status, _, out = rc.finish()
    assert status == 1, out
    (line,) = [line for line in out.splitlines() if "Capture ended with an error: " in line]
    assert "the dataset export did not start (" in line and "the recorded frames are on the backend" in line
    assert "Traceback" not in out


def test_webcam_mode_never_starts_a_take_into_an_episode_left_open(webcam, local_backend, browser_peer):
    w = webcam()
    peer = connect(browser_peer, w, local_backend)
    start_recording(peer, local_backend, frames=8)
    local_backend.set_override(END, status=500, text="episode store down")
    peer.send({"command": "end_episode"})
    refused = wait_nth(peer, "idle", 1)
    assert refused["episode"] == 1 and refused["completed"] is False and refused["reason"], refused
    peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == 2, timeout=30)
    frames = len(local_backend.batches(user_id="operator", kind="data", episode_idx=0))
    peer.send({"command": "start"})
    assert wait_nth(peer, "idle", 2)["completed"] is False
    assert not [m for m in statuses(peer, "recording") if m.get("episode") == 2], peer.messages
    peer.send({"command": "end"})
    status = w.finish(timeout=60)
    out = w.output()
    assert status == 1, out[-4000:]
    assert f"Episode 1 was left open on the backend with {frames} frames" in out
    assert "Session summary: 0 episode(s), " in out
    assert [(e["episode"], e["finished"], e["frames"]) for e in episodes_on_disk(local_backend)] == [(0, False, frames)]
