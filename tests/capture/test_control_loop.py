"""The control loop's schedule and command handling, on a clock that moves only when the loop
waits: pacing, frame timing, retries, closing frames and exit reasons are checked step by step.
The robot and teleoperator are stand-ins for hardware; the session is a scripted browser queue."""

import logging
import types

import numpy as np
import pytest

import quorlix.capture as capture

CAM = "observation.images.cam_front"
IMAGE = np.zeros((4, 6, 3), np.uint8)
OVERSHOOT = 1e-9  # a real wait ends a little after its deadline


class FakeClock:
    """time.perf_counter for the loop: stands still except in precise_sleep and in the devices."""

    def __init__(self):
        self.now = 100.0
        self.waits = []

    def perf_counter(self):
        return self.now

    def precise_sleep(self, seconds):
        self.waits.append(seconds)
        if seconds > 0:
            self.now += seconds + OVERSHOOT


class Devices:
    """Robot and teleoperator whose calls are logged, with the clock's reading at each."""

    def __init__(self, clock, send_cost=0.0):
        self.clock = clock
        self.calls = []
        self.send_cost = send_cost

    # robot
    def get_observation(self):
        self.calls.append(("get_observation", self.clock.now))
        return {"front": IMAGE, "j.pos": 1.0, "timestamp": -5.0}

    def send_action(self, action):
        self.calls.append(("send_action", self.clock.now))
        self.clock.now += self.send_cost

    # teleoperator
    def get_action(self):
        return {"j.pos": 2.0}

    def count(self, name):
        return sum(1 for call, _ in self.calls if call == name)


def action_pipeline(pair):
    action, state = pair
    assert state is None  # no robot read for the action: the observation is read for frames only
    return dict(action)


class ScriptedSession:
    """The session as the loop uses it: commands come from a script, one per poll (None when the
    script is out), and every call is kept."""

    def __init__(self, clock, script=(), disconnect_at=None, reset_refused=None):
        self.clock = clock
        self.script = list(script)
        self.polls = 0
        self.disconnect_at = disconnect_at
        self.calls = []
        self.reset_refused = reset_refused  # why the backend does not reset, or None: it does
        self._episode_reset_failure = None

    def wait_for_command(self, timeout=1.0, blocking=True):
        self.polls += 1
        self.calls.append(("poll", timeout))
        return self.script.pop(0) if self.script else None

    @property
    def is_connected(self):
        return self.disconnect_at is None or self.polls < self.disconnect_at

    def update_frame(self, key, frame):
        self.calls.append(("update_frame", key))

    def log_frame(self, observation, action, episode_end=False):
        self.calls.append(("log_frame", observation, action, episode_end))

    def end_episode(self):
        self.calls.append(("end_episode",))

    def reset_episode(self):
        self.calls.append(("reset_episode",))
        self._episode_reset_failure = self.reset_refused
        return self.reset_refused is None

    def send_status(self, status, data=None):
        self.calls.append(("send_status", status, data))

    def logged(self):
        return [c for c in self.calls if c[0] == "log_frame"]


@pytest.fixture
def clock(monkeypatch):
    clock = FakeClock()
    monkeypatch.setattr(capture, "time", types.SimpleNamespace(perf_counter=clock.perf_counter))
    monkeypatch.setattr(capture, "precise_sleep", clock.precise_sleep)
    return clock


def run(clock, devices, fps=30, session=None, duration=None, selected=(CAM,), **kw):
    return capture.teleop_loop(devices, devices, fps, action_pipeline, dict, list(selected), duration=duration,
                               session=session, **kw)


@pytest.mark.parametrize("fps, rate", [(30, 120), (25, 100), (15, 105), (60, 120), (100, 100), (120, 120),
                                       (200, 200)])
def test_control_rate_and_frame_schedule_without_session(clock, fps, rate):
    devices = Devices(clock)
    reason, start = run(clock, devices, fps=fps, duration=1.0)
    assert (reason, start) == ("duration", 100.0)
    # every step waits for the whole control interval (the step itself took no time)
    assert set(clock.waits) == {1.0 / rate}
    assert len(clock.waits) in (rate, rate + 1)
    assert devices.count("send_action") == len(clock.waits)
    # one frame per frame period, the first one period after the start, captured only on a step
    frames = [t for call, t in devices.calls if call == "get_observation"]
    assert len(frames) == min(fps, rate) - 1  # the loop ends where the last period's frame would be due
    assert frames[0] - start >= 1.0 / fps
    assert all(b - a >= 1.0 / fps for a, b in zip(frames, frames[1:]))


