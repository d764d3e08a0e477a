"""The capture entry: logging set-up, the devices built, connected and disconnected in order on
every path, and one whole recording session."""

import _thread
import dataclasses
import logging
import pprint
import types

import pytest

import quorlix.capture as capture
import quorlix.session
import quorlix.webrtc_streamer

from .conftest import CAMS, WRIST


class Traced:
    """The devices that teleoperate builds, with their connects and disconnects in order."""

    def __init__(self, monkeypatch, fail=None, failing_reads=False):
        self.events = []
        self.devices = {}
        self.fail = fail or {}
        self.failing_reads = failing_reads
        self.reads = None  # once set: the observations the robot gives before it fails
        for label, name in (("robot", "make_robot_from_config"), ("teleop", "make_teleoperator_from_config")):
            monkeypatch.setattr(capture, name, self._factory(getattr(capture, name), label))

    def _factory(self, make, label):
        def factory(cfg):
            device = make(cfg)
            self.devices[label] = device
            for method in ("connect", "disconnect"):
                setattr(device, method, self._traced(label, method, getattr(device, method)))
            if label == "robot" and self.failing_reads:
                device.get_observation = self._failing(device.get_observation)
            return device

        return factory

    def _traced(self, label, method, real):
        def call():
            self.events.append(f"{label}.{method}")
            result = real()
            if f"{label}.{method}" in self.fail:
                raise self.fail[f"{label}.{method}"]
            return result

        return call

    def _failing(self, read):
        def get_observation():
            if self.reads is not None:
                if self.reads == 0:
                    raise RuntimeError("camera unplugged")
                self.reads -= 1
            return read()

        return get_observation

    def release(self):
        """Disconnects what a failing path left connected."""
        for device in self.devices.values():
            if device.is_connected:
                type(device).disconnect(device)


CONNECT = ["teleop.connect", "robot.connect"]
DISCONNECT = ["teleop.disconnect", "robot.disconnect"]


@pytest.fixture
def config(make_configs):
    robot_cfg, teleop_cfg = make_configs()
    return capture.TeleoperateConfig(teleop=teleop_cfg, robot=robot_cfg, selected_cameras=[WRIST])


@pytest.fixture
def signed_in(monkeypatch):
    """The browser sign-in of the session answers at once with the test's user."""
    calls = []

    def sign_in(frontend_url, callback_port):
        calls.append((frontend_url, callback_port))
        return "lena"

    monkeypatch.setattr(quorlix.webrtc_streamer, "authenticate_with_browser", sign_in)
    return calls


@pytest.mark.parametrize("ending", ["end", "keyboard interrupt", "robot error"])
def test_one_recording_session(backend, config, operator, signed_in, monkeypatch, caplog, ending):
    caplog.set_level(logging.INFO)
    traced = Traced(monkeypatch, failing_reads=ending == "robot error")
    logging_set_up = []
    monkeypatch.setattr(capture, "init_logging", lambda: logging_set_up.append(True))

    def script(op):
        op.start_first_episode()
        if ending == "robot error":
            traced.reads = 5  # the robot fails after five more observations
        op.frames(5)
        if ending == "end":
            op.send("end")
        elif ending == "keyboard interrupt":
            _thread.interrupt_main()

    op = operator("lena", script)
    if ending == "robot error":  # logged as "Session error", then raised once the devices are disconnected
        with pytest.raises(RuntimeError, match="camera unplugged"):
            capture.teleoperate(config)
    else:
        assert capture.teleoperate(config) is None
    op.join()

    assert logging_set_up == [True] and len(signed_in) == 1
    assert traced.events == CONNECT + DISCONNECT
    assert pprint.pformat(dataclasses.asdict(config)) in caplog.messages
    batches = backend.batches(user_id="lena", kind="images")
    assert batches and all(WRIST in b.batch.schema.names and CAMS[0] not in b.batch.schema.names for b in batches)
    exported = [r.path for r in backend.requests()].count("/sessions/end")
    messages = caplog.messages
    assert exported == (1 if ending == "end" else 0)
    assert ("Shutting down..." in messages) is (ending == "keyboard interrupt")
    named = f'Session error: the follower arm "follower" on {config.robot.port} failed: RuntimeError: camera unplugged'
    assert (named in messages) is (ending == "robot error")
    if ending == "keyboard interrupt":
        assert messages.index("KeyboardInterrupt - exiting without export") < messages.index("Shutting down...")


