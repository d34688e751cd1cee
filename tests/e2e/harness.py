"""Shared pieces of the end-to-end tests of the real corvella executable:
results, processes ended by pid, Xvfb, WebKitWebDriver and a few page scripts.
Standard-library Python only.
"""

import ctypes
import hashlib
import hmac
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
APP_ID = "com.corvella.desktop"

# The back end answers only requests carrying the value the shell derives from the secret it
# hands over. The tests give the shell this secret through a private file, so that they may
# speak to the back end the shell started, as the page does.
TEST_APP_SECRET = "5a1dcafe0badf00d5a1dcafe0badf00d5a1dcafe0badf00d5a1dcafe0badf00d"
APP_KEY = hmac.new(bytes.fromhex(TEST_APP_SECRET), b"corvella page key v1", hashlib.sha256).hexdigest()
APP_KEY_HEADER = "X-Corvella-Key"


def app_key_file(folder):
    """Writes the test secret into a 0600 file in `folder`; answers its path."""
    path = os.path.join(folder, "corvella-app.key")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(TEST_APP_SECRET + "\n")
    return path


def back_end_headers(extra=None):
    """Headers of a request to the back end the shell started: the app's key, and `extra`."""
    headers = {APP_KEY_HEADER: APP_KEY}
    headers.update(extra or {})
    return headers


# ---------------------------------------------------------------- private namespaces

PRIVATE_NETWORK = "CORVELLA_E2E_PRIVATE_NETWORK"


def can_enter_namespaces():
    return os.geteuid() == 0 and shutil.which("unshare") is not None


def run_again_inside(unshare_args, marker, wrap=""):
    """Outside: runs this same script again under `unshare <unshare_args>` with loopback up
    (and `wrap` before the script, e.g. a bus launcher), and exits with its code. Inside
    (`marker` set): answers False. A time-out's SIGTERM or SIGHUP is passed on, so the run
    inside cleans up as it would if it had been sent to it."""
    if os.environ.get(marker) == "1":
        return False
    inner = " ".join(shlex.quote(a) for a in [sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]])
    command = ["unshare", *unshare_args, "sh", "-c", f"ip link set lo up && exec {wrap}{inner}"]
    env = dict(os.environ, **{marker: "1", PRIVATE_NETWORK: "1"})
    child = subprocess.Popen(command, env=env)

    def forward(signum, _):
        child.send_signal(signum)
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, forward)
    while True:
        try:
            code = child.wait()
            break
        except KeyboardInterrupt:
            continue
    sys.exit(code if code >= 0 else 1)


def enter_private_network():
    """Every run gets a network namespace of its own where it can (root and unshare):
    ports 8009 and 8011 and the mail servers' ports are then its own, so runs need not
    take turns. Elsewhere the runs share the machine's loopback (CTest serialises them)."""
    if os.environ.get(PRIVATE_NETWORK) == "1" or not can_enter_namespaces():
        return False
    return run_again_inside(["-n"], PRIVATE_NETWORK)


# ---------------------------------------------------------------- results

class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS  {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL  {name}" + (f": {detail}" if detail else ""), flush=True)
        return ok

    def skip(self, name, why):
        self.skipped += 1
        print(f"SKIP  {name}: {why}", flush=True)

    def summary(self):
        line = f"{self.passed} passed, {self.failed} failed"
        if self.skipped:
            line += f", {self.skipped} skipped"
        print(line, flush=True)


def wait_for(predicate, timeout, interval=0.1):
    """Polls until predicate() is truthy; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# ---------------------------------------------------------------- processes

def proc_stat(pid):
    """(ppid, state, starttime) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("ascii", "replace")
    except OSError:
        return None
    # The command name may hold spaces and parentheses: split after the last ')'.
    fields = data[data.rfind(")") + 2:].split()
    return int(fields[1]), fields[0], int(fields[19])


def alive(pid, starttime=None):
    st = proc_stat(pid)
    if st is None or st[1] in ("Z", "X"):
        return False
    return starttime is None or st[2] == starttime


def descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st:
                children.setdefault(st[0], []).append(int(name))
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def set_parent_death_signal():
    # If this script is killed outright, the kernel still ends Xvfb and the driver.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


class Processes:
    """Everything started here, ended by pid (checked against its start time)."""

