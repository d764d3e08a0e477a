"""The streamer against a real WebRTC peer playing the browser, through the local backend's
signalling routes, over loopback."""

import asyncio
import json
import logging
import threading
import time

import numpy as np
import pytest

import quorlix.config as config
import quorlix.webrtc_streamer as ws
from quorlix.webrtc_streamer import WebRTCStreamer

KEYS = ["observation.images.cam_front", "observation.images.cam_side"]
TOLERANCE = 24  # per channel, for the video codec's losses


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def blocking(fn, *args, **kwargs):
    return await asyncio.to_thread(fn, *args, **kwargs)


async def until(test, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.02)


async def connected_streamer(backend, peer, keys, **kwargs):
    s = WebRTCStreamer(backend.http_url, **kwargs)
    started = time.monotonic()
    await s.connect(keys)
    await until(lambda: s.is_connected)
    await blocking(peer.wait_channel, 10)
    return s, time.monotonic() - started


def close_to(pixel, colour):
    return all(abs(int(p) - c) <= TOLERANCE for p, c in zip(pixel, colour))


def test_exchange_frames_commands_and_statuses(local_backend, browser_peer, monkeypatch, caplog):
    monkeypatch.setattr(config, "TURN_USERNAME", "turn-user-7f3a")
    monkeypatch.setattr(config, "TURN_CREDENTIAL", "turn-secret-91c2")
    peer = browser_peer("alice")
    received = []
    raw = []

    async def body():
        s, connect_time = await connected_streamer(local_backend, peer, KEYS, on_command=received.append,
                                                   user_id="alice")
        # The control channel speaks first, with the camera keys in track order.
        first = await blocking(peer.wait_for_message, timeout=5)
        assert first == {"type": "camera_names", "names": KEYS}
        peer.peer.channel.on("message", raw.append)

        # Black 640x480 until a frame is handed in, on both tracks.
        await blocking(peer.wait_for_frames, 3, tracks=2, timeout=10)
        tracks = peer.tracks
        assert [t.mid for t in tracks] == ["0", "1"]
        for t in tracks:
            assert t.last_frame.shape == (480, 640, 3) and t.last_frame.max() <= TOLERANCE

        image = np.zeros((240, 320, 3), np.uint8)
        image[:, :160] = (220, 40, 40)
        image[:, 160:] = (30, 200, 60)
        s.update_camera_frame(KEYS[0], image)
        await until(lambda: peer.tracks[0].last_frame.shape == (240, 320, 3))
        await asyncio.sleep(0.3)  # let the encoder settle on the new picture
        got = peer.tracks[0].last_frame
        assert close_to(got[120, 60], (220, 40, 40)) and close_to(got[120, 260], (30, 200, 60))
        assert peer.tracks[1].last_frame.shape == (480, 640, 3)  # the other track is still black

        # Commands, in order, with their values stored.
        commands = [
            {"command": "start", "repoId": "repo-1"},
            {"command": "select_cameras", "selected": [KEYS[1]]},
            {"command": "arrow", "direction": "up"},
            {"command": "arrow_release", "direction": "up"},
            {"command": "end_episode"},
            {"command": ""},
            {"command": "end", "datasetName": "my-dataset"},
        ]
        for c in commands:
            await blocking(peer.send, c)
        await blocking(peer.send_text, "not json")
        queued = [await s.wait_for_command(timeout=5) for _ in range(6)]
        assert queued == ["start", "select_cameras", {"command": "arrow", "direction": "up"},
                          {"command": "arrow_release", "direction": "up"}, "end_episode", "end"]
        assert await s.wait_for_command(timeout=0.3) is None
        assert (s.repo_id, s.selected_cameras, s.dataset_name) == ("repo-1", [KEYS[1]], "my-dataset")
        assert received == ["start", "select_cameras", "arrow", "arrow_release", "end_episode", "end"]

        # Statuses arrive as the exact JSON texts.
        count = len(peer.messages)
        s.send_status("waiting")
        s.send_status("camera_selection", {"cameras": KEYS, "selected": [KEYS[0]]})
        s.send_status("recording", {"episode": 1})
        s.send_status("idle", {"episode": 1, "completed": True})
        await blocking(peer.wait_for_status, "idle", after=count, timeout=5)
        assert raw == [
            '{"status": "waiting"}',
            '{"status": "camera_selection", "cameras": ["observation.images.cam_front", '
            '"observation.images.cam_side"], "selected": ["observation.images.cam_front"]}',
            '{"status": "recording", "episode": 1}',
            '{"status": "idle", "episode": 1, "completed": true}',
        ]

        for _ in range(2):
            await s.close()
            assert not s.is_connected and s.peer_connection is None and s.video_tracks == {}
        s.send_status("idle")  # after close: dropped silently
        return connect_time

    with caplog.at_level(logging.DEBUG):
        connect_time = run(body())
    print(f"loopback connect took {connect_time:.2f} s")
    messages = [r.getMessage() for r in caplog.records]
    assert "WebRTC: connected" in messages and "WebRTC control channel opened" in messages
    assert "Invalid control message: not json" in messages
    assert not any("turn-user-7f3a" in m or "turn-secret-91c2" in m for m in messages)
    offer = local_backend.requests("/webrtc/offer", "POST")[0].json
    assert offer["cameraNames"] == KEYS and offer["userId"] == "alice"


