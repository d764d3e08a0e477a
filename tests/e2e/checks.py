"""What the browser tests read back after driving `quorlix`: the statuses the test browser peer
heard, whether a wait told the page every second, and the figures of the summary line, of the
backend and of the datasets it kept on disk.
"""

from __future__ import annotations

import re
import time

from tavemo_local.datasets import read_table, verify_recording

SLOW_PUT = 0.3  # seconds per upload: the link delivers about 3 frames a second of 30
ENDING = 'the session is ending ("end" from the browser) with '


def statuses(peer, kind=None):
    """The status messages the peer heard, or those of one kind."""
    return [m for m in peer.messages if isinstance(m, dict) and "status" in m
            and (kind is None or m["status"] == kind)]


def wait_nth(peer, status, n, timeout=30):
    """Wait for the n-th (from 1) status message of this kind; returns it."""
    deadline = time.monotonic() + timeout
    while len(statuses(peer, status)) < n:
        assert time.monotonic() < deadline, f"no {status!r} status #{n}: {peer.messages}"
        time.sleep(0.02)
    return statuses(peer, status)[n - 1]


def told_every_second(arrivals, status, start, end):
    """The wait's `status` messages between `start` (the command sent) and `end` (its outcome)."""
    times = arrivals.times(status, start, end)
    gaps = [b - a for a, b in zip([start] + times, times + [end])]
    # one a second, the first after half a second; margins for a busy machine
    assert len(times) >= int(end - start) - 1 and max(gaps) < 1.8, (end - start, gaps)
    return times


def frames_of(backend, user, episode):
    return len(backend.batches(user_id=user, kind="data", episode_idx=episode))


def complete_frames(backend, user):
    """Frames of which the server holds both the data and the images."""
    keys = {kind: {(b.episode_idx, b.frame_idx) for b in backend.batches(user_id=user, kind=kind)}
            for kind in ("data", "images")}
    return len(keys["data"] & keys["images"])


def summary_figures(out):
    (line,) = re.findall(r"Session summary: (\d+) episode\(s\), (\d+) frames recorded, (\d+) not delivered", out)
    return tuple(int(x) for x in line)


def episodes_on_disk(backend):
    (recording,) = backend.recordings()
    summary = verify_recording(recording)  # each finished episode ends with its one closing frame
    for entry in summary["episodes"]:
        table = read_table(recording / entry["data"])
        if "timestamp" in table.column_names:
            stamps = table.column("timestamp").to_pylist()
            assert stamps == sorted(stamps), f"timestamps go back in episode {entry['episode']}: {stamps}"
    return summary["episodes"]
