"""A program run as a child process by test_dropped_at_exit.py: it queues uploads of 40 frames
(enough for the upload spooler to start) on a TavemoGrpcClient, or on a TavemoSession whose loop
thread runs, then drops the object without shutdown()/close(), waits argv[4] seconds and ends.

  argv: client|session  HTTP_URL  FLIGHT_URL  DELAY
"""

import gc
import sys
import time

import numpy as np

import quorlix.config

kind, http_url, flight_url, delay = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
quorlix.config.TAVEMO_GRPC_SERVER = flight_url
CAM = "observation.images.cam_front"
observation = {CAM: np.zeros((24, 32, 3), np.uint8), "state": np.zeros(6, np.float32)}

if kind == "client":
    from quorlix.grpc_client import TavemoGrpcClient

    obj = TavemoGrpcClient(flight_url)
    for i in range(40):
        obj.log_robot_data(0, i, observation, [0.0] * 6)
else:
    from quorlix.session import TavemoSession

    obj = TavemoSession(camera_names=[CAM], server_url=http_url, user_id="drop-user")
    obj.wait_for_command(timeout=0.01)  # starts the session's loop thread
    for i in range(40):
        obj.log_frame(observation, [0.0] * 6)
del obj
gc.collect()
time.sleep(delay)
print("done", flush=True)
