"""The commands as real `quorlix` processes on the real discovery modules, with the servo
simulator's arms presented as USB adapters (servo_sim.usb, activated by LEROBOT_SIM_USB)."""

from __future__ import annotations

import glob
import json
import pathlib

import pytest

pytest.importorskip("quorlix.ports", reason="the discovery modules are not built")

SETUP = {
    "robot_type": "so101_follower",
    "teleop_type": "so101_leader",
    "leader": {"id": "L1", "serial_number": "SIM-LEADER", "last_port": "/dev/gone-l", "motor_type": "feetech",
               "motor_count": 6},
    "follower": {"id": "F1", "serial_number": "SIM-FOLLOWER", "last_port": "/dev/gone-f", "motor_type": "feetech",
                 "motor_count": 6},
    "cameras": {"front": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}},
    "selected_cameras": ["observation.images.cam_front"],
}


@pytest.fixture
def config_dir(cli_env):
    return pathlib.Path(cli_env["HF_LEROBOT_HOME"]) / "quorlix"


def save(path: pathlib.Path, content) -> pathlib.Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content if isinstance(content, str) else json.dumps(content, indent=2))
    return path


def test_list_ports_finds_the_simulated_arms(run_cli, arms):
    env = arms("follower", "leader")
    result = run_cli("list-ports", env=env)
    assert result.returncode == 0, result.stderr
    for device in arms.devices.values():
        assert device in result.stdout
    assert "Found 2 port(s) with motors" in result.stdout


def test_list_ports_leaves_out_an_adapter_that_echoes(run_cli, arms, serial_device):
    """An adapter that sends back what it is sent is no motor bus: two arms, not three ports."""
    from servo_sim.usb import UsbAdapter

    env = arms("follower", "leader")
    echo = serial_device(answer=lambda data: data)
    env["LEROBOT_SIM_USB"] += "," + UsbAdapter(echo.device, 0x1A86, 0x7523, "ECHO").text()
    result = run_cli("list-ports", env=env)
    assert result.returncode == 0, result.stderr
    assert "Scanning 3 port(s) (auto-detecting type)..." in result.stdout
    assert "Found 2 port(s) with motors" in result.stdout
    assert echo.device not in result.stdout and echo.received


@pytest.mark.parametrize(
    "command, roles, message",
    [
        (["capture"], ["follower"], "Found 1 motor port(s), need exactly 2 (robot + teleop)."),
        (["serve", "--leader"], [], "Found 0 motor port(s), need exactly 2 (robot + teleop)."),
        (["serve"], [], "No motor ports found."),
    ],
)
def test_capture_and_serve_without_usable_ports_exit_2(run_cli, arms, config_dir, command, roles, message):
    result = run_cli(*command, env=arms(*roles))
    assert result.returncode == 2, result.stderr
    assert result.stdout.splitlines()[-1] == message
    assert not (config_dir / "setup.json").exists()


# ---------------------------------------------------------------------------------------------
# reset


@pytest.mark.parametrize("flags", [[], ["--cameras"], ["--ports"], ["--cameras", "--ports"]])
def test_reset_without_saved_setup(run_cli, config_dir, flags):
    result = run_cli("reset", *flags)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "No saved configuration found."
    assert config_dir.is_dir()


@pytest.mark.parametrize("flags", [[], ["--ports"], ["--cameras", "--ports"]])
def test_reset_deletes_the_saved_setup(run_cli, config_dir, flags):
    setup = save(config_dir / "setup.json", SETUP)
    result = run_cli("reset", *flags)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Configuration reset. Hardware will be re-detected on next capture."
    assert not setup.exists()


def test_reset_cameras_keeps_the_arms(run_cli, config_dir):
    setup = save(config_dir / "setup.json", SETUP)
    result = run_cli("reset", "--cameras")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "Camera configuration reset. Cameras will be re-detected on next capture."
    assert json.loads(setup.read_text()) == {**SETUP, "cameras": None, "selected_cameras": []}


@pytest.mark.parametrize("content", ['{"robot_type": ', "[1, 2]", '{"robot_type": "so101_follower"}'])
def test_unreadable_setup_is_one_red_line_and_left_alone(run_cli, arms, config_dir, content):
    setup = save(config_dir / "setup.json", content)
    env = arms("follower", "leader")
    for command in (["reset", "--cameras"], ["capture"], ["serve"]):
        result = run_cli(*command, env=env)
        assert result.returncode == 1, (command, result.stderr)
        (line,) = result.stdout.strip().splitlines()
        assert line.startswith(f"Cannot read saved file {setup}: ")
        assert "Traceback" not in result.stderr
        assert setup.read_text() == content


# ---------------------------------------------------------------------------------------------
# show-config, list-cameras, webcam


def test_show_config_lists_saved_ports(run_cli, arms, config_dir):
    env = arms("follower")
    save(config_dir / "ports.json", {"my_arm": {"port": arms.devices["follower"], "serial_number": "SIM-FOLLOWER",
                                                "description": "USB Single Serial", "motor_count": 6}})
    result = run_cli("show-config", env=env)
    assert result.returncode == 0, result.stderr
    assert "my_arm" in result.stdout and arms.devices["follower"] in result.stdout


def test_show_config_with_unreadable_ports_file(run_cli, config_dir):
    ports = save(config_dir / "ports.json", '{"my_arm": ')
    result = run_cli("show-config")
    assert result.returncode == 1
    (line,) = result.stdout.strip().splitlines()
    assert line.startswith(f"Cannot read saved file {ports}: not valid JSON")
    assert ports.read_text() == '{"my_arm": '


needs_no_camera = pytest.mark.skipif(bool(glob.glob("/dev/video*")), reason="this machine has a camera")


@needs_no_camera
def test_list_cameras_without_camera_is_no_error(run_cli):
    result = run_cli("list-cameras")
    assert result.returncode == 0, result.stderr
    assert "No cameras detected" not in result.stdout


@needs_no_camera
def test_webcam_without_camera_exits_1(run_cli):
    pytest.importorskip("quorlix.webcam", reason="the webcam module is not built")
    result = run_cli("webcam")
    assert result.returncode == 1, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "No cameras detected."
