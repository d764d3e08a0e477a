"""Keyboard teleoperator: the keys pressed on the terminal.

As the library's keyboard teleoperator does, the action names the keys that are down, each
mapped to None: `{"a": None, "w": None}`; no key gives an empty action. It moves no arm by
itself: an arm robot takes only "<joint>.pos" entries and leaves the others out.

Keys are read from standard input when it is a terminal (put in cbreak mode while connected:
keys are not echoed and Ctrl-C still interrupts). A terminal tells key presses only, not
releases: a key counts as down in the first action read after it was pressed, when that comes
within MAX_KEY_AGE_S. Without a terminal no key can arrive and every action is empty.
"""

from __future__ import annotations

import atexit
import logging
import os
import select
import sys
import termios
import threading
import time
import tty
from collections import deque
from dataclasses import dataclass

from ..config import TeleoperatorConfig
from ..teleoperator import Teleoperator

logger = logging.getLogger(__name__)

# Key presses older than this when the action is read are dropped (for example keys typed while
# nobody was reading actions).
MAX_KEY_AGE_S = 0.5


@TeleoperatorConfig.register_subclass("keyboard")
@dataclass(kw_only=True)
class KeyboardTeleopConfig(TeleoperatorConfig):
    pass


class KeyboardTeleop(Teleoperator):
    config_class = KeyboardTeleopConfig
    name = "keyboard"

    def __init__(self, config: KeyboardTeleopConfig):
        super().__init__(config)
        self._connected = False
        self._presses: deque[tuple[float, str]] = deque()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener: threading.Thread | None = None
        self._tty_fd: int | None = None
        self._saved_tty: list | None = None

    @property
    def is_connected(self) -> bool:
        return self._connected

    def connect(self) -> None:
        self._require_not_connected()
        stdin = sys.stdin
        fd = None
        try:
            if stdin is not None and stdin.isatty():
                fd = stdin.fileno()
        except (OSError, ValueError):
            fd = None
        if fd is None:
            logger.warning("%s: standard input is not a terminal, no keys can be read; the arm will hold still", self)
        else:
            self._saved_tty = termios.tcgetattr(fd)
            self._tty_fd = fd
            tty.setcbreak(fd)
            atexit.register(self._restore_tty)
            self._stop.clear()
            self._listener = threading.Thread(target=self._listen, args=(fd,), name="keyboard", daemon=True)
            self._listener.start()
        self._connected = True

    def _listen(self, fd: int) -> None:
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([fd], [], [], 0.1)
                if not ready:
                    continue
                data = os.read(fd, 64)
            except OSError:
                return
            if not data:
                return
            for ch in data.decode(errors="ignore"):
                self.press(ch)

    def press(self, key: str) -> None:
        """Record one key press."""
        with self._lock:
            self._presses.append((time.monotonic(), key))

    def get_action(self) -> dict[str, None]:
        """The keys pressed since the last action, each mapped to None (empty: no key)."""
        self._require_connected()
        oldest = time.monotonic() - MAX_KEY_AGE_S
        with self._lock:
            presses, self._presses = self._presses, deque()
        return dict.fromkeys(key for stamp, key in presses if stamp >= oldest)

    def _restore_tty(self) -> None:
        if self._tty_fd is not None and self._saved_tty is not None:
            try:
                termios.tcsetattr(self._tty_fd, termios.TCSADRAIN, self._saved_tty)
            except termios.error:
                pass
        self._tty_fd = None
        self._saved_tty = None

    def disconnect(self) -> None:
        self._require_connected()
        self._stop.set()
        if self._listener is not None:
            self._listener.join(timeout=1.0)
            self._listener = None
        self._restore_tty()
        atexit.unregister(self._restore_tty)
        with self._lock:
            self._presses.clear()
        self._connected = False


__all__ = ["KeyboardTeleop", "KeyboardTeleopConfig"]
