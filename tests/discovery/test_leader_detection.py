"""Leader detection by motion against simulated arms: the moved arm is found, a still pair goes
to the operator's choice, and every way out closes the ports and restores the LeRobot logger."""

import logging

import pytest
from servo_sim import sine_script

import quorlix.ports as ports

IDS = [1, 2, 3, 4, 5, 6]
INSTRUCTION = "\n[bold cyan]Move the LEADER arm now[/bold cyan] (the arm you control by hand).\nKeep the other arm still."


def port_of(sim, motor_ids=IDS):
    return ports.PortInfo(sim.device, "USB Serial", None, 0x1A86, 0x7523, None, motor_ids, sim.baudrate, sim.protocol)


@pytest.fixture
def lerobot_level():
    """The "lerobot" logger at a level of its own during the test, then as it was."""
    logger = logging.getLogger("lerobot")
    before = logger.level
    logger.setLevel(15)
    yield logger
    logger.setLevel(before)


@pytest.fixture
def no_new_fds(open_fds):
    """`check(*sims)` after detection: no descriptor of ours is left open on their devices."""
    def snapshot(*sims):
        return {s.device: open_fds(s.device) for s in sims}

    return snapshot


@pytest.mark.parametrize("moved", ["a", "b"])
@pytest.mark.parametrize("protocol,baud", [("feetech", 1_000_000), ("dynamixel", 57_600)])
def test_the_moved_arm_is_the_leader(moved, protocol, baud, sim, still_leader, console, lerobot_level, no_new_fds):
    hand = sim(protocol, baudrate=baud, role="leader", script=sine_script(amplitude=300, period=0.4))
    still = still_leader(protocol, baudrate=baud)
    a, b = (port_of(hand), port_of(still)) if moved == "a" else (port_of(still), port_of(hand))
    fds = no_new_fds(hand, still)

    leader, follower = ports.detect_leader_by_motion(a, b, duration=0.5)

    assert (leader, follower) == ((a, b) if moved == "a" else (b, a))
    assert leader is (a if moved == "a" else b)
    assert console.texts == [INSTRUCTION, f"[green]Detected leader:[/green] {hand.device}"]
    assert no_new_fds(hand, still) == fds
    assert lerobot_level.level == 15


def test_neither_moved_asks_the_operator(still_leader, console, answers, lerobot_level, no_new_fds):
    one, two = still_leader("feetech"), still_leader("feetech")
    a, b = port_of(one), port_of(two)
    fds = no_new_fds(one, two)
    answers("3", "2")  # an answer outside the choices is asked again
    assert ports.detect_leader_by_motion(a, b, duration=0.3) == (b, a)
    assert console.texts == [INSTRUCTION, "[yellow]Could not detect motion automatically.[/yellow]",
                             "\nWhich port is the [bold]LEADER[/bold] (the arm you move by hand)?",
                             f"  [1] {one.device}", f"  [2] {two.device}"]
    assert no_new_fds(one, two) == fds and lerobot_level.level == 15


def test_small_or_equal_motion_does_not_decide(sim, console, answers, monkeypatch):
    """Totals at or under the threshold, or equal on both arms, leave the choice to the operator."""
    hand = sim("feetech", role="leader", script=sine_script(amplitude=300, period=0.4))
    other = sim("feetech", role="leader", script=sine_script(amplitude=300, period=0.4))
    answers("1")
    a, b = port_of(hand), port_of(other)
    assert ports.detect_leader_by_motion(a, b, duration=0.3, threshold=10_000) == (a, b)
    # No motor ids on either side: nothing is read, both totals are 0.
    answers("1")
    a, b = port_of(hand, None), port_of(other, [])
    assert ports.detect_leader_by_motion(a, b, duration=0.2) == (a, b)
    assert console.texts.count("[yellow]Could not detect motion automatically.[/yellow]") == 2


def test_a_bus_that_fails_to_open(sim, still_leader, console, lerobot_level, no_new_fds, tmp_path, open_fds):
    good = still_leader("feetech")
    fds = no_new_fds(good)
    gone = ports.PortInfo(str(tmp_path / "ttyUSB9"), "USB", None, 1, 1, None, IDS, 1_000_000, "feetech")
    with pytest.raises(OSError):
        ports.detect_leader_by_motion(port_of(good), gone, duration=0.2)
    assert no_new_fds(good) == fds
    assert lerobot_level.level == 15
    assert console.texts == [INSTRUCTION]


def test_a_rate_that_cannot_be_set_closes_the_port(still_leader, lerobot_level, no_new_fds):
    one, two = still_leader("feetech"), still_leader("feetech")
    fds = no_new_fds(one, two)
    bad = port_of(two)
    bad.baudrate = -5
    with pytest.raises(ValueError, match="baud rate"):
        ports.detect_leader_by_motion(port_of(one), bad, duration=0.2)
    assert no_new_fds(one, two) == fds and lerobot_level.level == 15


def test_an_interrupt_while_sampling_cleans_up(still_leader, lerobot_level, no_new_fds, monkeypatch):
    one, two = still_leader("feetech"), still_leader("dynamixel")
    fds = no_new_fds(one, two)
    import time

    def interrupted(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ports.detect_leader_by_motion(port_of(one), port_of(two), duration=5)
    assert no_new_fds(one, two) == fds and lerobot_level.level == 15


def test_failed_reads_are_skipped(sim, still_leader, console):
    """A motor that does not answer is left out; the others still decide."""
    hand = sim("feetech", role="leader", script=sine_script(amplitude=300, period=0.4))
    still = still_leader("feetech")
    a = port_of(hand, IDS + [42])  # id 42 is not on the bus
    assert ports.detect_leader_by_motion(a, port_of(still), duration=0.4)[0] is a


def test_motor_type_checked_before_anything_opens(console, lerobot_level, tmp_path):
    a = ports.PortInfo(str(tmp_path / "a"), "USB", None, 1, 1, None, IDS, 1_000_000, "feetech")
    b = ports.PortInfo(str(tmp_path / "b"), "USB", None, 1, 1, None, IDS, 1_000_000, None)
    with pytest.raises(ValueError, match="^Both ports must have a known motor_type before motion detection$"):
        ports.detect_leader_by_motion(a, b)
    assert console.texts == [INSTRUCTION]
    b.motor_type = "servo"
    with pytest.raises(KeyError):
        ports.detect_leader_by_motion(a, b)
    assert lerobot_level.level == 15


def test_logging_guard_restores_the_level(lerobot_level):
    with ports._suppress_lerobot_logging():
        assert lerobot_level.level == logging.WARNING
    assert lerobot_level.level == 15
    with pytest.raises(RuntimeError):
        with ports._suppress_lerobot_logging():
            raise RuntimeError("inside")
    assert lerobot_level.level == 15