@pytest.mark.parametrize("outcome, raised", [
    (None, None),
    (KeyboardInterrupt(), None),
    (RuntimeError("offer refused"), RuntimeError),
    (SystemExit(3), SystemExit),
])
def test_devices_are_disconnected_in_order_on_every_path(config, monkeypatch, caplog, outcome, raised):
    caplog.set_level(logging.INFO)
    traced = Traced(monkeypatch)
    calls = []

    def run_session(*args, **kwargs):
        calls.append((args, kwargs))
        assert traced.events == CONNECT
        if outcome is not None:
            raise outcome
        return CAMS

    monkeypatch.setattr(capture, "run_session", run_session)
    config.teleop_time_s = 30.0
    if raised:
        with pytest.raises(raised):
            capture.teleoperate(config)
    else:
        assert capture.teleoperate(config) is None
    assert traced.events == CONNECT + DISCONNECT
    assert ("Shutting down..." in caplog.messages) is isinstance(outcome, KeyboardInterrupt)

    ((args, kwargs),) = calls
    robot, teleop = traced.devices["robot"], traced.devices["teleop"]
    assert args[:2] == (robot, teleop) and args[4:] == (CAMS, [WRIST])
    assert args[2].name == "teleop_action_processor" and args[3].name == "robot_observation_processor"
    assert kwargs == {"robot_cfg": config.robot, "teleop_cfg": config.teleop, "duration": 30.0}


def test_failing_robot_connect_disconnects_the_teleoperator(config, monkeypatch):
    traced = Traced(monkeypatch)
    config.robot.port = "/dev/no-such-quorlix-port"
    try:
        with pytest.raises(capture.DeviceConnectionError) as raised:
            capture.teleoperate(config)
        assert traced.events == CONNECT + ["teleop.disconnect"]
        assert not traced.devices["teleop"].is_connected
    finally:
        traced.release()
    # One message naming the arm, with the library's own error as its cause.
    assert str(raised.value).startswith(
        'Could not connect the follower arm "follower" on /dev/no-such-quorlix-port: ')
    assert "/dev/no-such-quorlix-port" in str(raised.value.__cause__)
    assert isinstance(raised.value, ConnectionError)


class Device:
    """A device whose connect raises `error`; `config` and the other attributes as given."""

    def __init__(self, error, **attrs):
        self.error = error
        self.__dict__.update(attrs)

    def connect(self):
        raise self.error


@pytest.mark.parametrize("device, role, message", [
    # The library's multi-line diagnosis keeps its lines, without the blank ones.
    (Device(RuntimeError("Bus motor check failed on port '/dev/ttyACM0':\n\nMissing motor IDs:\n  - 6\n"),
            id="arm1", config=types.SimpleNamespace(type="so101_follower", port="/dev/ttyACM0")), "robot",
     'Could not connect the follower arm "arm1" on /dev/ttyACM0: '
     "Bus motor check failed on port '/dev/ttyACM0':\nMissing motor IDs:\n  - 6"),
    # LeRobot asks on the terminal when no calibration file matches the motors; without a
    # terminal the question ends in EOFError.
    (Device(EOFError(), id="lead", calibration_fpath="/cal/lead.json",
            config=types.SimpleNamespace(type="so101_leader", port="/dev/ttyACM1")), "teleoperator",
     'Could not connect the leader arm "lead" on /dev/ttyACM1: it needs calibrating: its motors '
     "do not match its calibration file (/cal/lead.json), or it has none, and LeRobot asks on the terminal, which "
     "this run does not have. Run the command in a terminal to calibrate it."),
    (Device(ImportError("'pynput' is required but not installed."), id="kb", config=types.SimpleNamespace(
        type="keyboard")), "teleoperator",
     "Could not connect the teleoperator \"kb\": 'pynput' is required but not installed."),
    (Device(ConnectionError()), "robot", "Could not connect the follower arm: ConnectionError"),
])
def test_connection_errors_name_the_device(device, role, message):
    with pytest.raises(capture.DeviceConnectionError) as raised:
        capture._connect_device(device, role)
    assert str(raised.value) == message
    assert raised.value.__cause__ is device.error


def test_a_device_still_unconnected_after_connecting_is_an_error():
    """LeRobot's keyboard teleoperator without an X display only warns and stays unconnected."""
    keyboard = types.SimpleNamespace(connect=lambda: None, is_connected=False, id="kb",
                                     config=types.SimpleNamespace(type="keyboard"))
    with pytest.raises(capture.DeviceConnectionError, match=r'^Could not connect the teleoperator "kb": it reports '
                                                            r"that it is not connected after connecting \(LeRobot's "
                                                            r"keyboard teleoperator listens to the keys of an X display"):
        capture._connect_device(keyboard, "teleoperator")
    keyboard.is_connected = True
    capture._connect_device(keyboard, "teleoperator")


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_interruptions_while_connecting_pass_unchanged(interruption):
    with pytest.raises(interruption):
        capture._connect_device(Device(interruption()), "robot")
    with pytest.raises(ValueError, match="role must be 'robot' or 'teleoperator'"):
        capture._connect_device(Device(None), "leader")


