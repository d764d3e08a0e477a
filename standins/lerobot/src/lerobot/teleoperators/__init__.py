"""Teleoperators (leader arms, keyboard): configurations registered by type name, and the factory."""

from .config import TeleoperatorConfig
from .teleoperator import Teleoperator
from .utils import make_teleoperator_from_config

__all__ = ["Teleoperator", "TeleoperatorConfig", "make_teleoperator_from_config"]
