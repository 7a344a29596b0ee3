#!/usr/bin/env bash
# Runs one AT-SPI test with its own XDG folders, X server and session bus: Xvfb outside, D-Bus inside (the
# other way round drops synthetic input), -noreset so that short-lived accessibility clients do not reset it.
set -euo pipefail
test_script=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-gui-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/run" "$dir/config" "$dir/data" "$dir/cache"
chmod 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
  XDG_CACHE_HOME="$dir/cache" QV_GUI_TEST_DIR="$dir" PYTHONDONTWRITEBYTECODE=1
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- /usr/bin/python3 "$test_script"
