"""A client or a session dropped without shutdown()/close(), with uploads queued, at any moment
before the interpreter exits: no thread of the package may run Python code while the interpreter
finalises (such a thread is ended in the middle of a C++ frame, which aborts the process), so the
program always exits 0. Each case runs many times in child processes, the drop placed at times
from right before the exit to after the upload spooler has gone quiet."""

import concurrent.futures
import pathlib
import subprocess
import sys
import time

import pytest

from tavemo_local.backend import LocalBackend
from tavemo_local.flight import LocalFlightServer

HERE = pathlib.Path(__file__).parent
RUNS = 50


class SlowFlightServer(LocalFlightServer):
    """Takes a few milliseconds per DoPut, so that uploads are still queued when the object goes."""

    def do_put(self, context, descriptor, reader, writer):
        time.sleep(0.005)
        super().do_put(context, descriptor, reader, writer)


@pytest.fixture(scope="module")
def servers():
    with LocalBackend() as backend:
        flight = SlowFlightServer()
        try:
            yield backend.http_url, flight.url
        finally:
            flight.shutdown()


def run_child(kind, http_url, flight_url, delay):
    proc = subprocess.run([sys.executable, str(HERE / "drop_child.py"), kind, http_url, flight_url, str(delay)],
                          capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("kind", ["client", "session"])
def test_an_object_dropped_before_exit_never_changes_the_exit_status(servers, kind):
    # delays from 0 (the exit right after the drop) to 2.6 s (the spooler has ended by itself)
    delays = [round(2.6 * i / (RUNS - 1), 3) for i in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda d: (d, *run_child(kind, *servers, d)), delays))
    failed = [(d, code, err[-1500:]) for d, code, out, err in results if code != 0 or "done" not in out]
    print(f"{kind}: {RUNS - len(failed)} of {RUNS} runs exited 0")
    assert not failed, failed[:3]
