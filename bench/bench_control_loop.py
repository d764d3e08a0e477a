"""The control loop of a recording, measured during a real session with the browser watching.

    .venv/bin/python bench/bench_control_loop.py [--seconds 30] [--case NAME ...] [--runs N]
    .venv-lerobot/bin/python bench/bench_control_loop.py --case lerobot-120 [--runs 3]

Every case records one episode for `--seconds` through `run_session`, twice: with quorlix's
control loop and with the same steps written as a plain-Python loop below, against the local
backend with the test browser peer (in another process, as they are on other machines in use),
with three 640x480 cameras at 30 fps. The cases:

  instant-120, instant-250   devices that answer at once, in this process: the loop's own work,
                             the session and the video path are all that the period sees; no
                             video tracks are offered to the browser (frames are still logged
                             with their images and uploaded)
  video-120, video-250       the same, with the browser receiving the three video tracks
  video-120-thread           video-120 with one more thread in the process running plain Python
  sim-120                    simulated SO-101 arms (servo simulator on pseudo-terminals in a
                             process of its own, Feetech at 1 Mbaud, six motors each) and three
                             synthetic cameras read by OpenCV on each camera's reader thread,
                             with the video tracks
  lerobot-120,               the published LeRobot (run with .venv-lerobot/bin/python, which
  lerobot-120-3cams          `scripts/setup.sh --real-lerobot` makes; the default there): the
                             installed `quorlix capture` through LeRobot's SO-101 classes on
                             the simulated arms, one or three generated videos as cameras, the
                             local backend storing what it receives and headless Chromium as
                             the operator; beside it, in the same run and on the same arms and
                             cameras, LeRobot's own `lerobot-teleoperate --fps=120` (the order of
                             the two alternates between runs)

"120" is the default control rate at 30 fps (a minimum of 100 Hz gives 4 steps per frame); "250"
asks for at least 250 Hz, which at 30 fps is 9 steps per frame: 270 Hz.

Both loops run their thread as quorlix's loop does: the pacing wait and the command poll after it
at real-time priority (SCHED_FIFO 10) where the process is allowed to, the devices' calls and the
rest of each step at normal priority, and the GIL switch interval at 0.2 ms while the loop runs
(see the README); run the benchmark without CAP_SYS_NICE (`setpriv --inh-caps=-sys_nice
--bounding-set=-sys_nice ...` as root) to see the loops at normal priority.

Printed for each case, side by side: achieved control rate, period error (median, p99, max; from
the top of one iteration to the top of the next), overruns, the loop's own overhead per iteration
(the iteration's time before pacing less the time spent in device I/O, the LeRobot pipelines and
the session's calls), the pacing wait's lateness, frames logged vs. expected, the recorded frame
rate by the episode clock (frames are due on its deadlines k / fps; declared: 30), frames received
by the Flight server, video frames decoded by the browser per track (30 fps is 30 per second), and
the CPU time of the process's threads by kind. A summary of all cases closes the output.

`--gil-probe` adds a thread that every millisecond sleeps 0.5 ms (releasing the GIL) and measures
how much later than asked it got the GIL back: the wait that any thread of the process, the
control loop among them, meets when it wants the GIL at a random moment. The probe runs at
real-time priority where allowed, so that what it measures is the GIL and not the scheduler.

Goal: the period held with p99 error under 0.5 ms at 120 Hz and under 1 ms at 250 Hz, no overrun,
every frame received, and the browser decoding 30 frames per second on each track.

The published-LeRobot cases run the two programs as a user would and measure both from the same
outside view: a start-up module of the benchmark (bench/lerobot_site, on PYTHONPATH of both
processes, with the second test lane's start-up that lets LeRobot's camera play a video file)
times every Feetech bus transaction where the program makes it, by wrapping the classes of
LeRobot's servo SDK (GroupSyncRead.txRxPacket, GroupSyncWrite.txPacket) without changing what
they do. The steps are the follower's goal-position writes (one per control step in both
programs); a bus read is one sync read, from its request to its reply (or its time-out), and a
"bus-poll stall" is a read over 10 ms, during which the SDK polls the serial port without pause
while the reply is late (a reader polling so at real-time priority keeps the replying thread, here
the simulator's, on real arms the USB adapter's tty worker, off its processor). The simulator
cannot count these itself: its thread is the one kept waiting, and it sees a request only when
it runs. Printed side by side: control rate, step median, p99, p99.9 and worst, bus reads over
10 ms (count and per minute), failed reads; for quorlix also what the backend stored: the
recorded rate by the episode clock, the frame deadlines k / fps that got no frame, and how often
a camera's image is the same as in the frame before (the published follower takes the newest
frame of each camera without waiting for one). The first 2 s of each program's steps are not
measured. The aims:
quorlix's step p99.9 within 1.25 times lerobot-teleoperate's plus 2 ms, its bus reads over 10 ms
per minute within 2 of lerobot-teleoperate's, and the recorded rate within 0.2 % of 30 fps.

Figures are noisy on a shared machine: the load average is printed with every case.
"""

from __future__ import annotations

import argparse
import bisect
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

CAMERAS = ["front", "wrist", "top"]
KEYS = [f"observation.images.cam_{name}" for name in CAMERAS]
FPS = 30


def pin_loopback():
    """Both peers meet on 127.0.0.1 and reach for no STUN or TURN server."""
    import aioice.ice

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


# ---------------------------------------------------------------------------------------------
# The backend and the operator's browser (child process)


def peer_main(user: str, seconds: float) -> None:
    # The browser and the backend are other computers: never on the robot side's processors.
    os.sched_setaffinity(0, range(os.cpu_count()))
    pin_loopback()
    from tavemo_local.backend import LocalBackend
    from tavemo_local.browser import ThreadedBrowserPeer

    with LocalBackend() as backend:
        print(json.dumps({"http": backend.http_url, "flight": backend.flight_url}), flush=True)
        browser = ThreadedBrowserPeer(backend.http_url, user).start(60)
        try:
            browser.wait_channel(60)
            browser.wait_for_status("waiting", timeout=30, after=1)
            browser.send({"command": "start"})
            browser.wait_for_status("recording", timeout=30)
            first, t_first = [t.frames_received for t in browser.tracks], time.monotonic()
            time.sleep(seconds)
            last, t_last = [t.frames_received for t in browser.tracks], time.monotonic()
            browser.send({"command": "end", "datasetName": "bench"})
            sys.stdin.readline()  # the robot side has closed its session
            # every upload has been sent before the session closed; let the server take them in
            count, stable_since = -1, time.monotonic()
            while time.monotonic() - stable_since < 1.0:
                now = len(backend.batches(user_id=user, kind="data"))
                if now != count:
                    count, stable_since = now, time.monotonic()
                time.sleep(0.1)
            data = backend.batches(user_id=user, kind="data")
            images = backend.batches(user_id=user, kind="images")
            print(json.dumps({
                "data": len(data),
                "images": len(images),
                "closing": sum(1 for b in data if b.episode_end),
                "tracks": [t.frames_received for t in browser.tracks],
                "decoded_fps": [(b - a) / (t_last - t_first) for a, b in zip(first, last)],
            }), flush=True)
        finally:
            browser.close()


# ---------------------------------------------------------------------------------------------
# The same steps as a plain-Python loop


