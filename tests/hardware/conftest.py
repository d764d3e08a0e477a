"""Robots, leaders and the keyboard built through the LeRobot stand-in's factories."""

import importlib

import pytest

DEVICE_MODULES = [
    "lerobot.robots.koch_follower",
    "lerobot.robots.so_follower",
    "lerobot.teleoperators.keyboard",
    "lerobot.teleoperators.koch_leader",
    "lerobot.teleoperators.so_leader",
]


@pytest.fixture(scope="session")
def device_types():
    """Every robot and teleoperator type registered (each model's module registers its own)."""
    pytest.importorskip("lerobot._native", reason="the LeRobot stand-in is not installed")
    for name in DEVICE_MODULES:
        importlib.import_module(name)


@pytest.fixture
def make_robot(device_types, tmp_path):
    """`make_robot(kind, port, cameras=None)`: the "<kind>_follower" robot "follower" on `port`."""
    from lerobot.robots import RobotConfig, make_robot_from_config

    def make(kind, port, cameras=None):
        cls = RobotConfig.get_choice_class(f"{kind}_follower")
        return make_robot_from_config(cls(id="follower", port=port, cameras=cameras or {}, calibration_dir=tmp_path))

    return make


@pytest.fixture
def make_leader(device_types, tmp_path):
    """`make_leader(kind, port)`: the "<kind>_leader" teleoperator "leader" on `port`."""
    from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config

    def make(kind, port):
        cls = TeleoperatorConfig.get_choice_class(f"{kind}_leader")
        return make_teleoperator_from_config(cls(id="leader", port=port, calibration_dir=tmp_path))

    return make


@pytest.fixture
def keyboard_teleop(device_types, tmp_path):
    """The keyboard teleoperator "kb", not connected."""
    from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config

    return make_teleoperator_from_config(
        TeleoperatorConfig.get_choice_class("keyboard")(id="kb", calibration_dir=tmp_path))
