"""A scripted operator browser: the WebRTC answerer of the local backend.

`BrowserPeer` does what the front end does for one robot exchange, on the caller's event
loop: it polls the backend for the robot's offer of a user, answers it, posts its own ICE
candidates (sender "browser") and adds the robot's (receiver "browser"), takes the
"control" data channel that the robot creates, keeps every message received on it (parsed
JSON, in order), receives the video tracks (frames counted per track, the last frame kept
as an RGB array) and sends commands.

    peer = BrowserPeer(backend.http_url, "alice")
    await peer.connect(timeout=10)          # waits for the offer, answers it
    await peer.wait_channel(timeout=10)
    await peer.wait_for_message(lambda m: m.get("type") == "camera_names")
    peer.send({"command": "start"})
    await peer.close()

`ThreadedBrowserPeer` hosts a `BrowserPeer` on its own event loop in a daemon thread and
offers the same operations as blocking calls, for tests that drive the robot side from
blocking code. Every wait is bounded by a time-out and raises TimeoutError when it runs out.

ICE uses host candidates only (no STUN or TURN server is configured).

Faults of a busy or lossy link, for the tests of what reaches the page: `deafen(seconds)` makes
the peer take no data chunk of the association for that long (they are neither delivered nor
acknowledged, as when the browser's side is stalled or the packets are lost), and
`lose_message(text)` drops, once, the data chunk whose payload holds `text` (the packet that
carried it is lost). The robot's side must send them again.
"""

from __future__ import annotations

import asyncio
import json
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional

import aiohttp
import numpy as np
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from aiortc.rtcsctptransport import DataChunk
from aiortc.sdp import candidate_from_sdp

_STEP = 0.02


@dataclass
class TrackStats:
    """One received media track: its position among the tracks, and what arrived on it."""

    index: int
    kind: str
    mid: Optional[str]
    frames_received: int = 0
    last_frame: Optional[np.ndarray] = None  # RGB, height x width x 3, uint8


async def _until(test: Callable[[], Any], timeout: float, what: str) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        result = test()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what} did not happen within {timeout} s")
        await asyncio.sleep(_STEP)


def _local_candidates(sdp: str) -> list[dict]:
    """The "a=candidate:" lines of an SDP with their media section's mid and index."""
    found, mid, index = [], None, -1
    for line in sdp.splitlines():
        line = line.strip()
        if line.startswith("m="):
            index += 1
        elif line.startswith("a=mid:"):
            mid = line[len("a=mid:"):]
        elif line.startswith("a=candidate:"):
            found.append({"candidate": line[2:], "sdpMid": mid, "sdpMLineIndex": index})
    return found