@pytest.mark.parametrize("style", ["sdpType", "empty-type", "none"])
def test_answer_type_fallbacks(local_backend, browser_peer, style):
    local_backend.answer_style = style
    peer = browser_peer("bob")

    async def body():
        s, _ = await connected_streamer(local_backend, peer, KEYS[:1], user_id="bob")
        await s.close()

    run(body())


def test_browser_closing_closes_the_streamer(local_backend, browser_peer, caplog):
    peer = browser_peer("carol")

    async def body():
        s, _ = await connected_streamer(local_backend, peer, KEYS[:1], user_id="carol")
        await blocking(peer.close)
        await until(lambda: s.peer_connection is None and s._session is None and s.video_tracks == {})
        assert not s.is_connected and not s._running and s._ice_poll_task is None
        await s.close()

    with caplog.at_level(logging.DEBUG):
        run(body())
    assert "WebRTC: closed" in caplog.messages


def test_silent_browser_fails_and_closes_the_streamer(local_backend, browser_peer, caplog):
    """A browser that stops answering is given up after three missed consent checks 2 s apart."""
    peer = browser_peer("dave")

    thaw = threading.Event()

    async def body():
        s, _ = await connected_streamer(local_backend, peer, KEYS[:1], user_id="dave")
        # The browser freezes without closing anything: its loop thread blocks until thawed.
        peer._loop.call_soon_threadsafe(thaw.wait, 30)
        started = time.monotonic()
        try:
            await until(lambda: s.peer_connection is None, timeout=20)
        finally:
            thaw.set()  # then the test's browser can be closed normally
        return time.monotonic() - started

    with caplog.at_level(logging.DEBUG):
        elapsed = run(body())
    # The library reports the expired consent as "failed" or, once the DTLS transport is gone, "closed".
    assert {"WebRTC: failed", "WebRTC: closed"} & set(caplog.messages)
    assert elapsed < 12  # the library's own defaults would take about 30 s


def test_ten_seconds_of_two_tracks(local_backend, browser_peer, caplog):
    """The browser receives both tracks at the track's 30 fps while a camera thread hands frames
    in, the channel stays open, and nothing is logged at error level."""
    peer = browser_peer("erin")

    async def body():
        s, _ = await connected_streamer(local_backend, peer, KEYS, user_id="erin")
        stop = threading.Event()

        def camera():
            n = 0
            while not stop.is_set():
                for i, key in enumerate(KEYS):
                    s.update_camera_frame(key, np.full((480, 640, 3), (n * 7 + i * 100) % 256, np.uint8))
                n += 1
                time.sleep(1 / 30)

        thread = threading.Thread(target=camera, daemon=True)
        thread.start()
        try:
            await blocking(peer.wait_for_frames, 1, tracks=2, timeout=10)
            before = [t.frames_received for t in peer.tracks]
            await asyncio.sleep(10)
            after = [t.frames_received for t in peer.tracks]
        finally:
            stop.set()
            thread.join(5)
        assert s.is_connected
        await blocking(peer.send, {"command": "end"})
        assert await s.wait_for_command(timeout=5) == "end"
        s.send_status("idle", {"episode": 1, "completed": True})
        assert await blocking(peer.wait_for_status, "idle", timeout=5) == {"status": "idle", "episode": 1, "completed": True}
        await s.close()
        return [a - b for a, b in zip(after, before)]

    with caplog.at_level(logging.WARNING):
        frames = run(body())
    assert all(270 <= n <= 310 for n in frames), frames
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
