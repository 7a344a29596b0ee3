#!/usr/bin/env bash
# Runs one end-to-end test under one X server (xvfb-run, -noreset so that short-lived accessibility clients do
# not reset it), on a screen wide enough for both programs' windows side by side. The test gives each program
# its own session bus and XDG folders; this script gives the test a folder of its own.
#
# One end-to-end test at a time on a machine: every run serves a named service at its fixed port (VNC, 5900),
# and a developer picks its local port from the target port up when the connect reply comes, so two runs at
# once can pick the same free port and one of them loses its forward. The lock makes a second run wait.
set -euo pipefail
test_script=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-e2e-XXXXXX")
export QV_GUI_TEST_DIR="$dir" PYTHONDONTWRITEBYTECODE=1
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
exec flock "${TMPDIR:-/tmp}/quorvantelix-e2e.lock" \
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" /usr/bin/python3 "$test_script"
