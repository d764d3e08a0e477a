"""The control loop of a recording, measured during a real session.

    .venv/bin/python bench/bench_control_loop.py [--seconds 60]

Simulated SO-101 arms (servo simulator on pseudo-terminals in a process of its own, Feetech at
1 Mbaud, six motors each), three synthetic 640x480 cameras at 30 fps (generated video files that
OpenCV reads on each camera's reader thread), and the local backend with the test browser peer
(in another process, as they are on other machines in use) receiving the three video tracks.
One episode is recorded for `--seconds` through `run_session`, twice: with quorlix's control loop,
and with the same steps written as a plain-Python loop below. Printed for each, side by side:
achieved control rate, period error (median, p99, max; from the top of one iteration to the top
of the next), overruns, the loop's own overhead per iteration (the iteration's time before pacing
less the time spent in device I/O, the LeRobot pipelines and the session's calls), frames logged
vs. expected, the recorded frame rate by the episode clock (frames are due on its deadlines
k / fps; declared: 30), and frames received by the Flight server.

Goal: 120 Hz held with p99 period error under 0.5 ms, every frame received.

`--no-video` offers the browser no video tracks (the frames are still logged with their images),
to show what the WebRTC video work on the session's loop thread costs the loop.
"""

from __future__ import annotations

import argparse
import bisect
import json
import os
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
            time.sleep(seconds)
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


def python_teleop_loop(teleop, robot, fps, teleop_action_processor, robot_observation_processor, selected_cameras,
                       duration=None, session=None, min_control_frequency_hz=100.0):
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
                python_end_episode(robot, teleop, robot_observation_processor, teleop_action_processor, session,
                                   selected_cameras, time.perf_counter() - start)
                logging.info("Episode ended.")
                return "end_episode", start
            if command == "retry_episode":
                session.reset_episode()
                session.send_status("recording", {"retried": True})
                start = time.perf_counter()
                k = 1
                logging.info("Episode reset. Recording restarted.")
                continue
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
        precise_sleep(control_interval_s - dt_s)
        if duration is not None and time.perf_counter() - start >= duration:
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
# The robot side (main process)


def start_simulator():
    proc = subprocess.Popen([sys.executable, "-m", "servo_sim", "--follower", "feetech:6", "--leader", "feetech:6"],
                            stdout=subprocess.PIPE, text=True)
    ports = {}
    for line in proc.stdout:
        line = line.strip()
        if line == "ready":
            break
        role, _, device = line.partition(" ")
        ports[role] = device
    return proc, ports


def record(label, devices, seconds, loop, video=True):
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

    originals = (quorlix.session.TavemoSession, capture.precise_sleep, capture.teleop_loop)
    quorlix.session.TavemoSession = timed_session_class(timings)
    capture.precise_sleep = timed_precise_sleep
    if loop is not None:
        capture.teleop_loop = loop
    try:
        capture.run_session(robot, teleop, timings.wrap(tap, "pipeline"), timings.wrap(rop, "pipeline"),
                            KEYS if video else [], KEYS, user_id=user)
    finally:
        quorlix.session.TavemoSession, capture.precise_sleep, capture.teleop_loop = originals
        for name, fn in saved.items():
            setattr(robot, name, fn)
        teleop.get_action = saved_action
    child.stdin.write("closed\n")
    child.stdin.flush()
    received = json.loads(child.stdout.readline())
    child.wait(30)
    result = analyse(timings, 1 / 120, timings.wrapper_cost())
    result.update(loop_costs(loop or capture.teleop_loop))
    result["logged"] = timings.logged
    result["expected"] = int(result["duration_s"] * FPS)
    stamps = timings.stamps
    result["recorded_fps"] = (len(stamps) - 1) / (stamps[-1] - stamps[0])
    result["deadlines"] = int(stamps[-1] * FPS + 1e-6)
    result["received"] = received["data"] - received["closing"]
    result["received_images"] = received["images"] - received["closing"]
    result["tracks"] = received["tracks"]
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--no-video", action="store_true",
                        help="offer the browser no video tracks (frames are still logged with their images)")
    parser.add_argument("--peer", metavar="USER", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        return peer_main(args.peer, args.seconds)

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

    sim, ports = start_simulator()
    tmp = tempfile.TemporaryDirectory()
    try:
        cameras = {name: OpenCVCameraConfig(index_or_path=str(write_synthetic_video(
            os.path.join(tmp.name, f"{name}.avi"), 640, 480, FPS, 4.0)), width=640, height=480, fps=FPS)
            for name in CAMERAS}
        robot = make_robot_from_config(RobotConfig.get_choice_class("so101_follower")(
            id="bench_follower", port=ports["follower"], cameras=cameras, calibration_dir=tmp.name))
        teleop = make_teleoperator_from_config(TeleoperatorConfig.get_choice_class("so101_leader")(
            id="bench_leader", port=ports["leader"], calibration_dir=tmp.name))
        tap, _, rop = make_default_processors()
        teleop.connect()
        robot.connect()
        try:
            results = {}
            for label, loop in (("quorlix", None), ("plain Python", python_teleop_loop)):
                print(f"recording {args.seconds:.0f} s with the {label} loop...", flush=True)
                results[label] = record(label.replace(" ", "-"), (robot, teleop, tap, rop), args.seconds, loop,
                                        video=not args.no_video)
        finally:
            teleop.disconnect()
            robot.disconnect()
    finally:
        sim.terminate()
        sim.wait(10)
        tmp.cleanup()

    rows = [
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
        ("video frames received per track", "tracks", "{}"),
    ]
    labels = list(results)
    print()
    print(f"{'':44}" + "".join(f"{label:>16}" for label in labels))
    for title, key, fmt in rows:
        print(f"{title:44}" + "".join(f"{fmt.format(results[label][key]):>16}" for label in labels))


if __name__ == "__main__":
    main()
