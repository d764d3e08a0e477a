"""A program that ends while a blocking TavemoSession is connected and was never closed: normally,
by an uncaught exception, or by Ctrl-C. Each runs as a child process; none may crash at exit, and
an interrupted one must end within a few seconds."""

import pathlib
import signal
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).parent
CRASH_SIGNALS = {-signal.SIGSEGV, -signal.SIGABRT, -signal.SIGBUS, -signal.SIGILL}


class Child:
    def __init__(self, mode, flight_url=""):
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "exit_child.py"), mode, flight_url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )

    def wait_for_line(self, expected, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if line.strip() == expected:
                return
            if not line and self.proc.poll() is not None:
                break
        self.proc.kill()
        pytest.fail(f"child did not print {expected!r}: {self.proc.stderr.read()[-3000:]}")

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("child did not exit")
        stderr = self.proc.stderr.read()
        assert self.proc.returncode not in CRASH_SIGNALS, stderr[-3000:]
        assert "Fatal Python error" not in stderr and "Segmentation fault" not in stderr, stderr[-3000:]
        return self.proc.returncode, stderr


@pytest.mark.parametrize("mode, returncode", [("end", 0), ("raise", 1), ("dropped", 0)])
def test_no_crash_at_exit_with_an_unclosed_session(mode, returncode):
    """"dropped": the session object is gone while its loop thread still runs the peer; the thread
    must still be stopped before the interpreter finalises."""
    child = Child(mode)
    child.wait_for_line("ready")
    code, stderr = child.finish()
    assert code == returncode, stderr[-3000:]
    if mode == "raise":
        assert "RuntimeError: uncaught at top level" in stderr
    assert "Task was destroyed but it is pending" not in stderr


@pytest.mark.parametrize("mode", ["interrupt", "connecting"])
def test_ctrl_c_ends_the_program_within_seconds(mode):
    """Interrupted while waiting for a command, or while connect waits for the browser's answer."""
    child = Child(mode)
    child.wait_for_line("ready")
    time.sleep(1.0)  # the main thread is waiting on the session's loop thread
    interrupted = time.monotonic()
    child.proc.send_signal(signal.SIGINT)
    code, stderr = child.finish()
    took = time.monotonic() - interrupted
    print(f"exit {took:.2f} s after Ctrl-C ({mode})")
    assert "KeyboardInterrupt" in stderr
    assert "Task was destroyed but it is pending" not in stderr
    assert took < 8
