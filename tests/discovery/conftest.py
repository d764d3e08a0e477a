"""Fixtures for the discovery tests: simulated arms on pseudo-terminals shown as USB adapters,
consoles that keep what was printed, the configuration directory and terminal answers."""

import io
import os

import pytest
from rich.console import Console

pytest.importorskip("lerobot._native", reason="the LeRobot stand-in is not installed")
from servo_sim import ServoBusSimulator, still_script  # noqa: E402
from serial.tools.list_ports_common import ListPortInfo  # noqa: E402

import quorlix.config  # noqa: E402
import quorlix.ports  # noqa: E402

CH340, FTDI = 0x1A86, 0x0403


class RecordingConsole(Console):
    """A console that keeps each printed object as given (markup included) and renders to text."""

    def __init__(self):
        super().__init__(file=io.StringIO(), width=200, color_system=None, force_terminal=False)
        self.printed = []

    def print(self, *objects, **kwargs):
        self.printed.extend(objects)
        super().print(*objects, **kwargs)

    @property
    def texts(self):
        """The printed markup texts (tables and panels left out)."""
        return [o for o in self.printed if isinstance(o, str)]

    @property
    def output(self):
        return self.file.getvalue()


@pytest.fixture
def console(monkeypatch):
    """The console of quorlix.ports, recording."""
    recording = RecordingConsole()
    monkeypatch.setattr(quorlix.ports, "console", recording)
    return recording


@pytest.fixture
def printed_on(monkeypatch):
    """`printed_on(module)`: a list that gets every object printed on the module's console."""

    def patch(module):
        recording = RecordingConsole()
        monkeypatch.setattr(module, "console", recording)
        return recording.printed

    return patch


@pytest.fixture
def config_home(tmp_path, monkeypatch):
    """HF_LEROBOT_HOME in a fresh directory; returns the configuration directory (not created)."""
    home = tmp_path / "lerobot-home"
    monkeypatch.setattr(quorlix.config, "HF_LEROBOT_HOME", str(home))
    return home / "quorlix"


def make_usb_port(device, vid=CH340, pid=0x7523, serial_number=None, description="USB Serial", manufacturer="QinHeng"):
    """A serial-port listing entry as pyserial makes it for a USB adapter (vid None: not USB)."""
    info = ListPortInfo(str(device), skip_link_detection=True)
    info.vid, info.pid = vid, pid if vid is not None else None
    info.serial_number, info.description, info.manufacturer = serial_number, description, manufacturer
    return info


@pytest.fixture
def usb_port():
    """`usb_port(device, vid=CH340, pid=..., serial_number=None, description=..., manufacturer=...)`."""
    return make_usb_port


@pytest.fixture
def listing(monkeypatch):
    """`listing.set(*entries)`: the serial-port listing (pyserial's comports) gives these entries."""

    class Listing:
        entries = []
        calls = 0

        def set(self, *entries):
            self.entries = list(entries)

        def comports(self):
            self.calls += 1
            return list(self.entries)

    fake = Listing()
    monkeypatch.setattr(quorlix.ports.list_ports, "comports", fake.comports)
    return fake


@pytest.fixture
def sim():
    """`sim(protocol, ...)`: a started ServoBusSimulator, stopped after the test."""
    started = []

    def make(protocol, ids=range(1, 7), *, baudrate=1_000_000, role="follower", script=None, fault=None):
        s = ServoBusSimulator(protocol, ids, baudrate=baudrate, role=role, script=script)
        s.fault = fault
        started.append(s.start())
        return s

    yield make
    for s in started:
        s.stop()


@pytest.fixture
def still_leader(sim):
    def make(protocol="feetech", **kwargs):
        return sim(protocol, role="leader", script=still_script(), **kwargs)

    return make


@pytest.fixture
def answers(monkeypatch):
    """`answers("1", "y")`: what the operator types at the next terminal prompts."""

    def give(*lines):
        monkeypatch.setattr("sys.stdin", io.StringIO("".join(f"{line}\n" for line in lines)))

    return give


@pytest.fixture
def open_fds():
    """`open_fds(device)`: file descriptors of this process open on `device`."""
    return open_fds_to


def open_fds_to(device):
    target = os.path.realpath(device)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                found.append(int(fd))
        except OSError:
            pass
    return found
