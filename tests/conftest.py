import aioice.ice
import pytest

pytest_plugins = ["tavemo_local.pytest_plugin"]

# A label longer than 63 characters cannot be encoded as a host name, so looking it up fails at
# once, without asking any resolver.
UNRESOLVABLE = "x" * 64 + ".invalid"


@pytest.fixture(autouse=True)
def loopback_ice(monkeypatch):
    """WebRTC peers in tests meet on the loopback address and reach for no outside server.

    The ICE library leaves 127.0.0.1 out of the machine's addresses; in tests every peer runs on
    this machine, so loopback is the one address they gather. The robot side's STUN and TURN hosts
    are made unresolvable, so that gathering does not wait for servers that cannot be reached.
    """
    monkeypatch.setattr(aioice.ice, "get_host_addresses", lambda use_ipv4, use_ipv6: ["127.0.0.1"])
    try:
        import quorlix.webrtc_streamer as ws
    except ImportError:
        return
    monkeypatch.setattr(ws, "STUN_HOST", UNRESOLVABLE)
    monkeypatch.setattr(ws, "TURN_HOST", UNRESOLVABLE)
