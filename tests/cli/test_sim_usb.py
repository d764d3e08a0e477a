"""The simulator's USB presentation (servo_sim.usb): what the environment variable names is
added to pyserial's listing, and nothing else changes."""

from __future__ import annotations

import pytest
from serial.tools import list_ports

from servo_sim import usb


def test_environment_text_round_trips():
    adapters = [usb.UsbAdapter("/dev/pts/7", 0x1A86, 0x55D3, "SIM-A"), usb.UsbAdapter("/dev/pts/8", 0x0403, 0x6014)]
    text = usb.environment_value(adapters)
    assert text == "/dev/pts/7=1a86:55d3:SIM-A,/dev/pts/8=0403:6014"
    assert usb.parse(text) == adapters


@pytest.mark.parametrize("text", ["/dev/pts/7", "/dev/pts/7=1a86", "=1a86:55d3", "/dev/pts/7=zz:55d3"])
def test_malformed_entries_are_refused(text):
    with pytest.raises(ValueError):
        usb.parse(text)


def test_install_adds_adapters_and_uninstall_restores_the_listing():
    before = [p.device for p in list_ports.comports()]
    usb.install([usb.UsbAdapter("/dev/pts/7", 0x0403, 0x6014, "SIM-A")])
    try:
        listed = list_ports.comports()
        assert [p.device for p in listed] == [*before, "/dev/pts/7"]
        sim = listed[-1]
        assert (sim.vid, sim.pid, sim.serial_number, sim.manufacturer) == (0x0403, 0x6014, "SIM-A", "FTDI")
    finally:
        usb.uninstall()
    assert [p.device for p in list_ports.comports()] == before


def test_processes_started_with_the_variable_see_the_adapters(run_python, arms):
    env = arms("follower")
    code = "from serial.tools import list_ports\nprint([(p.device, p.serial_number) for p in list_ports.comports() if p.vid])"
    lines = run_python(code, env=env)
    assert lines == [repr([(arms.devices["follower"], "SIM-FOLLOWER")])]
