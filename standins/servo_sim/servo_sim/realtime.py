"""Scheduling of the threads that play hardware: they answer within microseconds, and the program
that talks to them gives up after a few milliseconds, so a busy machine must not keep them off the
processor.

`raise_this_thread()` puts the calling thread at real-time priority where the process may grant
it (as root, with CAP_SYS_NICE, or within the user's RLIMIT_RTPRIO), else at a raised nice level
where that is allowed, else leaves it as it is. Only the calling thread changes: the rest of the
process (a test, say) keeps its priority. With SERVO_SIM_NORMAL_PRIORITY=1 in the environment the
threads stay at normal priority, as a real USB adapter's tty worker does: a benchmark then sees a
controller that starves the thread producing its replies.
"""

from __future__ import annotations

import os
import threading

# SCHED_FIFO priority of a simulated device's thread: above a controller's loop at real-time
# priority (quorlix's control loop runs at 10), which waits on the device's answer and must not
# starve it; below the kernel's interrupt threads on a real-time kernel (50).
PRIORITY = 20
# The nice level where real-time scheduling is refused.
NICE = -10


def raise_this_thread() -> str:
    """Raises the calling thread's scheduling as far as allowed; says what it got ("SCHED_FIFO 20",
    "nice -10" or "unchanged")."""
    if os.environ.get("SERVO_SIM_NORMAL_PRIORITY") == "1":
        return "unchanged"
    tid = threading.get_native_id()
    for priority in _priorities():
        try:
            # SCHED_RESET_ON_FORK: a process started from this thread runs at normal priority.
            os.sched_setscheduler(tid, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(priority))
            return f"SCHED_FIFO {priority}"
        except (AttributeError, OSError):
            continue
    try:
        os.setpriority(os.PRIO_PROCESS, tid, NICE)
        return f"nice {NICE}"
    except (AttributeError, OSError):
        return "unchanged"


def _priorities() -> list[int]:
    """The priority to ask for, then the highest that the user's real-time limit grants when it is
    lower (a limit is honoured for the thread's own user without CAP_SYS_NICE)."""
    try:
        import resource

        limit, _ = resource.getrlimit(resource.RLIMIT_RTPRIO)
    except (ImportError, AttributeError, OSError, ValueError):
        return [PRIORITY]
    if limit != resource.RLIM_INFINITY and 0 < limit < PRIORITY:
        return [PRIORITY, int(limit)]
    return [PRIORITY]
