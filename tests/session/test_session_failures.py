"""TavemoSession's failure paths, bounds and threads."""

import asyncio
import logging
import threading
import time

import numpy as np
import pytest

import quorlix.config
from quorlix.session import TavemoSession

CAM = "observation.images.cam_front"


def make(backend, user="carol", **kw):
    kw.setdefault("repo_id", "teleoperation")
    return TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id=user, **kw)


def obs(i=0):
    return {CAM: np.zeros((24, 32, 3), np.uint8), "state": np.zeros(6, np.float32), "timestamp": 0.01 * i}


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]


@pytest.mark.parametrize("route, method", [
    ("POST /sessions/episodes/end", "end_episode"),
    ("POST /sessions/episodes/reset", "reset_episode"),
])
@pytest.mark.parametrize("status", [404, 500])
def test_refused_episode_request_keeps_counters(backend, capsys, caplog, route, method, status):
    caplog.set_level(logging.INFO)
    backend.set_override(route, status=status)
    session = make(backend)
    try:
        for i in range(3):
            session.log_frame(obs(i), [0.0], episode_end=(i == 2))
        assert getattr(session, method)() is False
        assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (0, 3, 3)
        session.log_frame(obs(3), [0.0])  # continues the same episode's numbering
        assert session.episode_frame_count == 4
        assert not [r for r in caplog.records if r.getMessage().startswith("Episode ")]
        assert "[gRPC Client] Failed to" in capsys.readouterr().out
    finally:
        session.close(export=False)
    frames = sorted(b.frame_idx for b in backend.wait_for_batches(4, user_id="carol", kind="data"))
    assert frames == [0, 1, 2, 3]


@pytest.mark.parametrize("override", [dict(status=500), dict(text="not json", content_type="text/plain")],
                         ids=["status-500", "not-json"])
@pytest.mark.parametrize("blocking", [True, False])
def test_failed_export_logs_one_error_and_still_closes(backend, browser_peer, caplog, override, blocking):
    backend.set_override("POST /sessions/end", **override)
    browser = browser_peer("dave")
    session = make(backend, user="dave")

    async def flow():
        assert await session.connect(timeout=20, blocking=False) is True
        session.log_frame(obs(), [0.0])
        await session.close(blocking=False)

    if blocking:
        assert session.connect(timeout=20) is True
        session.log_frame(obs(), [0.0])
        session.close()
    else:
        asyncio.run(flow())
    failed = [m for m in errors(caplog) if m.startswith("Failed to export dataset: ")]
    assert len(failed) == 1
    assert session._streamer.peer_connection is None  # the peer was closed all the same
    assert len(backend.requests("/sessions/end")) == 1


@pytest.mark.parametrize("blocking", [True, False])
def test_connect_without_a_browser_gives_false_after_its_timeout(backend, caplog, blocking):
    """The wait for the browser's answer is bounded by the connect time-out in both forms: the
    recording loops take False as "Connection timeout"."""
    session = make(backend, user="nobody")

    async def coroutine_form():
        try:
            return await session.connect(timeout=1.0, blocking=False)
        finally:
            await session.close(export=False, blocking=False)

    started = time.monotonic()
    try:
        result = session.connect(timeout=1.0) if blocking else asyncio.run(coroutine_form())
        elapsed = time.monotonic() - started
    finally:
        if blocking:
            session.close(export=False)
    assert result is False and 0.9 < elapsed < 4
    assert errors(caplog) == ["WebRTC connection timeout"]
    assert session._thread is None


def test_wait_for_command_result_timeout(backend):
    session = make(backend)
    try:
        assert session.wait_for_command(timeout=0.01) is None  # creates the loop thread
        session._loop.call_soon_threadsafe(time.sleep, 2.0)  # the loop thread is busy
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            session.wait_for_command(timeout=0.01)
        assert 0.9 < time.monotonic() - started < 1.8
    finally:
        session.close(export=False)


def test_log_frame_after_close_raises_and_counts_nothing(backend):
    session = make(backend)
    session.log_frame(obs(), [0.0])
    session.close(export=False)
    with pytest.raises(RuntimeError):
        session.log_frame(obs(1), [0.0])
    assert (session.episode_frame_count, session.total_frame_count) == (1, 1)


def test_send_status_paths(backend, browser_peer, caplog):
    browser = browser_peer("erin")
    session = make(backend, user="erin")
    try:
        session.send_status("idle", {"bad": object()})  # no channel yet: dropped before any encoding
        assert session.connect(timeout=20) is True
        session.send_status("idle", {"bad": object()})  # loop thread: reported there, not raised
        session.send_status("idle", {"episode": 2, "completed": True})
        assert browser.wait_for_status("idle") == {"status": "idle", "episode": 2, "completed": True}
        assert any("Exception in callback" in m or "not JSON serializable" in m
                   for m in [r.getMessage() + str(r.exc_info) for r in caplog.records])
    finally:
        session.close(export=False)
    session.send_status("idle")  # after close: dropped, no error


def test_blocking_close_is_bounded_and_leaves_no_thread(backend):
    before = {t.ident for t in threading.enumerate()}
    session = make(backend)
    session.wait_for_command(timeout=0.01)
    started = time.monotonic()
    session.close()
    assert time.monotonic() - started < 62  # the close on the loop (60 s) and the join (2 s)
    left = [t for t in threading.enumerate() if t.ident not in before and t.is_alive()]
    assert not [t for t in left if not t.daemon]
    assert session._thread is None


def test_frames_that_did_not_reach_the_backend_are_counted_and_the_episode_end_warns(backend, monkeypatch, caplog):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = f"127.0.0.1:{s.getsockname()[1]}"
    caplog.set_level(logging.INFO)
    good = make(backend, user="dora")
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", dead)  # no Flight server there
    bad = make(backend, user="erin")
    try:
        for session in (good, bad):
            for i in range(3):
                session.log_frame(obs(i), [0.0], episode_end=(i == 2))
            assert session.end_episode() is True
        assert good.delivery_counts(0) == {"frames": 3, "delivered": 3, "not_delivered": 0, "pending": 0}
        assert bad.delivery_counts(0) == {"frames": 3, "delivered": 0, "not_delivered": 3, "pending": 0}
        bad.log_frame(obs(3), [0.0])
        counts = bad.delivery_counts()
        assert counts["frames"] == 4 and counts["delivered"] == 0
        assert counts["not_delivered"] + counts["pending"] == 4
    finally:
        good.close(export=False)
        bad.close(export=False)
    assert bad.delivery_counts() == {"frames": 4, "delivered": 0, "not_delivered": 4, "pending": 0}
    ends = [(r.levelno, r.getMessage()) for r in caplog.records if r.getMessage().startswith("Episode 0 ended")]
    assert ends == [(logging.INFO, "Episode 0 ended with 3 frames"),
                    (logging.WARNING, "Episode 0 ended with 3 frames (uploads: 0 delivered, 3 not delivered, "
                                      "0 pending)")]
