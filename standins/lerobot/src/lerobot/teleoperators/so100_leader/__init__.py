"""SO-100 leader arm: six Feetech STS3215 servos, moved by hand."""

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmLeader

SO100LeaderConfig, SO100Leader = ArmLeader.define_model(
    "SO100Leader", "so100_leader", FeetechMotorsBus, dict.fromkeys(JOINTS, "sts3215"), __name__
)

__all__ = ["SO100Leader", "SO100LeaderConfig"]
