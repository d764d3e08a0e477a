"""A serial device that another program holds (its exclusive lock taken, as a recording holds its
arms) is left alone by the port scan and by leader detection: reported with the process that
holds it, never written to. Once the other program lets go, the device is scanned as before."""

import subprocess
import sys
import time

import pytest

import quorlix.ports as ports

HOLD = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(120)
"""


@pytest.fixture
def held():
    """`held(device)`: another process holds the device's lock until it is killed (returned)."""
    procs = []

    def hold(device):
        proc = subprocess.Popen([sys.executable, "-c", HOLD, device], stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        assert proc.stdout.readline().strip() == "held"
        return proc

    yield hold
    for proc in procs:
        proc.kill()
        proc.wait(10)


def test_the_scan_skips_a_held_device_and_names_its_holder(listing, console, sim, serial_device, usb_port, held):
    free_arm, held_arm = sim("feetech"), sim("feetech")
    echo = serial_device(answer=lambda data: data)  # writes show up in `received`
    listing.set(usb_port(free_arm.device, serial_number="F"), usb_port(held_arm.device, serial_number="H"),
                usb_port(echo.device, serial_number="E"))
    holders = [held(held_arm.device), held(echo.device)]

    found = ports.find_robot_ports()
    assert [p.device for p in found] == [free_arm.device]
    for device, holder in zip((held_arm.device, echo.device), holders):
        assert f"Skipping {device}: in use by process {holder.pid} (-c " in console.output
    assert "Scanning 1 port(s)" in console.output
    assert echo.received == b""
    # The scan of a single device holds off as well, also when called directly.
    assert ports.scan_port_for_motors(held_arm.device) == (None, None)

    for holder in holders:
        holder.kill()
        holder.wait(10)
    assert sorted(p.device for p in ports.find_robot_ports(verbose=False)) == sorted([free_arm.device,
                                                                                       held_arm.device])
    deadline = time.monotonic() + 5
    while not echo.received and time.monotonic() < deadline:
        time.sleep(0.01)
    assert echo.received, "the device let go was not scanned"


def test_leader_detection_refuses_a_held_device(sim, console, serial_device, held):
    leader = sim("feetech", role="leader")
    other = serial_device(answer=lambda data: data)
    holder = held(other.device)
    port_of = [ports.PortInfo(device, "USB Serial", None, 0x1A86, 0x7523, None, [1, 2, 3, 4, 5, 6], 1_000_000,
                              "feetech") for device in (leader.device, other.device)]
    with pytest.raises(RuntimeError, match=f"{other.device} for motion: it is in use by process {holder.pid} "):
        ports.detect_leader_by_motion(*port_of, duration=0.2)
    time.sleep(0.2)
    assert other.received == b""


def test_configure_with_every_arm_held_says_so_and_fails(listing, console, sim, usb_port, held):
    """`configure` while a recording holds every arm: the skipped ports, then one line saying that
    they are in use, and the command's exit with status 1 (not "No USB serial ports found")."""
    import typer

    arm = sim("feetech")
    listing.set(usb_port(arm.device, serial_number="A"))
    held(arm.device)
    with pytest.raises(typer.Exit) as raised:
        ports.interactive_port_selection(robot_id="my_follower")
    assert raised.value.exit_code == 1
    assert "No free motor port: 1 port is in use by another program (see above). End that program, then run " \
           "configure again." in " ".join(console.output.split())
    assert "No USB serial ports found" not in console.output
