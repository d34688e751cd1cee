#!/usr/bin/env python3
"""End-to-end test of the desktop commands of the real corvella executable.

capture_window_screenshot writes a PNG of the whole window (menu bar and page)
of the window's size into the given folder and into ~/Downloads;
sync_desktop_app_menu changes check marks without sending menu actions to the
page; open_external_url hands the address to a stand-in xdg-open as one
argument; toggle_fullscreen answers null; the screenshot key saves a picture into the folder the
settings name and announces it. The update walk (with the release shell, which takes its
version and update settings from a file beside it): a loopback feed made by
tools/make_release.py with a throw-away minisign key offers a newer version; a tampered
archive is refused in friendly words; the real one downloads with its progress reaching
the page, is installed in place of the app's folder, and "Restart now" starts the new
version. The pictures are kept with CORVELLA_E2E_KEEP=1.
Usage: desktop_e2e.py [path/to/corvella [path/to/release_shell]].
Exit 77 when Xvfb or WebKitWebDriver is missing.
"""

import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from harness import (APP_ID, SKIP, Processes, Results, WebDriver, end_session, free_port, invoke,
                     new_session, shell_env, run_logs, start_driver, start_xvfb, wait_for, end_run)
from screen_grab import ScreenGrabber, light_share, shown_popups, write_png
from startup_e2e import decode_png

MAGENTA = (0xff, 0x00, 0xff)

# A full-window block the picture must show, painted before the capture.
PAINT_JS = """
const done = arguments[arguments.length - 1];
const d = document.createElement("div");
d.id = "e2e-block";
d.style.cssText = "position:fixed;inset:0;background:#ff00ff;z-index:2147483647";
document.body.appendChild(d);
requestAnimationFrame(() => requestAnimationFrame(() =>
  done({ width: window.innerWidth, height: window.innerHeight })));
"""

# The answer as the page's JSON text, so that its key order can be checked.
CAPTURE_JS = """
const done = arguments[arguments.length - 1];
window.__VELUN__.invoke("capture_window_screenshot", arguments[0]).then(
  (value) => done({ settled: "resolved", text: JSON.stringify(value), value: value }),
  (error) => done({ settled: "rejected", error: String(error) }));
"""

LISTEN_JS = """
window.__e2eMenu = [];
window.__VELUN__.listen("corvella:menu-action", (e) => window.__e2eMenu.push(e.payload));
return true;
"""

STATE_KEYS = ["velMora", "screenReaderMode", "alwaysPreferPlainText", "defaultComposePlainText",
              "autoDarkMode", "highContrast", "reduceMotion", "readableFont", "textSpacing",
              "soundEnabled", "largerControls", "strongerBorders", "reduceTransparency",
              "streamlinedMode", "hideSidebarLabels", "largeInboxCheckboxes"]


def menu_state(on):
    state = {k: on for k in STATE_KEYS}
    state.update(appearanceMode="dark" if on else "light", windowScreenshotShortcutEnabled=on,
                 windowScreenshotShortcut="Alt + Shift + S")
    return state


def stand_in_opener(bin_dir, out):
    os.makedirs(bin_dir)
    path = os.path.join(bin_dir, "xdg-open")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$#" "$@" > "{out}.tmp"\nmv "{out}.tmp" "{out}"\n')
    os.chmod(path, stat.S_IRWXU)


