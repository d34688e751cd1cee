"""Orca speaking under Xvfb, for end-to-end tests that check what a screen-reader
user hears from the real shell.

Orca runs headless in private namespaces (network, pid, /proc) under a session bus
of its own, with its own accessibility bus; the shell is started with the
accessibility bridge; every utterance is read from Orca's debug log, where each
is a `SPEECH OUTPUT: '...'` line. Keys go in as real X key events.

Typical use (see orca_e2e.py):

    enter_private_session()              # outside: re-runs this script inside, exits
    start_accessibility_bus(procs, log)
    env = accessible_shell_env(shell_env(home, display))   # for the driver/shell
    ... start the shell, give its window focus (X11Keys.focus) ...
    orca = Orca.start(procs, root, display)
    mark = orca.mark()
    keys.press("Down")
    orca.expect_once(results, "the row is spoken", r"Message 029.*2 of 25", since=mark)

Standard-library Python only (the system python3; gsettings, xdotool and orca are
programs of their own).
"""

import os
import re
import shutil
import subprocess
import time

from harness import can_enter_namespaces, run_again_inside, wait_for

ORCA = "/usr/bin/orca"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
INSIDE = "CORVELLA_ORCA_SESSION"
SKIP = 77


def missing_tools():
    """What a run needs that is not installed (package names)."""
    need = {ORCA: "orca", BUS_LAUNCHER: "at-spi2-core", "dbus-run-session": "dbus",
            "xdotool": "xdotool", "gsettings": "libglib2.0-bin", "unshare": "util-linux",
            "speech-dispatcher": "speech-dispatcher"}
    return [pkg for tool, pkg in need.items() if not shutil.which(tool) and not os.access(tool, os.X_OK)]


def enter_private_session():
    """Outside: runs this same script again inside `unshare -n -p -f --mount-proc`
    and `dbus-run-session`, with loopback up, and exits with its code. Inside:
    answers False and the script goes on. Orca refuses to start when it sees another
    Orca, so each run needs its own pid namespace; port 8009 and the buses are
    private to the network namespace."""
    if os.environ.get(INSIDE) != "1" and not can_enter_namespaces():
        print("skipped: needs root and unshare (util-linux) for its private namespaces", flush=True)
        raise SystemExit(SKIP)
    return run_again_inside(["-n", "-p", "-f", "--mount-proc"], INSIDE, wrap="dbus-run-session -- ")


def start_accessibility_bus(procs, log):
    """The accessibility bus for this session, with toolkit accessibility on."""
    # Its socket goes in the user's cache folder, by default the one in HOME that every run on
    # the machine shares: a run started beside this one would take it over and remove it. The
    # session gets a cache folder of its own (beside the run's log), for the launcher started
    # here and for one the session bus starts on demand.
    cache = os.path.join(os.path.dirname(os.path.abspath(log.name)), "a11y-cache")
    os.makedirs(cache, mode=0o700, exist_ok=True)
    os.environ["XDG_CACHE_HOME"] = cache
    if shutil.which("dbus-update-activation-environment"):
        subprocess.run(["dbus-update-activation-environment", f"XDG_CACHE_HOME={cache}"], capture_output=True,
                       timeout=20)
    procs.start([BUS_LAUNCHER, "--launch-immediately"], stdout=log, stderr=subprocess.STDOUT)
    subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "toolkit-accessibility", "true"],
                   capture_output=True, timeout=20)

    address = []

    def bus_up():
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                            "/org/a11y/bus", "org.a11y.Bus.GetAddress"], capture_output=True, text=True, timeout=10)
        found = re.search(r'string "([^"]+)"', r.stdout) if r.returncode == 0 else None
        if found:
            address[:] = [found.group(1)]
        return found is not None

    # Orca registers each of its listeners with the registry: one that is not answering yet
    # (a loaded machine) costs every registration its whole time-out, and Orca never starts.
    def registry_up():
        try:
            r = subprocess.run(["dbus-send", f"--bus={address[0]}", "--print-reply", "--dest=org.a11y.atspi.Registry",
                                "/org/a11y/atspi/registry", "org.freedesktop.DBus.Peer.Ping"],
                               capture_output=True, timeout=10)
        except subprocess.TimeoutExpired:
            return False
        return r.returncode == 0
    return bool(wait_for(bus_up, 15, 0.2)) and bool(wait_for(registry_up, 60, 0.5))


