"""Feetech and Dynamixel wire protocols of the motor buses, against simulated motors on a real
pseudo-terminal (and against the published example packets of the protocols)."""

import os
import shlex
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time
import tty

import pytest

native = pytest.importorskip("lerobot._native", reason="the LeRobot stand-in is not installed")
from lerobot.motors import BusError, BusTimeoutError  # noqa: E402
from lerobot.motors.dynamixel import DynamixelMotorsBus  # noqa: E402
from lerobot.motors.feetech import FeetechMotorsBus  # noqa: E402
from servo_sim import ServoBusSimulator  # noqa: E402
from servo_sim.servo import _DynamixelWire, _FeetechWire, dynamixel_crc  # noqa: E402

BUSES = {"feetech": FeetechMotorsBus, "dynamixel": DynamixelMotorsBus}
PRESENT = {"feetech": (56, 2), "dynamixel": (132, 4)}


@pytest.fixture
def silent_pty():
    """A serial device on which nothing ever answers."""
    master, slave = os.openpty()
    tty.setraw(slave)
    yield os.ttyname(slave)
    os.close(master)
    os.close(slave)


def open_bus(sim: ServoBusSimulator):
    """A bus opened the way leader detection opens it: no handshake, then the scan's rate."""
    bus = BUSES[sim.protocol](sim.device, {})
    bus._connect(handshake=False)
    bus.set_baudrate(sim.baudrate)
    return bus


# --- packets --------------------------------------------------------------------------------


def test_packets_match_the_published_examples():
    # Dynamixel Protocol 2.0 e-manual: ping of id 1, and reading 4 bytes at 132 of id 1.
    assert native.dynamixel_packet(1, 0x01) == bytes.fromhex("FFFFFD0001030001194E")
    assert native.dynamixel_packet(1, 0x02, bytes([0x84, 0, 4, 0])) == bytes.fromhex("FFFFFD0001070002840004001D15")
    # Feetech/Protocol 1 frame: checksum is the inverted low byte of the sum from the id on.
    assert native.feetech_packet(1, 0x01) == bytes.fromhex("FFFF010201FB")
    assert native.feetech_packet(1, 0x02, bytes([56, 2])) == bytes.fromhex("FFFF0104023802BE")


@pytest.mark.parametrize(
    "params",
    [b"", bytes(range(20)), b"\xff\xff\xfd", b"\x00\xff\xff\xfd\xff\xff\xfd\xfd", bytes(range(250, 256)) * 3],
    ids=["empty", "plain", "header-like", "two-header-like", "high-bytes"],
)
def test_encoders_agree_with_the_simulators_independent_ones(params):
    """The C++ encoders (length, stuffing, checksum/CRC) give the same frames as the simulator's
    Python encoders. A status frame is an instruction frame whose instruction byte is 0x55 (or,
    for Feetech, the error byte), so both can encode the same bytes."""
    error = 0x80
    assert native.dynamixel_packet(7, 0x55, bytes([error]) + params) == _DynamixelWire.status(7, error, params)
    if len(params) <= 200:
        assert native.feetech_packet(7, error, params) == _FeetechWire.status(7, error, params)
    if b"\xff\xff\xfd" in params:
        assert len(native.dynamixel_packet(7, 0x55, params)) > 10 + len(params)  # stuffing added bytes


def test_dynamixel_crc_of_the_published_example():
    assert native.dynamixel_crc16(bytes.fromhex("FFFFFD0001030001")) == 0x4E19
    assert dynamixel_crc(bytes.fromhex("FFFFFD0001030001")) == 0x4E19


def test_feetech_status_frame_layout():
    assert _FeetechWire.status(1, 0, bytes([0x00, 0x08])) == bytes.fromhex("FFFF0104000008F2")


# --- scanning -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "protocol,baud,ids",
    [
        ("feetech", 1_000_000, [1, 2, 3, 4, 5, 6]),
        ("feetech", 115_200, [3, 9]),
        ("feetech", 38_400, [1]),
        ("dynamixel", 57_600, [1, 2, 3, 4, 5, 6]),
        ("dynamixel", 4_000_000, [10, 200]),
    ],
)
def test_scan_port_finds_the_motors_at_their_baud_rate(protocol, baud, ids):
    with ServoBusSimulator(protocol, ids, baudrate=baud) as sim:
        assert BUSES[protocol].scan_port(sim.device) == {baud: ids}


