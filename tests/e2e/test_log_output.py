"""What `quorlix capture` prints: at the default level quorlix's and LeRobot's own lines, the
WebRTC libraries' INFO chatter (ICE checks, consent) only with --debug. The installed command against simulated arms, a synthetic camera, the local backend and
the test browser peer, which receives the camera's video (so the VP8 encoder runs)."""

from __future__ import annotations

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")
pytest.importorskip("quorlix.serve_runtime", reason="the recording modules are not built")

from tests.e2e.capture_rig import CAMERA  # noqa: E402

CHATTER = ["aioice", "CandidatePair", "ICE completed"]


@pytest.mark.parametrize("debug", [False, True], ids=["default level", "--debug"])
def test_the_webrtc_libraries_chatter_only_with_debug(robot_computer, browser_peer, local_backend, debug):
    rc = robot_computer().start(*(["--debug"] if debug else []), "capture")
    peer = rc.browser(browser_peer)
    peer.wait_for_status("camera_selection", timeout=20)
    peer.send({"command": "select_cameras", "selected": [CAMERA]})
    peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == 1, timeout=30)
    peer.send({"command": "start"})
    local_backend.wait_for_batches(10, user_id=local_backend.user_name, kind="data", timeout=30)
    assert peer.tracks and max(t.frames_received for t in peer.tracks) > 0  # the video was encoded and sent
    peer.send({"command": "end_episode"})
    peer.wait_for_status("idle", timeout=30)
    rc.acted = 0.0
    peer.send({"command": "end"})
    status, _, out = rc.finish()
    assert status == 0, out
    assert "Browser connected" in out and "Session summary: 1 episode(s)" in out
    shown = [word for word in CHATTER if word in out]
    assert shown == (CHATTER if debug else []), out
