#!/usr/bin/env python3
"""Key to speech under Orca, against a bare GTK list of the same rows (run by hand, never asserts).

In one sitting, under one Orca (its default settings, its debug file), with real X key events
sent through XTEST: the real shell signed in to Dovecot on loopback, and the floor (floor.c, a
GtkListBox whose rows carry the texts the shell's rows carry). Each key is timed from its X event
to the first utterance in Orca's debug file (its own time stamps) that says what the key should
bring: Down in the message list → the next row, Enter → the message's subject, Escape → its row
again, Control+S (star) and Control+Space (select) → their "notification …". Orca is left to go
quiet before each key.
With --binary given twice, both builds are measured in the same sitting (before and after).
See bench/README.md.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "typing"))
from harness import (Processes, app_copy, run_logs, shell_env, shell_pid, start_driver, start_xvfb,  # noqa: E402
                     stop_run, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROWS_JS, signed_in_start  # noqa: E402
import account_fixture  # noqa: E402
import orca_harness  # noqa: E402
from orca_harness import Orca, X11Keys, accessible_shell_env, find_window, start_accessibility_bus  # noqa: E402
from typing_bench import XKeys  # noqa: E402

PASSWORD = "speech-pass"
FLOOR_TITLE = "speech floor"

# What each key should make Orca say, by the row it acts on.
STATUS_STAR = r"^notification (Starred message|Removed star from message) from "
STATUS_SELECT = r"^notification (Selected|Not selected)\. \d+ messages? selected\.$"
MEASURES = (
    ("down", "Down in the list → the next row"),
    ("enter", "Enter → the message's subject"),
    ("escape", "Escape from the message → its row"),
    ("star", "Control+S (star) → \"notification …\""),
    ("select", "Control+Space (select) → \"notification …\""),
)

# The rows as the list draws them, with the texts the floor's rows carry.
ROW_TEXTS_JS = """
return [...document.querySelectorAll('#message-list-region [role=option]')].map(r => {
  const part = (name) => (r.querySelector('[id$="-' + name + '"]') || {}).textContent || '';
  return {label: r.getAttribute('aria-label') || '', subject: part('subject').trim(),
          snippet: part('snippet').trim(), name: part('from').trim()};
});
"""


def seconds_of_day(moment):
    return moment.hour * 3600 + moment.minute * 60 + moment.second + moment.microsecond / 1e6


class Keys(XKeys):
    """Key combinations ("Down", "ctrl+s") through XTEST; press() answers when the key went out,
    on the clock Orca stamps its debug file with."""
    NAMES = {"ctrl": "Control_L", "shift": "Shift_L", " ": "space"}

    def code(self, name):
        return self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(self.NAMES.get(name, name).encode()))

    def press(self, combo):
        *mods, key = [self.code(n) for n in combo.split("+")]
        for m in mods:
            self.xt.XTestFakeKeyEvent(self.dpy, m, 1, 0)
        self.xt.XTestFakeKeyEvent(self.dpy, key, 1, 0)
        self.x.XFlush(self.dpy)
        sent = seconds_of_day(datetime.datetime.now())
        self.xt.XTestFakeKeyEvent(self.dpy, key, 0, 0)
        for m in reversed(mods):
            self.xt.XTestFakeKeyEvent(self.dpy, m, 0, 0)
        self.x.XFlush(self.dpy)
        return sent


_STAMP = re.compile(r"^(\d\d):(\d\d):(\d\d(?:\.\d+)?) - ")
_QUEUED = re.compile(r"EVENT MANAGER: Queueing (object:[\w:-]+|window:[\w:-]+|document:[\w:-]+)")


class DebugFile:
    """Orca's debug file read as it grows: its time-stamped entries, continuation lines joined."""

    def __init__(self, path):
        self.path, self.offset, self.rest, self.open_lines, self.entries = path, 0, b"", [], []

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        self.offset += len(data)
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        # The last entry may still go on in lines not written yet: it waits for the next one.
        joined = orca_harness.joined_lines(self.open_lines + data[:cut].decode("utf-8", "replace").splitlines())
        self.open_lines = joined[-1:]
        for entry in joined[:-1]:
            m = _STAMP.match(entry)
            if m:
                self.entries.append((int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3]), entry))

    def wait_for(self, since, pattern, timeout=15):
        """The first utterance stamped after `since` that matches: (stamp, text, object events
        Orca queued from `since` to it, the stamp of the first focus event among them) or None."""
        rx = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        start = 0
        while True:
            self.read()
            events, focus = [], None
            for i in range(start, len(self.entries)):
                stamp, entry = self.entries[i]
                if stamp < since:
                    start = i + 1
                    continue
                queued = _QUEUED.search(entry)
                if queued:
                    events.append(queued[1])
                    if focus is None and queued[1] == "object:state-changed:focused" and "(1," in entry:
                        focus = stamp
                    continue
                text = orca_harness.utterance(entry)
                if text is not None and rx.search(text):
                    return stamp, text, events, focus
            if time.monotonic() > deadline:
                return None
            time.sleep(0.02)


