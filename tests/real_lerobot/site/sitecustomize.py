"""Start-up of the processes that the real-LeRobot tests run (put on PYTHONPATH by the tests,
never installed).

- Everything the command-line tests' start-up does (tests/cli/site/sitecustomize.py): outside
  hosts do not resolve, the update check asks the local index, WebRTC stays on loopback.
- Cameras. No video device exists on a test machine, so generated video files play the cameras:
  - LeRobot's OpenCVCamera opens a video file given as `index_or_path` as it would a camera. A
    file cannot be set to a frame size or rate, which the camera insists on: here it accepts the
    size and rate it already has (as a camera already in that mode does) and refuses others; its
    frames come at its own rate and it starts again at its end.
  - QUORLIX_TEST_VIDEO_NODES="0=/path/a.avi,2=/path/b.avi": the system lists the devices
    /dev/video0 and /dev/video2 (what the camera enumeration package reads from the system), and
    OpenCV's capture of index 0 or 2 plays that file as above.
"""

from __future__ import annotations

import os
import pathlib
import runpy
import stat
import threading
import time
import types

_cli_site = runpy.run_path(str(pathlib.Path(__file__).resolve().parents[2] / "cli" / "site" / "sitecustomize.py"))
_AFTER_IMPORT = _cli_site["_AFTER_IMPORT"]


def _video_nodes() -> dict[int, str]:
    nodes = {}
    for entry in filter(None, os.environ.get("QUORLIX_TEST_VIDEO_NODES", "").split(",")):
        index, _, path = entry.partition("=")
        nodes[int(index)] = path
    return nodes


def _is_file(source) -> bool:
    if isinstance(source, int):
        return False
    try:
        return stat.S_ISREG(os.stat(source).st_mode)
    except (OSError, TypeError, ValueError):
        return False


class FileCamera:
    """Plays a video file as a camera (see above), with the methods of cv2.VideoCapture that
    LeRobot's camera and quorlix use. It holds an OpenCV capture rather than deriving from one:
    OpenCV's capture class does not take subclasses safely."""

    def __init__(self, path, *backend):
        import cv2

        self._cv2 = cv2
        self._cap = _real_video_capture(cv2)(str(path))
        self._fps = self._cap.get(cv2.CAP_PROP_FPS) or 30.0
        self._t0 = None
        self._shown = -1
        self._lock = threading.Lock()

    def isOpened(self):  # noqa: N802 - OpenCV's name
        return self._cap.isOpened()

    def get(self, prop):
        return self._cap.get(prop)

    def set(self, prop, value):
        cv2 = self._cv2
        if prop in (cv2.CAP_PROP_FRAME_WIDTH, cv2.CAP_PROP_FRAME_HEIGHT, cv2.CAP_PROP_FPS):
            return abs(float(value) - self._cap.get(prop)) < 1e-3
        return self._cap.set(prop, value)

    def read(self, *args):
        with self._lock:
            now = time.monotonic()
            if self._t0 is None:
                self._t0 = now
            due = int((now - self._t0) * self._fps)
            if due <= self._shown:
                due = self._shown + 1
                time.sleep(max(0.0, self._t0 + due / self._fps - now))
            self._shown = due
            ok, frame = self._cap.read()
            if not ok:
                self._cap.set(self._cv2.CAP_PROP_POS_FRAMES, 0)
                ok, frame = self._cap.read()
            return ok, frame

    def release(self):
        self._cap.release()


def _real_video_capture(cv2):
    """OpenCV's capture class, also when cv2.VideoCapture was wrapped here."""
    return getattr(cv2.VideoCapture, "_cls", cv2.VideoCapture)


def _cameras_play_files(module):
    """LeRobot's OpenCV camera module: its cv2 makes FileCameras of video files."""
    import cv2

    proxy = types.ModuleType("cv2")
    proxy.__dict__.update({k: v for k, v in vars(cv2).items() if not k.startswith("__")})

    def video_capture(source, *args):
        return FileCamera(source, *args) if _is_file(source) else cv2.VideoCapture(source, *args)

    # isinstance(capture, cv2.VideoCapture) holds for OpenCV's captures and for FileCameras.
    proxy.VideoCapture = _Factory(video_capture, _real_video_capture(cv2))
    module.cv2 = proxy


class _Factory:
    """Callable like a class, and usable with isinstance as the class it stands for."""

    def __init__(self, make, cls):
        self._make, self._cls = make, cls

    def __call__(self, *args, **kwargs):
        return self._make(*args, **kwargs)

    def __instancecheck__(self, obj):
        return isinstance(obj, (self._cls, FileCamera))


def _video_nodes_play_files(nodes: dict[int, str]) -> None:
    """The system lists /dev/videoN for each configured index (the camera enumeration's Linux
    back end reads the listing through glob), and OpenCV's capture of that index plays its file."""
    import cv2
    import cv2_enumerate_cameras.linux_backend as linux_backend

    linux_backend.glob = types.SimpleNamespace(glob=lambda pattern: [f"/dev/video{i}" for i in nodes])
    real = cv2.VideoCapture

    def video_capture(source, *args):
        if isinstance(source, int) and source in nodes:
            return FileCamera(nodes[source])
        return real(source, *args)

    cv2.VideoCapture = _Factory(video_capture, real)


_AFTER_IMPORT["lerobot.cameras.opencv.camera_opencv"] = _cameras_play_files
if _video_nodes():
    _video_nodes_play_files(_video_nodes())
