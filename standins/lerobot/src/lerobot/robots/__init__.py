"""Robots (follower arms): configurations registered by type name, and the factory."""

from .config import RobotConfig
from .robot import Robot
from .utils import make_robot_from_config

__all__ = ["Robot", "RobotConfig", "make_robot_from_config"]
