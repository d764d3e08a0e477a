"""What robots, teleoperators and cameras have in common: connecting, and being made from a
configuration registered by type name."""

import abc
from dataclasses import dataclass
from pathlib import Path
from typing import Any, ClassVar

from lerobot.utils.errors import DeviceAlreadyConnectedError, DeviceNotConnectedError


class Device(abc.ABC):
    """A device that is connected before use and disconnected after."""

    @property
    @abc.abstractmethod
    def is_connected(self) -> bool: ...

    @abc.abstractmethod
    def connect(self) -> None: ...

    @abc.abstractmethod
    def disconnect(self) -> None: ...

    def _require_connected(self) -> None:
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self} is not connected")

    def _require_not_connected(self) -> None:
        if self.is_connected:
            raise DeviceAlreadyConnectedError(f"{self} is already connected")


@dataclass(kw_only=True)
class DeviceConfig:
    """Fields of robot and teleoperator configurations."""

    # Name of this particular device; its calibration file is named after it.
    id: str | None = None
    # Directory of the device's calibration files.
    calibration_dir: Path | None = None

    def __post_init__(self) -> None:
        if self.calibration_dir is not None:
            self.calibration_dir = Path(self.calibration_dir)


class ConfiguredDevice(Device):
    """Base of a family of devices (robots, teleoperators) made from their configurations.

    The family's base class names the table of its devices (`device_classes=` in its class
    statement); each device class that sets `config_class` is entered in that table.
    """

    config_class: ClassVar[type[DeviceConfig]]
    name: ClassVar[str]
    _device_classes: ClassVar[dict[type, type]]

    def __init_subclass__(cls, device_classes: dict[type, type] | None = None, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if device_classes is not None:
            cls._device_classes = device_classes
        config_class = cls.__dict__.get("config_class")
        if config_class is not None:
            cls._device_classes[config_class] = cls

    def __init__(self, config: DeviceConfig):
        self.config = config
        self.id = config.id
        self.calibration_dir = config.calibration_dir

    def __repr__(self) -> str:
        return f"{type(self).__name__}(id={self.id!r})"


def make_device_from_config(config: DeviceConfig, device_classes: dict[type, type], kind: str) -> Any:
    """The device registered for the configuration's class (or the nearest base), not connected yet."""
    for klass in type(config).__mro__:
        if klass in device_classes:
            return device_classes[klass](config)
    raise ValueError(f"no {kind} device is registered for {type(config).__name__}")
