"""Leader arm: moved by hand, its joint positions are the action."""

import logging
from dataclasses import dataclass

from lerobot.arms import BusArm

from .config import TeleoperatorConfig
from .teleoperator import Teleoperator

logger = logging.getLogger(__name__)


@dataclass(kw_only=True)
class ArmLeaderConfig(TeleoperatorConfig):
    """Configuration of a leader arm: the serial port of its motor bus."""

    port: str


class ArmLeader(BusArm, Teleoperator):
    model_config_base = ArmLeaderConfig
    model_registry = TeleoperatorConfig

    def connect(self) -> None:
        """Open the bus and leave the joints free (torque off) so that a hand can move them."""
        self._require_not_connected()
        self.bus.connect()
        try:
            self.bus.disable_torque()
        except BaseException:
            self.bus.disconnect()
            raise
        logger.info("%s connected", self)

    def get_action(self) -> dict[str, float]:
        """Joint positions of the leader, "<joint>.pos" in degrees."""
        return self._read_joints()

    def disconnect(self) -> None:
        self._require_connected()
        self.bus.disconnect()
        logger.info("%s disconnected", self)
