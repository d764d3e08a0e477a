"""SO-101 follower arm: six Feetech STS3215 servos."""

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmFollower

SO101FollowerConfig, SO101Follower = ArmFollower.define_model(
    "SO101Follower", "so101_follower", FeetechMotorsBus, dict.fromkeys(JOINTS, "sts3215"), __name__
)

__all__ = ["SO101Follower", "SO101FollowerConfig"]
