"""Processing pipelines between devices and the control loop."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

RobotAction = dict[str, Any]
RobotObservation = dict[str, Any]
RobotState = dict[str, Any]


class RobotProcessorPipeline:
    """Steps applied one after another; calling the pipeline runs them on its argument."""

    def __init__(self, steps: Iterable[Callable[[Any], Any]] = (), name: str = "pipeline"):
        self.steps = list(steps)
        self.name = name

    def __call__(self, data: Any) -> Any:
        for step in self.steps:
            data = step(data)
        return data

    def __repr__(self) -> str:
        return f"RobotProcessorPipeline(name={self.name!r}, steps={[getattr(s, '__name__', s) for s in self.steps]})"


def resolve_relative_targets(transition: tuple[RobotAction, RobotState]) -> RobotAction:
    """(action, robot state) -> action with absolute targets.

    A relative entry "<joint>.delta" becomes "<joint>.pos" = the robot's current "<joint>.pos"
    plus the delta; every other entry is kept as it is, in order.
    """
    action, state = transition
    out: RobotAction = {}
    for key, value in action.items():
        if key.endswith(".delta"):
            joint = key[: -len(".delta")]
            try:
                current = state[f"{joint}.pos"]
            except (KeyError, TypeError):
                raise ValueError(f"relative target {key!r}, but the robot reports no position for {joint!r}") from None
            out[f"{joint}.pos"] = float(current) + float(value)
        else:
            out[key] = value
    return out


def _pass_action(action: RobotAction) -> RobotAction:
    return dict(action)


def _pass_observation(observation: RobotObservation) -> RobotObservation:
    return dict(observation)


def make_default_processors() -> tuple[RobotProcessorPipeline, RobotProcessorPipeline, RobotProcessorPipeline]:
    """(teleoperator-action pipeline, robot-action pipeline, robot-observation pipeline).

    The teleoperator-action pipeline takes the pair (raw action, robot state) and gives the
    action to send; the other two take and give an action and an observation mapping.
    """
    return (
        RobotProcessorPipeline([resolve_relative_targets], name="teleop_action_processor"),
        RobotProcessorPipeline([_pass_action], name="robot_action_processor"),
        RobotProcessorPipeline([_pass_observation], name="robot_observation_processor"),
    )


__all__ = [
    "RobotAction",
    "RobotObservation",
    "RobotProcessorPipeline",
    "RobotState",
    "make_default_processors",
    "resolve_relative_targets",
]