def check_picture(results, name, answer, folder, window_size):
    value = answer.get("value") or {}
    text = answer.get("text") or ""
    results.check(f"{name}: answered with directory, fileName and path in this order",
                  answer.get("settled") == "resolved"
                  and text.startswith('{"directory":') and '","fileName":"' in text
                  and text.index('"fileName"') < text.index('"path"') and len(value) == 3
                  and value.get("directory") == folder
                  and value.get("path") == os.path.join(folder, value.get("fileName", "")),
                  repr(answer))
    file_name = value.get("fileName", "")
    results.check(f"{name}: the file name is Corvella-screenshot-<ms>.png",
                  file_name.startswith("Corvella-screenshot-") and file_name.endswith(".png")
                  and file_name[20:-4].isdigit(), file_name)
    path = value.get("path")
    if not path or not os.path.exists(path):
        results.check(f"{name}: the picture exists", False, repr(path))
        return None
    with open(path, "rb") as f:
        width, height, pixel = decode_png(f.read())
    results.check(f"{name}: the picture has the window's size", (width, height) == window_size,
                  f"picture {width}x{height}, window {window_size}")
    centre = pixel(width // 2, height // 2)
    results.check(f"{name}: the picture shows the page", centre == MAGENTA, repr(centre))
    top = pixel(width // 2, 2)
    results.check(f"{name}: the menu bar above the page is in the picture", top != MAGENTA, repr(top))
    return path


def run(results, binary, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home = os.path.join(root, "home")
    os.makedirs(home)
    opened = os.path.join(root, "opened")
    stand_in_opener(os.path.join(root, "bin"), opened)
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    try:
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        env["PATH"] = os.path.join(root, "bin") + ":" + env.get("PATH", "/usr/bin:/bin")
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        new_session(wd, binary)
        procs.remember_tree(driver.pid)
        wait_for(lambda: wd.execute("return !!window.__VELUN__"), 30)

        # ---- screenshot
        plain_dir = os.path.join(root, "plain")
        wait_for(lambda: wd.execute("return !document.getElementById('cv-loader')"), 30)
        plain = wd.execute_async(CAPTURE_JS, {"directoryPath": plain_dir})
        results.check("the front end's own page can be pictured",
                      plain.get("settled") == "resolved"
                      and os.path.getsize((plain.get("value") or {}).get("path", "/nonexistent")) > 1000,
                      repr(plain))
        page = wd.execute_async(PAINT_JS)
        rect = wd.s("GET", "/window/rect")
        window_size = (rect["width"], rect["height"])
        print(f"note: window {window_size}, page {page}", flush=True)
        shots = os.path.join(root, "shots", "deep")
        answer = wd.execute_async(CAPTURE_JS, {"directoryPath": "  " + shots + " "})
        kept = check_picture(results, "given folder", answer, shots, window_size)
        answer = wd.execute_async(CAPTURE_JS, {})
        check_picture(results, "Downloads", answer, os.path.join(home, "Downloads"), window_size)
        if kept and os.environ.get("CORVELLA_E2E_SHOTS"):
            shutil.copy2(kept, os.environ["CORVELLA_E2E_SHOTS"])
        blocked = os.path.join(root, "a-file")
        open(blocked, "w").close()
        answer = invoke(wd, "capture_window_screenshot", {"directoryPath": blocked})
        results.check("a folder that is a file is refused",
                      answer.get("settled") == "rejected"
                      and answer.get("error", "").startswith(f"Could not create screenshot folder {blocked}: "),
                      repr(answer))

        # ---- menu sync: programmatic check marks send no menu action
        wd.execute(LISTEN_JS)
        answers = [invoke(wd, "sync_desktop_app_menu", {"state": menu_state(on)})
                   for on in (True, False, True)]
        results.check("sync_desktop_app_menu answers null each time",
                      all(a.get("settled") == "resolved" and a.get("isNull") for a in answers),
                      repr(answers))
        bad = invoke(wd, "sync_desktop_app_menu", {"state": []})
        results.check("a malformed state is refused with the argument error",
                      bad.get("error") == "invalid args `state` for command `sync_desktop_app_menu`: "
                                          "invalid length 0, expected struct DesktopMenuState with 19 elements",
                      repr(bad))
        seen = wd.execute("return window.__e2eMenu;")
        results.check("changing check marks sent no menu action", seen == [], repr(seen))

        # ---- links
        url = " https://example.org/a b?x=1&y=$(id) "
        answer = invoke(wd, "open_external_url", {"url": url})
        got = wait_for(lambda: os.path.exists(opened) and open(opened).read(), 10)
        results.check("open_external_url hands the trimmed address to xdg-open as one argument",
                      answer.get("isNull") and got == "1\nhttps://example.org/a b?x=1&y=$(id)\n",
                      f"{answer!r} {got!r}")
        answer = invoke(wd, "open_external_url", {"url": "file:///etc/passwd"})
        results.check("other schemes are refused",
                      answer.get("error") == "Only http and https URLs are supported", repr(answer))

        # ---- the right button: a text field's editing actions, nothing of the web view elsewhere
        window = right_button_checks(results, wd, display)

        # ---- the screenshot key, with the folder and the switch the settings hold
        if window:
            screenshot_key_checks(results, wd, display, window, os.path.join(root, "chosen shots"))

        # ---- fullscreen
        answers = [invoke(wd, "toggle_fullscreen") for _ in range(2)]
        results.check("toggle_fullscreen answers null", all(a.get("isNull") for a in answers),
                      repr(answers))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)


def right_button_checks(results, wd, display):
    import subprocess
    grabber = ScreenGrabber(display)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Corvella"], capture_output=True,
                           text=True, env=dict(os.environ, DISPLAY=display), timeout=20).stdout.split()
    if not results.check("the shell's window is found for the right button", bool(found)):
        return None
    window = found[-1]
    # The field is placed through the style object: the page's policy refuses a style attribute
    # in markup, which would leave the field unplaced, below the window.
    hit = wd.execute("const i = document.createElement('input'); i.id = 'e2e-field'; i.value = 'words';"
                     "i.style.cssText = 'position:fixed;left:300px;top:300px;z-index:2147483647';"
                     "document.body.appendChild(i); const e = document.elementFromPoint(320, 310);"
                     "return [e && e.id, window.innerHeight];")
    results.check("the text field is what a click at its place hits", hit[0] == "e2e-field", repr(hit))
    # Where the page's point (0, 0) is in the window: below the menu bar.
    top = wd.s("GET", "/window/rect")["height"] - hit[1]

    def right_click(x, y):
        for args in (["mousemove", "--window", window, str(x), str(y + top)], ["click", "3"]):
            subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), timeout=20)
        time.sleep(1.0)
        popups = shown_popups(grabber)
        subprocess.run(["xdotool", "key", "Escape"], env=dict(os.environ, DISPLAY=display), timeout=20)
        time.sleep(0.3)
        return popups

    page = right_click(700, 600)
    results.check("a right click on the page opens no menu (no Reload, no Back)", page == [], repr(page))
    field = right_click(320, 310)
    results.check("a right click in a text field opens its editing menu", len(field) == 1, repr(field))
    return window


