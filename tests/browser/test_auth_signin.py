"""Browser sign-in: the callback server, the confirmation page, the console output and the limit."""

import errno
import http.client
import io
import socket
import threading
import time
import urllib.request
import webbrowser

import pytest
from rich.console import Console

import quorlix.auth as auth


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def expected_page(redirect_url: str) -> str:
    return (
        "\n"
        '                <html><body style="font-family: sans-serif; text-align: center; padding: 50px;">\n'
        "                    <h1>\u2705 Authentication Successful!</h1>\n"
        "                    <p>Redirecting to tavemo...</p>\n"
        f"                    <script>window.location.href = '{redirect_url}';</script>\n"
        "                </body></html>\n"
        "                "
    )


@pytest.fixture
def console(monkeypatch):
    """A wide plain-text console in place of the module's, so the output can be read back."""
    out = io.StringIO()
    monkeypatch.setattr(auth, "console", Console(file=out, width=400, color_system=None))
    return out


@pytest.fixture
def browser(monkeypatch):
    """Replaces webbrowser.open: records the URL and runs `browser.action(url)` on a thread."""

    class FakeBrowser:
        def __init__(self):
            self.opened = []
            self.action = None
            self.results = []
            self.threads = []

        def open(self, url, *args, **kwargs):
            self.opened.append(url)
            if self.action is not None:
                t = threading.Thread(target=lambda: self.results.append(self.action(url)), daemon=True)
                t.start()
                self.threads.append(t)
            return True

        def join(self):
            for t in self.threads:
                t.join(10)

    fake = FakeBrowser()
    monkeypatch.setattr(webbrowser, "open", fake.open)
    yield fake
    fake.join()


def test_sign_in_through_the_front_end(local_backend, browser, console):
    """The browser follows the front end's redirect to the callback and gets the confirmation page."""
    port = free_port()

    def follow(url):
        with urllib.request.urlopen(url, timeout=10) as reply:
            return reply.status, reply.headers["Content-type"], reply.read().decode("utf-8"), reply.url

    browser.action = follow
    name = auth.authenticate_with_browser(frontend_url=local_backend.http_url + "///", callback_port=port)
    browser.join()

    assert name == local_backend.user_name == "operator"
    token_path = auth.SimpleCallbackHandler.callback_path
    assert token_path.startswith("/callback/") and len(token_path) > len("/callback/") + 16
    callback = f"http://127.0.0.1:{port}{token_path}"
    assert browser.opened == [f"{local_backend.http_url}/api/auth/tavemo-login?redirect_uri={callback}"]
    status, ctype, body, final_url = browser.results[0]
    assert (status, ctype) == (200, "text/html; charset=utf-8")
    assert final_url == callback + "?username=operator"
    assert body == expected_page(local_backend.http_url + "/tavemo")
    assert auth.SimpleCallbackHandler.redirect_url == local_backend.http_url + "/tavemo"
    assert auth.SimpleCallbackHandler.received_username == "operator"

    text = console.getvalue()
    assert text.startswith("\n")
    for line in ("Authentication Required", "Opening browser for authentication...",
                 "If browser doesn't open, visit:", browser.opened[0]):
        assert line in text
    assert text.endswith("Authenticated as: operator\n\n")
    # The server is closed: nothing listens on the callback port any more.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=1).close()


def test_callback_answers_until_a_name_arrives(browser, console, capfd):
    """Requests without a usable name are answered 404/400/501 and the wait goes on."""
    port = free_port()

    def request(method, target):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request(method, target)
            reply = conn.getresponse()
            return reply.status, reply.reason, reply.read()
        finally:
            conn.close()

    cases = [
        ("GET", "/favicon.ico", 404),
        ("GET", "/", 404),
        ("GET", "{cb}", 400),
        ("GET", "{cb}?username=", 400),
        ("GET", "{cb}?user=alice", 400),
        ("GET", "{cb}?Username=alice", 400),
        ("POST", "{cb}?username=alice", 501),
        # not this sign-in's callback address: the name is not taken
        ("GET", "/callback?username=mallory", 404),
        ("GET", "/callback/not-the-token?username=mallory", 404),
        ("GET", "{cb}X?username=mallory", 404),
        # "+" and escapes decoded; the first of two values wins
        ("GET", "{cb}?username=%5Bb%5Dann+lee%5B%2Fb%5D%21&username=second", 200),
    ]

    def run(url):
        cb = url.split("redirect_uri=", 1)[1].split(str(port), 1)[1]  # the path given to the front end
        return [request(method, target.format(cb=cb)) for method, target, _ in cases]

    browser.action = run
    name = auth.authenticate_with_browser(frontend_url="http://front.example", callback_port=port)
    browser.join()

    answers = browser.results[0]
    assert [a[0] for a in answers] == [c[2] for c in cases]
    assert answers[2][1] == answers[3][1] == answers[4][1] == "Missing username"
    assert name == "[b]ann lee[/b]!"
    assert answers[-1][2].decode("utf-8") == expected_page("http://front.example/tavemo")
    # Markup in the name is shown literally.
    assert console.getvalue().endswith("Authenticated as: [b]ann lee[/b]!\n\n")
    # No per-request log lines, not even for the error answers.
    assert capfd.readouterr().err == ""


