#!/usr/bin/env python3
"""End-to-end test of the page the real corvella executable starts with.

The HTML as the shell serves it (head in order, the loader card, nothing remote);
the loader card present before any script runs and removed only once the root
view has rendered, leaving no element or style behind; the card's look in a light
and in a dark, reduced-motion desktop (GTK settings of the test's HOME); the
front end's first diagnostic line in frontend.log. Screenshots of each look are
checked at a few pixels and kept with CORVELLA_E2E_KEEP=1 (or copied to the
folder named by CORVELLA_E2E_SHOTS). Usage: startup_e2e.py [path/to/corvella].
Exit 77 when Xvfb or WebKitWebDriver is missing.
"""

import base64
import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import traceback
import zlib

from account_fixture import ACCOUNT_BASE  # noqa: E402
from harness import (APP_ID, app_copy, end_run, run_logs, Processes, alive, descendants, new_session, proc_stat,
                     read_lines, shell_env, shell_pid, start_driver, start_xvfb, wait_for, run_e2e)

LOADER_ID = "cv-loader"
LOADER_TEXT = "Loading Corvella…"
TITLE = "Corvella - Accessible Email Client"
DESCRIPTION = ("Corvella: Hyper-accessible email client with Vel Mora mode, screen reader "
               "optimization, keyboard navigation, and WCAG AAA compliance.")
EARLY_STYLE = ("html,body{background:#f5f8fc}"
               "@media (prefers-color-scheme: dark){html,body{background:#0b0f14}}")
START_LINE = re.compile(r"^\[(\d+)\] \[info\]\[startup\] Corvella desktop frontend starting (\{.*\})$")

LIGHT = {"page": (0xf5, 0xf8, 0xfc), "card": (0xff, 0xff, 0xff), "border": (0xe5, 0xe7, 0xeb),
         "spinner": (0xe5, 0xe7, 0xeb), "spinner_top": (0x25, 0x63, 0xeb), "text": (0x11, 0x18, 0x27)}
DARK = {"page": (0x0b, 0x0f, 0x14), "card": (0x11, 0x18, 0x27), "border": (0x1f, 0x29, 0x37),
        "spinner": (0x1f, 0x29, 0x37), "spinner_top": (0x3b, 0x82, 0xf6), "text": (0x9c, 0xa3, 0xaf)}


# ---------------------------------------------------------------- the served page

SERVED_JS = """
const done = arguments[arguments.length - 1];
fetch(location.href).then((r) => r.text()).then(
  (text) => done({ text, origin: location.origin }),
  (e) => done({ error: String(e) }));
"""


