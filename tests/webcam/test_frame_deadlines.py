"""Webcam mode takes its frames on the deadlines of the episode clock, on any machine.

Frame deadlines are k / fps on the episode clock (k = 0, 1, ...). Each pass of the recording
loop reads the clock; a pass that finds a deadline passed since the last frame's pass takes one
frame (its deadline is the first one not yet taken), and the deadline after it is the first one
still ahead, so a late pass skips the deadlines it missed instead of making them up. Whatever the
machine's speed, then: each frame's pass lies in a later frame period than the one before it
(never two frames for one deadline, never one before its deadline), every pass that took no
frame lies in the period of the last frame's pass (a pass never lets a passed deadline go by:
deadlines are timed from the clock, not from the last capture), and the frames recorded plus the
deadlines skipped are the deadlines that passed. A busy machine makes passes late, which skips
deadlines; it never breaks these rules.

The run here is a real one (a paced synthetic camera, which stops for a moment mid-episode so that
deadlines are skipped, the local backend, the test browser); the run's clock readings are noted as it makes them (`quorlix.webcam.time` passes the real clocks
through), beside the frames it logs, and the timestamps are those the backend stored.
"""

import math
import os
import threading
import time

import pytest

import quorlix.webcam as webcam

KEY0 = "observation.images.cam_cam_0"
FPS = 30
SECONDS = 5.0
STALL = 0.4


class ClockWatch:
    """The `time` module as webcam mode reads it: the real clocks, each reading noted in order."""

    def __init__(self, events):
        self.events = events

    def time(self):
        value = time.time()
        self.events.append(("wall", value))
        return value

    def perf_counter(self):
        value = time.perf_counter()
        self.events.append(("perf", value))
        return value

    def __getattr__(self, name):
        return getattr(time, name)


def passes_of(events):
    """The episode's passes from the run's readings: (clock start, [(pass time on the episode
    clock, whether it took a frame)], [timestamps of the frames logged]), up to the closing frame.

    The episode starts with its wall-clock start and its clock start, read one after the other;
    each pass then reads the clock once while no read is under way, and a frame that the pass
    took is logged before the next pass reads the clock."""
    first = next(i for i, e in enumerate(events) if e[0] == "wall")
    assert events[first + 1][0] == "perf", events[first:first + 3]
    start = events[first + 1][1]
    passes, stamps = [], []
    for kind, value, *rest in events[first + 2:]:
        if kind == "perf":
            passes.append([value - start, False])
        elif kind == "frame":
            (closing,) = rest
            if closing:
                return start, passes, stamps
            assert passes and not passes[-1][1], "a frame without a pass of its own"
            passes[-1][1] = True
            stamps.append(value)
    pytest.fail("the episode has no closing frame")


def test_frames_are_taken_on_the_deadlines_of_the_episode_clock(run, hosted, cams, sessions, camera_table,
                                                                monkeypatch):
    events = []
    monkeypatch.setattr(webcam, "time", ClockWatch(events))
    recording = webcam.TavemoSession  # the session the `sessions` fixture made

    class WatchedSession(recording):
        def log_frame(self, observation, action, episode_end=False):
            events.append(("frame", observation["timestamp"], episode_end))
            return super().log_frame(observation, action, episode_end)

    monkeypatch.setattr(webcam, "TavemoSession", WatchedSession)

    def script(browser):
        browser.send({"command": "select_cameras", "selected": [KEY0]})
        browser.wait_for_status("waiting", after=2, timeout=20)
        browser.send({"command": "start"})
        browser.wait_for_status("recording", timeout=20)
        time.sleep(SECONDS / 2)
        stall = threading.Event()  # the camera stops for a moment: the deadlines it costs are skipped
        cams.opened[0].stall = stall
        time.sleep(STALL)
        cams.opened[0].stall = None
        stall.set()
        time.sleep(SECONDS / 2)
        browser.send({"command": "end_episode"})
        browser.wait_for_status("idle", timeout=20)
        browser.send({"command": "end"})

    run(script, table={"cam_0": camera_table["cam_0"]})  # one camera at 30 fps
    _, passes, logged = passes_of(events)
    interval = 1.0 / FPS

    # Only the passes up to the last frame are judged: a read that the episode's end gave up leaves
    # its pass without a frame.
    last_taken = max(i for i, (_, took) in enumerate(passes) if took)
    period_of_last = None  # the frame period of the last frame's pass
    taken_periods, skipped = [], 0
    for i, (at, took) in enumerate(passes[:last_taken + 1]):
        period = math.floor(at / interval)
        if took:
            assert period_of_last is None or period > period_of_last, \
                f"pass {i} at {at:.6f} s took a second frame in period {period}"
            skipped += period - (period_of_last if period_of_last is not None else -1) - 1
            taken_periods.append(period)
            period_of_last = period
        else:
            assert period_of_last is not None, f"the first pass at {at:.6f} s took no frame"
            assert period == period_of_last, \
                f"pass {i} at {at:.6f} s found deadline {period} passed and took no frame (last frame's " \
                f"period: {period_of_last})"
    deadlines_passed = taken_periods[-1] + 1
    assert len(taken_periods) + skipped == deadlines_passed
    assert skipped >= STALL * FPS / 2  # the stall cost deadlines (about STALL * FPS of them)
    assert deadlines_passed >= (SECONDS + STALL) * FPS / 2  # the clock is the episode's: it ran as long as the episode

    # What the backend stored: every frame logged, in order, and none stamped before its pass's
    # frame period began (so none before its deadline). The timestamps are read on the wall clock
    # after the read, the passes on the episode clock: a margin for the two clocks' rates.
    stored = sorted(hosted.batches(user_id="operator", kind="data", episode_idx=0), key=lambda b: b.frame_idx)
    stamps = [b.batch.column("timestamp")[0].as_py() for b in stored]
    assert stamps[:len(logged)] == logged and len(stamps) == len(logged) + 1  # and the closing frame
    assert stamps == sorted(stamps)
    for j, (period, stamp) in enumerate(zip(taken_periods, stamps)):
        assert stamp >= period * interval - (1e-3 + 5e-4 * stamp), (j, period, stamp)
    print(f"{len(taken_periods)} frames and {skipped} deadline(s) skipped for {deadlines_passed} deadlines "
          f"over {passes[last_taken][0]:.2f} s (load average {os.getloadavg()[0]:.1f})")


