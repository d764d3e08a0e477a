"""Start-up of the `quorlix webcam` processes of the webcam tests.

Put on PYTHONPATH by the tests of `quorlix webcam` as a process (tests/e2e/test_webcam_*.py), never installed. It first does what the
command-line tests' start-up does (tests/cli/site: loopback only, the local package index, WebRTC on
loopback), then, with QUORLIX_TEST_CAMERAS set, shows the process cameras that are named pipes
(tests/webcam/fifo_camera.py):

- QUORLIX_TEST_CAMERAS: JSON mapping camera index (as text) -> base path of the camera's pipes;
  the camera listing gives these indices, and OpenCV's VideoCapture(index) opens the camera's
  next pipe ("<base>.<n>.y4m" for the n-th opening in this process) with the real OpenCV (its
  reads are OpenCV's own, so a stalled pipe stalls a read inside OpenCV);
- QUORLIX_TEST_CAMERA_LOG: a file that gets one line per opening ("open N") and release
  ("release N") of those cameras;
- QUORLIX_TEST_CAMERA_FAULT: a path; while a file exists there, reads of those cameras raise
  RuntimeError with the file's content as message (a camera unplugged mid-read).
"""

import json
import os
import runpy
from pathlib import Path

runpy.run_path(str(Path(__file__).parents[2] / "cli" / "site" / "sitecustomize.py"))

_CAMERAS = {int(k): v for k, v in json.loads(os.environ.get("QUORLIX_TEST_CAMERAS", "{}")).items()}


def _note(text):
    log = os.environ.get("QUORLIX_TEST_CAMERA_LOG")
    if log:
        with open(log, "a") as out:
            out.write(text + "\n")


def _install():
    import cv2
    import cv2_enumerate_cameras

    real_capture = cv2.VideoCapture
    fault = os.environ.get("QUORLIX_TEST_CAMERA_FAULT")
    openings = {}

    class PipeCamera:
        """cv2.VideoCapture of a pipe named by its camera index; every call is OpenCV's."""

        def __init__(self, index):
            self.index = index
            n = openings[index] = openings.get(index, -1) + 1
            path = f"{_CAMERAS[index]}.{n}.y4m"
            try:
                os.mkfifo(path)
            except FileExistsError:
                pass
            self._cap = real_capture(path)
            _note(f"open {index}")

        def read(self):
            if fault and os.path.exists(fault):
                raise RuntimeError(Path(fault).read_text())
            return self._cap.read()

        def release(self):
            self._cap.release()
            _note(f"release {self.index}")

        def __getattr__(self, name):
            return getattr(self._cap, name)

    def video_capture(index_or_path, *args):
        if isinstance(index_or_path, int) and index_or_path in _CAMERAS:
            return PipeCamera(index_or_path)
        return real_capture(index_or_path, *args)

    def enumerate_cameras(backend=0):
        return [
            cv2_enumerate_cameras.CameraInfo(index=i, name=f"pipe camera {i}", path=p, vid=None, pid=None,
                                             backend=backend)
            for i, p in sorted(_CAMERAS.items())
        ]

    cv2.VideoCapture = video_capture
    cv2_enumerate_cameras.enumerate_cameras = enumerate_cameras


if _CAMERAS:
    _install()
