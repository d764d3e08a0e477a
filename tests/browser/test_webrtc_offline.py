"""The streamer and its video tracks without a network: frames, construction, the peer connection
set-up, the control-channel handlers, statuses, the command queue and shutting down."""

import asyncio
import json
import logging
import time

import numpy as np
import pytest

import quorlix.config as config
import quorlix.webrtc_streamer as ws
from quorlix.webrtc_streamer import CameraVideoTrack, WebRTCStreamer


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class RecordingChannel:
    """Stands in for an open data channel where only the sent texts matter."""

    def __init__(self, state="open"):
        self.readyState = state
        self.sent = []

    def send(self, text):
        self.sent.append(text)


# -- video track -----------------------------------------------------------------------------


def planes(frame):
    """The Y, U and V planes of a yuv420p frame as arrays, without the rows' padding."""
    return [np.frombuffer(memoryview(p), np.uint8).reshape(p.height, p.line_size)[:, : p.width] for p in frame.planes]


def test_track_sends_black_then_latest_frame():
    async def body():
        track = CameraVideoTrack(camera_name="observation.images.cam_front")
        assert (track.camera_name, track.latest_frame, track.kind) == ("observation.images.cam_front", None, "video")
        first = await track.recv()
        # The frames go out in the VP8 encoder's own pixel format; black is Y 16, U and V 128.
        assert (first.width, first.height, first.format.name, first.pts) == (640, 480, "yuv420p", 0)
        y, u, v = planes(first)
        assert (y == 16).all() and (u == 128).all() and (v == 128).all()
        assert not first.to_ndarray(format="rgb24").any()

        a = np.full((120, 160, 3), 7, np.uint8)
        b = np.zeros((120, 160, 3), np.uint8)
        b[..., 0] = 255
        track.update_frame(a)
        assert track.latest_frame is a  # the caller's array itself, not a copy
        track.update_frame(b)  # replaced before the next tick: only b is sent
        frames = [await track.recv() for _ in range(2)]
        for frame in frames:
            assert (frame.width, frame.height, frame.format.name) == (160, 120, "yuv420p")
            assert np.abs(frame.to_ndarray(format="rgb24").astype(int) - b).max() <= 3
        assert [f.pts for f in frames] == [3000, 6000]  # the base track's 30 fps clock
        assert str(frames[0].time_base) == "1/90000"
        track.stop()

    run(body())


def test_track_frames_keep_size_and_colours():
    """Whatever the image's size and memory layout, the browser gets the same picture: the frame
    has the image's size, and converted back to RGB each colour patch is within a few levels of the
    original (BT.601, limited range, as the video library converts)."""
    colours = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 255, 0), (0, 0, 255), (200, 120, 40), (30, 90, 160)]
    picture = np.zeros((96, 8 * len(colours), 3), np.uint8)
    for i, colour in enumerate(colours):
        picture[:, 8 * i : 8 * i + 8] = colour
    wide = np.zeros((96, 2 * picture.shape[1], 3), np.uint8)
    wide[:, ::2] = picture
    cases = {
        "contiguous": picture,
        "every other column of a wider image": wide[:, ::2],
        "column-major": np.asfortranarray(picture),
        "BGR view reversed to RGB": np.ascontiguousarray(picture[..., ::-1])[..., ::-1],
        "odd size": picture[:95, :55],
        "one pixel": picture[:1, 8:9],
    }

    async def body():
        track = CameraVideoTrack()
        for name, image in cases.items():
            track.update_frame(image)
            frame = await track.recv()
            assert (frame.height, frame.width, frame.format.name) == (*image.shape[:2], "yuv420p"), name
            back = frame.to_ndarray(format="rgb24").astype(int)
            # Inside each patch (away from the chroma blocks that straddle two colours).
            for i in range(len(colours)):
                x0, x1 = 8 * i + 2, min(8 * i + 6, image.shape[1])
                if x0 >= x1:
                    continue
                error = np.abs(back[:, x0:x1] - np.asarray(image)[:, x0:x1].astype(int)).max()
                assert error <= 4, (name, colours[i], error)
        track.stop()

    run(body())


