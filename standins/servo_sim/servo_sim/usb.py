"""Simulated arms presented as USB serial adapters.

A simulator's pseudo-terminal has no USB information, so a program that lists the serial ports
and keeps only USB adapters of known vendors (as motor discovery does) would not see it. This
module adds listing entries for chosen devices to pyserial's port listing
(`serial.tools.list_ports.comports`), with the USB vendor id, product id and serial number of a
real adapter; every other entry of the listing is kept as it is.

For development and tests only: the package installs a start-up hook (`servo_sim_usb.pth`)
that calls `install_from_environment()` in every Python process started with the environment
variable LEROBOT_SIM_USB set, so the patch also reaches programs started as commands:

    LEROBOT_SIM_USB="/dev/pts/3=1a86:55d3:SIM-FOLLOWER,/dev/pts/4=1a86:55d3:SIM-LEADER" quorlix list-ports

Each entry is DEVICE=VID:PID[:SERIAL] (ids in hexadecimal), entries separated by commas. Without
the variable nothing is changed. `environment_value` builds the text from Python.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import dataclass

ENV_VAR = "LEROBOT_SIM_USB"

# Adapter descriptions as the listing of a real adapter of each vendor gives them.
_VENDOR_TEXTS = {
    0x1A86: ("USB Single Serial", "QinHeng Electronics"),
    0x0403: ("FT232R USB UART", "FTDI"),
    0x10C4: ("CP2102 USB to UART Bridge Controller", "Silicon Labs"),
    0x067B: ("USB-Serial Controller", "Prolific Technology Inc."),
    0x1546: ("U2D2", "ROBOTIS"),
}


@dataclass(frozen=True)
class UsbAdapter:
    """The USB identity given to one simulated device."""

    device: str
    vid: int = 0x1A86
    pid: int = 0x55D3
    serial_number: str | None = None

    def text(self) -> str:
        out = f"{self.device}={self.vid:04x}:{self.pid:04x}"
        return out + (f":{self.serial_number}" if self.serial_number else "")


def parse(value: str) -> list[UsbAdapter]:
    """Reads the LEROBOT_SIM_USB text: DEVICE=VID:PID[:SERIAL], separated by commas."""
    adapters = []
    for entry in filter(None, (part.strip() for part in value.split(","))):
        device, sep, ident = entry.partition("=")
        fields = ident.split(":", 2)
        if not sep or not device or len(fields) < 2:
            raise ValueError(f"{ENV_VAR}: expected DEVICE=VID:PID[:SERIAL], got {entry!r}")
        serial = fields[2] if len(fields) == 3 and fields[2] else None
        adapters.append(UsbAdapter(device, int(fields[0], 16), int(fields[1], 16), serial))
    return adapters


def environment_value(adapters: Iterable[UsbAdapter]) -> str:
    """The LEROBOT_SIM_USB text that presents these adapters in a new process."""
    return ",".join(a.text() for a in adapters)


def _entry(adapter: UsbAdapter):
    from serial.tools.list_ports_common import ListPortInfo

    info = ListPortInfo(adapter.device, skip_link_detection=True)
    description, manufacturer = _VENDOR_TEXTS.get(adapter.vid, ("USB Serial", None))
    info.vid, info.pid = adapter.vid, adapter.pid
    info.serial_number = adapter.serial_number
    info.manufacturer = manufacturer
    info.product = description
    info.description = description
    info.hwid = info.usb_info()
    return info


_original = None


def install(adapters: Iterable[UsbAdapter]) -> None:
    """Adds the adapters to pyserial's port listing (replacing an earlier install)."""
    import serial.tools.list_ports as list_ports
    import serial.tools.list_ports_linux as list_ports_linux

    global _original
    if _original is None:
        _original = list_ports.comports
    original = _original
    adapters = list(adapters)
    simulated = {a.device for a in adapters}

    def comports(include_links: bool = False):
        # Real ports first, as the system lists them, then the simulated adapters in the given order.
        listed = [p for p in original(include_links) if p.device not in simulated]
        return listed + [_entry(a) for a in adapters]

    list_ports.comports = comports
    list_ports_linux.comports = comports


def uninstall() -> None:
    """Restores pyserial's own port listing."""
    global _original
    if _original is None:
        return
    import serial.tools.list_ports as list_ports
    import serial.tools.list_ports_linux as list_ports_linux

    list_ports.comports = list_ports_linux.comports = _original
    _original = None


def install_from_environment() -> None:
    """Installs the adapters named by LEROBOT_SIM_USB, if it is set."""
    value = os.environ.get(ENV_VAR)
    if value:
        install(parse(value))
