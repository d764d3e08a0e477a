"""Koch v1.1 leader arm: six Dynamixel XL330-M077 servos, moved by hand."""

from dataclasses import dataclass

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.dynamixel import DynamixelMotorsBus

from ..arm import ArmLeader
from ..config import TeleoperatorConfig


@TeleoperatorConfig.register_subclass("koch_leader")
@dataclass(kw_only=True)
class KochLeaderConfig(TeleoperatorConfig):
    port: str


class KochLeader(ArmLeader):
    config_class = KochLeaderConfig
    name = "koch_leader"
    bus_class = DynamixelMotorsBus
    motor_models = dict.fromkeys(JOINTS, "xl330-m077")


__all__ = ["KochLeader", "KochLeaderConfig"]
