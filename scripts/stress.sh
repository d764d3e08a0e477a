#!/usr/bin/env bash
# Runs the tests on a machine made busy on purpose, as a CI machine shared with other builds is:
# CPU-busy processes at twice the number of cores, plus a disk writer that writes and syncs a
# large file over and over, for as long as the tests run.
#
#   scripts/stress.sh                          both lanes (scripts/test.sh), under load
#   scripts/stress.sh ARGS...                  scripts/test.sh ARGS... under load: a lane, a
#                                              file or a single test, for example
#                                              scripts/stress.sh tests/e2e -x -q
#                                              scripts/stress.sh --real-lerobot
#
#   STRESS_WORKERS=N                           N busy processes instead of twice the cores
#
# The load runs at normal priority, as other users' builds do. It stops however the run ends (the
# tests' exit, Ctrl-C, a signal): the script stops it on the way out, and every load process
# also ends by itself within a second once the script is gone (even after a SIGKILL of it).
# The exit status is the tests' own.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=$(nproc)
workers=${STRESS_WORKERS:-$((2 * cores))}
case $workers in
  '' | *[!0-9]*) echo "error: STRESS_WORKERS must be a number of processes, got '$workers'" >&2; exit 2 ;;
esac
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorlix-stress.XXXXXX")
owner=$$
load=()

stop_load() {
  if [ ${#load[@]} -gt 0 ]; then
    kill "${load[@]}" 2>/dev/null || true
    wait "${load[@]}" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A busy process: spins, and looks every few hundred milliseconds whether the script still runs.
busy() {
  while kill -0 "$owner" 2>/dev/null; do
    for ((i = 0; i < 50000; i++)); do :; done
  done
}

# The disk writer: 256 MiB written and synced to the disk that holds the tests' temporary files,
# then deleted, again and again.
write_disk() {
  while kill -0 "$owner" 2>/dev/null; do
    dd if=/dev/zero of="$scratch/fill" bs=1M count=256 conv=fsync status=none 2>/dev/null || sleep 1
    rm -f "$scratch/fill"
  done
  rm -rf "$scratch"
}

for ((n = 0; n < workers; n++)); do
  busy &
  load+=($!)
done
write_disk &
load+=($!)
echo "==> load: $workers busy processes on $cores cores and a disk writer in $scratch"

status=0
./scripts/test.sh "$@" || status=$?
echo "==> load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); tests' exit status $status"
exit "$status"
