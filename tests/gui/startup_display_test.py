"""A start-up failure where no user can see a box: a bad installation file with the invisible screen of
QT_QPA_PLATFORM=offscreen, and with a DISPLAY that nothing serves. The reason goes to standard error and the
program ends with code 1 within the deadline, instead of waiting on a box nobody sees or ending in Qt's abort."""

import os
import subprocess

from harness import DEADLINE, PROGRAM, check, run, write_ini

# (what, the environment's changes; None removes a variable)
SCREENS = [
    ("the offscreen platform", {"QT_QPA_PLATFORM": "offscreen"}),
    ("the minimal platform", {"QT_QPA_PLATFORM": "minimal"}),
    ("a DISPLAY nothing serves", {"DISPLAY": ":4711", "QT_QPA_PLATFORM": None, "WAYLAND_DISPLAY": None}),
    ("the xcb platform on a DISPLAY nothing serves", {"DISPLAY": ":4711", "QT_QPA_PLATFORM": "xcb"}),
]


def test_bad_installation_file_without_a_visible_screen():
    ini = write_ini(raw="[Installation]\nMode=3\nAccountId=DV-00000001\n", name="bad.ini")
    for what, changes in SCREENS:
        env = dict(os.environ, QUORVANTELIX_INI=ini)
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        try:
            done = subprocess.run([str(PROGRAM)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{what}: the program did not end within {DEADLINE:g} s") from None
        check(done.returncode == 1, f"{what}: the exit code is {done.returncode}: {done.stderr!r}")
        check("Quorvantelix cannot start" in done.stderr, f"{what}: the reason on standard error: {done.stderr!r}")


if __name__ == "__main__":
    run([test_bad_installation_file_without_a_visible_screen])
