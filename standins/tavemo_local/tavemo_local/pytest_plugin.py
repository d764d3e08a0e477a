"""pytest fixtures of the local backend.

`local_backend`: a running `LocalBackend` on free loopback ports, stopped after the test.
`browser_peer`: a factory of `ThreadedBrowserPeer`s for the test's backend; each call
    `browser_peer("alice")` returns a started peer (waiting for that user's offer in the
    background); all of them are closed after the test.
"""

from __future__ import annotations

from typing import Iterator

import pytest

from .backend import LocalBackend
from .browser import ThreadedBrowserPeer


@pytest.fixture
def local_backend() -> Iterator[LocalBackend]:
    with LocalBackend() as backend:
        yield backend


@pytest.fixture
def browser_peer(local_backend: LocalBackend):
    peers: list[ThreadedBrowserPeer] = []

    def make(user_id: str, *, timeout: float = 20.0, **options) -> ThreadedBrowserPeer:
        peer = ThreadedBrowserPeer(local_backend.http_url, user_id, **options)
        peers.append(peer)
        return peer.start(timeout)

    yield make
    for peer in peers:
        peer.close()
