"""The second test lane: the product against the published LeRobot library (`scripts/test.sh
--real-lerobot`, in .venv-lerobot), with the servo-bus simulator playing the arms and generated
videos playing the cameras (see site/sitecustomize.py).

Every test module here is marked `real_lerobot`; the default run deselects them, and without the
published library they are skipped. Tests marked `loopback_netns` run in a child pytest inside a
loopback-only network namespace, as the browser tests do (the runner of tests/e2e/conftest.py).
"""

from __future__ import annotations

import importlib.util
import json
import os
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SITE = HERE / "site"
JOINTS = ("shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper")


def _load(name: str, path: pathlib.Path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def published_lerobot() -> str | None:
    """The version of the published LeRobot when it is the one installed, else None."""
    try:
        from importlib.metadata import PackageNotFoundError, version

        return version("lerobot")
    except PackageNotFoundError:
        return None


if published_lerobot() is None:
    collect_ignore_glob = ["test_*.py"]  # the stand-in (or nothing) is installed: nothing to run here
else:
    # The command-line tests' fixtures (local package index, `quorlix` processes, simulated arms)
    # and the loopback-only namespace runner of the browser tests.
    _cli = _load("real_lerobot_cli_fixtures", HERE.parent / "cli" / "conftest.py")
    index_server, local_index, arms, cli_env = _cli.index_server, _cli.local_index, _cli.arms, _cli.cli_env
    QUORLIX = _cli.QUORLIX
    _e2e = _load("real_lerobot_e2e_runner", HERE.parent / "e2e" / "conftest.py")
    pytest_runtest_protocol = _e2e.pytest_runtest_protocol
    pytest_configure = _e2e.pytest_configure
    pytest_runtest_logreport = _e2e.pytest_runtest_logreport

    @pytest.fixture
    def lane_env(cli_env):
        """Environment of a `quorlix` process here: the command-line tests' one (saved files and
        calibration under the test's directory, the local index, loopback only), with this lane's
        start-up, which also plays cameras from video files."""
        env = dict(cli_env)
        env["PYTHONPATH"] = os.pathsep.join([str(SITE), *env["PYTHONPATH"].split(os.pathsep)[1:]]).rstrip(os.pathsep)
        return env


def write_calibration(directory: pathlib.Path, device_id: str, offsets=None) -> pathlib.Path:
    """LeRobot's calibration file of an arm whose motors are new (position limits 0 and 4095, no
    homing offset unless given), so that connecting it asks nothing."""
    directory.mkdir(parents=True, exist_ok=True)
    offsets = offsets or {}
    path = directory / f"{device_id}.json"
    path.write_text(json.dumps({
        joint: {"id": i, "drive_mode": 0, "homing_offset": offsets.get(joint, 0), "range_min": 0, "range_max": 4095}
        for i, joint in enumerate(JOINTS, start=1)
    }, indent=4))
    return path


@pytest.fixture
def calibrations():
    return write_calibration
