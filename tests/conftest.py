import socket
import threading

import aioice.ice
import pytest

pytest_plugins = ["tavemo_local.pytest_plugin"]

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
