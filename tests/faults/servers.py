"""Servers that fail on purpose, for the fault-injection tests (loopback only)."""

from __future__ import annotations

import asyncio
import socket
import threading

import pyarrow.flight as flight
from aiohttp import web


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StalledFlightServer(flight.FlightServerBase):
    """Accepts every DoPut and never reads it: each upload waits for its call time-out."""

    def __init__(self):
        self._port = free_port()
        super().__init__(f"grpc://127.0.0.1:{self._port}")
        self.release = threading.Event()
        self.calls = 0

    @property
    def url(self) -> str:
        return f"grpc://127.0.0.1:{self._port}"

    def do_put(self, context, descriptor, reader, writer):
        self.calls += 1
        self.release.wait(120)

    def stop(self):
        self.release.set()
        self.shutdown()


class SignallingServer:
    """A signalling server of the test's own on a thread of its own: the offer and candidate posts
    are accepted; GET /webrtc/answer gives `answer()` (a web.Response); GET /webrtc/ice gives no
    candidates. Records the paths of the requests it got."""

    def __init__(self, answer):
        self.answer = answer
        self.paths: list[str] = []
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.runner = None
        self.url = None

    async def _accept(self, request):
        self.paths.append(request.path)
        return web.json_response({})

    async def _answer(self, request):
        self.paths.append(request.path)
        return self.answer()

    async def _ice(self, request):
        self.paths.append(request.path)
        return web.json_response({"candidates": []})

    async def _start(self):
        app = web.Application()
        app.router.add_post("/webrtc/offer", self._accept)
        app.router.add_post("/webrtc/ice", self._accept)
        app.router.add_get("/webrtc/ice", self._ice)
        app.router.add_get("/webrtc/answer", self._answer)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.url = f"http://127.0.0.1:{self.runner.addresses[0][1]}"

    def __enter__(self):
        self.thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self.loop).result(10)
        return self

    def __exit__(self, *exc):
        asyncio.run_coroutine_threadsafe(self.runner.cleanup(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
