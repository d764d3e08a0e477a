"""Base of teleoperator devices."""

from __future__ import annotations

import abc
from typing import Any, ClassVar

from .config import TeleoperatorConfig

TELEOPERATOR_CLASSES: dict[type[TeleoperatorConfig], type[Teleoperator]] = {}


class Teleoperator(abc.ABC):
    config_class: ClassVar[type[TeleoperatorConfig]]
    name: ClassVar[str]

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        config_class = cls.__dict__.get("config_class")
        if config_class is not None:
            TELEOPERATOR_CLASSES[config_class] = cls

    def __init__(self, config: TeleoperatorConfig):
        self.config = config
        self.id = config.id
        self.calibration_dir = config.calibration_dir

    def __repr__(self) -> str:
        return f"{type(self).__name__}(id={self.id!r})"

    @property
    @abc.abstractmethod
    def is_connected(self) -> bool: ...

    @abc.abstractmethod
    def connect(self) -> None: ...

    @abc.abstractmethod
    def get_action(self) -> dict[str, Any]: ...

    @abc.abstractmethod
    def disconnect(self) -> None: ...
