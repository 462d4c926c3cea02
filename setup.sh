#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds, then either starts
# the program ("run") or runs the whole test suite ("test").
#   bash setup.sh run   |   bash setup.sh test   [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-run}
shift || true

packages=(build-essential cmake pkg-config qt6-base-dev qt6-base-dev-tools
          qt6-translations-l10n libgl1-mesa-dev libssl-dev openssl libbenchmark-dev
          fonts-wqy-microhei xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${ROZI_BUILD_DIR:-build}
# A compiler cache, where the machine has one, makes rebuilds of the same
# sources (a fresh clone, the sanitizer build) cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"

case "$mode" in
  run)
    # Only the program: the tests, fuzz harnesses and benchmarks are built
    # by "test", not before the first window.
    cmake --build "$build" -j"$(nproc)" --target rozi
    echo "rozi is $build/shell/rozi"
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      echo "No display: starting rozi offscreen and leaving at once (-x)."
      # No one can answer a box offscreen: a start that stops to ask
      # anything is cut off and reported as a failure instead of hanging.
      QT_QPA_PLATFORM=offscreen timeout 60 "$build/shell/rozi" -x
    else
      exec "$build/shell/rozi"
    fi
    ;;
  test)
    cmake --build "$build" -j"$(nproc)"
    cd "$build"
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)"
    ;;
  *)
    echo "usage: bash setup.sh run|test [cmake options]" >&2
    exit 2
    ;;
esac
