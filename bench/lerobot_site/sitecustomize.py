"""Start-up of the programs that bench/bench_control_loop.py runs against the published LeRobot
(`quorlix capture` and LeRobot's own `lerobot-teleoperate`), put on PYTHONPATH by the benchmark,
never installed.

- Everything the second test lane's start-up does (tests/real_lerobot/site/sitecustomize.py):
  only loopback resolves, and LeRobot's OpenCVCamera plays a generated video file as a camera.
- With QUORLIX_BENCH_BUS_LOG=<file>, every Feetech bus transaction of the program is timed where
  the program makes it, and appended to that file, one line each:
      read <port> <start> <seconds> <result>   a sync read: request sent, reply awaited (one try)
      write <port> <start>                      a sync write (goal positions: one per control step)
  Times are CLOCK_MONOTONIC seconds (time.monotonic), comparable between processes; <result> is
  the SDK's result code (0: success, -6: no reply within the packet time-out). The wrappers wrap
  the SDK's classes at import and change nothing the library does.
"""

from __future__ import annotations

import atexit
import os
import pathlib
import runpy
import threading
import time

_lane = runpy.run_path(str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "real_lerobot" / "site"
                           / "sitecustomize.py"))
_AFTER_IMPORT = _lane["_AFTER_IMPORT"]


class _BusLog:
    """Lines kept in memory and appended to the file about twice a second and at exit, so that
    the timed calls make no write of their own in between."""

    def __init__(self, path: str) -> None:
        self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self._lines: list[str] = []
        self._lock = threading.Lock()
        self._flushed = time.monotonic()
        atexit.register(self.flush)

    def add(self, line: str, now: float) -> None:
        self._lines.append(line)
        if now - self._flushed > 0.5:
            self.flush()

    def flush(self) -> None:
        with self._lock:
            lines, self._lines = self._lines, []
            self._flushed = time.monotonic()
            if lines:
                os.write(self._fd, "".join(lines).encode())


def _time_sync_reads(module) -> None:
    cls = module.GroupSyncRead
    tx_rx = cls.txRxPacket
    clock = time.monotonic

    def txRxPacket(self):  # noqa: N802 - the SDK's name
        t0 = clock()
        result = tx_rx(self)
        t1 = clock()
        _log.add(f"read {self.port.port_name} {t0:.6f} {t1 - t0:.6f} {result}\n", t1)
        return result

    cls.txRxPacket = txRxPacket


def _time_sync_writes(module) -> None:
    cls = module.GroupSyncWrite
    tx = cls.txPacket
    clock = time.monotonic

    def txPacket(self):  # noqa: N802 - the SDK's name
        t0 = clock()
        _log.add(f"write {self.port.port_name} {t0:.6f}\n", t0)
        return tx(self)

    cls.txPacket = txPacket


if os.environ.get("QUORLIX_BENCH_BUS_LOG"):
    _log = _BusLog(os.environ["QUORLIX_BENCH_BUS_LOG"])
    _AFTER_IMPORT["scservo_sdk.group_sync_read"] = _time_sync_reads
    _AFTER_IMPORT["scservo_sdk.group_sync_write"] = _time_sync_writes