def test_overrun_step_waits_a_negative_time(clock):
    devices = Devices(clock, send_cost=0.02)  # each step takes longer than 1/120 s
    run(clock, devices, duration=0.1)
    assert all(w == pytest.approx(1 / 120 - 0.02) for w in clock.waits)
    assert clock.now - 100.0 == pytest.approx(0.1, abs=0.02)


def test_frames_are_previewed_and_logged_with_the_episode_clock(clock):
    session = ScriptedSession(clock)
    devices = Devices(clock)
    assert run(clock, devices, session=session, duration=0.2) == ("duration", 100.0)
    logged = session.logged()
    *regular, closing = logged
    assert len(regular) == 5
    for _, obs, action, end in regular:
        assert list(obs) == [CAM, "state", "timestamp"] and obs[CAM] is IMAGE
        assert obs["state"].dtype == np.float32 and obs["state"].tolist() == [1.0]
        assert action == [2.0] and end is False
    stamps = [obs["timestamp"] for _, obs, _, _ in logged]
    assert stamps[0] >= 1 / 30 and stamps == sorted(stamps)
    assert closing[3] is True and closing[1]["timestamp"] >= 0.2
    assert session.calls[-1] == ("end_episode",)
    # the preview shows the selected camera once per logged frame; every poll waits 1 ms
    assert sum(1 for c in session.calls if c == ("update_frame", CAM)) == len(regular)
    assert {c[1] for c in session.calls if c[0] == "poll"} == {0.001}


def test_unselected_cameras_are_neither_logged_nor_previewed(clock):
    session = ScriptedSession(clock)
    run(clock, Devices(clock), session=session, duration=0.1, selected=())
    assert all(list(c[1]) == ["state", "timestamp"] for c in session.logged())
    assert not [c for c in session.calls if c[0] == "update_frame"]


@pytest.mark.parametrize("script, disconnect_at, reason, message, closing", [
    (["start", {"command": "arrow"}, "end"], None, "end", "Stop recording requested", False),
    ([None, "end_episode"], None, "end_episode", "Episode ended.", True),
    # a lost browser wins over an "end_episode" of the same poll
    ([None, None, "end_episode"], 3, "end", "Browser disconnected", False),
])
def test_commands_end_the_loop(clock, caplog, script, disconnect_at, reason, message, closing):
    caplog.set_level(logging.INFO)
    session = ScriptedSession(clock, script, disconnect_at)
    devices = Devices(clock)
    assert run(clock, devices, session=session) == (reason, 100.0)
    assert message in caplog.messages
    assert [c[3] for c in session.logged()] == ([True] if closing else [])
    assert (("end_episode",) in session.calls) is closing
    if closing:  # the closing frame's action is logged but not sent
        assert devices.count("send_action") == len(script) - 1


def test_retry_restarts_the_episode_clock(clock, caplog):
    caplog.set_level(logging.INFO)
    # nine steps (two frames at 1/30 s), the retry, nine more steps, then "end"
    session = ScriptedSession(clock, [None] * 9 + ["retry_episode"] + [None] * 9 + ["end"])
    devices = Devices(clock)
    reason, start = run(clock, devices, session=session)
    assert reason == "end"
    retry_at = 100.0 + 9 * (1 / 120 + OVERSHOOT)
    assert start == pytest.approx(retry_at)
    statuses = [c for c in session.calls if c[0] == "send_status"]
    assert statuses == [("send_status", "recording", {"retried": True})]
    assert session.calls.index(("reset_episode",)) < session.calls.index(statuses[0])
    assert "Episode reset. Recording restarted." in caplog.messages
    assert devices.count("send_action") == 18  # no control step in the retry's iteration
    stamps = [c[1]["timestamp"] for c in session.logged()]
    # two frames before the retry, on the first clock; then frames on the deadlines of the
    # restarted clock, the first one frame period after the retry
    assert stamps == pytest.approx([4 / 120, 8 / 120, 4 / 120, 8 / 120], abs=1e-6)


