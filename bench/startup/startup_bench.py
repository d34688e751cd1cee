#!/usr/bin/env python3
"""Start-up time and memory of the real corvella shell (run by hand, never asserts).

Each run: exec the shell under Xvfb with the inspector server on, attach
WebKitWebDriver to it (--target), read the page's navigation timing once it is
ready, then sum RSS and PSS over the shell and every descendant process.
See bench/README.md.
"""

import argparse
import gzip
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import app_key_file, back_end_headers  # noqa: E402

PRESERVE_LINE = "[velun] Preserving persisted runtime state on startup."
READY_LINE = "[velun] Corvella app initialized successfully!"
# The same user start_dovecot (tests/e2e/road_e2e.py) creates.
MAIL_USER, MAIL_PASSWORD = "road@example.test", "road-pass"

TIMING_JS = """
const nav = performance.getEntriesByType("navigation")[0];
const fcp = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
return {
  origin: performance.timeOrigin,
  responseEnd: nav ? nav.responseEnd : null,
  domInteractive: nav ? nav.domInteractive : null,
  dclStart: nav ? nav.domContentLoadedEventStart : null,
  dclEnd: nav ? nav.domContentLoadedEventEnd : null,
  loadEnd: nav ? nav.loadEventEnd : null,
  fcp: fcp ? fcp.startTime : null,
};
"""

MAILBOX_JS = """
const root = document.querySelector("[data-corvella-root]");
return !!root && root.dataset.startupView === "ready";
"""

STORE_JS = """
const done = arguments[arguments.length - 1];
window.__VELUN__.invoke("write_secure_store", {namespace: "session", json: arguments[0]}).then(
  () => done(true), () => done(false));
"""

# The sign-in view itself, drawn: its region with the first step's heading.
SIGNIN_JS = """
const root = document.querySelector("[data-corvella-root]");
return !!root && root.dataset.startupView === "sign-in" && !!document.querySelector("#login-region h1");
"""

READY_JS = """
return document.readyState === "complete" && !!document.querySelector("[data-corvella-root] h1");
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, interval=0.005):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def call(base, method, path, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"{}").get("value")


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                data = f.read()
        except OSError:
            continue
        ppid = int(data[data.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(root):
    kids, out, todo = children_map(), [root], [root]
    while todo:
        for c in kids.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def memory(root):
    """{'shell'|'web'|'network'|'back end'|'other': (rss_kib, pss_kib)} over root and its descendants."""
    groups = {}
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                fields = dict(l.split(":", 1) for l in f if l.startswith(("Rss:", "Pss:")))
        except OSError:
            continue
        kind = ("shell" if pid == root else "web" if comm.startswith("WebKitWebProces")
                else "network" if comm.startswith("WebKitNetworkPr") else "back end" if comm == "sidecar_api"
                else "other")
        rss, pss = (int(fields[k].split()[0]) for k in ("Rss", "Pss"))
        old = groups.get(kind, (0, 0))
        groups[kind] = (old[0] + rss, old[1] + pss)
    return groups


def web_split(root):
    """The web process's PSS in KiB split into anonymous memory (script heap, DOM, caches) and
    mapped files (code), with the number of GStreamer plugin files it has mapped."""
    anon = files = 0
    plugins, path = set(), None
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/smaps") as f:
                for line in f:
                    head = line.split()
                    if head and "-" in head[0] and not head[0].endswith(":"):
                        path = head[5] if len(head) > 5 else ""
                        if "/gstreamer-1.0/" in path:
                            plugins.add(path)
                    elif head and head[0] == "Pss:":
                        if path.startswith("/") and not path.startswith("/memfd"):
                            files += int(head[1])
                        else:
                            anon += int(head[1])
        except OSError:
            continue
    return {"anon": anon, "files": files, "gst_plugins": len(plugins)}


def save_smaps(root, folder, label):
    """Copies each process's smaps into folder as <label>-<n>-<kind>.smaps (n counts the runs)."""
    os.makedirs(folder, exist_ok=True)
    n = len({f.split("-")[1] for f in os.listdir(folder) if f.startswith(label + "-")}) + 1
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/smaps") as f:
                text = f.read()
        except OSError:
            continue
        kind = "shell" if pid == root else comm.split()[0].replace("/", "_")
        with open(os.path.join(folder, f"{label}-{n}-{kind}.smaps"), "w") as out:
            out.write(text)


