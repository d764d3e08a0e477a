"""A camera read through OpenCV's VideoCapture, delivering RGB frames."""

from __future__ import annotations

import logging
import stat
import threading
import time
from pathlib import Path

import cv2
import numpy as np

from lerobot.utils.errors import DeviceNotConnectedError

from ..camera import Camera
from .configuration_opencv import OpenCVCameraConfig

logger = logging.getLogger(__name__)


def _is_video_file(source: int | str | Path) -> bool:
    if isinstance(source, int):
        return False
    try:
        return stat.S_ISREG(Path(source).stat().st_mode)
    except OSError:
        return False


class OpenCVCamera(Camera):
    """A capture device by index or path, or a video file played at the configured rate.

    `connect` opens the source, applies the requested size and rate and checks that a frame
    comes; a background thread then keeps the latest frame for `async_read`. A video file is
    paced at the configured rate (or its own) and starts again at its end, so that it stands in
    for a live camera.
    """

    def __init__(self, config: OpenCVCameraConfig):
        super().__init__(config)
        self.index_or_path = config.index_or_path
        self._source = str(config.index_or_path) if isinstance(config.index_or_path, Path) else config.index_or_path
        self._is_file = _is_video_file(config.index_or_path)
        self._capture: cv2.VideoCapture | None = None
        self._capture_lock = threading.Lock()
        self._latest: np.ndarray | None = None
        self._latest_cond = threading.Condition()
        self._reader: threading.Thread | None = None
        self._stop = threading.Event()
        self._reader_error: BaseException | None = None

    def __repr__(self) -> str:
        return f"OpenCVCamera({self.index_or_path!r})"

    @property
    def is_connected(self) -> bool:
        return self._capture is not None

    def connect(self) -> None:
        self._require_not_connected()
        if self._is_file is False and isinstance(self._source, str) and not Path(self._source).exists():
            raise ConnectionError(f"failed to open {self}: {self._source} does not exist")
        capture = cv2.VideoCapture(self._source)
        if not capture.isOpened():
            capture.release()
            raise ConnectionError(f"failed to open {self}")
        try:
            self._configure(capture)
            ok, frame = capture.read()
            if not ok or frame is None:
                raise ConnectionError(f"{self} opened but delivered no frame")
            self._check_size(frame)
        except BaseException:
            capture.release()
            raise
        self._capture = capture
        self._latest = self._to_rgb(frame)
        self._reader_error = None
        self._stop.clear()
        self._reader = threading.Thread(target=self._read_loop, name=f"camera {self.index_or_path}", daemon=True)
        self._reader.start()
        logger.debug("%s connected (%dx%d @ %s fps)", self, self.width, self.height, self.fps)

    def _configure(self, capture: cv2.VideoCapture) -> None:
        if not self._is_file:
            if self.width is not None:
                capture.set(cv2.CAP_PROP_FRAME_WIDTH, self.width)
            if self.height is not None:
                capture.set(cv2.CAP_PROP_FRAME_HEIGHT, self.height)
            if self.fps is not None:
                capture.set(cv2.CAP_PROP_FPS, self.fps)
        actual_fps = capture.get(cv2.CAP_PROP_FPS)
        if self.fps is None:
            self.fps = round(actual_fps) if actual_fps and actual_fps > 0 else None
        elif not self._is_file and actual_fps > 0 and abs(actual_fps - self.fps) > 1:
            logger.warning("%s runs at %.1f fps instead of the requested %d", self, actual_fps, self.fps)

    def _check_size(self, frame: np.ndarray) -> None:
        height, width = frame.shape[:2]
        if (self.width is not None and width != self.width) or (self.height is not None and height != self.height):
            raise RuntimeError(
                f"{self} delivers {width}x{height} frames, not the requested {self.width}x{self.height}"
            )
        self.width, self.height = width, height

    @staticmethod
    def _to_rgb(frame: np.ndarray) -> np.ndarray:
        if frame.ndim == 2:
            return cv2.cvtColor(frame, cv2.COLOR_GRAY2RGB)
        return cv2.cvtColor(frame, cv2.COLOR_BGR2RGB)

    def _grab(self) -> np.ndarray:
        with self._capture_lock:
            capture = self._capture
            if capture is None:
                raise DeviceNotConnectedError(f"{self} is not connected")
            ok, frame = capture.read()
            if (not ok or frame is None) and self._is_file:
                capture.set(cv2.CAP_PROP_POS_FRAMES, 0)  # a file plays in a loop
                ok, frame = capture.read()
        if not ok or frame is None:
            raise RuntimeError(f"{self} failed to deliver a frame")
        self._check_size(frame)
        return self._to_rgb(frame)

    def read(self) -> np.ndarray:
        self._require_connected()
        return self._grab()

    def _read_loop(self) -> None:
        period = 1.0 / self.fps if self._is_file and self.fps else 0.0
        next_due = time.monotonic()
        try:
            while not self._stop.is_set():
                if period:
                    next_due += period
                    delay = next_due - time.monotonic()
                    if delay > 0:
                        if self._stop.wait(delay):
                            return
                    else:
                        next_due = time.monotonic()
                frame = self._grab()
                with self._latest_cond:
                    self._latest = frame
                    self._latest_cond.notify_all()
        except DeviceNotConnectedError:
            return
        except BaseException as exc:  # reported to the next async_read
            if not self._stop.is_set():
                self._reader_error = exc
                logger.error("%s stopped delivering frames: %s", self, exc)
            with self._latest_cond:
                self._latest_cond.notify_all()

    def async_read(self, timeout_ms: float = 200.0) -> np.ndarray:
        """The latest frame that the reader thread holds, handed back at once.

        A control loop calls this on every frame period and must not wait for the camera: the
        reader replaces the frame by reference (a new array each time, never changed afterwards),
        so the latest one is taken without a lock. Only before the first frame does the call wait,
        up to `timeout_ms`.
        """
        self._require_connected()
        if self._reader_error is not None:
            raise RuntimeError(f"{self} stopped delivering frames: {self._reader_error}") from self._reader_error
        frame = self._latest
        if frame is not None:
            return frame
        with self._latest_cond:
            if self._latest is None and not self._latest_cond.wait_for(
                lambda: self._latest is not None or self._reader_error is not None, timeout_ms / 1000.0
            ):
                raise TimeoutError(f"{self} delivered no frame within {timeout_ms:.0f} ms")
            if self._latest is None:
                raise RuntimeError(f"{self} stopped delivering frames: {self._reader_error}")
            return self._latest

    def disconnect(self) -> None:
        self._require_connected()
        self._stop.set()
        if self._reader is not None:
            self._reader.join(timeout=2.0)
            self._reader = None
        with self._capture_lock:
            capture, self._capture = self._capture, None
        if capture is not None:
            capture.release()
        self._latest = None
