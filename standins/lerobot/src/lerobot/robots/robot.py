"""Base of robot devices."""

from __future__ import annotations

import abc
from typing import Any

from lerobot.devices import ConfiguredDevice

from .config import RobotConfig

# Device class registered for each configuration class, filled as robot classes are defined.
ROBOT_CLASSES: dict[type[RobotConfig], type[Robot]] = {}


class Robot(ConfiguredDevice, device_classes=ROBOT_CLASSES):
    config: RobotConfig

    @abc.abstractmethod
    def get_observation(self) -> dict[str, Any]:
        """Joint positions ("<joint>.pos") and one RGB image per camera (under the camera's name)."""

    @abc.abstractmethod
    def send_action(self, action: dict[str, Any]) -> dict[str, Any]:
        """Move to the given joint positions; returns what was sent."""
