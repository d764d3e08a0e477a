"""Keyboard teleoperator: keys on the terminal nudge the joints of the arm.

    q/a shoulder_pan   w/s shoulder_lift   e/d elbow_flex
    r/f wrist_flex     t/g wrist_roll      y/h gripper

The first key of each pair moves the joint by +STEP_DEGREES, the second by -STEP_DEGREES, once
per key press (a held key repeats at the terminal's rate). The action holds one relative entry
per joint, "<joint>.delta" in degrees, all 0.0 when no key was pressed: with the robot's state,
the default teleoperator-action pipeline turns it into "<joint>.pos" targets, so that no key
means "hold still".

Keys are read from standard input when it is a terminal (put in cbreak mode while connected:
keys are not echoed and Ctrl-C still interrupts). Without a terminal no key can arrive and the
arm holds still.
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

from lerobot.motors.arm_joints import JOINTS

from ..config import TeleoperatorConfig
from ..teleoperator import Teleoperator

logger = logging.getLogger(__name__)

STEP_DEGREES = 2.0
# Key presses older than this when the action is read are dropped (for example keys typed while
# nobody was reading actions), so that they cannot add up to a sudden jump.
MAX_KEY_AGE_S = 0.5
KEY_MAP: dict[str, tuple[str, float]] = {}
for _joint, (_up, _down) in zip(JOINTS, ("qa", "ws", "ed", "rf", "tg", "yh")):
    KEY_MAP[_up] = (_joint, STEP_DEGREES)
    KEY_MAP[_down] = (_joint, -STEP_DEGREES)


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
        self._presses: deque[tuple[float, str, float]] = deque()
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

    def press(self, key: str) -> bool:
        """Record one key press; returns whether the key moves a joint."""
        entry = KEY_MAP.get(key.lower())
        if entry is None:
            return False
        with self._lock:
            self._presses.append((time.monotonic(), *entry))
        return True

    def get_action(self) -> dict[str, float]:
        """"<joint>.delta" for every joint: the degrees to move since the last action (0.0: hold still)."""
        self._require_connected()
        action = {f"{joint}.delta": 0.0 for joint in JOINTS}
        oldest = time.monotonic() - MAX_KEY_AGE_S
        with self._lock:
            presses, self._presses = self._presses, deque()
        for stamp, joint, step in presses:
            if stamp >= oldest:
                action[f"{joint}.delta"] += step
        return action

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


__all__ = ["KEY_MAP", "KeyboardTeleop", "KeyboardTeleopConfig", "STEP_DEGREES"]
