#!/usr/bin/env bash
# Sets up the environment (see setup.sh) and starts the local backend on loopback: the HTTP API
# (episodes, export, signalling, sign-in page) and the Arrow Flight server. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
exec .venv/bin/python -m tavemo_local --http-port "${HTTP_PORT:-8080}" --flight-port "${FLIGHT_PORT:-50051}" "$@"
