"""Robot type inference and the terminal prompts for the robot type and ids."""

from types import SimpleNamespace

import pytest

import quorlix.robots as robots


@pytest.fixture
def printed(printed_on):
    return printed_on(robots)


@pytest.mark.parametrize(
    "types,expected,shown",
    [([], None, None),
     ([None, "", "servo"], None, None),
     ([None, "dynamixel", "feetech"], ("koch_follower", "koch_leader"), "Koch v1.1"),
     (["feetech"], ("so101_follower", "so101_leader"), "SO-101")])
def test_inference_from_the_first_known_motor_type(printed, types, expected, shown):
    ports = [SimpleNamespace(motor_type=t) for t in types] + [object()]  # an object without the field is skipped
    if expected is None:
        ports = ports[:-1] + [object()]
    assert robots.infer_robot_type(ports) == expected
    assert printed == ([] if shown is None else [f"[green]Detected robot type:[/green] {shown}"])


MENU = ["\n[bold cyan]Select your robot type:[/bold cyan]", "  [1] SO-101", "  [2] SO-100", "  [3] Koch v1.1",
        "  [0] Other (enter manually)"]


@pytest.mark.parametrize("answer,expected,name", [("", ("so101_follower", "so101_leader"), "SO-101"),
                                                  ("2", ("so100_follower", "so100_leader"), "SO-100"),
                                                  (" 3 ", ("koch_follower", "koch_leader"), "Koch v1.1")])
def test_type_menu_presets(printed, answers, answer, expected, name):
    answers(answer)
    assert robots.prompt_robot_type() == expected
    assert printed == MENU + [f"  Using [green]{name}[/green]"]


@pytest.mark.parametrize("answer", ["0", "4", "-1", "word", "1.5"])
def test_type_menu_free_text(printed, answers, answer):
    answers(answer, "my_robot", "my [teleop]")
    assert robots.prompt_robot_type() == ("my_robot", "my [teleop]")
    assert printed == MENU


def test_id_prompts_return_the_robot_first(printed, answers):
    answers("L1", "F1")
    assert robots.prompt_robot_id() == ("F1", "L1")
    assert printed == ["\n[bold cyan] Select your teleoperator ID:[/bold cyan]",
                       "\n[bold cyan] Select your robot ID:[/bold cyan]",
                       "  Using [green]F1[/green] as robot ID",
                       "  Using [green]L1[/green] as teleoperator ID"]
