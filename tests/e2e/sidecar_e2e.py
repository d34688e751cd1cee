#!/usr/bin/env python3
"""End-to-end test of the back-end supervisor in the real corvella executable.

A stand-in back end (the test double the supervisor tests build) sits beside the
shell as `sidecar_api`: set-up launches it, its output lines reach the page as
"sidecar-stdout" events and "sidecar.log", and closing the window sends it the
stop request. Usage: sidecar_e2e.py path/to/corvella path/to/fake_sidecar.
Exit 77 when Xvfb or WebKitWebDriver is missing.
"""

import os
import socket
import sys
import traceback

from harness import (APP_ID, SKIP, Processes, app_copy, end_run, invoke, new_session, read_lines, run_e2e,
                     run_logs, shell_env, shell_pid, start_driver, start_xvfb, tail, wait_for)

LISTEN_JS = """
window.__e2eSidecar = [];
window.__VELUN__.listen("sidecar-stdout", (e) => window.__e2eSidecar.push(e.payload));
return true;
"""
SEEN_JS = "return window.__e2eSidecar || [];"


def port_free(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) != 0


def run(results, binary, fake, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, fake)
    mark = os.path.join(root, "stop-request")
    sidecar_log = os.path.join(home, ".local", "share", APP_ID, "logs", "sidecar.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    try:
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        env.update(FAKE_SIDECAR_STAY="stdin", FAKE_SIDECAR_TICK_MS="300", FAKE_SIDECAR_MARK=mark)
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        new_session(wd, app)
        app_pid = shell_pid(driver.pid, app)
        procs.remember_tree(driver.pid)
        wait_for(lambda: wd.execute("return !!window.__VELUN__"), 30)
        wd.execute(LISTEN_JS)

        seen = []
        wait_for(lambda: seen.extend(wd.execute(SEEN_JS)) or any(p.startswith("tick ") for p in seen), 15)
        ticks = [p for p in seen if p.startswith("tick ")]
        results.check("the back end's output lines reach the page, terminator included",
                      bool(ticks) and all(p.endswith("\n") for p in ticks), repr(seen[-5:]))

        running = invoke(wd, "is_sidecar_running")
        results.check("is_sidecar_running answers true",
                      running.get("settled") == "resolved" and running.get("value") is True,
                      repr(running))

        lines = read_lines(out_path)
        launched = "[velun] Launching sidecar binary: sidecar_api" in lines
        forwarded = any(l.startswith("Sidecar stdout: tick ") for l in lines)
        results.check("set-up launched the back end and its lines reach the console", launched and forwarded,
                      tail(out_path, 12))
        logged = [l for l in read_lines(sidecar_log) if " stdout tick " in l]
        results.check("sidecar.log gets the lines without their terminator",
                      bool(logged) and all(l.split("] ", 1)[1].startswith("stdout tick ") for l in logged),
                      repr(read_lines(sidecar_log)[-3:]))

        # Closing the window goes through the exit path, which writes the stop request.
        wd.s("DELETE", "/window", timeout=30)
        got = wait_for(lambda: os.path.exists(mark) and open(mark).read() == "shutdown requested", 15)
        results.check("closing the window sends the back end the stop request", bool(got),
                      f"mark: {open(mark).read() if os.path.exists(mark) else 'none'}; {tail(out_path, 6)}")
        results.check("the console reports the stop request",
                      wait_for(lambda: "[velun] Sidecar closed." in read_lines(out_path), 10), tail(out_path, 6))
        wd.session = None
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)


def main():
    if not port_free(8009):
        print("skipped: port 8009 is taken on this machine; the launch would be refused", flush=True)
        return SKIP

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-sidecar-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
