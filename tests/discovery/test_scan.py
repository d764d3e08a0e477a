"""Serial port listing and motor scanning against simulated arms on pseudo-terminals that the
patched listing shows as USB adapters.

The simulators run in this process and need the interpreter to answer: an arm is found only if
the scanning workers leave the GIL free while they wait on their serial ports."""

import dataclasses
import io
import logging
import sys
import threading

import pytest
from rich.console import Console

import quorlix.ports as ports

CH340, FTDI = 0x1A86, 0x0403

IDS = [1, 2, 3, 4, 5, 6]


def by_device(found):
    return {p.device: p for p in found}


def test_records_and_constants():
    assert [f.name for f in dataclasses.fields(ports.PortInfo)] == [
        "device", "description", "manufacturer", "vid", "pid", "serial_number", "motor_ids", "baudrate", "motor_type"]
    p = ports.PortInfo("/dev/ttyUSB0", "USB", None, 1027, 1, "A1")
    assert (p.motor_ids, p.baudrate, p.motor_type) == (None, None, None)
    assert p == ports.PortInfo(device="/dev/ttyUSB0", description="USB", manufacturer=None, vid=1027, pid=1,
                               serial_number="A1")
    assert "serial_number='A1'" in repr(p)
    p.motor_type = "feetech"
    assert dataclasses.asdict(p)["motor_type"] == "feetech"
    assert list(ports.KNOWN_MOTOR_ADAPTERS) == [6790, 1027, 4292, 1659, 5446]
    assert ports.SUPPORTED_MOTOR_TYPES == ["feetech", "dynamixel"]
    assert ports._PRESENT_POSITION_ADDR == {"feetech": (56, 2), "dynamixel": (132, 4)}


@pytest.mark.parametrize("description,expected", [(None, "Unknown"), ("", "Unknown"), ("  ", "  "), ("CH340", "CH340")])
def test_from_listing_entry_replaces_only_a_missing_description(description, expected, usb_port):
    entry = usb_port("/dev/ttyACM0", vid=None, serial_number=None, description=description, manufacturer=None)
    info = ports.PortInfo.from_list_port_info(entry)
    assert info == ports.PortInfo("/dev/ttyACM0", expected, None, None, None, None)

    class Sub(ports.PortInfo):
        pass

    assert type(Sub.from_list_port_info(entry)) is Sub


def test_listing_keeps_usb_ports_in_order(listing, usb_port):
    listing.set(usb_port("/dev/ttyS0", vid=None), usb_port("/dev/ttyUSB1", vid=0, pid=2), usb_port("/dev/ttyUSB0"))
    assert [p.device for p in ports.list_serial_ports()] == ["/dev/ttyUSB1", "/dev/ttyUSB0"]
    assert [p.device for p in ports.list_serial_ports(filter_usb=False)] == ["/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyUSB0"]
    assert ports.list_serial_ports() is not ports.list_serial_ports()


def test_discovery_finds_both_protocols_and_skips_silent_and_broken_ports(listing, console, sim, tmp_path, usb_port):
    feetech = sim("feetech")
    dynamixel = sim("dynamixel", baudrate=57_600)
    silent = sim("feetech", fault="silent")
    gone = tmp_path / "ttyUSB9"  # listed, but opening it fails
    unknown_vendor = sim("feetech")  # an arm behind an adapter of an unknown vendor is not scanned
    listing.set(
        usb_port(feetech.device, CH340, 0x7523, "F-1", "CH340 serial"),
        usb_port(silent.device, CH340, 0x7523, "S-1"),
        usb_port(unknown_vendor.device, 0x2341, 0x43, "U-1"),
        usb_port(dynamixel.device, FTDI, 0x6014, "D-1", "FT232H"),
        usb_port(gone, FTDI, 0x6014, "G-1"),
        usb_port("/dev/ttyS0", None),
    )
    found = ports.find_robot_ports()

    assert sorted(p.device for p in found) == sorted([feetech.device, dynamixel.device])
    f, d = by_device(found)[feetech.device], by_device(found)[dynamixel.device]
    assert (f.motor_type, f.baudrate, f.motor_ids) == ("feetech", 1_000_000, IDS)
    assert (d.motor_type, d.baudrate, d.motor_ids) == ("dynamixel", 57_600, IDS)
    assert (f.serial_number, f.description, f.vid, f.pid) == ("F-1", "CH340 serial", CH340, 0x7523)

    assert console.texts == ["\nScanning 4 port(s) (auto-detecting type)...",
                             "\nFound [green]2[/green] port(s) with motors"]
    tables = [o for o in console.printed if not isinstance(o, str)]
    assert len(tables) == 1 and tables[0].title == "Ports with Motors"
    out = console.output
    for heading in ("Device", "Description", "VID:PID", "Motor Type", "Motors"):
        assert heading in out
    assert "1A86:7523" in out and "0403:6014" in out and "feetech" in out and "dynamixel" in out


