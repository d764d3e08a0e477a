"""The devices of a recording are released first: a stop signal between two device calls releases
them in its handler, before its interrupt is raised; one that comes during a device call releases
them as the call is left; a second signal during the release waits until both are released. A
disconnect that fails still stops what the device left behind (its cameras, its bus), and a camera
thread that cannot be stopped ends the process by its exit status, before the interpreter's
finalisation.

The devices are stand-ins that record what is done to them; the signals are real ones, sent to
this process (the main thread, where Python runs signal handlers)."""

from __future__ import annotations

import builtins
import errno
import logging
import signal
import subprocess
import sys
import textwrap
import threading
import types

import pytest

import quorlix.capture as capture


class Camera:
    """A camera with a reading thread, as LeRobot's OpenCV camera keeps it (`thread`)."""

    def __init__(self, events, name, stops=True, fails=False):
        self.events, self.name, self.stops, self.fails = events, name, stops, fails
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._stop.wait, daemon=True)
        self.thread.start()

    @property
    def is_connected(self):
        return not self._stop.is_set() or self.thread.is_alive()

    def disconnect(self):
        self.events.append(f"{self.name}.disconnect")
        if self.stops:
            self._stop.set()
            self.thread.join()
        if self.fails:
            raise RuntimeError("camera gone")


class Bus:
    def __init__(self, events, name):
        self.events, self.name, self.is_connected = events, name, True

    def disconnect(self):
        self.events.append(f"{self.name}.bus.disconnect")
        self.is_connected = False


class Device:
    """A robot or teleoperator whose calls are recorded; `on_disconnect` runs inside its disconnect,
    `fail` is raised by it after that (as LeRobot's SO arms fail on their bus before their cameras)."""

    def __init__(self, events, role, port, cameras=(), fail=None, on_disconnect=None):
        self.events, self.role, self.fail, self.on_disconnect = events, role, fail, on_disconnect
        self.id, self.config = f"my_{role}", types.SimpleNamespace(port=port)
        self.cameras = {name: Camera(events, f"{role}.{name}") for name in cameras}
        self.bus = Bus(events, role)

    def disconnect(self):
        self.events.append(f"{self.role}.disconnect")
        if self.on_disconnect:
            self.on_disconnect()
        if self.fail:
            raise self.fail
        self.bus.is_connected = False
        for camera in self.cameras.values():
            camera.disconnect()

    def get_observation(self):
        self.events.append(f"{self.role}.get_observation")
        if self.during_call:
            self.during_call()
        return {}

    during_call = None


@pytest.fixture
def held(request):
    """`held(**robot_options)`: a teleoperator and a robot held for a recording, and the record of
    what happened, in order (signals included: SIGINT's handler, pytest's, is replaced by one that
    notes each signal and raises KeyboardInterrupt for the first only)."""
    events = []
    previous = signal.getsignal(signal.SIGINT)

    def note(signum, frame):
        events.append(f"signal {signum}")
        if events.count(f"signal {signum}") == 1:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, note)

    def make(**robot):
        teleop = Device(events, "teleop", "/dev/ttyACM1")
        device = Device(events, "robot", "/dev/ttyACM0", **robot)
        capture._hold_devices(teleop, device)
        return events, teleop, device

    yield make
    capture._release_devices()
    signal.signal(signal.SIGINT, previous)


def test_a_signal_between_device_calls_releases_the_devices_before_its_interrupt(held):
    events, _, _ = held()
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signal.SIGINT)
    assert events == ["teleop.disconnect", "robot.disconnect", f"signal {signal.SIGINT}"]
    assert capture._devices_released()


def test_a_second_signal_during_the_release_waits_until_both_are_released(held):
    events, _, _ = held(on_disconnect=lambda: signal.raise_signal(signal.SIGINT))  # a second Ctrl-C in it
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signal.SIGINT)
    for _ in range(3):  # the held signal reaches its handler at the interpreter's next checks
        pass
    assert events == ["teleop.disconnect", "robot.disconnect", f"signal {signal.SIGINT}", f"signal {signal.SIGINT}"]


