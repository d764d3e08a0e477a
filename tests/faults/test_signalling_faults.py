"""Signalling against a server of the test's own that answers badly: an answer that cannot be
applied gives one clear error naming the backend or the browser, and an answer reply that is not a
JSON object is reported once per connect while the poll goes on, with the count of failed polls
when it stops."""

import asyncio
import logging

import pytest
from aiohttp import web

from quorlix.session import TavemoSession
from quorlix.webrtc_streamer import WebRTCStreamer

from .servers import SignallingServer


@pytest.mark.parametrize("answer, start, reason", [
    # An SDP text that the WebRTC library refuses: the browser's answer, relayed by the backend.
    ({"sdp": "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
      "type": "answer"}, "Invalid answer from the browser (relayed by the backend at {}): ", ""),
    # A reply whose values are of the wrong kind: the backend's.
    ({"sdp": 12345, "type": "answer"}, "Invalid answer from the backend at {} (GET /webrtc/answer): ",
     "the SDP is not text but int"),
    ({"sdp": ["v=0"], "type": "answer"}, "Invalid answer from the backend at {} (GET /webrtc/answer): ",
     "the SDP is not text but list"),
    ({"sdp": "v=0", "type": 7}, "Invalid answer from the backend at {} (GET /webrtc/answer): ",
     "the type is not text but int"),
], ids=["truncated", "number", "list", "type"])
def test_answer_that_cannot_be_applied(loopback_ice, answer, start, reason):
    with SignallingServer(lambda: web.json_response(answer)) as server:
        async def body():
            streamer = WebRTCStreamer(server.url, user_id="u")
            with pytest.raises(ValueError) as raised:
                await streamer.connect(["observation.images.cam_front"])
            assert (streamer._running, streamer.peer_connection, streamer._session) == (False, None, None)
            return str(raised.value)

        message = asyncio.run(asyncio.wait_for(body(), 30))
    assert message.startswith(start.format(server.url)) and message.endswith(reason), message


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
    polls = server.paths.count("/webrtc/answer")
    assert polls >= 3  # polled on, once a second
    # Said once, then counted: the count is said when the polling stops.
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"]
    assert len(warnings) == 2, warnings
    assert warnings[0].startswith("WebRTC answer poll: the signalling server's reply is not a JSON object (")
    assert warnings[1].startswith(f"Signalling: GET {server.url}/webrtc/answer failed {polls} time(s) in a row (last: ")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == ["WebRTC connection timeout"]
