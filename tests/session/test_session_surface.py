"""What a Python user sees of the session and the package: help(), properties, argument
conversion, time-outs with Python's arithmetic, errors passed on unchanged, the package surface."""

import asyncio
import inspect
import pydoc
import subprocess
import sys
import time

import pytest

import quorlix.config
import quorlix.webrtc_streamer as ws
from quorlix.session import TavemoSession
from quorlix.webrtc_streamer import WebRTCStreamer

CAM = "observation.images.cam_front"
PROPERTIES = {
    TavemoSession: {"user_id": "str", "is_connected": "bool", "dataset_name": "str | None",
                    "repo_id": "str | None", "episode_index": "int", "episode_frame_count": "int",
                    "total_frame_count": "int"},
    WebRTCStreamer: {"is_connected": "bool", "dataset_name": "Optional[str]", "repo_id": "Optional[str]",
                     "selected_cameras": "List[str]"},
}


@pytest.fixture
def backend(local_backend, monkeypatch, loopback_ice):
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", local_backend.flight_url)
    return local_backend


@pytest.mark.parametrize("cls", list(PROPERTIES), ids=lambda c: c.__name__)
def test_properties_read_like_python_properties(cls):
    for name, annotation in PROPERTIES[cls].items():
        prop = inspect.getattr_static(cls, name)
        assert isinstance(prop, property) and prop.fset is None
        assert (prop.fget.__name__, prop.fget.__qualname__) == (name, f"{cls.__name__}.{name}")
        assert str(inspect.signature(prop.fget)) == f"(self) -> {annotation}"
        assert prop.__doc__ and prop.__doc__ == prop.fget.__doc__


def test_help_reads_like_a_python_class():
    text = pydoc.render_doc(TavemoSession, renderer=pydoc.plaintext)
    assert "class TavemoSession(builtins.object)" in text
    assert "Unified session manager for WebRTC streaming and gRPC recording." in text
    assert "connect(self, timeout: float = 15.0, blocking: bool = True) -> Any" in text
    assert "end_episode(self) -> bool\n |      End the current episode and prepare for the next one." in text
    assert "send_status(self, status: str, data: dict[str, typing.Any] | None = None) -> None" in text
    assert "episode_frame_count\n |      Number of frames in current episode." in text
    for noise in ("pybind11", "cpp_function", "___init__", "(*args, **kwargs)"):
        assert noise not in text
    # Members stay in the order of the class body.
    members = [name for name in vars(TavemoSession) if not name.startswith("__") or name == "__init__"]
    assert members[:3] == ["__init__", "_ensure_loop", "_run_async"]
    assert members[-8:] == ["user_id", "is_connected", "dataset_name", "repo_id", "episode_index",
                            "episode_frame_count", "total_frame_count", "get_camera_selection"]


def test_coroutines_are_named_after_their_functions(backend):
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="u")
    try:
        for coro, name in [(session.connect(blocking=False), "TavemoSession._connect_async"),
                           (session.wait_for_command(timeout=0, blocking=0), "TavemoSession._wait_for_command_async"),
                           (session._streamer.close(), "WebRTCStreamer.close")]:
            assert asyncio.iscoroutine(coro) and coro.__qualname__ == name
            coro.close()
    finally:
        session.close(export=False)


def test_arguments_convert_as_python_would(backend):
    """An int where a float is expected, any object with a truth value where a bool is."""
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="u")
    try:
        assert session.wait_for_command(1, True) is None  # an int time-out, blocking by position
        assert session.wait_for_command(timeout=0, blocking=[1]) is None  # a non-empty list is true
        coro = session.wait_for_command(timeout=0.01, blocking=())  # an empty tuple is false
        assert asyncio.iscoroutine(coro)
        coro.close()
        with pytest.raises(TypeError, match=r"wait_for_command\(\) got an unexpected keyword argument 'tmo'"):
            session.wait_for_command(tmo=1)
    finally:
        session.close(export=False)


@pytest.mark.parametrize("timeout", [float("inf"), 1e300])
@pytest.mark.parametrize("blocking", [True, False])
def test_huge_and_infinite_time_outs_wait_as_long_as_needed(backend, browser_peer, timeout, blocking):
    browser_peer("patient")
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="patient")

    async def coroutine_form():
        try:
            assert await session.connect(timeout=timeout, blocking=False) is True
            return True
        finally:
            await session.close(export=False, blocking=False)

    if blocking:
        try:
            assert session.connect(timeout=timeout) is True
        finally:
            session.close(export=False)
    else:
        assert asyncio.run(coroutine_form()) is True


@pytest.mark.parametrize("blocking", [True, False])
def test_the_offers_own_time_out_reaches_the_caller(backend, blocking):
    """connect bounds only the wait for the browser's answer: the offer's 5 s HTTP time-out is the
    streamer's error and passes through unchanged, long before the connect time-out."""
    backend.set_override("POST /webrtc/offer", delay=8.0)
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="late")

    async def coroutine_form():
        try:
            await session.connect(timeout=30, blocking=False)
        finally:
            await session.close(export=False, blocking=False)

    started = time.monotonic()
    with pytest.raises(TimeoutError):
        if blocking:
            try:
                session.connect(timeout=30)
            finally:
                session.close(export=False)
        else:
            asyncio.run(coroutine_form())
    assert 4.5 < time.monotonic() - started < 10
    assert backend.requests("/webrtc/answer") == []


def test_no_server_url_raises_a_bare_assertion_error(monkeypatch):
    monkeypatch.setattr(quorlix.config, "TAVEMO_HTTP_SERVER", None)
    with pytest.raises(AssertionError) as raised:
        TavemoSession(camera_names=[CAM], user_id="u")
    assert raised.value.args == ()


def test_streamer_uses_its_module_globals_at_call_time(monkeypatch):
    made = []

    class Recording(ws.RTCPeerConnection):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(ws, "RTCPeerConnection", Recording)

    async def body():
        streamer = WebRTCStreamer("http://x", user_id="u")
        await streamer.create_peer_connection([CAM])
        assert isinstance(streamer.peer_connection, Recording)
        await streamer.close()

    asyncio.run(body())
    assert list(made[0]) == ["configuration"]


def test_package_surface_in_a_fresh_interpreter():
    code = (
        "import sys, aioice.ice\n"
        "import quorlix.config\n"  # importing a submodule runs the package initialisation first
        "print(sorted(m for m in ('quorlix.session', 'quorlix.grpc_client', 'quorlix.webrtc_streamer',"
        " 'quorlix.auth') if m in sys.modules))\n"
        "print(aioice.ice.CONSENT_FAILURES, aioice.ice.CONSENT_INTERVAL)\n"
        "import quorlix\n"
        "print(quorlix.__all__)\n"
        "ns = {}\n"
        "exec('from quorlix import *', ns)\n"
        "print(sorted(k for k in ns if k != '__builtins__'))\n"
        "print(quorlix.config is quorlix.config.__class__ and 0 or quorlix.config.__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    lines = out.stdout.splitlines()
    assert lines[0] == "['quorlix.auth', 'quorlix.grpc_client', 'quorlix.session', 'quorlix.webrtc_streamer']"
    assert lines[1] == "3 2"
    assert lines[2] == "['config', 'TavemoSession', 'TavemoGrpcClient', 'WebRTCStreamer', 'authenticate_with_browser']"
    assert lines[3] == "['TavemoGrpcClient', 'TavemoSession', 'WebRTCStreamer', 'authenticate_with_browser', 'config']"
    assert lines[4] == "quorlix.config"