@pytest.mark.parametrize("session_error", [False, True])
def test_failing_disconnect_still_disconnects_the_other_device(config, monkeypatch, caplog, session_error):
    """Each device is disconnected once whatever the other did; the first failure is raised, or,
    after a session error (which is raised), each failure is one warning line."""
    traced = Traced(monkeypatch, fail={"teleop.disconnect": RuntimeError("bus gone"),
                                       "robot.disconnect": OSError("port vanished")})

    def run_session(*args, **kwargs):
        if session_error:
            raise RuntimeError("camera unplugged")
        return CAMS

    monkeypatch.setattr(capture, "run_session", run_session)
    try:
        with pytest.raises((RuntimeError, OSError), match="camera unplugged" if session_error else "bus gone"):
            capture.teleoperate(config)
        assert traced.events == CONNECT + DISCONNECT
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"]
        leader = f'the leader arm "leader" on {config.teleop.port}'
        follower = f'the follower arm "follower" on {config.robot.port}'
        expected = [f"Disconnecting {leader} failed: RuntimeError: bus gone"] if session_error else []
        assert warnings == expected + [f"Disconnecting {follower} failed: OSError: port vanished"]
        assert not [r for r in caplog.records if r.exc_info and r.name == "root"]
    finally:
        traced.release()


def test_robot_without_cameras_gives_no_camera_keys(config, monkeypatch):
    device = types.SimpleNamespace(connect=lambda: None, disconnect=lambda: None)
    monkeypatch.setattr(capture, "make_robot_from_config", lambda cfg: device)
    monkeypatch.setattr(capture, "make_teleoperator_from_config", lambda cfg: device)
    seen = []
    monkeypatch.setattr(capture, "run_session", lambda *args, **kwargs: seen.append(args[4]))
    capture.teleoperate(config)
    assert seen == [[]]


class Undelivered(quorlix.session.TavemoSession):
    """The real session whose delivery figures report every frame given up, as with a Flight
    server unreachable for the whole capture."""

    def log_frame(self, observation, action, episode_end=False):
        self.logged = getattr(self, "logged", {})
        self.logged[self.episode_index] = self.logged.get(self.episode_index, 0) + 1
        super().log_frame(observation, action, episode_end)

    def delivery_counts(self, episode_index=None):
        logged = getattr(self, "logged", {})
        frames = sum(logged.values()) if episode_index is None else logged.get(episode_index, 0)
        return {"frames": frames, "delivered": 0, "not_delivered": frames, "pending": 0}


def test_frames_not_delivered_are_counted_and_fail_the_capture(backend, config, operator, signed_in, monkeypatch,
                                                              caplog):
    """The idle status carries the episode's delivery figures, the session summary counts the
    frames not delivered (a warning), and teleoperate raises once the devices are disconnected."""
    caplog.set_level(logging.INFO)
    monkeypatch.setattr(quorlix.session, "TavemoSession", Undelivered)
    traced = Traced(monkeypatch)
    seen = {}

    def script(op):
        op.start_first_episode()
        op.frames(3)
        op.send("end_episode")
        seen["idle"] = op.expect("idle", episode=1, completed=True)
        op.expect("waiting", episode=2)
        op.send("end")

    op = operator("lena", script)
    with pytest.raises(RuntimeError, match=r"^(\d+) of \1 recorded frames were not delivered to the backend$"):
        capture.teleoperate(config)
    op.join()
    assert traced.events == CONNECT + DISCONNECT
    idle = seen["idle"]
    frames = idle["frames"]
    assert frames > 3 and idle == {"status": "idle", "episode": 1, "completed": True, "frames": frames,
                                   "delivered": 0, "not_delivered": frames, "pending": 0}
    (summary,) = [r for r in caplog.records if r.getMessage().startswith("Session summary: ")]
    assert summary.levelno == logging.WARNING
    assert summary.getMessage() == f"Session summary: 1 episode(s), {frames} frames recorded, {frames} not delivered"


class ExportRefused(quorlix.session.TavemoSession):
    """The real session telling, as the upload client does after its close, why the export of the
    dataset did not start."""

    def close(self, export=False, blocking=True):
        result = super().close(export=export, blocking=blocking)
        self._export_failure = "HTTP 500: export queue full" if export else None
        return result


def test_an_export_that_did_not_start_fails_the_capture(backend, config, operator, signed_in, monkeypatch, caplog):
    """The session ends with "end" and its close says the export did not start: teleoperate raises
    one line saying so (the frames are on the backend) once the devices are disconnected."""
    monkeypatch.setattr(quorlix.session, "TavemoSession", ExportRefused)
    traced = Traced(monkeypatch)

    def script(op):
        op.start_first_episode()
        op.frames(3)
        op.send("end_episode")
        op.expect("idle", episode=1, completed=True)
        op.expect("waiting", episode=2)
        op.send("end")

    op = operator("lena", script)
    with pytest.raises(RuntimeError, match=r"^the dataset export did not start \(HTTP 500: export queue full\): "
                                           r"the recorded frames are on the backend$"):
        capture.teleoperate(config)
    op.join()
    assert traced.events == CONNECT + DISCONNECT