def test_only_ports_of_unknown_vendors_are_all_scanned(listing, console, sim, usb_port):
    arm = sim("feetech")
    listing.set(usb_port(arm.device, 0x2341, 0x43, "U-1"))
    found = ports.find_robot_ports()
    assert [p.device for p in found] == [arm.device]
    assert console.texts[0] == "\nScanning 1 port(s) (auto-detecting type)..."  # no word about the fallback


def test_vendor_filter_can_be_turned_off(listing, sim, usb_port):
    known, unknown = sim("feetech"), sim("feetech")
    listing.set(usb_port(known.device, CH340), usb_port(unknown.device, 0x2341))
    assert len(ports.find_robot_ports(verbose=False)) == 1
    assert len(ports.find_robot_ports(verbose=False, filter_known_vids=False)) == 2


def test_one_protocol_only(listing, console, sim, usb_port):
    feetech, dynamixel = sim("feetech"), sim("dynamixel")
    listing.set(usb_port(feetech.device), usb_port(dynamixel.device, FTDI))
    found = ports.find_robot_ports(motor_type="dynamixel")
    assert [(p.device, p.motor_type) for p in found] == [(dynamixel.device, "dynamixel")]
    assert console.texts[0] == "\nScanning 2 port(s) for dynamixel motors..."


def test_limit_keeps_the_first_port_found(listing, sim, usb_port):
    arms = [sim("feetech"), sim("dynamixel"), sim("feetech", baudrate=500_000)]
    listing.set(*(usb_port(a.device, FTDI) for a in arms))
    found = ports.find_robot_ports(verbose=False, limit=1)
    assert len(found) == 1 and found[0].device in {a.device for a in arms}
    assert len(ports.find_robot_ports(verbose=False, limit=0)) == 3


def test_results_in_finishing_order_and_limit_waits_for_running_scans(listing, monkeypatch, usb_port):
    """The second port finishing first comes first; at the limit the function still returns
    only after the scan that was running has ended, and drops what it found."""
    listing.set(usb_port("/dev/slow"), usb_port("/dev/fast"))
    fast_done, slow_ended = threading.Event(), threading.Event()

    def scan(port, motor_type=None, timeout=1.0):
        if port == "/dev/fast":
            fast_done.set()
            return {1_000_000: [1, 2]}, "feetech"
        fast_done.wait(5)
        threading.Event().wait(0.2)
        slow_ended.set()
        return {57_600: [7]}, "dynamixel"

    monkeypatch.setattr(ports, "scan_port_for_motors", scan)
    found = ports.find_robot_ports(verbose=False)
    assert [p.device for p in found] == ["/dev/fast", "/dev/slow"]

    slow_ended.clear()
    fast_done.clear()
    found = ports.find_robot_ports(verbose=False, limit=1)
    assert [p.device for p in found] == ["/dev/fast"]
    assert slow_ended.is_set()


@pytest.mark.parametrize("debug", [False, True], ids=["default level", "--debug"])
def test_a_scan_shows_its_own_progress_and_not_the_library_s(listing, monkeypatch, usb_port, capsys, debug):
    """LeRobot's scan draws a bar of its own per port on stderr and prints the motors it finds on
    stdout, from the scanning threads: at the default level none of it reaches the terminal, where
    the scan's one labelled progress counts the ports done; with --debug (the "lerobot" logger at
    DEBUG) the library's output shows too. The command's own thread writes as ever."""
    listing.set(usb_port("/dev/ttyUSB0"), usb_port("/dev/ttyUSB1"))

    def library_scan(port, motor_type=None, timeout=1.0):
        sys.stderr.write(f"\rScanning port: 100%|##########| 11/11 {port}\n")
        helper = threading.Thread(target=print, args=("a thread of the library's",))
        helper.start()
        helper.join()
        print(f"Motors found for baudrate=1000000: {{1: 777}} {port}")
        return {1_000_000: [1, 2, 3, 4, 5, 6]}, "feetech"

    monkeypatch.setattr(ports, "scan_port_for_motors", library_scan)
    terminal = Console(file=io.StringIO(), force_terminal=True, width=100, color_system=None)
    monkeypatch.setattr(ports, "console", terminal)
    lerobot = logging.getLogger("lerobot")
    level = lerobot.level
    lerobot.setLevel(logging.DEBUG if debug else logging.WARNING)
    try:
        stdout, stderr = sys.stdout, sys.stderr
        assert len(ports.find_robot_ports()) == 2
        assert (sys.stdout, sys.stderr) == (stdout, stderr)
        print("the command's own line")
    finally:
        lerobot.setLevel(level)
    out, err = capsys.readouterr()
    shown = out + err + terminal.file.getvalue()
    assert "Scanning for motors" in shown and "2/2 port(s)" in shown
    assert "the command's own line" in out and "Ports with Motors" in shown
    library = ["Scanning port:", "Motors found for baudrate", "a thread of the library's"]
    assert [text for text in library if text in shown] == (library if debug else []), shown


