#!/usr/bin/env python3
"""Key to character painted, typed by real X key events (run by hand, never asserts).

Types TEXT at 20 keys a second with XTEST key events (the events xdotool sends) into, in one
sitting: the floor (floor.c, a bare web view with one text field, the same window size), and
in the real shell, signed in to Dovecot on loopback, the mailbox's search box, the composer's
To field and the composer's body. The same recorder (recorder.js) in every page notes, for each
input event, the field's length and the end of the next frame after it; a key's latency is the
time from its X event to the first frame that shows its character. See bench/README.md.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import account_fixture  # noqa: E402
from harness import (Processes, app_copy, invoke, new_session, run_logs, set_parent_death_signal,  # noqa: E402
                     shell_env, shell_pid, start_driver, start_xvfb, stop_run, wait_for)
from mail_fixture import Dovecot, message_text, sidecar_login  # noqa: E402
from mailbox_e2e import ROOT_VIEW_JS, ROWS_JS  # noqa: E402

USER, PASSWORD = "typing@example.test", "typing-pass"
TEXT = "quarterly garden news"  # 21 characters
INTERVAL = 0.05
with open(os.path.join(HERE, "recorder.js")) as f:
    RECORDER = f.read()

FIELDS = {
    "search box": "#email-search",
    "composer To": "#compose-to",
    "composer body": "#composer-message-body",
}

# Focuses the field with nothing in it (as the app's own clearing does, by an input event).
PREPARE_JS = """
const el = document.querySelector(arguments[0]);
if (!el) return null;
el.focus();
if ('value' in el) { el.value = ''; } else { el.textContent = ''; }
el.dispatchEvent(new InputEvent('input', {bubbles: true}));
window.__typing && (window.__typing.frames = [], window.__typing.keys = []);
return document.activeElement === el;
"""


class XKeys:
    """Key presses through XTEST on one display, each sent at its own time."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xt = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xt.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def type(self, text, interval=INTERVAL):
        codes = [self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(b"space" if c == " " else c.encode()))
                 for c in text]
        due = time.monotonic() + 0.2
        for code in codes:
            time.sleep(max(0.0, due - time.monotonic()))
            self.xt.XTestFakeKeyEvent(self.dpy, code, 1, 0)
            self.xt.XTestFakeKeyEvent(self.dpy, code, 0, 0)
            self.x.XFlush(self.dpy)
            due += interval


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True,
                          text=True, timeout=20).stdout.split()


def give_focus(display, window):
    xdotool(display, "mousemove", "--window", window, "40", "40")
    xdotool(display, "windowfocus", "--sync", window)


def latencies(seen, typed):
    """Per key, on the page's clock: ms from the key reaching the view to the first frame that
    shows its character (None if none did); and how many were shown when the last key came."""
    keys, frames = seen["keys"], seen["frames"]
    out = []
    for i, at in enumerate(keys[:typed]):
        shown = next((t for n, t in frames if n >= i + 1), None)
        out.append(None if shown is None else shown - at)
    out += [None] * (typed - len(out))
    shown_at_last = max([n for n, t in frames if keys and t <= keys[-1]] or [0])
    return out, shown_at_last


# ---------------------------------------------------------------- the floor

def floor_runs(display, runs, work):
    exe = os.path.join(work, "floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["gcc", "-O2", os.path.join(HERE, "floor.c"), "-o", exe, *flags], check=True)
    recorder = os.path.join(work, "recorder.js")
    with open(recorder, "w") as f:
        f.write(RECORDER)
    keys, out = XKeys(display), []
    env = dict(os.environ, DISPLAY=display, WEBKIT_DISABLE_DMABUF_RENDERER="1", DBUS_SESSION_BUS_ADDRESS="disabled:",
               NO_AT_BRIDGE="1", HOME=work, XDG_CACHE_HOME=os.path.join(work, "c"), XDG_DATA_HOME=os.path.join(work, "d"))
    for _ in range(runs):
        p = subprocess.Popen([exe, recorder], env=env, stdout=subprocess.PIPE, text=True)
        window = wait_for(lambda: (xdotool(display, "search", "--onlyvisible", "--pid", str(p.pid), "--name",
                                           "typing floor") or [None])[-1], 30)
        give_focus(display, window)
        ready = p.stdout.readline().split()
        if ready != ["ready"]:
            raise RuntimeError(f"the floor reported {ready!r}")
        time.sleep(1)
        keys.type(TEXT)
        line = p.stdout.readline()
        p.wait(timeout=20)
        if not line.startswith("typed "):
            raise RuntimeError(f"the floor reported {line!r}")
        out.append(latencies(json.loads(line[len("typed "):]), len(TEXT)))
    return out


# ---------------------------------------------------------------- the app

def app_runs(display, runs, root, binary, sidecar, driver_bin):
    procs = Processes()
    wd = dovecot = None
    home, app = app_copy(root, binary, sidecar)
    out_path, err_path, out, err, _ = run_logs(root)
    measured = {name: [] for name in FIELDS}
    try:
        dovecot = Dovecot(USER, PASSWORD, [message_text(n, user=USER) for n in range(60)])
        env = shell_env(home, display)
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        if not wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 60):
            raise RuntimeError("the first start did not end on the sign-in view")
        reply = sidecar_login(dovecot.login_body())
        vault = {"mail": {"token": reply.get("token", ""), "provider": "other"}}
        invoke(wd, "write_secure_store", {"namespace": "session", "json": json.dumps(vault)})
        wd.s("DELETE", "", timeout=30)
        wd.session = None
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        if not wait_for(lambda: len(wd.execute(ROWS_JS) or []) >= 20, 60):
            raise RuntimeError("the inbox did not list the messages")
        pid = shell_pid(driver.pid, app)
        window = (xdotool(display, "search", "--onlyvisible", "--pid", str(pid), "--name", "Corvella") or [None])[-1]
        keys = XKeys(display)
        time.sleep(2)  # what the start set off has settled
        wd.execute(RECORDER + "\nreturn true;")
        for name, selector in FIELDS.items():
            if name.startswith("composer") and not wd.execute(f"return !!document.querySelector('{selector}')"):
                wd.execute("document.querySelector('.compose-btn').click(); return true;")
                if not wait_for(lambda: wd.execute(f"return !!document.querySelector('{selector}')"), 15):
                    raise RuntimeError(f"the {name} did not appear")
                time.sleep(1)
            for _ in range(runs):
                if not wd.execute(PREPARE_JS, selector):
                    raise RuntimeError(f"the {name} could not be focused")
                give_focus(display, window)
                time.sleep(1.5)  # what clearing set off (a search) is over
                wd.execute("window.__typing.frames = []; window.__typing.keys = []; return true;")
                keys.type(TEXT)
                time.sleep(2.5)
                measured[name].append(latencies(wd.execute("return window.__typing;"), len(TEXT)))
    finally:
        stop_run(procs, wd, (out, err))
        if dovecot:
            dovecot.stop()
    return measured