def test_a_retry_the_backend_did_not_reset_leaves_the_take_going(clock, caplog):
    caplog.set_level(logging.INFO)
    why = "the backend answered 500 Internal Server Error"
    session = ScriptedSession(clock, [None] * 9 + ["retry_episode"] + [None] * 9 + ["end"], reset_refused=why)
    reason, start = run(clock, Devices(clock), session=session)
    assert (reason, start) == ("end", 100.0)  # the episode clock was not restarted
    statuses = [c for c in session.calls if c[0] == "send_status"]
    assert statuses == [("send_status", "recording", {"retried": False, "reason": why})]
    assert f"The retry did not happen ({why}): the take goes on; retry again, end the episode or end the " \
           "session" in caplog.messages
    assert "Episode reset. Recording restarted." not in caplog.messages
    # the frames go on on the first clock: four frames, timestamps only forward
    stamps = [c[1]["timestamp"] for c in session.logged()]
    assert stamps == pytest.approx([4 / 120, 8 / 120, 12 / 120, 16 / 120], abs=1e-6)


def test_time_limit_counts_from_the_latest_retry(clock):
    session = ScriptedSession(clock, [None] * 20 + ["retry_episode"])
    reason, start = run(clock, Devices(clock), session=session, duration=0.25)
    assert reason == "duration"
    assert clock.now - start >= 0.25 and clock.now - 100.0 >= 0.25 + 20 / 120


def test_replaced_module_functions_are_heard(clock, monkeypatch):
    """A program that replaces a function of the module sees the loop call its replacement."""
    frames = []

    def capture_frame(robot, rop, selected, timestamp):
        frames.append(timestamp)
        return {"state": np.zeros(0, np.float32), "timestamp": timestamp}

    monkeypatch.setattr(capture, "_capture_frame", capture_frame)
    monkeypatch.setattr(capture, "_get_robot_state_and_action", lambda robot, teleop, tap: (None, {"x": 3.0}))
    session = ScriptedSession(clock)
    run(clock, Devices(clock), session=session, duration=0.1)
    assert len(frames) == 3  # two frames and the closing one, all through the replacement
    assert [c[2] for c in session.logged()] == [[3.0]] * 3


def test_an_action_naming_none_of_the_robot_s_entries_is_logged_but_not_sent(clock):
    """A keyboard's action names keys, which an arm does not take: the arm is not sent it (an SO arm
    of the library fails on an action without its joints), the frame still logs it."""
    devices = Devices(clock)
    devices.action_features = {"j.pos": float}
    keys = iter([{"a": None}] * 8 + [{"j.pos": 3.0, "a": None}] * 100)
    devices.get_action = lambda: next(keys)
    session = ScriptedSession(clock)
    run(clock, devices, fps=30, session=session, duration=0.1)
    assert devices.count("send_action") == len(clock.waits) - 8
    logged = session.logged()
    assert logged[0][2] == [None] and logged[-1][2] == [3.0, None]


class SlowSteps(Devices):
    """Devices whose action send takes `cost(step)` seconds at each control step."""

    def __init__(self, clock, cost):
        super().__init__(clock)
        self.cost = cost
        self.steps = 0

    def send_action(self, action):
        self.calls.append(("send_action", self.clock.now))
        self.clock.now += self.cost(self.steps)
        self.steps += 1


@pytest.mark.parametrize("cost, frames, step", [
    # every step overruns (9 ms for a 1/120 s step): a frame is still taken for every deadline
    (lambda step: 0.009, 89, 0.009),
    # one step stalls for 0.1 s (three frame periods): the deadlines it passed get one frame, no burst
    (lambda step: 0.1 if step == 40 else 0.0, 87, 1 / 120),
], ids=["overrunning steps", "one stall"])
def test_frames_are_taken_on_the_deadlines_of_the_episode_clock(clock, cost, frames, step):
    session = ScriptedSession(clock)
    reason, start = run(clock, SlowSteps(clock, cost), session=session, duration=3.0)
    assert reason == "duration"
    *regular, closing = [c[1]["timestamp"] for c in session.logged()]
    assert len(regular) == frames
    # each frame belongs to one deadline k / 30 (k = 1, 2, ...): taken at the first step that found
    # it due, never before it, and no deadline gets two frames
    slots = [int(t * 30 + 1e-6) for t in regular]
    assert slots[0] == 1 and all(b > a for a, b in zip(slots, slots[1:]))
    assert all(0 <= t - k / 30 < step + 1e-6 for t, k in zip(regular, slots))
    assert closing >= 3.0


