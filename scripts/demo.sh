#!/usr/bin/env bash
# The main command: sets up, starts the local backend with its operator page, simulated arms on
# pseudo-terminals with a synthetic camera, and `quorlix capture` against them.
#
#   ./scripts/demo.sh                 a person works the operator page (the default with a display)
#   ./scripts/demo.sh --headless      a headless Chromium records one short episode by itself, then
#                                     the dataset's place and summary are printed (the default
#                                     without a display)
#   ./scripts/demo.sh --no-headless   wait for a person even without a display (for example one
#                                     who forwards the ports over ssh)
#   ./scripts/demo.sh --seconds N     length of the headless episode (default 3)
#   ./scripts/demo.sh --backend-only  only the local backend (HTTP API and Arrow Flight)
#
# Ports: HTTP_PORT (default 8080) and FLIGHT_PORT (default 50051); the sign-in callback of
# `quorlix capture` uses 8765. Files go to DEMO_DIR (default build/demo): datasets in
# DEMO_DIR/data, logs in DEMO_DIR/logs. Every process started here ends with this script, on
# Ctrl-C too. As root, the headless run happens in a network namespace that has only loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

MODE=auto
EPISODE_SECONDS=3
BACKEND_ONLY=0
while [ $# -gt 0 ]; do
  case $1 in
    --headless) MODE=headless ;;
    --no-headless) MODE=person ;;
    --seconds) EPISODE_SECONDS=${2:?--seconds needs a number}; shift ;;
    --seconds=*) EPISODE_SECONDS=${1#*=} ;;
    --backend-only) BACKEND_ONLY=1 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "error: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$MODE" = auto ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then MODE=person; else MODE=headless; fi
fi
HTTP_PORT=${HTTP_PORT:-8080}
FLIGHT_PORT=${FLIGHT_PORT:-50051}
DEMO_DIR=${DEMO_DIR:-$ROOT/build/demo}
PY=$ROOT/.venv/bin/python

# A set-up that fails ends the demo there, with the set-up's error and its status: nothing runs on
# an environment that was not (re)built.
if [ -z "${QUORLIX_DEMO_READY:-}" ]; then
  status=0
  ./scripts/setup.sh || status=$?
  if [ "$status" -ne 0 ]; then
    echo "error: the set-up failed (scripts/setup.sh: status $status); nothing was started" >&2
    exit "$status"
  fi
fi

if [ "$BACKEND_ONLY" = 1 ]; then
  mkdir -p "$DEMO_DIR/data"
  exec "$PY" -m tavemo_local --http-port "$HTTP_PORT" --flight-port "$FLIGHT_PORT" --data-dir "$DEMO_DIR/data"
fi