def load_one_cpu(loops):
    """This process and all it starts on the last CPU, with `loops` busy loops beside them: a
    page that does more than the floor per key falls behind here as on a loaded machine."""
    cpu = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=set_parent_death_signal)
            for _ in range(loops)]


def summary(runs):
    every = [ms for lat, _ in runs for ms in lat if ms is not None]
    missing = sum(ms is None for lat, _ in runs for ms in lat)
    shown = statistics.median([s for _, s in runs])
    ordered = sorted(every)
    p90 = ordered[int(0.9 * (len(ordered) - 1))] if ordered else None
    return {"median": statistics.median(every) if every else None, "p90": p90,
            "max": max(every) if every else None, "shown_at_last": shown, "missing": missing}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5, help="times TEXT is typed into each field")
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "corvella"))
    ap.add_argument("--sidecar", default=None)
    ap.add_argument("--busy", type=int, default=0, metavar="N",
                    help="a loaded machine, the same for floor and app: the whole sitting on one CPU "
                         "with N busy loops beside it")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.sidecar = os.path.abspath(args.sidecar or os.path.join(os.path.dirname(args.binary), "sidecar_api"))
    driver_bin, xvfb_bin = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    if not driver_bin or not xvfb_bin or not shutil.which("xdotool"):
        sys.exit("needs WebKitWebDriver, Xvfb and xdotool")
    busy = load_one_cpu(args.busy) if args.busy else []
    root = tempfile.mkdtemp(prefix="corvella-typing-bench-")
    procs = Processes()
    xvfb_log = open(os.path.join(root, "xvfb.log"), "w")
    # The mail user holds a verified Corvella account, as an existing user does: without
    # one, the app asks about the account first and the mailbox waits behind that dialog.
    account_fixture.begin_run(root, args.binary)
    try:
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        # Half the floor's runs before the app's and half after: the machine's load moves.
        before = floor_runs(display, (args.runs + 1) // 2, root)
        app = {name: summary(r) for name, r in app_runs(display, args.runs, root, args.binary, args.sidecar,
                                                         driver_bin).items()}
        floor = summary(before + floor_runs(display, args.runs // 2, root))
    finally:
        for p in busy:
            p.kill()
            p.wait()
        account_fixture.end_run()
        procs.stop_all()
        xvfb_log.close()
        shutil.rmtree(root, ignore_errors=True)

    cpus = f"one CPU shared with {args.busy} busy loops" if args.busy else f"{os.cpu_count()} CPUs"
    print(f"\nTyping: {len(TEXT)} keys at {1 / INTERVAL:.0f} a second, {args.runs} runs per field, {cpus}")
    print("key → its character painted, ms: median, 90th percentile, max; characters shown when the last key "
          "went out (of 21); ratio = median / the floor's median\n")
    print(f"{'':<34}{'ratio':>7}{'median':>9}{'p90':>8}{'max':>8}{'shown':>7}")
    for label, s in [("floor: bare web view, one field", floor)] + [(f"app: {k}", v) for k, v in app.items()]:
        ratio = f"{s['median'] / floor['median']:.2f}x" if s["median"] and floor["median"] else "n/a"
        cells = [f"{s[k]:.1f}" if s[k] is not None else "n/a" for k in ("median", "p90", "max")]
        extra = f"  ({s['missing']} never shown)" if s["missing"] else ""
        print(f"{label:<34}{ratio:>7}{cells[0]:>9}{cells[1]:>8}{cells[2]:>8}{s['shown_at_last']:>7}{extra}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
