"""SO-101 leader arm: six Feetech STS3215 servos, moved by hand."""

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmLeader

SO101LeaderConfig, SO101Leader = ArmLeader.define_model(
    "SO101Leader", "so101_leader", FeetechMotorsBus, dict.fromkeys(JOINTS, "sts3215"), __name__
)

__all__ = ["SO101Leader", "SO101LeaderConfig"]
