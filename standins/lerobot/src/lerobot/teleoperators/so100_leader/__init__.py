"""SO-100 leader arm: six Feetech STS3215 servos, moved by hand."""

from dataclasses import dataclass

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmLeader
from ..config import TeleoperatorConfig


@TeleoperatorConfig.register_subclass("so100_leader")
@dataclass(kw_only=True)
class SO100LeaderConfig(TeleoperatorConfig):
    port: str


class SO100Leader(ArmLeader):
    config_class = SO100LeaderConfig
    name = "so100_leader"
    bus_class = FeetechMotorsBus
    motor_models = dict.fromkeys(JOINTS, "sts3215")


__all__ = ["SO100Leader", "SO100LeaderConfig"]
