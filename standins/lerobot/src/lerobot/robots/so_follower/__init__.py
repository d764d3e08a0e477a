"""SO-100 and SO-101 follower arms: six Feetech STS3215 servos. One configuration class serves
both models, registered as "so100_follower" and "so101_follower"."""

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmFollower

SOFollowerRobotConfig, SOFollower = ArmFollower.define_model(
    "SOFollower",
    ("so101_follower", "so100_follower"),
    FeetechMotorsBus,
    dict.fromkeys(JOINTS, "sts3215"),
    __name__,
    device_name="so_follower",
    config_name="SOFollowerRobotConfig",
)
SO100FollowerConfig = SO101FollowerConfig = SOFollowerRobotConfig
SO100Follower = SO101Follower = SOFollower

__all__ = [
    "SO100Follower",
    "SO100FollowerConfig",
    "SO101Follower",
    "SO101FollowerConfig",
    "SOFollower",
    "SOFollowerRobotConfig",
]
