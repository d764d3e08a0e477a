"""The LeRobot operations offered by the stand-in: configuration registry and factories, default
pipelines, precise_sleep, logging set-up, calibration root and the OpenCV camera, under the
published library's module layout and names."""

import os
import subprocess
import sys
import threading
import time
from dataclasses import asdict

import cv2
import numpy as np
import pytest

pytest.importorskip("lerobot._native", reason="the LeRobot stand-in is not installed")
from lerobot.cameras.opencv.camera_opencv import OpenCVCamera  # noqa: E402
from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig  # noqa: E402
from lerobot.utils.errors import DeviceNotConnectedError  # noqa: E402
from lerobot.processor import make_default_processors  # noqa: E402
from lerobot.robots import RobotConfig, make_robot_from_config  # noqa: E402
from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config  # noqa: E402
from lerobot.utils.robot_utils import precise_sleep  # noqa: E402
from servo_sim import write_synthetic_video  # noqa: E402

# Type name: (device class, device name). As in the published library, the SO-100 and SO-101 arms
# share one class.
ROBOT_TYPES = {"koch_follower": ("KochFollower", "koch_follower"), "so100_follower": ("SOFollower", "so_follower"),
               "so101_follower": ("SOFollower", "so_follower")}
TELEOP_TYPES = {"keyboard": "KeyboardTeleop", "koch_leader": "KochLeader", "so100_leader": "SOLeader",
                "so101_leader": "SOLeader"}

pytestmark = pytest.mark.usefixtures("device_types")


# --- configurations and factories -----------------------------------------------------------


@pytest.mark.parametrize("type_name,device", ROBOT_TYPES.items())
def test_robot_types_build_their_robot(type_name, device, tmp_path):
    cls = RobotConfig.get_choice_class(type_name)
    cam = OpenCVCameraConfig(index_or_path=0, width=640, height=480, fps=30)
    cfg = cls(id="arm", port="/dev/ttyACM0", cameras={"front": cam}, calibration_dir=tmp_path / "robots")
    robot = make_robot_from_config(cfg)
    assert (type(robot).__name__, robot.name) == device
    assert list(robot.cameras) == ["front"]
    assert robot.config.cameras["front"].fps == 30
    assert not robot.is_connected  # building touches no hardware


@pytest.mark.parametrize("type_name,device_class", TELEOP_TYPES.items())
def test_teleoperator_types_build_their_device(type_name, device_class, tmp_path):
    cls = TeleoperatorConfig.get_choice_class(type_name)
    kwargs = {"id": "op", "calibration_dir": tmp_path / "teleoperators"}
    if type_name != "keyboard":
        kwargs["port"] = "/dev/ttyACM1"
    teleop = make_teleoperator_from_config(cls(**kwargs))
    assert type(teleop).__name__ == device_class


def test_the_so_modules_register_both_models():
    from lerobot.robots.so_follower import SO100FollowerConfig, SO101FollowerConfig, SOFollowerRobotConfig
    from lerobot.teleoperators.so_leader import SOLeaderTeleopConfig

    assert SO100FollowerConfig is SO101FollowerConfig is SOFollowerRobotConfig
    assert RobotConfig.get_choice_class("so100_follower") is RobotConfig.get_choice_class("so101_follower")
    assert TeleoperatorConfig.get_choice_class("so100_leader") is SOLeaderTeleopConfig


def test_keyboard_takes_no_port_and_arms_require_one(tmp_path):
    with pytest.raises(TypeError):
        TeleoperatorConfig.get_choice_class("keyboard")(id="k", calibration_dir=tmp_path, port="/dev/x")
    with pytest.raises(TypeError):
        TeleoperatorConfig.get_choice_class("so101_leader")(id="l", calibration_dir=tmp_path)
    with pytest.raises(TypeError):
        RobotConfig.get_choice_class("koch_follower")(id="f", calibration_dir=tmp_path)


@pytest.mark.parametrize("base,name", [(RobotConfig, "so102_follower"), (TeleoperatorConfig, "so101_follower")])
def test_unknown_type_names_are_clear_errors(base, name):
    with pytest.raises(KeyError, match=f"unknown {base.__name__} type '{name}'"):
        base.get_choice_class(name)


def test_configurations_convert_to_nested_mappings(tmp_path):
    """Records holding these configurations are logged with asdict: nested fields must convert."""
    cam = OpenCVCameraConfig(index_or_path="/dev/video2", width=1280, height=720, fps=30)
    cfg = RobotConfig.get_choice_class("so101_follower")(id="f", port="/dev/x", cameras={"wrist": cam},
                                                          calibration_dir=str(tmp_path))
    assert asdict(cfg) == {
        "id": "f", "calibration_dir": tmp_path, "port": "/dev/x",
        "cameras": {"wrist": {"fps": 30, "width": 1280, "height": 720, "index_or_path": "/dev/video2"}},
    }


