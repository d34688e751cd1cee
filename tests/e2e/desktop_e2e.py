#!/usr/bin/env python3
"""End-to-end test of the desktop commands of the real corvella executable.

capture_window_screenshot writes a PNG of the whole window (menu bar and page)
of the window's size into the given folder and into ~/Downloads;
sync_desktop_app_menu changes check marks without sending menu actions to the
page; open_external_url hands the address to a stand-in xdg-open as one
argument; toggle_fullscreen answers null. The pictures are kept with
CORVELLA_E2E_KEEP=1. Usage: desktop_e2e.py [path/to/corvella].
Exit 77 when Xvfb or WebKitWebDriver is missing.
"""

import os
import shutil
import stat
import sys
import tempfile
import traceback

from harness import (SKIP, Processes, Results, invoke, new_session, shell_env,
                     run_logs, start_driver, start_xvfb, wait_for, end_run)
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

        # ---- fullscreen
        answers = [invoke(wd, "toggle_fullscreen") for _ in range(2)]
        results.check("toggle_fullscreen answers null", all(a.get("isNull") for a in answers),
                      repr(answers))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/corvella")
    driver_bin, xvfb_bin = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    if not driver_bin or not xvfb_bin:
        print("skipped: WebKitWebDriver or Xvfb not installed", flush=True)
        return SKIP
    results = Results()
    root = tempfile.mkdtemp(prefix="corvella-desktop-e2e-")
    try:
        run(results, binary, root, driver_bin, xvfb_bin)
    finally:
        if os.environ.get("CORVELLA_E2E_KEEP"):
            print(f"kept: {root}", flush=True)
        else:
            shutil.rmtree(root, ignore_errors=True)
    results.summary()
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
