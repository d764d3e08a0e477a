import aioice.ice
import pytest

pytest_plugins = ["tavemo_local.pytest_plugin"]


@pytest.fixture(autouse=True)
def _ice_on_loopback(monkeypatch):
    """WebRTC peers in tests gather host candidates on the loopback address only.

    The ICE library leaves 127.0.0.1 out of the machine's addresses; in tests every peer runs on
    this machine, so loopback is the one address they should meet on and nothing goes elsewhere.
    """
    monkeypatch.setattr(aioice.ice, "get_host_addresses", lambda use_ipv4, use_ipv6: ["127.0.0.1"])
