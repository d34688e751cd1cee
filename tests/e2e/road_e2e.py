#!/usr/bin/env python3
"""End to end: the start-up road restores a stored mail session and opens the
default mailbox, against the real back end and Dovecot on loopback."""
import os
import re
import signal
import sys
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (APP_KEY, Processes, app_copy, descendants, end_run, end_session, read_lines, run_e2e, run_logs,  # noqa: E402
                     shell_env, start_driver, start_shell, start_xvfb, store_mail_session, tail, wait_for)
from mail_fixture import Dovecot, sidecar_login  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "road@example.test", "road-pass"
ROAD_LINES = ["Corvella desktop frontend starting", "Starting sidecar auth bootstrap",
              "Completed sidecar auth bootstrap"]


PAGE_COOKIE_JS = """
const done = arguments[arguments.length - 1];
const api = 'http://127.0.0.1:8009/api/sidecar/auth/';
const headers = {'Content-Type': 'application/json', 'X-Corvella-Key': arguments[1]};
fetch(api + 'login', {method: 'POST', credentials: 'include', headers, body: JSON.stringify(arguments[0])})
  .then(() => fetch(api + 'restore', {method: 'POST', credentials: 'include', headers}))
  .then(r => r.json().then(b => done({status: r.status, restore: b.authenticated === true})))
  .catch(e => done({error: String(e)}));
"""
ROOT_VIEW_JS = "const r = document.querySelector('[data-corvella-root]'); return r ? r.dataset.startupView : null;"
START_LINE = "[velun] Received command to start sidecar."


def mail_caches(home):
    found = []
    for d, _, files in os.walk(home):
        found += [os.path.join(d, f) for f in files if f.startswith("mail-cache.sqlite3")]
    return found


def console_starts(root):
    # The shell inherits the driver's output: its console lines land in these files.
    return sum(line.strip() == START_LINE
               for name in ("driver.stdout", "driver.stderr")
               for line in read_lines(os.path.join(root, name)))


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def identity_answers():
    try:
        with urllib.request.urlopen("http://127.0.0.1:8009/api/sidecar-id", timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def road_lines(log_path):
    found = []
    for line in read_lines(log_path):
        m = re.match(r"^\[\d+\] \[\w+\]\[[\w-]+\] (.*?)(?: \{.*\})?$", line)
        if m and m.group(1) in ROAD_LINES + ["Sidecar auth bootstrap failed"]:
            found.append(m.group(1))
    return found


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    sidecar_log = os.path.join(os.path.dirname(log_path), "sidecar.log")
    dovecot = None
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    try:
        dovecot = Dovecot(USER, PASSWORD, [
            "From: a@example.test\r\nTo: road@example.test\r\nSubject: Road check\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <road@example.test>\r\n\r\nHello\r\n"])
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)

        # First run: sign in through the back end and store the session as the sign-in view would.
        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute("return !!window.__VELUN__"), 30)
        wait_for(lambda: road_lines(log_path), 20)

        # No stored credentials: the road stops on sign-in and asks the back end for no mail.
        signin = wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 20)
        results.check("with no stored session the road ends on sign-in", bool(signin),
                      repr(wd.execute(ROOT_VIEW_JS)))
        # The mail cache is made only when a mail engine is built for an account.
        caches = mail_caches(home)
        results.check("the back end receives no mail request before sign-in", not caches, repr(caches))

        # The back end gone when the page checks: the check starts it through the shell.
        started_before = console_starts(root)
        sidecars = [pid for pid in descendants(driver.pid) if exe_name(pid) == "sidecar_api"]
        for pid in sidecars:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not identity_answers(), 10)
        wd.s("POST", "/refresh", {})
        relaunched = wait_for(lambda: console_starts(root) > started_before and identity_answers(), 30)
        results.check("the front end's check starts a missing back end", bool(relaunched and sidecars),
                      f"killed {sidecars}, start lines {console_starts(root)}")
        procs.remember_tree(driver.pid)
        reply = sidecar_login(dovecot.login_body())
        results.check("the back end signs in to Dovecot", reply.get("authenticated") is True,
                      repr({k: v for k, v in reply.items() if k != "token"}))
        # The restore after a 401 relies on the session cookie crossing from the page's scheme.
        cookie = wd.execute_async(PAGE_COOKIE_JS, dovecot.login_body(), APP_KEY)
        results.check("the page's session cookie reaches the back end's restore", cookie.get("restore") is True,
                      repr(cookie))
        store_mail_session(results, wd, reply.get("token", ""))
        end_session(wd)
        before = len(road_lines(log_path))
        sidecar_before = len(read_lines(sidecar_log))

        # Next start: the road restores the session and opens the default mailbox.
        start_shell(wd, app, procs, driver)
        got = wait_for(lambda: road_lines(log_path)[before:] == ROAD_LINES, 40)
        results.check("frontend.log shows the road's lines in order", bool(got), repr(road_lines(log_path)[before:]))
        loaded = wait_for(lambda: wd.execute(
            "return document.querySelector('[data-corvella-root]').dataset.startupView === 'ready'"), 30)
        results.check("the loading state ends with a mail session", bool(loaded), tail(log_path, 8))
        # The browser cache was empty, so the row can only have come from the back end.
        shown = wait_for(lambda: wd.execute(
            "return [...document.querySelectorAll('#message-list-region [role=option] .message-subject')]"
            ".map(e => e.textContent.trim())") == ["Road check"], 30)
        served = [line for line in read_lines(sidecar_log)[sidecar_before:]
                  if re.search(r" POST /api/sidecar/auth/bootstrap 200$", line)]
        results.check("the back end served the inbox listing shown at the next start", bool(shown) and bool(served),
                      repr(read_lines(sidecar_log)[sidecar_before:]))
        end_session(wd)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if dovecot:
            dovecot.stop()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def main():
    if not os.path.exists("/usr/sbin/dovecot"):
        print("skipped: dovecot not installed", flush=True)
        return 77

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-road-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