RECORD_JS = """
window.__e2eHeard = [];
for (const k of ['polite', 'assertive']) {
  const r = document.getElementById('sr-announcements-' + k);
  if (r) new MutationObserver(() => { const t = r.textContent.trim(); if (t) window.__e2eHeard.push([k, t]); })
    .observe(r, {childList: true, subtree: true, characterData: true});
}
return true;
"""
HEARD_JS = "return window.__e2eHeard || [];"


def settings_then_reload(wd, changes):
    wd.execute(f"const k = '{SETTINGS_KEY}'; const s = JSON.parse(localStorage.getItem(k) || '{{}}');"
               "localStorage.setItem(k, JSON.stringify(Object.assign(s, arguments[0]))); location.reload();"
               "return true;", changes)
    time.sleep(0.5)
    wait_for(lambda: wd.execute("return !!document.querySelector('[data-startup-view]') && "
                                "!document.getElementById('cv-loader')"), 30)


def screenshot_key_checks(results, wd, display, window, folder):
    """Alt+Shift+S, a real key press: with the switch on, a picture in the chosen folder and
    its name announced; with it off, the words that say so and no picture."""
    def press():
        for args in (["mousemove", "--window", window, "5", "5"], ["key", "--clearmodifiers", "alt+shift+s"]):
            subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), timeout=20)

    def pictures():
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    settings_then_reload(wd, {"windowScreenshotShortcutEnabled": True, "screenshotSaveDirectory": folder,
                              "windowScreenshotCopyToClipboard": False})
    # The page takes keys once its start road has run.
    time.sleep(1.0)
    wd.execute(RECORD_JS)
    press()
    saved = wait_for(pictures, 15)
    results.check("the screenshot key saves one PNG into the chosen folder",
                  len(saved) == 1 and saved[0].startswith("Corvella-screenshot-") and saved[0].endswith(".png")
                  and open(os.path.join(folder, saved[0]), "rb").read(8) == b"\x89PNG\r\n\x1a\n", repr(saved))
    want = f"Saved screenshot as {saved[0]}." if saved else "?"
    heard = wait_for(lambda: [t for _, t in wd.execute(HEARD_JS) if t == want], 10)
    results.check("the saved picture is announced by its name", bool(heard), repr(wd.execute(HEARD_JS)))

    settings_then_reload(wd, {"windowScreenshotShortcutEnabled": False})
    time.sleep(1.0)
    wd.execute(RECORD_JS)
    press()
    off = "Window screenshots are off. Turn them on in Accessibility settings."
    heard = wait_for(lambda: [t for _, t in wd.execute(HEARD_JS) if t == off], 10)
    results.check("with screenshots off the key says so and takes no picture",
                  bool(heard) and pictures() == saved, f"{wd.execute(HEARD_JS)!r} {pictures()!r}")


