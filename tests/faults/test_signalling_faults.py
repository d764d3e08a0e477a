"""Signalling against a server of the test's own that answers badly: an answer that cannot be
applied gives one clear error, and an answer reply that is not a JSON object is reported once per
connect while the poll goes on."""

import asyncio
import logging

import pytest
from aiohttp import web

from quorlix.session import TavemoSession
from quorlix.webrtc_streamer import WebRTCStreamer

from .servers import SignallingServer


@pytest.mark.parametrize("sdp, reason", [
    ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", ""),
    (12345, "the SDP is not text but int"),
    (["v=0"], "the SDP is not text but list"),
], ids=["truncated", "number", "list"])
def test_answer_that_cannot_be_applied(loopback_ice, sdp, reason):
    with SignallingServer(lambda: web.json_response({"sdp": sdp, "type": "answer"})) as server:
        async def body():
            streamer = WebRTCStreamer(server.url, user_id="u")
            with pytest.raises(ValueError, match="^Invalid answer from the browser: ") as raised:
                await streamer.connect(["observation.images.cam_front"])
            assert (streamer._running, streamer.peer_connection, streamer._session) == (False, None, None)
            return str(raised.value)

        message = asyncio.run(asyncio.wait_for(body(), 30))
    assert message.endswith(reason)


@pytest.mark.parametrize("reply", [
    lambda: web.json_response([{"sdp": "v=0"}]),
    lambda: web.json_response("answer"),
    lambda: web.Response(text="<html>maintenance</html>", content_type="text/html"),
], ids=["array", "text", "html"])
def test_answer_reply_that_is_not_an_object_is_reported_once(backend, caplog, reply):
    with SignallingServer(reply) as server:
        async def body():
            session = TavemoSession(camera_names=[], server_url=server.url, user_id="u")
            try:
                return await session.connect(timeout=3.0, blocking=False)
            finally:
                await session.close(export=False, blocking=False)

        assert asyncio.run(body()) is False
    assert server.paths.count("/webrtc/answer") >= 3  # polled on, once a second
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"]
    assert len(warnings) == 1
    assert warnings[0].startswith("WebRTC answer poll: the signalling server's reply is not a JSON object (")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == ["WebRTC connection timeout"]