@pytest.mark.parametrize(
    "kwargs,message",
    [({"index_or_path": -1}, "cannot be negative"), ({"index_or_path": 0, "fps": 0}, "fps must be a positive"),
     ({"index_or_path": 0, "width": 64.5}, "width must be a positive"), ({"index_or_path": None}, "index_or_path")],
)
def test_camera_configuration_rejects_bad_values(kwargs, message):
    with pytest.raises(ValueError, match=message):
        OpenCVCameraConfig(**kwargs)


# --- pipelines --------------------------------------------------------------------------------


def test_default_processors():
    """They pass their data through, as the library's do: the action pipelines take the pair
    (action, observation), the observation possibly None, and give the action."""
    teleop_pipeline, robot_pipeline, observation_pipeline = make_default_processors()
    action = {"shoulder_pan.pos": 3.0, "gripper.pos": 4.0}
    for observation in (None, {}, {"shoulder_pan.pos": 10.0}):
        assert teleop_pipeline((action, observation)) == action
        assert robot_pipeline((action, observation)) == action
    assert teleop_pipeline((action, None)) is not action
    for bad in ([action, None], (action, [1.0]), ([1.0], None)):
        with pytest.raises(ValueError):
            teleop_pipeline(bad)
    image = np.zeros((4, 4, 3), np.uint8)
    processed = observation_pipeline({"front": image, "gripper.pos": 1.0})
    assert processed["front"] is image and processed["gripper.pos"] == 1.0


# --- precise_sleep ------------------------------------------------------------------------------


@pytest.mark.parametrize("seconds", [0.0, -1.0, float("nan")])
def test_precise_sleep_returns_at_once_when_not_positive(seconds):
    start = time.perf_counter()
    precise_sleep(seconds)
    assert time.perf_counter() - start < 0.01


def test_precise_sleep_never_returns_early():
    for seconds in (0.0002, 0.003, 0.02):
        start = time.perf_counter()
        precise_sleep(seconds)
        assert time.perf_counter() - start >= seconds


def test_precise_sleep_releases_the_gil():
    counted = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted.append(1)

    t = threading.Thread(target=count)
    t.start()
    try:
        precise_sleep(0.001)  # let the thread start
        before = len(counted)
        precise_sleep(0.2)
        during = len(counted) - before
    finally:
        stop.set()
        t.join()
    assert during > 1000


def test_precise_sleep_rejects_infinity_and_bad_tuning():
    with pytest.raises(ValueError):
        precise_sleep(float("inf"))
    with pytest.raises(ValueError):
        precise_sleep(0.001, spin_threshold=-1)


# --- logging and paths --------------------------------------------------------------------------


def test_init_logging_keeps_a_configured_program_s_handlers():
    code = (
        "import logging; logging.basicConfig(level=logging.INFO, format='%(levelname)s: %(message)s');"
        "from lerobot.utils.utils import init_logging; init_logging(); init_logging();"
        "root = logging.getLogger(); print(len(root.handlers), root.handlers[0].formatter._fmt)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == "1 %(levelname)s: %(message)s"


def test_init_logging_shows_library_records_when_nothing_was_configured():
    code = (
        "import logging; from lerobot.utils.utils import init_logging; init_logging(); init_logging();"
        "logging.getLogger('lerobot').info('hello from the library'); print(len(logging.getLogger().handlers))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == "1"
    assert "INFO lerobot: hello from the library" in out.stderr


@pytest.mark.parametrize(
    "env,expected",
    [({"HF_LEROBOT_HOME": "/data/lr"}, "/data/lr/calibration"),
     ({"HF_HOME": "/data/hf"}, "/data/hf/lerobot/calibration"),
     ({"HF_LEROBOT_CALIBRATION": "/cal"}, "/cal")],
)
def test_calibration_root_follows_the_environment(env, expected):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("HF_")}
    code = "from lerobot.utils.constants import HF_LEROBOT_CALIBRATION as c; print(c)"
    out = subprocess.run([sys.executable, "-c", code], env={**clean, **env}, capture_output=True, text=True,
                         timeout=60, check=True)
    assert out.stdout.strip() == expected


# --- OpenCV camera ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    return write_synthetic_video(tmp_path_factory.mktemp("cam") / "synthetic.avi", 320, 240, fps=30, seconds=0.5)


def test_synthetic_video_opens_with_opencv(video):
    cap = cv2.VideoCapture(str(video))
    try:
        assert cap.isOpened()
        assert (cap.get(cv2.CAP_PROP_FRAME_WIDTH), cap.get(cv2.CAP_PROP_FRAME_HEIGHT)) == (320, 240)
        assert cap.get(cv2.CAP_PROP_FPS) == 30
        assert cap.get(cv2.CAP_PROP_FRAME_COUNT) == 15
    finally:
        cap.release()


def test_camera_delivers_rgb_frames_and_loops_a_file(tmp_path):
    # A video of pure blue frames (BGR 255, 0, 0 as OpenCV writes it).
    path = tmp_path / "blue.avi"
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 30.0, (64, 48))
    for _ in range(3):
        writer.write(np.full((48, 64, 3), (255, 0, 0), np.uint8))
    writer.release()
    cam = OpenCVCamera(OpenCVCameraConfig(index_or_path=path, width=64, height=48, fps=30))
    cam.connect()
    try:
        frames = [cam.read() for _ in range(7)]  # more than the file holds: it starts again
        for frame in frames:
            assert frame.shape == (48, 64, 3) and frame.dtype == np.uint8
            r, g, b = frame.reshape(-1, 3).mean(axis=0)
            assert b > 200 and r < 50 and g < 50
        latest = cam.async_read()
        assert latest.shape == (48, 64, 3)
    finally:
        cam.disconnect()
    with pytest.raises(DeviceNotConnectedError):
        cam.async_read()


