#!/usr/bin/env bash
# Sets up the development environment in .venv: CPython 3.13, the runtime and test
# dependencies, the local stand-ins for platform libraries that are not installed,
# and the quorlix extension package itself. Safe to run again: steps whose inputs did
# not change are skipped.
#
#   scripts/setup.sh                  .venv, with the LeRobot stand-in (no torch)
#   scripts/setup.sh --real-lerobot   .venv-lerobot, with the published LeRobot from the
#                                     package index (torch included), for the tests marked
#                                     real_lerobot
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# The LeRobot release the second test lane installs (with the motor-bus extras a user of the arms has).
LEROBOT_RELEASE="lerobot[feetech,dynamixel]==0.6.1"
LANE=default
case "${1:-}" in
  "") ;;
  --real-lerobot) LANE=real-lerobot ;;
  *) echo "usage: scripts/setup.sh [--real-lerobot]" >&2; exit 2 ;;
esac
if [ "$LANE" = real-lerobot ]; then
  VENV=${VENV:-$ROOT/.venv-lerobot}
  # Build trees of their own: both environments have CPython 3.13, whose builds would otherwise
  # share (and keep reconfiguring) one directory per package.
  BUILD_DIR_ARG=(-C "build-dir=build/real-lerobot/{wheel_tag}")
else
  VENV=${VENV:-$ROOT/.venv}
  BUILD_DIR_ARG=()
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export PIP_DISABLE_PIP_VERSION_CHECK=1

find_python() {
  if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
  if command -v pyenv >/dev/null 2>&1; then
    local v
    v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.|$)' | sort -V | tail -1 || true)
    if [ -n "$v" ]; then echo "$(pyenv root)/versions/$v/bin/python3.13"; return; fi
  fi
  if command -v python3.13 >/dev/null 2>&1; then command -v python3.13; return; fi
  echo "error: CPython 3.13 not found (install it, or name it with PYTHON=/path/to/python3.13)" >&2
  exit 1
}

stamp_ok() { # stamp-file, inputs... : true when the stamp holds the inputs' current digest
  local f=$1; shift
  [ -f "$f" ] && [ "$(cat "$f")" = "$(digest "$@")" ]
}
digest() {
  { for p in "$@"; do
      if [ -d "$p" ]; then find "$p" -type f -not -path '*/__pycache__/*' -not -path '*/build/*' -not -name '*.so' | LC_ALL=C sort | xargs -r sha1sum
      elif [ -e "$p" ]; then sha1sum "$p"; else echo "missing $p"; fi
    done; } | sha1sum | cut -d' ' -f1
}
stamp_set() { local f=$1; shift; digest "$@" > "$f"; }
# What the build of quorlix depends on.
QUORLIX_INPUTS=(pyproject.toml CMakeLists.txt cmake requirements.txt interop launcher quorlix tests/native)

PY=$(find_python)
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  echo "==> creating $VENV with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi
VPY=$VENV/bin/python
STAMPS=$VENV/.stamps
mkdir -p "$STAMPS"

# Retired stand-ins: the camera enumeration is the published package now (a requirement), and the
# servo-bus simulator is a package of its own (servo_sim).
if "$VPY" -m pip show -q cv2-enumerate-cameras-standin >/dev/null 2>&1; then
  "$VPY" -m pip uninstall -q -y cv2-enumerate-cameras-standin
  rm -f "$STAMPS/deps" "$STAMPS/standin-cv2_enumerate_cameras"
fi

if [ "$LANE" = real-lerobot ]; then
  # The install of the README's LeRobot section, step by step, in a fresh environment: LeRobot,
  # the image-scoring module (our stand-in where the platform's own is not installed), quorlix
  # built by pip in its isolated build environment, then `pip check`. The environment is made
  # anew whenever these steps or the requirements change, so that it is always what a user gets.
  if ! stamp_ok "$STAMPS/deps" requirements.txt pyproject.toml scripts/setup.sh standins/morvath; then
    echo "==> making $VENV as the README's LeRobot section says (torch included: several GB the first time)"
    rm -rf "$VENV"
    "$PY" -m venv "$VENV"
    mkdir -p "$STAMPS"
    "$VPY" -m pip install -q --upgrade pip
    "$VPY" -m pip install -q "$LEROBOT_RELEASE"
    if ! "$VPY" -c "import morvath.scores" 2>/dev/null; then
      "$VPY" -m pip install -q "${BUILD_DIR_ARG[@]}" standins/morvath
      stamp_set "$STAMPS/standin-morvath" standins/morvath
    fi
    "$VPY" -m pip install -q "${BUILD_DIR_ARG[@]}" .
    "$VPY" -m pip check
    stamp_set "$STAMPS/quorlix" "${QUORLIX_INPUTS[@]}"
    # Then what the tests need beyond the README's steps: LeRobot's keyboard teleoperator (the
    # "pynput-dep" extra), the test runner and the build tools of our development tools, resolved
    # with LeRobot's pins.
    "$VPY" -m pip install -q "$LEROBOT_RELEASE" "lerobot[pynput-dep]" -r requirements.txt
    stamp_set "$STAMPS/deps" requirements.txt pyproject.toml scripts/setup.sh standins/morvath
  fi
