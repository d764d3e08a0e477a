from .config import RobotConfig
from .robot import ROBOT_CLASSES, Robot


def make_robot_from_config(config: RobotConfig) -> Robot:
    """The robot device for a configuration (not connected yet)."""
    for klass in type(config).__mro__:
        if klass in ROBOT_CLASSES:
            return ROBOT_CLASSES[klass](config)
    raise ValueError(f"no robot device is registered for {type(config).__name__}")
