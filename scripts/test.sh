#!/usr/bin/env bash
# Runs the tests, after setting up their environment (see setup.sh).
#
#   scripts/test.sh                        both lanes: the whole suite with the LeRobot stand-in
#                                          (.venv), then the tests against the published LeRobot
#                                          (.venv-lerobot); fails when either fails
#   scripts/test.sh PYTEST_ARGS...         the first lane only, with these pytest arguments
#   scripts/test.sh --real-lerobot [ARGS]  the second lane only (tests marked real_lerobot, in
#                                          tests/real_lerobot), with these extra pytest arguments
#
# A set-up that fails ends the script there, with the set-up's error and its non-zero status:
# no test runs against an environment that was not (re)built.
set -euo pipefail
cd "$(dirname "$0")/.."

set_up() { # setup.sh's arguments
  local status=0
  ./scripts/setup.sh "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "error: the set-up failed (scripts/setup.sh${*:+ $*}: status $status); nothing after it was run" >&2
    exit "$status"
  fi
}

default_lane() {
  set_up
  .venv/bin/python -m pytest "$@"
}

real_lerobot_lane() {
  set_up --real-lerobot
  .venv-lerobot/bin/python -m pytest -m real_lerobot tests/real_lerobot "$@"
}

if [ "${1:-}" = --real-lerobot ]; then
  shift
  real_lerobot_lane "$@"
elif [ $# -gt 0 ]; then
  default_lane "$@"
else
  status=0
  echo "==> lane 1 of 2: the whole suite, with the LeRobot stand-in"
  default_lane || status=$?
  echo "==> lane 2 of 2: the tests against the published LeRobot"
  real_lerobot_lane || status=$((status ? status : $?))
  exit "$status"
fi
