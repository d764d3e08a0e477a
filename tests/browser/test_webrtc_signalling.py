"""Signalling over HTTP: the offer, the local candidate posts, the candidate and answer polls,
against the local backend (with forced replies) and a scripted server of the test's own."""

import asyncio
import errno
import json
import platform
import socket
import time

import aiohttp
import pytest
from aiohttp import web

import quorlix.webrtc_streamer as ws
from quorlix.webrtc_streamer import WebRTCStreamer



def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def until(test, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.02)


@pytest.mark.parametrize("status", [201, 204, 500])
def test_offer_reply_not_200(local_backend, monkeypatch, status):
    """Only 200 passes; the offer carries its fields; nothing else is sent and nothing is closed."""
    local_backend.set_override("POST /webrtc/offer", status=status)
    monkeypatch.setattr(platform, "node", lambda: "")

    def no_resolve(name):
        raise socket.gaierror(socket.EAI_NONAME, "no such host")

    monkeypatch.setattr(socket, "gethostbyname", no_resolve)
    keys = ["observation.images.cam_b", "observation.images.cam_a"]

    async def body():
        s = WebRTCStreamer(local_backend.http_url, user_id="robot-1")
        with pytest.raises(RuntimeError, match=f"^Failed to send offer: {status}$"):
            await s.connect(keys)
        assert s._session is not None and not s._session.closed  # left for the caller to close
        assert s.peer_connection is not None and not s._running and s._ice_poll_task is None
        for _ in range(2):
            await s.close()
            assert (s._session, s.peer_connection, s.video_tracks) == (None, None, {})

    run(body())
    (offer,) = local_backend.requests("/webrtc/offer", "POST")
    assert list(offer.json) == ["type", "sdp", "userId", "hostname", "ip", "cameraNames"]
    assert offer.json["type"] == "offer" and offer.json["userId"] == "robot-1"
    assert (offer.json["hostname"], offer.json["ip"], offer.json["cameraNames"]) == ("unknown", "unknown", keys)
    assert offer.json["sdp"].count("m=video") == 2 and "a=candidate:" in offer.json["sdp"]
    assert local_backend.requests("/webrtc/ice") == [] and local_backend.requests("/webrtc/answer") == []


def test_trailing_slash_doubles_the_path(local_backend):
    async def body():
        s = WebRTCStreamer(local_backend.http_url + "/", user_id="u")
        with pytest.raises(RuntimeError, match="^Failed to send offer: 404$"):
            await s.connect([])
        await s.close()

    run(body())
    assert [r.path for r in local_backend.requests()] == ["//webrtc/offer"]


def test_offer_time_out(local_backend):
    local_backend.set_override("POST /webrtc/offer", delay=8.0)

    async def body():
        s = WebRTCStreamer(local_backend.http_url, user_id="u")
        started = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await s.connect([])
        assert 4.9 < time.monotonic() - started < 7
        assert s._session is not None and not s._session.closed
        await s.close()

    run(body())
    assert local_backend.requests("/webrtc/ice") == []


SDP = "\n".join([
    "v=0",
    "a=candidate:0 1 udp 1 192.0.2.1 9 typ host",  # before the first media section
    "m=audio 9 UDP/TLS/RTP/SAVPF 0",
    "a=candidate:1 1 udp 2 192.0.2.1 10 typ host",  # section 0, before its mid line
    "a=mid:0",
    "a=candidate:2 1 udp 3 192.0.2.1 11 typ host",
    "a=end-of-candidates",
    "m=video 9 UDP/TLS/RTP/SAVPF 96",
    "a=candidate:3 1 udp 4 192.0.2.1 12 typ host",  # section 1 still carries mid "0"
    "a=mid:1",
    "  a=candidate:4 1 udp 5 192.0.2.1 13 typ host  ",
    "a=end-of-candidates",
    "",
])

EXPECTED_POSTS = [
    ("candidate:0 1 udp 1 192.0.2.1 9 typ host", None, -1),
    ("candidate:1 1 udp 2 192.0.2.1 10 typ host", None, 0),
    ("candidate:2 1 udp 3 192.0.2.1 11 typ host", "0", 0),
    ("candidate:3 1 udp 4 192.0.2.1 12 typ host", "0", 1),
    ("candidate:4 1 udp 5 192.0.2.1 13 typ host", "1", 1),
]


