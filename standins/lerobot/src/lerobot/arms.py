"""Arms of six joints on one motor bus: what follower and leader arms share, including the
factory of the configuration and device classes of each arm model."""

from __future__ import annotations

import types
from dataclasses import dataclass
from typing import ClassVar

from lerobot.motors import MotorsBus
from lerobot.motors.arm_joints import arm_motors, raw_to_degrees


def joint_degrees(raw_positions: dict[str, int]) -> dict[str, float]:
    """Raw motor positions as "<joint>.pos" entries in degrees."""
    return {f"{joint}.pos": raw_to_degrees(raw) for joint, raw in raw_positions.items()}


class BusArm:
    """Mixin for a robot or teleoperator that is an arm on one motor bus, opened on `config.port`.

    Put before the device base class, so that its `is_connected` is the one used.
    """

    # Set by each arm model.
    bus_class: ClassVar[type[MotorsBus]]
    motor_models: ClassVar[dict[str, str]]
    # Set by the follower and leader bases: the class the models' configurations derive from, and
    # the configuration base that registers their type names.
    model_config_base: ClassVar[type]
    model_registry: ClassVar[type]

    def __init__(self, config):
        super().__init__(config)
        self.bus = self.bus_class(config.port, arm_motors(self.motor_models))

    @property
    def is_connected(self) -> bool:
        return self.bus.is_connected

    def _read_joints(self) -> dict[str, float]:
        """Present joint positions, "<joint>.pos" in degrees."""
        self._require_connected()
        return joint_degrees(self.bus.sync_read("Present_Position"))

    @classmethod
    def define_model(
        cls,
        class_name: str,
        type_names: str | tuple[str, ...],
        bus_class: type[MotorsBus],
        motor_models: dict[str, str],
        module: str,
        device_name: str | None = None,
        config_name: str | None = None,
    ) -> tuple[type, type]:
        """The configuration class (`config_name`, by default `<class_name>Config`), registered under
        each of `type_names`, and the device class `class_name` (a subclass of this class, whose
        `name` is `device_name`, by default the first type name) of one arm model, both defined in
        `module`. Several type names share one class where one class serves several arm models."""
        if isinstance(type_names, str):
            type_names = (type_names,)
        config_name = config_name or f"{class_name}Config"
        config_class = types.new_class(
            config_name,
            (cls.model_config_base,),
            exec_body=lambda ns: ns.update(__module__=module, __qualname__=config_name),
        )
        config_class = dataclass(kw_only=True)(config_class)
        for type_name in type_names:
            config_class = cls.model_registry.register_subclass(type_name)(config_class)
        attributes = {
            "__module__": module,
            "__qualname__": class_name,
            "config_class": config_class,
            "name": device_name or type_names[0],
            "bus_class": bus_class,
            "motor_models": dict(motor_models),
        }
        device_class = types.new_class(class_name, (cls,), exec_body=lambda ns: ns.update(attributes))
        return config_class, device_class
