"""Fixtures of the session tests: `backend`, the local backend that a session's upload client
reaches, and `connected`, a blocking session of the user `slow_link.USER` connected to a test
browser peer (tests/session/slow_link.py holds what the tests of the episode end and reset waits
share)."""

import pytest

import quorlix.config


@pytest.fixture
def backend(local_backend, monkeypatch, loopback_ice):
    # The upload client takes its Flight location from the settings when it is created.
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", local_backend.flight_url)
    return local_backend


@pytest.fixture
def connected(backend, browser_peer):
    """A blocking session connected to a browser peer, closed after the test: (session, browser)."""
    from quorlix.session import TavemoSession

    from tests.session.slow_link import CAM, USER

    browser = browser_peer(USER)
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id=USER, repo_id="slow")
    assert session.connect(timeout=20) is True
    yield session, browser
    backend.flight.put_delay = 0.0
    session.close(export=False)
