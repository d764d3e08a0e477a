"""Base of teleoperator devices."""

from __future__ import annotations

import abc
from typing import Any

from lerobot.devices import ConfiguredDevice

from .config import TeleoperatorConfig

TELEOPERATOR_CLASSES: dict[type[TeleoperatorConfig], type[Teleoperator]] = {}


class Teleoperator(ConfiguredDevice, device_classes=TELEOPERATOR_CLASSES):
    config: TeleoperatorConfig

    @abc.abstractmethod
    def get_action(self) -> dict[str, Any]: ...
