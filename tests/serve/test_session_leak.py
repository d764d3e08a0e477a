"""A closed session leaves nothing behind: serve mode runs one recording session after another in
one process, so threads, descriptors and memory must come back to the first session's level.

The sessions run in a child process (whose threads, descriptors and memory are the ones measured);
the local backend and the browser peers run here."""

import json
import os
import subprocess
import sys
import textwrap

UNRESOLVABLE = "x" * 64 + ".invalid"  # a host name that fails to resolve at once

SESSIONS = int(os.environ.get("LEAK_SESSIONS", "10"))

CHILD = textwrap.dedent('''
    import gc, json, os, sys, threading, time, weakref
    import aioice.ice
    import numpy as np
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    import quorlix.config, quorlix.webrtc_streamer as ws
    ws.STUN_HOST = ws.TURN_HOST = os.environ["UNRESOLVABLE"]
    quorlix.config.TAVEMO_GRPC_SERVER = os.environ["FLIGHT_URL"]
    from quorlix.session import TavemoSession

    CAMS = ["observation.images.cam_front", "observation.images.cam_wrist"]

    def figures():
        gc.collect()
        with open("/proc/self/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        tasks = os.listdir("/proc/self/task")
        names = []
        for t in tasks:
            try:
                with open(f"/proc/self/task/{t}/comm") as f:
                    names.append(f.read().strip())
            except FileNotFoundError:  # a thread that has just ended
                pass
        names.sort()
        return {"threads": len(tasks), "fds": len(os.listdir("/proc/self/fd")), "rss_kib": rss,
                "names": names if os.environ.get("LEAK_NAMES") else None,
                "fd_targets": sorted(os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
                                     if os.path.exists(f"/proc/self/fd/{fd}")) if os.environ.get("LEAK_NAMES") else None}

    print(json.dumps(figures()), flush=True)

    for n, user in enumerate(sys.argv[1:]):
        session = TavemoSession(camera_names=CAMS, repo_id="r", robot_type="t", fps=30,
                                server_url=os.environ["HTTP_URL"], user_id=user)
        try:
            assert session.connect(timeout=20) is True
            session.send_status("recording", {"episode": 1})
            rng = np.random.default_rng(n)
            start = time.monotonic()
            for i in range(30):
                images = {c: rng.integers(0, 255, (240, 320, 3), dtype=np.uint8) for c in CAMS}
                for c, img in images.items():
                    session.update_frame(c, img)
                session.log_frame({**images, "state": np.zeros(6, np.float32),
                                   "timestamp": time.monotonic() - start}, [0.0] * 6, episode_end=i == 29)
                session.wait_for_command(timeout=1 / 30)  # the control loop's command poll
            assert session.end_episode() is True
        finally:
            session.close(export=False)
        del session
        time.sleep(1.0)
        if os.environ.get("LEAK_NAMES"):
            gc.collect()
            print("collected", sys.getallocatedblocks(), len(gc.get_objects()), file=sys.stderr)
        print(json.dumps(figures()), flush=True)
''')


def run_sessions(backend, browser_peer, users):
    peers = [browser_peer(user, timeout=120) for user in users]
    # The child's memory is measured with allocators that hand freed memory back promptly: Arrow's
    # buffers from the system allocator, whose arenas are two. With Arrow's own pool and an arena
    # per thread, the level after a session wandered by up to 25 MiB on a busy machine with nothing
    # kept (the pools return free memory on their own schedule), nearly as much as the kept memory
    # that the check is there to find; with these it stays within about 9 MiB.
    env = dict(os.environ, LEAK_NAMES="1", HTTP_URL=backend.http_url, FLIGHT_URL=backend.flight_url,
               UNRESOLVABLE=UNRESOLVABLE, ARROW_DEFAULT_MEMORY_POOL="system", MALLOC_ARENA_MAX="2")
    child = subprocess.run([sys.executable, "-c", CHILD, *users], env=env, capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    print("\n".join(l for l in child.stderr.splitlines() if l.startswith("collected")))
    for peer in peers:
        peer.close()
    return [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]


def test_sessions_in_a_row_leave_nothing_behind(local_backend, browser_peer):
    before, *figures = run_sessions(local_backend, browser_peer, [f"leak-{n}" for n in range(SESSIONS)])
    for f in [before, *figures]:
        print({k: v for k, v in f.items() if k not in ("names", "fd_targets")})
    assert len(figures) == SESSIONS
    first = figures[0]
    # Threads and descriptors come back to the first session's level (a session used to leave
    # its loop's executor threads, the video encoders' threads and the loop's descriptors).
    assert all(f["threads"] <= first["threads"] + 2 for f in figures), figures
    assert all(f["fds"] <= first["fds"] + 2 for f in figures), figures
    # Memory: the allocators keep some of a session's memory for the next, so the level settles
    # over the first sessions (+20 to 35 MiB in all); once settled it wanders by up to about 9 MiB
    # on a busy machine, while sessions that kept their memory added 40 MiB and more over the last
    # five.
    settled = figures[len(figures) // 2:]
    assert max(f["rss_kib"] for f in settled) - settled[0]["rss_kib"] <= 20 * 1024, figures