def test_track_defaults_and_odd_image():
    track = CameraVideoTrack()
    assert track.camera_name == "cam_"
    for image in (np.zeros((4, 4), np.float32), np.zeros((4, 4, 3), np.float32), np.zeros((4, 4, 4), np.uint8),
                  np.zeros((0, 4, 3), np.uint8), [[1, 2, 3]]):
        track.update_frame(image)  # no check on hand-over ...
        with pytest.raises(ValueError, match="A camera frame must be an 8-bit RGB image"):
            run(track.recv())  # ... the conversion fails in recv


# -- construction ----------------------------------------------------------------------------


def test_construction_attributes_and_sign_in(monkeypatch, caplog):
    calls = []

    def fake_sign_in(**kwargs):
        calls.append(kwargs)
        return "default"

    monkeypatch.setattr(ws, "authenticate_with_browser", fake_sign_in)
    # The backend is asked once whether it can be reached, before the sign-in.
    monkeypatch.setattr(ws, "_check_backend_reachable", lambda url: calls.append(url))
    monkeypatch.setattr(config, "PLESSA_URL", "http://front.example")
    callback = print
    with caplog.at_level(logging.DEBUG):
        s = WebRTCStreamer("http://signal.example/", on_command=callback)
    assert calls == ["http://signal.example/", {"frontend_url": "http://front.example", "callback_port": 8765}]
    assert "Authenticating with plessa..." in caplog.messages
    assert list(vars(s)) == [
        "user_id", "signaling_url", "peer_connection", "video_tracks", "_running", "_session",
        "_ice_poll_task", "_control_channel", "_on_command", "_command_queue", "_dataset_name",
        "_repo_id", "_selected_cameras",
    ]
    assert s.user_id == "default" and s.signaling_url == "http://signal.example/"
    assert s._on_command is print and isinstance(s._command_queue, asyncio.Queue)
    assert s._command_queue.maxsize == 0
    assert (s.repo_id, s.dataset_name, s.selected_cameras, s.is_connected) == (None, None, [], False)

    calls.clear()
    assert WebRTCStreamer("http://x", user_id="").user_id == ""  # an empty id is kept: no sign-in
    assert calls == []


# -- peer connection ---------------------------------------------------------------------------


def test_create_peer_connection(monkeypatch):
    monkeypatch.setattr(config, "TURN_USERNAME", "turn-user")
    monkeypatch.setattr(config, "TURN_CREDENTIAL", "turn-secret")
    keys = ["observation.images.cam_b", "observation.images.cam_a"]

    async def body():
        s = WebRTCStreamer("http://x", user_id="u")
        tracks = s.video_tracks
        await s.create_peer_connection(keys)
        pc = s.peer_connection
        servers = pc._RTCPeerConnection__configuration.iceServers
        host = ws.STUN_HOST  # made unresolvable by the loopback_ice fixture
        assert [(x.urls, x.username, x.credential) for x in servers] == [
            ([f"stun:{host}:19302"], None, None),
            ([f"turn:{host}:80", f"turn:{host}:80?transport=tcp", f"turn:{host}:443",
              f"turns:{host}:443?transport=tcp"], "turn-user", "turn-secret"),
        ]
        assert list(s.video_tracks) == keys
        assert [t.kind for t in pc.getTransceivers()] == ["video", "video"]
        assert [t.sender.track for t in pc.getTransceivers()] == [s.video_tracks[k] for k in keys]
        assert all(s.video_tracks[k].camera_name == k for k in keys)
        channel = s._control_channel
        assert (channel.label, channel.ordered, channel.readyState) == ("control", True, "connecting")
        assert not s.is_connected

        frame = np.ones((2, 2, 3), np.uint8)
        s.update_camera_frame(keys[0], frame)
        s.update_camera_frame("observation.images.other", frame)  # no track: ignored
        assert s.video_tracks[keys[0]].latest_frame is frame

        await s.close()
        assert s.peer_connection is None and s._session is None and s._ice_poll_task is None
        assert s.video_tracks == {} and s.video_tracks is tracks  # emptied in place
        assert s._control_channel is channel and not s.is_connected
        s.update_camera_frame(keys[0], frame)  # after close: ignored
        await s.close()

        # No camera: the channel alone; unset TURN credentials stay None in the relay entry.
        monkeypatch.setattr(config, "TURN_USERNAME", None)
        monkeypatch.setattr(config, "TURN_CREDENTIAL", None)
        s2 = WebRTCStreamer("http://x", user_id="u")
        await s2.create_peer_connection([])
        assert s2.peer_connection.getTransceivers() == [] and s2.video_tracks == {}
        servers = s2.peer_connection._RTCPeerConnection__configuration.iceServers
        assert (servers[1].username, servers[1].credential) == (None, None)
        await s2.close()

    run(body())


