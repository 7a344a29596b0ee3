"""An idle developer program sends its tray host nothing: the console refreshes the tray picture every second,
and each new icon is a signal on the session bus (NewIcon) and work for the tray host; only a change is sent.
Watched over a few refreshes, idle and then across a change of the picture (the stream lost and back)."""

import time

from gi.repository import Gio, GLib

from harness import App, FakeTray, Sim, by_description, check, run, wait_text, write_ini

READY = "Ready to connect"
NOT_READY = "Not ready. Please check your connection"
REFRESHES = 4  # seconds watched: one refresh a second


class IconSignals:
    def __init__(self):
        self.count = 0
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.bus.signal_subscribe(None, "org.kde.StatusNotifierItem", "NewIcon", None, None,
                                  Gio.DBusSignalFlags.NONE, self.seen)

    def seen(self, *args):
        self.count += 1

    def pending(self):
        """The icon changes seen since the last look (those still queued included)."""
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        count, self.count = self.count, 0
        return count

    def settle(self, quiet=1.0, deadline=15):
        """Lets the icons a new tray item announces around its registration arrive: returns once none came for
        `quiet` seconds (they come in a burst, some a moment after the item registered)."""
        context = GLib.MainContext.default()
        end = time.monotonic() + deadline
        last, heard = time.monotonic(), self.count
        while time.monotonic() < end and time.monotonic() - last < quiet:
            context.iteration(False)
            if self.count != heard:
                last, heard = time.monotonic(), self.count
            time.sleep(0.05)

    def during(self, seconds):
        """The icon changes seen over `seconds` (an observation window, not a wait for a state)."""
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        self.count = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            context.iteration(False)
            time.sleep(0.05)
        while context.iteration(False):
            pass
        return self.count


def test_idle_refresh_sends_no_tray_icon():
    with Sim() as sim:
        tray = FakeTray()
        app = None
        try:
            signals = IconSignals()
            app = App.start(write_ini(sim, mode=1))
            frame = app.window("Quorvantelix")
            status = by_description(frame, "Connection status")
            wait_text(status, READY, "the status line", 30)
            tray.item()
            signals.settle()
            seen = signals.during(REFRESHES)
            check(seen == 0, f"an idle program announced {seen} tray icons in {REFRESHES} s")

            # A change is still sent: the stream refused, the not-ready picture; back, the idle one.
            signals.during(0)
            sim.admin("POST", "/refuse-stream", {"count": 1000})
            sim.admin("POST", "/close-stream", {"account": "DV-00000001"})
            wait_text(status, NOT_READY, "the status line", 30)
            sim.admin("POST", "/forces/clear")
            wait_text(status, READY, "the status line", 30)
            changes = signals.pending()
            check(changes >= 2, f"the not-ready and the idle icon were announced: {changes} icons")
            seen = signals.during(REFRESHES)
            check(seen == 0, f"ready again, the program announced {seen} tray icons in {REFRESHES} s")
        finally:
            if app:
                app.stop()
            tray.stop()


if __name__ == "__main__":
    run([test_idle_refresh_sends_no_tray_icon])
