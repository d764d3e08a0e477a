"""Fixtures shared by the serve and webcam tests: the settings pointed at the local backend, a
configuration directory of the test's own, and a browser that signs in through the real callback
server (a test HTTP client follows the front end's redirect, as the operator's browser would)."""

import os
import signal
import threading
import urllib.request
import webbrowser

import pytest

import quorlix.config


@pytest.fixture
def hosted(local_backend, monkeypatch, tmp_path, loopback_ice):
    """The local backend, with every setting the recording loops read pointed at it."""
    monkeypatch.setattr(quorlix.config, "TAVEMO_HTTP_SERVER", local_backend.http_url)
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", local_backend.flight_url)
    monkeypatch.setattr(quorlix.config, "PLESSA_URL", local_backend.http_url)
    monkeypatch.setattr(quorlix.config, "HF_LEROBOT_HOME", str(tmp_path / "lerobot"))
    return local_backend


@pytest.fixture
def signin(monkeypatch):
    """Replaces the web browser: each sign-in page opened is fetched on a thread, following the
    front end's redirect to the local callback server. `signin.opened` lists the pages."""

    class Browser:
        def __init__(self):
            self.opened = []
            self.replies = []
            self._threads = []

        def open(self, url, *args, **kwargs):
            self.opened.append(url)

            def follow():
                with urllib.request.urlopen(url, timeout=10) as reply:
                    self.replies.append(reply.status)

            thread = threading.Thread(target=follow, daemon=True)
            thread.start()
            self._threads.append(thread)
            return True

    browser = Browser()
    monkeypatch.setattr(webbrowser, "open", browser.open)
    yield browser
    for thread in browser._threads:
        thread.join(10)


@pytest.fixture
def operator():
    """`operator(script, run)`: runs `script` (the operator's side) on a thread while `run()` runs
    on the test's main thread, and returns what `run()` returned. A failing script interrupts the
    run (as Ctrl-C would) and its error is raised in the test."""

    def drive(script, run):
        errors = []

        def act():
            try:
                script()
            except BaseException as exc:  # noqa: BLE001 - handed to the test's thread
                errors.append(exc)
                os.kill(os.getpid(), signal.SIGINT)

        thread = threading.Thread(target=act, name="operator", daemon=True)
        thread.start()
        try:
            result = run()
        except KeyboardInterrupt:
            if errors:
                raise errors[0] from None
            raise
        thread.join(30)
        assert not thread.is_alive(), "the operator's script did not finish"
        if errors:
            raise errors[0]
        return result

    return drive