    def __init__(self):
        self.popens = []
        self.known = {}  # pid -> starttime, for grandchildren the driver launched

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True,
                             preexec_fn=set_parent_death_signal, **kw)
        self.popens.append(p)
        return p

    def remember_tree(self, root):
        for pid in [root] + descendants(root):
            st = proc_stat(pid)
            if st:
                self.known.setdefault(pid, st[2])

    def stop(self, p, grace=5.0):
        if p.poll() is None:
            self.remember_tree(p.pid)
            p.terminate()
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)

    def stop_all(self):
        # The driver first (it ends what it launched), Xvfb last.
        for p in reversed(self.popens):
            try:
                self.stop(p)
            except Exception as e:  # keep going: the rest must still stop
                print(f"note: stopping {p.args[0]}: {e}", flush=True)
        for pid, start in self.known.items():
            if alive(pid, start):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        # SIGKILL is delivered asynchronously.
        wait_for(lambda: not self.leftovers(), 5)

    def leftovers(self):
        return [pid for pid, start in self.known.items() if alive(pid, start)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(procs, log, xvfb, screen="1280x1024"):
    read_fd, write_fd = os.pipe()
    p = procs.start([xvfb, "-displayfd", str(write_fd), "-screen", "0", f"{screen}x24",
                     "-nolisten", "tcp", "-noreset"],
                    stdout=log, stderr=subprocess.STDOUT, pass_fds=(write_fd,))
    os.close(write_fd)
    # Xvfb writes the display number it chose once it accepts clients.
    number = b""
    with os.fdopen(read_fd, "rb") as r:
        number = r.readline().strip()
    if not number.isdigit():
        raise RuntimeError("Xvfb did not report a display number")
    return p, ":" + number.decode()


# ---------------------------------------------------------------- WebDriver

class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"HTTP {status} {error}: {message}")
        self.error = error
        self.message = message


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read() or b"{}").get("value") or {}
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def ready(self):
        try:
            return bool(self.call("GET", "/status", timeout=2).get("ready"))
        except (OSError, WebDriverError, ValueError):
            return False

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})


def start_driver(procs, env, out, err, driver):
    # A port picked free can be taken before the driver binds it: try a few.
    for _ in range(3):
        port = free_port()
        p = procs.start([driver, f"--port={port}"], env=env, stdout=out, stderr=err)
        wd = WebDriver(port)
        if wait_for(lambda: wd.ready() or p.poll() is not None, 15) and p.poll() is None:
            return p, wd
        procs.stop(p)
    raise RuntimeError("WebKitWebDriver did not come up")


# ---------------------------------------------------------------- helpers

def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def tail(path, n=40):
    lines = read_lines(path)
    return "\n".join("    " + l for l in lines[-n:]) or "    (empty)"


INVOKE_JS = """
const done = arguments[arguments.length - 1];
const describe = (e) => typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e);
window.__VELUN__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ settled: "resolved", isNull: value === null, value: value === undefined ? null : value }),
  (error) => done({ settled: "rejected", error: describe(error) }));
"""


def invoke(wd, cmd, args=None):
    """One bridge call from the page: {settled, value | error}."""
    return wd.execute_async(INVOKE_JS, cmd, args or {})