class Sitting:
    """One Orca under one X display, and the keys into whatever window has the focus."""

    def __init__(self, procs, root, display, orca):
        self.procs, self.root, self.display, self.orca = procs, root, display, orca
        self.debug = DebugFile(orca.log_path)
        self.keys = Keys(display)

    def settle(self, seconds=0.8):
        self.orca.idle(seconds, timeout=30)

    def timed(self, combo, pattern):
        """Presses the key once Orca is quiet; answers the measurement, or None if never said."""
        self.settle()
        sent = self.keys.press(combo)
        heard = self.debug.wait_for(sent, pattern)
        if heard is None:
            print(f"  never heard after {combo}: {pattern!r}; last said {self.orca.spoken()[-4:]!r}",
                  file=sys.stderr, flush=True)
            return None
        stamp, text, events, focus = heard
        return {"ms": (stamp - sent) * 1000, "events": len(events),
                "focus_ms": (focus - sent) * 1000 if focus is not None else None, "text": text}

    def untimed(self, combo, pattern=None):
        self.settle()
        sent = self.keys.press(combo)
        if pattern:
            self.debug.wait_for(sent, pattern)


def walk(sitting, rows, rounds, opens, toggles):
    """The same keys on either side. The focus starts on any row; rows are [{subject, ...}]."""
    out = {name: [] for name, _ in MEASURES}
    subject = lambda i: re.escape(rows[i]["subject"])  # noqa: E731
    for _ in range(rounds):
        sitting.untimed("Home", subject(0))
        for i in range(1, len(rows)):
            out["down"].append(sitting.timed("Down", subject(i)))
    sitting.untimed("Home", subject(0))
    for i in range(opens):
        if i:
            sitting.untimed("Down", subject(i))
        out["enter"].append(sitting.timed("Return", subject(i)))
        out["escape"].append(sitting.timed("Escape", subject(i)))
    for _ in range(toggles):
        out["star"].append(sitting.timed("ctrl+s", STATUS_STAR))
    for _ in range(toggles):
        out["select"].append(sitting.timed("ctrl+space", STATUS_SELECT))
    sitting.settle()
    return out


class Must:
    """The checks the sign-in helpers make: a failed one ends the run."""

    def check(self, name, ok, detail=""):
        if not ok:
            raise RuntimeError(f"{name}: {detail}")
        return ok


