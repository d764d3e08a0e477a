"""Koch v1.1 follower arm: Dynamixel XL430-W250 servos at the shoulder, XL330-M288 further out."""

from dataclasses import dataclass, field

from lerobot.cameras import CameraConfig
from lerobot.motors.dynamixel import DynamixelMotorsBus

from ..arm import ArmFollower
from ..config import RobotConfig


@RobotConfig.register_subclass("koch_follower")
@dataclass(kw_only=True)
class KochFollowerConfig(RobotConfig):
    port: str
    cameras: dict[str, CameraConfig] = field(default_factory=dict)


class KochFollower(ArmFollower):
    config_class = KochFollowerConfig
    name = "koch_follower"
    bus_class = DynamixelMotorsBus
    motor_models = {
        "shoulder_pan": "xl430-w250",
        "shoulder_lift": "xl430-w250",
        "elbow_flex": "xl330-m288",
        "wrist_flex": "xl330-m288",
        "wrist_roll": "xl330-m288",
        "gripper": "xl330-m288",
    }


__all__ = ["KochFollower", "KochFollowerConfig"]