# -- scheduling of the loop's thread ---------------------------------------------------------

SCHEDULING_SCRIPT = r"""
import json, logging, os, sys, threading, types
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(levelname)s: %(message)s")
import quorlix.capture as capture

def permitted():
    # whether this process may raise a thread to SCHED_FIFO (tried on a thread of its own)
    out = []
    def probe():
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
            out.append(True)
        except PermissionError:
            out.append(False)
    t = threading.Thread(target=probe); t.start(); t.join()
    return out[0]

def policy():
    return [os.sched_getscheduler(0) & ~os.SCHED_RESET_ON_FORK, os.sched_getparam(0).sched_priority]

seen = {}  # the policies met in each call, by call
def note(call):
    seen.setdefault(call, [])
    if policy() not in seen[call]:
        seen[call].append(policy())

class Devices:
    fail = None
    def get_observation(self):
        note("get_observation")
        return {"j.pos": 0.0}
    def get_action(self):
        note("get_action")
        if "started_thread" not in seen:
            t = threading.Thread(target=lambda: seen.__setitem__("started_thread", policy()))
            t.start(); t.join()
        return {"j.pos": 0.0}
    def send_action(self, action):
        note("send_action")
        if self.fail == "device": raise RuntimeError("bus error")

class Session:
    is_connected = True
    polls = 0
    def wait_for_command(self, timeout=1.0, blocking=True):
        note("command poll")
        self.polls += 1
        return "retry_episode" if self.polls == 2 else None
    def update_frame(self, key, frame): pass
    def log_frame(self, observation, action, episode_end=False):
        note("log_frame")
    def send_status(self, status, data=None): pass
    def reset_episode(self):
        note("reset_episode")
        return True
    def end_episode(self):
        note("end_episode")
        return True

def pacing_wait(seconds):
    note("pacing wait")
    if devices.fail == "wait": raise KeyboardInterrupt
    t = threading.Thread(target=lambda: seen.__setitem__("started_in_wait", policy()))
    t.start(); t.join()

def action_pipeline(pair):
    note("action pipeline")
    return pair[0]

def run():
    capture.teleop_loop(devices, devices, 30, action_pipeline, dict, [], duration=0.1, session=Session())

capture.precise_sleep = pacing_wait
devices = Devices()
result = {"permitted": permitted(), "before": policy()}
run()
result.update(after=policy(), seen=seen)
for fail, error in (("device", RuntimeError), ("wait", KeyboardInterrupt)):
    devices.fail = fail
    try:
        run()
    except error:
        result["after_" + fail] = policy()
devices.fail = None
# a program's own step that reads the devices
def replaced_step(robot, teleop, tap):
    note("replaced step")
    return None, tap((teleop.get_action(), None))
capture._get_robot_state_and_action = replaced_step
run()
print(json.dumps(result))
"""


def drop_sys_nice():
    """The command prefix that runs a program without CAP_SYS_NICE, or None when it cannot here."""
    import shutil

    setpriv = shutil.which("setpriv")
    return None if setpriv is None else [setpriv, "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"]


