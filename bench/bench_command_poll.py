"""Cost of the control loop's blocking command poll, `TavemoSession.wait_for_command(timeout=0.001)`.

    .venv/bin/python bench/bench_command_poll.py [--polls 3000]

Three cases, each polled at the control rate (120 Hz) with nothing queued, as during a recording:

- idle: a session whose loop thread has nothing else to do (no peer);
- video: a session connected to the test browser peer (in another process, with the local
  backend), streaming three 640x480 video tracks fed at 30 fps from another thread;
- command: as video, with the browser sending a command every 20 polls (the time from the poll's
  start to the command's return).

Printed: the poll's wall time (median, p99, max, in ms) and, for the empty polls, its cost above
the 1 ms the poll waits for a command (the same figures less 1 ms).

Goal: median cost above the wait well under 0.5 ms and p99 under 1 ms with video streaming.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

CAMERAS = [f"observation.images.cam_{name}" for name in ("front", "wrist", "top")]
INTERVAL = 1.0 / 120
POLL = 0.001


def pin_loopback():
    """Both peers meet on 127.0.0.1 and reach for no STUN or TURN server."""
    import aioice.ice

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def peer_main(user: str) -> None:
    """The backend and the browser peer; sends a command on each line read from stdin."""
    pin_loopback()
    from tavemo_local.backend import LocalBackend
    from tavemo_local.browser import ThreadedBrowserPeer

    with LocalBackend() as backend:
        print(json.dumps({"http": backend.http_url}), flush=True)
        browser = ThreadedBrowserPeer(backend.http_url, user).start(60)
        try:
            browser.wait_channel(60)
            for line in sys.stdin:
                if line.strip() == "quit":
                    break
                browser.send({"command": line.strip()})
            frames = [t.frames_received for t in browser.tracks]
            print(json.dumps({"frames": frames}), flush=True)
        finally:
            browser.close()


def stats(durations_s, less=0.0) -> str:
    ms = np.sort(np.asarray(durations_s) * 1e3 - less * 1e3)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return f"median {np.median(ms):6.3f}  p99 {p99:6.3f}  max {ms.max():6.3f}"


def paced_polls(session, count: int, on_poll=None) -> list[float]:
    """`count` polls at the control rate; returns each poll's wall time."""
    clock = time.perf_counter
    out = []
    next_top = clock()
    for i in range(count):
        if on_poll is not None:
            on_poll(i)
        t0 = clock()
        session.wait_for_command(timeout=POLL)
        out.append(clock() - t0)
        next_top += INTERVAL
        while clock() < next_top:
            pass
    return out


def feed_frames(session, stop: threading.Event) -> None:
    rng = np.random.default_rng(1)
    frames = [rng.integers(0, 255, (480, 640, 3), dtype=np.uint8) for _ in range(4)]
    i = 0
    while not stop.wait(1 / 30):
        for key in CAMERAS:
            session.update_frame(key, frames[i % len(frames)])
        i += 1


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--polls", type=int, default=3000)
    args = parser.parse_args()
    pin_loopback()
    from quorlix.session import TavemoSession

    user = "bench-poll"
    peer = subprocess.Popen([sys.executable, __file__, "--peer", user], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        http = json.loads(peer.stdout.readline())["http"]
        print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} cores, {args.polls} polls per case")

        idle = TavemoSession(camera_names=[], server_url=http, user_id="bench-idle")
        try:
            idle.wait_for_command(timeout=POLL)  # starts the loop thread
            durations = paced_polls(idle, args.polls)
        finally:
            idle.close(export=False)
        print(f"idle     poll  {stats(durations)}  | above the wait {stats(durations, POLL)}")

        session = TavemoSession(camera_names=CAMERAS, server_url=http, user_id=user)
        stop = threading.Event()
        feeder = threading.Thread(target=feed_frames, args=(session, stop), daemon=True)
        try:
            assert session.connect(timeout=60) is True
            feeder.start()
            time.sleep(2.0)  # the tracks settle
            durations = paced_polls(session, args.polls)
            print(f"video    poll  {stats(durations)}  | above the wait {stats(durations, POLL)}")

            # A command sent from the browser just before every 20th poll; the polls that return it.
            got = []
            sent = {}

            def send(i):
                if i % 20 == 0:
                    peer.stdin.write("noop\n")
                    peer.stdin.flush()
                    sent[i] = True

            clock = time.perf_counter
            next_top = clock()
            waiting = 0
            for i in range(args.polls):
                send(i)
                waiting += 1 if i in sent else 0
                t0 = clock()
                command = session.wait_for_command(timeout=POLL)
                dt = clock() - t0
                if command is not None:
                    got.append(dt)
                    waiting -= 1
                next_top += INTERVAL
                while clock() < next_top:
                    pass
            print(f"command  poll  {stats(got)}  ({len(got)} commands returned of {len(sent)})")
        finally:
            stop.set()
            feeder.join()
            session.close(export=False)
        peer.stdin.write("quit\n")
        peer.stdin.flush()
        print("browser frames received per track:", json.loads(peer.stdout.readline())["frames"])
    finally:
        try:
            peer.stdin.close()
        except OSError:
            pass
        peer.wait(30)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    else:
        main()
