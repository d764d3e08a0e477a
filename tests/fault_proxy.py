"""`FaultProxy`: a real HTTP proxy on loopback in front of the local backend, which fails one kind
of request at a time on purpose, for the tests of how the robot takes the backend's replies.

    with FaultProxy(local_backend.http_url) as proxy:
        env["TAVEMO_HTTP_SERVER"] = proxy.url
        proxy.fail("POST /sessions/episodes/end", "lose_reply", times=1)

Every request is forwarded to the backend on a connection of its own, and answered on a connection
that closes after the reply, unless its route (method and path, "POST /sessions/episodes/end") has
a fault:

- "lose_reply": the backend gets the request and acts on it; the connection to the robot is then
  reset, with no reply;
- "cut_reply": the backend acts; the robot gets the reply's head and half its body, then the
  connection closes;
- "bad_json": the backend acts; the robot gets a whole reply of status 200 whose body is JSON cut
  short;
- "huge_list", "huge_object": the backend acts; the robot gets, with status 200 and the JSON
  content type, a list of numbers or an object holding one long text, of `size` bytes (20 MB by
  default), announced by its length, or not (`announced=False`: sent in chunks);
- "hang": the backend never gets it; the robot's connection is held, without a reply, until the
  robot gives up (or the proxy stops);
- "refuse": the backend never gets it; the robot's connection is reset once the request is read.
"""

from __future__ import annotations

import asyncio
import json
import threading
from collections import Counter
from dataclasses import dataclass
from typing import Optional
from urllib.parse import urlsplit

FAULTS = ("lose_reply", "cut_reply", "bad_json", "huge_list", "huge_object", "hang", "refuse")


@dataclass
class _Fault:
    kind: str
    times: Optional[int]
    size: int
    announced: bool


class FaultProxy:
    def __init__(self, target_url: str) -> None:
        target = urlsplit(target_url)
        self._target = (target.hostname, target.port)
        self._faults: dict[str, _Fault] = {}
        self._lock = threading.Lock()
        self.routes: Counter = Counter()  # requests seen per route
        self.faulted: Counter = Counter()  # requests failed per route
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="fault-proxy", daemon=True)
        self._server = None
        self._release: Optional[asyncio.Event] = None
        self._payloads: dict = {}
        self.url = ""

    # -- faults ----------------------------------------------------------------------------
    def fail(self, route: str, kind: str, *, times: Optional[int] = None, size: int = 20_000_000,
             announced: bool = True) -> None:
        """Fail the requests of `route` ("METHOD /path") with `kind`; with `times`, that many only."""
        if kind not in FAULTS:
            raise ValueError(f"unknown fault {kind!r}; known: {', '.join(FAULTS)}")
        with self._lock:
            self._faults[route] = _Fault(kind, times, size, announced)

    def clear(self, route: Optional[str] = None) -> None:
        with self._lock:
            if route is None:
                self._faults.clear()
            else:
                self._faults.pop(route, None)

    def _fault_for(self, route: str) -> Optional[_Fault]:
        with self._lock:
            self.routes[route] += 1
            fault = self._faults.get(route)
            if fault is None:
                return None
            if fault.times is not None:
                fault.times -= 1
                if fault.times <= 0:
                    del self._faults[route]
            self.faulted[route] += 1
            return fault

    # -- the server ------------------------------------------------------------------------
    async def _start(self) -> None:
        self._release = asyncio.Event()
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.url = f"http://127.0.0.1:{self._server.sockets[0].getsockname()[1]}"

    async def _stop(self) -> None:
        self._release.set()
        self._server.close()
        await self._server.wait_closed()

    def __enter__(self) -> "FaultProxy":
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)
        return self

    def __exit__(self, *exc) -> None:
        try:
            asyncio.run_coroutine_threadsafe(self._stop(), self._loop).result(10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)

    # -- one connection: one request, one reply ----------------------------------------------
    @staticmethod
    async def _read_request(reader: asyncio.StreamReader) -> Optional[tuple[str, str, list, bytes]]:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError):
            return None
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = [tuple(line.split(":", 1)) for line in lines[1:] if ":" in line]
        length = next((int(v) for k, v in headers if k.strip().lower() == "content-length"), 0)
        body = await reader.readexactly(length) if length else b""
        return method, target, headers, body

    async def _forward(self, method: str, target: str, headers: list, body: bytes) -> bytes:
        reader, writer = await asyncio.open_connection(*self._target)
        kept = [(k, v) for k, v in headers if k.strip().lower() not in ("connection", "keep-alive", "host")]
        head = f"{method} {target} HTTP/1.1\r\nHost: {self._target[0]}:{self._target[1]}\r\nConnection: close\r\n"
        head += "".join(f"{k}:{v}\r\n" for k, v in kept) + "\r\n"
        writer.write(head.encode("latin-1") + body)
        await writer.drain()
        reply = await reader.read()  # the backend closes after its reply
        writer.close()
        return reply

    def _huge(self, fault: _Fault) -> bytes:
        key = (fault.kind, fault.size)
        if key not in self._payloads:
            self._payloads[key] = self._make_huge(fault)
        return self._payloads[key]

    @staticmethod
    def _make_huge(fault: _Fault) -> bytes:
        if fault.kind == "huge_list":
            count = max((fault.size - 2) // 2, 1)
            return b"[" + b"0," * (count - 1) + b"0]"
        pad = max(fault.size - len(b'{"pad": ""}'), 0)
        return b'{"pad": "' + b"x" * pad + b'"}'

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            request = await self._read_request(reader)
            if request is None:
                return
            method, target, headers, body = request
            route = f"{method} {urlsplit(target).path}"
            fault = self._fault_for(route)
            if fault is not None and fault.kind == "refuse":
                writer.transport.abort()
                return
            if fault is not None and fault.kind == "hang":
                # Held until the robot gives up (its side closes) or the proxy stops.
                waiting = asyncio.ensure_future(reader.read())
                released = asyncio.ensure_future(self._release.wait())
                await asyncio.wait([waiting, released], return_when=asyncio.FIRST_COMPLETED)
                waiting.cancel()
                released.cancel()
                writer.transport.abort()
                return
            reply = await self._forward(method, target, headers, body)
            if fault is None:
                writer.write(reply)
            elif fault.kind == "lose_reply":
                writer.transport.abort()
                return
            elif fault.kind == "cut_reply":
                head, _, payload = reply.partition(b"\r\n\r\n")
                writer.write(head + b"\r\n\r\n" + payload[: len(payload) // 2])
            elif fault.kind == "bad_json":
                payload = json.dumps({"status": "ok", "note": "cut short"}).encode()[:12]
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(payload) + payload)
            else:
                payload = self._huge(fault)
                if fault.announced:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(payload))
                    for at in range(0, len(payload), 1 << 16):
                        writer.write(payload[at:at + (1 << 16)])
                        await writer.drain()
                else:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
                    for at in range(0, len(payload), 1 << 16):
                        chunk = payload[at:at + (1 << 16)]
                        writer.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                        await writer.drain()
                    writer.write(b"0\r\n\r\n")
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass  # the robot went away in the middle of a reply: its own business
        finally:
            if not writer.transport.is_closing():
                writer.close()
