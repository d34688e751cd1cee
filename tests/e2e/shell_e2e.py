#!/usr/bin/env python3
"""End-to-end test of the real corvella executable.

Starts Xvfb and WebKitWebDriver, lets the driver launch the shell with a fresh
HOME, and checks the window, the page, the bridge, the console, the logs and the
database. Usage: shell_e2e.py [path/to/corvella]. Exit 77 when Xvfb or
WebKitWebDriver is missing; set CORVELLA_E2E_KEEP=1 to keep the temp folder.
"""

import ctypes
import ctypes.util
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time
import traceback

from harness import (APP_ID, INVOKE_JS, app_copy, end_run, run_logs, Processes, alive, descendants, proc_stat,
                     read_lines, start_driver, start_xvfb, tail, wait_for, run_e2e)

PAGE_TITLE = "Corvella - Accessible Email Client"
PRESERVE_LINE = "[velun] Preserving persisted runtime state on startup."
READY_LINE = "[velun] Corvella app initialized successfully!"
PING = "e2e ping"
FORGED = "e2e forged call"


# ---------------------------------------------------------------- X11

class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def viewable_window_titles(display, pid, with_icon=False):
    """Titles of the viewable top-level windows whose _NET_WM_PID is pid, or None;
    with_icon: (title, _NET_WM_ICON values) pairs."""
    name = ctypes.util.find_library("X11")
    if not name:
        return None
    x = ctypes.CDLL(name)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    x.XGetWindowProperty.argtypes = ([ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                      ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                      ctypes.c_ulong] + [ctypes.c_void_p] * 5)
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # A window may vanish while we look: the default handler would exit us.
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    handler = handler_type(lambda d, e: 0)
    x.XSetErrorHandler(handler)

    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        return None
    try:
        def prop(win, atom_name):
            atom = x.XInternAtom(dpy, atom_name, 0)
            actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
            nitems, after = ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.POINTER(ctypes.c_ubyte)()
            if x.XGetWindowProperty(dpy, win, atom, 0, 4096, 0, 0, ctypes.byref(actual_type),
                                    ctypes.byref(actual_format), ctypes.byref(nitems),
                                    ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
                return None
            try:
                if actual_format.value == 32:
                    return [ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[i]
                            for i in range(nitems.value)]
                return ctypes.string_at(data, nitems.value).decode("utf-8", "replace")
            finally:
                x.XFree(data)

        root = x.XDefaultRootWindow(dpy)
        r, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x.XQueryTree(dpy, root, ctypes.byref(r), ctypes.byref(parent),
                            ctypes.byref(kids), ctypes.byref(count)):
            return []
        windows = [kids[i] for i in range(count.value)]
        if kids:
            x.XFree(kids)
        titles = []
        for win in windows:
            if prop(win, b"_NET_WM_PID") != [pid]:
                continue
            attrs = XWindowAttributes()
            if not x.XGetWindowAttributes(dpy, win, ctypes.byref(attrs)):
                continue
            if attrs.map_state == 2:  # IsViewable
                title = prop(win, b"_NET_WM_NAME") or prop(win, b"WM_NAME")
                titles.append((title, prop(win, b"_NET_WM_ICON")) if with_icon else title)
        return titles
    finally:
        x.XCloseDisplay(dpy)


def expected_window_icon():
    """_NET_WM_ICON of the 32 x 32 straight-RGBA icon the shell compiles in: size, then ARGB."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "icons", "icon-32.rgba"), "rb") as f:
        rgba = f.read()
    pixels = [(rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]
              for i in range(0, len(rgba), 4)]
    return [32, 32] + pixels


def icon_difference(icon):
    # Xlib hands 32-bit properties back as C longs, sign-extended on 64-bit machines.
    if not icon:
        return "no _NET_WM_ICON"
    want = expected_window_icon()
    diffs = [(i, hex(a & 0xffffffff), hex(b)) for i, (a, b) in enumerate(zip(icon, want)) if (a & 0xffffffff) != b]
    return f"{len(icon)} values, {len(diffs)} differ, first {diffs[:3]}"


# Posts straight to the message handler, without the bridge's token.
FORGE_JS = """
const done = arguments[arguments.length - 1];
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velun;
if (!handler) { done({ settled: "no handler" }); return; }
handler.postMessage({ cmd: "log_message", args: { message: arguments[0] } }).then(
  () => done({ settled: "resolved" }),
  (e) => done({ settled: "rejected", error: String(e && e.message !== undefined ? e.message : e) }));
"""

PAGE_JS = """
const root = document.querySelector("[data-corvella-root]");
const h1 = root && root.querySelector("h1");
return {
  url: location.href,
  title: document.title,
  ready: document.readyState,
  root: !!root,
  h1: h1 ? h1.textContent.trim() : null,
  main: !!document.querySelector("main#main-content"),
};
"""

FETCH_JS = """
const done = arguments[arguments.length - 1];
fetch(location.href).then(
  (r) => done({ status: r.status, type: r.headers.get("content-type") }),
  (e) => done({ error: String(e) }));
"""


# ---------------------------------------------------------------- the test

KEYS_JS = """
window.__e2eKeys = [];
window.__e2eMenu = [];
window.addEventListener("keydown", (e) => {
  window.__e2eKeys.push((e.ctrlKey ? "Ctrl+" : "") + (e.altKey ? "Alt+" : "") +
                        (e.shiftKey ? "Shift+" : "") + e.key.toLowerCase());
}, true);
window.__VELUN__.listen("corvella:menu-action", (e) => window.__e2eMenu.push(e.payload.action));
return true;
"""

SEEN_JS = "return { keys: window.__e2eKeys, menu: window.__e2eMenu };"


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, timeout=20)


def keyboard_checks(results, wd, display, app_pid):
    """Real key presses through X: shortcuts shown in the menu still reach the page,
    and a menu item chosen from the keyboard reaches the page as an action event."""
    names = ("menu shortcuts still reach the page", "a menu item chosen by keyboard reaches the page")
    if shutil.which("xdotool") is None or app_pid is None:
        for n in names:
            results.skip(n, "xdotool or the shell's pid is missing")
        return
    wd.execute(KEYS_JS)
    found = xdotool(display, "search", "--onlyvisible", "--pid", str(app_pid), "--name", "Corvella")
    windows = found.stdout.split()
    if not windows:
        for n in names:
            results.skip(n, "window not found through xdotool")
        return
    win = windows[-1]
    # Without a window manager, keys go to the window under the pointer.
    xdotool(display, "mousemove", "--window", win, "600", "400")
    xdotool(display, "click", "--window", win, "1")
    for combo in ("ctrl+n", "alt+shift+v", "ctrl+1", "ctrl+shift+r"):
        xdotool(display, "key", combo)
    want = ["Ctrl+n", "Alt+Shift+v", "Ctrl+1", "Ctrl+Shift+r"]
    seen = {}

    def got_keys():
        seen.update(wd.execute(SEEN_JS))
        return [k for k in seen["keys"] if k in want] == want
    wait_for(got_keys, 10)
    results.check(names[0], [k for k in seen["keys"] if k in want] == want and not seen["menu"],
                  repr(seen))

    # F10 opens the first menu (File); Down selects "New Message", Return chooses it.
    xdotool(display, "key", "F10")
    time.sleep(0.5)
    xdotool(display, "key", "Down")
    time.sleep(0.2)
    xdotool(display, "key", "Return")

    def got_menu():
        seen.update(wd.execute(SEEN_JS))
        return bool(seen["menu"])
    wait_for(got_menu, 10)
    results.check(names[1], seen["menu"] == ["file.new-message"], repr(seen))


def run(results, binary, root):
    procs = Processes()
    wd = None
    # A copy alone in a folder: nothing beside it can serve the page.
    sidecar = os.path.join(os.path.dirname(binary), "sidecar_api")
    home, app = app_copy(root, binary, sidecar if os.path.exists(sidecar) else None)

    out_path, err_path, out, err, xvfb_log = run_logs(root)
    config_dir = os.path.join(home, ".config", APP_ID)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    app_pid = None
    try:
        _, display = start_xvfb(procs, xvfb_log, XVFB)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND_", "WEBKIT_", "GDK_", "GTK_"))}
        env.update(HOME=home, DISPLAY=display, GDK_BACKEND="x11",
                   DBUS_SESSION_BUS_ADDRESS="disabled:", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                   NO_AT_BRIDGE="1", LANG="C.UTF-8")
        driver, wd = start_driver(procs, env, out, err, DRIVER)

        caps = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": app, "args": []},
            "timeouts": {"script": 20000},
        }}}, timeout=60)
        wd.session = caps["sessionId"]
        results.check("the shell names itself to the driver",
                      caps["capabilities"].get("browserName") == "Corvella",
                      repr(caps["capabilities"].get("browserName")))

        real_app = os.path.realpath(app)
        for pid in descendants(driver.pid):
            try:
                if os.readlink(f"/proc/{pid}/exe") == real_app:
                    app_pid = pid
            except OSError:
                pass
        procs.remember_tree(driver.pid)

        # The root view mounts after the document loads: wait for it, keep the last look.
        page = {}

        def rendered():
            page.update(wd.execute(PAGE_JS))
            return page["root"] and page["main"] and page["h1"]
        wait_for(rendered, 30)
        url = wd.s("GET", "/url")
        results.check("the page is served by the shell's own scheme",
                      url.startswith("velun://localhost/") and page["url"] == url, url)
        # Nothing is stored in a fresh home: the start ends on the sign-in wizard's welcome.
        results.check("the root view renders (data-corvella-root, h1, main)",
                      page["root"] and page["h1"] == "Corvella" and page["main"], repr(page))
        title = wd.s("GET", "/title")
        # The window is titled by the shell; the page carries its own longer title.
        results.check("the document title is the page's",
                      title == PAGE_TITLE and page["title"] == PAGE_TITLE,
                      f"driver {title!r}, document {page['title']!r}")
        if app_pid is None:
            results.skip("the native window title is Corvella", "shell process not found")
        else:
            seen = {"titles": []}

            def titled():
                seen["titles"] = viewable_window_titles(display, app_pid)
                return seen["titles"] is None or "Corvella" in seen["titles"]
            wait_for(titled, 10)
            titles = seen["titles"]
            if titles is None:
                results.skip("the native window title is Corvella", "libX11 not loadable")
                results.skip("the window icon is the 32 x 32 picture of the app icon", "libX11 not loadable")
            else:
                results.check("the native window title is Corvella",
                              "Corvella" in titles, repr(titles))
                icons = [icon for t, icon in viewable_window_titles(display, app_pid, True) or [] if t == "Corvella"]
                results.check("the window icon is the 32 x 32 picture of the app icon",
                              bool(icons) and bool(icons[0])
                              and [v & 0xFFFFFFFF for v in icons[0]] == expected_window_icon(),
                              icon_difference(icons[0] if icons else None))
            procs.remember_tree(app_pid)

        fetched = wd.execute_async(FETCH_JS)
        results.check("the scheme answers fetch() with status and Content-Type",
                      fetched.get("status") == 200
                      and (fetched.get("type") or "").startswith("text/html"), repr(fetched))

        # The forged call goes first: once the ping is logged, it would be too.
        forged = wd.execute_async(FORGE_JS, FORGED)
        results.check("a call without the bridge's token is refused",
                      forged.get("settled") in ("rejected", "no handler"), repr(forged))

        ping = wd.execute_async(INVOKE_JS, "log_message", {"message": PING})
        results.check("log_message resolves null",
                      ping.get("settled") == "resolved" and ping.get("isNull"), repr(ping))

        pattern = re.compile(r"^\[(\d+)\] \[info\]\[frontend\] " + re.escape(PING) + "$")
        logged = wait_for(lambda: [m for m in map(pattern.match, read_lines(log_path)) if m], 10)
        results.check("frontend.log gets the line with a seconds time stamp",
                      len(logged) == 1 and abs(int(logged[0].group(1)) - time.time()) < 3600,
                      f"{log_path}: {read_lines(log_path)!r}")

        nope = wd.execute_async(INVOKE_JS, "nope", {})
        results.check("an unknown command rejects with its text",
                      nope.get("settled") == "rejected"
                      and nope.get("error") == "Command nope not found", repr(nope))

        ping_line = f"[info][frontend] {PING}"
        wait_for(lambda: ping_line in read_lines(out_path), 10)
        lines = read_lines(out_path)
        order = [l for l in lines if l in (PRESERVE_LINE, READY_LINE, ping_line)]
        results.check("the console shows the set-up lines, then the front end's line",
                      order == [PRESERVE_LINE, READY_LINE, ping_line], repr(order))
        leaked = [l for l in lines + read_lines(log_path) if FORGED in l]
        results.check("the refused call left no trace in the logs", not leaked, repr(leaked))

        keyboard_checks(results, wd, display, app_pid)

        db = os.path.join(config_dir, "work_timer.db")
        try:
            con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
            try:
                tables = {r[0] for r in con.execute(
                    "SELECT name FROM sqlite_master WHERE type = 'table'")}
                failed = con.execute(
                    "SELECT version FROM _sqlx_migrations WHERE success = 0").fetchall()
            finally:
                con.close()
            want = {"work_items", "work_sessions", "app_state", "_sqlx_migrations"}
            results.check("work_timer.db holds its tables, every migration succeeded",
                          want <= tables and not failed, f"tables {sorted(tables)}, failed {failed}")
        except sqlite3.Error as e:
            results.check("work_timer.db holds its tables, every migration succeeded", False, str(e))
        results.check("image_data.db is created beside it",
                      os.path.isfile(os.path.join(config_dir, "image_data.db")))

        wd.s("DELETE", "", timeout=30)
        wd.session = None
        if app_pid is not None:
            shell_tree = {pid: proc_stat(pid) for pid in [app_pid] + descendants(app_pid)}
            procs.remember_tree(app_pid)

            def running():
                return [pid for pid, st in shell_tree.items() if st and alive(pid, st[2])]
            gone = wait_for(lambda: not running(), 20)
            results.check("the shell and its web processes end with the session",
                          gone, f"still running: {running()}")
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if results.failed:
            print(f"--- Xvfb:\n{tail(os.path.join(root, 'xvfb.log'), 10)}", flush=True)


def main():
    def go(results, binary, root, driver, xvfb, _extra):
        global DRIVER, XVFB
        DRIVER, XVFB = driver, xvfb
        run(results, binary, root)
    return run_e2e(go, "corvella-e2e-")


if __name__ == "__main__":
    sys.exit(main())
