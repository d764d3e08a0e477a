"""A program run as a child process by test_interrupted_close.py: it queues 60 frames for a slow
Flight server, then shuts the upload client down (or closes the session, whose loop thread runs
the client's shutdown) and is interrupted while that waits.

  argv: client|session|export  FLIGHT_URL  HTTP_URL  int|term

"export" closes a session whose uploads went through and whose export request the backend holds
(the parent makes the backend slow to answer it): the interrupt comes during the export.

With "term" a SIGTERM handler raises a subclass of KeyboardInterrupt in the main thread, as the
recording commands' stop-signal handling does. On the interrupt it prints the delivery figures
and the package's threads still running, then lets the interrupt go on.
"""

import json
import signal
import sys
import threading

import numpy as np

import quorlix.config

kind, flight_url, http_url, how = sys.argv[1:5]
quorlix.config.TAVEMO_GRPC_SERVER = flight_url


class Stopped(KeyboardInterrupt):
    pass


if how == "term":
    def on_term(signum, frame):
        raise Stopped()

    signal.signal(signal.SIGTERM, on_term)

CAM = "observation.images.cam_front"
observation = {CAM: np.zeros((24, 32, 3), np.uint8), "state": np.zeros(6, np.float32)}
if kind == "client":
    from quorlix.grpc_client import TavemoGrpcClient

    obj = client = TavemoGrpcClient(flight_url)
    for i in range(60):
        client.log_robot_data(0, i, observation, [0.0] * 6)
    close = client.shutdown
else:
    from quorlix.session import TavemoSession

    obj = TavemoSession(camera_names=[CAM], server_url=http_url, user_id="int-user")
    for i in range(60 if kind == "session" else 3):
        obj.log_frame(observation, [0.0] * 6)
    close = lambda: obj.close(export=True)  # noqa: E731
print("closing", flush=True)
try:
    close()
except KeyboardInterrupt as e:
    print("interrupted", type(e).__name__, flush=True)
    print("counts", json.dumps(obj.delivery_counts()), flush=True)
    busy = [t.name for t in threading.enumerate()
            if t is not threading.main_thread() and t.is_alive() and not t.daemon]
    print("threads", json.dumps(busy), flush=True)
    if kind != "client":
        print("export", json.dumps(obj._export_failure), flush=True)
    raise
print("not interrupted", flush=True)
