"""Time of a full port scan against the sum of its ports scanned one at a time.

    .venv/bin/python bench/bench_port_scan.py [--rounds N]

Four simulated USB adapters: a Feetech arm, a Dynamixel arm (found only by the second protocol
tried) and two silent ports (both protocols tried at every rate, nothing answers). The arms run
in a separate simulator process, so the scanning process has its interpreter to itself, as with
real hardware. Goal: `find_robot_ports` takes about as long as the slowest port, not the sum.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
import tty

from serial.tools.list_ports_common import ListPortInfo

import quorlix.ports as ports


def start_arms():
    proc = subprocess.Popen(
        [sys.executable, "-m", "servo_sim", "--follower", "feetech:6", "--leader", "dynamixel:6", "--leader-still"],
        stdout=subprocess.PIPE, text=True)
    devices = []
    for line in proc.stdout:
        if line.strip() == "ready":
            return proc, devices
        devices.append(line.split()[1])
    raise RuntimeError("the simulator ended before it was ready")


def silent_port():
    """A pseudo-terminal nobody answers on; returns (device, descriptors to close)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    return os.ttyname(slave), (master, slave)


def usb_entry(device, vid, serial_number):
    info = ListPortInfo(device, skip_link_detection=True)
    info.vid, info.pid, info.serial_number, info.description = vid, 0x7523, serial_number, "USB Serial"
    return info


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    proc, arms = start_arms()
    silent = [silent_port() for _ in range(2)]
    try:
        devices = arms + [device for device, _ in silent]
        entries = [usb_entry(d, vid, f"SN{i}") for i, (d, vid) in enumerate(zip(devices, (0x1A86, 0x0403) * 2))]
        ports.list_ports.comports = lambda: list(entries)

        found = ports.find_robot_ports(verbose=False)  # warm-up: imports, and a check of what is found
        print("found:", ", ".join(f"{p.device} {p.motor_type} @{p.baudrate} ids {p.motor_ids}" for p in found))

        parallel, serial, per_port = [], [], {d: [] for d in devices}
        for _ in range(args.rounds):
            start = time.perf_counter()
            ports.find_robot_ports(verbose=False)
            parallel.append(time.perf_counter() - start)
            total = 0.0
            for d in devices:
                start = time.perf_counter()
                ports.scan_port_for_motors(d)
                elapsed = time.perf_counter() - start
                per_port[d].append(elapsed)
                total += elapsed
            serial.append(total)

        for d, label in zip(devices, ("feetech arm", "dynamixel arm", "silent port", "silent port")):
            print(f"  {label:14s} {d:14s} one scan: {statistics.median(per_port[d]):.3f} s")
        p, s = statistics.median(parallel), statistics.median(serial)
        print(f"full scan, 4 ports in parallel (find_robot_ports): {p:.3f} s (median of {args.rounds})")
        print(f"sum of the 4 ports scanned one at a time:          {s:.3f} s (median of {args.rounds})")
        print(f"speed-up {s / p:.2f}x; slowest single port {max(statistics.median(v) for v in per_port.values()):.3f} s")
    finally:
        proc.terminate()
        proc.wait(timeout=5)
        for _, fds in silent:
            for fd in fds:
                os.close(fd)


if __name__ == "__main__":
    main()