def test_every_candidate_is_scanned_at_the_same_time(listing, monkeypatch, usb_port):
    devices = [f"/dev/ttyUSB{i}" for i in range(4)]
    listing.set(*(usb_port(d) for d in devices))
    all_in = threading.Barrier(len(devices), timeout=5)
    seen = []

    def scan(port, motor_type=None, timeout=1.0):
        seen.append((port, motor_type, threading.current_thread() is threading.main_thread()))
        all_in.wait()  # breaks (and the scan finds nothing) unless every worker is inside at once
        return {1_000_000: [1]}, "feetech"

    monkeypatch.setattr(ports, "scan_port_for_motors", scan)
    assert len(ports.find_robot_ports(verbose=False)) == 4
    assert sorted(seen) == [(d, None, False) for d in devices]


def test_first_baud_rate_of_the_result_wins(listing, monkeypatch, usb_port):
    listing.set(usb_port("/dev/ttyUSB0"))
    monkeypatch.setattr(ports, "scan_port_for_motors",
                        lambda port, motor_type=None: ({57_600: [1], 1_000_000: [2, 3]}, "feetech"))
    (p,) = ports.find_robot_ports(verbose=False)
    assert (p.baudrate, p.motor_ids, p.motor_type) == (57_600, [1], "feetech")


@pytest.mark.parametrize("devices", [[], ["/dev/ttyS0"]], ids=["none", "no-usb"])
def test_no_usb_ports(listing, console, devices, usb_port):
    listing.set(*(usb_port(d, vid=None) for d in devices))
    assert ports.find_robot_ports() == []
    assert console.texts == ["[yellow]No USB serial ports found.[/yellow]", "Make sure your robot is connected via USB."]
    console.printed.clear()
    assert ports.find_robot_ports(verbose=False) == []
    assert console.printed == []


def test_no_motors_anywhere(listing, console, sim, usb_port):
    listing.set(usb_port(sim("dynamixel", fault="silent").device))
    assert ports.find_robot_ports() == []
    assert console.texts[-1] == "[yellow]No motors found on any port.[/yellow]"


def test_scan_of_one_port(sim, monkeypatch, tmp_path):
    arm = sim("dynamixel", baudrate=1_000_000)
    assert ports.scan_port_for_motors(arm.device) == ({1_000_000: IDS}, "dynamixel")
    assert ports.scan_port_for_motors(arm.device, "feetech") == (None, None)
    assert ports.scan_port_for_motors(arm.device, "servo") == (None, None)

    # A failed Feetech attempt with the type given does not go on to Dynamixel.
    from lerobot.motors.dynamixel import DynamixelMotorsBus

    tried = []
    monkeypatch.setattr(DynamixelMotorsBus, "scan_port", classmethod(lambda cls, port: tried.append(port)))
    assert ports.scan_port_for_motors(str(tmp_path / "gone"), "feetech") == (None, None)
    assert tried == []
    ports.scan_port_for_motors(str(tmp_path / "gone"))
    assert tried == [str(tmp_path / "gone")]


