"""Resolving the capture configuration from the saved setup or from discovery, and building the
LeRobot configuration objects from it.

Discovery is played by a small stand-in of the hardware (the saved file, what is plugged in, what
the operator answers), installed in place of the discovery modules, so that every path of the
resolution can be walked in milliseconds; the end-to-end tests run the real modules against the
servo simulator.
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
import sys
import types
from dataclasses import dataclass, field

import pytest
import typer

import quorlix.cli as cli


@dataclass
class PortRoleConfig:
    id: str
    serial_number: str
    last_port: str
    motor_type: str
    motor_count: int | None = None


@dataclass
class CaptureSetup:
    robot_type: str
    teleop_type: str
    leader: PortRoleConfig
    follower: PortRoleConfig
    cameras: dict | None = None
    selected_cameras: list = field(default_factory=list)


@dataclass
class Port:
    device: str
    serial_number: str | None
    motor_type: str | None = "feetech"
    motor_ids: list | None = field(default_factory=lambda: [1, 2, 3, 4, 5, 6])


FRONT = {"front": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}}
ROBOT_TYPES = {"feetech": ("so101_follower", "so101_leader"), "dynamixel": ("koch_follower", "koch_leader")}


class Hardware:
    """What discovery finds: the saved setup, the plugged adapters, the cameras, the answers."""

    def __init__(self):
        self.saved: CaptureSetup | None = None
        self.load_error: Exception | None = None
        self.plugged: dict[str, str] = {}  # serial number -> device path
        self.ports: list[Port] = []
        self.cameras: dict | None = None
        self.answers: list[str] = []
        self.moved: str | None = None  # device of the arm the operator moves
        self.calls: list[str] = []
        self.saves: list[CaptureSetup] = []
        self.prompts: list[str] = []

    def modules(self):
        hw = self

        def load_capture_setup():
            hw.calls.append("load")
            if hw.load_error:
                raise hw.load_error
            return dataclasses.replace(hw.saved) if hw.saved else None

        def resolve_setup_ports(setup):
            return hw.plugged.get(setup.follower.serial_number), hw.plugged.get(setup.leader.serial_number)

        def find_robot_ports(**kwargs):
            hw.calls.append(f"scan {kwargs}")
            return list(hw.ports)

        def detect_leader_by_motion(a, b):
            hw.calls.append("motion")
            return (a, b) if hw.moved == a.device else (b, a)

        def infer_robot_type(ports):
            return next((ROBOT_TYPES[p.motor_type] for p in ports if p.motor_type in ROBOT_TYPES), None)

        def prompt_robot_type():
            hw.calls.append("type menu")
            return ("so100_follower", "so100_leader")

        def prompt_robot_id():
            hw.calls.append("ids")
            teleop_id, robot_id = hw.answers.pop(0), hw.answers.pop(0)
            return robot_id, teleop_id

        def detect_camera_configs():
            hw.calls.append("cameras")
            return hw.cameras

        ports = types.ModuleType("quorlix.ports")
        ports.__dict__.update(
            CaptureSetup=CaptureSetup,
            PortRoleConfig=PortRoleConfig,
            load_capture_setup=load_capture_setup,
            resolve_setup_ports=resolve_setup_ports,
            find_robot_ports=find_robot_ports,
            detect_leader_by_motion=detect_leader_by_motion,
            save_capture_setup=lambda setup: hw.saves.append(setup),
            get_setup_config_path=lambda: pathlib.Path("/saved/quorlix/setup.json"),
            get_config_dir=lambda: pathlib.Path("/saved/quorlix"),
        )
        robots = types.ModuleType("quorlix.robots")
        robots.__dict__.update(
            infer_robot_type=infer_robot_type, prompt_robot_type=prompt_robot_type, prompt_robot_id=prompt_robot_id
        )
        cameras = types.ModuleType("quorlix.cameras")
        cameras.detect_camera_configs = detect_camera_configs
        return {"quorlix.ports": ports, "quorlix.robots": robots, "quorlix.cameras": cameras}

    def prompt(self, text, *args, **kwargs):
        self.prompts.append(text)
        return self.answers.pop(0)


@pytest.fixture
def hw(monkeypatch):
    hardware = Hardware()
    for name, module in hardware.modules().items():
        monkeypatch.setitem(sys.modules, name, module)
    monkeypatch.setattr(typer, "prompt", hardware.prompt)
    return hardware


def saved_setup(cameras=None, selected=None):
    return CaptureSetup(
        robot_type="so101_follower",
        teleop_type="so101_leader",
        leader=PortRoleConfig("my_leader", "SER-L", "/dev/old-l", "feetech", 6),
        follower=PortRoleConfig("my_follower", "SER-F", "/dev/old-f", "feetech", 6),
        cameras=cameras,
        selected_cameras=selected if selected is not None else [],
    )


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---------------------------------------------------------------------------------------------
# The saved setup


def test_saved_setup_with_both_arms_resolves_without_scan_or_question(hw, capsys):
    hw.saved = saved_setup(cameras=FRONT, selected=["observation.images.cam_front"])
    hw.plugged = {"SER-F": "/dev/ttyACM1", "SER-L": "/dev/ttyACM0"}
    config = cli._resolve_capture_config()
    assert config == cli.CaptureConfig(
        robot_id="my_follower",
        robot_type="so101_follower",
        robot_port="/dev/ttyACM1",
        teleop_id="my_leader",
        teleop_type="so101_leader",
        teleop_port="/dev/ttyACM0",
        cameras=FRONT,
        selected_cameras=["observation.images.cam_front"],
    )
    assert hw.calls == ["load"] and hw.saves == [] and hw.prompts == []
    assert lines(capsys) == ["Using saved setup: robot=/dev/ttyACM1, teleop=/dev/ttyACM0"]


def test_saved_setup_in_keyboard_mode_needs_only_the_follower(hw, capsys):
    hw.saved = saved_setup(cameras=FRONT, selected=[])
    hw.plugged = {"SER-F": "/dev/ttyACM1"}
    config = cli._resolve_capture_config(keyboard=True)
    assert config == cli.CaptureConfig(
        robot_id="my_follower",
        robot_type="so101_follower",
        robot_port="/dev/ttyACM1",
        teleop_id="keyboard",
        teleop_type="keyboard",
        cameras=FRONT,
    )
    assert config.teleop_port == "" and hw.prompts == []
    assert lines(capsys) == ["Using saved setup: robot=/dev/ttyACM1, teleop=keyboard"]


def test_saved_setup_without_the_leader_rescans_in_leader_mode(hw, capsys):
    hw.saved = saved_setup()
    hw.plugged = {"SER-F": "/dev/ttyACM1"}
    with pytest.raises(typer.Exit) as info:
        cli._resolve_capture_config()
    assert info.value.exit_code == 2
    assert lines(capsys) == [
        "Saved devices not connected, rescanning...",
        "Found 0 motor port(s), need exactly 2 (robot + teleop).",
    ]
    assert hw.calls == ["load", "scan {'verbose': True}"]


@pytest.mark.parametrize("keyboard", [False, True])
@pytest.mark.parametrize("found", [FRONT, None])
def test_saved_setup_without_cameras_detects_them(hw, keyboard, found):
    hw.saved = saved_setup(cameras={})
    hw.plugged = {"SER-F": "/dev/f", "SER-L": "/dev/l"}
    hw.cameras = found
    config = cli._resolve_capture_config(keyboard=keyboard)
    assert config.cameras == found
    # Only leader-arm mode keeps what it found, and only when it found a camera.
    assert [s.cameras for s in hw.saves] == ([FRONT] if found and not keyboard else [])


@pytest.mark.parametrize("error", [json.JSONDecodeError("Expecting value", "{", 1), KeyError("leader")])
def test_unreadable_saved_setup_is_one_red_line_and_exit_1(hw, capsys, error):
    hw.load_error = error
    with pytest.raises(typer.Exit) as info:
        cli._resolve_capture_config()
    assert info.value.exit_code == 1
    (line,) = lines(capsys)
    assert line.startswith("Cannot read saved file /saved/quorlix/setup.json: ")
    assert ("not valid JSON" if isinstance(error, ValueError) else "missing key 'leader'") in line
    assert hw.saves == []


def test_other_errors_of_the_saved_setup_reach_the_caller(hw):
    hw.load_error = RuntimeError("bus fault")
    with pytest.raises(RuntimeError, match="bus fault"):
        cli._resolve_capture_config()


# ---------------------------------------------------------------------------------------------
# Discovery


@pytest.mark.parametrize("count", [0, 1, 3])
def test_leader_mode_needs_exactly_two_ports(hw, capsys, count):
    hw.ports = [Port(f"/dev/ttyUSB{i}", f"S{i}") for i in range(count)]
    with pytest.raises(typer.Exit) as info:
        cli._resolve_capture_config()
    assert info.value.exit_code == 2
    assert lines(capsys)[-1] == f"Found {count} motor port(s), need exactly 2 (robot + teleop)."
    assert hw.saves == []


def test_leader_discovery_saves_the_setup_it_found(hw, capsys):
    hw.ports = [Port("/dev/ttyUSB0", "SER-A"), Port("/dev/ttyUSB1", None, motor_ids=[1, 2, 3, 4, 5])]
    hw.moved = "/dev/ttyUSB1"
    hw.cameras = FRONT
    hw.answers = ["L1", "F1"]  # teleoperator id first, then robot id
    config = cli._resolve_capture_config()
    assert hw.calls[1:] == ["scan {'verbose': True}", "motion", "ids", "cameras"]
    assert config == cli.CaptureConfig(
        robot_id="F1",
        robot_type="so101_follower",
        robot_port="/dev/ttyUSB0",
        teleop_id="L1",
        teleop_type="so101_leader",
        teleop_port="/dev/ttyUSB1",
        cameras=FRONT,
    )
    (saved,) = hw.saves
    assert saved == CaptureSetup(
        robot_type="so101_follower",
        teleop_type="so101_leader",
        leader=PortRoleConfig("L1", "", "/dev/ttyUSB1", "feetech", 5),
        follower=PortRoleConfig("F1", "SER-A", "/dev/ttyUSB0", "feetech", 6),
        cameras=FRONT,
    )
    assert lines(capsys)[-1] == "Setup saved! Next time just run: quorlix capture"


def test_leader_discovery_asks_the_type_when_inference_fails(hw):
    hw.ports = [Port("/dev/a", "A", motor_type=None, motor_ids=[]), Port("/dev/b", "B", motor_type=None, motor_ids=None)]
    hw.moved = "/dev/a"
    hw.answers = ["L", "F"]
    config = cli._resolve_capture_config()
    assert "type menu" in hw.calls
    assert (config.robot_type, config.teleop_type) == ("so100_follower", "so100_leader")
    assert hw.saves[0].leader.motor_type == "" and hw.saves[0].leader.motor_count is None


def test_keyboard_discovery_without_ports_exits_2(hw, capsys):
    with pytest.raises(typer.Exit) as info:
        cli._resolve_capture_config(keyboard=True)
    assert info.value.exit_code == 2
    assert lines(capsys)[-1] == "No motor ports found."


@pytest.mark.parametrize("count", [1, 2])
def test_keyboard_discovery_drives_the_first_port_and_saves_nothing(hw, capsys, count):
    hw.ports = [Port("/dev/ttyUSB0", "A", motor_type="dynamixel"), Port("/dev/ttyUSB1", "B")][:count]
    hw.answers = ["arm7"]
    config = cli._resolve_capture_config(keyboard=True)
    assert config == cli.CaptureConfig(
        robot_id="arm7",
        robot_type="koch_follower",
        robot_port="/dev/ttyUSB0",
        teleop_id="keyboard",
        teleop_type="keyboard",
        cameras=None,
    )
    # The robot id is asked as in leader-arm mode; no leader detection, nothing saved.
    assert hw.prompts == ["Robot ID (e.g., 'my_follower')"]
    assert "motion" not in hw.calls and hw.saves == []
    out = lines(capsys)
    found_line = "Found 2 ports, using first (/dev/ttyUSB0) as robot."
    assert (found_line in out) is (count == 2)


# ---------------------------------------------------------------------------------------------
# The record


def test_capture_config_is_a_dataclass_with_fresh_defaults():
    names = [(f.name, f.default) for f in dataclasses.fields(cli.CaptureConfig)]
    assert [n for n, _ in names] == [
        "robot_id", "robot_type", "robot_port", "teleop_id", "teleop_type",
        "teleop_port", "cameras", "selected_cameras",
    ]
    a = cli.CaptureConfig("r", "t", "/dev/r", "k", "keyboard")
    b = cli.CaptureConfig("r", "t", "/dev/r", "k", "keyboard")
    assert a == b and a.selected_cameras is not b.selected_cameras
    assert (a.teleop_port, a.cameras, a.selected_cameras) == ("", None, [])
    assert repr(a).startswith("CaptureConfig(robot_id='r', robot_type='t'")
    assert cli.CaptureConfig.__doc__ == "Structured result from auto-detection / saved setup resolution."


# ---------------------------------------------------------------------------------------------
# LeRobot configuration objects (the LeRobot stand-in's real configuration classes)


@pytest.fixture
def calibration_root(tmp_path, monkeypatch):
    import lerobot.utils.constants

    root = tmp_path / "not" / "yet" / "calibration"
    monkeypatch.setattr(lerobot.utils.constants, "HF_LEROBOT_CALIBRATION", root)
    return root


def test_leader_mode_configs_carry_ports_cameras_and_calibration(calibration_root):
    from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig

    config = cli.CaptureConfig("F1", "so101_follower", "/dev/f", "L1", "so101_leader", "/dev/l", cameras=FRONT)
    robot, teleop = cli._build_robot_teleop_configs(config)
    assert type(robot).__name__ == "SOFollowerRobotConfig" and type(teleop).__name__ == "SOLeaderTeleopConfig"
    assert (robot.id, robot.port, teleop.id, teleop.port) == ("F1", "/dev/f", "L1", "/dev/l")
    assert robot.cameras == {"front": OpenCVCameraConfig(index_or_path=0, width=640, height=480, fps=30)}
    assert robot.calibration_dir == calibration_root / "quorlix" / "robots"
    assert teleop.calibration_dir == calibration_root / "quorlix" / "teleoperators"
    # Only the common directory is created; the two below it are passed on.
    assert sorted(p.name for p in (calibration_root / "quorlix").iterdir()) == []
    again = cli._build_robot_teleop_configs(config)
    assert again == (robot, teleop) and again[0] is not robot


@pytest.mark.parametrize("cameras", [None, {}])
def test_keyboard_mode_configs_have_no_teleop_port_and_an_empty_camera_table(calibration_root, cameras):
    config = cli.CaptureConfig("F1", "koch_follower", "/dev/f", "keyboard", "keyboard", cameras=cameras)
    robot, teleop = cli._build_robot_teleop_configs(config)
    assert type(robot).__name__ == "KochFollowerConfig" and robot.cameras == {}
    assert type(teleop).__name__ == "KeyboardTeleopConfig" and not hasattr(teleop, "port")
    assert teleop.id == "keyboard"


def test_unknown_robot_type_fails_before_the_calibration_directory_is_made(calibration_root):
    config = cli.CaptureConfig("F1", "tin_can", "/dev/f", "L1", "so101_leader", "/dev/l")
    with pytest.raises(KeyError):
        cli._build_robot_teleop_configs(config)
    assert not calibration_root.exists()
