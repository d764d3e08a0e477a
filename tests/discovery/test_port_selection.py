"""The `configure` dialogue: scan, confirm or pick a port at the terminal, save it."""

import json

import pytest

import quorlix.ports as ports


def found(*devices, ids=(1, 2, 3)):
    return [ports.PortInfo(d, f"adapter {i}", None, 0x1A86, 0x7523, f"SN{i}", list(ids) if ids else ids,
                           1_000_000, "feetech") for i, d in enumerate(devices)]


@pytest.fixture
def scan(monkeypatch):
    """`scan(*ports)`: what the motor scan finds; records the arguments it was called with."""
    calls = []

    def use(*result):
        def find_robot_ports(**kwargs):
            calls.append(kwargs)
            return list(result)

        monkeypatch.setattr(ports, "find_robot_ports", find_robot_ports)
        return calls

    return use


def test_single_port_confirmed_with_enter(scan, answers, console, config_home):
    calls = scan(*found("/dev/ttyACM0"))
    answers("")
    config = ports.interactive_port_selection("my_arm", motor_type="dynamixel")
    assert config == ports.RobotPortConfig("/dev/ttyACM0", "SN0", "adapter 0", 3)
    assert calls == [{"motor_type": "dynamixel", "verbose": True}]
    assert ports.load_port_config("my_arm") == config
    (panel,) = [o for o in console.printed if not isinstance(o, str)]
    assert (panel.renderable, panel.title, panel.border_style) == (
        "Configuring port for [cyan]my_arm[/cyan]", "Port Configuration", "blue")
    assert console.texts == ["\n[green]Found one port:[/green] /dev/ttyACM0",
                             "\n[green]Saved![/green] You can now use: [cyan]quorlix show-config[/cyan]"]


def test_single_port_declined(scan, answers, console, config_home):
    scan(*found("/dev/ttyACM0"))
    answers("n")
    assert ports.interactive_port_selection("my_arm") is None
    assert not (config_home / "ports.json").exists()
    assert console.texts == ["\n[green]Found one port:[/green] /dev/ttyACM0"]


def test_pick_among_several(scan, answers, console, config_home):
    scan(*found("/dev/ttyUSB1", "/dev/ttyUSB0"), *found("/dev/ttyUSB7", ids=None))
    answers("9", "word", "3")  # answers outside the list are asked again
    config = ports.interactive_port_selection("arm", robot_type="leader")
    assert config == ports.RobotPortConfig("/dev/ttyUSB7", "SN0", "adapter 0", None)
    assert console.texts[:5] == ["\n[yellow]Multiple ports found. Select one:[/yellow]",
                                 "  [1] /dev/ttyUSB1 - adapter 0 (3 motors)",
                                 "  [2] /dev/ttyUSB0 - adapter 1 (3 motors)",
                                 "  [3] /dev/ttyUSB7 - adapter 0",
                                 "  [0] Cancel"]
    assert json.loads((config_home / "ports.json").read_text()) == {
        "arm": {"port": "/dev/ttyUSB7", "serial_number": "SN0", "description": "adapter 0", "motor_count": None}}


def test_cancel_among_several(scan, answers, console, config_home):
    scan(*found("/dev/ttyUSB1", "/dev/ttyUSB0"))
    answers("0")
    assert ports.interactive_port_selection("arm") is None
    assert console.texts[-1] == "  [0] Cancel"
    assert not (config_home / "ports.json").exists()


def test_nothing_found(scan, console, config_home):
    scan()
    assert ports.interactive_port_selection("arm") is None
    assert console.texts == ["\n[red]No USB serial ports found![/red]", "Make sure your robot is connected via USB."]
