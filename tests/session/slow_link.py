"""What the tests of a session's waits on a slow link share (the episode end's and the reset's,
blocking and as coroutines): the frames they log, the check that the page heard every second
what a wait is at, and a ticker that shows whether a wait held the event loop. The `backend` and `connected` fixtures are in tests/session/conftest.py."""

import asyncio
import time

import numpy as np

CAM = "observation.images.cam_front"
USER = "dora"  # the user of the `connected` session
ENDING = 'the session is ending ("end" from the browser) with '


def obs(i=0):
    return {CAM: np.full((24, 32, 3), i % 256, np.uint8), "state": np.zeros(6, np.float32), "timestamp": 0.01 * i}


def record(session, n, first=0, end=False):
    """Logs frames `first` to `first + n - 1`; with `end` the last one ends the episode."""
    for i in range(first, first + n):
        session.log_frame(obs(i), [0.0], episode_end=end and i == first + n - 1)


def told_every_second(arrivals, status, started, took):
    """The `status` messages of a wait that began at `started` and took `took` seconds came once a
    second."""
    times = arrivals.times(status)
    # the first after half a second, then one a second; generous margins for a busy machine
    assert len(times) >= int(took) - 1, (took, times)
    gaps = [b - a for a, b in zip([started] + times, times + [started + took])]
    assert max(gaps) < 1.8, gaps


async def ticker(stop, gaps):
    """Until `stop` is set, wakes every 10 ms on the event loop, adding each time between two
    wakes to `gaps`: a wait that held the loop shows as a long gap."""
    last = time.monotonic()
    while not stop.is_set():
        await asyncio.sleep(0.01)
        now = time.monotonic()
        gaps.append(now - last)
        last = now