def accessible_shell_env(env):
    """An environment for the shell (or the driver that starts it) in which it talks
    to the session's accessibility bus."""
    env = dict(env)
    env.pop("NO_AT_BRIDGE", None)
    env["GTK_MODULES"] = "gail:atk-bridge"
    env["DBUS_SESSION_BUS_ADDRESS"] = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    return env


class X11Keys:
    """Real key presses through X into one window."""

    def __init__(self, display, window):
        self.display, self.window = display, window

    def run(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=20)

    def focus(self):
        # There is no window manager: X focus is given outright, and the pointer is
        # parked on the window so nothing else under it takes keys.
        self.run("mousemove", "--window", self.window, "5", "5")
        self.run("windowfocus", "--sync", self.window)

    def press(self, *combos, pause=0.15):
        for combo in combos:
            self.run("key", "--clearmodifiers", combo)
            time.sleep(pause)

    def type(self, text):
        self.run("type", "--delay", "60", text)


def find_window(display, pid, name="Corvella", timeout=20):
    """The X window id of the shell's visible window, or None."""
    def search():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", name],
                           env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
        return r.stdout.split()
    found = wait_for(search, timeout, 0.3)
    return found[-1] if found else None


# What Orca's debug log holds for one utterance: the text between quotes, then
# either the voice (spoken text; a list of voices when caret browsing reads a line)
# or a space and the voice (a key or character echo).
_SPEECH = re.compile(r"^\S+ - SPEECH OUTPUT: '(.*)'( ?)(?:voice=\S+)?(\{.*\}|\[.*\]|\S*)\s*$", re.S)
_CONTINUATION = " " * 18
# Orca's record of each move of its focus.
_FOCUS = re.compile(r"ORCA: Changing locusOfFocus from .*? to \[(.*)\]\. Notify")


def joined_lines(lines):
    """Orca's debug log lines with each entry's continuation lines joined to it."""
    joined = []
    for line in lines:
        if line.startswith(_CONTINUATION) and joined:
            joined[-1] += "\n" + line[len(_CONTINUATION):]
        else:
            joined.append(line)
    return joined


def utterance(entry):
    """What one (joined) entry of the debug log says, or None when it is no utterance or a key echo."""
    if "SPEECH OUTPUT: '" not in entry:
        return None
    m = _SPEECH.match(entry.replace("\n", "\x00"))
    if not m or m.group(2):  # "tab " and single characters: Orca echoing the key pressed
        return None
    return m.group(1).replace("\x00", "\n").strip("\n")


def parse_speech(lines):
    """The utterances in Orca's debug log lines, in order, key echoes left out."""
    return [text for text in map(utterance, joined_lines(lines)) if text is not None]


# Orca's time stamp on an entry of its debug log, and what it says of a key it takes (its
# "PROCESS" banner carries no stamp: the entry after it does).
_STAMP = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d+) - ")
_KEY_PRESS = re.compile(r"^vvvvv PROCESS (?:KEYBOARD PRESS|ATSPI_KEY_PRESSED_EVENT): '([^']*)'")
_QUEUED = re.compile(r"EVENT MANAGER: Queueing (object:\S+)")


def _seconds(entry):
    m = _STAMP.match(entry)
    return int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3]) if m else None


def key_to_speech(lines, key, pattern):
    """In Orca's debug log lines: from Orca taking the first press of `key` to the first
    utterance after it that matches, by Orca's own stamps. Answers (ms, the object events it
    queued in between, the utterance) or None."""
    rx = re.compile(pattern, re.S)
    pressed = None
    events = []
    waiting_stamp = False
    for entry in joined_lines(lines):
        if pressed is None:
            m = _KEY_PRESS.match(entry.strip())
            if m and m[1] == key:
                waiting_stamp = True
            elif waiting_stamp:
                pressed = _seconds(entry)
            continue
        queued = _QUEUED.search(entry)
        if queued:
            events.append(queued[1])
            continue
        text = utterance(entry)
        stamp = _seconds(entry)
        if text is not None and stamp is not None and rx.search(text):
            return round((stamp - pressed) * 1000), events, text
    return None


