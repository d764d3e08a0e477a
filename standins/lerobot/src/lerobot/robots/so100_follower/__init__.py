"""SO-100 follower arm: six Feetech STS3215 servos."""

from dataclasses import dataclass, field

from lerobot.cameras import CameraConfig
from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmFollower
from ..config import RobotConfig


@RobotConfig.register_subclass("so100_follower")
@dataclass(kw_only=True)
class SO100FollowerConfig(RobotConfig):
    port: str
    cameras: dict[str, CameraConfig] = field(default_factory=dict)


class SO100Follower(ArmFollower):
    config_class = SO100FollowerConfig
    name = "so100_follower"
    bus_class = FeetechMotorsBus
    motor_models = dict.fromkeys(JOINTS, "sts3215")


__all__ = ["SO100Follower", "SO100FollowerConfig"]