def app_side(sitting, index, binary, sidecar, driver_bin, count, walk_args):
    """The shell signed in to a fresh Dovecot; answers (the rows' texts, the measurements)."""
    root = os.path.join(sitting.root, f"app{index}")
    os.makedirs(root)
    home, app = app_copy(root, binary, sidecar)
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    user = f"speech{index}@example.test"
    procs = Processes()
    dovecot = wd = None
    try:
        dovecot = Dovecot(user, PASSWORD, [message_text(n, user=user) for n in range(1, count + 1)])
        driver, wd = start_driver(procs, accessible_shell_env(shell_env(home, sitting.display)), out, err, driver_bin)
        signed_in_start(Must(), wd, app, procs, driver, dovecot)
        if not wait_for(lambda: len(wd.execute(ROWS_JS) or []) == count, 60):
            raise RuntimeError(f"the inbox did not list {count} messages: "
                               f"{len(wd.execute(ROWS_JS) or [])}\n{tail(err_path, 10)}")
        window = find_window(sitting.display, shell_pid(driver.pid, app))
        if window is None:
            raise RuntimeError("the shell's window was not found")
        x11 = X11Keys(sitting.display, window)
        x11.focus()
        sitting.orca.wait_for(r"^notification (Corvella is loaded and ready|Email data loaded successfully)\.$",
                              timeout=30)
        sitting.settle(2.0)
        for _ in range(40):
            if (wd.execute(ACTIVE_JS) or {}).get("role") == "option":
                break
            x11.press("Tab", pause=0.3)
        else:
            raise RuntimeError(f"Tab did not reach the message list: {wd.execute(ACTIVE_JS)!r}")
        texts = wd.execute(ROW_TEXTS_JS)
        return texts, walk(sitting, texts, *walk_args)
    finally:
        stop_run(procs, wd, (out, err, xvfb_log))
        if dovecot:
            dovecot.stop()


def floor_side(sitting, floor_bin, texts, walk_args):
    rows_file = os.path.join(sitting.root, "floor-rows.tsv")
    with open(rows_file, "w", encoding="utf-8") as f:
        for t in texts:
            f.write("\t".join(t[k].replace("\t", " ").replace("\n", " ")
                              for k in ("label", "subject", "snippet", "name")) + "\n")
    home = os.path.join(sitting.root, "floor-home")
    os.makedirs(home)
    env = accessible_shell_env(shell_env(home, sitting.display))
    procs = Processes()
    try:
        # Just after a shell has gone, the accessibility registry can be too busy to take a new
        # program in; one that missed it stays unheard, so it is started again.
        for _ in range(4):
            sitting.settle(2.0)
            p = procs.start([floor_bin, rows_file], env=env, stdout=subprocess.PIPE, text=True)
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError("the floor did not start")
            window = find_window(sitting.display, p.pid, name=FLOOR_TITLE)
            if window is None:
                raise RuntimeError("the floor's window was not found")
            mark = sitting.orca.mark()
            X11Keys(sitting.display, window).focus()
            if sitting.orca.wait_for(re.escape(texts[0]["subject"]), since=mark, timeout=15):
                break
            procs.stop(p)
        else:
            raise RuntimeError("Orca never heard the floor")
        return walk(sitting, texts, *walk_args)
    finally:
        procs.stop_all()


# ---------------------------------------------------------------- the figures

def figures(samples, key="ms"):
    values = sorted(s[key] for s in samples if s and s.get(key) is not None)
    if not values:
        return None
    return {"median": statistics.median(values), "p90": values[int(0.9 * (len(values) - 1))], "n": len(values),
            "missing": sum(1 for s in samples if not s)}


def report(floor, apps, args):
    print(f"\nKey → speech under Orca {orca_version()}, {datetime.date.today()}, {os.cpu_count()} CPUs "
          f"(load {os.getloadavg()[0]:.1f}); {args.messages} rows, {args.rounds} rounds of Down, "
          f"{args.opens} opens, {args.toggles} of each status key")
    print("ms from the X key event to Orca's utterance (its debug file's stamps): median, p90; "
          "ratio = each to the floor's median\n")
    head = f"{'':<44}{'floor':>16}"
    for label, _ in apps:
        head += f"{label:>34}"
    print(head)
    print(f"{'':<44}{'median    p90':>16}" + f"{'median    p90   ratio  ratio p90':>34}" * len(apps))
    for name, title in MEASURES:
        f = figures(floor[name])
        line = f"{title:<44}" + (f"{f['median']:>8.0f}{f['p90']:>8.0f}" if f else f"{'n/a':>16}")
        for _, measured in apps:
            a = figures(measured[name])
            if a and f:
                line += (f"{a['median']:>10.0f}{a['p90']:>8.0f}{a['median'] / f['median']:>7.2f}x"
                         f"{a['p90'] / f['median']:>8.2f}x")
            else:
                line += f"{'n/a':>34}"
            if a and a["missing"]:
                line += f" ({a['missing']} never said)"
        print(line)
    print("\nper key, medians: object events Orca queued from the key to the utterance; "
          "ms from the key to Orca queueing the focus event")
    for name, title in MEASURES:
        parts = []
        for label, measured in [("floor", floor)] + apps:
            e, k = figures(measured[name], "events"), figures(measured[name], "focus_ms")
            parts.append(f"{label} {e['median'] if e else 'n/a'} events, "
                         + (f"focus {k['median']:.0f} ms" if k else "no focus event"))
        print(f"  {title}: " + "; ".join(parts))


