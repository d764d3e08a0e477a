"""The sign-in callback server is single-threaded: a local client that connects and sends nothing,
or half a request line, must not hold it (and the real callback behind it) for longer than a
short read time-out per connection."""

import io
import socket
import threading
import time
import urllib.parse
import urllib.request
import webbrowser

from rich.console import Console

import quorlix.auth as auth

from .servers import free_port


def test_idle_connections_do_not_hold_the_sign_in(monkeypatch):
    assert 0 < auth.SimpleCallbackHandler.timeout <= 10  # the read time-out of one connection
    monkeypatch.setattr(auth.SimpleCallbackHandler, "timeout", 0.5)  # the same mechanism, quicker
    monkeypatch.setattr(auth, "console", Console(file=io.StringIO(), width=200, color_system=None))
    port = free_port()
    held = []
    results = []

    def browser(url):
        callback = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["redirect_uri"][0]
        silent = socket.create_connection(("127.0.0.1", port))  # connects and sends nothing
        half = socket.create_connection(("127.0.0.1", port))
        half.sendall(b"GET /callb")  # half a request line, never finished
        held.extend([silent, half])
        time.sleep(0.2)  # both are queued before the real callback
        with urllib.request.urlopen(callback + "?username=alice", timeout=10) as reply:
            results.append(reply.status)

    threads = []

    def open_browser(url, *args, **kwargs):
        threads.append(threading.Thread(target=browser, args=(url,), daemon=True))
        threads[0].start()
        return True

    monkeypatch.setattr(webbrowser, "open", open_browser)
    started = time.monotonic()
    try:
        assert auth.authenticate_with_browser(frontend_url="http://front.invalid", callback_port=port) == "alice"
        took = time.monotonic() - started
    finally:
        threads[0].join(10)
        for s in held:
            s.close()
    assert results == [200]
    assert took < 5, took  # two held connections cost about 0.5 s each
