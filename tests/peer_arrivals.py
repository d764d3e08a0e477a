"""`Arrivals`: when each message reached a test browser peer, for the tests of how often the robot
tells the page what a wait is at (the browser tests in tests/e2e and the session's in tests/session).
"""

from __future__ import annotations

import threading
import time


class Arrivals:
    """When each message reached the browser peer (looked at every 20 ms)."""

    def __init__(self, peer):
        self.peer, self.seen, self._stop = peer, [], threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            now = time.monotonic()
            self.seen.extend((now, m) for m in self.peer.messages[len(self.seen):])
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self

    def wait(self, predicate, after=0.0, timeout=60):
        """The first message after `after` (a monotonic time) that `predicate` takes, and its time."""
        deadline = time.monotonic() + timeout
        while True:
            for t, m in self.seen:
                if t >= after and isinstance(m, dict) and predicate(m):
                    return t, m
            assert time.monotonic() < deadline, f"no such message: {self.peer.messages}"
            time.sleep(0.02)

    def times(self, status, start=float("-inf"), end=float("inf")):
        """When the `status` messages arrived, those between `start` and `end` (monotonic times)."""
        return [t for t, m in self.seen if isinstance(m, dict) and m.get("status") == status and start <= t <= end]

    def statuses(self, status):
        return [m for _, m in self.seen if isinstance(m, dict) and m.get("status") == status]
