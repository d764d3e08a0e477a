"""SO-101 follower arm: six Feetech STS3215 servos."""

from dataclasses import dataclass, field

from lerobot.cameras import CameraConfig
from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmFollower
from ..config import RobotConfig


@RobotConfig.register_subclass("so101_follower")
@dataclass(kw_only=True)
class SO101FollowerConfig(RobotConfig):
    port: str
    cameras: dict[str, CameraConfig] = field(default_factory=dict)


class SO101Follower(ArmFollower):
    config_class = SO101FollowerConfig
    name = "so101_follower"
    bus_class = FeetechMotorsBus
    motor_models = dict.fromkeys(JOINTS, "sts3215")


__all__ = ["SO101Follower", "SO101FollowerConfig"]
