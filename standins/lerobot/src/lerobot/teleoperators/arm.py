"""Leader arm: moved by hand, its joint positions are the action."""

from __future__ import annotations

import logging
from typing import ClassVar

from lerobot.errors import DeviceAlreadyConnectedError, DeviceNotConnectedError
from lerobot.motors import MotorsBus
from lerobot.motors.arm_joints import arm_motors, raw_to_degrees

from .teleoperator import Teleoperator

logger = logging.getLogger(__name__)


class ArmLeader(Teleoperator):
    bus_class: ClassVar[type[MotorsBus]]
    motor_models: ClassVar[dict[str, str]]

    def __init__(self, config):
        super().__init__(config)
        self.bus = self.bus_class(config.port, arm_motors(self.motor_models))

    @property
    def is_connected(self) -> bool:
        return self.bus.is_connected

    def connect(self) -> None:
        """Open the bus and leave the joints free (torque off) so that a hand can move them."""
        if self.is_connected:
            raise DeviceAlreadyConnectedError(f"{self} is already connected")
        self.bus.connect()
        try:
            self.bus.disable_torque()
        except BaseException:
            self.bus.disconnect()
            raise
        logger.info("%s connected", self)

    def get_action(self) -> dict[str, float]:
        """Joint positions of the leader, "<joint>.pos" in degrees."""
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self} is not connected")
        return {f"{joint}.pos": raw_to_degrees(raw) for joint, raw in self.bus.sync_read("Present_Position").items()}

    def disconnect(self) -> None:
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self} is not connected")
        self.bus.disconnect()
        logger.info("%s disconnected", self)