def test_local_candidates_from_sdp(local_backend):
    """LF and CRLF line ends give the same posts, in order; end-of-candidates is never posted."""

    async def body():
        s = WebRTCStreamer(local_backend.http_url, user_id="ann")
        s._session = aiohttp.ClientSession()
        await s._send_candidates_from_sdp(SDP)
        await s._send_candidates_from_sdp(SDP.replace("\n", "\r\n"))
        await s.close()

    run(body())
    posts = local_backend.requests("/webrtc/ice", "POST")
    bodies = [p.json for p in posts]
    assert all(list(b) == ["sender", "userId", "candidate", "sdpMid", "sdpMLineIndex"] for b in bodies)
    assert all(b["sender"] == "robot" and b["userId"] == "ann" for b in bodies)
    got = [(b["candidate"], b["sdpMid"], b["sdpMLineIndex"]) for b in bodies]
    assert got == EXPECTED_POSTS * 2


def test_local_candidates_with_the_endpoint_down(local_backend):
    """Every candidate is still tried: refused at once, or given up after 1 s without a reply."""
    local_backend.set_override("POST /webrtc/ice", delay=3.0)

    async def body():
        s = WebRTCStreamer(f"http://127.0.0.1:{free_port()}", user_id="u")
        s._session = aiohttp.ClientSession()
        await s._send_candidates_from_sdp(SDP)  # nothing listens: refused
        s.signaling_url = local_backend.http_url
        started = time.monotonic()
        await s._send_candidates_from_sdp(SDP)  # no reply in time
        elapsed = time.monotonic() - started
        await s.close()
        return elapsed

    elapsed = run(body())
    assert 4.9 < elapsed < 7.5  # five posts, each cut off after 1.0 s
    assert len(local_backend.requests("/webrtc/ice", "POST")) == 5


class Scripted:
    """A signalling server of the test's own: GET /webrtc/ice and /webrtc/answer give the next
    scripted reply (the last one repeats) and record their query; posts are accepted and kept."""

    def __init__(self, ice=(), answer=()):
        self.replies = {"/webrtc/ice": list(ice), "/webrtc/answer": list(answer)}
        self.queries = {"/webrtc/ice": [], "/webrtc/answer": []}
        self.posts = []
        self.runner = None

    async def handle(self, request):
        self.queries[request.path].append(dict(request.query))
        replies = self.replies[request.path]
        reply = replies.pop(0) if len(replies) > 1 else replies[0]
        return reply() if callable(reply) else web.json_response(reply)

    async def accept(self, request):
        self.posts.append(request.path)
        return web.json_response({})

    async def __aenter__(self):
        app = web.Application()
        app.router.add_get("/webrtc/ice", self.handle)
        app.router.add_get("/webrtc/answer", self.handle)
        app.router.add_post("/webrtc/offer", self.accept)
        app.router.add_post("/webrtc/ice", self.accept)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.url = f"http://127.0.0.1:{self.runner.addresses[0][1]}"
        return self

    async def __aexit__(self, *exc):
        await self.runner.cleanup()


class RecordingPeer:
    """Stands in for the peer connection where only the added remote candidates matter; refuses a
    candidate without mid and index, as the WebRTC library does."""

    connectionState = "connecting"

    def __init__(self):
        self.added = []

    async def addIceCandidate(self, candidate):
        if candidate.sdpMid is None and candidate.sdpMLineIndex is None:
            raise ValueError("Candidate must have either sdpMid or sdpMLineIndex")
        self.added.append(candidate)

    async def close(self):
        pass


def host(port):
    return f"candidate:1 1 udp 2130706431 192.0.2.9 {port} typ host"