def stop(p, grace=5):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def shell_env(home, display):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "WAYLAND_", "WEBKIT_", "GDK_", "GTK_"))}
    env.update(HOME=home, DISPLAY=display, GDK_BACKEND="x11", DBUS_SESSION_BUS_ADDRESS="disabled:",
               WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1", LANG="C.UTF-8",
               # A secret the bench knows, so it may sign in as the page does; the test
               # Dovecot's own certificate.
               CORVELLA_APP_KEY_FILE=app_key_file(home), CORVELLA_ALLOW_UNTRUSTED_LOOPBACK="1")
    return env


def start_driver(driver_bin):
    """WebKitWebDriver waiting for the shell's inspector: (process, its base URL, inspector port)."""
    inspector, driver_port = free_port(), free_port()
    base = f"http://127.0.0.1:{driver_port}"
    driver = subprocess.Popen([driver_bin, f"--port={driver_port}",
                               f"--target=127.0.0.1:{inspector}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)

    def driver_ready():
        try:
            return call(base, "GET", "/status", timeout=2) is not None
        except (OSError, ValueError):
            return False
    if not wait_for(driver_ready, 15, 0.05):
        stop(driver)
        raise RuntimeError("WebKitWebDriver did not come up")
    return driver, base, inspector


def new_session(base):
    deadline = time.monotonic() + 30
    while True:
        try:
            return call(base, "POST", "/session", {"capabilities": {"alwaysMatch": {}}})["sessionId"]
        except (OSError, urllib.error.HTTPError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def one_run(args, display, home, driver_bin, mailbox=False, setup=None):
    env = shell_env(home, display)
    # The driver is up before the shell starts, so it costs the timeline nothing.
    driver, base, inspector = start_driver(driver_bin)
    app = None
    try:
        env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector}"
        t0 = time.time_ns()
        app = subprocess.Popen([args.binary], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        seen = {}

        def read():
            for raw in app.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                seen.setdefault(line, time.time_ns())
        threading.Thread(target=read, daemon=True).start()
        if not wait_for(lambda: READY_LINE in seen or app.poll() is not None, 60):
            raise RuntimeError("the shell did not print its ready line")
        if READY_LINE not in seen:
            raise RuntimeError(f"the shell exited with {app.returncode}")

        if args.attach_delay:
            time.sleep(max(0.0, t0 / 1e9 + args.attach_delay - time.time()))
        session = new_session(base)
        execute = lambda js: call(base, "POST", f"/session/{session}/execute/sync",
                                  {"script": js, "args": []})
        if setup is not None:
            if not wait_for(lambda: execute("return !!window.__VELUN__"), 30):
                raise RuntimeError("the page has no bridge")
            setup(lambda js, *a: call(base, "POST", f"/session/{session}/execute/async",
                                      {"script": js, "args": list(a)}))
        t_signin = None
        if not mailbox and setup is None:
            # Nothing is stored: the sign-in view, with no loading road before it.
            if not wait_for(lambda: execute(SIGNIN_JS), 60):
                raise RuntimeError("the sign-in view did not show")
            t_signin = time.time_ns()
        t_mailbox = None
        if mailbox:
            # The default mailbox is in the store once the road reports the ready view.
            if not wait_for(lambda: execute(MAILBOX_JS), 60):
                view = execute("const r = document.querySelector('[data-corvella-root]');"
                               "return r ? r.dataset.startupView : 'no root';")
                raise RuntimeError(f"the default mailbox did not load (startup view: {view})")
            t_mailbox = time.time_ns()
        if not wait_for(lambda: execute(READY_JS), 30):
            raise RuntimeError("the page did not become ready")
        t_ready = time.time_ns()
        timing = execute(TIMING_JS)
        time.sleep(args.settle)
        mem = memory(app.pid)
        split = web_split(app.pid)
        if args.smaps:
            save_smaps(app.pid, args.smaps, "mailbox" if mailbox else "signin")
        try:
            call(base, "DELETE", f"/session/{session}", timeout=10)
        except OSError:
            pass

        ms = lambda ns: (ns - t0) / 1e6
        page = lambda key: (None if timing.get(key) is None
                            else timing["origin"] + timing[key] - t0 / 1e6)
        return {
            "preserve_line": ms(seen[PRESERVE_LINE]) if PRESERVE_LINE in seen else None,
            "ready_line": ms(seen[READY_LINE]),
            "nav_start": timing["origin"] - t0 / 1e6,
            "response_end": page("responseEnd"),
            "dom_interactive": page("domInteractive"),
            "dcl_start": page("dclStart"),
            "dcl_end": page("dclEnd"),
            "fcp": page("fcp"),
            "load_end": page("loadEnd"),
            "webdriver_ready": ms(t_ready),
            "mailbox_ready": ms(t_mailbox) if t_mailbox else None,
            "signin_shown": ms(t_signin) if t_signin else None,
            "mem": mem,
            "web_split": split,
        }
    finally:
        if app is not None:
            stop(app)
        stop(driver)


ROWS = [
    ("preserve_line", f'stdout: "{PRESERVE_LINE}"'),
    ("ready_line", f'stdout: "{READY_LINE}"'),
    ("nav_start", "page: navigation start (performance.timeOrigin)"),
    ("response_end", "page: index.html received from the scheme (responseEnd)"),
    ("dom_interactive", "page: HTML parsed, front-end scripts start (domInteractive)"),
    ("dcl_start", "page: front-end entry module has run (DOMContentLoaded start)"),
    ("dcl_end", "page: DOMContentLoaded handlers done"),
    ("fcp", "page: first contentful paint"),
    ("load_end", "page: load event end"),
    ("webdriver_ready", "WebDriver sees readyState complete + root h1 (upper bound)"),
    ("signin_shown", "WebDriver sees the sign-in view drawn (upper bound)"),
]


def mail_caches(home):
    found = []
    for d, _, files in os.walk(home):
        found += [os.path.join(d, f) for f in files if f.startswith("mail-cache.sqlite3")]
    return found


def sign_in_setup(imaps):
    """A setup hook: signs the back end in to Dovecot and stores the session in the shell."""
    def setup(execute_async):
        def answers():
            try:
                with urllib.request.urlopen("http://127.0.0.1:8009/api/sidecar-id", timeout=1):
                    return True
            except OSError:
                return False
        wait_for(answers, 30, 0.05)
        # Sign in once the road has ended on the sign-in view, as a user would: a road
        # still deciding clears what it finds stored when it ends signed out.
        view = ("const done = arguments[arguments.length - 1];"
                "const r = document.querySelector('[data-corvella-root]');"
                "done(r ? r.dataset.startupView : null);")
        if not wait_for(lambda: execute_async(view) == "sign-in", 60, 0.05):
            raise RuntimeError("the first start did not end on the sign-in view")
        body = {"provider": "other", "email": MAIL_USER, "password": MAIL_PASSWORD,
                "imap_server": "127.0.0.1", "imap_port": imaps, "smtp_server": "127.0.0.1",
                "smtp_port": 465, "allow_untrusted_loopback": True}
        req = urllib.request.Request("http://127.0.0.1:8009/api/sidecar/auth/login",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers=back_end_headers({"Content-Type": "application/json"}))
        with urllib.request.urlopen(req, timeout=30) as r:
            reply = json.loads(r.read())
        if reply.get("authenticated") is not True:
            raise RuntimeError("the back end did not sign in to Dovecot")
        vault = json.dumps({"mail": {"token": reply.get("token", ""), "provider": "other"}})
        if not execute_async(STORE_JS, vault):
            raise RuntimeError("the shell did not store the session")
    return setup


def mailbox_runs(args, display, root, driver_bin):
    """Pairs of (cold, warm) starts against Dovecot with a stored session."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
    from mail_fixture import Dovecot, message_text  # noqa: E402
    dovecot = None
    cold, warm = [], []
    try:
        dovecot = Dovecot(MAIL_USER, MAIL_PASSWORD,
                          [message_text(n, user=MAIL_USER) for n in range(args.messages)])
        imaps = dovecot.imaps
        home = os.path.join(root, "mail-home")
        os.makedirs(home)
        one_run(args, display, home, driver_bin, setup=sign_in_setup(imaps))
        for i in range(args.runs):
            caches = mail_caches(home)
            if not caches:
                raise RuntimeError("no mail cache to remove: the cold start would not be cold")
            for path in caches:
                os.remove(path)
            cold.append(one_run(args, display, home, driver_bin, mailbox=True))
            warm.append(one_run(args, display, home, driver_bin, mailbox=True))
            print(f"mailbox run {i + 1}/{args.runs}: cold {cold[-1]['mailbox_ready']:.1f} ms, "
                  f"warm {warm[-1]['mailbox_ready']:.1f} ms", file=sys.stderr, flush=True)
    finally:
        if dovecot:
            dovecot.stop()
    return cold, warm


STATIC_IMPORT = re.compile(r"(?:\bfrom|\bimport)\s*[\"'](\./[^\"']+\.js)[\"']")
ENTRY_SCRIPT = re.compile(r'<script[^>]*type="module"[^>]*src="([^"]+)"')
STYLESHEET = re.compile(r'<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"')


def first_screen_size(dist):
    """The script the first screen needs: the page's entry module and every module it
    imports statically, transitively (what loads on first use is left out), and the
    page's style sheets. Sizes in bytes: raw, and gzip -9 as a stand-in for the
    compressed size the shell serves."""
    index = os.path.join(dist, "index.html")
    if not os.path.exists(index):
        return None
    with open(index, encoding="utf-8") as f:
        html = f.read()
    def size(path):
        with open(path, "rb") as f:
            data = f.read()
        return len(data), len(gzip.compress(data, 9))
    seen, todo = set(), [os.path.join(dist, src.lstrip("/")) for src in ENTRY_SCRIPT.findall(html)]
    while todo:
        path = os.path.normpath(todo.pop())
        if path in seen or not os.path.exists(path):
            continue
        seen.add(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        todo += [os.path.join(os.path.dirname(path), rel) for rel in STATIC_IMPORT.findall(text)]
    scripts = [size(p) for p in seen]
    every = [os.path.join(d, n) for d, _, names in os.walk(dist) for n in names if n.endswith(".js")]
    later = [size(p) for p in every if os.path.normpath(p) not in seen]
    styles = [size(os.path.join(dist, href.lstrip("/"))) for href in STYLESHEET.findall(html)
              if os.path.exists(os.path.join(dist, href.lstrip("/")))]
    total = lambda rows, i: sum(r[i] for r in rows)  # noqa: E731
    return {"files": len(scripts), "raw": total(scripts, 0), "gzip": total(scripts, 1),
            "later_files": len(later), "later_raw": total(later, 0), "later_gzip": total(later, 1),
            "css_raw": total(styles, 0), "css_gzip": total(styles, 1)}


def default_frontend(binary):
    """The front end compiled into that shell, else the front end's own last build."""
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(os.path.dirname(binary), "package", "frontend-dist"),
                      os.path.join(here, "..", "..", "frontend", ".output", "public")):
        if os.path.exists(os.path.join(candidate, "index.html")):
            return candidate
    return None


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a", "n/a", "n/a"
    return tuple(f"{v:8.1f}" for v in (statistics.median(values), min(values), max(values)))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--binary", default=os.path.join(here, "..", "..", "build", "corvella"))
    ap.add_argument("--settle", type=float, default=1.0,
                    help="seconds to wait after the page is ready before reading memory")
    ap.add_argument("--attach-delay", type=float, default=0.0,
                    help="attach WebDriver this many seconds after exec instead of right after "
                         "the ready line (shows whether attaching disturbs the page timings)")
    ap.add_argument("--warm", action="store_true",
                    help="reuse one HOME (after one unmeasured launch) instead of a fresh one per run")
    ap.add_argument("--mailbox", action="store_true",
                    help="also time exec -> default mailbox loaded against Dovecot on loopback, "
                         "cold (mail cache removed) and warm (the next start); needs root for Dovecot")
    ap.add_argument("--messages", type=int, default=1,
                    help="messages in the INBOX of the --mailbox runs (10000: a large inbox open)")
    ap.add_argument("--frontend", default=None,
                    help="the built front end whose first-screen script is measured (default: the one "
                         "compiled into the binary's build, else frontend/.output/public)")
    ap.add_argument("--smaps", default=None, metavar="DIR",
                    help="also save every process's /proc/<pid>/smaps at each memory reading into DIR")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.frontend = args.frontend or default_frontend(args.binary)
    driver_bin, xvfb_bin = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    if not driver_bin or not xvfb_bin:
        sys.exit("needs WebKitWebDriver (webkit2gtk-driver) and Xvfb (xvfb)")

    root = tempfile.mkdtemp(prefix="corvella-bench-")
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen([xvfb_bin, "-displayfd", str(write_fd), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as r:
        display = ":" + r.readline().decode().strip()
    results = []
    try:
        shared_home = os.path.join(root, "home")
        if args.warm:
            os.makedirs(shared_home)
            one_run(args, display, shared_home, driver_bin)
        for i in range(args.runs):
            home = shared_home if args.warm else os.path.join(root, f"home{i}")
            os.makedirs(home, exist_ok=True)
            r = one_run(args, display, home, driver_bin)
            results.append(r)
            print(f"run {i + 1}/{args.runs}: page ready at {r['dcl_start']:.1f} ms "
                  f"(DOMContentLoaded), PSS {sum(p for _, p in r['mem'].values()) / 1024:.1f} MiB",
                  file=sys.stderr, flush=True)
        if args.mailbox:
            cold, warm = mailbox_runs(args, display, root, driver_bin)
    finally:
        stop(xvfb)
        shutil.rmtree(root, ignore_errors=True)

    print(f"\nCorvella start-up: {args.runs} runs, "
          f"{'one HOME reused (warm)' if args.warm else 'fresh HOME each run (first launch)'}, "
          f"Xvfb {display}, {os.cpu_count()} CPUs, binary {args.binary}")
    print("Times in ms from exec of the shell; the shell runs with WEBKIT_INSPECTOR_SERVER set "
          "and WebKitWebDriver attached after its ready line.\n")
    width = max(len(label) for _, label in ROWS) + 2
    print(f"{'time':<{width}}{'median':>9}{'min':>9}{'max':>9}")
    for key, label in ROWS:
        med, lo, hi = stats([r[key] for r in results])
        print(f"{label:<{width}}{med:>9}{lo:>9}{hi:>9}")

    pairs = [(r["signin_shown"], r["dcl_start"]) for r in results
             if r["signin_shown"] is not None and r["dcl_start"]]
    if pairs:
        ratios = [s / d for s, d in pairs]
        print(f"\nexec -> sign-in view shown / exec -> first script (same run): median "
              f"{statistics.median(ratios):.2f}x (min {min(ratios):.2f}x, max {max(ratios):.2f}x)")

    if args.mailbox:
        print(f"\nexec -> default mailbox in the store (root's startup view 'ready', seen by "
              f"WebDriver: an upper bound), Dovecot on loopback, stored session, {args.runs} pairs")
        print(f"{'time':<{width}}{'median':>9}{'min':>9}{'max':>9}")
        for name, runs in (("cold (fresh mail cache)", cold), ("warm (second start)", warm)):
            for key, label in (("dcl_start", "first script (DOMContentLoaded start)"),
                               ("mailbox_ready", "default mailbox in the store")):
                med, lo, hi = stats([r[key] for r in runs])
                print(f"{name + ': ' + label:<{width}}{med:>9}{lo:>9}{hi:>9}")

    sizes = first_screen_size(args.frontend) if args.frontend else None
    if sizes:
        print(f"\nfirst screen's script ({args.frontend}): entry and its static imports, "
              f"{sizes['files']} files, {sizes['raw'] / 1024:.1f} KiB ({sizes['gzip'] / 1024:.1f} KiB gzip -9); "
              f"style sheets {sizes['css_raw'] / 1024:.1f} KiB ({sizes['css_gzip'] / 1024:.1f} KiB)")
        print(f"loaded on first use: {sizes['later_files']} files, {sizes['later_raw'] / 1024:.1f} KiB "
              f"({sizes['later_gzip'] / 1024:.1f} KiB gzip -9)")
    else:
        print("\nfirst screen's script: no built front end found (--frontend DIR)")

    print_memory(f"memory {args.settle:g} s after the page is ready, first launch (sign-in view), MiB",
                 results, width)
    if args.mailbox:
        for name, runs in (("cold", cold), ("warm", warm)):
            print_memory(f"memory {args.settle:g} s after the default mailbox ({args.messages} messages) is in the "
                         f"store, {name} start, MiB", runs, width)


# What the floor counts (the window's process with its web and network processes) apart from
# the back end, which the bare view does not have.
WINDOW_KINDS = ("shell", "web", "network", "other")


def print_memory(title, results, width):
    print(f"\n{title}")
    print(f"{'':<{width}}{'median':>9}{'min':>9}{'max':>9}")
    kinds = [("shell and its web processes (as the floor counts)", WINDOW_KINDS), ("shell (corvella)", ("shell",)),
             ("WebKitWebProcess", ("web",)), ("WebKitNetworkProcess", ("network",)),
             ("other descendants", ("other",)), ("back end (sidecar_api)", ("back end",)),
             ("total with the back end", WINDOW_KINDS + ("back end",))]
    for i, metric in enumerate(("RSS", "PSS")):
        for label, group in kinds:
            values = [sum(r["mem"][k][i] for k in group if k in r["mem"]) / 1024 for r in results
                      if any(k in r["mem"] for k in group)]
            if values:
                med, lo, hi = stats(values)
                print(f"{metric + ' ' + label:<{width}}{med:>9}{lo:>9}{hi:>9}")
    for key, label, scale in (("anon", "PSS WebKitWebProcess: anonymous (heap, DOM)", 1024),
                              ("files", "PSS WebKitWebProcess: mapped files (code)", 1024),
                              ("gst_plugins", "GStreamer plugin files mapped (count)", 1)):
        med, lo, hi = stats([r["web_split"][key] / scale for r in results])
        print(f"{label:<{width}}{med:>9}{lo:>9}{hi:>9}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