def python_build_observation(obs):
    result, values = {}, []
    for key, value in obs.items():
        if key == "timestamp":
            continue
        if isinstance(value, np.ndarray):
            if value.ndim >= 2:
                result[f"observation.images.cam_{key}"] = value
            elif value.ndim == 0:
                values.append(value.item())
            elif value.ndim == 1:
                values.extend(value.tolist())
        elif isinstance(value, (int, float, np.floating, np.integer)):
            values.append(float(value))
    result["state"] = np.array(values, dtype=np.float32)
    return result


def python_filter_cameras(obs, selected_cameras):
    return {k: v for k, v in obs.items() if not k.startswith("observation.images.") or k in selected_cameras}


def python_capture_frame(robot, robot_observation_processor, selected_cameras, timestamp):
    obs = python_build_observation(robot_observation_processor(robot.get_observation()))
    obs["timestamp"] = timestamp
    return python_filter_cameras(obs, selected_cameras)


def python_read_action(robot, teleop, teleop_action_processor):
    return None, teleop_action_processor((teleop.get_action(), None))


def python_end_episode(robot, teleop, rop, tap, session, selected_cameras, timestamp):
    _, action = python_read_action(robot, teleop, tap)
    frame = python_capture_frame(robot, rop, selected_cameras, timestamp)
    session.log_frame(frame, list(action.values()), episode_end=True)
    session.end_episode()


LOOP_PRIORITY = 10  # the real-time priority of quorlix's pacing wait and command poll where permitted
LOOP_SWITCH_INTERVAL = 0.0002  # the GIL switch interval while quorlix's loop runs


TUNE_PYTHON_LOOP = True  # --no-loop-tuning: the plain-Python loop leaves priority and interval alone


def realtime_enter():
    """What quorlix's loop does to the interpreter and its thread: a short GIL switch interval, and
    whether the thread may wait at SCHED_FIFO at a modest priority (not inherited by threads it
    starts). Returns what to restore and the thread's own policy (None where it stays at it)."""
    interval = sys.getswitchinterval()
    if not TUNE_PYTHON_LOOP:
        return interval, None
    sys.setswitchinterval(min(interval, LOOP_SWITCH_INTERVAL))
    return interval, realtime_thread()


def realtime_leave(saved):
    sys.setswitchinterval(saved[0])


def realtime_thread():
    """The thread's own policy when it may be raised to SCHED_FIFO (tried once), else None."""
    policy = os.sched_getscheduler(0)
    if policy & ~os.SCHED_RESET_ON_FORK in (os.SCHED_FIFO, os.SCHED_RR):
        return None
    param = os.sched_getparam(0)
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(LOOP_PRIORITY))
    except OSError:
        return None
    try:
        os.sched_setscheduler(0, policy, param)
    except PermissionError:  # without CAP_SYS_NICE the reset-on-fork flag stays
        policy |= os.SCHED_RESET_ON_FORK
        os.sched_setscheduler(0, policy, param)
    return policy, param


class PacingPriority:
    """quorlix's arrangement: the pacing wait and the command poll after it at real-time priority
    where permitted (`own`, the thread's own policy, not None), the devices' calls, the rest of the
    step and an episode's end or reset at the thread's own policy."""

    def __init__(self, own):
        self.own, self.raised = own, False

    def raise_(self):
        if self.own is not None and not self.raised:
            os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(LOOP_PRIORITY))
            self.raised = True

    def lower(self):
        if self.raised:
            os.sched_setscheduler(0, *self.own)
            self.raised = False


def realtime_permitted() -> bool:
    result = []

    def probe():
        saved = realtime_enter()
        result.append(saved[1] is not None)
        realtime_leave(saved)

    thread = threading.Thread(target=probe)
    thread.start()
    thread.join()
    return result[0]


def python_teleop_loop(teleop, robot, fps, teleop_action_processor, robot_observation_processor, selected_cameras,
                       duration=None, session=None, min_control_frequency_hz=100.0):
    saved = realtime_enter()
    priority = PacingPriority(saved[1])
    try:
        return python_teleop_steps(teleop, robot, fps, teleop_action_processor, robot_observation_processor,
                                   selected_cameras, duration, session, min_control_frequency_hz, priority)
    finally:
        priority.lower()
        realtime_leave(saved)


