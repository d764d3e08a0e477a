"""A POST bounded as a whole: a reply within the limit comes back; a reply trickled one byte at a
time (each read within the library's per-read time-out) is cut off at the limit."""

import http.server
import json
import threading
import time

import requests

import interop_testmod as tm


class Echo(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        data = json.dumps({"got": json.loads(body)}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def test_a_reply_within_the_limit_is_returned():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        reply, expired = tm.bounded_post(f"http://127.0.0.1:{server.server_port}/x", {"a": 1}, 5)
        assert reply == {"got": {"a": 1}} and expired is False
    finally:
        server.shutdown()


def test_a_trickled_reply_is_cut_off_at_the_limit(trickling_http_server):
    server = trickling_http_server(0.2)
    started = time.monotonic()
    error, expired = tm.bounded_post(server.url, {"a": 1}, 1.0)
    assert time.monotonic() - started < 1.0 + 0.5
    assert expired is True and isinstance(error, requests.RequestException)


def test_a_reply_read_before_the_limit_is_never_reported_expired():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        # the timer fires after the reply was read and before the request is finished
        reply, expired = tm.bounded_post_then(f"http://127.0.0.1:{server.server_port}/x", {"a": 2}, 0.1, 0.4)
        assert reply == {"got": {"a": 2}} and expired is False
    finally:
        server.shutdown()