def test_camera_background_reading_advances_at_the_frame_rate(video):
    cam = OpenCVCamera(OpenCVCameraConfig(index_or_path=str(video), fps=30))
    cam.connect()
    try:
        assert (cam.width, cam.height) == (320, 240)
        first = cam.async_read()
        deadline = time.monotonic() + 2
        while cam.async_read() is first and time.monotonic() < deadline:
            time.sleep(0.005)
        assert cam.async_read() is not first
        # A control loop's read never waits on the reader thread: with the reader held in the
        # middle of handing over a frame, the latest frame still comes back at once.
        with cam._latest_cond:
            frames = []
            started = time.monotonic()
            held = threading.Thread(target=lambda: frames.append(cam.async_read()))
            held.start()
            held.join(1.0)
            assert frames and frames[0] is cam._latest and time.monotonic() - started < 0.5
    finally:
        cam.disconnect()


@pytest.mark.parametrize(
    "source,kwargs,error,message",
    [
        ("missing.avi", {}, ConnectionError, "does not exist"),
        ("not-a-video.avi", {}, ConnectionError, "failed to open"),
        ("synthetic", {"width": 640, "height": 480}, RuntimeError, "delivers 320x240 frames, not the requested 640x480"),
    ],
)
def test_camera_errors(source, kwargs, error, message, tmp_path, video):
    if source == "synthetic":
        path = video
    else:
        path = tmp_path / source
        if source == "not-a-video.avi":
            path.write_bytes(b"this is not a video")
    cam = OpenCVCamera(OpenCVCameraConfig(index_or_path=path, **kwargs))
    with pytest.raises(error, match=message):
        cam.connect()
    assert not cam.is_connected


# --- keyboard on a terminal -----------------------------------------------------------------------


def test_keyboard_reads_keys_from_a_terminal_and_restores_it(monkeypatch, keyboard_teleop):
    """The action names the keys pressed, each mapped to None, as the library's keyboard does."""
    import pty
    import termios

    master, slave = pty.openpty()
    terminal = os.fdopen(slave, "r", closefd=True)
    monkeypatch.setattr(sys, "stdin", terminal)
    echo_before = termios.tcgetattr(slave)[3] & termios.ECHO
    teleop = keyboard_teleop
    teleop.connect()
    try:
        assert teleop.get_action() == {}
        assert not termios.tcgetattr(slave)[3] & termios.ECHO  # keys are not echoed while connected
        os.write(master, b"qqh")
        deadline = time.monotonic() + 2
        keys = {}
        while time.monotonic() < deadline and set(keys) != {"q", "h"}:
            time.sleep(0.02)
            keys.update(teleop.get_action())
        assert keys == {"q": None, "h": None}
        assert teleop.get_action() == {}  # consumed
    finally:
        teleop.disconnect()
        assert termios.tcgetattr(slave)[3] & termios.ECHO == echo_before
        terminal.close()
        os.close(master)


def test_keyboard_drops_stale_key_presses(monkeypatch, keyboard_teleop):
    import lerobot.teleoperators.keyboard as kb

    teleop = keyboard_teleop
    teleop.connect()
    try:
        teleop.press("y")
        monkeypatch.setattr(kb.time, "monotonic", lambda real=time.monotonic: real() + kb.MAX_KEY_AGE_S + 1)
        assert teleop.get_action() == {}
    finally:
        teleop.disconnect()
