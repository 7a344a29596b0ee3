"""Idle cost of the real program: the developer program with 100 endpoints (each with its connection worker)
and its event stream open to the stand-in, a tray host present, nothing happening. Measured as the CPU time of
the program's process (the time on a processor of its threads, from /proc/<pid>/task/*/schedstat; an idle
program starts or ends none meanwhile) over a wall-clock window, as a percentage of one core: first with the window shown, then hidden in the tray. Also counted: the tray icon
changes the program announced on the session bus meanwhile (NewIcon). The stand-in, the tray host and this
script run in processes of their own and are not counted. The budget is 0.1 % of one core.

Run from a build folder (a Release or RelWithDebInfo tree), under its own X server and session bus:
    QV_PROGRAM=$PWD/bin/Quorvantelix ../../tests/gui/run_gui_test.sh ../../bench/app_idle_bench.py
with QV_BENCH_SECONDS the length of each window (default 60).
"""

import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "gui"))

from gi.repository import GLib  # noqa: E402
from harness import DEVELOPER, App, FakeTray, Sim, by_description, test_folder, wait_until, write_ini  # noqa: E402
from idle_tray_test import IconSignals  # noqa: E402

ENDPOINTS = 100
SETTLE = 5  # seconds after start-up or a hide before measuring


def seed(count):
    endpoints = [{"runtime": f"RT-{10000000 + i:08d}", "name": f"Machine {i}", "location": f"Hall {i % 7}",
                  "password": "", "tunnels": [{"id": str(i), "name": "Web", "ip": "10.0.0.1", "port": "80"}]}
                 for i in range(count)]
    return {"accounts": {DEVELOPER: {
        "consumption": {"data": {"total": "200", "remaining": "150"}, "time": {"total": "600", "remaining": "300"}},
        "endpoints": endpoints}}}


def cpu_seconds(pid):
    """Time on a processor of every thread of the process so far, in nanoseconds where the kernel keeps them
    (schedstat): clock ticks are 1/6000 of a 60 s window, too coarse for figures near 0.1 %."""
    tasks = pathlib.Path(f"/proc/{pid}/task")
    try:
        return sum(int((task / "schedstat").read_text().split()[0]) for task in tasks.iterdir()) / 1e9
    except (OSError, ValueError, IndexError):
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(app, signals, seconds):
    """CPU percentage of one core and the icon changes over `seconds` of wall-clock time."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass
    signals.count = 0
    cpu, start = cpu_seconds(app.pid), time.monotonic()
    while time.monotonic() - start < seconds:
        context.iteration(False)
        time.sleep(0.1)
    wall = time.monotonic() - start
    while context.iteration(False):
        pass
    return (cpu_seconds(app.pid) - cpu) / wall * 100, signals.count


def main():
    seconds = float(os.environ.get("QV_BENCH_SECONDS", "60"))
    with Sim(seed(ENDPOINTS)) as sim:
        # Hiding to the tray without the still-running notice.
        prefs = test_folder() / "data" / "Quorvantelix"
        prefs.mkdir(parents=True, exist_ok=True)
        (prefs / "Quorvantelix.cfg").write_text("[General]\nAppOnTrayIconShowMessage=0\n")
        tray = FakeTray()
        signals = IconSignals()
        ini = write_ini(sim, mode=1)
        app = App.start(ini)
        try:
            frame = app.window("Quorvantelix", deadline=60)
            wait_until(lambda: by_description(frame, "Connection status").get_name() == "Ready to connect",
                       "the console ready", 60)
            time.sleep(SETTLE)
            shown, shown_icons = measure(app, signals, seconds)

            second = App.start(ini)  # a second start hides the window to the tray
            second.wait_exit()
            wait_until(lambda: not app.showing("Quorvantelix"), "the window hidden")
            time.sleep(SETTLE)
            hidden, hidden_icons = measure(app, signals, seconds)
        finally:
            app.stop()
            tray.stop()
    print(f"{'window':<8} {'endpoints':>9} {'seconds':>7} {'cpu % of core':>13} {'tray icon changes':>17}")
    print(f"{'shown':<8} {ENDPOINTS:>9} {seconds:>7.0f} {shown:>13.3f} {shown_icons:>17}")
    print(f"{'hidden':<8} {ENDPOINTS:>9} {seconds:>7.0f} {hidden:>13.3f} {hidden_icons:>17}")
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
