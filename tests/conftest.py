import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import tty

import aioice.ice
import pytest
from servo_sim.realtime import raise_this_thread

pytest_plugins = ["tavemo_local.pytest_plugin"]

# A suite started in the background of a script, or under nohup, inherits Ctrl-C (and the hang-up
# signal) ignored; Python then raises no KeyboardInterrupt, and the commands the tests start keep
# them ignored too, as they should for a user who asked for that. The tests interrupt recordings
# and send stop signals as a terminal would, so the suite starts from a terminal's handling.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGHUP) is signal.SIG_IGN:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)

# A label longer than 63 characters cannot be encoded as a host name, so looking it up fails at
# once, without asking any resolver.
UNRESOLVABLE = "x" * 64 + ".invalid"


@pytest.fixture(autouse=True)
def loopback_ice(monkeypatch):
    """WebRTC peers in tests meet on the loopback address and reach for no outside server.

    The ICE library leaves 127.0.0.1 out of the machine's addresses; in tests every peer runs on
    this machine, so loopback is the one address they gather. The robot side's STUN and TURN hosts
    are made unresolvable, so that gathering does not wait for servers that cannot be reached.
    """
    monkeypatch.setattr(aioice.ice, "get_host_addresses", lambda use_ipv4, use_ipv6: ["127.0.0.1"])
    try:
        import quorlix.webrtc_streamer as ws
    except ImportError:
        return
    monkeypatch.setattr(ws, "STUN_HOST", UNRESOLVABLE)
    monkeypatch.setattr(ws, "TURN_HOST", UNRESOLVABLE)


class Trickle:
    """An HTTP server that answers every request with one byte every `interval` seconds."""

    def __init__(self, interval):
        self.interval = interval
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}"

    def serve(self):
        self.sock.settimeout(0.1)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.trickle, args=(conn,), daemon=True).start()

    def trickle(self, conn):
        reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n" + b" " * 40
        with conn:
            conn.recv(65536)
            for byte in reply:
                if self.stop.wait(self.interval):
                    return
                try:
                    conn.sendall(bytes([byte]))
                except OSError:
                    return

    def close(self):
        self.stop.set()
        self.sock.close()


@pytest.fixture
def trickling_http_server():
    """Starts HTTP servers that answer one byte every `interval` seconds; closed after the test."""
    servers = []

    def start(interval):
        servers.append(Trickle(interval))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


class SerialDevice:
    """A serial device on a pseudo-terminal that is not a motor bus (the device path is `device`).

    `answer(received) -> bytes` is what it sends back for what it receives: at once, or with
    `period` one byte every `period` seconds (a new request replaces what is left of the last
    answer). With `stream`, it sends that byte every `period` seconds whatever it receives.
    """

    def __init__(self, answer=None, period=0.0, stream=None):
        self.answer, self.period, self.stream = answer, period, stream
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # kept open: the device stays while programs open and close it
        self.device = os.ttyname(self.slave)
        self.received = bytearray()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        # A device answers in real time whatever else the machine does (as the simulated motors do).
        raise_this_thread()
        pending = b""
        due = time.monotonic() + self.period  # next byte of a slow answer or of the stream
        while not self.stop.is_set():
            waiting = pending or self.stream is not None
            ready, _, _ = select.select([self.master], [], [], max(0.0, due - time.monotonic()) if waiting else 0.05)
            try:
                if ready:
                    data = os.read(self.master, 4096)
                    self.received += data
                    if self.answer is not None:
                        pending = self.answer(data)
                        step = len(pending) if not self.period else 1  # the first byte goes at once
                        os.write(self.master, pending[:step])
                        pending = pending[step:]
                        due = time.monotonic() + self.period
                if time.monotonic() >= due:
                    if self.stream is not None:
                        os.write(self.master, self.stream)
                    elif pending:
                        os.write(self.master, pending[:1])
                        pending = pending[1:]
                    due = time.monotonic() + self.period
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.thread.join(timeout=2)
        for fd in (self.master, self.slave):
            os.close(fd)


@pytest.fixture
def serial_device():
    """`serial_device(answer=..., period=..., stream=...)`: a started SerialDevice, closed after the test."""
    devices = []

    def start(**kwargs):
        devices.append(SerialDevice(**kwargs))
        return devices[-1]

    yield start
    for device in devices:
        device.close()


# A CPU-bound loop of 0.2 s of processor time; prints its wall time over its processor time.
CONTENTION_PROBE = """
import time
cpu, wall = time.process_time(), time.perf_counter()
while time.process_time() - cpu < 0.2:
    pass
print((time.perf_counter() - wall) / (time.process_time() - cpu))
"""


@pytest.fixture
def cpu_contention():
    """`cpu_contention()`: how many times longer than its processor time a CPU-bound process of
    normal priority runs on this machine now: about 1 on an idle machine, about 3 with three busy
    processes per core. A bound of wall time that holds on an idle machine, multiplied by it,
    holds on a busy one, while a wait that no processor time explains still exceeds it. Measured
    in a child process (so that this process's threads and its GIL do not count)."""

    def measure() -> float:
        probe = subprocess.run([sys.executable, "-c", CONTENTION_PROBE], capture_output=True, text=True,
                               timeout=120, check=True)
        return max(1.0, float(probe.stdout))

    return measure
