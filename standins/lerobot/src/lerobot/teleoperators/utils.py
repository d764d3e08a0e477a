from .config import TeleoperatorConfig
from .teleoperator import TELEOPERATOR_CLASSES, Teleoperator


def make_teleoperator_from_config(config: TeleoperatorConfig) -> Teleoperator:
    """The teleoperator device for a configuration (not connected yet)."""
    for klass in type(config).__mro__:
        if klass in TELEOPERATOR_CLASSES:
            return TELEOPERATOR_CLASSES[klass](config)
    raise ValueError(f"no teleoperator device is registered for {type(config).__name__}")
