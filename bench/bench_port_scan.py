"""Time of a full port scan against the sum of its ports scanned one at a time, and the time
to give up devices that are no motor bus.

    .venv/bin/python bench/bench_port_scan.py [--rounds N]

Four simulated USB adapters: a Feetech arm, a Dynamixel arm (found only by the second protocol
tried) and two silent ports (both protocols tried at every rate, nothing answers). The arms run
in a separate simulator process, so the scanning process has its interpreter to itself, as with
real hardware. Goal: `find_robot_ports` takes about as long as the slowest port, not the sum.

Then one scan of each of three devices that are no motor bus, alone: an adapter that echoes
what it is sent, a device that answers every request one byte every 100 ms, and one that sends
a byte every 100 ms whatever it is sent. Goal: each is given up within a few seconds (the motor
library's own scan took 40 to 60 s on the last two) and none is listed.
"""

import argparse
import os
import select
import statistics
import subprocess
import sys
import threading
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


class NotABus:
    """A pseudo-terminal device in a thread: `answer(data)` sent back one byte every `period`
    (at once when 0; a new request replaces the rest), or with `stream` one byte every `period`."""

    def __init__(self, answer=None, period=0.0, stream=None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)
        self.answer, self.period, self.stream = answer, period, stream
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        pending, due = b"", time.monotonic() + self.period
        while not self.stop.is_set():
            ready, _, _ = select.select([self.master], [], [], max(0.0, min(0.05, due - time.monotonic())))
            try:
                if ready:
                    data = os.read(self.master, 4096)
                    if self.answer:
                        pending = self.answer(data)
                        step = 1 if self.period else len(pending)
                        os.write(self.master, pending[:step])
                        pending, due = pending[step:], time.monotonic() + self.period
                if time.monotonic() >= due:
                    if self.stream or pending:
                        os.write(self.master, self.stream or pending[:1])
                        pending = b"" if self.stream else pending[1:]
                    due = time.monotonic() + self.period
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.thread.join(2)
        os.close(self.master)
        os.close(self.slave)


def time_to_give_up():
    status_of_1 = bytes([0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC])  # a Feetech ping status from motor 1
    devices = [("echoes what it is sent", NotABus(answer=lambda data: data)),
               ("answers a byte / 100 ms", NotABus(answer=lambda data: status_of_1, period=0.1)),
               ("sends a byte / 100 ms", NotABus(stream=b"\xff", period=0.1))]
    try:
        for label, dev in devices:
            ports.list_ports.comports = lambda dev=dev: [usb_entry(dev.device, 0x1A86, "X")]
            start = time.perf_counter()
            found = ports.find_robot_ports(verbose=False)
            elapsed = time.perf_counter() - start
            print(f"  {label:24s} given up in {elapsed:.2f} s; listed: {[p.device for p in found] or 'no'}")
    finally:
        for _, dev in devices:
            dev.close()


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
        print("devices that are no motor bus, one full scan each:")
        time_to_give_up()
    finally:
        proc.terminate()
        proc.wait(timeout=5)
        for _, fds in silent:
            for fd in fds:
                os.close(fd)


if __name__ == "__main__":
    main()