def test_remote_candidate_poll():
    ice = [
        {"candidates": [
            {"candidate": host(5000), "sdpMid": "0", "sdpMLineIndex": 0},
            {"candidate": "candidate:2 1 udp 2130706431 4a3b-c.local 5001 typ host", "sdpMid": "0"},
            {"candidate": "", "sdpMid": "0"},
            {"sdpMid": "0"},
            {"candidate": host(5002)},  # neither mid nor index: refused, only this entry dropped
            {"candidate": "garbage", "sdpMid": "0"},
            {"candidate": host(5003), "sdpMLineIndex": 1},
        ], "nextSince": 7},
        {"nextSince": 9},  # no candidates, the cursor still moves
        {"candidates": []},  # no nextSince: same cursor again
        lambda: web.json_response({"candidates": [{"candidate": host(6000), "sdpMid": "0"}]}, status=500),
        lambda: web.Response(text='{"candidates": []}', content_type="text/plain"),  # not JSON by type
        {"candidates": [{"candidate": host(5004), "sdpMid": "0"}, 5], "nextSince": 20},  # breaks off
        {"candidates": [], "nextSince": 9},
    ]

    async def body():
        async with Scripted(ice=ice) as server:
            s = WebRTCStreamer(server.url, user_id="ann lee/ü&x=1+2?")
            s._session = aiohttp.ClientSession()
            s.peer_connection = peer = RecordingPeer()
            s._running = True
            task = asyncio.create_task(s._poll_ice_candidates())
            await until(lambda: len(server.queries["/webrtc/ice"]) >= 8, timeout=10)
            s._ice_poll_task = task
            await s.close()
            assert task.cancelled()
            return server.queries["/webrtc/ice"], peer.added

    queries, added = run(body())
    assert all(q["userId"] == "ann lee/ü&x=1+2?" and q["receiver"] == "robot" for q in queries)
    assert [q["since"] for q in queries[:8]] == ["0", "7", "9", "9", "9", "9", "9", "9"]
    # The batch that broke off kept what it had added (5004) and left the cursor at 9, not 20;
    # the 500 reply added nothing.
    assert [(c.port, c.sdpMid, c.sdpMLineIndex) for c in added] == [
        (5000, "0", 0), (5003, None, 1), (5004, "0", None)]
    assert added[0].foundation == "candidate:1"  # the text went to the parser unchanged


def test_candidate_poll_stops_without_peer_connection():
    async def body():
        async with Scripted(ice=[{"candidates": []}]) as server:
            s = WebRTCStreamer(server.url, user_id="u")
            s._session = aiohttp.ClientSession()
            s.peer_connection = RecordingPeer()
            s._running = True
            task = asyncio.create_task(s._poll_ice_candidates())
            await until(lambda: len(server.queries["/webrtc/ice"]) >= 1)
            s.peer_connection = None
            assert await asyncio.wait_for(task, 2) is None
            await s.close()

    run(body())


def test_answer_poll_keeps_going_until_close(local_backend):
    """A 404 answer endpoint keeps the poll going once a second; close ends connect with its error."""
    local_backend.set_override("GET /webrtc/answer", status=404)
    user = "ann lee/ü&x=1+2?"

    async def body():
        s = WebRTCStreamer(local_backend.http_url, user_id=user)
        task = asyncio.create_task(s.connect(["observation.images.cam_a"]))
        await until(lambda: len(local_backend.requests("/webrtc/answer")) >= 2, timeout=6)
        assert s._running and s._ice_poll_task is not None
        started = time.monotonic()
        await s.close()
        with pytest.raises(RuntimeError, match="^Polling stopped before receiving an answer$"):
            await task
        assert time.monotonic() - started < 2.5
        assert (s._running, s._session, s.peer_connection, s._ice_poll_task) == (False, None, None, None)
        await s.close()

    run(body())
    answers = local_backend.requests("/webrtc/answer")
    gaps = [b.received_at - a.received_at for a, b in zip(answers, answers[1:])]
    assert all(0.9 < g < 1.6 for g in gaps)
    assert all(r.query == {"userId": user} for r in answers)
    polls = local_backend.requests("/webrtc/ice", "GET")
    assert polls and all(r.query["userId"] == user and r.query["receiver"] == "robot" for r in polls)
    # The local candidates went out before any poll.
    posts = local_backend.requests("/webrtc/ice", "POST")
    assert posts and max(p.received_at for p in posts) < answers[0].received_at


def test_answer_that_cannot_be_applied_closes_the_streamer():
    """An empty "sdp" keeps the poll going; an answer of an unknown type fails connect after the
    streamer has closed itself."""

    async def body():
        answers = [{"sdp": ""}, {"sdp": "v=0\r\nbroken", "type": "bogus"}]
        async with Scripted(ice=[{"candidates": []}], answer=answers) as server:
            s = WebRTCStreamer(server.url, user_id="u")
            with pytest.raises(ValueError, match=r"^Invalid answer from the browser \(relayed by the backend at "
                                                 r"http://127\.0\.0\.1:\d+\): ValueError: 'type' must be"):
                await s.connect([])
            assert (s._running, s._session, s.peer_connection, s._ice_poll_task) == (False, None, None, None)
            assert len(server.queries["/webrtc/answer"]) == 2
            assert server.posts[0] == "/webrtc/offer" and set(server.posts[1:]) == {"/webrtc/ice"}

    run(body())
