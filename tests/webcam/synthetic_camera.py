"""Synthetic webcams: generated video files that OpenCV decodes, delivered at a camera's pace.

`PacedVideoCapture` stands in for `cv2.VideoCapture` of a device: frames become available at
the camera's rate, a read waits for the next one (a late read gets the frame due now at once),
and the video starts again at its end, so it never runs dry as a plain video file does.
`camera_module(devices)` is a stand-in for the `cv2` module as the webcam capture uses it, whose
`VideoCapture(index_or_path)` opens the file mapped to that device (or a device that fails to
open when none is mapped).
"""

from __future__ import annotations

import threading
import time
import types

import cv2


class PacedVideoCapture:
    def __init__(self, path, fps: float = 30.0):
        self.path = path
        self.fps = float(fps)
        self._cap = cv2.VideoCapture(str(path)) if path is not None else None
        self._t0: float | None = None
        self._shown = -1
        self._busy = threading.Lock()
        self.reads = 0
        self.released = False
        self.read_while_released = False  # a read came after release()
        self.released_while_reading = False  # release() came during a read
        self.settings: list[tuple[int, float]] = []
        self.stall: threading.Event | None = None  # when set to an unset Event, reads wait on it
        self.fail_reads = False  # reads report failure
        self.raise_on_read: BaseException | None = None

    def isOpened(self) -> bool:  # noqa: N802 - OpenCV's name
        return self._cap is not None and self._cap.isOpened() and not self.released

    def set(self, prop: int, value) -> bool:
        self.settings.append((prop, value))
        return True

    def read(self):
        with self._busy:
            if self.released:
                self.read_while_released = True
                return False, None
            if self.stall is not None:
                self.stall.wait()
            if self.raise_on_read is not None:
                raise self.raise_on_read
            if self.fail_reads:
                return False, None
            now = time.monotonic()
            if self._t0 is None:
                self._t0 = now
            due = int((now - self._t0) * self.fps)
            if due <= self._shown:
                due = self._shown + 1
                time.sleep(max(0.0, self._t0 + due / self.fps - now))
            self._shown = due
            ok, frame = self._cap.read()
            if not ok:
                self._cap.set(cv2.CAP_PROP_POS_FRAMES, 0)
                ok, frame = self._cap.read()
            self.reads += 1
            return ok, frame

    def release(self) -> None:
        if not self._busy.acquire(blocking=False):
            self.released_while_reading = True
            self._busy.acquire()
        try:
            self.released = True
            if self._cap is not None:
                self._cap.release()
        finally:
            self._busy.release()


def camera_module(devices: dict, fps: float = 30.0):
    """A `cv2` stand-in whose captures are `PacedVideoCapture`s of `devices[index_or_path]`.

    Every capture made is kept in `.opened` (in order), whether it opened or not.
    """
    module = types.SimpleNamespace(
        cvtColor=cv2.cvtColor,
        COLOR_BGR2RGB=cv2.COLOR_BGR2RGB,
        CAP_PROP_FRAME_WIDTH=cv2.CAP_PROP_FRAME_WIDTH,
        CAP_PROP_FRAME_HEIGHT=cv2.CAP_PROP_FRAME_HEIGHT,
        CAP_PROP_FPS=cv2.CAP_PROP_FPS,
        opened=[],
    )

    def video_capture(index_or_path):
        cap = PacedVideoCapture(devices.get(index_or_path), fps)
        module.opened.append(cap)
        return cap

    module.VideoCapture = video_capture
    return module
