"""Koch v1.1 leader arm: six Dynamixel XL330-M077 servos, moved by hand."""

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.dynamixel import DynamixelMotorsBus

from ..arm import ArmLeader

KochLeaderConfig, KochLeader = ArmLeader.define_model(
    "KochLeader", "koch_leader", DynamixelMotorsBus, dict.fromkeys(JOINTS, "xl330-m077"), __name__
)

__all__ = ["KochLeader", "KochLeaderConfig"]