# The headless run needs no network: as root it runs where only loopback exists.
if [ "$MODE" = headless ] && [ -z "${QUORLIX_DEMO_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] \
   && unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  export QUORLIX_DEMO_READY=1 QUORLIX_DEMO_NETNS=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" --headless --seconds "$EPISODE_SECONDS"
fi

LOGS=$DEMO_DIR/logs
DATA=$DEMO_DIR/data
RUN=$DEMO_DIR/run
mkdir -p "$LOGS" "$DATA"
rm -rf "$RUN"
mkdir -p "$RUN"

# -- processes: each is remembered by its id and ended by it ---------------------------------
PIDS=()
cleanup() { # [seconds to let them end by themselves first]
  trap - EXIT INT TERM
  local pid i n alive
  # After a Ctrl-C in the terminal every process here has had its interrupt already: they end
  # by themselves first; whatever is left gets one, and a kill after 10 s.
  for ((n = 0; n < ${1:-0} * 10; n++)); do
    alive=0
    for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill -0 "$pid" 2>/dev/null && kill -INT "$pid" 2>/dev/null || true
  done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'echo; echo "==> interrupted; stopping"; cleanup 5; exit 130' INT
trap 'cleanup; exit 143' TERM

wait_for_line() { # file, pattern, seconds, pid that must stay alive
  local file=$1 pattern=$2 seconds=$3 pid=$4 n
  for ((n = 0; n < seconds * 10; n++)); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}
fail() { # message, log file
  echo "error: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 30 "$2" >&2
  exit 1
}

# -- local backend ---------------------------------------------------------------------------
echo "==> starting the local backend (HTTP $HTTP_PORT, Flight $FLIGHT_PORT, datasets in $DATA)"
"$PY" -u -m tavemo_local --http-port "$HTTP_PORT" --flight-port "$FLIGHT_PORT" --data-dir "$DATA" \
  > "$LOGS/backend.log" 2>&1 &
PIDS+=($!)
wait_for_line "$LOGS/backend.log" "^Serving" 30 "${PIDS[-1]}" || fail "the local backend did not start" "$LOGS/backend.log"
BACKEND=http://127.0.0.1:$HTTP_PORT

# -- simulated arms and camera ---------------------------------------------------------------
echo "==> starting simulated arms and a synthetic camera"
"$PY" -u -m servo_sim --follower feetech:6 --leader feetech:6 --camera "$RUN/camera.avi" \
  > "$LOGS/sim.log" 2>&1 &
PIDS+=($!)
wait_for_line "$LOGS/sim.log" "^ready" 60 "${PIDS[-1]}" || fail "the simulator did not start" "$LOGS/sim.log"
FOLLOWER=$(sed -n 's/^follower //p' "$LOGS/sim.log")
LEADER=$(sed -n 's/^leader //p' "$LOGS/sim.log")
CAMERA=$(sed -n 's/^camera //p' "$LOGS/sim.log")
echo "    follower $FOLLOWER, leader $LEADER, camera $CAMERA"

# The saved setup of `quorlix capture`: the arms by the serial numbers of their (simulated) USB
# adapters, the camera by its video file; no question is asked.
export HF_HOME=$RUN/hf HF_LEROBOT_HOME=$RUN/hf/lerobot HF_LEROBOT_CALIBRATION=$RUN/hf/calibration
"$PY" - "$HF_LEROBOT_HOME/quorlix/setup.json" "$FOLLOWER" "$LEADER" "$CAMERA" <<'EOF'
import json, os, sys
path, follower, leader, camera = sys.argv[1:]
os.makedirs(os.path.dirname(path), exist_ok=True)
arm = lambda id_, serial, port: {"id": id_, "serial_number": serial, "last_port": port,
                                 "motor_type": "feetech", "motor_count": 6}
setup = {
    "robot_type": "so101_follower",
    "teleop_type": "so101_leader",
    "leader": arm("demo_leader", "DEMO-LEADER", leader),
    "follower": arm("demo_follower", "DEMO-FOLLOWER", follower),
    "cameras": {"front": {"type": "opencv", "index_or_path": camera, "width": 640, "height": 480, "fps": 30}},
    "selected_cameras": [],
}
with open(path, "w") as out:
    json.dump(setup, out, indent=2)
EOF
export LEROBOT_SIM_USB="$FOLLOWER=1a86:55d3:DEMO-FOLLOWER,$LEADER=1a86:55d3:DEMO-LEADER"

# The robot side talks to the local backend; the sign-in address it would open in a browser is
# written to a file instead, for this script to show (or for the headless browser to follow).
export TAVEMO_HTTP_SERVER=$BACKEND TAVEMO_GRPC_SERVER=grpc://127.0.0.1:$FLIGHT_PORT PLESSA_URL=$BACKEND
SIGN_IN=$RUN/sign-in-url
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' "$SIGN_IN" > "$RUN/open-url"
chmod +x "$RUN/open-url"
export BROWSER=$RUN/open-url

# -- quorlix capture -------------------------------------------------------------------------
echo "==> starting quorlix capture (log: $LOGS/capture.log)"
if [ "$MODE" = person ]; then
  "$PY" -u -m tavemo_local.loopback quorlix capture < /dev/null > >(tee "$LOGS/capture.log") 2>&1 &
else
  "$PY" -u -m tavemo_local.loopback quorlix capture < /dev/null > "$LOGS/capture.log" 2>&1 &
fi
CAPTURE=$!
PIDS+=($CAPTURE)
wait_for_line "$SIGN_IN" "http" 120 "$CAPTURE" || fail "quorlix capture did not ask for the sign-in" "$LOGS/capture.log"
URL=$(head -n 1 "$SIGN_IN")

echo
echo "==> Operator page: $BACKEND/tavemo"
echo "    Sign in by opening this address; it leads on to the operator page:"
echo "    $URL"
echo

summary() {
  "$PY" - "$DATA" <<'EOF'
import json, pathlib, sys
import pyarrow as pa
found = sorted(pathlib.Path(sys.argv[1]).glob("*/*/*/summary.json"), key=lambda p: p.stat().st_mtime)
if not found:
    sys.exit("error: no dataset was written")
summary_file = found[-1]
s = json.loads(summary_file.read_text())
print(f"==> Dataset: {summary_file.parent}")
print(f"    user {s['userId']}, dataset {s['datasetName'] or s['repoId']}, robot {s['robotType']}, "
      f"{s['fps']} fps, exported: {s['exported']}")
rows = 0
for e in s["episodes"]:
    on_disk = 0
    if e["data"]:
        with pa.OSFile(str(summary_file.parent / e["data"]), "rb") as f:
            on_disk = pa.ipc.open_file(f).read_all().num_rows
    rows += on_disk
    print(f"    episode {e['episode']}: {e['frames']} frames ({on_disk} in {e['data']}), "
          f"{e['imageFrames']} with images{'' if e['finished'] else ', unfinished'}")
print(f"    {s['totalEpisodes']} episode(s), {s['totalFrames']} frames in the summary, {rows} on disk")
print(f"    summary: {summary_file}")
sys.exit(0 if rows == s["totalFrames"] and s["exported"] else 1)
EOF
}

if [ "$MODE" = person ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open > /dev/null; then
    xdg-open "$URL" > /dev/null 2>&1 || true
  fi
  echo "    Record with the page's buttons; \"End session\" exports the dataset and ends this run."
  echo "    Ctrl-C stops everything."
  status=0
  wait "$CAPTURE" || status=$?
  [ "$status" -eq 0 ] || fail "quorlix capture ended with status $status" "$LOGS/capture.log"
  sleep 0.5
  summary
  exit $?
fi

# -- the headless operator -------------------------------------------------------------------
echo "==> a headless Chromium signs in and records one episode of $EPISODE_SECONDS s"
"$PY" -u -m tavemo_local.operator --sign-in-file "$SIGN_IN" --seconds "$EPISODE_SECONDS" \
  --screenshot "$DEMO_DIR/operator-page.png" > >(tee "$LOGS/operator.log") 2>&1 &
OPERATOR=$!
PIDS+=($OPERATOR)
status=0
wait "$OPERATOR" || status=$?
[ "$status" -eq 0 ] || fail "the headless operator failed (status $status)" "$LOGS/capture.log"
for _ in $(seq 600); do kill -0 "$CAPTURE" 2>/dev/null || break; sleep 0.1; done
kill -0 "$CAPTURE" 2>/dev/null && fail "quorlix capture did not end after the session" "$LOGS/capture.log"
status=0
wait "$CAPTURE" || status=$?
[ "$status" -eq 0 ] || fail "quorlix capture ended with status $status" "$LOGS/capture.log"
echo "    screenshot of the operator page: $DEMO_DIR/operator-page.png"
summary
