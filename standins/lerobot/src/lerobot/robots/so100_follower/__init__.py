"""SO-100 follower arm: six Feetech STS3215 servos."""

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmFollower

SO100FollowerConfig, SO100Follower = ArmFollower.define_model(
    "SO100Follower", "so100_follower", FeetechMotorsBus, dict.fromkeys(JOINTS, "sts3215"), __name__
)

__all__ = ["SO100Follower", "SO100FollowerConfig"]