def test_default_front_end_and_port_in_use(browser, console):
    """A taken port fails at once, before any output and before the browser opens."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        auth.SimpleCallbackHandler.received_username = "stale"
        with pytest.raises(OSError) as err:
            auth.authenticate_with_browser(callback_port=port)
    assert err.value.errno == errno.EADDRINUSE
    assert browser.opened == []
    assert console.getvalue() == ""
    assert auth.SimpleCallbackHandler.received_username is None
    assert auth.SimpleCallbackHandler.redirect_url == "http://localhost:8787/tavemo"


class JumpingClock:
    """time.time that reads `start` when first asked after the browser opened and jumps past the
    300 s limit from the next reading on."""

    def __init__(self, browser, jump):
        self.browser, self.jump, self.start = browser, jump, None

    def __call__(self):
        if not self.browser.opened:
            return 1000.0
        if self.start is None:
            self.start = 1000.0
            return self.start
        return self.start + self.jump


def test_time_limit(browser, console, monkeypatch):
    """After 300 s "default" is returned, even when a name arrived in that very pass; the next call
    starts from no name."""
    port = free_port()

    def send_name(url):
        with urllib.request.urlopen(url.split("redirect_uri=", 1)[1] + "?username=late", timeout=10) as r:
            return r.status

    browser.action = send_name
    monkeypatch.setattr(time, "time", JumpingClock(browser, 300.5))
    assert auth.authenticate_with_browser(frontend_url="http://front.example", callback_port=port) == "default"
    browser.join()
    assert browser.results == [200]
    assert auth.SimpleCallbackHandler.received_username == "late"  # kept until the next call
    assert console.getvalue().endswith("Authentication timeout\n")
    assert "Authenticated as" not in console.getvalue()

    # Second call: no callback at all; one pass of about one second, then the limit.
    browser.action = None
    browser.opened.clear()
    monkeypatch.setattr(time, "time", JumpingClock(browser, 301.0))
    started = time.monotonic()
    assert auth.authenticate_with_browser(frontend_url="http://front.example", callback_port=port) == "default"
    assert 0.9 < time.monotonic() - started < 5
    assert auth.SimpleCallbackHandler.received_username is None


def test_interrupt_leaves_without_message(browser, console, monkeypatch):
    """An exception during the wait leaves the call unchanged; no closing message is printed."""
    port = free_port()

    def failing_clock():
        if browser.opened and failing_clock.calls > 0:
            raise KeyboardInterrupt
        if browser.opened:
            failing_clock.calls += 1
        return 5.0

    failing_clock.calls = 0
    monkeypatch.setattr(time, "time", failing_clock)
    with pytest.raises(KeyboardInterrupt):
        auth.authenticate_with_browser(frontend_url="http://front.example", callback_port=port)
    text = console.getvalue()
    assert "Authentication timeout" not in text and "Authenticated as" not in text


def test_handler_class_surface():
    handler = auth.SimpleCallbackHandler
    assert handler.__doc__ == "Handles simple username callback from browser"
    assert handler.log_message.__doc__ == "Suppress HTTP logs"
    assert "do_GET" in vars(handler)
    assert auth.__doc__ == "Simple CLI authentication via browser callback."
    assert auth.authenticate_with_browser.__doc__.startswith(
        "Authenticate by opening browser and receiving username via callback.")
