"""The stand-ins' commands (`python -m servo_sim`, `python -m tavemo_local`) end on a stop signal
whatever their main thread is doing when it lands. Python runs a signal's handler in the main
thread between two of its steps; a handler that takes a lock the main thread holds at that moment
(setting the Event that the main loop waits on) never returns, and the process has to be killed.
On a busy machine that moment came about once in a full test run (a simulated arm left running
after its test). Here it is made certain: every wait of the main thread on an Event receives
SIGTERM while holding the Event's lock.
"""

from __future__ import annotations

import subprocess
import sys

import pytest

# Runs `python -m MODULE ARGS...` with Event.wait patched as above; raise_signal runs the handler
# before it returns, so the handler runs with the lock held.
SIGNAL_UNDER_LOCK = """
import runpy, signal, sys, threading

wait = threading.Event.wait

def wait_hit_by_a_stop_signal(self, timeout=None):
    if threading.current_thread() is threading.main_thread():
        with self._cond:
            signal.raise_signal(signal.SIGTERM)
    return wait(self, timeout)

threading.Event.wait = wait_hit_by_a_stop_signal
module = sys.argv.pop(1)
runpy.run_module(module, run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize(
    "command, last_line",
    [
        (["servo_sim", "--follower", "feetech:2", "--leader", "feetech:2"], "ready"),
        (["tavemo_local", "--http-port", "0", "--flight-port", "0"], "Stopped."),
    ],
    ids=["servo_sim", "tavemo_local"],
)
def test_a_stop_signal_landing_while_the_main_thread_holds_a_lock_ends_the_command(command, last_line):
    try:
        done = subprocess.run([sys.executable, "-c", SIGNAL_UNDER_LOCK, *command], capture_output=True, text=True,
                              timeout=60)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"`python -m {command[0]}` did not end on SIGTERM within 60 s: {exc.stdout!r} {exc.stderr!r}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == last_line, done.stdout
