from lerobot.devices import make_device_from_config

from .config import TeleoperatorConfig
from .teleoperator import TELEOPERATOR_CLASSES, Teleoperator


def make_teleoperator_from_config(config: TeleoperatorConfig) -> Teleoperator:
    """The teleoperator device for a configuration (not connected yet)."""
    return make_device_from_config(config, TELEOPERATOR_CLASSES, "teleoperator")
