#!/usr/bin/env bash
# Builds quorlix with AddressSanitizer and UndefinedBehaviorSanitizer into an environment of its own
# and runs tests in it; every sanitizer report fails the run.
#
#   ./scripts/sanitize.sh                      the default test suite
#   ./scripts/sanitize.sh tests/faults -x ...  pytest arguments: these tests only
#
# - .venv-sanitize holds the instrumented quorlix (and the test-only modules), built in
#   build/sanitize; every other package comes from .venv (run scripts/setup.sh first), whose own
#   quorlix it shadows.
# - The interpreter is not instrumented, so the sanitizer runtime is preloaded (LD_PRELOAD), for
#   the test run and every process it starts, except the browser: tavemo_local's Chromium driver
#   starts it without the preload (Chromium does not run under it).
# - Both sanitizers stop the process at their first report (halt_on_error, abort_on_error; the
#   modules are built without recovery) and write the report to a file in build/sanitize/reports
#   instead of the error output, so that a report in a child process or in output that pytest
#   captures is not lost: the script prints every report at the end, and the run fails when any
#   report was written, whatever pytest says. (For an address report in a child process the file
#   may hold only the summary line; the full report is then in that process's error output.)
# - Python's small-object allocator is off (PYTHONMALLOC=malloc), so that AddressSanitizer sees
#   Python objects freed too early. Leak detection is off: the interpreter keeps memory at exit.
# - The run is inside a loopback-only network namespace when `unshare` allows it (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BASE=$ROOT/.venv
VENV=$ROOT/.venv-sanitize
BUILD=$ROOT/build/sanitize
REPORTS=$BUILD/reports

[ -x "$BASE/bin/python" ] || { echo "error: $BASE is missing: run scripts/setup.sh first" >&2; exit 1; }
for lib in libasan.so libubsan.so; do
  path=$(gcc -print-file-name=$lib)
  [ -e "$path" ] || { echo "error: the sanitizer runtime $lib is not installed (gcc)" >&2; exit 1; }
done
# The undefined-behaviour runtime comes first: loaded after the address runtime it ignores its
# log_path and writes to the error output; the address runtime is told not to insist on being first.
PRELOAD="$(gcc -print-file-name=libubsan.so) $(gcc -print-file-name=libasan.so)"

if [ ! -x "$VENV/bin/python" ]; then
  echo "==> creating $VENV"
  "$BASE/bin/python" -m venv "$VENV"
  base_site=$("$BASE/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  site=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  # The base environment's packages (and its .pth files), after this environment's own.
  echo "import site; site.addsitedir('$base_site')" > "$site/zz-quorlix-base-env.pth"
  # quorlix.grpc_client finds the Arrow libraries beside itself, in ../pyarrow.
  ln -s "$base_site/pyarrow" "$site/pyarrow"
fi

echo "==> building quorlix with the sanitizers (build/sanitize)"
QUORLIX_SANITIZE=ON QUORLIX_TEST_MODULES=ON QUORLIX_MODULES= \
  "$VENV/bin/python" -m pip install -q --no-deps --no-build-isolation \
  --config-settings=build-dir="$BUILD/{wheel_tag}" --config-settings=cmake.build-type=RelWithDebInfo .

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export LD_PRELOAD="$PRELOAD"
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:halt_on_error=1:abort_on_error=1:log_path=$REPORTS/asan:log_exe_name=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan:log_exe_name=1"
export PYTHONMALLOC=malloc

PYTEST=("$VENV/bin/python" -m pytest -p no:cacheprovider "$@")
status=0
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${PYTEST[@]}" || status=$?
else
  "${PYTEST[@]}" || status=$?
fi

reports=$(find "$REPORTS" -type f | sort)
if [ -n "$reports" ]; then
  echo
  echo "==> sanitizer reports ($(echo "$reports" | wc -l)):"
  for report in $reports; do
    echo "---- $report"
    cat "$report"
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