def python_teleop_steps(teleop, robot, fps, teleop_action_processor, robot_observation_processor, selected_cameras,
                        duration, session, min_control_frequency_hz, priority):
    import logging

    import quorlix.capture as capture

    precise_sleep = capture.precise_sleep
    start = time.perf_counter()
    observation_interval_s = 1.0 / fps
    k = 1  # the next frame is due at start + k / fps
    if fps > min_control_frequency_hz:
        control_interval_s = 1.0 / fps
    else:
        multiplier = int(min_control_frequency_hz // fps) + (1 if min_control_frequency_hz % fps else 0)
        control_interval_s = 1.0 / (fps * multiplier)
    while True:
        loop_start = time.perf_counter()
        if session is not None:
            command = session.wait_for_command(timeout=0.001)
            if command == "end":
                logging.info("Stop recording requested")
                return "end", start
            if not session.is_connected:
                logging.info("Browser disconnected")
                return "end", start
            if command == "end_episode":
                priority.lower()
                python_end_episode(robot, teleop, robot_observation_processor, teleop_action_processor, session,
                                   selected_cameras, time.perf_counter() - start)
                logging.info("Episode ended.")
                return "end_episode", start
            if command == "retry_episode":
                priority.lower()
                session.reset_episode()
                session.send_status("recording", {"retried": True})
                start = time.perf_counter()
                k = 1
                logging.info("Episode reset. Recording restarted.")
                continue
        priority.lower()
        _, teleop_action = python_read_action(robot, teleop, teleop_action_processor)
        now = time.perf_counter()
        if now >= start + k * observation_interval_s:
            k = max(k + 1, int((now - start) / observation_interval_s) + 1)
            while start + k * observation_interval_s <= now:
                k += 1
            obs = python_capture_frame(robot, robot_observation_processor, selected_cameras,
                                       time.perf_counter() - start)
            if session is not None:
                for key, value in obs.items():
                    if key.startswith("observation.images."):
                        session.update_frame(key, value)
                session.log_frame(obs, list(teleop_action.values()))
        robot.send_action(teleop_action)
        dt_s = time.perf_counter() - loop_start
        priority.raise_()
        precise_sleep(control_interval_s - dt_s)
        if duration is not None and time.perf_counter() - start >= duration:
            priority.lower()
            if session is not None:
                python_end_episode(robot, teleop, robot_observation_processor, teleop_action_processor, session,
                                   selected_cameras, time.perf_counter() - start)
            return "duration", start


# ---------------------------------------------------------------------------------------------
# Timing of the calls the loop makes


class Timings:
    """Start time and duration of every call the loop makes to the outside, by kind."""

    def __init__(self):
        self.calls: list[tuple[float, float, str]] = []
        self.polls: list[tuple[float, float]] = []  # the control steps' polls (1 ms)
        self.waits: list[tuple[float, float]] = []  # precise_sleep: entry time, seconds asked
        self.late: list[float] = []  # precise_sleep: seconds returned after its deadline
        self.logged = 0
        self.stamps: list[float] = []  # episode clock readings of the logged frames

    def wrap(self, fn, kind):
        calls, clock = self.calls, time.perf_counter

        def timed(*args, **kwargs):
            t0 = clock()
            result = fn(*args, **kwargs)
            calls.append((t0, clock() - t0, kind))
            return result

        return timed

    def wrapper_cost(self) -> float:
        """Seconds that one timed call adds around the call it times."""
        noop = lambda: None  # noqa: E731
        timed = Timings().wrap(noop, "x")
        n = 200_000
        t0 = time.perf_counter()
        for _ in range(n):
            noop()
        plain = time.perf_counter() - t0
        t0 = time.perf_counter()
        for _ in range(n):
            timed()
        return max(0.0, (time.perf_counter() - t0 - plain) / n)


def timed_session_class(timings: Timings):
    import quorlix.session

    base = quorlix.session.TavemoSession
    clock = time.perf_counter

    class TimedSession(base):
        def wait_for_command(self, timeout=1.0, blocking=True):
            t0 = clock()
            result = base.wait_for_command(self, timeout=timeout, blocking=blocking)
            if timeout == 0.001:
                timings.polls.append((t0, clock() - t0))
            return result

        @property
        def is_connected(self):
            t0 = clock()
            result = base.is_connected.fget(self)
            timings.calls.append((t0, clock() - t0, "session"))
            return result

        def update_frame(self, camera_key, frame):
            t0 = clock()
            base.update_frame(self, camera_key, frame)
            timings.calls.append((t0, clock() - t0, "session"))

        def log_frame(self, observation, action, episode_end=False):
            t0 = clock()
            base.log_frame(self, observation, action, episode_end)
            timings.calls.append((t0, clock() - t0, "session"))
            if not episode_end:
                timings.logged += 1
                timings.stamps.append(observation["timestamp"])

    return TimedSession


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def analyse(timings: Timings, control_interval: float, wrapper_cost: float) -> dict:
    polls = timings.polls
    tops = [t for t, _ in polls]
    periods = np.diff(tops)
    errors = np.abs(periods - control_interval) * 1e3
    waits = sorted(timings.waits)
    wait_times = [t for t, _ in waits]
    calls = sorted(timings.calls)
    call_times = [t for t, _, _ in calls]
    own, io, pipe, sess = [], [], [], []
    blame = {"poll": 0, "device": 0, "other": 0}  # the largest part of each overrunning step
    for i in range(len(tops) - 1):
        top, poll_time = polls[i]
        j = bisect.bisect_left(wait_times, top)
        if j >= len(waits) or waits[j][0] >= tops[i + 1]:
            continue  # an iteration without pacing (the retry), or the last one
        work_end = waits[j][0]
        k0, k1 = bisect.bisect_left(call_times, top), bisect.bisect_left(call_times, work_end)
        spent = {"device": 0.0, "pipeline": 0.0, "session": 0.0}
        for _, dt, kind in calls[k0:k1]:
            spent[kind] += dt
        n_calls = k1 - k0 + 1  # the timed calls and the poll
        rest = (work_end - top) - poll_time - sum(spent.values()) - n_calls * wrapper_cost
        if work_end - top > control_interval:
            parts = {"poll": poll_time, "device": spent["device"], "other": rest + spent["pipeline"] + spent["session"]}
            blame[max(parts, key=parts.get)] += 1
        own.append(rest * 1e6)
        io.append(spent["device"] * 1e3)
        pipe.append(spent["pipeline"] * 1e6)
        sess.append(spent["session"] * 1e3)
    duration = tops[-1] - tops[0]
    return {
        "rate_hz": (len(tops) - 1) / duration,
        "err_median_ms": float(np.median(errors)),
        "err_p99_ms": float(percentile(errors, 0.99)),
        "err_max_ms": float(errors.max()),
        "overruns": sum(1 for _, s in waits if s < 0),
        "iterations": len(tops),
        "own_median_us": statistics.median(own),
        "own_p99_us": percentile(own, 0.99),
        "poll_median_ms": statistics.median(d for _, d in polls) * 1e3,
        "poll_p99_ms": percentile([d for _, d in polls], 0.99) * 1e3,
        "late_p99_ms": percentile(timings.late, 0.99) * 1e3,
        "late_max_ms": max(timings.late) * 1e3,
        "device_median_ms": statistics.median(io),
        "device_p99_ms": percentile(io, 0.99),
        "pipeline_median_us": statistics.median(pipe),
        "session_median_ms": statistics.median(sess),
        "duration_s": duration,
        "blame": "{poll}/{device}/{other}".format(**blame),
    }


# ---------------------------------------------------------------------------------------------
# The loop's own cost, with instant devices


def loop_cost(loop, fps, seconds=2.0):
    """Seconds per iteration of `loop` when the devices, the pipelines, the session and the pacing
    cost next to nothing: built-in calls (a dict copy for a read, list.append for a send) and empty
    session methods. Without pacing the loop runs as fast as it can for `seconds`; with `fps` far
    above the control rate every iteration captures a frame, with `fps` 1 none does."""
    import types

    import quorlix.capture as capture

    joints = {f"{j}.pos": 0.0 for j in ("shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll",
                                        "gripper")}
    observation = {**joints, **{name: np.zeros((480, 640, 3), np.uint8) for name in CAMERAS}}
    sent = []
    robot = types.SimpleNamespace(get_observation=observation.copy, send_action=sent.append)
    teleop = types.SimpleNamespace(get_action=joints.copy)
    nothing = lambda *args, **kwargs: None  # noqa: E731
    session = types.SimpleNamespace(wait_for_command=nothing, is_connected=True, update_frame=nothing,
                                    log_frame=nothing, end_episode=nothing, reset_episode=nothing,
                                    send_status=nothing)
    saved = capture.precise_sleep
    capture.precise_sleep = float  # a built-in that takes the seconds and returns at once
    try:
        loop(teleop, robot, fps, lambda pair: pair[0], dict, KEYS, duration=seconds, session=session)
    finally:
        capture.precise_sleep = saved
    return seconds / len(sent)


def loop_costs(loop):
    without_frame = loop_cost(loop, 1)
    with_frame = loop_cost(loop, 1_000_000)
    return {"cost_no_frame_us": without_frame * 1e6, "cost_frame_us": with_frame * 1e6,
            "cost_120hz_us": (3 * without_frame + with_frame) / 4 * 1e6}


# ---------------------------------------------------------------------------------------------
# Devices that answer at once


JOINTS = ("shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper")


class InstantRobot:
    """An SO-101 follower whose reads and writes cost next to nothing: the joints are a small dict
    and each camera shows the frame of a moving test pattern that belongs to the present moment
    (30 fps, the cameras a third of the pattern apart), so the video changes as a camera's does."""

    name = "so101_follower"

    def __init__(self, frames):
        import types

        self.config = types.SimpleNamespace(cameras={name: types.SimpleNamespace(fps=FPS) for name in CAMERAS})
        self.cameras = dict(self.config.cameras)
        self._frames = frames
        self._joints = {f"{j}.pos": 0.0 for j in JOINTS}
        self._t0 = time.perf_counter()
        self.sent = 0

    def get_state(self):
        return dict(self._joints)

    def get_observation(self):
        obs = dict(self._joints)
        n = len(self._frames)
        tick = int((time.perf_counter() - self._t0) * FPS)
        for i, name in enumerate(CAMERAS):
            obs[name] = self._frames[(tick + i * n // len(CAMERAS)) % n]
        return obs

    def send_action(self, action):
        self.sent += 1
        return action


class InstantTeleop:
    def __init__(self):
        self._t0 = time.perf_counter()

    def get_action(self):
        x = (time.perf_counter() - self._t0) % 10.0
        return {f"{j}.pos": x for j in JOINTS}


def instant_devices(tmp):
    """(robot, teleop) answering at once; the camera pictures are decoded once from a generated
    video into RGB arrays."""
    import cv2
    from servo_sim import write_synthetic_video

    path = write_synthetic_video(os.path.join(tmp, "instant.avi"), 640, 480, FPS, 2.0)
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, bgr = capture.read()
        if not ok:
            break
        frames.append(np.ascontiguousarray(bgr[..., ::-1]))
    capture.release()
    return InstantRobot(frames), InstantTeleop()


# ---------------------------------------------------------------------------------------------
# What the process's threads do meanwhile


class GilProbe(threading.Thread):
    """Every millisecond: sleep 0.5 ms with the GIL released, and note how much later than asked
    the GIL was back. At real-time priority (where allowed) the kernel wakes the probe on time, so
    what is left is the wait for the GIL."""

    def __init__(self):
        super().__init__(name="gil-probe", daemon=True)
        self.waits: list[float] = []
        self.realtime = False
        self._stop = threading.Event()

    def run(self):
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(20))
            self.realtime = True
        except OSError:
            pass
        clock, sleep, waits = time.perf_counter, time.sleep, self.waits
        while not self._stop.is_set():
            t0 = clock()
            sleep(0.0005)
            waits.append(clock() - t0 - 0.0005)
            sleep(0.0005)

    def stop(self):
        self._stop.set()
        self.join(5)


class PythonThread(threading.Thread):
    """One more thread in the process that runs plain Python all the time."""

    def __init__(self):
        super().__init__(name="plain-python", daemon=True)
        self._stop = threading.Event()
        self.rounds = 0

    def run(self):
        while not self._stop.is_set():
            total = 0
            for i in range(1000):
                total += i * i
            self.rounds += 1

    def stop(self):
        self._stop.set()
        self.join(5)


class CpuSampler(threading.Thread):
    """Reads the CPU time of every thread twice a second, so that threads which end with the
    session (its event loop, the upload workers) are counted up to their end."""

    def __init__(self):
        super().__init__(name="cpu-sampler", daemon=True)
        self.first = thread_cpu()
        self.last = dict(self.first)
        self.names = {}
        self._stop = threading.Event()

    def run(self):
        while not self._stop.wait(0.5):
            self.sample()

    def sample(self):
        self.names.update({t.native_id: t.name for t in threading.enumerate()})
        self.last.update(thread_cpu())

    def stop(self):
        self._stop.set()
        self.join(5)
        self.sample()


def thread_cpu():
    """CPU seconds used so far by each live thread of this process, by native thread id."""
    ticks = os.sysconf("SC_CLK_TCK")
    result = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/self/task/{tid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        result[int(tid)] = ((int(fields[11]) + int(fields[12])) / ticks, comm)
    return result


def thread_kind(name: str, comm: str) -> str:
    if name == "MainThread":
        return "main (control loop)"
    if name.startswith("asyncio_"):
        return "video encoders (executor)"
    if name.startswith("ThreadPoolExecutor"):
        return "upload workers"
    if name in ("gil-probe", "plain-python", "cpu-sampler"):
        return name
    if name:
        return "session event loop" if "run_loop" in name or name.startswith("Thread-") else "other Python"
    return "native: " + comm.rstrip("0123456789-_")  # threads of the libraries (gRPC, Arrow, ...)


def cpu_by_kind(before, after, seconds, names):
    """% of one core used by each kind of thread between two `thread_cpu` readings."""
    shares = {}
    for tid, (cpu, comm) in after.items():
        used = cpu - before.get(tid, (0.0, comm))[0]
        kind = thread_kind(names.get(tid, ""), comm)
        shares[kind] = shares.get(kind, 0.0) + used / seconds * 100
    return shares


def load_average():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


# ---------------------------------------------------------------------------------------------
# The robot side (main process)


def start_simulator():
    # The simulated buses answer at normal priority, as a real USB adapter's tty worker does, so
    # that a loop starving the thread that produces its replies shows here.
    proc = subprocess.Popen([sys.executable, "-m", "servo_sim", "--follower", "feetech:6", "--leader", "feetech:6"],
                            stdout=subprocess.PIPE, text=True, env={**os.environ, "SERVO_SIM_NORMAL_PRIORITY": "1"})
    ports = {}
    for line in proc.stdout:
        line = line.strip()
        if line == "ready":
            break
        role, _, device = line.partition(" ")
        ports[role] = device
    return proc, ports


CASES = {
    # name: (devices, video tracks offered, minimum control rate (Hz), one more Python thread)
    "instant-120": ("instant", False, 100.0, False),
    "video-120": ("instant", True, 100.0, False),
    "instant-250": ("instant", False, 250.0, False),
    "video-250": ("instant", True, 250.0, False),
    "video-120-thread": ("instant", True, 100.0, True),
    "sim-120": ("sim", True, 100.0, False),
}


# The published LeRobot's SO-101 classes on the simulated arms, at 30 fps with 120 Hz control:
# name: cameras
PUBLISHED_CASES = {"lerobot-120": 1, "lerobot-120-3cams": 3}


def control_rate(min_hz: float) -> float:
    multiplier = int(min_hz // FPS) + (1 if min_hz % FPS else 0)
    return FPS * multiplier


def record(label, devices, seconds, loop, video=True, min_hz=100.0, extra_thread=False, gil_probe=False,
           show_threads=False, switch_interval=None):
    import functools

    import quorlix.capture as capture
    import quorlix.config
    import quorlix.session
    from lerobot.utils.robot_utils import precise_sleep

    user = f"bench-{label}"
    child = subprocess.Popen([sys.executable, __file__, "--peer", user, "--seconds", str(seconds)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    urls = json.loads(child.stdout.readline())
    quorlix.config.TAVEMO_HTTP_SERVER = urls["http"]
    quorlix.config.TAVEMO_GRPC_SERVER = urls["flight"]

    timings = Timings()
    robot, teleop, tap, rop = devices
    saved = {name: getattr(robot, name) for name in ("get_observation", "send_action")}
    saved_action = teleop.get_action
    for name, fn in saved.items():
        setattr(robot, name, timings.wrap(fn, "device"))
    teleop.get_action = timings.wrap(saved_action, "device")
    waits = timings.waits

    late = timings.late

    def timed_precise_sleep(s):
        t0 = time.perf_counter()
        waits.append((t0, s))
        precise_sleep(s)
        late.append(time.perf_counter() - t0 - max(s, 0.0))

    own_loop = loop or capture.teleop_loop
    originals = (quorlix.session.TavemoSession, capture.precise_sleep, capture.teleop_loop)
    quorlix.session.TavemoSession = timed_session_class(timings)
    capture.precise_sleep = timed_precise_sleep
    capture.teleop_loop = functools.partial(own_loop, min_control_frequency_hz=min_hz)
    helpers = ([PythonThread()] if extra_thread else []) + ([GilProbe()] if gil_probe else [])
    for helper in helpers:
        helper.start()
    saved_interval = sys.getswitchinterval()
    if switch_interval is not None:
        sys.setswitchinterval(switch_interval)
    sampler, t_before = CpuSampler(), time.perf_counter()
    sampler.start()
    try:
        capture.run_session(robot, teleop, timings.wrap(tap, "pipeline"), timings.wrap(rop, "pipeline"),
                            KEYS if video else [], KEYS, user_id=user)
    except BaseException:
        child.kill()
        raise
    finally:
        sys.setswitchinterval(saved_interval)
        sampler.stop()
        cpu = cpu_by_kind(sampler.first, sampler.last, time.perf_counter() - t_before, sampler.names)
        if show_threads:
            print("threads: " + ", ".join(f"{tid}={name}" for tid, name in sorted(sampler.names.items())), flush=True)
        for helper in helpers:
            helper.stop()
        quorlix.session.TavemoSession, capture.precise_sleep, capture.teleop_loop = originals
        for name, fn in saved.items():
            setattr(robot, name, fn)
        teleop.get_action = saved_action
    child.stdin.write("closed\n")
    child.stdin.flush()
    reply = child.stdout.readline()
    child.wait(30)
    if not reply:
        raise RuntimeError("the recording did not complete (the browser side ended without a report)")
    received = json.loads(reply)
    result = analyse(timings, 1 / control_rate(min_hz), timings.wrapper_cost())
    result.update(loop_costs(own_loop))
    result["logged"] = timings.logged
    result["expected"] = int(result["duration_s"] * FPS)
    stamps = timings.stamps
    result["recorded_fps"] = (len(stamps) - 1) / (stamps[-1] - stamps[0])
    result["deadlines"] = int(stamps[-1] * FPS + 1e-6)
    result["received"] = received["data"] - received["closing"]
    result["received_images"] = received["images"] - received["closing"]
    result["tracks"] = received["tracks"]
    result["decoded_fps"] = [round(x, 1) for x in received["decoded_fps"]]
    result["cpu"] = cpu
    result["load"] = load_average()
    for helper in helpers:
        if isinstance(helper, PythonThread):
            result["python_rounds"] = helper.rounds / (time.perf_counter() - t_before)
        if isinstance(helper, GilProbe):
            w = sorted(helper.waits) or [0.0]
            result["gil_probe"] = "{:.3f}/{:.3f}/{:.2f}{}".format(
                percentile(w, 0.5) * 1e3, percentile(w, 0.99) * 1e3, w[-1] * 1e3, "" if helper.realtime else " (not RT)")
    return result


# ---------------------------------------------------------------------------------------------
# The published LeRobot: `quorlix capture` beside LeRobot's own `lerobot-teleoperate`


LEROBOT_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lerobot_site")
INSIDE_NETNS = "QUORLIX_BENCH_NETNS"  # set in the benchmark re-run inside a loopback-only namespace
STALL_S = 0.010  # a bus read longer than this is a stall
SETTLE_S = 2.0  # seconds after a program's first step that are not measured (connections, first frame)
JOINT_NAMES = ("shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper")


def published_lerobot() -> bool:
    from importlib.metadata import PackageNotFoundError, version

    try:
        version("lerobot")
        return True
    except PackageNotFoundError:
        return False


def reexec_in_loopback_namespace():
    """Runs this benchmark again inside a network namespace that has only loopback (as root), as
    the browser tests run: Chromium and both programs then reach nothing but this machine. Returns
    only when that cannot be done, with the reason."""
    import shutil

    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "the published-LeRobot cases run Chromium in a loopback-only network namespace: run as root"
    probe = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make a loopback-only network namespace: {probe.stderr.strip()}"
    os.environ[INSIDE_NETNS] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                          sys.executable, *sys.argv])


class PublishedRig:
    """Simulated SO-101 arms (the servo simulator in a process of its own, as a USB adapter's
    tty worker is on real hardware), generated videos as the cameras, LeRobot calibration files
    of the new motors, and quorlix's saved setup naming them (`save_setup`)."""

    def __init__(self, tmp: str, cameras: int):
        from servo_sim import write_synthetic_video
        from servo_sim.usb import UsbAdapter, environment_value

        self.tmp = tmp
        self.sim, self.ports = start_simulator()
        self.videos = {name: str(write_synthetic_video(os.path.join(tmp, f"lerobot-{name}.avi"), 640, 480, FPS, 4.0))
                       for name in CAMERAS[:cameras]}
        self.home = os.path.join(tmp, "hf")
        self.calibration = os.path.join(tmp, "calibration")
        for kind, device_id in (("robots", "follower_arm"), ("teleoperators", "leader_arm")):
            os.makedirs(os.path.join(self.calibration, "quorlix", kind), exist_ok=True)
            with open(os.path.join(self.calibration, "quorlix", kind, f"{device_id}.json"), "w") as f:
                json.dump({joint: {"id": i, "drive_mode": 0, "homing_offset": 0, "range_min": 0, "range_max": 4095}
                           for i, joint in enumerate(JOINT_NAMES, start=1)}, f)
        self.usb = environment_value([UsbAdapter(self.ports[role], 0x1A86, 0x55D3, f"SIM-{role.upper()}")
                                      for role in ("follower", "leader")])

    def save_setup(self) -> None:
        """quorlix's saved setup of these arms and cameras, with no camera choice yet: every run
        starts with the operator's choice (a run saves the choice it was given)."""
        role = lambda name, serial: {"id": f"{name}_arm", "serial_number": serial,  # noqa: E731
                                     "last_port": self.ports[name], "motor_type": "feetech", "motor_count": 6}
        os.makedirs(os.path.join(self.home, "lerobot", "quorlix"), exist_ok=True)
        with open(os.path.join(self.home, "lerobot", "quorlix", "setup.json"), "w") as f:
            json.dump({"robot_type": "so101_follower", "teleop_type": "so101_leader",
                       "leader": role("leader", "SIM-LEADER"), "follower": role("follower", "SIM-FOLLOWER"),
                       "cameras": {name: {"type": "opencv", "index_or_path": path, "width": 640, "height": 480,
                                          "fps": FPS} for name, path in self.videos.items()},
                       "selected_cameras": []}, f)

    def env(self, bus_log: str, **extra) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVEMO_", "PLESSA_", "HF_", "LEROBOT_SIM"))}
        # A PYTHONPATH of the benchmark's own (another build of quorlix to compare) comes after the site.
        path = os.pathsep.join(filter(None, [LEROBOT_SITE, os.environ.get("PYTHONPATH")]))
        env.update(PYTHONPATH=path, QUORLIX_BENCH_BUS_LOG=bus_log, HF_HOME=self.home,
                   HF_LEROBOT_HOME=os.path.join(self.home, "lerobot"), HF_LEROBOT_CALIBRATION=self.calibration,
                   LEROBOT_SIM_USB=self.usb, QUORLIX_TEST_INDEX_URL="http://127.0.0.1:9/simple",
                   PYTHONUNBUFFERED="1", NO_COLOR="1", TERM="dumb", COLUMNS="200", **extra)
        return env

    def close(self):
        self.sim.terminate()
        self.sim.wait(10)


def read_bus_log(path: str) -> tuple[dict, dict]:
    """(reads, writes) by port: [(start, seconds, result)] and [start]."""
    reads, writes = {}, {}
    with open(path) as f:
        for line in f:
            kind, port, *fields = line.split()
            if kind == "read":
                reads.setdefault(port, []).append((float(fields[0]), float(fields[1]), int(fields[2])))
            else:
                writes.setdefault(port, []).append(float(fields[0]))
    return reads, writes


def bus_figures(path: str, follower: str, since: float, until: float) -> dict:
    """The control steps (the follower's goal-position writes, one per step) and the bus reads
    between two monotonic readings."""
    reads, writes = read_bus_log(path)
    steps = [t for t in writes.get(follower, []) if since <= t <= until]
    periods = np.diff(steps) * 1e3
    window = steps[-1] - steps[0]
    timed = [(t, d, r) for port in reads.values() for t, d, r in port if since <= t <= until]
    stalls = sum(1 for _, d, _ in timed if d > STALL_S)
    return {
        "rate_hz": (len(steps) - 1) / window,
        "step_median_ms": float(np.median(periods)),
        "step_p99_ms": float(np.percentile(periods, 99)),
        "step_p999_ms": float(np.percentile(periods, 99.9)),
        "step_max_ms": float(periods.max()),
        "steps": len(steps),
        "bus_reads": len(timed),
        "read_p99_ms": float(np.percentile([d for _, d, _ in timed], 99)) * 1e3,
        "stalls": stalls,
        "stalls_per_min": stalls / window * 60,
        "read_failures": sum(1 for _, _, r in timed if r != 0),
        "window_s": window,
    }


def recorded_figures(directory) -> dict:
    """The frames the backend stored: the recorded rate by the episode clock, the deadlines
    k / fps that got no frame, and how often a camera's image is the same as in the frame before."""
    import pyarrow as pa

    def table(name):
        with pa.OSFile(str(name), "rb") as source:
            return pa.ipc.open_file(source).read_all()

    [data] = sorted(directory.glob("episode-*.data.arrow"))
    [images] = sorted(directory.glob("episode-*.images.arrow"))
    data, images = table(data), table(images)
    regular = [not end for end in data.column("episode_end").to_pylist()]
    stamps = [t for t, keep in zip(data.column("timestamp").to_pylist(), regular) if keep]
    slots = [round(t * FPS) for t in stamps]
    skipped = sum(b - a - 1 for a, b in zip(slots, slots[1:]))
    repeats, pairs = 0, 0
    for field in images.schema:
        if pa.types.is_binary(field.type):
            jpegs = [j for j, keep in zip(images.column(field.name).to_pylist(), regular) if keep]
            repeats += sum(1 for a, b in zip(jpegs, jpegs[1:]) if a == b)
            pairs += len(jpegs) - 1
    return {
        "recorded_fps": (len(stamps) - 1) / (stamps[-1] - stamps[0]),
        "frames": len(stamps),
        "deadlines_skipped": skipped,
        "repeated_images": f"{repeats} of {pairs}",
    }


def tail(path: str, lines: int = 15) -> str:
    """The last lines of a program's output (its temporary directory goes with the benchmark)."""
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def run_quorlix_capture(rig, tmp, label, seconds) -> dict:
    import asyncio

    from tavemo_local import LocalBackend
    from tavemo_local.chromium import Chromium
    from tavemo_local.operator import OperatorPage, wait_for_line

    bus_log = os.path.join(tmp, f"{label}.bus")
    sign_in = os.path.join(tmp, f"{label}.sign-in")
    opener = os.path.join(tmp, f"{label}.open-url")
    with open(opener, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{sign_in}"\n')
    os.chmod(opener, 0o755)
    keys = [f"observation.images.cam_{name}" for name in rig.videos]
    rig.save_setup()
    with LocalBackend(data_dir=os.path.join(tmp, f"{label}.data")) as backend:
        env = rig.env(bus_log, BROWSER=opener, TAVEMO_HTTP_SERVER=backend.http_url,
                      TAVEMO_GRPC_SERVER=backend.flight_url, PLESSA_URL=backend.http_url)
        with open(os.path.join(tmp, f"{label}.log"), "wb") as out:
            proc = subprocess.Popen([os.path.join(os.path.dirname(sys.executable), "quorlix"), "capture"],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)

        async def operate():
            async with Chromium() as browser:
                page = OperatorPage(browser, timeout=120)
                await page.open(await wait_for_line(pathlib.Path(sign_in), 120))
                await page.wait_connected()
                await page.choose_cameras(keys)
                await page.start_episode(1)
                started = time.monotonic()
                await asyncio.sleep(seconds + SETTLE_S)
                ended = time.monotonic()
                await page.end_episode(1)
                await page.end_session()
                return started, ended

        try:
            started, ended = asyncio.run(operate())
            status = proc.wait(120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        if status != 0:
            raise RuntimeError(f"quorlix capture ended with {status}:\n{tail(out.name)}")
        [directory] = backend.recordings(backend.user_name)
    result = bus_figures(bus_log, rig.ports["follower"], started + SETTLE_S, ended)
    result.update(recorded_figures(directory))
    return result


def run_lerobot_teleoperate(rig, tmp, label, seconds) -> dict:
    bus_log = os.path.join(tmp, f"{label}.bus")
    cameras = "{" + ", ".join(f"{name}: {{type: opencv, index_or_path: {path}, width: 640, height: 480, fps: {FPS}}}"
                              for name, path in rig.videos.items()) + "}"
    command = [os.path.join(os.path.dirname(sys.executable), "lerobot-teleoperate"),
               "--robot.type=so101_follower", f"--robot.port={rig.ports['follower']}", "--robot.id=follower_arm",
               f"--robot.calibration_dir={os.path.join(rig.calibration, 'quorlix', 'robots')}",
               f"--robot.cameras={cameras}",
               "--teleop.type=so101_leader", f"--teleop.port={rig.ports['leader']}", "--teleop.id=leader_arm",
               f"--teleop.calibration_dir={os.path.join(rig.calibration, 'quorlix', 'teleoperators')}",
               "--fps=120", f"--teleop_time_s={seconds + SETTLE_S + 1.0}", "--display_data=false"]
    with open(os.path.join(tmp, f"{label}.log"), "wb") as out:
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=rig.env(bus_log), timeout=seconds + 120).returncode
    if status != 0:
        raise RuntimeError(f"lerobot-teleoperate ended with {status}:\n{tail(out.name)}")
    _, writes = read_bus_log(bus_log)
    first = writes[rig.ports["follower"]][0]
    return bus_figures(bus_log, rig.ports["follower"], first + SETTLE_S, first + SETTLE_S + seconds)


PUBLISHED_ROWS = [
    ("control rate (Hz)", "rate_hz", "{:.2f}"),
    ("step median (ms)", "step_median_ms", "{:.2f}"),
    ("step p99 (ms)", "step_p99_ms", "{:.2f}"),
    ("step p99.9 (ms)", "step_p999_ms", "{:.2f}"),
    ("worst step (ms)", "step_max_ms", "{:.2f}"),
    ("steps measured", "steps", "{}"),
    ("bus reads (both arms)", "bus_reads", "{}"),
    ("bus read p99 (ms)", "read_p99_ms", "{:.2f}"),
    ("bus reads over 10 ms", "stalls", "{}"),
    ("bus reads over 10 ms per minute", "stalls_per_min", "{:.1f}"),
    ("bus reads failed (time-out, corrupt)", "read_failures", "{}"),
    ("recorded rate by the episode clock (fps)", "recorded_fps", "{:.3f}"),
    ("frames recorded", "frames", "{}"),
    ("frame deadlines skipped", "deadlines_skipped", "{}"),
    ("images the same as the frame before", "repeated_images", "{}"),
    ("load average (1, 5, 15 min) at the end", "load", "{}"),
]


def published_case(name, cameras, seconds, run, tmp, rig_cache):
    """One run of a published-LeRobot case: both programs one after the other on the same arms
    (the order alternates between runs), each measured over `seconds`."""
    rig = rig_cache.get(cameras)
    if rig is None:
        rig = rig_cache[cameras] = PublishedRig(tmp, cameras)
    programs = [("quorlix capture", run_quorlix_capture), ("lerobot-teleoperate", run_lerobot_teleoperate)]
    if run % 2:
        programs.reverse()
    results = {}
    for label, runner in programs:
        print(f"[{name} run {run + 1}] {label} for {seconds:.0f} s at 120 Hz (load {load_average()})...", flush=True)
        try:
            results[label] = runner(rig, tmp, f"{name}-{run}-{label.split()[0]}", seconds)
            results[label]["load"] = load_average()
        except Exception as e:  # a failed recording is reported; the other cases go on
            print(f"[{name}] {label} failed: {type(e).__name__}: {e}", flush=True)
    if len(results) < 2:
        return None
    labels = ["quorlix capture", "lerobot-teleoperate"]
    print()
    print(f"== {name} (run {run + 1})")
    print(f"{'':44}" + "".join(f"{label:>22}" for label in labels))
    for title, key, fmt in PUBLISHED_ROWS:
        cells = [fmt.format(results[label][key]) if key in results[label] else "-" for label in labels]
        print(f"{title:44}" + "".join(f"{cell:>22}" for cell in cells))
    sys.stdout.flush()
    return results


def published_verdict(q, lr) -> str:
    """The aims with the published library: quorlix's step p99.9 within 1.25 times LeRobot's own
    loop's plus 2 ms, bus stalls per minute within 2 of its, the recorded rate within 0.2 % of 30."""
    checks = [q["step_p999_ms"] <= 1.25 * lr["step_p999_ms"] + 2.0,
              q["stalls_per_min"] <= lr["stalls_per_min"] + 2.0,
              abs(q["recorded_fps"] - FPS) <= 0.002 * FPS]
    return "met" if all(checks) else "not met (" + ", ".join(
        what for what, ok in zip(("p99.9", "stalls", "fps"), checks) if not ok) + ")"


def print_published_summary(all_results):
    if not all_results:
        return
    print()
    print("== summary, published LeRobot (quorlix capture / lerobot-teleoperate)")
    print(f"{'case':18}{'rate Hz':>16}{'p99 ms':>14}{'p99.9 ms':>14}{'worst ms':>16}{'stalls/min':>13}"
          f"{'fps':>9}{'skipped':>9}{'repeats':>14}  aims")
    for name, results in all_results:
        q, lr = results["quorlix capture"], results["lerobot-teleoperate"]
        print(f"{name:18}{q['rate_hz']:>8.1f}/{lr['rate_hz']:<7.1f}{q['step_p99_ms']:>7.2f}/{lr['step_p99_ms']:<6.2f}"
              f"{q['step_p999_ms']:>7.2f}/{lr['step_p999_ms']:<6.2f}{q['step_max_ms']:>8.1f}/{lr['step_max_ms']:<7.1f}"
              f"{q['stalls_per_min']:>6.1f}/{lr['stalls_per_min']:<6.1f}{q['recorded_fps']:>9.3f}"
              f"{q['deadlines_skipped']:>9}{q['repeated_images']:>14}  {published_verdict(q, lr)}")


ROWS = [
    ("control rate (Hz)", "rate_hz", "{:.2f}"),
    ("period error median (ms)", "err_median_ms", "{:.4f}"),
    ("period error p99 (ms)", "err_p99_ms", "{:.4f}"),
    ("period error max (ms)", "err_max_ms", "{:.3f}"),
    ("overruns", "overruns", "{}"),
    ("overruns mostly in: poll/device I/O/other", "blame", "{}"),
    ("iterations", "iterations", "{}"),
    ("rest of the step median (us/iteration)", "own_median_us", "{:.1f}"),
    ("rest of the step p99 (us/iteration)", "own_p99_us", "{:.1f}"),
    ("loop's own cost, step without frame (us)", "cost_no_frame_us", "{:.2f}"),
    ("loop's own cost, step with frame (us)", "cost_frame_us", "{:.2f}"),
    ("loop's own cost at 120 Hz / 30 fps (us/step)", "cost_120hz_us", "{:.2f}"),
    ("command poll median (ms)", "poll_median_ms", "{:.3f}"),
    ("command poll p99 (ms)", "poll_p99_ms", "{:.3f}"),
    ("pacing lateness p99 (ms)", "late_p99_ms", "{:.3f}"),
    ("pacing lateness max (ms)", "late_max_ms", "{:.3f}"),
    ("device I/O median (ms/iteration)", "device_median_ms", "{:.3f}"),
    ("device I/O p99 (ms/iteration)", "device_p99_ms", "{:.3f}"),
    ("pipelines median (us/iteration)", "pipeline_median_us", "{:.1f}"),
    ("session frame calls median (ms/iteration)", "session_median_ms", "{:.3f}"),
    ("recorded rate by the episode clock (fps)", "recorded_fps", "{:.3f}"),
    ("frame deadlines passed (k / fps)", "deadlines", "{}"),
    ("frames logged", "logged", "{}"),
    ("frames expected", "expected", "{}"),
    ("frames received (data)", "received", "{}"),
    ("frames received (images)", "received_images", "{}"),
    ("video frames decoded per track", "tracks", "{}"),
    ("video frames decoded per second per track", "decoded_fps", "{}"),  # while recording
    ("GIL probe wait median/p99/max (ms)", "gil_probe", "{}"),
    ("extra Python thread: rounds of work per second", "python_rounds", "{:.0f}"),
    ("load average (1, 5, 15 min) at the end", "load", "{}"),
]


def print_case(name, results):
    labels = list(results)
    print()
    print(f"== {name}")
    print(f"{'':44}" + "".join(f"{label:>20}" for label in labels))
    for title, key, fmt in ROWS:
        if any(key not in results[label] for label in labels):
            continue
        print(f"{title:44}" + "".join(f"{fmt.format(results[label][key]):>20}" for label in labels))
    kinds = sorted({k for label in labels for k in results[label]["cpu"]},
                   key=lambda k: -max(results[label]["cpu"].get(k, 0.0) for label in labels))
    for kind in kinds:
        title = f"CPU, {kind} (% of a core)"
        print(f"{title:44}" + "".join(f"{results[label]['cpu'].get(kind, 0.0):>20.1f}" for label in labels))
    sys.stdout.flush()


def print_summary(all_results):
    print()
    print("== summary (quorlix / plain Python)")
    head = f"{'case':18}{'rate Hz':>16}{'p99 ms':>16}{'max ms':>16}{'overruns':>12}{'decoded fps per track':>34}"
    print(head)
    for name, results in all_results:
        q, p = results["quorlix"], results["plain Python"]
        fps = "/".join(f"{x:.0f}" for x in q["decoded_fps"]) + " | " + "/".join(f"{x:.0f}" for x in p["decoded_fps"])
        print(f"{name:18}{q['rate_hz']:>8.1f}/{p['rate_hz']:<7.1f}{q['err_p99_ms']:>8.3f}/{p['err_p99_ms']:<7.3f}"
              f"{q['err_max_ms']:>8.2f}/{p['err_max_ms']:<7.2f}{q['overruns']:>6}/{p['overruns']:<5}{fps:>34}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="length of each recording")
    parser.add_argument("--case", action="append", choices=list(CASES) + list(PUBLISHED_CASES),
                        help="run only these cases (repeatable)")
    parser.add_argument("--runs", type=int, default=1, help="run every case this many times")
    parser.add_argument("--gil-probe", action="store_true", help="measure the GIL wait of a probe thread")
    parser.add_argument("--switch-interval", type=float, metavar="S",
                        help="the GIL switch interval set for each whole recording (default: as it is); both loops "
                             "shorten it to 0.2 ms while they run, unless it is shorter")
    parser.add_argument("--no-loop-tuning", action="store_true",
                        help="the plain-Python loop keeps the thread's priority and the switch interval as they are "
                             "(to compare with a quorlix build that does not set them)")
    parser.add_argument("--cpus", type=int, metavar="N",
                        help="run the robot side on its first N processors only (a smaller robot computer)")
    parser.add_argument("--show-threads", action="store_true",
                        help="print the native id of every Python thread (to match outside tools' output)")
    parser.add_argument("--peer", metavar="USER", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        return peer_main(args.peer, args.seconds)
    global TUNE_PYTHON_LOOP
    TUNE_PYTHON_LOOP = not args.no_loop_tuning
    if args.cpus:
        cpus = sorted(os.sched_getaffinity(0))[: args.cpus]
        for tid in os.listdir("/proc/self/task"):  # every thread so far; later ones inherit it
            os.sched_setaffinity(int(tid), cpus)

    cases = args.case or list(CASES) + (list(PUBLISHED_CASES) if published_lerobot() else [])
    if any(c in PUBLISHED_CASES for c in cases):
        problem = None
        if not published_lerobot():
            problem = "the published-LeRobot cases need the published library: run with .venv-lerobot/bin/python"
        elif not os.environ.get(INSIDE_NETNS):
            problem = reexec_in_loopback_namespace()  # returns only when it cannot
        if problem:
            print(f"{problem}; skipping {', '.join(c for c in cases if c in PUBLISHED_CASES)}", flush=True)
            cases = [c for c in cases if c not in PUBLISHED_CASES]

    pin_loopback()
    import logging

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s: %(message)s")
    import quorlix.webrtc_streamer as ws

    ws.STUN_HOST = ws.TURN_HOST = "x" * 64 + ".invalid"  # no outside server
    import lerobot.robots.so_follower  # noqa: F401
    import lerobot.teleoperators.so_leader  # noqa: F401
    from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig
    from lerobot.processor import make_default_processors
    from lerobot.robots import RobotConfig, make_robot_from_config
    from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config
    from servo_sim import write_synthetic_video

    tuning = (f"real-time priority for the loops' thread: {'permitted' if realtime_permitted() else 'not permitted'}"
              f"; GIL switch interval {(args.switch_interval or sys.getswitchinterval()) * 1e3:g} ms"
              f" ({min(args.switch_interval or 1.0, sys.getswitchinterval(), LOOP_SWITCH_INTERVAL) * 1e3:g} ms"
              " while a loop runs)")
    if not TUNE_PYTHON_LOOP:
        tuning = ("the plain-Python loop leaves its thread's priority and the GIL switch interval "
                  f"({(args.switch_interval or sys.getswitchinterval()) * 1e3:g} ms) as they are")
    print(f"{tuning};"
          f" {os.cpu_count()} processors, {len(os.sched_getaffinity(0))} usable", flush=True)
    tap, _, rop = make_default_processors()
    tmp = tempfile.TemporaryDirectory()
    sim = None
    devices = {}
    try:
        if any(CASES.get(c, ("",))[0] == "instant" for c in cases):
            robot, teleop = instant_devices(tmp.name)
            devices["instant"] = (robot, teleop, tap, rop)
        if any(CASES.get(c, ("",))[0] == "sim" for c in cases):
            sim, ports = start_simulator()
            cameras = {name: OpenCVCameraConfig(index_or_path=str(write_synthetic_video(
                os.path.join(tmp.name, f"{name}.avi"), 640, 480, FPS, 4.0)), width=640, height=480, fps=FPS)
                for name in CAMERAS}
            robot = make_robot_from_config(RobotConfig.get_choice_class("so101_follower")(
                id="bench_follower", port=ports["follower"], cameras=cameras, calibration_dir=tmp.name))
            teleop = make_teleoperator_from_config(TeleoperatorConfig.get_choice_class("so101_leader")(
                id="bench_leader", port=ports["leader"], calibration_dir=tmp.name))
            teleop.connect()
            robot.connect()
            devices["sim"] = (robot, teleop, tap, rop)
        all_results, published_results, rigs = [], [], {}
        for run in range(args.runs):
            for name in cases:
                if name in PUBLISHED_CASES:
                    results = published_case(name, PUBLISHED_CASES[name], args.seconds, run, tmp.name, rigs)
                    if results:
                        published_results.append((name, results))
                    continue
                kind, video, min_hz, extra = CASES[name]
                results = {}
                for label, loop in (("quorlix", None), ("plain Python", python_teleop_loop)):
                    print(f"[{name}{f' run {run + 1}' if args.runs > 1 else ''}] recording {args.seconds:.0f} s "
                          f"with the {label} loop at {control_rate(min_hz):.0f} Hz (load {load_average()})...",
                          flush=True)
                    try:
                        results[label] = record(f"{name}-{label.replace(' ', '-')}", devices[kind], args.seconds,
                                                loop, video=video, min_hz=min_hz, extra_thread=extra,
                                                gil_probe=args.gil_probe, show_threads=args.show_threads,
                                                switch_interval=args.switch_interval)
                    except Exception as e:  # a failed recording is reported; the other cases go on
                        print(f"[{name}] the {label} recording failed: {type(e).__name__}: {e}", flush=True)
                if len(results) < 2:
                    continue
                print_case(name + (f" (run {run + 1})" if args.runs > 1 else ""), results)
                all_results.append((name, results))
        if all_results:
            print_summary(all_results)
        print_published_summary(published_results)
    finally:
        for rig in rigs.values():
            rig.close()
        if "sim" in devices:
            robot, teleop = devices["sim"][:2]
            teleop.disconnect()
            robot.disconnect()
        if sim is not None:
            sim.terminate()
            sim.wait(10)
        tmp.cleanup()


if __name__ == "__main__":
    main()
