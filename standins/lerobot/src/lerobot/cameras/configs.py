"""Base of camera configurations."""

from dataclasses import dataclass
from typing import ClassVar

from lerobot.utils.registry import ChoiceRegistry


@dataclass(kw_only=True)
class CameraConfig(ChoiceRegistry):
    """Frame rate and size a camera is asked for; None leaves the device's own value."""

    _choices: ClassVar[dict[str, type]]

    fps: int | None = None
    width: int | None = None
    height: int | None = None

    def __post_init__(self) -> None:
        for name in ("fps", "width", "height"):
            value = getattr(self, name)
            if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value <= 0):
                raise ValueError(f"{type(self).__name__}.{name} must be a positive integer or None, got {value!r}")