def shell_env(home, display):
    """The environment the driver hands the shell: a fresh HOME, no desktop session."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "WAYLAND_", "WEBKIT_", "GDK_", "GTK_"))}
    env.update(HOME=home, DISPLAY=display, GDK_BACKEND="x11",
               DBUS_SESSION_BUS_ADDRESS="disabled:", WEBKIT_DISABLE_DMABUF_RENDERER="1",
               NO_AT_BRIDGE="1", LANG="C.UTF-8",
               # The secret the tests know, and the test Dovecots' own certificates.
               CORVELLA_APP_KEY_FILE=app_key_file(home), CORVELLA_ALLOW_UNTRUSTED_LOOPBACK="1")
    return env


def new_session(wd, app):
    """Lets the driver start the shell; answers the capabilities."""
    caps = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": app, "args": []},
        "timeouts": {"script": 20000},
    }}}, timeout=60)
    wd.session = caps["sessionId"]
    return caps


def start_shell(wd, app, procs, driver):
    """Starts the shell in a new driver session and remembers its processes."""
    caps = new_session(wd, app)
    procs.remember_tree(driver.pid)
    return caps


def end_session(wd):
    """Ends the driver session, and with it the shell."""
    wd.s("DELETE", "", timeout=30)
    wd.session = None


def store_mail_session(results, wd, token, provider="other"):
    """Keeps a mail session in the shell's secure store, as a signed-in front end does;
    the next start of the shell reads it."""
    vault = {"mail": {"token": token, "provider": provider}}
    stored = invoke(wd, "write_secure_store", {"namespace": "session", "json": json.dumps(vault)})
    results.check("the shell stores the session", stored.get("settled") == "resolved", repr(stored.get("error")))
    return stored


def shell_pid(driver_pid, app):
    """The pid of the shell the driver launched from `app`, or None."""
    real_app = os.path.realpath(app)
    for pid in descendants(driver_pid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == real_app:
                return pid
        except OSError:
            pass
    return None


def app_copy(root, binary, sidecar=None):
    """A fresh HOME and a copy of the shell alone in its own folder, with `sidecar` beside
    it as sidecar_api when given; answers (home, app)."""
    home = os.path.join(root, "home")
    os.makedirs(home)
    app_dir = os.path.join(root, "app")
    os.makedirs(app_dir)
    app = os.path.join(app_dir, "corvella")
    shutil.copy2(binary, app)
    if sidecar:
        shutil.copy2(sidecar, os.path.join(app_dir, "sidecar_api"))
    return home, app


def run_logs(root):
    """The driver's stdout and stderr (the shell inherits them) and Xvfb's log, opened
    for writing: (out_path, err_path, out, err, xvfb_log)."""
    out_path, err_path = os.path.join(root, "driver.stdout"), os.path.join(root, "driver.stderr")
    return out_path, err_path, open(out_path, "wb"), open(err_path, "wb"), open(os.path.join(root, "xvfb.log"), "wb")


def run_e2e(go, prefix, extra_files=0):
    """The common main of an end-to-end script.

    argv: [path/to/corvella] then `extra_files` more paths. Skips (77) when Xvfb or
    WebKitWebDriver is missing; turns SIGTERM/SIGHUP (a CTest time-out) into clean-up;
    runs go(results, binary, root, driver, xvfb, extra) in a fresh temp folder
    (CORVELLA_E2E_KEEP=1 keeps it); prints the summary and answers the exit code."""
    enter_private_network()
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    binary = os.path.abspath(args[0] if args else os.path.join(here, "..", "..", "build", "corvella"))
    extra = [os.path.abspath(a) for a in args[1:1 + extra_files]]
    if len(extra) < extra_files:
        print(f"usage: {os.path.basename(sys.argv[0])} path/to/corvella "
              + " ".join(f"path{i + 1}" for i in range(extra_files)), flush=True)
        return 2
    driver, xvfb = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    if not driver or not xvfb:
        missing = [n for n, p in (("WebKitWebDriver", driver), ("Xvfb", xvfb)) if not p]
        print(f"skipped: {', '.join(missing)} not installed (packages webkit2gtk-driver, xvfb)", flush=True)
        return SKIP
    results = Results()
    if not os.access(binary, os.X_OK):
        results.check("the shell is built", False, binary)
        results.summary()
        return 1

    def stop(signum, _):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    root = tempfile.mkdtemp(prefix=prefix)
    # A run that signs in to mail starts the account service beside it (mail_fixture).
    import account_fixture
    account_fixture.begin_run(root, binary)
    try:
        go(results, binary, root, driver, xvfb, extra)
    except KeyboardInterrupt as e:
        results.check("the run completes", False, f"interrupted ({e})")
    finally:
        service = account_fixture.started_service()
        account_fixture.end_run()
        if results.failed and service:
            print(f"--- account-service.log:\n{tail(service.log_path)}", flush=True)
        if os.environ.get("CORVELLA_E2E_KEEP"):
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    results.summary()
    return 0 if results.failed == 0 else 1


def run_mail_e2e(run, prefix):
    """The main of a script that drives the shell against the test Dovecot and types with
    xdotool: run(results, binary, sidecar, root, driver, xvfb), the back end's path given
    after the shell's."""
    if not os.path.exists("/usr/sbin/dovecot") or shutil.which("xdotool") is None:
        print("skipped: dovecot or xdotool not installed", flush=True)
        return SKIP

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, prefix, extra_files=1)


def stop_run(procs, wd, files):
    """End the session, stop what was started and close the logs, quietly."""
    if wd is not None and wd.session:
        try:
            wd.s("DELETE", "", timeout=15)
        except Exception:
            pass
    procs.stop_all()
    for f in files:
        f.close()


def end_run(results, procs, wd, files, out_path, err_path, servers=(), logs=()):
    """The common clean-up of a run: end the session, stop what was started, close
    the logs, check nothing is left, and show the consoles when a check failed. Then
    stop the run's `servers` (None where one was not made) and, when a check failed,
    show the tail of each (name, path) in `logs`."""
    stop_run(procs, wd, files)
    left = procs.leftovers()
    results.check("no process is left behind", not left, f"pids {left}")
    if results.failed:
        print(f"--- shell console (the driver's stdout):\n{tail(out_path)}")
        print(f"--- driver stderr:\n{tail(err_path)}", flush=True)
    for server in servers:
        if server:
            server.stop()
    if results.failed:
        for name, path in logs:
            print(f"--- {name}:\n{tail(path)}", flush=True)