def test_scan_port_of_the_other_protocol_finds_nothing():
    with ServoBusSimulator("dynamixel", [1, 2]) as sim:
        assert FeetechMotorsBus.scan_port(sim.device) == {}
    with ServoBusSimulator("feetech", [1, 2]) as sim:
        assert DynamixelMotorsBus.scan_port(sim.device) == {}


@pytest.mark.parametrize("protocol", ["feetech", "dynamixel"])
def test_scan_port_on_a_silent_port_is_empty(protocol, silent_pty):
    assert BUSES[protocol].scan_port(silent_pty) == {}


@pytest.mark.parametrize("fault", ["garbage", "bad_checksum"])
def test_scan_port_with_corrupted_replies_finds_nothing_and_ends(fault):
    """Corrupted replies make the scan ask every id alone; none answers properly, so nothing is
    found, and the scan still ends (bounded by the per-id time-outs)."""
    with ServoBusSimulator("feetech", [1, 2], baudrate=500_000) as sim:
        sim.fault = fault
        started = time.monotonic()
        assert FeetechMotorsBus.scan_port(sim.device) == {}
        assert time.monotonic() - started < 30


def test_scan_port_of_a_missing_device_raises():
    with pytest.raises(BusError, match="could not open serial port /dev/nonexistent-bus"):
        FeetechMotorsBus.scan_port("/dev/nonexistent-bus")


def test_scan_leaves_the_port_closed(tmp_path):
    with ServoBusSimulator("feetech", [1]) as sim:
        FeetechMotorsBus.scan_port(sim.device)
        # The scan closed its port: a bus can open the device again and talk to the motor.
        bus = open_bus(sim)
        assert bus.ping(1) == b""
        bus.port_handler.closePort()


# --- reads and writes -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "protocol,values",
    [
        ("feetech", {1: 0, 2: 2048, 3: 4095}),
        # 16646143 is FF FF FD 00 in little-endian: the reply must be byte-stuffed and unstuffed.
        ("dynamixel", {1: 0, 2: 4095, 3: 16646143}),
    ],
)
def test_read_present_position_gives_the_raw_value_first(protocol, values):
    with ServoBusSimulator(protocol, list(values)) as sim:
        for motor_id, value in values.items():
            sim.set_position(motor_id, value)
        bus = open_bus(sim)
        try:
            addr, size = PRESENT[protocol]
            for motor_id, value in values.items():
                result = bus._read(addr, size, motor_id)
                assert len(result) == 3
                assert result[0] == value
        finally:
            bus.port_handler.closePort()


FAULT_ERRORS = [
    ("silent", BusTimeoutError, "no reply from motor 1"),
    ("garbage", BusError, "garbled reply from motor 1"),
    ("bad_checksum", BusError, "reply from motor 1 .* failed its checksum"),
    ("short", BusError, "short reply from motor 1"),
]


@pytest.mark.parametrize("protocol", ["feetech", "dynamixel"])
@pytest.mark.parametrize("fault,error,message", FAULT_ERRORS, ids=[f[0] for f in FAULT_ERRORS])
def test_failed_reads_raise_bus_errors(protocol, fault, error, message):
    with ServoBusSimulator(protocol, [1, 2]) as sim:
        bus = open_bus(sim)
        try:
            sim.fault = fault
            addr, size = PRESENT[protocol]
            with pytest.raises(error, match=message):
                bus._read(addr, size, 1)
            with pytest.raises(error):
                bus._packets.sync_read(addr, size, [1, 2])
            # The bus is still usable once the line is healthy again.
            sim.fault = None
            assert bus._read(addr, size, 2)[0] == 2048
        finally:
            bus.port_handler.closePort()


def test_read_of_an_absent_motor_times_out():
    with ServoBusSimulator("dynamixel", [1]) as sim:
        bus = open_bus(sim)
        try:
            with pytest.raises(BusTimeoutError, match="no reply from motor 9"):
                bus._read(132, 4, 9)
        finally:
            bus.port_handler.closePort()


# Preloaded into a reader's process: a read of a terminal that finds nothing keeps the thread off
# the processor for a while before the read returns, as a busy machine deschedules a reader between
# its look at the port and its verdict on the time.
PAUSED_READER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