class BrowserPeer:
    def __init__(
        self,
        http_url: str,
        user_id: str,
        *,
        poll_interval: float = 0.2,
        request_timeout: float = 2.0,
    ) -> None:
        self.http_url = http_url.rstrip("/")
        self.user_id = user_id
        self.poll_interval = poll_interval
        self.request_timeout = request_timeout
        self.offer: Optional[dict] = None
        self.pc: Optional[RTCPeerConnection] = None
        self.channel = None
        self.messages: list[Any] = []
        self.invalid_messages: list[Any] = []
        self.tracks: list[TrackStats] = []
        self.connection_states: list[str] = []
        self._session: Optional[aiohttp.ClientSession] = None
        self._tasks: list[asyncio.Task] = []
        self._closed = False
        self._deaf_until = 0.0
        self._lose: list[bytes] = []
        self.dropped_chunks = 0

    # -- HTTP --------------------------------------------------------------------------
    def _timeout(self) -> aiohttp.ClientTimeout:
        return aiohttp.ClientTimeout(total=self.request_timeout)

    async def _get_json(self, path: str, params: dict) -> Any:
        assert self._session is not None
        async with self._session.get(self.http_url + path, params=params, timeout=self._timeout()) as resp:
            if resp.status != 200:
                raise RuntimeError(f"GET {path} answered {resp.status}: {await resp.text()}")
            return await resp.json()

    async def _post_json(self, path: str, body: dict) -> Any:
        assert self._session is not None
        async with self._session.post(self.http_url + path, json=body, timeout=self._timeout()) as resp:
            if resp.status != 200:
                raise RuntimeError(f"POST {path} answered {resp.status}: {await resp.text()}")
            return await resp.json()

    # -- signalling --------------------------------------------------------------------
    async def connect(self, timeout: float = 10.0) -> None:
        """Wait for the user's offer, answer it and start the candidate exchange.

        Returns once the answer is posted; the link itself comes up afterwards (see
        `wait_connected` and `wait_channel`).
        """
        if self.pc is not None or self._closed:
            raise RuntimeError("this browser peer has already connected or was closed")
        deadline = time.monotonic() + timeout
        self._session = aiohttp.ClientSession()
        offer = None
        while offer is None:
            try:
                reply = await self._get_json("/webrtc/offer", {"userId": self.user_id})
                if isinstance(reply, dict) and reply.get("sdp"):
                    offer = reply
            except (aiohttp.ClientError, asyncio.TimeoutError, RuntimeError, ValueError):
                pass  # backend not up yet, or a forced error: keep polling until the deadline
            if offer is None:
                if time.monotonic() + self.poll_interval > deadline:
                    raise TimeoutError(f"no offer for user {self.user_id!r} within {timeout} s")
                await asyncio.sleep(self.poll_interval)
        self.offer = offer

        pc = self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @pc.on("connectionstatechange")
        def on_state() -> None:
            self.connection_states.append(pc.connectionState)

        @pc.on("datachannel")
        def on_datachannel(channel) -> None:
            if channel.label != "control":
                return
            self.channel = channel

            @channel.on("message")
            def on_message(message) -> None:
                try:
                    self.messages.append(json.loads(message))
                except ValueError:
                    self.invalid_messages.append(message)

        @pc.on("track")
        def on_track(track) -> None:
            stats = TrackStats(index=len(self.tracks), kind=track.kind, mid=None)
            for transceiver in pc.getTransceivers():
                if transceiver.receiver.track is track:
                    stats.mid = transceiver.mid
            self.tracks.append(stats)
            if track.kind == "video":
                self._tasks.append(asyncio.ensure_future(self._consume(track, stats)))

        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        local = pc.localDescription
        await self._post_json(
            "/webrtc/answer",
            {"userId": self.user_id, "sdp": local.sdp, "type": local.type, "offerId": offer.get("offerId")},
        )
        for cand in _local_candidates(local.sdp):
            await self._post_json("/webrtc/ice", {"sender": "browser", "userId": self.user_id, **cand})
        self._tasks.append(asyncio.ensure_future(self._poll_candidates()))

    async def _poll_candidates(self) -> None:
        since = 0
        while not self._closed and self.pc is not None:
            try:
                reply = await self._get_json(
                    "/webrtc/ice", {"userId": self.user_id, "receiver": "browser", "since": str(since)}
                )
                for entry in reply.get("candidates", []):
                    text = entry.get("candidate") or ""
                    if not text or ".local" in text:
                        continue
                    try:
                        cand = candidate_from_sdp(text.removeprefix("candidate:"))
                        cand.sdpMid = entry.get("sdpMid")
                        cand.sdpMLineIndex = entry.get("sdpMLineIndex")
                        await self.pc.addIceCandidate(cand)
                    except Exception:
                        pass  # duplicates of the offer's candidates, or unusable ones
                since = reply.get("nextSince", since)
            except (aiohttp.ClientError, asyncio.TimeoutError, RuntimeError, ValueError, AttributeError):
                pass
            await asyncio.sleep(self.poll_interval)

    async def _consume(self, track, stats: TrackStats) -> None:
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            stats.last_frame = frame.to_ndarray(format="rgb24")
            stats.frames_received += 1

    # -- waiting -----------------------------------------------------------------------
    async def wait_connected(self, timeout: float = 10.0) -> None:
        def test():
            if self.pc is not None and self.pc.connectionState in ("failed", "closed"):
                raise RuntimeError(f"the peer connection is {self.pc.connectionState}")
            return self.pc is not None and self.pc.connectionState == "connected"

        await _until(test, timeout, "the peer connection coming up")

    async def wait_channel(self, timeout: float = 10.0):
        """Wait until the robot's "control" channel is open here; return it."""
        await _until(
            lambda: self.channel is not None and self.channel.readyState == "open",
            timeout,
            'the "control" data channel opening',
        )
        return self.channel

    async def wait_for_message(
        self, predicate: Optional[Callable[[Any], bool]] = None, *, after: int = 0, timeout: float = 5.0
    ) -> Any:
        """The first received message at position `after` or later that satisfies `predicate`."""

        def test():
            for msg in self.messages[after:]:
                if predicate is None or predicate(msg):
                    return (msg,)
            return None

        return (await _until(test, timeout, "the expected control message"))[0]

    async def wait_for_status(self, status: str, *, after: int = 0, timeout: float = 5.0) -> dict:
        return await self.wait_for_message(
            lambda m: isinstance(m, dict) and m.get("status") == status, after=after, timeout=timeout
        )

    async def wait_for_frames(self, count: int = 1, *, tracks: Optional[int] = None, timeout: float = 10.0) -> None:
        """Wait until `tracks` video tracks (default: every track received so far, at least
        one) have each delivered `count` frames."""

        def test():
            video = [t for t in self.tracks if t.kind == "video"]
            need = tracks if tracks is not None else max(len(video), 1)
            return len(video) >= need and all(t.frames_received >= count for t in video[:need])

        await _until(test, timeout, f"{count} frame(s) on each video track")

    # -- faults of the link --------------------------------------------------------------
    def _filter_chunks(self) -> None:
        """Puts the fault filter in front of the association's intake (once)."""
        sctp = self.pc.sctp if self.pc is not None else None
        if sctp is None or getattr(sctp, "_quorlix_filtered", False):
            return
        receive = sctp._receive_chunk

        async def filtered(chunk) -> None:
            if isinstance(chunk, DataChunk):
                if time.monotonic() < self._deaf_until:
                    self.dropped_chunks += 1
                    return
                for text in self._lose:
                    if text in chunk.user_data:
                        self._lose.remove(text)
                        self.dropped_chunks += 1
                        return
            await receive(chunk)

        sctp._receive_chunk = filtered
        sctp._quorlix_filtered = True

    def deafen(self, seconds: float) -> None:
        """From now on, for `seconds`, no data chunk is taken: none is delivered or acknowledged."""
        self._filter_chunks()
        self._deaf_until = time.monotonic() + seconds

    def lose_message(self, text: str) -> None:
        """The next data chunk whose payload holds `text` is dropped, once."""
        self._filter_chunks()
        self._lose.append(text.encode("utf-8"))

    # -- sending -----------------------------------------------------------------------
    def send(self, message: Any) -> None:
        """Send one JSON value (normally a command object) as a text message."""
        self.send_text(json.dumps(message))

    def send_text(self, text: str) -> None:
        """Send raw text on the control channel (for malformed-message cases)."""
        if self.channel is None or self.channel.readyState != "open":
            raise RuntimeError('the "control" data channel is not open')
        self.channel.send(text)

    # -- end ---------------------------------------------------------------------------
    async def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        self._tasks.clear()
        if self.pc is not None:
            await asyncio.wait_for(self.pc.close(), 5.0)
        if self._session is not None:
            await self._session.close()
            self._session = None

    async def __aenter__(self) -> "BrowserPeer":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()


