#!/usr/bin/env python3
"""End to end: the back end dies while the window shows the inbox, and the next action
brings it back. Real shell, real back end, Dovecot on loopback: a signed-in session lists
the inbox; sidecar_api is killed with SIGKILL; a message arrives on the server; Ctrl+R
(a real key press) refreshes, and the list shows the new message, served by a second back
end that the front end's check started (sidecar.log shows both starts).
Usage: revive_e2e.py path/to/corvella path/to/sidecar_api."""
import os
import signal
import stat
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (APP_ID, Processes, app_copy, descendants, end_run, end_session, read_lines, run_mail_e2e,  # noqa: E402
                     run_logs, shell_env, shell_pid, start_driver, start_shell, start_xvfb, store_mail_session, tail,
                     wait_for)
from mail_fixture import Dovecot, message_text, sidecar_login  # noqa: E402

USER, PASSWORD = "revive@example.test", "revive-pass"
COUNT = 5
ARRIVED = "Arrived while the back end was down"
ROOT_VIEW_JS = "const r = document.querySelector('[data-corvella-root]'); return r ? r.dataset.startupView : null;"
SUBJECTS_JS = ("return [...document.querySelectorAll('#message-list-region [role=option] .message-subject')]"
               ".map(e => e.textContent.trim())")
READY_LINE = "stdout INFO:     Application startup complete."
EXITED_LINE = "lifecycle sidecar process exited"


def sidecar_pids(driver_pid):
    found = []
    for pid in descendants(driver_pid):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "sidecar_api":
                found.append(pid)
        except OSError:
            pass
    return found


def log_count(path, text):
    # sidecar.log lines are "[time] <line>".
    return sum(line.split("] ", 1)[-1] == text for line in read_lines(path))


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    logs = os.path.join(home, ".local", "share", APP_ID, "logs")
    log_path, sidecar_log = os.path.join(logs, "frontend.log"), os.path.join(logs, "sidecar.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = None
    try:
        dovecot = Dovecot(USER, PASSWORD, [message_text(n, user=USER) for n in range(1, COUNT + 1)])
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)

        # Sign in once through the back end and keep the session; the next start opens the inbox.
        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
        reply = sidecar_login(dovecot.login_body())
        results.check("the back end signs in to Dovecot", reply.get("authenticated") is True,
                      repr({k: v for k, v in reply.items() if k != "token"}))
        store_mail_session(results, wd, reply.get("token", ""))
        end_session(wd)
        start_shell(wd, app, procs, driver)
        want = [f"Message {n:03d}" for n in range(COUNT, 0, -1)]
        listed = wait_for(lambda: wd.execute(SUBJECTS_JS) == want, 40)
        results.check("the inbox lists the server's mail", bool(listed), repr(wd.execute(SUBJECTS_JS)) + "\n" + tail(log_path, 8))

        key = os.path.join(home, ".local", "share", APP_ID, "sidecar-runtime", "sidecar-identity.key")
        mode = stat.S_IMODE(os.stat(key).st_mode) if os.path.exists(key) else None
        results.check("the identity secret is a private file of the back end's data folder", mode == 0o600, repr(mode))

        # The back end dies with the window open.
        before = sidecar_pids(driver.pid)
        exited = log_count(sidecar_log, EXITED_LINE)
        ready = log_count(sidecar_log, READY_LINE)
        lines_before = len(read_lines(sidecar_log))
        for pid in before:
            os.kill(pid, signal.SIGKILL)
        gone = wait_for(lambda: log_count(sidecar_log, EXITED_LINE) > exited, 15)
        results.check("the shell sees its back end end", bool(before) and bool(gone), f"killed {before}")
        dovecot.deliver(message_text(COUNT + 1, subject=ARRIVED, user=USER, day=28))

        # The next action: Ctrl+R, a real key press into the window.
        pid = shell_pid(driver.pid, app)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "Corvella"],
                               env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
        windows = found.stdout.split()
        if not windows:
            results.check("the shell's window is found", False, found.stderr)
            return
        xdotool = lambda *args: subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),  # noqa: E731
                                               capture_output=True, timeout=20)
        xdotool("mousemove", "--window", windows[-1], "5", "5")
        xdotool("key", "--clearmodifiers", "ctrl+r")
        shown = wait_for(lambda: (wd.execute(SUBJECTS_JS) or [None])[0] == ARRIVED, 40)
        results.check("the refresh works and shows the mail that arrived meanwhile", bool(shown),
                      repr(wd.execute(SUBJECTS_JS)) + "\n" + tail(log_path, 12))
        procs.remember_tree(driver.pid)
        after = sidecar_pids(driver.pid)
        results.check("a new back end runs in place of the killed one", bool(after) and not set(after) & set(before),
                      f"before {before}, after {after}")
        results.check("sidecar.log shows a second start", log_count(sidecar_log, READY_LINE) > ready,
                      tail(sidecar_log, 12))
        served = [line for line in read_lines(sidecar_log)[lines_before:]
                  if " stdout GET /api/" in line and line.endswith(" 200") and "/api/sidecar-id" not in line]
        results.check("the new back end served the listing", bool(served), tail(sidecar_log, 12))
        end_session(wd)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path, servers=[dovecot],
                logs=[("frontend.log", log_path), ("sidecar.log", sidecar_log)])


def main():
    return run_mail_e2e(run, "corvella-revive-e2e-")


if __name__ == "__main__":
    sys.exit(main())