@pytest.mark.parametrize("allowed", [True, False], ids=["as started", "without CAP_SYS_NICE"])
def test_devices_are_called_at_the_thread_s_own_policy_and_only_the_waits_at_real_time(allowed):
    """Where the process may, the loop's thread waits for the next step, and polls for the
    browser's command after it, at SCHED_FIFO at a modest priority; every device call (LeRobot's
    bus reads poll the port without pause), also at the episode's end and in a program's own step,
    the rest of the step (pipelines, the session's frame calls), and the session's episode end and
    reset (requests to the backend, waits on the uploads) run at the thread's own normal policy;
    threads it starts keep the normal policy; the thread is back at its own policy when the loop
    ends, also by an error in a device or in the wait. Where it may not, the loop runs as it is and
    says so at DEBUG level."""
    import json
    import os
    import subprocess
    import sys

    prefix = []
    if not allowed:
        prefix = drop_sys_nice()
        if prefix is None or os.geteuid() != 0:
            pytest.skip("needs setpriv and root to drop the capability")
    proc = subprocess.run(prefix + [sys.executable, "-c", SCHEDULING_SCRIPT], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    seen = result["seen"]
    normal = [os.SCHED_OTHER, 0]
    assert result["before"] == result["after"] == result["after_device"] == result["after_wait"] == normal
    assert seen["started_thread"] == seen["started_in_wait"] == normal
    for call in ("get_action", "get_observation", "send_action", "action pipeline", "log_frame", "end_episode",
                 "reset_episode", "replaced step"):
        assert seen[call] == [normal], call
    if not allowed:
        assert result["permitted"] is False
    if result["permitted"]:
        # priority 10, or the highest a lower RLIMIT_RTPRIO grants; the first poll comes before any wait
        [(policy, priority)] = seen["pacing wait"]
        assert policy == os.SCHED_FIFO and 1 <= priority <= 10
        assert seen["command poll"] == [normal, [policy, priority]]
        assert (f"DEBUG: Control loop's pacing wait and command poll at real-time priority (SCHED_FIFO {priority}), "
                "its devices' calls at normal priority") in proc.stderr
    else:
        assert seen["pacing wait"] == seen["command poll"] == [normal]
        assert "DEBUG: Control loop at normal priority: real-time scheduling not permitted" in proc.stderr


@pytest.mark.parametrize("before, changed_by_program, during, after", [
    (0.005, None, 0.0002, 0.005),  # shortened while the loop runs, then as it was
    (0.0001, None, 0.0001, 0.0001),  # a shorter interval of the program's own stays
    (0.005, 0.003, 0.0002, 0.003),  # the program's change during the loop is kept
])
def test_gil_switch_interval_is_short_while_the_loop_runs(clock, monkeypatch, before, changed_by_program, during,
                                                          after):
    import sys

    saved = sys.getswitchinterval()
    seen = []
    devices = Devices(clock)

    def send_action(action):
        seen.append(sys.getswitchinterval())
        if changed_by_program is not None:
            sys.setswitchinterval(changed_by_program)
        raise RuntimeError("bus error")  # the loop ends by an error

    monkeypatch.setattr(devices, "send_action", send_action)
    try:
        sys.setswitchinterval(before)
        with pytest.raises(RuntimeError, match="bus error"):
            run(clock, devices, duration=1.0)
        assert seen == [pytest.approx(during)]
        assert sys.getswitchinterval() == pytest.approx(after)
    finally:
        sys.setswitchinterval(saved)


# -- the production route: the interpreter's clock and LeRobot's pacing wait ---------------------

class RealTimeDevices:
    """Devices that answer at once, on the real clock."""

    def __init__(self):
        self.sent = 0

    def get_observation(self):
        return {"front": IMAGE, "j.pos": 1.0}

    def send_action(self, action):
        self.sent += 1

    def get_action(self):
        return {"j.pos": 2.0}


def test_the_loop_on_the_interpreter_s_clock_and_pacing_wait():
    """Nothing replaced: the loop reads the clock natively (time.perf_counter's clock) and paces with
    LeRobot's precise_sleep. The episode clock is time.perf_counter's, the steps never outrun the
    control rate, and every frame lies on its own deadline k / fps of the episode clock."""
    import time

    from lerobot.utils.robot_utils import precise_sleep

    assert capture.time.perf_counter is time.perf_counter and capture.precise_sleep is precise_sleep
    session = ScriptedSession(clock=None)
    devices = RealTimeDevices()
    before = time.perf_counter()
    reason, start = capture.teleop_loop(devices, devices, 30, action_pipeline, dict, [CAM], duration=0.5,
                                        session=session)
    after = time.perf_counter()
    assert reason == "duration" and before <= start <= after - 0.5
    # paced at 120 Hz: no more steps than the control rate allows in the episode's time
    assert 1 <= devices.sent <= (after - start) * 120 + 1
    *regular, closing = [c[1]["timestamp"] for c in session.logged()]
    assert regular and len(regular) <= 0.5 * 30
    slots = [int(t * 30 + 1e-9) for t in regular]
    assert slots[0] >= 1 and all(b > a for a, b in zip(slots, slots[1:]))  # one frame per deadline at most
    assert 0.5 <= closing <= after - start