class PageParser(html.parser.HTMLParser):
    """The served page as a tree of (tag, attrs, children, text) nodes."""

    VOID = {"meta", "link", "br", "img", "input", "hr", "base", "source"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = {"tag": "#root", "attrs": {}, "children": [], "text": ""}
        self.stack = [self.root]

    def handle_starttag(self, tag, attrs):
        node = {"tag": tag, "attrs": dict(attrs), "children": [], "text": ""}
        self.stack[-1]["children"].append(node)
        if tag not in self.VOID:
            self.stack.append(node)

    def handle_endtag(self, tag):
        for i in range(len(self.stack) - 1, 0, -1):
            if self.stack[i]["tag"] == tag:
                del self.stack[i:]
                return

    def handle_data(self, data):
        self.stack[-1]["text"] += data


def parse_page(text):
    p = PageParser()
    p.feed(text)
    p.close()
    return p.root


def find(node, pred):
    if pred(node):
        return node
    for child in node["children"]:
        hit = find(child, pred)
        if hit:
            return hit
    return None


def head_summary(head):
    """The head's items as short names, in document order."""
    out = []
    for n in head["children"]:
        a = n["attrs"]
        if n["tag"] == "meta" and "charset" in a:
            out.append(f"charset {a['charset']}")
        elif n["tag"] == "meta" and a.get("name") == "theme-color":
            out.append(f"theme-color {a.get('content')} {a.get('media')}")
        elif n["tag"] == "meta":
            out.append(f"meta {a.get('name')}={a.get('content')}")
        elif n["tag"] == "title":
            out.append(f"title {n['text']}")
        elif n["tag"] == "style":
            out.append("early style" if n["text"].strip() == EARLY_STYLE else "other style")
        elif n["tag"] == "link" and a.get("rel") == "stylesheet":
            out.append("stylesheet")
        elif n["tag"] == "link" and a.get("rel") == "modulepreload":
            out.append(f"modulepreload {a.get('href')}")
        elif n["tag"] == "script" and a.get("type") == "module":
            out.append(f"module script {a.get('src')}")
        elif n["tag"] == "link" and a.get("rel") == "prefetch" and a.get("as") == "image":
            out.append("image prefetch")
    return out


def served_checks(results, served):
    text = served.get("text") or ""
    doc = parse_page(text)
    html_el = find(doc, lambda n: n["tag"] == "html") or {"attrs": {}}
    head = find(doc, lambda n: n["tag"] == "head") or {"children": []}
    body = find(doc, lambda n: n["tag"] == "body") or {"children": []}

    summary = head_summary(head)
    script = next((s for s in summary if s.startswith("module script ")), "module script ?")
    src = script[len("module script "):]
    want = ["charset utf-8", "meta viewport=width=device-width, initial-scale=1", f"title {TITLE}",
            "early style", "stylesheet", f"modulepreload {src}", f"module script {src}",
            f"meta description={DESCRIPTION}",
            "theme-color #ffffff (prefers-color-scheme: light)",
            "theme-color #0b0f14 (prefers-color-scheme: dark)",
            "meta color-scheme=light dark", "meta apple-mobile-web-app-status-bar-style=default"]
    named = [s for s in summary if s != "image prefetch"]
    results.check("the served head holds its items in order, with the exact texts",
                  html_el["attrs"].get("lang") == "en" and named == want,
                  f"lang {html_el['attrs'].get('lang')!r}, head {named!r}")
    logos = summary.count("image prefetch")
    if logos == 0:
        results.skip("the six provider logos are prefetched", "the package holds no provider logos yet")
    else:
        results.check("the six provider logos are prefetched", logos == 6, f"{logos} image prefetches")

    refs = re.findall(r"""(?:src|href)\s*=\s*["']([^"']*)["']""", text)
    remote = [r for r in refs if not r.startswith("/") or r.startswith("//")]
    results.check("the page refers to nothing outside the package",
                  refs and not remote and not re.search(r"https?:|url\(", text), f"{remote!r}")

    def label(n):
        return n["tag"] + (f"#{n['attrs']['id']}" if "id" in n["attrs"] else "")
    order = [label(n) for n in body["children"] if "id" in n["attrs"]]
    mount = body["children"][0] if body["children"] else {"children": [], "text": "x", "attrs": {}}
    data = find(body, lambda n: n["attrs"].get("id") == "__NUXT_DATA__") or {"attrs": {}}
    results.check("the body holds the empty mount element, the loader, then the not-server-rendered mark",
                  order == ["div#__nuxt", f"div#{LOADER_ID}", "script#__NUXT_DATA__"]
                  and label(mount) == "div#__nuxt" and not mount["children"] and not mount["text"].strip()
                  and data["attrs"].get("data-ssr") == "false",
                  f"{order!r}, data-ssr {data['attrs'].get('data-ssr')!r}")

    loader = find(body, lambda n: n["attrs"].get("id") == LOADER_ID) or {"children": []}
    card = find(loader, lambda n: n["attrs"].get("role") == "status") or {"attrs": {}, "children": []}
    para = find(card, lambda n: n["tag"] == "p") or {"attrs": {}, "text": ""}
    spinner = find(card, lambda n: n["attrs"].get("class") == "cv-spinner") or {"attrs": {}}
    a = card["attrs"]
    results.check("the served loader card is an assertive busy status with its text",
                  a.get("class") == "cv-card" and a.get("aria-live") == "assertive"
                  and a.get("aria-atomic") == "true" and a.get("aria-busy") == "true"
                  and a.get("aria-labelledby") == "cv-loader-text"
                  and para["attrs"].get("id") == "cv-loader-text" and para["text"] == LOADER_TEXT
                  and spinner["attrs"].get("aria-hidden") == "true",
                  f"card {a!r}, text {para['text']!r}, spinner {spinner['attrs']!r}")


# ---------------------------------------------------------------- the page coming up

# The served page in a frame of the same origin, with a probe right after the loader:
# it runs before any of the page's own scripts and watches for the loader to go.
TRACE_JS = """
const done = arguments[arguments.length - 1];
const marker = '<script>window.__NUXT__';
const at = arguments[0].indexOf(marker);
if (at < 0) { done({ error: 'no config script in the page' }); return; }
const frame = document.createElement('iframe');
frame.style.cssText = 'position:fixed;left:0;top:0;width:800px;height:600px;visibility:hidden';
document.body.appendChild(frame);
// Written rather than given as srcdoc: the document then takes this page's address,
// which the application needs to resolve its own location. The probe runs from here
// between the two writes, before the page's first script: the page's policy lets no
// script of ours run inside it.
const d = frame.contentDocument;
const w = frame.contentWindow;
d.open();
d.write(arguments[0].slice(0, at));
const trace = w.__trace = { events: [] };
const loader = d.getElementById('cv-loader');
const card = loader && loader.querySelector('[role="status"]');
trace.events.push({ at: 'before scripts', loader: !!loader, card: !!card,
  shown: !!loader && w.getComputedStyle(loader).position === 'fixed' && card.getClientRects().length > 0,
  root: !!d.querySelector('[data-corvella-root]') });
new MutationObserver(function () {
  if (trace.removed || d.getElementById('cv-loader')) return;
  trace.removed = true;
  trace.events.push({ at: 'loader removed', root: !!d.querySelector('#__nuxt [data-corvella-root]'),
    main: !!d.querySelector('#__nuxt main#main-content') });
}).observe(d.body, { childList: true, subtree: true });
d.write(arguments[0].slice(at));
d.close();
const started = Date.now();
(function wait() {
  const trace = frame.contentWindow && frame.contentWindow.__trace;
  if (trace && trace.removed) {
    // A moment more: whatever the page does next must not bring the loader back.
    setTimeout(() => {
      const d = frame.contentDocument;
      const result = { events: trace.events, back: !!d.getElementById('cv-loader') };
      frame.remove();
      done(result);
    }, 300);
  } else if (Date.now() - started > 15000) {
    const result = { events: trace ? trace.events : [], timedOut: true };
    frame.remove();
    done(result);
  } else {
    setTimeout(wait, 20);
  }
})();
"""

LIVE_JS = """
const rules = [];
for (const sheet of document.styleSheets) {
  try { for (const r of sheet.cssRules) rules.push(r.cssText); } catch (e) { rules.push('unreadable'); }
}
return {
  root: !!document.querySelector('#__nuxt [data-corvella-root]'),
  loader: !!document.getElementById('cv-loader'),
  // The account forms' own classes ("cv-auth-") share the loader's prefix.
  elements: document.querySelectorAll('[class^="cv-"]:not([class^="cv-auth-"]), [class*=" cv-"]:not([class*=" cv-auth-"]), #cv-loader-text').length,
  rules: rules.filter((t) => t.replaceAll('cv-auth-', '').includes('cv-')),
  // The app's own corner status may show while the back end is still being started.
  statuses: document.querySelectorAll('[role="status"]:not(.startup-corner-status)').length,
};
"""


def coming_up_checks(results, wd, served):
    trace = wd.execute_async(TRACE_JS, served.get("text") or "")
    events = trace.get("events") or []
    first = events[0] if events else {}
    results.check("before any script runs the loader card is in the page and shown, the root view not yet",
                  first.get("at") == "before scripts" and first.get("loader") and first.get("card")
                  and first.get("shown") and not first.get("root"), repr(trace))
    gone = events[1] if len(events) > 1 else {}
    results.check("the loader goes only once the root view has rendered, and stays gone",
                  gone.get("at") == "loader removed" and gone.get("root") and gone.get("main")
                  and not trace.get("back") and not trace.get("timedOut"), repr(trace))

    live = {}

    def settled():
        live.update(wd.execute(LIVE_JS))
        return live["root"] and not live["loader"]
    wait_for(settled, 20)
    results.check("in the shell's own page no element or style of the loader remains after the first render",
                  live.get("root") and not live.get("loader") and live.get("elements") == 0
                  and live.get("rules") == [] and live.get("statuses") == 0, repr(live))


# ---------------------------------------------------------------- the look

# The served page without its scripts over the whole window: the first frame as it
# looks before the application starts.
STILL_JS = """
const done = arguments[arguments.length - 1];
const frame = document.createElement('iframe');
frame.id = 'e2e-still';
frame.setAttribute('sandbox', 'allow-same-origin');
frame.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;z-index:2147483647';
frame.onload = () => requestAnimationFrame(() => requestAnimationFrame(() => {
  const d = frame.contentDocument, w = frame.contentWindow;
  const css = (el) => el ? w.getComputedStyle(el) : null;
  const loader = d.getElementById('cv-loader');
  const card = d.querySelector('.cv-card'), spinner = d.querySelector('.cv-spinner');
  const text = d.getElementById('cv-loader-text');
  // Still at its start for the screenshot, so the ring's coloured side is on top.
  for (const a of d.getAnimations()) { a.pause(); a.currentTime = 0; }
  const r = card.getBoundingClientRect(), s = spinner.getBoundingClientRect();
  done({
    dark: w.matchMedia('(prefers-color-scheme: dark)').matches,
    reduced: w.matchMedia('(prefers-reduced-motion: reduce)').matches,
    loader: { position: css(loader).position, zIndex: css(loader).zIndex, background: css(loader).backgroundColor,
              width: loader.getBoundingClientRect().width, height: loader.getBoundingClientRect().height,
              viewW: w.innerWidth, viewH: w.innerHeight },
    card: { background: css(card).backgroundColor, border: css(card).borderTopColor, radius: css(card).borderTopLeftRadius,
            padding: css(card).paddingTop, rect: [r.left, r.top, r.width, r.height] },
    spinner: { size: [spinner.offsetWidth, spinner.offsetHeight], color: css(spinner).borderLeftColor, top: css(spinner).borderTopColor,
               animation: css(spinner).animationName, duration: css(spinner).animationDuration },
    text: { color: css(text).color, size: css(text).fontSize, weight: css(text).fontWeight, content: text.textContent },
    centre: [r.left + r.width / 2, r.top + r.height / 2], corner: [r.left + 24, r.top + 24],
    spinnerTop: [s.left + s.width / 2, s.top + 1.5],
  });
}));
frame.srcdoc = arguments[0];
document.body.appendChild(frame);
"""


# Repaints one corner pixel, invisibly, while the screenshot is taken.
TICK_JS = """
const tick = document.createElement('div');
tick.id = 'e2e-tick';
tick.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;z-index:2147483647;pointer-events:none';
document.body.appendChild(tick);
let on = false;
window.__e2eTick = setInterval(() => { on = !on; tick.style.background = on ? 'rgba(0,0,0,0.01)' : 'transparent'; }, 30);
"""


def rgb(css):
    m = re.match(r"rgba?\((\d+),\s*(\d+),\s*(\d+)", css or "")
    return tuple(int(g) for g in m.groups()) if m else None


def decode_png(data):
    """(width, height, pixel(x, y) -> (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"unsupported PNG: depth {depth}, colour type {colour}, interlace {interlace}")
    bpp = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, lambda x, y: tuple(rows[int(y)][int(x) * bpp:int(x) * bpp + 3])


def close(a, b, tolerance=6):
    return a is not None and b is not None and all(abs(p - q) <= tolerance for p, q in zip(a, b))


def look_checks(results, wd, served, look, name, shots, display):
    colours = DARK if look == "dark" else LIGHT
    still = wd.execute_async(STILL_JS, served.get("text") or "")
    if look == "dark" and not still.get("dark"):
        results.skip(f"{name}: the card in its dark colours", "the web view does not report a dark scheme")
        return
    loader, card, spinner, text = still["loader"], still["card"], still["spinner"], still["text"]
    results.check(f"{name}: the loader covers the window above everything in the page colour",
                  loader["position"] == "fixed" and loader["zIndex"] == "99999"
                  and rgb(loader["background"]) == colours["page"]
                  and loader["width"] == loader["viewW"] and loader["height"] == loader["viewH"], repr(loader))
    results.check(f"{name}: the card, its ring and its text in the look's colours and sizes",
                  rgb(card["background"]) == colours["card"] and rgb(card["border"]) == colours["border"]
                  and card["radius"] == "16px" and card["padding"] == "48px"
                  and spinner["size"] == [44, 44] and rgb(spinner["color"]) == colours["spinner"]
                  and rgb(spinner["top"]) == colours["spinner_top"]
                  and rgb(text["color"]) == colours["text"] and text["size"] == "15px"
                  and text["weight"] == "500" and text["content"] == LOADER_TEXT,
                  repr({"card": card, "spinner": spinner, "text": text}))
    if look == "dark":
        if still.get("reduced"):
            results.check(f"{name}: with reduced motion the spinner stands still",
                          spinner["animation"] == "none", repr(spinner))
        else:
            results.skip(f"{name}: with reduced motion the spinner stands still",
                         "the web view does not report reduced motion")
    else:
        results.check(f"{name}: the spinner turns once per 0.8 s",
                      spinner["animation"] == "cv-spin" and spinner["duration"] == "0.8s", repr(spinner))

    # The driver's screenshot waits for a new frame; a still page draws none.
    wd.execute(TICK_JS)
    try:
        png = base64.b64decode(wd.s("GET", "/screenshot"))
    finally:
        wd.execute("clearInterval(window.__e2eTick); document.getElementById('e2e-tick').remove();")
    path = os.path.join(shots, f"loader-{look}.png")
    with open(path, "wb") as f:
        f.write(png)
    try:
        _, _, pixel = decode_png(png)
        seen = {"window corner": pixel(3, 3), "card": pixel(*still["corner"]),
                "spinner top": pixel(*still["spinnerTop"])}
        results.check(f"{name}: the screenshot shows the page colour, the card and the ring's top",
                      close(seen["window corner"], colours["page"]) and close(seen["card"], colours["card"])
                      and close(seen["spinner top"], colours["spinner_top"], 24), repr(seen))
    except (ValueError, IndexError, zlib.error) as e:
        results.check(f"{name}: the screenshot shows the page colour, the card and the ring's top", False, str(e))
    # The whole X screen as well, menu bar included, for a person to look at:
    # the first frame, then the page as the root view left it.
    x_screenshot(display, os.path.join(shots, f"window-{look}-loader.png"))
    wd.execute("document.getElementById('e2e-still').remove()")
    x_screenshot(display, os.path.join(shots, f"window-{look}-rendered.png"))


def x_screenshot(display, path):
    if shutil.which("import"):
        subprocess.run(["import", "-window", "root", path],
                       env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=30)


# ---------------------------------------------------------------- the log line

def account_api_base():
    """The account service's base this build's front end uses."""
    built = os.environ.get("CORVELLA_E2E_ACCOUNT_API_BASE", ACCOUNT_BASE).strip().rstrip("/")
    return built or "https://accounts.corvella.app/api"


def log_check(results, log_path, origin, before):
    def lines():
        return [m for m in map(START_LINE.match, read_lines(log_path)[before:]) if m]
    found = wait_for(lines, 10)
    context = {}
    if len(found) == 1:
        try:
            context = json.loads(found[0].group(2))
        except ValueError:
            pass
    results.check("frontend.log gets the front end's start line once, with its context as JSON",
                  len(found) == 1 and context == {"isProd": True, "origin": origin, "adminApiBaseUrl": account_api_base(),
                                                   "adminApiSource": "CORVELLA_ACCOUNT_API_BASE"},
                  f"{log_path}: {read_lines(log_path)[before:]!r}")
    return len(read_lines(log_path))


# ---------------------------------------------------------------- the run

# What the root view shows, and the loading dialog's text if it shows one.
VIEW_JS = """
const root = document.querySelector('[data-corvella-root]');
const dialog = document.querySelector('.global-loading');
return { view: root ? root.dataset.startupView : null, signIn: !!document.querySelector('#login-region h1'),
         loading: dialog ? dialog.textContent.trim() : null };
"""


def first_start_checks(results, wd, log_dir):
    """A fresh profile: the sign-in view, and no restore road behind it, even with the back
    end answering long before the page asked."""
    view = {}

    def shown():
        view.update(wd.execute(VIEW_JS))
        return view.get("view") == "sign-in" and view.get("signIn")
    wait_for(shown, 30)
    results.check("a fresh profile opens on the sign-in view", view.get("view") == "sign-in"
                  and view.get("signIn") and view.get("loading") is None, repr(view))
    # A road would restore three times, the last one 4.5 s after the first.
    time.sleep(6)
    road = []
    for name in ("sidecar.log", "frontend.log"):
        try:
            with open(os.path.join(log_dir, name), encoding="utf-8", errors="replace") as f:
                road += [l.strip() for l in f if "/auth/restore" in l or "/auth/bootstrap" in l
                         or "Starting sidecar auth bootstrap" in l]
        except OSError:
            pass
    results.check("with nothing stored no session is restored or bootstrapped on the way there",
                  road == [], repr(road[:6]))
    results.check("and the sign-in view is still what shows", wd.execute(VIEW_JS).get("view") == "sign-in")


def session(results, wd, procs, driver, app, look, shots, display, log_path, logged_before):
    name = f"{look} desktop"
    new_session(wd, app)
    app_pid = shell_pid(driver.pid, app)
    procs.remember_tree(driver.pid)
    wait_for(lambda: wd.execute("return document.readyState === 'complete' && "
                                "!!document.querySelector('[data-corvella-root]')"), 30)
    served = wd.execute_async(SERVED_JS)
    if look == "light":
        results.check("the page answers its own address with its HTML", bool(served.get("text")), repr(served))
        served_checks(results, served)
        coming_up_checks(results, wd, served)
        first_start_checks(results, wd, os.path.dirname(log_path))
    logged = log_check(results, log_path, served.get("origin"), logged_before) if look == "light" else logged_before
    look_checks(results, wd, served, look, name, shots, display)

    wd.s("DELETE", "", timeout=30)
    wd.session = None
    if app_pid is not None:
        tree = {pid: proc_stat(pid) for pid in [app_pid] + descendants(app_pid)}
        procs.remember_tree(app_pid)
        wait_for(lambda: not [p for p, st in tree.items() if st and alive(p, st[2])], 20)
    return logged


def run(results, binary, root):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary)
    shots = os.path.join(root, "shots")
    os.makedirs(shots)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    try:
        _, display = start_xvfb(procs, xvfb_log, XVFB)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, DRIVER)
        logged = session(results, wd, procs, driver, app, "light", shots, display, log_path, 0)

        # GTK reads these at the shell's start; the web view takes its colour
        # scheme and its reduced-motion preference from them.
        gtk = os.path.join(home, ".config", "gtk-3.0")
        os.makedirs(gtk)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-application-prefer-dark-theme=1\ngtk-enable-animations=0\n")
        session(results, wd, procs, driver, app, "dark", shots, display, log_path, logged)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        keep = os.environ.get("CORVELLA_E2E_SHOTS")
        if keep:
            os.makedirs(keep, exist_ok=True)
            for name in os.listdir(shots):
                shutil.copy2(os.path.join(shots, name), keep)


def main():
    def go(results, binary, root, driver, xvfb, _extra):
        global DRIVER, XVFB
        DRIVER, XVFB = driver, xvfb
        run(results, binary, root)
    return run_e2e(go, "corvella-startup-e2e-")


if __name__ == "__main__":
    sys.exit(main())
