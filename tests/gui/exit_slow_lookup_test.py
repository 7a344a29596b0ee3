"""Exit while the developer's SSH connect waits for the name lookup of the SSH host, with a resolver that has
stopped answering: the connect reply names the SSH server by a host name whose lookup a preloaded getaddrinfo
holds for 20 s. The program ends with code 0 at once, not when the lookup answers, and the stand-in holds no
connection, SSH session or REST session of it afterwards."""

import os
import pathlib

from exit_test import READY, exits_cleanly
from faults_test import developer_and_runtime
from harness import FakeTray, check, enabled, press, run, test_folder, wait_until

SLOW_HOST = "slow-ssh.test"
HELD_SECONDS = 20
# Well under the held lookup, with room for a loaded machine.
EXIT_BOUND = 8


def test_exit_while_the_ssh_host_lookup_is_held_is_prompt():
    shim = os.environ.get("QV_SLOW_LOOKUP", "")
    check(pathlib.Path(shim).is_file(), f"the lookup shim is built ({shim!r})")
    mark = test_folder() / "lookup-held"
    env = {"LD_PRELOAD": shim, "QV_SLOW_LOOKUP_HOST": SLOW_HOST, "QV_SLOW_LOOKUP_MARK": str(mark),
           "QV_SLOW_LOOKUP_SECONDS": str(HELD_SECONDS)}
    tray = FakeTray()
    try:
        with developer_and_runtime(env) as (sim, app, frame, status, connect, echo):
            # The developer's connect reply names the SSH server by the slow name; the runtime is not bent.
            sim.admin("POST", "/settings", {"sshUrl": SLOW_HOST})
            wait_until(lambda: status.get_name() == READY and enabled(connect), "ready to connect", 30)
            press(connect)
            wait_until(mark.exists, "the lookup of the SSH host is held", 30)
            wait_until(lambda: status.get_name() == "Establishing connection...", "Establishing connection...")
            tray.click("Exit")
            seconds = exits_cleanly(app, sim, "SSH host lookup held", deadline=HELD_SECONDS + 20)
            print(f"exit while the SSH host's lookup is held: ended in {seconds:.2f} s", flush=True)
            check(seconds < EXIT_BOUND, f"the exit waited {seconds:.1f} s for the held lookup")
    finally:
        tray.stop()


if __name__ == "__main__":
    run([test_exit_while_the_ssh_host_lookup_is_held_is_prompt])
