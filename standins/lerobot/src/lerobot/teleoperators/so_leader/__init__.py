"""SO-100 and SO-101 leader arms: six Feetech STS3215 servos, moved by hand. One configuration
class serves both models, registered as "so100_leader" and "so101_leader"."""

from lerobot.motors.arm_joints import JOINTS
from lerobot.motors.feetech import FeetechMotorsBus

from ..arm import ArmLeader

SOLeaderTeleopConfig, SOLeader = ArmLeader.define_model(
    "SOLeader",
    ("so101_leader", "so100_leader"),
    FeetechMotorsBus,
    dict.fromkeys(JOINTS, "sts3215"),
    __name__,
    device_name="so_leader",
    config_name="SOLeaderTeleopConfig",
)
SO100LeaderConfig = SO101LeaderConfig = SOLeaderTeleopConfig
SO100Leader = SO101Leader = SOLeader

__all__ = [
    "SO100Leader",
    "SO100LeaderConfig",
    "SO101Leader",
    "SO101LeaderConfig",
    "SOLeader",
    "SOLeaderTeleopConfig",
]