# ---------------------------------------------------------------- the update walk

OLD, NEW = "0.1.3", "0.2.0"
BANNER_BUTTON = "//section[@aria-label='App update']//button[normalize-space()='{}']"
# The page's updater numbers its progress channels from 1, one per download.
PROGRESS_JS = """
window.__e2eProgress = [];
for (let n = 1; n <= 4; n++)
  window.__VELUN__.listen('updater:progress:' + n, (e) => window.__e2eProgress.push(e.payload));
return true;
"""
# Check for Updates sits in the app menu, which this platform's menu bar does not show: the
# walk sends its action the way the shell sends a chosen item.
MENU_CHECK_JS = """
window.__VELUN__.invoke('plugin:event|emit', {event: 'corvella:menu-action',
                                             payload: {action: 'app.check-for-updates'}});
return true;
"""


class UpdateServer(http.server.ThreadingHTTPServer):
    """The release folder on loopback; `tamper` serves the archive with one byte changed."""

    def __init__(self, folder):
        self.folder, self.tamper, self.asked = folder, False, []
        super().__init__(("127.0.0.1", 0), UpdateHandler)

    def url(self, name):
        return f"http://127.0.0.1:{self.server_address[1]}/{name}"


class UpdateHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.asked.append(self.path)
        path = os.path.join(self.server.folder, os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_response(404)
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = bytearray(f.read())
        if self.server.tamper and path.endswith(".tar.gz"):
            body[len(body) // 2] ^= 0x01
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(bytes(body))


def release_folder(folder, shell, version, feed_url, pubkey, sidecar=None):
    os.makedirs(folder)
    program = os.path.join(folder, "corvella")
    # Without its debugging sections the copy packs in a second.
    subprocess.run(["objcopy", "--strip-debug", shell, program], check=True)
    if sidecar:
        subprocess.run(["objcopy", "--strip-debug", sidecar, os.path.join(folder, "sidecar_api")], check=True)
    with open(os.path.join(folder, "release.json"), "w") as f:
        json.dump({"version": version, "endpoint": feed_url, "pubkey": pubkey}, f)


def make_release(root, shell, server, sidecar=None):
    """A throw-away key, the installed copy (old) and a signed release of the new one on the
    feed, both made by the release tool, each with `sidecar` beside the shell when given;
    answers (app folder, archive)."""
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make_release.py")
    keys = os.path.join(root, "keys")
    os.makedirs(keys)
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys, "test.pub"), "-s", os.path.join(keys, "test.key")],
                   check=True, capture_output=True)
    pubkey = subprocess.run([sys.executable, tool, "pubkey", os.path.join(keys, "test.pub")], check=True,
                            capture_output=True, text=True).stdout.strip()
    feed_url = server.url("{{target}}-{{arch}}.json")
    app_dir = os.path.join(root, "opt", "Corvella")
    release_folder(app_dir, shell, OLD, feed_url, pubkey, sidecar)
    release_folder(os.path.join(root, "next"), shell, NEW, feed_url, pubkey, sidecar)
    archive = f"corvella-{NEW}-linux-{os.uname().machine}.tar.gz"
    subprocess.run([sys.executable, tool, "release", "--app-dir", os.path.join(root, "next"), "--version", NEW,
                    "--secret-key", os.path.join(keys, "test.key"), "--url", server.url(archive),
                    "--out", server.folder, "--notes", "Calmer reading view."], check=True, capture_output=True)
    return app_dir, os.path.join(server.folder, archive)