elif ! stamp_ok "$STAMPS/deps" requirements.txt; then
  echo "==> installing dependencies"
  "$VPY" -m pip install -q --upgrade pip
  "$VPY" -m pip install -q -r requirements.txt
  stamp_set "$STAMPS/deps" requirements.txt
fi

# Stand-ins for platform libraries: installed only where the real library is not importable,
# so that they never shadow a real installation.
install_standin() { # dir, module that the real library provides
  local dir=$1 mod=$2 name
  name=$(basename "$dir")
  [ -f "$dir/pyproject.toml" ] || return 0
  if stamp_ok "$STAMPS/standin-$name" "$dir"; then return 0; fi
  if [ ! -f "$STAMPS/standin-$name" ] && "$VPY" -c "import $mod" 2>/dev/null; then
    echo "==> $mod is installed: keeping it, not installing the stand-in"
    return 0
  fi
  echo "==> installing stand-in $name"
  "$VPY" -m pip install -q --no-build-isolation "${BUILD_DIR_ARG[@]}" "$dir"
  stamp_set "$STAMPS/standin-$name" "$dir"
}
install_standin standins/morvath morvath.scores
# The real-LeRobot lane has the published library instead.
[ "$LANE" = real-lerobot ] || install_standin standins/lerobot lerobot
# Our own development tools, always installed: the local backend, and the servo-bus simulator
# (simulated arms, their USB presentation and a synthetic camera).
install_own() { # dir, label
  local dir=$1 name
  name=$(basename "$dir")
  if [ -f "$dir/pyproject.toml" ] && ! stamp_ok "$STAMPS/$name" "$dir"; then
    echo "==> installing $2"
    "$VPY" -m pip install -q --no-build-isolation "${BUILD_DIR_ARG[@]}" "$dir"
    stamp_set "$STAMPS/$name" "$dir"
  fi
}
install_own standins/tavemo_local "the local backend"
install_own standins/servo_sim "the servo-bus simulator"

# System packages are installed through scripts/apt-get.sh, which waits (bounded, saying so) while
# another program holds the package manager's lock, as the automatic updates do after a first boot.

# libjpeg-turbo's TurboJPEG API: quorlix.grpc_client encodes the camera images with it.
if ! pkg-config --exists libturbojpeg 2>/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: the TurboJPEG development files are missing; as root run:" >&2
    echo "  apt-get update && apt-get install -y libturbojpeg0-dev pkg-config" >&2
    exit 1
  fi
  echo "==> installing libturbojpeg0-dev"
  "$ROOT/scripts/apt-get.sh" update -q
  DEBIAN_FRONTEND=noninteractive "$ROOT/scripts/apt-get.sh" install -y -q libturbojpeg0-dev pkg-config
fi

# Headless Chromium from Debian: the end-to-end tests and `demo.sh --headless` drive it as the
# operator's browser, in a network namespace whose loopback `ip` (iproute2) brings up. Only these
# packages: the recommended ones would pull in about 130 more.
# The real-LeRobot lane also runs the keyboard teleoperator on a virtual X display (Xvfb),
# typing into it with xdotool.
BROWSER_PACKAGES=()
[ -x /usr/lib/chromium/chromium ] || BROWSER_PACKAGES+=(chromium)
command -v ip >/dev/null 2>&1 || BROWSER_PACKAGES+=(iproute2)
if [ "$LANE" = real-lerobot ]; then
  command -v Xvfb >/dev/null 2>&1 || BROWSER_PACKAGES+=(xvfb)
  command -v xdotool >/dev/null 2>&1 || BROWSER_PACKAGES+=(xdotool)
fi
if [ ${#BROWSER_PACKAGES[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "==> installing ${BROWSER_PACKAGES[*]}"
    "$ROOT/scripts/apt-get.sh" update -q
    DEBIAN_FRONTEND=noninteractive "$ROOT/scripts/apt-get.sh" install -y -q --no-install-recommends "${BROWSER_PACKAGES[@]}"
  else
    echo "note: ${BROWSER_PACKAGES[*]} missing; the browser tests are skipped and demo.sh cannot" >&2
    echo "  drive a headless browser. As root run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${BROWSER_PACKAGES[*]}" >&2
  fi
fi

if ! stamp_ok "$STAMPS/quorlix" "${QUORLIX_INPUTS[@]}"; then
  echo "==> building quorlix"
  if [ "$LANE" = real-lerobot ]; then
    # As the README installs it: pip's isolated build, the test-only modules left out.
    QUORLIX_TEST_MODULES=OFF "$VPY" -m pip install -q "${BUILD_DIR_ARG[@]}" .
  else
    QUORLIX_TEST_MODULES=${QUORLIX_TEST_MODULES:-ON} "$VPY" -m pip install -q --no-build-isolation .
  fi
  stamp_set "$STAMPS/quorlix" "${QUORLIX_INPUTS[@]}"
fi
echo "==> environment ready: $VENV"