class ThreadedBrowserPeer:
    """A `BrowserPeer` on its own event-loop thread, driven by blocking calls.

    `start` begins the exchange in the background and returns at once, so the caller can
    go on to start the robot side; `wait_connected`/`wait_channel` then wait for it.
    """

    def __init__(self, http_url: str, user_id: str, **options: Any) -> None:
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name=f"browser-peer-{user_id}", daemon=True)
        self._thread.start()
        self.peer: BrowserPeer = self._call(self._make(http_url, user_id, options), 5.0)
        self._connect: Optional[asyncio.Future] = None

    @staticmethod
    async def _make(http_url: str, user_id: str, options: dict) -> BrowserPeer:
        return BrowserPeer(http_url, user_id, **options)

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_forever()
        finally:
            # Whatever still runs on the loop (library tasks of a peer that was not closed) is
            # cancelled and let finish before the loop goes.
            pending = asyncio.all_tasks(self._loop)
            for task in pending:
                task.cancel()
            if pending:
                self._loop.run_until_complete(asyncio.wait(pending, timeout=5.0))
            self._loop.run_until_complete(self._loop.shutdown_asyncgens())
            self._loop.close()

    def _call(self, coro, timeout: float) -> Any:
        fut = asyncio.run_coroutine_threadsafe(coro, self._loop)
        try:
            return fut.result(timeout + 2.0)
        except TimeoutError:
            fut.cancel()
            raise

    def start(self, timeout: float = 20.0) -> "ThreadedBrowserPeer":
        if self._connect is not None:
            raise RuntimeError("the browser peer was already started")
        self._connect = asyncio.run_coroutine_threadsafe(self.peer.connect(timeout), self._loop)
        return self

    def _wait_started(self, timeout: float) -> None:
        if self._connect is None:
            raise RuntimeError("start() the browser peer first")
        self._connect.result(timeout)

    def wait_connected(self, timeout: float = 20.0) -> None:
        start = time.monotonic()
        self._wait_started(timeout)
        left = max(timeout - (time.monotonic() - start), 0.0)
        self._call(self.peer.wait_connected(left), left)

    def wait_channel(self, timeout: float = 20.0):
        start = time.monotonic()
        self._wait_started(timeout)
        left = max(timeout - (time.monotonic() - start), 0.0)
        return self._call(self.peer.wait_channel(left), left)

    def wait_for_message(self, predicate=None, *, after: int = 0, timeout: float = 5.0) -> Any:
        return self._call(self.peer.wait_for_message(predicate, after=after, timeout=timeout), timeout)

    def wait_for_status(self, status: str, *, after: int = 0, timeout: float = 5.0) -> dict:
        return self._call(self.peer.wait_for_status(status, after=after, timeout=timeout), timeout)

    def wait_for_frames(self, count: int = 1, *, tracks: Optional[int] = None, timeout: float = 10.0) -> None:
        self._call(self.peer.wait_for_frames(count, tracks=tracks, timeout=timeout), timeout)

    async def _send(self, text: str) -> None:
        self.peer.send_text(text)

    def send(self, message: Any) -> None:
        self._call(self._send(json.dumps(message)), 5.0)

    def send_text(self, text: str) -> None:
        self._call(self._send(text), 5.0)

    async def _deafen(self, seconds: float) -> None:
        self.peer.deafen(seconds)

    async def _lose_message(self, text: str) -> None:
        self.peer.lose_message(text)

    def deafen(self, seconds: float) -> None:
        self._call(self._deafen(seconds), 5.0)

    def lose_message(self, text: str) -> None:
        self._call(self._lose_message(text), 5.0)

    @property
    def messages(self) -> list:
        return list(self.peer.messages)

    @property
    def tracks(self) -> list[TrackStats]:
        return list(self.peer.tracks)

    @property
    def offer(self) -> Optional[dict]:
        return self.peer.offer

    def close(self) -> None:
        if not self._thread.is_alive():
            return
        try:
            if self._connect is not None and not self._connect.done():
                self._connect.cancel()
            self._call(self.peer.close(), 10.0)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5.0)

    def __enter__(self) -> "ThreadedBrowserPeer":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