def attach(procs, env, out, err, driver_bin, inspector):
    """A driver on the running shell's inspector port and a session on it."""
    port = free_port()
    procs.start([driver_bin, f"--port={port}", f"--target=127.0.0.1:{inspector}"], env=env, stdout=out, stderr=err)
    wd = WebDriver(port)
    wait_for(wd.ready, 15)
    caps = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {"timeouts": {"script": 20000}}}}, timeout=60)
    wd.session = caps["sessionId"]
    # The sign-in view's welcome is spoken first: an announcement asked for before it would be
    # dropped as stale.
    wait_for(lambda: wd.execute("const r = document.querySelector('[data-startup-view]');"
                                "return !!r && r.dataset.startupView === 'sign-in'"), 30)
    time.sleep(2.0)
    return wd


def click(wd, xpath):
    found = wd.s("POST", "/element", {"using": "xpath", "value": xpath})
    wd.s("POST", f"/element/{next(iter(found.values()))}/click", {})


def heard(wd, want, timeout=20):
    return wait_for(lambda: [k for k, t in wd.execute(HEARD_JS) if t == want], timeout)


def update_walk(results, shell, root, driver_bin, xvfb_bin):
    if shutil.which("minisign") is None or shutil.which("objcopy") is None:
        results.skip("the update walk", "minisign or objcopy not installed")
        return
    procs = Processes()
    wd = None
    logs = os.path.join(root, "update-logs")
    os.makedirs(logs)
    out_path, err_path, out, err, xvfb_log = run_logs(logs)
    server = UpdateServer(os.path.join(root, "feed"))
    os.makedirs(server.folder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        app_dir, archive = make_release(root, shell, server)
        home = os.path.join(root, "update-home")
        os.makedirs(home)
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        inspector = free_port()
        program = os.path.join(app_dir, "corvella")
        app = procs.start([program], env=dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"),
                          stdout=out, stderr=err, cwd=root)
        wd = attach(procs, env, out, err, driver_bin, inspector)
        wd.execute(RECORD_JS)
        wd.execute(PROGRESS_JS)

        wd.execute(MENU_CHECK_JS)
        results.check("Check for Updates finds the newer version on the feed and says so",
                      heard(wd, "A new version of Corvella is ready."), repr(wd.execute(HEARD_JS)))
        banner = wait_for(lambda: wd.execute("const t = document.getElementById('update-banner-title');"
                                             "return t && t.textContent.trim();"), 10)
        results.check("the update banner offers it", banner == "A new update is here", repr(banner))
        if os.environ.get("CORVELLA_E2E_SHOTS"):
            write_png(ScreenGrabber(display).grab(), os.path.join(os.environ["CORVELLA_E2E_SHOTS"], "update-banner.png"))

        server.tamper = True
        click(wd, BANNER_BUTTON.format("Update now"))
        results.check("a tampered archive is refused in friendly words, assertively",
                      set(heard(wd, "Corvella could not confirm that update.")) == {"assertive"},
                      repr(wd.execute(HEARD_JS)))
        results.check("nothing of the tampered archive is installed",
                      json.load(open(os.path.join(app_dir, "release.json")))["version"] == OLD
                      and sorted(os.listdir(os.path.dirname(app_dir))) == ["Corvella"],
                      repr(os.listdir(os.path.dirname(app_dir))))

        server.tamper = False
        wd.execute("window.__e2eProgress = []; return true;")
        wd.execute(MENU_CHECK_JS)
        wait_for(lambda: wd.execute("return !!document.evaluate(arguments[0], document, null, 9, null)"
                                    ".singleNodeValue", BANNER_BUTTON.format("Update now")), 20)
        click(wd, BANNER_BUTTON.format("Update now"))
        ready = heard(wd, "Your update is ready. Restart Corvella when you are ready.", timeout=60)
        results.check("the real archive downloads and installs, and the page says it is ready", bool(ready),
                      repr(wd.execute(HEARD_JS)))
        progress = wd.execute("return window.__e2eProgress;")
        size = os.path.getsize(archive)
        events = [p.get("event") for p in progress]
        results.check("the download's progress reaches the page: Started with the size, chunks adding up to it, Finished",
                      events[:1] == ["Started"] and events[-1:] == ["Finished"]
                      and progress[0].get("data", {}).get("contentLength") == size
                      and sum(p["data"]["chunkLength"] for p in progress if p.get("event") == "Progress") == size,
                      f"{events[:3]}...{events[-2:]} of {len(events)}, size {size}")
        results.check("the new version is installed in the app's own folder, and nothing is left beside it",
                      json.load(open(os.path.join(app_dir, "release.json")))["version"] == NEW
                      and sorted(os.listdir(os.path.dirname(app_dir))) == ["Corvella"],
                      repr(os.listdir(os.path.dirname(app_dir))))

        pid = app.pid
        try:
            click(wd, BANNER_BUTTON.format("Restart now"))
        except Exception:
            pass  # the page may go before it answers
        wd = attach(procs, env, out, err, driver_bin, inspector)
        got = invoke(wd, "plugin:app|version")
        # Had it not started again, the process would still run the removed old copy.
        running = os.readlink(f"/proc/{pid}/exe") if app.poll() is None else "ended"
        results.check("Restart now starts the new version, from the app's folder, in the same process",
                      got.get("value") == NEW and running == program, f"{got!r} {running!r}")
        wd.execute(RECORD_JS)
        wd.execute(MENU_CHECK_JS)
        results.check("the new version finds itself up to date",
                      heard(wd, "You already have the latest version of Corvella."), repr(wd.execute(HEARD_JS)))
    except Exception as e:
        results.check("the update walk completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        server.shutdown()
        server.server_close()
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)


SETTINGS_KEY = "accessibility-settings"
SCREENS = ("1366x768", "1920x1080")
CONFIGURED = (1200, 950)


class Filming(threading.Thread):
    """Pictures of the whole screen, one after another, until stopped. Of each, the share of
    light pixels below the top 40 rows (where the menu bar keeps the toolkit's look) is kept,
    and the first picture in which a window is shown, and the last one."""

    def __init__(self, display):
        super().__init__(daemon=True)
        self.grabber, self.halt = ScreenGrabber(display), threading.Event()
        self.shares, self.first, self.last = [], None, None

    def run(self):
        box = (0, 40, self.grabber.width, self.grabber.height - 40)
        while not self.halt.is_set():
            picture = self.grabber.grab()
            self.last = picture
            if self.first is None and light_share(picture, box, threshold=8) > 0.3:
                self.first = picture
            if self.first is not None:
                self.shares.append(light_share(picture, box))
            time.sleep(0.02)

    def stop(self):
        self.halt.set()
        self.join()
        return self


def told_look(look_file, dark):
    """The stored look is the one chosen: dark or not, and a background of that look (a page
    read mid-fade would tell the old look's colour)."""
    try:
        with open(look_file) as f:
            look = json.load(f)
        channels = [int(look["background"][i:i + 2], 16) for i in (1, 3, 5)]
    except (OSError, ValueError, KeyError, TypeError):
        return False
    return look.get("dark") is dark and (max(channels) < 0x40 if dark else min(channels) > 0xc0)


def window_at_start(results, binary, root, driver_bin, xvfb_bin, screen, shots):
    """On a screen of this size: the window fits; on a first start (the dark look by default)
    and started again after the page chose the dark look, every frame from the first shows it
    dark, never the toolkit's white."""
    procs = Processes()
    wd = None
    home = os.path.join(root, f"home-{screen}")
    os.makedirs(home)
    os.makedirs(os.path.join(root, f"logs-{screen}"))
    out_path, err_path, out, err, xvfb_log = run_logs(os.path.join(root, f"logs-{screen}"))
    look_file = os.path.join(home, ".config", APP_ID, "window-look.json")
    width, height = map(int, screen.split("x"))
    try:
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin, screen)
        env = shell_env(home, display)
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        looks = ("first start", "light", "dark")
        for look, following in zip(looks, looks[1:] + (None,)):
            film = Filming(display)
            film.start()
            new_session(wd, binary)
            procs.remember_tree(driver.pid)
            painted = wait_for(lambda: wd.execute("return !document.getElementById('cv-loader') && "
                                                  "!!document.querySelector('[data-corvella-root]')"), 40)
            time.sleep(0.5)
            film.stop()
            rect = wd.s("GET", "/window/rect")
            box = (rect["x"], rect["y"], rect["width"], rect["height"])
            results.check(f"{screen}: the window is wholly on the screen ({look} look)",
                          bool(painted) and box[0] >= 0 and box[1] >= 0 and box[0] + box[2] <= width
                          and box[1] + box[3] <= height, repr(box))
            want = CONFIGURED if CONFIGURED[1] <= height else (CONFIGURED[0], height)
            results.check(f"{screen}: the window opens at {want[0]} x {want[1]} ({look} look)",
                          (box[2], box[3]) == want, repr(box))
            for name, picture in (("first", film.first), ("last", film.last)):
                if picture:
                    path = os.path.join(shots, f"start-{screen}-{look.replace(' ', '-')}-{name}.png")
                    write_png(picture, path)
                    print(f"screenshot {path}", flush=True)
            print(f"{screen}, {look}: light share of the screen per picture from the first shown: "
                  f"{[round(x, 2) for x in film.shares]}", flush=True)
            if look != "light":
                # A first start opens in the page's default look, which is the dark one.
                results.check(f"{screen}: from the first frame the dark look shows no white ({look})",
                              bool(film.shares) and max(film.shares) < 0.05,
                              f"light share per picture {[round(x, 2) for x in film.shares][:12]}")
            if following is None:
                break
            # Choose the next look in the page; the shell keeps it for the next start.
            wd.execute(f"const k = '{SETTINGS_KEY}'; const s = JSON.parse(localStorage.getItem(k) || '{{}}');"
                       "localStorage.setItem(k, JSON.stringify(Object.assign(s, {appearanceMode: arguments[0], "
                       "autoDarkMode: false}))); setTimeout(() => location.reload(), 50); return true;", following)
            kept = wait_for(lambda: told_look(look_file, following == "dark"), 30)
            results.check(f"{screen}: the page tells the shell its {following} look, in that look's background",
                          bool(kept), open(look_file).read() if os.path.exists(look_file) else "no file")
            end_session(wd)
    except Exception as e:
        results.check(f"{screen}: the start runs", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/corvella")
    release_shell = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build/tests/e2e/release_shell")
    driver_bin, xvfb_bin = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    if not driver_bin or not xvfb_bin:
        print("skipped: WebKitWebDriver or Xvfb not installed", flush=True)
        return SKIP
    results = Results()
    root = tempfile.mkdtemp(prefix="corvella-desktop-e2e-")
    try:
        run(results, binary, root, driver_bin, xvfb_bin)
        update_walk(results, release_shell, root, driver_bin, xvfb_bin)
        shots = os.environ.get("CORVELLA_E2E_SHOTS") or os.path.join(root, "shots")
        os.makedirs(shots, exist_ok=True)
        for screen in SCREENS:
            window_at_start(results, binary, root, driver_bin, xvfb_bin, screen, shots)
    finally:
        if os.environ.get("CORVELLA_E2E_KEEP"):
            print(f"kept: {root}", flush=True)
        else:
            shutil.rmtree(root, ignore_errors=True)
    results.summary()
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
