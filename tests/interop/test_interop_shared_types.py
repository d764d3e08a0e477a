"""One copy of the interop types in the process: every module's signed functions share one type and
every C++ coroutine has one type, made when quorlix._interop is imported (not lazily by the first
user, which two threads could reach at once)."""

import importlib
import inspect
import pkgutil
import subprocess
import sys
import textwrap

import pytest

import quorlix
import quorlix._interop as shared

import interop_testmod as tm


def signed_functions():
    """Every signed function of every quorlix module: module level, methods and property getters."""
    for info in pkgutil.iter_modules(quorlix.__path__, "quorlix."):
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if inspect.isclass(value) and value.__module__ == module.__name__:
                for member in vars(value).values():
                    if isinstance(member, property):
                        member = member.fget
                    elif isinstance(member, staticmethod):
                        member = member.__func__
                    yield module.__name__, member
            else:
                yield module.__name__, value


def test_signed_functions_of_all_modules_share_one_type():
    found = {}
    for module, value in signed_functions():
        t = type(value)
        if t.__name__ == "function" and t.__module__ == "quorlix":
            found.setdefault(t, set()).add(module)
    assert list(found) == [shared.function], found
    assert len(found[shared.function]) > 5  # the modules that define signed functions
    assert type(tm.describe) is shared.function


def test_coroutines_of_all_modules_share_one_type():
    from quorlix.session import TavemoSession
    from quorlix.webrtc_streamer import WebRTCStreamer

    session = TavemoSession([], server_url="http://127.0.0.1:9", user_id="u")
    streamer = WebRTCStreamer("http://127.0.0.1:9", user_id="u")
    coros = [session._close_async(export=False), streamer.close(), tm.add_after(1, 2)]
    try:
        assert {type(c) for c in coros} == {shared.coroutine}
    finally:
        for c in coros:
            c.close()


# Eight threads make the first C++ coroutine of a freshly imported module at the same moment, with
# the interpreter switching threads as often as it can. (With the type made lazily by the first
# user under a function-local static, a third of such runs hung for good.)
FIRST_COROUTINES = textwrap.dedent(
    """
    import sys, threading
    sys.setswitchinterval(1e-6)
    import interop_testmod as tm
    start = threading.Barrier(8)
    def make():
        start.wait()
        tm.add_after(1, 2).close()
    threads = [threading.Thread(target=make, daemon=True) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    sys.exit(1 if any(t.is_alive() for t in threads) else 0)
    """
)


def test_first_coroutines_made_by_several_threads_at_once_do_not_deadlock():
    for _ in range(20):
        try:
            proc = subprocess.run([sys.executable, "-c", FIRST_COROUTINES], timeout=30, capture_output=True, text=True)
        except subprocess.TimeoutExpired:
            pytest.fail("the threads making the first coroutines hung")
        assert proc.returncode == 0, proc.stderr
