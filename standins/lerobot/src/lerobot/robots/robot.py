"""Base of robot devices."""

from __future__ import annotations

import abc
from typing import Any, ClassVar

from .config import RobotConfig

# Device class registered for each configuration class, filled as robot classes are defined.
ROBOT_CLASSES: dict[type[RobotConfig], type[Robot]] = {}


class Robot(abc.ABC):
    config_class: ClassVar[type[RobotConfig]]
    name: ClassVar[str]

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        config_class = cls.__dict__.get("config_class")
        if config_class is not None:
            ROBOT_CLASSES[config_class] = cls

    def __init__(self, config: RobotConfig):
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
    def get_observation(self) -> dict[str, Any]:
        """Joint positions ("<joint>.pos") and one RGB image per camera (under the camera's name)."""

    @abc.abstractmethod
    def get_state(self) -> dict[str, Any]:
        """Joint positions only ("<joint>.pos")."""

    @abc.abstractmethod
    def send_action(self, action: dict[str, Any]) -> dict[str, Any]:
        """Move to the given joint positions; returns what was sent."""

    @abc.abstractmethod
    def disconnect(self) -> None: ...
