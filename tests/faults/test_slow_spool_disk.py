"""The spool on a slow disk: every write to the spool file takes 300 ms more (a preloaded shim
delays pwrite on it). Uploads released from the file while the spooler writes another must not
make the other Python threads wait for that write (the file's lock once was held across the whole
write while a worker took it with the GIL held), so a thread ticking every 10 ms never stalls for
the length of a write."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from tavemo_local.flight import LocalFlightServer

HERE = pathlib.Path(__file__).parent

CHILD = textwrap.dedent("""
    import json, os, sys, threading, time
    import numpy as np
    import quorlix.grpc_client as grpc_client
    grpc_client._SPOOL_MEMORY_BUDGET = 0  # everything queued beyond the uploads in flight is spooled
    client = grpc_client.TavemoGrpcClient(sys.argv[1])
    gaps, stop, spool = [], threading.Event(), []

    def spool_size():
        for fd in os.listdir("/proc/self/fd"):
            try:
                if "quorlix-upload-spool" in os.readlink(f"/proc/self/fd/{fd}"):
                    return os.fstat(int(fd)).st_size
            except OSError:
                pass
        return 0

    def tick():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.01)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now
            if len(gaps) % 10 == 0:
                spool.append(spool_size())

    ticker = threading.Thread(target=tick)
    ticker.start()
    cams = [f"observation.images.cam_{k}" for k in range(2)]
    for i in range(40):
        client.log_robot_data(0, i, {**{c: np.full((240, 320, 3), i, np.uint8) for c in cams},
                                     "state": np.zeros(6, np.float32)}, [0.5])
        time.sleep(0.01)
    deadline = time.monotonic() + 60
    while client.delivery_counts()["pending"] and time.monotonic() < deadline:
        time.sleep(0.05)
    stop.set()
    ticker.join()
    client.shutdown()
    print(json.dumps({"max_gap": max(gaps), "counts": client.delivery_counts(), "spooled": max(spool)}), flush=True)
""")


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler for the shim")
def test_a_slow_spool_disk_never_holds_the_other_threads(tmp_path):
    shim = tmp_path / "shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(shim), str(HERE / "slow_spool_shim.c"), "-ldl"],
                   check=True)
    server = LocalFlightServer()
    server.put_delay = 0.05  # 80 uploads: 4 s, while the spooler writes (0.3 s each) and the workers read
    try:
        env = {**os.environ, "SLOW_SPOOL_MS": "300",
               "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))}
        proc = subprocess.run([sys.executable, "-c", CHILD, server.url], capture_output=True, text=True,
                              timeout=120, env=env)
    finally:
        server.shutdown()
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.splitlines()[-1])
    print(f"longest gap of a 10 ms ticker: {result['max_gap'] * 1e3:.0f} ms")
    assert result["counts"] == {"frames": 40, "delivered": 40, "not_delivered": 0, "pending": 0}
    assert result["spooled"] > 0  # uploads did go through the spool file
    # a stall behind a write would last about its 300 ms; a busy machine delays the ticker far less
    assert result["max_gap"] < 0.2, result
