"""`LocalBackend`: the HTTP API and the Arrow Flight server of the local backend, in-process.

    with LocalBackend() as backend:                 # free loopback ports
        os.environ["TAVEMO_HTTP_SERVER"] = backend.http_url
        os.environ["TAVEMO_GRPC_SERVER"] = backend.flight_url
        ...
        backend.batches(user_id="alice", kind="data")
        backend.requests("/sessions/episodes/end")

The HTTP server runs on its own event loop in a daemon thread; the Flight server runs on
its own gRPC threads. With `data_dir` the received frames are also kept on disk as datasets
(see `tavemo_local.datasets`); `stop` writes what is still held.
"""

from __future__ import annotations

import asyncio
import os
import threading
from pathlib import Path
from typing import Any, Optional

from aiohttp import web

from .datasets import DatasetStore
from .flight import BatchStore, LocalFlightServer, PutCounters, ReceivedBatch
from .http_api import _UNSET, BackendState, RecordedRequest, build_app

START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0


class LocalBackend:
    def __init__(
        self,
        host: str = "127.0.0.1",
        http_port: int = 0,
        flight_port: int = 0,
        user_name: str = "operator",
        data_dir: Optional[os.PathLike | str] = None,
    ) -> None:
        self.host = host
        self._http_port_wanted = http_port
        self._flight_port_wanted = flight_port
        self.data_dir = Path(data_dir) if data_dir is not None else None
        self.datasets: Optional[DatasetStore] = None
        self.state = BackendState(user_name=user_name)
        self.store = BatchStore(on_batch=self._on_batch)
        self.flight: Optional[LocalFlightServer] = None
        self.http_port: Optional[int] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None

    # -- lifecycle -------------------------------------------------------------------
    def _on_batch(self, item: ReceivedBatch) -> None:
        self.state.note_batch(item)
        datasets = self.datasets
        if datasets is not None:
            datasets.add(item)

    def start(self) -> "LocalBackend":
        if self._thread is not None:
            raise RuntimeError("the local backend is already running")
        if self.data_dir is not None:
            self.datasets = self.state.datasets = DatasetStore(self.data_dir)
        self.flight = LocalFlightServer(self.host, self._flight_port_wanted, self.store)
        try:
            self._start_http()
        except BaseException:
            self.flight.shutdown()
            self.flight = None
            raise
        return self

    def _start_http(self) -> None:
        loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run() -> None:
            asyncio.set_event_loop(loop)
            loop.call_soon(ready.set)
            loop.run_forever()
            loop.close()

        thread = threading.Thread(target=run, name="tavemo-local-http", daemon=True)
        thread.start()
        ready.wait(START_TIMEOUT)

        async def serve() -> web.AppRunner:
            runner = web.AppRunner(
                build_app(self.state), access_log=None, handler_cancellation=True, shutdown_timeout=1.0
            )
            await runner.setup()
            site = web.TCPSite(runner, self.host, self._http_port_wanted)
            try:
                await site.start()
            except BaseException:
                await runner.cleanup()
                raise
            return runner

        try:
            self._runner = asyncio.run_coroutine_threadsafe(serve(), loop).result(START_TIMEOUT)
        except BaseException:
            loop.call_soon_threadsafe(loop.stop)
            thread.join(STOP_TIMEOUT)
            raise
        self.http_port = self._runner.addresses[0][1]
        self._loop, self._thread = loop, thread

    def stop(self) -> list[Path]:
        """Stop both servers; held uploads are released first. Safe to call twice.

        With a data directory, what is still held (open episodes as unfinished ones, images
        that came late) is written once both servers have stopped; returns the directories of
        the recordings written then.
        """
        if self.flight is not None:
            self.flight.release()
            self.flight.shutdown()
            self.flight = None
        loop, thread, runner = self._loop, self._thread, self._runner
        self._loop = self._thread = self._runner = None
        try:
            if loop is not None:
                try:
                    if runner is not None:
                        asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result(STOP_TIMEOUT)
                finally:
                    loop.call_soon_threadsafe(loop.stop)
                    thread.join(STOP_TIMEOUT)
        finally:
            written = self.datasets.close() if self.datasets is not None else []
        return written

    def __enter__(self) -> "LocalBackend":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # -- datasets --------------------------------------------------------------------
    def recordings(self, user_id: Optional[str] = None) -> list[Path]:
        """Directories of the recordings finished on disk so far (see `tavemo_local.datasets`)."""
        return [] if self.datasets is None else self.datasets.recordings(user_id)

    # -- addresses -------------------------------------------------------------------
    @property
    def http_url(self) -> str:
        if self.http_port is None:
            raise RuntimeError("the local backend is not running")
        return f"http://{self.host}:{self.http_port}"

    @property
    def flight_url(self) -> str:
        if self.flight is None:
            raise RuntimeError("the local backend is not running")
        return self.flight.url

    @property
    def flight_port(self) -> int:
        if self.flight is None:
            raise RuntimeError("the local backend is not running")
        return self.flight.port

    # -- uploads ---------------------------------------------------------------------
    def batches(
        self, user_id: Optional[str] = None, kind: Optional[str] = None, episode_idx: Optional[int] = None
    ) -> list[ReceivedBatch]:
        return self.store.batches(user_id, kind, episode_idx)

    def wait_for_batches(
        self,
        count: int,
        user_id: Optional[str] = None,
        kind: Optional[str] = None,
        episode_idx: Optional[int] = None,
        timeout: float = 5.0,
    ) -> list[ReceivedBatch]:
        return self.store.wait_for(count, user_id, kind, episode_idx, timeout)

    def stall_uploads(self) -> None:
        """Hold every DoPut before it reads its stream, until `release_uploads`."""
        self._require_flight().stall()

    def release_uploads(self) -> None:
        self._require_flight().release()

    def upload_counts(self) -> PutCounters:
        return self._require_flight().counts()

    def _require_flight(self) -> LocalFlightServer:
        if self.flight is None:
            raise RuntimeError("the local backend is not running")
        return self.flight

    # -- HTTP requests and knobs -----------------------------------------------------
    def requests(self, path: Optional[str] = None, method: Optional[str] = None) -> list[RecordedRequest]:
        return self.state.requests(path, method)

    def wait_for_request(
        self, path: str, method: Optional[str] = None, count: int = 1, timeout: float = 5.0
    ) -> list[RecordedRequest]:
        return self.state.wait_for_request(path, method, count, timeout)

    def set_override(
        self,
        route: str,
        *,
        status: Optional[int] = None,
        json: Any = _UNSET,
        text: Optional[str] = None,
        content_type: Optional[str] = None,
        delay: float = 0.0,
        times: Optional[int] = None,
    ) -> None:
        """Override a route such as "POST /sessions/episodes/end"; see `RouteOverride`."""
        self.state.set_override(route, status=status, json=json, text=text, content_type=content_type, delay=delay,
                                times=times)

    def clear_override(self, route: Optional[str] = None) -> None:
        self.state.clear_override(route)

    @property
    def answer_style(self) -> str:
        """How GET /webrtc/answer names the description type: "type", "sdpType", "empty-type", "none"."""
        return self.state.answer_style

    @answer_style.setter
    def answer_style(self, style: str) -> None:
        self.state.answer_style = style

    @property
    def user_name(self) -> str:
        return self.state.user_name
