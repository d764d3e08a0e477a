"""quorlix in an environment with the published LeRobot: every module imports, the names it uses
resolve, and the robot-type menu's names are known to the library's registry (that the installed
packages agree is checked with the command's start, test_command_starts.py)."""

import importlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.real_lerobot

MODULES = ["quorlix", "quorlix.config", "quorlix.grpc_client", "quorlix.auth", "quorlix.webrtc_streamer",
           "quorlix.session", "quorlix.ports", "quorlix.robots", "quorlix.cameras", "quorlix.capture",
           "quorlix.serve_runtime", "quorlix.webcam", "quorlix.cli"]


def test_it_is_the_published_library():
    import lerobot

    assert importlib.util.find_spec("lerobot._native") is None  # not the stand-in
    from importlib.metadata import version

    assert version("lerobot") == "0.6.1"
    assert lerobot.__file__.endswith("site-packages/lerobot/__init__.py")


@pytest.mark.parametrize("module", MODULES)
def test_every_module_imports_in_a_fresh_interpreter(module):
    out = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr


def test_the_recording_modules_use_the_library_s_own_names():
    import lerobot.processor
    import lerobot.utils.robot_utils

    import quorlix.capture as capture

    assert capture.precise_sleep is lerobot.utils.robot_utils.precise_sleep
    assert capture.make_default_processors is lerobot.processor.make_default_processors
    assert issubclass(capture.DeviceConnectionError, ConnectionError)


def test_the_default_teleoperator_pipeline_takes_the_action_without_a_robot_state():
    import quorlix.capture as capture

    teleop_pipeline, _, _ = capture.make_default_processors()
    teleop = type("Leader", (), {"get_action": lambda self: {"shoulder_pan.pos": 1.5}})()
    assert capture._get_robot_state_and_action(object(), teleop, teleop_pipeline) == (None, {"shoulder_pan.pos": 1.5})


@pytest.mark.parametrize("robot_type, teleop_type, robot_class, teleop_class", [
    ("so101_follower", "so101_leader", "SOFollowerRobotConfig", "SOLeaderTeleopConfig"),
    ("so100_follower", "so100_leader", "SOFollowerRobotConfig", "SOLeaderTeleopConfig"),
    ("koch_follower", "koch_leader", "KochFollowerConfig", "KochLeaderConfig"),
    ("so101_follower", "keyboard", "SOFollowerRobotConfig", "KeyboardTeleopConfig"),
])
def test_the_menu_s_type_names_resolve_in_the_library_s_registry(tmp_path, monkeypatch, robot_type, teleop_type,
                                                                  robot_class, teleop_class):
    import lerobot.utils.constants

    import quorlix.cli as cli

    monkeypatch.setattr(lerobot.utils.constants, "HF_LEROBOT_CALIBRATION", tmp_path / "calibration")
    port = "" if teleop_type == "keyboard" else "/dev/ttyACM1"
    config = cli.CaptureConfig("f", robot_type, "/dev/ttyACM0", "l", teleop_type, port,
                               cameras={"front": {"type": "opencv", "index_or_path": 0, "width": 640,
                                                  "height": 480, "fps": 30}})
    robot_cfg, teleop_cfg = cli._build_robot_teleop_configs(config)
    assert (type(robot_cfg).__name__, type(teleop_cfg).__name__) == (robot_class, teleop_class)
    assert robot_cfg.calibration_dir == tmp_path / "calibration" / "quorlix" / "robots"
    assert robot_cfg.cameras["front"].fps == 30


def test_the_upload_module_loads_the_running_pyarrow_s_libraries():
    """quorlix.grpc_client finds Arrow through site-packages/pyarrow, never through a build tree."""
    import pyarrow

    import quorlix.grpc_client as grpc_client

    out = subprocess.run(["readelf", "-d", grpc_client.__file__], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("readelf is not available")
    rpaths = [line for line in out.stdout.splitlines() if "RPATH" in line or "RUNPATH" in line]
    assert rpaths and all("[$ORIGIN/../pyarrow]" in line for line in rpaths), rpaths
    with open(f"/proc/{__import__('os').getpid()}/maps") as maps:
        loaded = {line.split()[-1] for line in maps if "libarrow.so" in line}
    assert loaded and all(path.startswith(pyarrow.__path__[0]) for path in loaded), loaded