def test_a_signal_during_a_device_call_releases_them_as_the_call_is_left(held):
    events, _, robot = held()
    robot.during_call = lambda: signal.raise_signal(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        capture._capture_frame(robot, lambda observation: observation, [], 0.0)
    assert events == ["robot.get_observation", f"signal {signal.SIGINT}", "teleop.disconnect", "robot.disconnect"]


def test_a_failed_disconnect_still_stops_the_cameras_and_the_bus(held, caplog):
    """The robot's disconnect fails on its port (as LeRobot's does when the bus's port vanished,
    before it reaches its cameras): its bus is disconnected and its cameras stopped all the same,
    each failure in one line naming the device, and the port's failure said as such."""
    caplog.set_level(logging.WARNING)
    events, _, robot = held(cameras=("front", "wrist"), fail=OSError(errno.EIO, "Input/output error"))
    robot.cameras["wrist"].fails = True
    capture._release_devices()
    assert events == ["teleop.disconnect", "robot.disconnect", "robot.bus.disconnect", "robot.front.disconnect",
                      "robot.wrist.disconnect"]
    assert not any(camera.thread.is_alive() for camera in robot.cameras.values())
    arm = 'the follower arm "my_robot" on /dev/ttyACM0'
    assert [r.getMessage() for r in caplog.records] == [
        f"Disconnecting {arm} failed: its port /dev/ttyACM0 stopped answering or vanished (is the arm unplugged, or "
        "without power?): OSError: [Errno 5] Input/output error",
        f"Disconnecting camera 'wrist' of {arm} failed: RuntimeError: camera gone",
    ]
    assert not capture._devices_left_running()
    capture._release_devices()  # once only
    assert events.count("robot.disconnect") == 1


def test_a_camera_that_does_not_stop_ends_the_process_by_its_status(tmp_path):
    """A camera thread that its disconnect cannot stop is told in one line, and the process ends
    before the interpreter's finalisation (where such a thread would come back from OpenCV into a
    finalising interpreter and abort it), with status 1."""
    child = tmp_path / "child.py"
    child.write_text(textwrap.dedent(f"""
        import sys
        import quorlix.capture as capture
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        from test_device_release import Device
        events = []
        robot = Device(events, "robot", "/dev/ttyACM0", cameras=("front",), fail=OSError(5, "Input/output error"))
        robot.cameras["front"].stops = False
        capture._hold_devices(Device(events, "teleop", "/dev/ttyACM1"), robot)
        capture._release_devices()
        print("left running:", capture._devices_left_running(), flush=True)
    """))
    done = subprocess.run([sys.executable, str(child)], capture_output=True, text=True, timeout=120)
    out = done.stdout + done.stderr
    assert done.returncode == 1, out
    assert "left running: True" in out
    assert ("Camera 'front' of the follower arm \"my_robot\" on /dev/ttyACM0 did not stop: the program ends without "
            "waiting for it") in out
    assert "Traceback" not in out and "Fatal" not in out, out


def test_ctrl_c_at_the_calibration_prompt_ends_its_line_and_says_so(monkeypatch, capsys, caplog):
    """LeRobot asks on the terminal while it connects an arm; Ctrl-C at the question ends the
    prompt's line and says in one line that the calibration was interrupted."""
    caplog.set_level(logging.WARNING)

    def ctrl_c(prompt=""):
        print(prompt, end="")
        raise KeyboardInterrupt

    monkeypatch.setattr(builtins, "input", ctrl_c)

    class Arm:
        id, config, calibration_fpath = "my_follower", types.SimpleNamespace(port="/dev/ttyACM0"), None

        def connect(self):
            input("Press ENTER to use provided calibration file: ")

    with pytest.raises(KeyboardInterrupt):
        capture._connect_device(Arm(), "robot")
    assert capsys.readouterr().out == "Press ENTER to use provided calibration file: \n"
    assert [r.getMessage() for r in caplog.records] == [
        'Calibration of the follower arm "my_follower" on /dev/ttyACM0 was interrupted: its calibration file was '
        "not written; start again to calibrate it"]