# Orca's own start-up runs inside Python; its debug file is opened line-buffered so
# a test can read each utterance as soon as it is spoken. Orca gives up on its own start
# when registering with the accessibility bus takes over 10 s, which a loaded test machine
# can take: it gets a minute here.
_LINE_BUFFERED_ORCA = """
import builtins, runpy, sys
try:
    from orca import settings
    settings.timeoutTime = 60
except ImportError:
    pass
path = sys.argv[1]
real_open = builtins.open
def line_buffered(file, mode="r", *args, **kwargs):
    if file == path and "w" in mode and not args and "buffering" not in kwargs:
        kwargs["buffering"] = 1
    return real_open(file, mode, *args, **kwargs)
builtins.open = line_buffered
sys.argv = [sys.argv[2]] + sys.argv[3:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class Orca:
    """Orca with its default settings, speaking into a speech-dispatcher whose
    only output module appends each text to a file."""

    def __init__(self, process, log_path, synth_path):
        self.process, self.log_path, self.synth_path = process, log_path, synth_path

    @classmethod
    def start(cls, procs, root, display, python="/usr/bin/python3"):
        home = os.path.join(root, "orca-home")
        prefs = os.path.join(root, "orca-prefs")
        runtime = os.path.join(root, "orca-runtime")
        speechd = os.path.join(home, ".config", "speech-dispatcher")
        for d in (prefs, speechd, os.path.join(speechd, "modules"), runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(runtime, 0o700)
        synth = os.path.join(root, "synthesiser.txt")
        with open(os.path.join(speechd, "speechd.conf"), "w") as f:
            f.write('AddModule "speechlog" "sd_generic" "speechlog.conf"\nDefaultModule speechlog\n'
                    'AudioOutputMethod "libao"\n')
        with open(os.path.join(speechd, "modules", "speechlog.conf"), "w") as f:
            f.write(f"GenericExecuteSynth \"echo '$DATA' >> {synth}\"\n"
                    "GenericMaxChunkLength 10000\n"
                    'GenericLanguage "en" "en" "utf-8"\n'
                    'AddVoice "en" "MALE1" "en"\n')
        log_path = os.path.join(root, "orca-debug.out")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "GTK_", "NO_AT_BRIDGE"))}
        env.update(HOME=home, DISPLAY=display, XDG_RUNTIME_DIR=runtime, LANG="C.UTF-8",
                   GDK_BACKEND="x11")
        out = open(os.path.join(root, "orca.console"), "wb")
        process = procs.start([python, "-c", _LINE_BUFFERED_ORCA, log_path, ORCA,
                               "--debug-file", log_path, "-u", prefs],
                              env=env, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        orca = cls(process, log_path, synth)
        # Ready once it has spoken its welcome ("Screen reader on.").
        orca.ready = bool(wait_for(lambda: orca.spoken() or process.poll() is not None, 60, 0.2)) \
            and process.poll() is None
        return orca

    def hears_app(self, results, timeout=45):
        """Checks that Orca speaks of the shell at all once its window has focus: now and
        then Orca says its welcome and then nothing more, whatever the page does. The walk
        then stops at once, with the end of Orca's log, instead of failing every check on its
        time-out; the test's repeat starts over."""
        heard = wait_for(lambda: any(t != "Screen reader on." for t in self.spoken()), timeout, 0.2)
        detail = "" if heard else (f"heard only {self.spoken()[-5:]!r}; Orca running: {self.process.poll() is None}; "
                                   "its log ends:\n" + "\n".join("    " + line for line in self.lines()[-60:]))
        return results.check("Orca hears the shell", bool(heard), detail)

    def lines(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def line_mark(self):
        """A place in the debug log, for key_to_speech."""
        return len(self.lines())

    def key_to_speech(self, key, pattern, since_line=0):
        """key_to_speech over the debug log from `since_line` on."""
        return key_to_speech(self.lines()[since_line:], key, pattern)

    def spoken(self):
        """Every utterance so far, in order."""
        return parse_speech(self.lines())

    def synthesised(self):
        """The texts that reached the synthesiser (its output module appends each)."""
        try:
            with open(self.synth_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def mark(self):
        """A place in the speech: later waits look only at what comes after it."""
        return len(self.spoken())

    def since(self, mark):
        return self.spoken()[mark:]

    def wait_for(self, pattern, since=0, timeout=15):
        """The first utterance after `since` matching the regular expression, or None."""
        rx = re.compile(pattern, re.S)
        found = wait_for(lambda: next((t for t in self.since(since) if rx.search(t)), None), timeout, 0.1)
        return found

    def quiet(self, seconds=1.0):
        """Waits until Orca has said nothing new for `seconds` (at most 10 s); answers the mark."""
        deadline = time.monotonic() + 10
        last, stable_since = self.mark(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.mark()
            if now != last:
                last, stable_since = now, time.monotonic()
            elif time.monotonic() - stable_since >= seconds:
                break
        return last

    def idle(self, seconds=1.5, timeout=90):
        """Waits until Orca has worked through its queue: its debug log stops growing.
        Under load it can lag many seconds behind fast typing, speaking nothing meanwhile."""
        last = [-1, time.monotonic()]

        def settled():
            size = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
            if size != last[0]:
                last[:] = [size, time.monotonic()]
            return time.monotonic() - last[1] >= seconds
        wait_for(settled, timeout, 0.2)
        return self.mark()

    def focus(self):
        """Where Orca's focus is, as its log names it ("push button | Send"), or ''."""
        for line in reversed(self.lines()):
            m = _FOCUS.search(line)
            if m:
                return m.group(1)
        return ""

    def tab_until(self, keys, pattern, back=False, limit=40, settle=0.8):
        """Presses Tab (or Shift+Tab) until Orca's focus matches the regular expression;
        answers the focus, or None. For a shell started without a driver, where only
        what Orca knows tells where focus is."""
        rx = re.compile(pattern)
        for _ in range(limit + 1):
            self.idle(settle)
            if rx.search(self.focus()):
                return self.focus()
            keys.press("shift+Tab" if back else "Tab")
        return None

    def choose_menu_item(self, keys, menu, item, limit=12):
        """F10 into the menu bar, Right to the menu named `menu`, Down to its item named
        `item`, Enter, each move as Orca's focus tells it; answers whether the item was
        reached and chosen."""
        keys.press("F10", pause=0.6)
        ends = re.compile(r"\| " + re.escape(menu) + "$")
        for _ in range(limit):
            self.idle(0.8)
            if ends.search(self.focus()):
                break
            keys.press("Right", pause=0.3)
        else:
            keys.press("Escape", "Escape")
            return False
        ends = re.compile(r"\| " + re.escape(item) + "$")
        for _ in range(limit * 2):
            keys.press("Down", pause=0.3)
            self.idle(0.8)
            if ends.search(self.focus()):
                keys.press("Return", pause=0.6)
                self.idle()
                return True
        keys.press("Escape", "Escape")
        return False

    def read_down_until(self, keys, text, since, limit=12):
        """Reads on line by line with Down until an utterance after `since` holds `text`
        (at most `limit` lines); answers whether it was heard."""
        for _ in range(limit):
            if any(text in t for t in self.since(since)):
                return True
            keys.press("Down", pause=0.3)
            self.quiet(0.5)
        return any(text in t for t in self.since(since))

    def expect_once(self, results, name, pattern, since=0, timeout=15, settle=2.0):
        """Checks that an utterance after `since` matches the pattern and that no
        second one does once Orca has gone quiet; answers the utterance or None."""
        found = self.wait_for(pattern, since, timeout)
        if found is not None:
            self.quiet(settle)
        rx = re.compile(pattern, re.S)
        matches = [t for t in self.since(since) if rx.search(t)]
        ok = len(matches) == 1
        detail = ("never spoken" if not matches else f"spoken {len(matches)} times") + \
            f"; heard: {self.since(since)[-15:]!r}"
        results.check(name, ok, detail)
        return matches[0] if ok else None

    def expect_none(self, results, name, pattern, since=0):
        rx = re.compile(pattern, re.S)
        matches = [t for t in self.since(since) if rx.search(t)]
        return results.check(name, not matches, f"heard: {matches[:5]!r}")

    def stop(self, procs):
        procs.stop(self.process)
