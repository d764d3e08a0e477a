"""A close (or an upload client's shutdown) waiting on uploads to a slow Flight server says so in
one line; a second interrupt (Ctrl-C, or a stop signal whose handler raises a KeyboardInterrupt)
abandons the wait within about a second: what is abandoned is counted as not delivered, the
client's threads are stopped, and the interrupt reaches the caller."""

import json
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from tavemo_local.backend import LocalBackend

HERE = pathlib.Path(__file__).parent


@pytest.fixture(scope="module")
def slow_backend():
    with LocalBackend() as backend:
        backend.flight.put_delay = 0.3  # 60 frames: 36 s of uploads
        yield backend


@pytest.mark.parametrize("kind", ["client", "session"])
@pytest.mark.parametrize("how", ["int", "term"])
def test_a_second_interrupt_abandons_the_wait_on_uploads(slow_backend, kind, how):
    backend = slow_backend
    before = len(backend.batches())
    child = subprocess.Popen([sys.executable, str(HERE / "interrupt_child.py"), kind, backend.flight_url,
                              backend.http_url, how], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        while True:
            line = child.stdout.readline()
            assert line, (lines, child.stderr.read()[-3000:])
            lines.append(line.rstrip("\n"))
            if line.startswith("[gRPC Client] Waiting "):
                break
        waiting = lines[-1]
        assert waiting.startswith("[gRPC Client] Waiting up to 10 s for "), waiting
        assert waiting.endswith(" frame(s) still being uploaded (another Ctrl-C abandons the wait)")
        sent = time.monotonic()
        child.send_signal(signal.SIGINT if how == "int" else signal.SIGTERM)
        out, err = child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        child.kill()
    out = out.splitlines()
    print(f"{kind}/{how}: ended {took:.2f} s after the signal")
    assert took < 1.0 + 1.0, (took, out, err[-2000:])  # within 1 s, with a margin for a busy machine
    # the interrupt reached the program's top level (KeyboardInterrupt itself ends Python by
    # SIGINT; a subclass as any uncaught exception)
    assert child.returncode == (1 if how == "term" else -signal.SIGINT), (child.returncode, err[-2000:])
    assert ("Stopped" if how == "term" else "KeyboardInterrupt") in err
    assert out[-4 if kind == "session" else -3] == ("interrupted " + ("Stopped" if how == "term" else "KeyboardInterrupt"))
    counts = json.loads(next(line for line in out if line.startswith("counts ")).split(" ", 1)[1])
    shutdown = [line for line in out if line.startswith("[gRPC Client] Shutdown: ")]
    assert len(shutdown) == 1 and shutdown[0].endswith(" batches not delivered"), out
    not_delivered_batches = int(shutdown[0].split()[3])
    # every frame is accounted for, and what the server lacks is what was counted as not delivered
    stored = backend.batches()[before:]
    frames_stored = len({b.frame_idx for b in stored if b.batch_type == "data"} &
                        {b.frame_idx for b in stored if b.batch_type == "images"})
    assert counts["frames"] == 60 and counts["pending"] == 0
    assert counts["delivered"] == frames_stored and counts["not_delivered"] == 60 - frames_stored > 0
    assert not_delivered_batches == 120 - len(stored)
    # the client's worker threads are stopped before the interrupt goes on
    threads = json.loads(next(line for line in out if line.startswith("threads ")).split(" ", 1)[1])
    assert threads == [], threads
    if kind == "session":
        assert json.loads(out[-1].split(" ", 1)[1]) == "the export was skipped: the close was interrupted"
    assert "batches dropped while the Flight server" not in err


def test_a_second_interrupt_cuts_an_export_in_flight(local_backend):
    backend = local_backend
    backend.set_override("POST /sessions/end", json={"ok": True}, delay=20.0)
    child = subprocess.Popen([sys.executable, str(HERE / "interrupt_child.py"), "export", backend.flight_url,
                              backend.http_url, "int"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "closing\n"
        backend.wait_for_request("/sessions/end", timeout=20)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        child.kill()
    print(f"export: ended {took:.2f} s after the signal")
    assert took < 1.0 + 1.0, (took, out, err[-2000:])
    assert child.returncode == -signal.SIGINT, err[-2000:]
    assert "Failed to export dataset: cut off, the close was interrupted" in err
    assert json.loads(out.splitlines()[-1].split(" ", 1)[1]) == "the export was cut off: the close was interrupted"
