#!/usr/bin/env python3
"""End to end: the page's web process ends under an open inbox, and the shell brings the
window back. Real shell, real back end, Dovecot on loopback: a signed-in session lists the
inbox; the shell's WebKitWebProcess is killed with SIGKILL; the window reloads and the
start-up road restores the session and lists the inbox again (the back end's log, and the
screen looks as before), and sidecar.log and the console hold the line with the reason.
WebDriver's session ends with the page it drove, so the window is judged by the log and the
screen from then on. Killed again and again within a minute, the window stops reloading and
shows the shell's own page (pictures kept in CORVELLA_E2E_SHOTS=<folder> when set).
Usage: webcrash_e2e.py path/to/corvella path/to/sidecar_api."""
import os
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (APP_ID, Processes, alive, app_copy, descendants, end_run, end_session, read_lines,  # noqa: E402
                     run_logs, run_mail_e2e, shell_env, shell_pid, start_driver, start_shell, start_xvfb,
                     store_mail_session, tail, wait_for)
from mail_fixture import Dovecot, message_text, sidecar_login  # noqa: E402
from screen_grab import ScreenGrabber, write_png  # noqa: E402

USER, PASSWORD = "webcrash@example.test", "webcrash-pass"
COUNT = 4
ROOT_VIEW_JS = "const r = document.querySelector('[data-corvella-root]'); return r ? r.dataset.startupView : null;"
SUBJECTS_JS = ("return [...document.querySelectorAll('#message-list-region [role=option] .message-subject')]"
               ".map(e => e.textContent.trim())")
RELOADED_LINE = "lifecycle window main: web process crashed; page reloaded"
STOPPED_LINE = "lifecycle window main: web process crashed; not reloaded after 3 reloads within a minute"


def web_processes(shell):
    found = []
    for pid in descendants(shell):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "WebKitWebProcess":
                found.append(pid)
        except OSError:
            pass
    return found


def log_count(path, text):
    return sum(line.split("] ", 1)[-1] == text for line in read_lines(path))


def page(wd, script):
    """The script's answer, or None while the page is away (the driver answers an error)."""
    try:
        return wd.execute(script)
    except Exception:
        return None


def kill_page(results, shell, name):
    pids = web_processes(shell)
    if not results.check(f"{name}: the shell's web process is found", bool(pids), repr(descendants(shell))):
        return []
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return pids


def picture(shots, grabbed, name):
    """A grabbed screen into the shots folder, when one is given."""
    if shots:
        os.makedirs(shots, exist_ok=True)
        write_png(grabbed, os.path.join(shots, name))


def likeness(a, b, step=29):
    """The share of sampled pixels two screens have alike."""
    da, db = a[2], b[2]
    n = min(len(da), len(db)) // 4
    same = total = 0
    for i in range(0, n, step):
        total += 1
        same += da[4 * i:4 * i + 3] == db[4 * i:4 * i + 3]
    return same / max(1, total)


def listings_after(path, line, nth):
    """Whether the back end served the inbox's listing after the nth occurrence of `line` in its log."""
    lines = [entry.split("] ", 1)[-1] for entry in read_lines(path)]
    seen = 0
    for i, entry in enumerate(lines):
        if entry == line:
            seen += 1
            if seen == nth:
                return any(e.startswith("stdout GET /api/sidecar/") and e.endswith(" 200")
                           and ("/mailbox/messages" in e or e.endswith("/mailbox 200")) for e in lines[i + 1:])
    return False


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    logs = os.path.join(home, ".local", "share", APP_ID, "logs")
    log_path, sidecar_log = os.path.join(logs, "frontend.log"), os.path.join(logs, "sidecar.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = None
    shots = os.environ.get("CORVELLA_E2E_SHOTS")
    try:
        dovecot = Dovecot(USER, PASSWORD, [message_text(n, user=USER) for n in range(1, COUNT + 1)])
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)

        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
        reply = sidecar_login(dovecot.login_body())
        results.check("the back end signs in to Dovecot", reply.get("authenticated") is True,
                      repr({k: v for k, v in reply.items() if k != "token"}))
        store_mail_session(results, wd, reply.get("token", ""))
        end_session(wd)
        start_shell(wd, app, procs, driver)
        want = [f"Message {n:03d}" for n in range(COUNT, 0, -1)]
        listed = wait_for(lambda: page(wd, SUBJECTS_JS) == want, 40)
        results.check("the inbox lists the server's mail", bool(listed), repr(page(wd, SUBJECTS_JS)))
        shell = shell_pid(driver.pid, app)
        time.sleep(2)
        grabber = ScreenGrabber(display)
        inbox_picture = grabber.grab()
        picture(shots, inbox_picture, "window-before.png")

        # The web process ends under the open inbox. The driver's session ends with the page
        # it drove, so from here the window is judged by the back end's log and the screen.
        before = kill_page(results, shell, "first end")
        logged = wait_for(lambda: log_count(sidecar_log, RELOADED_LINE) == 1, 20)
        results.check("sidecar.log says the web process ended, with its reason", bool(logged), tail(sidecar_log, 8))
        listed_again = wait_for(lambda: listings_after(sidecar_log, RELOADED_LINE, 1), 60, 0.5)
        results.check("the reloaded page restores the session and asks for the inbox again", bool(listed_again),
                      tail(sidecar_log, 12))
        same = wait_for(lambda: likeness(grabber.grab(), inbox_picture) >= 0.97, 40, 0.5)
        reloaded_picture = grabber.grab()
        picture(shots, reloaded_picture, "window-reloaded.png")
        results.check("the window shows the inbox again as it was",
                      bool(same), f"likeness {likeness(reloaded_picture, inbox_picture):.3f}")
        after = web_processes(shell)
        results.check("a new web process serves the window", bool(after) and not set(after) & set(before),
                      f"before {before}, after {after}")
        lines = read_lines(sidecar_log) + read_lines(err_path)
        results.check("no line about the crash holds the page's mail",
                      not any("Message 00" in line for line in lines if "web process" in line), "")
        results.check("the console has the line too", any(RELOADED_LINE in line for line in read_lines(err_path)),
                      tail(err_path, 8))

        # Ended again and again within the minute: after three reloads the shell's own page.
        for n in (2, 3, 4):
            wait_for(lambda: web_processes(shell), 20, 0.2)
            pids = kill_page(results, shell, f"end {n}")
            if n < 4:
                wait_for(lambda: listings_after(sidecar_log, RELOADED_LINE, n), 60, 0.5)
                wait_for(lambda: set(web_processes(shell)) - set(pids), 20, 0.2)
        stopped = wait_for(lambda: log_count(sidecar_log, STOPPED_LINE) == 1, 20)
        results.check("the fourth end within a minute is not reloaded, and the log says so", bool(stopped),
                      tail(sidecar_log, 8))
        time.sleep(3)
        stopped_picture = grabber.grab()
        picture(shots, stopped_picture, "window-stopped.png")
        results.check("the window shows another page than the inbox", likeness(stopped_picture, inbox_picture) < 0.9,
                      f"likeness {likeness(stopped_picture, inbox_picture):.3f}")
        results.check("it stays: no reload and no listing follows",
                      log_count(sidecar_log, RELOADED_LINE) == 3 and not listings_after(sidecar_log, STOPPED_LINE, 1),
                      tail(sidecar_log, 5))
        results.check("the shell lives on", alive(shell), "")
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path, servers=[dovecot],
                logs=[("frontend.log", log_path), ("sidecar.log", sidecar_log)])


def main():
    return run_mail_e2e(run, "corvella-webcrash-e2e-")


if __name__ == "__main__":
    sys.exit(main())
