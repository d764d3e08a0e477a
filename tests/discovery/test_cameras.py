"""Camera probing and the camera table, through the camera enumeration package with only what
the operating system lists replaced (the /dev/video* nodes) and the OpenCV capture patched (and
once with a real capture of a generated video)."""

import sys
from types import SimpleNamespace

import cv2
import cv2_enumerate_cameras
import cv2_enumerate_cameras.linux_backend as linux_backend
import pytest

import quorlix.cameras as cameras
import quorlix.ports as ports


class FakeCapture:
    """A camera by index: (opens, delivers a frame, width, height, fps); records releases."""

    devices = {}
    released = []
    open_now = 0

    def __init__(self, index):
        assert FakeCapture.open_now == 0, "probing opened a camera before releasing the previous one"
        FakeCapture.open_now += 1
        self.index = index
        self.opens, self.delivers, *self.props = self.devices.get(index, (False, False, 0, 0, 0))

    def isOpened(self):
        return self.opens

    def read(self):
        return self.delivers, None

    def get(self, prop):
        return {cv2.CAP_PROP_FRAME_WIDTH: self.props[0], cv2.CAP_PROP_FRAME_HEIGHT: self.props[1],
                cv2.CAP_PROP_FPS: self.props[2]}[prop]

    def release(self):
        FakeCapture.open_now -= 1
        self.released.append(self.index)


def video_nodes(monkeypatch, indices):
    """The system lists these /dev/videoN nodes (in this order); the enumeration package does the
    rest itself (a node it cannot query counts as a capture device)."""
    nodes = [f"/dev/video{i}" for i in indices]
    monkeypatch.setattr(linux_backend, "glob", SimpleNamespace(glob=lambda pattern: list(nodes)))


@pytest.fixture
def cams(monkeypatch, console):
    """`cams({index: (opens, delivers, w, h, fps)}, order=[...])`: the listed camera devices.

    Returns the list of back ends the enumeration was asked for."""
    backends = []
    enumerate_cameras = cv2_enumerate_cameras.enumerate_cameras

    def recording(backend):
        backends.append(backend)
        return enumerate_cameras(backend)

    def use(devices, order=None):
        FakeCapture.devices, FakeCapture.released, FakeCapture.open_now = devices, [], 0
        video_nodes(monkeypatch, list(devices) if order is None else order)
        monkeypatch.setattr(cv2, "VideoCapture", FakeCapture)
        monkeypatch.setattr(cv2_enumerate_cameras, "enumerate_cameras", recording)
        return backends

    return use


@pytest.fixture
def cam_console(printed_on):
    return printed_on(cameras)


def test_no_camera(cams, cam_console):
    cams({})
    assert ports.detect_cameras() == []
    assert cameras.detect_camera_configs() is None
    assert cam_console == []


def test_several_cameras_in_index_order(cams, cam_console, console):
    backends = cams({2: (True, True, 1280.0, 720.0, 60.0), 0: (True, True, 640.0, 480.0, 29.97),
                     1: (True, False, 320.0, 240.0, 30.0), 3: (False, False, 0, 0, 0)}, order=[2, 3, 0, 1])
    assert ports.detect_cameras() == [(0, 640, 480, 29), (2, 1280, 720, 60)]
    assert backends == [cv2.CAP_V4L2]
    assert sorted(FakeCapture.released) == [0, 1, 2, 3]  # also the one without a frame and the closed one
    table = cameras.detect_camera_configs()
    assert table == {"cam_0": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 29},
                     "cam_1": {"type": "opencv", "index_or_path": 2, "width": 1280, "height": 720, "fps": 60}}
    assert [list(c) for c in table.values()] == [["type", "index_or_path", "width", "height", "fps"]] * 2
    assert cam_console == ["[green]Detected 2 camera(s):[/green] idx=0 (640x480), idx=2 (1280x720)"]
    assert console.printed == []  # the spinner is transient; nothing else is printed while probing


def test_one_camera_is_front_whatever_its_index(cams, cam_console):
    cams({2: (True, True, 640.0, 480.0, 30.0), 0: (False, False, 0, 0, 0)})
    assert cameras.detect_camera_configs() == {
        "front": {"type": "opencv", "index_or_path": 2, "width": 640, "height": 480, "fps": 30}}
    assert cam_console == ["[green]Detected 1 camera(s):[/green] idx=2 (640x480)"]


@pytest.mark.parametrize("reported,fps", [(0.0, 30), (5.0, 10), (29.97, 29), (60.0, 60), (-1.0, 10)])
def test_reported_rates(cams, reported, fps):
    cams({0: (True, True, 0.0, 0.0, reported)})
    assert ports.detect_cameras() == [(0, 0, 0, fps)]


@pytest.mark.parametrize("system,backend", [("Windows", "CAP_DSHOW"), ("Darwin", "CAP_AVFOUNDATION")])
def test_back_end_by_system(cams, monkeypatch, system, backend):
    """The back end of each system is asked for; the enumeration package, which lists for this
    machine's system only, refuses the others (NotImplementedError): no camera is found."""
    backends = cams({0: (True, True, 640.0, 480.0, 30.0)})
    monkeypatch.setattr("platform.system", lambda: system)
    assert ports.detect_cameras() == []
    assert cameras.detect_camera_configs() is None
    assert backends == [getattr(cv2, backend)] * 2


def test_unsupported_system(cams, monkeypatch):
    cams({0: (True, True, 640.0, 480.0, 30.0)})
    monkeypatch.setattr("platform.system", lambda: "Haiku")
    with pytest.raises(ValueError, match="^Unsupported system: Haiku$"):
        cameras.detect_camera_configs()


@pytest.mark.parametrize("missing", ["cv2", "cv2_enumerate_cameras"])
def test_without_opencv_or_enumeration(monkeypatch, console, cam_console, missing):
    monkeypatch.setitem(sys.modules, missing, None)  # importing it now fails
    assert ports.detect_cameras() == []
    assert cameras.detect_camera_configs() is None
    assert cam_console == [] and console.output == ""  # not even the spinner


def test_probe_of_a_real_capture(monkeypatch, console, tmp_path):
    """OpenCV opens a generated video as it would a camera; the probe reads its real properties."""
    from servo_sim import write_synthetic_video

    video = str(write_synthetic_video(tmp_path / "cam.avi", width=320, height=240, fps=15, seconds=0.2))
    video_nodes(monkeypatch, [4])
    opened = []
    capture = cv2.VideoCapture
    monkeypatch.setattr(cv2, "VideoCapture", lambda index: opened.append(index) or capture(video))
    assert ports.detect_cameras() == [(4, 320, 240, 15)]
    assert opened == [4]
