from dataclasses import dataclass
from typing import ClassVar

from lerobot.devices import DeviceConfig
from lerobot.utils.registry import ChoiceRegistry


@dataclass(kw_only=True)
class TeleoperatorConfig(DeviceConfig, ChoiceRegistry):
    """Base of teleoperator configurations; `TeleoperatorConfig.get_choice_class(type_name)` finds a subclass."""

    _choices: ClassVar[dict[str, type]]
