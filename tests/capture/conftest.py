"""A recording rig for the capture tests: simulated SO-101 arms on pseudo-terminals, two synthetic
cameras (generated video files that OpenCV opens like capture devices), the local backend and the
scripted browser peer."""

import contextlib
import threading
import types

import pytest

import quorlix.config

pytest.importorskip("lerobot._native", reason="the LeRobot stand-in is not installed")

import lerobot.robots.so_follower  # noqa: E402,F401  (registers the arm types)
import lerobot.teleoperators.so_leader  # noqa: E402,F401
from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig  # noqa: E402
from lerobot.processor import make_default_processors  # noqa: E402
from lerobot.robots import RobotConfig, make_robot_from_config  # noqa: E402
from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config  # noqa: E402
from servo_sim import ServoBusSimulator, write_synthetic_video  # noqa: E402

FRONT = "observation.images.cam_front"
WRIST = "observation.images.cam_wrist"
CAMS = [FRONT, WRIST]
WIDTH, HEIGHT = 64, 48


@pytest.fixture
def backend(local_backend, monkeypatch, loopback_ice):
    """The local backend as the session's default servers."""
    monkeypatch.setattr(quorlix.config, "TAVEMO_HTTP_SERVER", local_backend.http_url)
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", local_backend.flight_url)
    return local_backend


@pytest.fixture(scope="session")
def videos(tmp_path_factory):
    """Two small synthetic camera videos: "front" and "wrist"."""
    root = tmp_path_factory.mktemp("cameras")
    return {name: str(write_synthetic_video(root / f"{name}.avi", WIDTH, HEIGHT, 30, 1.0)) for name in ("front", "wrist")}


@pytest.fixture
def arms():
    """A simulated follower and leader arm (six Feetech motors each, 1 Mbaud)."""
    with ServoBusSimulator("feetech", role="follower") as follower, \
            ServoBusSimulator("feetech", role="leader") as leader:
        yield types.SimpleNamespace(follower=follower, leader=leader)


@pytest.fixture
def make_configs(arms, videos, tmp_path):
    """`make_configs(fps={"front": 30, "wrist": 30})`: the SO-101 robot and leader configurations."""

    def make(fps=None):
        fps = {"front": 30, "wrist": 30} if fps is None else fps
        cameras = {name: OpenCVCameraConfig(index_or_path=videos[name], width=WIDTH, height=HEIGHT, fps=rate)
                   for name, rate in fps.items()}
        robot = RobotConfig.get_choice_class("so101_follower")(
            id="follower", port=arms.follower.device, cameras=cameras, calibration_dir=tmp_path / "robots")
        teleop = TeleoperatorConfig.get_choice_class("so101_leader")(
            id="leader", port=arms.leader.device, calibration_dir=tmp_path / "teleoperators")
        return robot, teleop

    return make


@contextlib.contextmanager
def connected(robot_cfg, teleop_cfg):
    """The robot and leader built from their configurations and connected (leader first), with
    LeRobot's default pipelines; disconnected afterwards."""
    robot, teleop = make_robot_from_config(robot_cfg), make_teleoperator_from_config(teleop_cfg)
    tap, _, rop = make_default_processors()
    teleop.connect()
    robot.connect()
    try:
        yield types.SimpleNamespace(robot=robot, teleop=teleop, tap=tap, rop=rop, robot_cfg=robot_cfg,
                                    teleop_cfg=teleop_cfg)
    finally:
        teleop.disconnect()
        robot.disconnect()


@pytest.fixture
def rig(make_configs):
    """The connected robot (cameras "front" and "wrist" at 30 fps) and leader."""
    with connected(*make_configs()) as devices:
        yield devices


class Operator:
    """The operator's side of a session, scripted in a thread while the test's main thread records.

    `script(op)` uses `op.expect(status, **fields)` to wait for the next status message of that
    kind (in order), `op.send(command, **extra)` to send a command, and `op.frames(n)` to wait until
    the backend holds n frame-data uploads of the user. An error of the script is raised again by
    `join`.
    """

    def __init__(self, backend, browser, user, script):
        self.backend, self.browser, self.user = backend, browser, user
        self.statuses = []
        self._pos = 0
        self._error = None
        self._thread = threading.Thread(target=self._run, args=(script,), name="operator", daemon=True)
        self._thread.start()

    def _run(self, script):
        try:
            self.browser.wait_channel(30)
            script(self)
        except BaseException as exc:  # handed to the test's thread
            self._error = exc

    def expect(self, status, timeout=30.0, **fields):
        msg = self.browser.wait_for_message(
            lambda m: isinstance(m, dict) and "status" in m, after=self._pos, timeout=timeout)
        self._pos = self.browser.messages.index(msg, self._pos) + 1
        self.statuses.append(msg)
        assert msg.get("status") == status, f"expected status {status!r}, got {msg}"
        for key, value in fields.items():
            assert msg.get(key) == value, f"{key} of {msg} is not {value!r}"
        return msg

    def start_first_episode(self):
        """The connection's "waiting", then "waiting" for episode 1, "start" and its "recording"."""
        self.expect("waiting")
        self.expect("waiting", episode=1)
        self.send("start")
        self.expect("recording", episode=1)

    def send(self, command, **extra):
        self.browser.send({"command": command, **extra})

    def frames(self, count, timeout=20.0, **select):
        return self.backend.wait_for_batches(count, user_id=self.user, kind="data", timeout=timeout, **select)

    def join(self, timeout=30.0):
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the operator script did not finish"
        if self._error is not None:
            raise self._error


@pytest.fixture
def operator(backend, browser_peer):
    """`operator(user, script)`: a browser peer for `user` driven by `script` in a thread."""
    started = []

    def start(user, script):
        op = Operator(backend, browser_peer(user), user, script)
        started.append(op)
        return op

    yield start
    for op in started:
        op._thread.join(5)
