"""Discovery with the published library's motor buses: `quorlix list-ports` finds the simulated
arms through the library's own port scan, and leader detection tells the arm moved by hand from
the follower through the library's buses."""

import os
import pathlib
import pty
import re
import select
import subprocess
import sys
import time

import pytest

from servo_sim import ServoBusSimulator, still_script

pytestmark = pytest.mark.real_lerobot
QUORLIX = pathlib.Path(sys.executable).parent / "quorlix"


def run_in_terminal(args, env, timeout) -> tuple[int, str]:
    """Runs a command with a terminal (a pseudo-terminal) as its standard output and error; gives
    its exit status and the text it wrote there."""
    controller, terminal = pty.openpty()
    proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal)
    os.close(terminal)
    written = bytearray()
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if select.select([controller], [], [], 1.0)[0]:
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # the command ended and closed the terminal
                    break
                if not chunk:
                    break
                written += chunk
        status = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(controller)
    return status, re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", written.decode(errors="replace"))  # colours and cursor moves out


def test_list_ports_finds_both_arms_through_the_library_s_scan(arms, lane_env, record_property):
    """In a terminal: the scanning line, one labelled progress of the scan while the ports are
    scanned (none of the library's own bars and prints), then the table and the summary."""
    env = {**lane_env, **arms("follower", "leader"), "COLUMNS": "120", "TERM": "xterm"}
    started = time.monotonic()
    status, out = run_in_terminal([str(QUORLIX), "list-ports"], env, timeout=300)
    elapsed = time.monotonic() - started
    record_property("list_ports_seconds", round(elapsed, 1))
    print(f"\nquorlix list-ports with the published motor buses: {elapsed:.1f} s")
    assert status == 0, out
    for device in arms.devices.values():
        row = next((line for line in out.splitlines() if device in line), "")
        assert "feetech" in row and "6" in row, out
    assert "Found 2 port(s) with motors" in out
    assert "Scanning for motors" in out and "2/2" in out, out
    assert "Scanning port" not in out and "Motors found for" not in out, out


def port_info(device, protocol):
    import quorlix.ports as ports

    return ports.PortInfo(device=device, description="USB Single Serial", manufacturer=None, vid=0x1A86,
                          pid=0x55D3, serial_number=None, motor_type=protocol, baudrate=1_000_000,
                          motor_ids=list(range(1, 7)))


@pytest.mark.parametrize("protocol", ["feetech", "dynamixel"])
def test_leader_detection_with_the_library_s_buses(protocol):
    import quorlix.ports as ports

    with ServoBusSimulator(protocol, range(1, 7), role="leader") as leader, \
            ServoBusSimulator(protocol, range(1, 7), role="follower") as follower:
        port_a, port_b = port_info(follower.device, protocol), port_info(leader.device, protocol)
        assert ports.detect_leader_by_motion(port_a, port_b, duration=1.5) == (port_b, port_a)
        # The ports are closed again: a scan by the library can use them.
        from lerobot.motors.feetech import FeetechMotorsBus
        from lerobot.motors.dynamixel import DynamixelMotorsBus

        bus = {"feetech": FeetechMotorsBus, "dynamixel": DynamixelMotorsBus}[protocol](leader.device, {})
        bus._connect(handshake=False)
        bus.port_handler.closePort()


def test_leader_detection_falls_back_to_the_question_when_nothing_moves(monkeypatch):
    import quorlix.ports as ports

    with ServoBusSimulator("feetech", range(1, 7), role="leader", script=still_script()) as a, \
            ServoBusSimulator("feetech", range(1, 7)) as b:
        port_a, port_b = port_info(a.device, "feetech"), port_info(b.device, "feetech")
        monkeypatch.setattr(ports, "_manual_role_picker", lambda x, y: (y, x))
        assert ports.detect_leader_by_motion(port_a, port_b, duration=0.5) == (port_b, port_a)
