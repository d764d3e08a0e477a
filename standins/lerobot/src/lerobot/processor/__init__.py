"""Processing pipelines between devices and the control loop.

The default pipelines pass their data through unchanged, as the library's own default pipelines
do: the teleoperator-action and robot-action pipelines take the pair (action, observation) and
give the action, where the observation may also be None; the robot-observation pipeline takes
and gives an observation.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

RobotAction = dict[str, Any]
RobotObservation = dict[str, Any]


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


def action_of_pair(action_observation: tuple[RobotAction, RobotObservation | None]) -> RobotAction:
    """(action, observation or None) -> a copy of the action."""
    if not isinstance(action_observation, tuple):
        raise ValueError("action_observation should be a tuple type with an action and observation")
    action, observation = action_observation
    if action is not None and not isinstance(action, dict):
        raise ValueError(f"Action should be a RobotAction type got {type(action)}")
    if observation is not None and not isinstance(observation, dict):
        raise ValueError(f"Observation should be a RobotObservation type got {type(observation)}")
    return dict(action) if action is not None else {}


def _pass_observation(observation: RobotObservation) -> RobotObservation:
    return dict(observation)


def make_default_processors() -> tuple[RobotProcessorPipeline, RobotProcessorPipeline, RobotProcessorPipeline]:
    """(teleoperator-action pipeline, robot-action pipeline, robot-observation pipeline)."""
    return (
        RobotProcessorPipeline([action_of_pair], name="teleop_action_processor"),
        RobotProcessorPipeline([action_of_pair], name="robot_action_processor"),
        RobotProcessorPipeline([_pass_observation], name="robot_observation_processor"),
    )


__all__ = [
    "RobotAction",
    "RobotObservation",
    "RobotProcessorPipeline",
    "make_default_processors",
]
