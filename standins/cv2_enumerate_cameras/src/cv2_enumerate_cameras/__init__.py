"""List the cameras of a capture back end, with the index OpenCV opens them by.

Only the V4L2 back end of Linux is provided: `enumerate_cameras(CAP_V4L2)` (or `CAP_ANY`) lists
the /dev/videoN nodes that are video capture devices (a USB camera usually also registers
metadata nodes, which are left out), in ascending order of N. Any other back end, and any other
operating system, gives an empty list.
"""

from __future__ import annotations

import errno
import fcntl
import os
import re
import struct
import sys
from dataclasses import dataclass
from pathlib import Path

# OpenCV's values of the back-end constants (cv2.CAP_*).
CAP_ANY = 0
CAP_V4L2 = 200
CAP_DSHOW = 700
CAP_MSMF = 1400
CAP_AVFOUNDATION = 1200

_DEV_ROOT = Path("/dev")
_SYSFS_ROOT = Path("/sys/class/video4linux")

# VIDIOC_QUERYCAP = _IOR('V', 0, struct v4l2_capability), the structure being 104 bytes:
# driver[16] card[32] bus_info[32] version capabilities device_caps reserved[3].
_VIDIOC_QUERYCAP = (2 << 30) | (104 << 16) | (ord("V") << 8) | 0
_CAP_VIDEO_CAPTURE = 0x00000001
_CAP_VIDEO_CAPTURE_MPLANE = 0x00001000
_CAP_DEVICE_CAPS = 0x80000000


@dataclass(frozen=True)
class CameraInfo:
    index: int
    name: str
    path: str
    vid: int | None
    pid: int | None
    backend: int


def _query_capabilities(path: Path) -> tuple[str, int] | None:
    """(card name, capabilities of this node) of a V4L2 device; None when it is not one."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        buf = bytearray(104)
        fcntl.ioctl(fd, _VIDIOC_QUERYCAP, buf)
    except OSError as exc:
        if exc.errno not in (errno.ENOTTY, errno.EINVAL, errno.ENODEV, errno.EIO):
            raise
        return None
    finally:
        os.close(fd)
    card = bytes(buf[16:48]).split(b"\0", 1)[0].decode(errors="replace")
    capabilities, device_caps = struct.unpack_from("=II", buf, 84)
    return card, device_caps if capabilities & _CAP_DEVICE_CAPS else capabilities


def _usb_ids(sys_node: Path) -> tuple[int | None, int | None]:
    """USB vendor and product id of the device behind a video node, when it is a USB device."""
    try:
        device = (sys_node / "device").resolve()
    except OSError:
        return None, None
    for parent in (device, *device.parents):
        vid_file, pid_file = parent / "idVendor", parent / "idProduct"
        if vid_file.is_file() and pid_file.is_file():
            try:
                return int(vid_file.read_text().strip(), 16), int(pid_file.read_text().strip(), 16)
            except (OSError, ValueError):
                return None, None
        if parent == Path("/sys/devices"):
            break
    return None, None


def _v4l2_cameras() -> list[CameraInfo]:
    nodes = []
    try:
        entries = list(_SYSFS_ROOT.iterdir()) if _SYSFS_ROOT.is_dir() else []
    except OSError:
        entries = []
    names = {e.name for e in entries}
    if not names:  # no sysfs (for example in a container): look at the device nodes themselves
        try:
            names = {p.name for p in _DEV_ROOT.iterdir()}
        except OSError:
            names = set()
    for name in names:
        m = re.fullmatch(r"video(\d+)", name)
        if m:
            nodes.append((int(m.group(1)), name))
    cameras = []
    for index, name in sorted(nodes):
        path = _DEV_ROOT / name
        caps = _query_capabilities(path)
        if caps is None:
            continue
        card, capabilities = caps
        if not capabilities & (_CAP_VIDEO_CAPTURE | _CAP_VIDEO_CAPTURE_MPLANE):
            continue
        sys_node = _SYSFS_ROOT / name
        label = card
        try:
            label = (sys_node / "name").read_text().strip() or card
        except OSError:
            pass
        vid, pid = _usb_ids(sys_node)
        cameras.append(CameraInfo(index=index, name=label, path=str(path), vid=vid, pid=pid, backend=CAP_V4L2))
    return cameras


def enumerate_cameras(apiPreference: int = CAP_ANY) -> list[CameraInfo]:
    """The cameras of the given back end (an OpenCV CAP_* value), in ascending index order."""
    if sys.platform.startswith("linux") and apiPreference in (CAP_ANY, CAP_V4L2):
        return _v4l2_cameras()
    return []


__all__ = ["CAP_ANY", "CAP_AVFOUNDATION", "CAP_DSHOW", "CAP_MSMF", "CAP_V4L2", "CameraInfo", "enumerate_cameras"]
