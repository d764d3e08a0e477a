from lerobot.devices import make_device_from_config

from .config import RobotConfig
from .robot import ROBOT_CLASSES, Robot


def make_robot_from_config(config: RobotConfig) -> Robot:
    """The robot device for a configuration (not connected yet)."""
    return make_device_from_config(config, ROBOT_CLASSES, "robot")