class Together:
    """A camera whose read goes through only while the reads of all the cameras of its group are
    under way at once (a barrier in front of the paced camera's read); a read that waits in vain
    reports failure, and so does every read after it."""

    def __init__(self, inner, barrier):
        self.inner, self.barrier = inner, barrier

    def read(self):
        try:
            self.barrier.wait()
        except threading.BrokenBarrierError:
            return False, None
        return self.inner.read()

    def __getattr__(self, name):
        return getattr(self.inner, name)


def test_the_cameras_are_read_in_parallel_on_the_deadlines(run, hosted, cams, sessions, camera_table, monkeypatch):
    """Four cameras read one after the other would each wait in vain for the others (every frame
    would lack its images); read in parallel, every frame has all four, and the frames keep to the
    deadlines of the episode clock as with one camera."""
    n = 4
    barrier = threading.Barrier(n, timeout=10)
    make = cams.VideoCapture
    monkeypatch.setattr(cams, "VideoCapture", lambda index: Together(make(0), barrier))
    events = []
    monkeypatch.setattr(webcam, "time", ClockWatch(events))
    recording = webcam.TavemoSession

    class WatchedSession(recording):
        def log_frame(self, observation, action, episode_end=False):
            events.append(("frame", observation["timestamp"], episode_end))
            return super().log_frame(observation, action, episode_end)

    monkeypatch.setattr(webcam, "TavemoSession", WatchedSession)
    keys = [f"observation.images.cam_cam_{i}" for i in range(n)]

    def script(browser):
        browser.send({"command": "select_cameras", "selected": keys})
        browser.wait_for_status("waiting", after=2, timeout=20)
        browser.send({"command": "start"})
        browser.wait_for_status("recording", timeout=20)
        time.sleep(1.5)
        browser.send({"command": "end_episode"})
        browser.wait_for_status("idle", timeout=20)
        browser.send({"command": "end"})

    run(script, table={f"cam_{i}": dict(camera_table["cam_0"], index_or_path=i) for i in range(n)})
    frames = [obs for names, obs, _, end in sessions[0].logged if not end]
    assert frames and all(all(key in obs for key in keys) for obs in frames), \
        [sorted(k for k in obs if k.startswith("observation.images.")) for obs in frames]
    assert not barrier.broken

    _, passes, logged = passes_of(events)
    interval = 1.0 / FPS
    last_taken = max(i for i, (_, took) in enumerate(passes) if took)
    period_of_last = None
    for i, (at, took) in enumerate(passes[:last_taken + 1]):
        period = math.floor(at / interval)
        if took:
            assert period_of_last is None or period > period_of_last, f"pass {i} took a second frame in period {period}"
            period_of_last = period
        else:
            assert period == period_of_last, f"pass {i} found deadline {period} passed and took no frame"
    assert len(logged) == len(frames)
