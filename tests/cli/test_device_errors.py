"""A connection that a wrong saved robot type explains, through the installed `quorlix capture`
with simulated arms shown as USB adapters: the error adds the saved type and `quorlix reset`. (A
device failing mid-episode is tested with the browser, in tests/e2e/test_recording_exits.py.)"""

from __future__ import annotations

import json
import pathlib

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")


def test_an_arm_that_is_not_of_the_saved_type_points_at_quorlix_reset(run_cli, cli_env, arms):
    """Koch arms (Dynamixel motors) saved as SO-101 arms: the leader's motors do not answer the
    SO-101 bus, and the red message ends with the saved type and the way to detect them again."""
    env = arms("follower", "leader", protocol="dynamixel")
    arm = {"motor_type": "dynamixel", "motor_count": 6}
    setup = pathlib.Path(cli_env["HF_LEROBOT_HOME"]) / "quorlix" / "setup.json"
    setup.parent.mkdir(parents=True)
    setup.write_text(json.dumps({
        "robot_type": "so101_follower", "teleop_type": "so101_leader",
        "leader": {"id": "my_leader", "serial_number": "SIM-LEADER", "last_port": arms.devices["leader"], **arm},
        "follower": {"id": "my_follower", "serial_number": "SIM-FOLLOWER", "last_port": arms.devices["follower"],
                     **arm},
        "cameras": None, "selected_cameras": [],
    }))
    out = run_cli("capture", env=env, timeout=120)
    text = out.stdout + out.stderr
    assert out.returncode == 1, text
    lines = out.stdout.strip().splitlines()  # the red message, after "Using saved setup: ..."
    assert lines[-2].startswith(f'Could not connect the leader arm "my_leader" on {arms.devices["leader"]}: '), text
    assert lines[-1] == (f"The saved setup ({setup}) gives this arm the teleoperator type 'so101_leader': if the arm "
                         "is of another type, run `quorlix reset` to detect the arms again."), text
    assert "Traceback" not in text


@pytest.mark.parametrize("debug", [False, True], ids=["default level", "--debug"])
def test_a_camera_that_does_not_open_is_named_with_the_commands_that_find_it(run_cli, cli_env, arms, debug):
    """A saved camera index with no camera behind it: the red message names the camera (its name,
    camera key and index), not the arm it belongs to, and points to quorlix's own camera commands;
    OpenCV's warnings about the index stay out of the output unless --debug."""
    env = arms("follower", "leader")
    arm = {"motor_type": "feetech", "motor_count": 6}
    setup = pathlib.Path(cli_env["HF_LEROBOT_HOME"]) / "quorlix" / "setup.json"
    setup.parent.mkdir(parents=True)
    setup.write_text(json.dumps({
        "robot_type": "so101_follower", "teleop_type": "so101_leader",
        "leader": {"id": "my_leader", "serial_number": "SIM-LEADER", "last_port": arms.devices["leader"], **arm},
        "follower": {"id": "my_follower", "serial_number": "SIM-FOLLOWER", "last_port": arms.devices["follower"],
                     **arm},
        "cameras": {"front": {"type": "opencv", "index_or_path": 63, "width": 640, "height": 480, "fps": 30}},
        "selected_cameras": [],
    }))
    out = run_cli(*(["--debug"] if debug else []), "capture", env=env, timeout=120)
    text = out.stdout + out.stderr
    assert out.returncode == 1, text
    assert out.stdout.strip().splitlines()[-1] == (
        'Could not connect the camera "front" (observation.images.cam_front) at index 63: failed to open '
        "OpenCVCamera(63). `quorlix list-cameras` lists the cameras found now, and `quorlix reset --cameras` makes "
        "the next start detect them again."), text
    assert "Traceback" not in text and "follower arm" not in out.stdout
    assert ("VIDEOIO" in out.stderr) is debug, out.stderr