def test_close_before_anything_and_slow_peer_close():
    class SlowPeer:
        connectionState = "connected"

        async def close(self):
            await asyncio.sleep(30)

    class FailingSession:
        async def close(self):
            raise RuntimeError("boom")

    async def body():
        s = WebRTCStreamer("http://x", user_id="u")
        s.update_camera_frame("observation.images.cam_a", np.zeros((1, 1, 3), np.uint8))
        for _ in range(2):
            await s.close()
            assert (s._running, s.peer_connection, s._session, s.video_tracks) == (False, None, None, {})

        s.peer_connection = SlowPeer()
        s._session = FailingSession()
        s._running = True
        started = time.monotonic()
        await s.close()
        assert 1.9 < time.monotonic() - started < 5
        assert (s._running, s.peer_connection, s._session) == (False, None, None)

    run(body())


def test_is_connected_needs_both_peer_and_channel():
    class Peer:
        connectionState = "connected"

    s = WebRTCStreamer("http://x", user_id="u")
    s.peer_connection = Peer()
    assert not s.is_connected  # no channel
    s._control_channel = RecordingChannel(state="connecting")
    assert not s.is_connected
    s._control_channel.readyState = "open"
    assert s.is_connected
    s.peer_connection.connectionState = "disconnected"
    assert not s.is_connected


# -- control channel -------------------------------------------------------------------------


def drain(queue):
    items = []
    while not queue.empty():
        items.append(queue.get_nowait())
    return items


def test_control_messages(caplog):
    """Messages emitted on the real "control" channel object, one after another."""
    received = []

    def on_command(command):
        received.append(command)
        if command == "end_episode":
            raise ValueError("callback failed")

    async def body():
        s = WebRTCStreamer("http://x", on_command=on_command, user_id="u")
        s._repo_id = "session-repo"
        await s.create_peer_connection(["observation.images.cam_a"])
        channel = s._control_channel
        cases = [
            ('{"command": "start"}', "start"),  # no repoId: the session's own id stays
            ('{"command": "start", "repoId": "abc"}', "start"),
            ('{"command": "select_cameras"}', "select_cameras"),
            ('{"command": "select_cameras", "selected": ["observation.images.cam_a"]}', "select_cameras"),
            ('{"command": "end_episode", "datasetName": "ignored", "repoId": "ignored"}', "end_episode"),
            ('{"command": "arrow", "direction": "up"}', {"command": "arrow", "direction": "up"}),
            ('{"command": "arrow_release", "direction": "up"}', {"command": "arrow_release", "direction": "up"}),
            (b'{"command": "retry_episode"}', "retry_episode"),  # binary holding JSON text
            ('{"command": "dance"}', "dance"),
            ('{"command": "end", "datasetName": null}', "end"),
            ('{"command": "end", "datasetName": "my-set"}', "end"),
            ('{"command": ""}', None), ('{"command": null}', None), ("{}", None), ('{"command": 0}', None),
            ("not json", None), ("[1, 2]", None), ('"start"', None), ("null", None),
            (b"\xff\xfe\x00garbage", None),
        ]
        log = []
        for message, expected in cases:
            caplog.clear()
            channel.emit("message", message)
            queued = drain(s._command_queue)
            assert queued == ([] if expected is None else [expected]), message
            log.append((message, [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]))
            if message == '{"command": "start", "repoId": "abc"}':
                assert s.repo_id == "abc"  # stored before the command is queued
        return s, log

    with caplog.at_level(logging.DEBUG):
        s, log = run(body())
    assert (s.repo_id, s.selected_cameras, s.dataset_name) == ("abc", ["observation.images.cam_a"], "my-set")
    assert received == ["start", "start", "select_cameras", "select_cameras", "end_episode", "arrow",
                        "arrow_release", "retry_episode", "dance", "end", "end"]
    logs = dict((repr(m), l) for m, l in log)
    assert logs[repr('{"command": "start", "repoId": "abc"}')] == [
        ("DEBUG", "WebRTC control: received command 'start'"), ("DEBUG", "Repo ID set to: abc")]
    assert logs[repr('{"command": "select_cameras", "selected": ["observation.images.cam_a"]}')] == [
        ("DEBUG", "WebRTC control: received command 'select_cameras'"),
        ("DEBUG", "Selected cameras set to: ['observation.images.cam_a']")]
    assert logs[repr('{"command": "end", "datasetName": null}')][1] == ("DEBUG", "Dataset name set to: None")
    assert logs[repr('{"command": "end_episode", "datasetName": "ignored", "repoId": "ignored"}')] == [
        ("DEBUG", "WebRTC control: received command 'end_episode'"),
        ("WARNING", "Control command callback failed: callback failed")]
    for quiet in ('{"command": ""}', '{"command": null}', "{}"):
        assert logs[repr(quiet)] == []
    assert logs[repr("not json")] == [("WARNING", "Invalid control message: not json")]
    for odd in ("[1, 2]", '"start"', "null"):
        assert logs[repr(odd)] == [("WARNING", "Invalid control message: " + odd)]
    assert logs[repr(b"\xff\xfe\x00garbage")][0][0] == "WARNING"


