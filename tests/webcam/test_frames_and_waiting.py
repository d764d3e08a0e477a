"""Reading the webcams and waiting for a browser command: real OpenCV captures of generated videos,
a session stand-in that records what reaches the previews and plays a queue of commands."""

import asyncio
import threading

import cv2
import numpy as np
import pytest

import quorlix.webcam as webcam

KEY0, KEY1 = "observation.images.cam_cam_0", "observation.images.cam_cam_1"


class Session:
    """What the frame reading and the wait use of TavemoSession: previews and the command poll."""

    def __init__(self, commands=()):
        self.commands = list(commands)
        self.previews = []  # (key, frame, thread id)
        self.polls = []

    def update_frame(self, key, frame):
        self.previews.append((key, frame, threading.get_ident()))

    async def _next(self, timeout):
        await asyncio.sleep(0)
        return self.commands.pop(0) if self.commands else None

    def wait_for_command(self, timeout=1.0, blocking=True):
        assert blocking is False
        self.polls.append(timeout)
        return self._next(timeout)


@pytest.fixture
def caps(videos):
    opened = {"cam_0": cv2.VideoCapture(str(videos[0])), "cam_1": cv2.VideoCapture(str(videos[1]))}
    yield opened
    for cap in opened.values():
        cap.release()


@pytest.mark.parametrize("name, key", [("front", "observation.images.cam_front"),
                                       ("cam_0", "observation.images.cam_cam_0"),
                                       (3, "observation.images.cam_3")])
def test_cam_key(name, key):
    assert webcam._cam_key(name) == key


@pytest.mark.parametrize("selected, keys", [(None, [KEY0, KEY1]), ([], [KEY0, KEY1]), ([KEY1], [KEY1]),
                                            (["observation.images.cam_other"], [])])
def test_read_frames_converts_previews_and_selects(caps, selected, keys):
    session = Session()
    frames = webcam._read_frames(caps, session, selected=selected)
    assert list(frames) == keys
    # Each returned frame is the RGB conversion, and that same array is what the preview got.
    assert [(k, id(f)) for k, f, _ in session.previews] == [(k, id(frames[k])) for k in keys]
    for key, frame in frames.items():
        assert frame.dtype == np.uint8 and frame.shape == ((240, 320, 3) if key == KEY0 else (120, 160, 3))
        # The test pattern's red channel is a constant 96 (stored third in OpenCV's BGR order).
        assert abs(float(frame[..., 0].mean()) - 96) < 12
    # Every camera was read, selected or not: both advanced by one frame.
    assert [int(c.get(cv2.CAP_PROP_POS_FRAMES)) for c in caps.values()] == [1, 1]


def test_failed_read_is_skipped(caps):
    caps["cam_0"].release()  # reads of a released capture report failure
    session = Session()
    assert list(webcam._read_frames(caps, session)) == [KEY1]
    assert [k for k, *_ in session.previews] == [KEY1]
    assert webcam._read_frames({}, session) == {}


def test_wait_for_returns_the_target_or_end_and_previews_meanwhile(caps):
    session = Session([None, "start", {"command": "arrow"}, "select_cameras"])
    got = asyncio.run(webcam._wait_for(session, caps, "select_cameras"))
    assert got == "select_cameras"
    # three misses (a time-out, another command, a mapping), each followed by one read of each camera
    assert [k for k, *_ in session.previews] == [KEY0, KEY1] * 3
    assert set(session.polls) == {0.01}

    session = Session(["end_episode", "end", "start"])
    assert asyncio.run(webcam._wait_for(session, caps, "start", selected=[KEY0])) == "end"
    assert [k for k, *_ in session.previews] == [KEY0]
    assert session.commands == ["start"]


def test_a_stalled_camera_leaves_the_event_loop_running(videos):
    """While a read waits on a camera, the loop (which also carries the WebRTC link) keeps
    running its other tasks; the read itself runs on another thread."""
    from synthetic_camera import PacedVideoCapture

    cam = PacedVideoCapture(videos[0])
    cam.stall = threading.Event()
    session = Session([None, None, "start"])

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.001)

        tick_task = asyncio.create_task(ticker())
        wait = asyncio.create_task(webcam._wait_for(session, {"cam_0": cam}, "start"))
        while cam.reads == 0 and ticks < 50:  # the first read is stuck on the camera...
            await asyncio.sleep(0.001)
        assert cam.reads == 0 and not wait.done()  # ...while the loop went on ticking
        cam.stall.set()
        result = await asyncio.wait_for(wait, 10)
        tick_task.cancel()
        return result

    try:
        assert asyncio.run(main()) == "start"
    finally:
        cam.stall.set()
        cam.release()
    assert cam.reads == 2
    assert {t for *_, t in session.previews} != {threading.get_ident()}


def test_module_surface():
    import quorlix.config
    import quorlix.serve_runtime as serve_runtime

    assert webcam.__doc__ == "Webcam-only capture mode (no robot required)."
    assert webcam.NUM_JOINTS == 6
    assert webcam.ZERO_STATE.dtype == np.float32 and webcam.ZERO_STATE.tolist() == [0.0] * 6
    assert webcam.ZERO_ACTION == [0.0] * 6 and all(type(v) is float for v in webcam.ZERO_ACTION)
    assert webcam.webcam_capture.__doc__.startswith("Capture from webcams without a robot.")
    assert "Camera configs from detect_camera_configs()." in webcam.webcam_capture.__doc__
    assert "Pre-selected camera keys (from saved setup)." in webcam.webcam_capture.__doc__
    assert serve_runtime.__doc__ == "Runtime orchestration for `quorlix serve` using hosted backend."
    assert serve_runtime.run_hosted_serve.__doc__ == (
        "Run always-on serve mode against hosted backend with reconnectable sessions.")
    assert serve_runtime.quorlix_config is quorlix.config
