#!/usr/bin/env bash
# Runs the end-to-end test under one X server (xvfb-run, -noreset so that short-lived accessibility clients do
# not reset it), on a screen wide enough for both programs' windows side by side. The test gives each program
# its own session bus and XDG folders; this script gives the test a folder of its own.
set -euo pipefail
test_script=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-e2e-XXXXXX")
export QV_GUI_TEST_DIR="$dir" PYTHONDONTWRITEBYTECODE=1
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" /usr/bin/python3 "$test_script"
