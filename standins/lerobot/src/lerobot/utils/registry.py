"""Configuration classes registered under type names."""

from __future__ import annotations

from typing import Any, ClassVar


class ChoiceRegistry:
    """Mixin for a configuration base class whose subclasses are chosen by a type name.

    Each base class that derives from it directly gets its own registry.
    """

    _choices: ClassVar[dict[str, type]]
    _choice_name: ClassVar[str | None] = None

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if ChoiceRegistry in cls.__bases__:
            cls._choices = {}

    @classmethod
    def register_subclass(cls, name: str):
        """Class decorator registering a configuration class under `name`."""

        def register(subclass: type) -> type:
            if name in cls._choices and cls._choices[name] is not subclass:
                raise ValueError(f"{cls.__name__} type {name!r} is already registered to {cls._choices[name].__name__}")
            cls._choices[name] = subclass
            if subclass.__dict__.get("_choice_name") is None:  # a class registered twice keeps its first name
                subclass._choice_name = name
            return subclass

        return register

    @classmethod
    def get_choice_class(cls, name: str) -> type:
        """The configuration class registered under `name`."""
        try:
            return cls._choices[name]
        except KeyError:
            known = ", ".join(sorted(cls._choices)) or "none"
            raise KeyError(f"unknown {cls.__name__} type {name!r} (known: {known})") from None

    @classmethod
    def get_known_choices(cls) -> dict[str, type]:
        return dict(cls._choices)

    @property
    def type(self) -> str:
        name = type(self)._choice_name
        if name is None:
            raise ValueError(f"{type(self).__name__} is not registered under a type name")
        return name
