"""TavemoSession end to end over loopback: a real browser peer, the local backend's HTTP API and
Flight server, in blocking use (own loop thread) and in coroutine use (the caller's loop)."""

import asyncio
import json
import logging
import threading
import time

import numpy as np
import pytest

from quorlix.session import TavemoSession

CAMS = ["observation.images.cam_front", "observation.images.cam_wrist"]


def frame(i, episode_start):
    rng = np.random.default_rng(i)
    return {
        CAMS[0]: rng.integers(0, 255, (48, 64, 3), dtype=np.uint8),
        CAMS[1]: rng.integers(0, 255, (48, 64, 3), dtype=np.uint8),
        "state": np.arange(6, dtype=np.float32) + i,
        "timestamp": time.monotonic() - episode_start,
    }


def record_two_episodes(session, commands):
    """Episode 0: 3 frames then end; episode 1: 2 frames, reset, 2 frames, end."""
    start = time.monotonic()
    for i in range(3):
        session.log_frame(frame(i, start), [0.1 * i] * 6, episode_end=(i == 2))
    assert session.end_episode() is True
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (1, 0, 3)
    for i in range(2):
        session.log_frame(frame(10 + i, start), [1.0] * 6)
    assert session.reset_episode() is True
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (1, 0, 5)
    for i in range(2):
        session.log_frame(frame(20 + i, start), [2.0] * 6, episode_end=(i == 1))
    assert session.end_episode() is True
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (2, 0, 7)


def check_backend(backend, user):
    data = backend.wait_for_batches(7, user_id=user, kind="data", timeout=10)
    images = backend.wait_for_batches(7, user_id=user, kind="images", timeout=10)
    for kind in (data, images):
        frames = sorted((b.episode_idx, b.frame_idx, b.episode_end) for b in kind)
        # the reset episode's first two frames and the retried ones share indices (1, 0) and (1, 1)
        assert frames == [(0, 0, False), (0, 1, False), (0, 2, True),
                          (1, 0, False), (1, 0, False), (1, 1, False), (1, 1, True)]
        assert {b.repo_id for b in kind} == {"teleoperation"}
    end_frames = [b.batch for b in data if b.episode_end]
    assert all(b.column("fps")[0].as_py() == 30.0 and b.column("robot_type")[0].as_py() == "so101_follower"
               for b in end_frames)
    ends = backend.requests("/sessions/episodes/end")
    assert [r.json for r in ends] == [{"userId": user, "repoId": "teleoperation"}] * 2
    assert [r.json for r in backend.requests("/sessions/episodes/reset")] == [{"userId": user}]
    export = backend.wait_for_request("/sessions/end")
    assert [r.json for r in export] == [
        {"userId": user, "repoId": "the-dataset", "robotType": "so101_follower", "fps": 30}
    ]


def test_blocking_session_records_and_exports(backend, browser_peer, caplog):
    caplog.set_level(logging.INFO)
    browser = browser_peer("alice")
    session = TavemoSession(camera_names=CAMS, repo_id="teleoperation", robot_type="so101_follower",
                            fps=30, server_url=backend.http_url, user_id="alice")
    try:
        assert session.connect(timeout=20) is True
        assert session.is_connected
        assert session._thread is not None and session._thread.daemon
        browser.wait_for_status("waiting")
        assert browser.messages[0] == {"type": "camera_names", "names": CAMS}
        assert browser.messages[1] == {"status": "waiting"}

        browser.send({"command": "start", "repoId": "from-browser"})
        browser.send({"command": "select_cameras", "selected": [CAMS[1]]})
        got = [session.wait_for_command(timeout=2) for _ in range(2)]
        assert got == ["start", "select_cameras"]
        assert session.repo_id == "from-browser"  # the browser's id is visible...
        assert session.get_camera_selection() == [CAMS[1]]
        assert session.wait_for_command(timeout=0.01) is None

        session.send_status("recording", {"episode": 1})
        assert browser.wait_for_status("recording") == {"status": "recording", "episode": 1}
        session.update_frame(CAMS[0], np.full((48, 64, 3), 200, np.uint8))

        record_two_episodes(session, [])  # ...but the session's own id goes to the backend
        browser.send({"command": "end", "datasetName": "the-dataset"})
        assert session.wait_for_command(timeout=2) == "end"
        assert session.dataset_name == "the-dataset"
    finally:
        session.close()
    assert session._loop is None and session._thread is None
    assert not session.is_connected
    check_backend(backend, "alice")
    messages = [r.getMessage() for r in caplog.records]
    assert "Episode 0 ended with 3 frames" in messages
    assert "Episode 1 reset, 2 frames cleared" in messages
    assert "Exporting dataset 'the-dataset' with 2 episode(s)..." in messages  # the episodes ended
    assert any(m.startswith("Dataset export started: {") for m in messages)


def test_coroutine_session_on_callers_loop(backend, browser_peer):
    browser = browser_peer("bob")
    threads_before = threading.active_count()

    async def main():
        session = TavemoSession(camera_names=CAMS, repo_id="teleoperation", robot_type="so101_follower",
                                fps=30, server_url=backend.http_url, user_id="bob")
        assert await session.connect(timeout=20, blocking=False) is True
        # the browser's blocking waits run off this loop, which hosts the robot's peer
        await asyncio.to_thread(browser.wait_for_status, "waiting")
        browser.send({"command": "start"})
        cmd = None
        for _ in range(200):
            cmd = await session.wait_for_command(timeout=0.01, blocking=False)
            if cmd:
                break
        assert cmd == "start"
        with pytest.raises(TypeError):
            session.send_status("idle", {"bad": object()})  # direct path: the caller sees the error
        session.send_status("recording", {"episode": 1})  # sent directly on this loop
        record_two_episodes(session, [])
        browser.send({"command": "end", "datasetName": "the-dataset"})
        assert await session.wait_for_command(timeout=5, blocking=False) == "end"
        await session.close(blocking=False)
        return session

    session = asyncio.run(main())
    assert session._thread is None and session._loop is None  # no loop thread was ever made
    assert threading.active_count() <= threads_before + 2  # only the upload pools' finished workers, if any
    check_backend(backend, "bob")
    assert browser.wait_for_status("recording") == {"status": "recording", "episode": 1}
