"""A webcam for `quorlix webcam` processes: named pipes that OpenCV opens and reads like a camera.

`FifoCamera` writes an uncompressed YUV4MPEG2 stream into a named pipe, one frame every 1/fps
seconds, from a thread of the test. OpenCV (its FFmpeg back end) opens the pipe as a video and
each read waits for the next frame, as with a real camera; a read finds the stream ended when
the writer stops. Every opening of the camera is a stream of its own, on a pipe of its own
(`stream_path(n)` for the n-th opening, counted from 0), so that no opening reads what was left
in the pipe by the one before (camera probing opens the camera once before webcam mode opens it
again). Whoever comes first makes the pipe.

`stall()` stops the frames while keeping the pipe open: a read then waits inside OpenCV until
`resume()`, like a camera whose driver hangs. With `hold_from` = n, the n-th opening and later
ones wait inside OpenCV (the pipe gets no writer) until `release_hold()`.

The test processes see the pipe as camera index 0 through `tests/webcam/site` (see its
sitecustomize): QUORLIX_TEST_CAMERAS names the pipes.
"""

from __future__ import annotations

import errno
import os
import threading
import time
from pathlib import Path

import numpy as np


def stream_path(base, n: int) -> Path:
    return Path(f"{base}.{n}.y4m")


def make_pipe(path: Path) -> None:
    try:
        os.mkfifo(path)
    except FileExistsError:
        pass


class FifoCamera:
    def __init__(self, base: Path, width: int = 160, height: int = 120, fps: int = 30) -> None:
        self.base = Path(base)
        self.width, self.height, self.fps = width, height, fps
        self.path = stream_path(self.base, 0)
        self.frames_written = 0
        self.opened = 0  # streams started (one per opening of the pipe by a reader)
        self._running = threading.Event()
        self._running.set()
        self._flowing = threading.Event()
        self._flowing.set()
        self._closed = threading.Event()
        self.hold_from: int | None = None
        self._may_open = threading.Event()
        self._thread = threading.Thread(target=self._serve, name=f"fifo-camera-{self.path.name}", daemon=True)
        self._thread.start()

    def _frame(self, n: int) -> bytes:
        y = np.full(self.width * self.height, (40 + 3 * n) % 220, np.uint8)
        uv = np.full(self.width * self.height // 2, 128, np.uint8)
        return b"FRAME\n" + y.tobytes() + uv.tobytes()

    def _serve(self) -> None:
        header = f"YUV4MPEG2 W{self.width} H{self.height} F{self.fps}:1 Ip A1:1 C420jpeg\n".encode()
        while not self._closed.is_set():
            self.path = stream_path(self.base, self.opened)
            make_pipe(self.path)
            if self.hold_from is not None and self.opened >= self.hold_from:
                self._may_open.wait()
            try:
                out = open(self.path, "wb", buffering=0)  # waits for a reader
            except OSError:
                return
            if self._closed.is_set():
                out.close()
                return
            self.opened += 1
            try:
                out.write(header)
                start, n = time.monotonic(), 0
                while not self._closed.is_set():
                    if not self._flowing.is_set():
                        self._flowing.wait()
                        start, n = time.monotonic(), 0  # the pace starts again after a stall
                        continue
                    out.write(self._frame(self.frames_written))
                    self.frames_written += 1
                    n += 1
                    time.sleep(max(0.0, start + n / self.fps - time.monotonic()))
            except OSError as exc:
                if exc.errno not in (errno.EPIPE, errno.EBADF):
                    raise
            finally:
                try:
                    out.close()
                except OSError:
                    pass

    def stall(self) -> None:
        self._flowing.clear()

    def resume(self) -> None:
        self._flowing.set()

    def release_hold(self) -> None:
        self._may_open.set()

    def close(self) -> None:
        self._closed.set()
        self._flowing.set()
        self._may_open.set()
        # A writer waiting for a reader is released by opening the pipe for reading once.
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
        self._thread.join(5)
        for n in range(self.opened + 1):
            try:
                stream_path(self.base, n).unlink()
            except OSError:
                pass
