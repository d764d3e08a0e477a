"""Follower arm: a robot whose joints are moved to the positions it is sent."""

import logging
from dataclasses import dataclass, field
from typing import Any

from lerobot.arms import BusArm, joint_degrees
from lerobot.cameras import CameraConfig, make_cameras_from_configs
from lerobot.motors.arm_joints import degrees_to_raw

from .config import RobotConfig
from .robot import Robot

logger = logging.getLogger(__name__)


@dataclass(kw_only=True)
class ArmFollowerConfig(RobotConfig):
    """Configuration of a follower arm: the serial port of its motor bus, and its cameras."""

    port: str
    cameras: dict[str, CameraConfig] = field(default_factory=dict)


class ArmFollower(BusArm, Robot):
    model_config_base = ArmFollowerConfig
    model_registry = RobotConfig

    def __init__(self, config: ArmFollowerConfig):
        super().__init__(config)
        self.cameras = make_cameras_from_configs(config.cameras)

    def connect(self) -> None:
        """Open the bus, hold the arm where it stands (torque on), then open the cameras."""
        self._require_not_connected()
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

    @property
    def action_features(self) -> dict[str, type]:
        """The action entries the arm takes: "<joint>.pos" for each joint."""
        return {f"{joint}.pos": float for joint in self.bus.motors}

    def get_observation(self) -> dict[str, Any]:
        obs: dict[str, Any] = self._read_joints()
        for name, cam in self.cameras.items():
            obs[name] = cam.async_read()
        return obs

    def send_action(self, action: dict[str, Any]) -> dict[str, float]:
        """Write goal positions for the joints named "<joint>.pos" (degrees); returns what was sent.

        Entries that name no joint position (such as the keys of the keyboard teleoperator) are
        left out, and an action without any sends nothing."""
        self._require_connected()
        goals: dict[str, int] = {}
        for key, value in action.items():
            joint, _, kind = key.rpartition(".")
            if kind != "pos" or joint not in self.bus.motors:
                continue
            goals[joint] = degrees_to_raw(float(value))
        if not goals:
            return {}
        self.bus.sync_write("Goal_Position", goals)
        return joint_degrees(goals)

    def disconnect(self) -> None:
        """Close the cameras, release the joints (torque off) and close the bus."""
        self._require_connected()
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
