"""The line rate a terminal is set to, as the kernel holds it.

Servo buses run at rates such as 1000000, 250000 or 128000 baud, which programs set through the
termios2 interface (any rate, not only the B-constants). For a pseudo-terminal the master side
reads the settings made on its slave, so the simulator sees the rate its client chose.
"""

from __future__ import annotations

import fcntl
import struct
import termios

# struct termios2: c_iflag, c_oflag, c_cflag, c_lflag (4 x u32), c_line (u8), c_cc[19], c_ispeed,
# c_ospeed (u32): 44 bytes. TCGETS2 = _IOR('T', 0x2A, struct termios2) with the generic ioctl
# encoding of x86, ARM and most other Linux architectures.
_TERMIOS2 = struct.Struct("=4IB19sII")
_TCGETS2 = getattr(termios, "TCGETS2", (2 << 30) | (_TERMIOS2.size << 16) | (ord("T") << 8) | 0x2A)

# The B-constants termios knows, for systems without termios2.
_RATES = {getattr(termios, f"B{rate}"): rate for rate in (
    50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
    460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000)
    if hasattr(termios, f"B{rate}")}


def tty_baudrate(fd: int) -> int:
    """The output line rate of the terminal `fd` (for a pseudo-terminal master: the rate set on its
    slave). Raises OSError when `fd` is not a terminal."""
    try:
        buf = fcntl.ioctl(fd, _TCGETS2, bytes(_TERMIOS2.size))
    except OSError:
        buf = None
    if buf is not None:
        return _TERMIOS2.unpack(buf)[-1]
    try:
        code = termios.tcgetattr(fd)[5]
    except termios.error as exc:
        raise OSError(*exc.args) from None
    return _RATES.get(code, code)
