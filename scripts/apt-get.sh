#!/usr/bin/env bash
# apt-get with the given arguments (run as root), waiting while another program holds the package
# manager's lock instead of failing at once: the system's automatic updates hold it for minutes
# after a first boot. It tries again every APT_LOCK_STEP seconds (default 10), saying that it
# waits and for whom, for at most APT_LOCK_WAIT seconds (default 600). Any other failure, or a lock
# still held at the end, ends it with apt-get's error and status.
set -uo pipefail
limit=${APT_LOCK_WAIT:-600}
step=${APT_LOCK_STEP:-10}
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
started=$SECONDS
while :; do
  status=0
  apt-get "$@" 2>"$errors" || status=$?
  waited=$((SECONDS - started))
  if [ "$status" -ne 0 ] && grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock" "$errors" \
     && [ "$waited" -lt "$limit" ]; then
    holder=$(grep -oE "held by process [0-9]+( \([^)]*\))?" "$errors" | head -n 1)
    echo "==> waiting for the package manager's lock${holder:+, $holder} (${waited} s of at most ${limit} s)" >&2
    sleep "$step"
    continue
  fi
  cat "$errors" >&2
  if [ "$status" -ne 0 ] && grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock" "$errors"; then
    echo "error: the package manager's lock was still held after ${waited} s (APT_LOCK_WAIT=${limit})" >&2
  fi
  exit "$status"
done