def test_ports_table_cells(console):
    rows = [
        ports.PortInfo("/dev/a", "FTDI", None, 1027, 1, None, [1, 2], 1_000_000, "feetech"),
        ports.PortInfo("/dev/b", "Unknown", None, 0, 5, None),
        ports.PortInfo("/dev/c", "Built-in", None, None, None, None, [], None, ""),
        ports.PortInfo("/dev/d [x]", "odd", None, 0x1A86, None, None),
    ]
    table = ports._create_ports_table(rows)
    assert table.title == "USB Serial Ports"
    assert [c.header for c in table.columns] == ["Device", "Description", "VID:PID", "Motor Type", "Motors"]
    assert [c.style for c in table.columns] == ["green", "", "dim", "yellow", "magenta"]
    cells = [list(c._cells) for c in table.columns]
    assert cells[2] == ["0403:0001", "-", "-", "1A86:-"]
    assert cells[3] == ["feetech", "-", "-", "-"]
    assert cells[4] == ["2", "-", "-", "-"]
    console.print(table)
    assert "/dev/d [x]" in console.output  # brackets of a device name are shown, not read as markup


# --- serial devices that are no motor bus ----------------------------------------------------

FEETECH_BROADCAST_PING = bytes([0xFF, 0xFF, 0xFE, 0x02, 0x01, 0xFE])
FEETECH_STATUS_OF_1 = bytes([0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC])  # a well-formed ping status from motor 1


@pytest.fixture
def library_scans(monkeypatch):
    """The ports the motor library's scan_port was called on (the scans themselves still run)."""
    from lerobot.motors.dynamixel import DynamixelMotorsBus
    from lerobot.motors.feetech import FeetechMotorsBus

    scanned = []
    for bus in (FeetechMotorsBus, DynamixelMotorsBus):
        original = bus.scan_port

        def spy(cls, port, original=original):
            scanned.append(port)
            return original(port)

        monkeypatch.setattr(bus, "scan_port", classmethod(spy))
    return scanned


DEVICES_THAT_ARE_NO_BUS = {
    # An adapter that sends back what it is sent: the library's scan takes its echoed broadcast
    # ping for motor 254.
    "echo": dict(answer=lambda data: data),
    # Answers every request, one byte every 100 ms (a motor status from id 1, given time).
    "slow answer": dict(answer=lambda data: FEETECH_STATUS_OF_1, period=0.1),
    # Sends a byte every 100 ms whatever it is sent: the library's scan took most of a minute.
    "trickle": dict(stream=b"\xff", period=0.1),
}


@pytest.mark.parametrize("kind", list(DEVICES_THAT_ARE_NO_BUS))
def test_a_device_that_is_no_motor_bus_is_given_up_without_the_library_scan(
        kind, listing, sim, serial_device, usb_port, library_scans, console):
    arm = sim("feetech")
    device = serial_device(**DEVICES_THAT_ARE_NO_BUS[kind])
    listing.set(usb_port(device.device, CH340, 0x7523, "X-1"), usb_port(arm.device, CH340, 0x7523, "F-1"))
    found = ports.find_robot_ports()
    assert [(p.device, p.motor_type, p.motor_ids) for p in found] == [(arm.device, "feetech", IDS)]
    assert console.texts[-1] == "\nFound [green]1[/green] port(s) with motors"
    assert device.device not in library_scans  # given up by our own look at it, within its deadlines
    assert device.received  # it was asked
    assert ports.scan_port_for_motors(device.device) == (None, None)


def test_reported_motors_count_only_when_they_answer_alone(sim, monkeypatch):
    """Each id the library's scan reports is asked alone at its rate: ids that do not answer
    there, or cannot be motors, are left out."""
    from lerobot.motors.feetech import FeetechMotorsBus

    arm = sim("feetech")  # ids 1-6 at 1 Mbps
    monkeypatch.setattr(FeetechMotorsBus, "scan_port",
                        classmethod(lambda cls, port: {1_000_000: [1, 2, 9, 254, True], 57_600: [3]}))
    assert ports.scan_port_for_motors(arm.device, "feetech") == ({1_000_000: [1, 2]}, "feetech")


def test_a_request_echoed_back_is_no_answer(listing, serial_device, usb_port):
    """A device that answers a broadcast ping as motor 1 would, and echoes a request addressed
    to one motor: the library's scan reports motor 1 at every rate, and none is confirmed."""
    from lerobot.motors.feetech import FeetechMotorsBus

    device = serial_device(answer=lambda data: FEETECH_STATUS_OF_1 if data == FEETECH_BROADCAST_PING else data)
    assert FeetechMotorsBus.scan_port(device.device)[1_000_000] == [1]
    listing.set(usb_port(device.device))
    assert ports.find_robot_ports(verbose=False) == []
    assert ports.scan_port_for_motors(device.device) == (None, None)
