#!/usr/bin/env python3
"""CPU of the idle sign-in screen of the real corvella shell (run by hand, never asserts).

Each run: a fresh HOME (nothing stored), the shell under Xvfb with WebKitWebDriver
attached, wait until the sign-in view is drawn, let it settle, then count the CPU time
of the shell and of every process under it over a window of a few seconds, from
/proc/<pid>/stat. The floor is the bare web view of ../shared/bench/floor (the same
window size, a one-line page), idle over the same window in the same sitting.
See bench/README.md.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
from startup_bench import (READY_LINE, SIGNIN_JS, call, new_session, shell_env,  # noqa: E402
                           start_driver, stop, tree, wait_for)

FLOOR_SOURCE = os.path.join(HERE, "..", "..", "..", "..", "shared", "bench", "floor", "floor.c")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(root):
    """{'shell'|'web'|'network'|'other': utime + stime in clock ticks} over root and its descendants."""
    out = {}
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                data = f.read()
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        fields = data[data.rfind(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])
        kind = ("shell" if pid == root else "web" if comm.startswith("WebKitWebProces")
                else "network" if comm.startswith("WebKitNetworkPr") else "other")
        out[kind] = out.get(kind, 0) + ticks
    return out


def sample(root, window):
    """Per cent of one core used by each kind of process over `window` seconds."""
    before, t0 = cpu_ticks(root), time.monotonic()
    time.sleep(window)
    after, t1 = cpu_ticks(root), time.monotonic()
    return {k: 100.0 * (after.get(k, 0) - before.get(k, 0)) / TICKS / (t1 - t0)
            for k in set(before) | set(after)}


def corvella_run(args, display, home, driver_bin):
    env = shell_env(home, display)
    if args.reduced_motion:
        env["GTK_ENABLE_ANIMATIONS"] = "0"
    driver, base, inspector = start_driver(driver_bin)
    app = None
    try:
        env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector}"
        app = subprocess.Popen([args.binary], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        seen = set()

        def read():
            for raw in app.stdout:
                seen.add(raw.decode("utf-8", "replace").rstrip("\n"))
        threading.Thread(target=read, daemon=True).start()
        if not wait_for(lambda: READY_LINE in seen or app.poll() is not None, 60):
            raise RuntimeError("the shell did not print its ready line")
        session = new_session(base)
        execute = lambda js: call(base, "POST", f"/session/{session}/execute/sync",  # noqa: E731
                                  {"script": js, "args": []})
        if not wait_for(lambda: execute(SIGNIN_JS), 60):
            raise RuntimeError("the sign-in view did not show")
        time.sleep(args.settle)
        return sample(app.pid, args.window)
    finally:
        if app is not None:
            stop(app)
        stop(driver)


def floor_run(args, display, home, floor_bin):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WEBKIT_"))}
    env.update(HOME=home, XDG_CACHE_HOME=os.path.join(home, "c"), XDG_DATA_HOME=os.path.join(home, "d"),
               DISPLAY=display, WEBKIT_DISABLE_DMABUF_RENDERER="1", EXEC_MS="0",
               KEEP_MS=str(int((args.settle + args.window + 30) * 1000)))
    p = subprocess.Popen([floor_bin], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True, text=True)
    try:
        if "dcl_ms" not in (p.stdout.readline() or ""):
            raise RuntimeError("the floor did not load its page")
        time.sleep(args.settle)
        return sample(p.pid, args.window)
    finally:
        stop(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "corvella"))
    ap.add_argument("--window", type=float, default=5.0, help="seconds of idle counted")
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds between the sign-in view shown and the count")
    ap.add_argument("--floor", default=FLOOR_SOURCE, help="floor.c of the bare web view")
    ap.add_argument("--reduced-motion", action="store_true",
                    help="ask GTK for no animations (the web view then reports reduced motion)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    driver_bin, xvfb_bin = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    if not driver_bin or not xvfb_bin:
        sys.exit("needs WebKitWebDriver (webkit2gtk-driver) and Xvfb (xvfb)")

    root = tempfile.mkdtemp(prefix="corvella-idle-")
    floor_bin = os.path.join(root, "floor")
    cflags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], check=True,
                            capture_output=True, text=True).stdout.split()
    subprocess.run(["gcc", "-O2", args.floor, "-o", floor_bin, *cflags], check=True)
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen([xvfb_bin, "-displayfd", str(write_fd), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as r:
        display = ":" + r.readline().decode().strip()
    app_runs, floor_runs = [], []
    try:
        for i in range(args.runs):
            home = os.path.join(root, f"home{i}")
            os.makedirs(home)
            app_runs.append(corvella_run(args, display, home, driver_bin))
            floor_home = os.path.join(root, f"floor{i}")
            os.makedirs(floor_home)
            floor_runs.append(floor_run(args, display, floor_home, floor_bin))
            total = sum(app_runs[-1].values())
            print(f"run {i + 1}/{args.runs}: Corvella {total:.2f} %, floor "
                  f"{sum(floor_runs[-1].values()):.2f} % of a core", file=sys.stderr, flush=True)
    finally:
        stop(xvfb)
        shutil.rmtree(root, ignore_errors=True)

    print(f"\nIdle sign-in screen: {args.runs} runs, fresh HOME each, {args.window:g} s counted "
          f"{args.settle:g} s after the view showed, Xvfb {display}, {os.cpu_count()} CPUs"
          f"{', reduced motion' if args.reduced_motion else ''}")
    print("per cent of one core (utime + stime from /proc), medians (min-max)\n")
    fmt = lambda v: f"{statistics.median(v):6.2f} ({min(v):.2f}-{max(v):.2f})"  # noqa: E731
    rows = [("shell + web process", lambda r: r.get("shell", 0) + r.get("web", 0)),
            ("shell (corvella)", lambda r: r.get("shell", 0)),
            ("WebKitWebProcess", lambda r: r.get("web", 0)),
            ("everything under the shell", lambda r: sum(r.values()))]
    print(f"{'':<30}{'Corvella':>22}{'bare web view (floor)':>26}{'ratio':>8}")
    for label, pick in rows:
        a, f = [pick(r) for r in app_runs], [pick(r) for r in floor_runs]
        ratio = statistics.median(a) / statistics.median(f) if statistics.median(f) > 0 else float("nan")
        print(f"{label:<30}{fmt(a):>22}{fmt(f):>26}{ratio:>7.2f}x")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