ssize_t read(int fd, void* buf, size_t n) {
    static ssize_t (*real_read)(int, void*, size_t);
    if (!real_read) real_read = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    ssize_t got = real_read(fd, buf, n);
    if ((got == 0 || (got < 0 && errno == EAGAIN)) && isatty(fd)) {  /* nothing there */
        struct timespec pause = {0, 150 * 1000 * 1000};  /* three times the bus's 50 ms */
        nanosleep(&pause, NULL);
        if (got < 0) errno = EAGAIN;
    }
    return got;
}
"""

READ_IN_CHILD = textwrap.dedent("""
    import sys
    from lerobot.motors.feetech import FeetechMotorsBus
    bus = FeetechMotorsBus(sys.argv[1], {})
    bus._connect(handshake=False)
    print(bus._read(56, 2, 1)[0], sorted(bus._packets.sync_read(56, 2, [1, 2]).items()))
""")


@pytest.fixture(scope="module")
def paused_reader(tmp_path_factory):
    """The path of a library that pauses a reader whose read found nothing (above)."""
    tmp = tmp_path_factory.mktemp("paused-reader")
    (tmp / "paused_reader.c").write_text(PAUSED_READER)
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    subprocess.run([*cc, "-shared", "-fPIC", "-o", str(tmp / "paused_reader.so"), str(tmp / "paused_reader.c"),
                    "-ldl"], check=True)
    return tmp / "paused_reader.so"


def test_a_reply_that_came_while_the_reader_was_off_the_processor_is_taken(paused_reader):
    """The reader judges its deadline before it looks at the port, never after: a reply that
    arrived while it was not running, and is waiting in the port past the deadline, is taken."""
    with ServoBusSimulator("feetech", [1, 2]) as sim:
        sim.set_position(1, 1234)
        sim.set_position(2, 2345)
        env = {**os.environ, "LD_PRELOAD": str(paused_reader)}
        done = subprocess.run([sys.executable, "-c", READ_IN_CHILD, sim.device], env=env, capture_output=True,
                              text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(maxsplit=1) == ["1234", "[(1, 1234), (2, 2345)]\n"]


def test_a_device_that_streams_without_end_still_ends_the_read():
    """Past its deadline the reader takes only what had arrived (a port buffer's worth): a device
    that sends bytes without pause ends the read as a garbled reply, not a hang."""
    master, slave = os.openpty()
    tty.setraw(slave)
    stop = threading.Event()

    def stream():
        while not stop.is_set():
            try:
                os.write(master, b"\x55" * 256)
            except OSError:
                return

    writer = threading.Thread(target=stream, daemon=True)
    writer.start()
    bus = FeetechMotorsBus(os.ttyname(slave), {})
    bus._connect(handshake=False)
    outcome = []
    reader = threading.Thread(target=lambda: outcome.append(pytest.raises(BusError, bus._read, 56, 2, 1)))
    try:
        reader.start()
        reader.join(30)
        assert not reader.is_alive(), "the read never ended"
        assert outcome and "garbled reply from motor 1" in str(outcome[0].value)
    finally:
        stop.set()
        bus.port_handler.closePort()
        writer.join(5)
        os.close(master)
        os.close(slave)


def test_read_after_the_device_vanished_is_an_error_not_a_hang():
    sim = ServoBusSimulator("feetech", [1]).start()
    bus = open_bus(sim)
    sim.stop()  # closes the pseudo-terminal under the open port
    try:
        with pytest.raises(BusError):
            bus._read(56, 2, 1)
    finally:
        bus.port_handler.closePort()


def test_reads_at_the_wrong_rate_get_no_reply():
    with ServoBusSimulator("feetech", [1], baudrate=1_000_000) as sim:
        bus = FeetechMotorsBus(sim.device, {})
        bus._connect(handshake=False)
        bus.set_baudrate(115_200)
        try:
            with pytest.raises(BusTimeoutError, match="at 115200 baud"):
                bus._read(56, 2, 1)
        finally:
            bus.port_handler.closePort()


@pytest.mark.parametrize("protocol", ["feetech", "dynamixel"])
def test_written_goals_are_followed_by_the_motors(protocol):
    with ServoBusSimulator(protocol, [1, 2, 3], speed=40_000) as sim:
        bus = open_bus(sim)
        try:
            bus.motors = {}  # names are not needed for raw access
            reg_goal = bus.control_table["Goal_Position"]
            for motor_id in (1, 2, 3):
                bus._write(bus.control_table["Torque_Enable"].address, 1, motor_id, 1)
            bus._packets.sync_write(reg_goal.address, reg_goal.size, [(1, 1000), (2, 3000), (3, 2048)])
            deadline = time.monotonic() + 5
            while sim.positions() != {1: 1000, 2: 3000, 3: 2048} and time.monotonic() < deadline:
                time.sleep(0.01)
            assert sim.positions() == {1: 1000, 2: 3000, 3: 2048}
            addr, size = PRESENT[protocol]
            assert bus._packets.sync_read(addr, size, [3, 1, 2]) == {3: 2048, 1: 1000, 2: 3000}
        finally:
            bus.port_handler.closePort()


def test_goals_are_not_followed_without_torque():
    with ServoBusSimulator("feetech", [1], speed=40_000) as sim:
        bus = open_bus(sim)
        try:
            bus._write(42, 2, 1, 100)
            time.sleep(0.1)
            assert sim.positions() == {1: 2048}
        finally:
            bus.port_handler.closePort()


def test_leader_moves_on_its_script_and_follower_stands_still():
    script = lambda t: {1: 2048 + 1000 * min(t, 1.0)}  # noqa: E731  (a hand sliding joint 1)
    with ServoBusSimulator("feetech", [1, 2], role="leader", script=script) as leader, \
         ServoBusSimulator("feetech", [1, 2], role="follower") as follower:
        buses = [open_bus(leader), open_bus(follower)]
        try:
            first = [b._read(56, 2, 1)[0] for b in buses]
            time.sleep(0.3)
            second = [b._read(56, 2, 1)[0] for b in buses]
            assert second[0] - first[0] > 150  # the leader's joint 1 moved
            assert second[1] == first[1] == 2048  # the follower did not
            assert buses[0]._read(56, 2, 2)[0] == 2048  # joints the script leaves alone hold
        finally:
            for b in buses:
                b.port_handler.closePort()


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda b: b._read(56, 3, 1), "size must be 1, 2 or 4"),
        (lambda b: b._read(56, 2, 253), "motor id must be between 0 and 252"),
        (lambda b: b._read(300, 2, 1), "register address out of range"),
        (lambda b: b._write(42, 1, 1, 256), "does not fit in 1 bytes"),
    ],
    ids=["size", "id", "address", "value"],
)
def test_invalid_requests_are_value_errors(call, message):
    with ServoBusSimulator("feetech", [1]) as sim:
        bus = open_bus(sim)
        try:
            with pytest.raises(ValueError, match=message):
                call(bus)
        finally:
            bus.port_handler.closePort()


def test_reading_a_closed_bus_is_refused():
    from lerobot.utils.errors import DeviceNotConnectedError

    bus = FeetechMotorsBus("/dev/null", {})
    with pytest.raises(DeviceNotConnectedError):
        bus._read(56, 2, 1)


def test_close_port_twice_and_reopen():
    with ServoBusSimulator("dynamixel", [4]) as sim:
        bus = open_bus(sim)
        bus.port_handler.closePort()
        bus.port_handler.closePort()
        assert not bus.is_connected
        bus._connect(handshake=False)
        assert bus.ping(4)[:2] == (1200).to_bytes(2, "little")  # model number of the reply
        bus.port_handler.closePort()


def test_bus_waits_release_the_gil():
    """While a read waits for a reply that never comes, other Python threads keep running."""
    with ServoBusSimulator("feetech", [1]) as sim:
        bus = open_bus(sim)
        bus.timeout_ms = 300
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.005)

        t = threading.Thread(target=ticker)
        try:
            t.start()
            with pytest.raises(BusTimeoutError):
                bus._read(56, 2, 42)
        finally:
            stop.set()
            t.join()
            bus.port_handler.closePort()
        assert len(ticks) > 10


def test_ports_scanned_in_parallel_threads_each_find_their_motors():
    """Discovery scans every candidate port in its own thread at the same time."""
    from concurrent.futures import ThreadPoolExecutor

    with ServoBusSimulator("feetech", [1, 2], baudrate=500_000) as a, \
         ServoBusSimulator("dynamixel", [5], baudrate=57_600) as b, \
         ServoBusSimulator("feetech", [7], baudrate=1_000_000) as c:
        jobs = [(FeetechMotorsBus, a), (DynamixelMotorsBus, b), (FeetechMotorsBus, c)]
        with ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(lambda job: job[0].scan_port(job[1].device), jobs))
        assert results == [{500_000: [1, 2]}, {57_600: [5]}, {1_000_000: [7]}]