def orca_version():
    r = subprocess.run(["orca", "--version"], capture_output=True, text=True, timeout=20)
    return (r.stdout.split() or ["?"])[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", action="append", help="a shell to measure (given twice: both, in turn)")
    ap.add_argument("--sidecar", default=None, help="the back end (default: sidecar_api beside the first binary)")
    ap.add_argument("--floor", default=None, help="the floor program (default: bench/speech_floor in the build)")
    ap.add_argument("--messages", type=int, default=25, help="rows in the list (one page at most)")
    ap.add_argument("--rounds", type=int, default=2, help="times Down goes through the rows")
    ap.add_argument("--opens", type=int, default=8, help="rows opened with Enter")
    ap.add_argument("--toggles", type=int, default=8, help="presses of each status key")
    ap.add_argument("--json", default=None, help="also write every measurement to this file")
    args = ap.parse_args()
    args.messages = max(3, min(args.messages, 25))
    args.opens = min(args.opens, args.messages)
    binaries = [os.path.abspath(b) for b in (args.binary or [os.path.join(HERE, "..", "..", "build", "corvella")])]
    build = os.path.dirname(binaries[0])
    sidecar = os.path.abspath(args.sidecar or os.path.join(build, "sidecar_api"))
    floor_bin = os.path.abspath(args.floor or os.path.join(build, "bench", "speech_floor"))
    driver_bin, xvfb_bin = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    missing = orca_harness.missing_tools() + [name for name, ok in (
        ("webkit2gtk-driver", driver_bin), ("xvfb", xvfb_bin), ("dovecot", os.path.exists("/usr/sbin/dovecot")))
        if not ok]
    if missing:
        sys.exit("needs " + ", ".join(missing))
    for path in binaries + [sidecar, floor_bin]:
        if not os.access(path, os.X_OK):
            sys.exit(f"not built: {path}")
    orca_harness.enter_private_session()

    root = tempfile.mkdtemp(prefix="corvella-speech-bench-")
    procs = Processes()
    xvfb_log = open(os.path.join(root, "xvfb.log"), "wb")
    account_fixture.begin_run(root, binaries[0])
    walk_args = (args.rounds, args.opens, args.toggles)
    try:
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        if not start_accessibility_bus(procs, xvfb_log):
            sys.exit("the accessibility bus did not start")
        orca = Orca.start(procs, root, display)
        if not orca.ready:
            sys.exit("Orca did not start:\n" + tail(orca.log_path, 20))
        sitting = Sitting(procs, root, display, orca)
        apps, texts = [], None
        for i, binary in enumerate(binaries):
            label = "app" if len(binaries) == 1 else f"app {i + 1}"
            print(f"{label}: {binary}", file=sys.stderr, flush=True)
            rows, measured = app_side(sitting, i, binary, sidecar, driver_bin, args.messages, walk_args)
            texts = texts or rows
            apps.append((label, measured))
        print("floor", file=sys.stderr, flush=True)
        floor = floor_side(sitting, floor_bin, texts, walk_args)
    finally:
        account_fixture.end_run()
        procs.stop_all()
        xvfb_log.close()
        if os.environ.get("CORVELLA_BENCH_KEEP"):
            print(f"kept {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"floor": floor, "apps": dict(apps), "binaries": binaries}, f, indent=1)
    report(floor, apps, args)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