def test_open_handler_sends_camera_names_once_per_channel(caplog):
    async def body(keys):
        s = WebRTCStreamer("http://x", user_id="u")
        await s.create_peer_connection(keys)
        real = s._control_channel
        s._control_channel = RecordingChannel()
        with caplog.at_level(logging.DEBUG):
            real.emit("open")
        await s.close()
        return s._control_channel.sent

    keys = ["observation.images.cam_ü", "observation.images.cam_0"]
    assert run(body(keys)) == ['{"type": "camera_names", "names": ["observation.images.cam_\\u00fc", "observation.images.cam_0"]}']
    assert "WebRTC control channel opened" in caplog.messages
    caplog.clear()
    assert run(body([])) == []
    assert "WebRTC control channel opened" in caplog.messages


def test_send_status_texts():
    s = WebRTCStreamer("http://x", user_id="u")
    s.send_status("waiting")  # no channel: dropped without error
    s._control_channel = RecordingChannel(state="connecting")
    s.send_status("waiting")
    assert s._control_channel.sent == []

    s._control_channel = channel = RecordingChannel()
    s.send_status("idle", {"episode": 2, "completed": True})
    s.send_status("waiting", None)
    s.send_status("waiting", {})
    s.send_status("recording", {"retried": True})
    s.send_status("camera_selection", {"cameras": ["a", "b"], "selected": []})
    s.send_status("recording", {"status": "overridden", "episode": 1})
    s.send_status("idle", {"note": "café"})
    assert channel.sent == [
        '{"status": "idle", "episode": 2, "completed": true}',
        '{"status": "waiting"}',
        '{"status": "waiting"}',
        '{"status": "recording", "retried": true}',
        '{"status": "camera_selection", "cameras": ["a", "b"], "selected": []}',
        '{"status": "overridden", "episode": 1}',
        '{"status": "idle", "note": "caf\\u00e9"}',
    ]
    with pytest.raises(TypeError):
        s.send_status("idle", {"bad": object()})
    assert len(channel.sent) == 7


def test_wait_for_command():
    async def body():
        s = WebRTCStreamer("http://x", user_id="u")
        started = time.monotonic()
        assert await s.wait_for_command(timeout=0.5) is None
        assert 0.45 < time.monotonic() - started < 2
        assert await s.wait_for_command(timeout=0.001) is None

        loop = asyncio.get_running_loop()
        loop.call_later(0.2, s._command_queue.put_nowait, "late")
        assert await s.wait_for_command(timeout=0.01) is None  # times out; "late" is not lost
        assert await s.wait_for_command() == "late"  # no time-out: waits for it

        for c in ("start", "end_episode", "end"):
            s._command_queue.put_nowait(c)
        assert [await s.wait_for_command(timeout=0.01) for _ in range(4)] == ["start", "end_episode", "end", None]

    run(body())
