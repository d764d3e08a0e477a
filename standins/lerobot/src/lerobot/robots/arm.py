"""Follower arm: a robot whose joints are moved to the positions it is sent."""

from __future__ import annotations

import logging
from typing import Any, ClassVar

from lerobot.cameras import make_cameras_from_configs
from lerobot.errors import DeviceAlreadyConnectedError, DeviceNotConnectedError
from lerobot.motors import MotorsBus
from lerobot.motors.arm_joints import arm_motors, degrees_to_raw, raw_to_degrees

from .robot import Robot

logger = logging.getLogger(__name__)


class ArmFollower(Robot):
    bus_class: ClassVar[type[MotorsBus]]
    motor_models: ClassVar[dict[str, str]]

    def __init__(self, config):
        super().__init__(config)
        self.bus = self.bus_class(config.port, arm_motors(self.motor_models))
        self.cameras = make_cameras_from_configs(config.cameras)

    @property
    def is_connected(self) -> bool:
        return self.bus.is_connected

    def connect(self) -> None:
        """Open the bus, hold the arm where it stands (torque on), then open the cameras."""
        if self.is_connected:
            raise DeviceAlreadyConnectedError(f"{self} is already connected")
        self.bus.connect()
        try:
            self.bus.sync_write("Goal_Position", self.bus.sync_read("Present_Position"))
            self.bus.enable_torque()
            for cam in self.cameras.values():
                cam.connect()
        except BaseException:
            self._close(quiet=True)
            raise
        logger.info("%s connected", self)

    def get_state(self) -> dict[str, float]:
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self} is not connected")
        return {f"{joint}.pos": raw_to_degrees(raw) for joint, raw in self.bus.sync_read("Present_Position").items()}

    def get_observation(self) -> dict[str, Any]:
        obs: dict[str, Any] = self.get_state()
        for name, cam in self.cameras.items():
            obs[name] = cam.async_read()
        return obs

    def send_action(self, action: dict[str, Any]) -> dict[str, float]:
        """Write goal positions for the joints named "<joint>.pos" (degrees); returns what was sent."""
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self} is not connected")
        goals: dict[str, int] = {}
        for key, value in action.items():
            joint, _, kind = key.rpartition(".")
            if kind != "pos" or joint not in self.bus.motors:
                raise ValueError(f"{self}: no joint for action entry {key!r}")
            goals[joint] = degrees_to_raw(float(value))
        self.bus.sync_write("Goal_Position", goals)
        return {f"{joint}.pos": raw_to_degrees(raw) for joint, raw in goals.items()}

    def disconnect(self) -> None:
        """Close the cameras, release the joints (torque off) and close the bus."""
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self} is not connected")
        self._close(quiet=False)
        logger.info("%s disconnected", self)

    def _close(self, quiet: bool) -> None:
        first_error: BaseException | None = None
        for cam in self.cameras.values():
            if cam.is_connected:
                try:
                    cam.disconnect()
                except Exception as exc:
                    first_error = first_error or exc
        try:
            self.bus.disable_torque()
        except Exception as exc:
            first_error = first_error or exc
        self.bus.disconnect()
        if first_error is not None and not quiet:
            raise first_error
