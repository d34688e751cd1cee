#!/usr/bin/env python3
"""End to end: finding one's way between two signed-in inboxes (two Dovecots on loopback)
with the real shell and back end, by real key presses only. The switcher changes inbox;
All Inboxes interleaves both inboxes' newest mail by date; a row of the second inbox is
opened and archived (checked over IMAP on both servers); a user folder is opened as a
label; All Files saves an attachment of the second inbox through the GTK file chooser,
and the file on disk is the part byte for byte. Settings opens from the sidebar, the menu
bar and Ctrl+,; the two inboxes are reordered there and the switcher follows; every tab is
looked at; Escape closes it and focus is back where it was. Each view is scanned with
axe-core and photographed (CORVELLA_E2E_SHOTS=<folder> keeps the pictures)."""
import base64
import imaplib
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, invoke, new_session, run_mail_e2e, run_logs, shell_env,  # noqa: E402
                     start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, page_login  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROOT_VIEW_JS, ROWS_JS, load_axe, tab_until, window_keys  # noqa: E402
from screen_grab import ScreenGrabber, write_png  # noqa: E402

APP_ID = "com.corvella.desktop"
ANN, ANN_PASS = "ann@example.test", "ann-pass"
BOB, BOB_PASS = "bob@example.test", "bob-pass"
LABEL = "Project notes"
FILE_NAME = "figures.bin"
# Every byte value, so a text decoding anywhere on the way would show.
PART = bytes(range(256)) * 12 + b"\x00\xff\r\n\x1a end"
FILES_JS = """
const list = document.getElementById('all-files-attachment-listbox');
if (!list) return null;
return [...list.querySelectorAll('[role=option]')].map(r => ({
  name: (r.querySelector('.all-files-name') || {}).textContent?.trim() || '', label: r.getAttribute('aria-label') || ''}));
"""
STATUS_JS = "const l = document.querySelector('[data-status-line]'); return l ? l.textContent.trim() : '';"
PANEL_JS = """
const d = document.querySelector('.settings-modal-root [role=dialog]');
if (!d) return null;
const tab = d.querySelector('[role=tab][aria-selected=true]');
return {tab: tab ? tab.id : null, pageInert: !!document.querySelector('[data-corvella-root]').closest('[inert]'),
        order: [...d.querySelectorAll('.connected-inbox-address')].map(p => p.textContent.trim()),
        status: ((d.querySelector('#mailbox-order-status') || {}).textContent || '').trim()};
"""
# The switcher's inbox chips, in the order shown (All Inboxes leads them and never moves).
CHIPS_JS = """
return [...document.querySelectorAll('.mailbox-chip')].map(c => c.getAttribute('aria-label') || '')
  .filter(l => l.includes('@')).map(l => l.split('. ')[0]);
"""
AXE_JS = """
const done = arguments[arguments.length - 1];
const rule = 'label-content-name-mismatch';
// A message or attachment row is named by its spoken label, its facts in the order they
// are heard, so that one rule is checked everywhere but on those rows.
// A scope (a selector) limits both runs to it: the settings panel over the inert page.
const scope = arguments.length > 1 && arguments[0] ? {include: [[arguments[0]]]} : {};
window.__axe.run(scope.include ? scope : document, {resultTypes: ['violations'], rules: {[rule]: {enabled: false}}})
  .then(a => window.__axe.run({...scope, exclude: [['.message-item'], ['.all-files-row']]}, {resultTypes: ['violations'], runOnly: [rule]})
    .then(b => a.violations.concat(b.violations)))
  .then(v => done(v.map(x => ({id: x.id, help: x.help,
     nodes: x.nodes.slice(0, 3).map(n => [n.target.join(' '), n.failureSummary, n.html.slice(0, 600)])}))))
  .catch(e => done([{id: 'axe failed', nodes: [String(e)]}]));
"""


SETTINGS_TABS = ["account", "accessibility", "appearance", "support", "guide"]
SHORTCUT = "Ctrl + Alt + P"
# What the settings do to the page: the root's classes, the zoom of the window's surface
# and of the panel, a switch knob's transition, the panel's title and background colours.
APPLIED_JS = """
const style = (selector) => { const e = document.querySelector(selector); return e ? getComputedStyle(e) : {}; };
const [surface, panel, knob] = ['.app-font-scale-surface', '.settings-modal-root', '.settings-modal-root .toggle-slider'].map(style);
// An off switch of the Accessibility tab, and what it is drawn on.
const off = document.querySelector('#accessibility-panel .toggle-switch:not(.active)');
let card = off && off.parentElement;
while (card && getComputedStyle(card).backgroundColor.replace(/\s/g, '').match(/^(transparent|rgba\(.*,0\))$/)) card = card.parentElement;
return {classes: [...document.documentElement.classList], surfaceZoom: surface.zoom || null, panelZoom: panel.zoom || null,
        knobTransition: knob.transitionDuration || null, text: style('#settings-dialog-title').color || null,
        background: style('.settings-dialog').backgroundColor || null,
        offSwitch: off ? [getComputedStyle(off).backgroundColor, card ? getComputedStyle(card).backgroundColor : null] : null};
"""
# Whether points of the window fall in the dialog: just inside and just outside its share
# of the window (85 % of the width, 90 % of the height, centred).
FITS_JS = """
const dialog = document.querySelector('.settings-dialog');
const inside = (x, y) => dialog.contains(document.elementFromPoint(innerWidth * x, innerHeight * y));
return {inside: [[0.085, 0.5], [0.915, 0.5], [0.5, 0.06], [0.5, 0.94]].map(([x, y]) => inside(x, y)),
        outside: [[0.065, 0.5], [0.935, 0.5], [0.5, 0.04], [0.5, 0.96]].map(([x, y]) => inside(x, y))};
"""
SAVED_JS = "return JSON.parse(localStorage.getItem('accessibility-settings') || '{}');"


def seconds(duration):
    """The first of a computed list of durations ("0.15s, 1e-05s"), in seconds; None when absent."""
    return float(duration.split(",")[0].strip().rstrip("s")) if duration else None


def contrast_ratio(one, two):
    """The contrast of two computed colours ("rgb(r, g, b)"), from 1 to 21."""
    def luminance(colour):
        channels = [int(float(c)) / 255 for c in colour[colour.index("(") + 1:colour.index(")")].split(",")[:3]]
        linear = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
        return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]
    if not one or not two:
        return 0
    high, low = sorted((luminance(one), luminance(two)), reverse=True)
    return (high + 0.05) / (low + 0.05)


def note(n, who, user, day, subject=None):
    subject = subject or f"{who} note {day}"
    return (f"From: {who} Sender <{who.lower()}.sender@example.test>\r\nTo: {user}\r\nSubject: {subject}\r\n"
            f"Date: Mon, {day:02d} Nov 2026 09:00:00 +0000\r\nMessage-ID: <{who.lower()}{n}@example.test>\r\n\r\n"
            f"Body of {subject}.\r\n")


def with_attachment(user, day):
    data = base64.encodebytes(PART).decode().replace("\n", "\r\n")
    return (f"From: Bob Sender <bob.sender@example.test>\r\nTo: {user}\r\nSubject: Figures for review\r\n"
            f"Date: Mon, {day:02d} Nov 2026 09:00:00 +0000\r\nMessage-ID: <figures@example.test>\r\nMIME-Version: 1.0\r\n"
            f'Content-Type: multipart/mixed; boundary="mix"\r\n\r\n'
            f"--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe figures are attached.\r\n"
            f'--mix\r\nContent-Type: application/octet-stream; name="{FILE_NAME}"\r\n'
            f'Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename="{FILE_NAME}"\r\n\r\n'
            f"{data}--mix--\r\n")


def add_user_folder(dovecot, name, text):
    """A folder of the user's own on the server, holding one message."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate on loopback
    with imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps, ssl_context=context) as imap:
        imap.login(dovecot.user, dovecot.password)
        imap.create(f'"{name}"')
        imap.subscribe(f'"{name}"')
        imap.append(f'"{name}"', "(\\Seen)", None, text.encode())


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or tempfile.mkdtemp(prefix="shots-", dir=root)
    saved_dir = os.path.join(home, "saved")
    os.makedirs(saved_dir)
    servers = []
    try:
        # Interleaved days: Ann's mail on even days, Bob's on odd ones, Bob's newest with a file.
        ann = Dovecot(ANN, ANN_PASS, [note(i, "Ann", ANN, day) for i, day in enumerate((2, 4, 6, 8))])
        servers.append(ann)
        bob = Dovecot(BOB, BOB_PASS, [note(i, "Bob", BOB, day) for i, day in enumerate((3, 5, 7))] + [with_attachment(BOB, 9)])
        servers.append(bob)
        add_user_folder(ann, LABEL, note(9, "Ann", ANN, 1, subject="Project kickoff"))
        merged = ["Figures for review", "Ann note 8", "Bob note 7", "Ann note 6", "Bob note 5", "Ann note 4",
                  "Bob note 3", "Ann note 2"]

        _, display = start_xvfb(procs, xvfb_log, xvfb_bin, screen="1366x1024")
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)

        # Both sign in through the back end; the shell keeps Ann's session, so Bob's inbox
        # is known by its session alone when the shell starts again.
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
        replies = [page_login(wd, bob.login_body()), page_login(wd, ann.login_body())]
        results.check("the back end signs in to both servers", all(r.get("authenticated") is True for r in replies),
                      repr([{k: v for k, v in r.items() if k != "token"} for r in replies]))
        vault = {"mail": {"token": replies[1].get("token", ""), "provider": "other"}}
        stored = invoke(wd, "write_secure_store", {"namespace": "session", "json": json.dumps(vault)})
        results.check("the shell stores Ann's session", stored.get("settled") == "resolved", repr(stored.get("error")))
        wd.s("DELETE", "", timeout=30)
        wd.session = None
        new_session(wd, app)
        procs.remember_tree(driver.pid)

        subjects = lambda: [r["subject"] for r in (wd.execute(ROWS_JS) or [])]  # noqa: E731
        first = wait_for(lambda: subjects() == ["Ann note 8", "Ann note 6", "Ann note 4", "Ann note 2"], 40)
        results.check("the shell opens Ann's inbox", bool(first), repr(subjects()) + "\n" + tail(log_path, 10))

        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return
        axe_loaded = load_axe(wd)

        grabber = ScreenGrabber(display)

        def look(name, scan=True, screen=False, scope=None):
            time.sleep(0.4)
            if scan and axe_loaded:
                report = wd.execute_async(AXE_JS, scope)
                results.check(f"axe-core finds no violation ({name})", report == [], json.dumps(report, indent=1)[:4000])
            elif scan:
                results.skip(f"axe-core scan ({name})", "frontend/node_modules/axe-core is not installed")
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            results.check(f"the view is photographed ({name})", shot.get("settled") == "resolved", repr(shot))
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)
            if screen:
                # What the screen itself shows: the window's own picture leaves out its layers' blur.
                write_png(grabber.grab(), os.path.join(step_dir, "screen.png"))

        def press_on(want, back=False, limit=80):
            at = tab_until(wd, keys, want, limit=limit, back=back)
            if at:
                keys.press("Return")
            return at

        # ---- All Inboxes from the switcher: both inboxes' newest mail, interleaved by date.
        chip = press_on(lambda a: a["label"].startswith("All Inboxes."))
        shown = wait_for(lambda: subjects() == merged, 30)
        rows = wd.execute(ROWS_JS) or []
        tagged = all(("account " + (BOB if r["subject"].startswith(("Bob", "Figures")) else ANN)) in r["label"] for r in rows)
        results.check("All Inboxes interleaves both inboxes' mail by date, each row naming its inbox",
                      chip is not None and bool(shown) and tagged, repr((chip, [(r["subject"], r["label"]) for r in rows])))
        look("all inboxes")

        # ---- All Files: Bob's attachment, saved through the file chooser.
        press_on(lambda a: a["label"].startswith("All files."))
        files = wait_for(lambda: any(f["name"] == FILE_NAME for f in (wd.execute(FILES_JS) or [])), 30)
        results.check("All Files lists Bob's attachment", bool(files), repr(wd.execute(FILES_JS)))
        row = tab_until(wd, keys, lambda a: a["role"] == "option")
        for _ in range(10):
            if (wd.execute(ACTIVE_JS) or {}).get("label", "").startswith(FILE_NAME):
                break
            keys.press("Down")
        row = wd.execute(ACTIVE_JS) or {}
        results.check("the arrows reach the attachment's row, its name, sender and inbox in its label",
                      row.get("label", "").startswith(f"{FILE_NAME}. From: Bob Sender.") and f"Mailbox account: {BOB}." in row.get("label", ""),
                      repr(row))
        look("all files")
        target = os.path.join(saved_dir, "bob-figures.bin")
        download = press_on(lambda a: a["label"] == f"Download {FILE_NAME}", limit=3)

        def chooser():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Save File"],
                                   env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
            return found.stdout.split()
        dialog = wait_for(chooser, 20)
        results.check("Download opens the file chooser", download is not None and bool(dialog),
                      repr((download, wd.execute(STATUS_JS))) + "\n" + tail(log_path, 10))
        if dialog:
            keys.run("mousemove", "--window", dialog[-1], "30", "30")
            time.sleep(0.5)
            # The name field holds the offered name; a full path in its place saves there.
            keys.press("ctrl+a")
            keys.type(target)
            time.sleep(0.3)
            keys.press("Return")
            wait_for(lambda: not chooser(), 10)
            keys.run("mousemove", "--window", keys.window, "5", "5")
        written = wait_for(lambda: os.path.exists(target) and open(target, "rb").read() == PART, 15)
        status = wait_for(lambda: wd.execute(STATUS_JS) if "Downloaded" in wd.execute(STATUS_JS) else None, 5)
        results.check("the saved file is the part byte for byte, and the save is told",
                      bool(written) and status == f"Downloaded {FILE_NAME}.",
                      repr((os.path.exists(target) and os.path.getsize(target), len(PART), wd.execute(STATUS_JS)))
                      + "\n" + tail(log_path, 10))

        # ---- Back to the combined inbox: open Bob's row and archive it.
        press_on(lambda a: a["label"].startswith("Inbox") and a["tag"] == "button", back=True)
        wait_for(lambda: subjects() == merged, 20)
        tab_until(wd, keys, lambda a: a["role"] == "option")
        for _ in range(10):
            if "Bob note 7" in (wd.execute(ACTIVE_JS) or {}).get("label", ""):
                break
            keys.press("Down")
        keys.press("Return")
        reading = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "message-detail-heading"
                           and wd.execute(ACTIVE_JS).get("text") == "Bob note 7", 15)
        results.check("a row of Bob's inbox opens in the reader", bool(reading), repr(wd.execute(ACTIVE_JS)))
        archive = press_on(lambda a: a["label"] == "Archive this message", limit=20)
        gone = wait_for(lambda: "Bob note 7" not in bob.subjects("INBOX") and "Bob note 7" in bob.subjects("Archive"), 20)
        results.check("archived: gone from Bob's INBOX on his server, in his Archive",
                      archive is not None and bool(gone), repr((archive, bob.subjects("INBOX"), wd.execute(STATUS_JS))))
        results.check("Ann's server is untouched", sorted(ann.subjects("INBOX")) == ["Ann note 2", "Ann note 4", "Ann note 6", "Ann note 8"]
                      and ann.subjects("Archive") == [], repr((ann.subjects("INBOX"), ann.subjects("Archive"))))
        left = wait_for(lambda: subjects() == [s for s in merged if s != "Bob note 7"], 15)
        results.check("the combined list no longer shows it", bool(left), repr(subjects()))

        # ---- The switcher: Bob's inbox, then Ann's.
        pressed = lambda: wd.execute(  # noqa: E731
            "return [...document.querySelectorAll('.mailbox-chip[aria-pressed=true]')].map(c => c.getAttribute('aria-label'));")
        chip = press_on(lambda a: a["label"].startswith(f"{BOB}."), back=True)
        bob_rows = wait_for(lambda: subjects() == ["Figures for review", "Bob note 5", "Bob note 3"]
                            and pressed() == [f"{BOB}. Other account."], 30)
        results.check("the switcher opens Bob's inbox, his chip pressed", chip is not None and bool(bob_rows),
                      repr((chip, subjects(), pressed())))
        chip = press_on(lambda a: a["label"].startswith(f"{ANN}."))
        ann_rows = wait_for(lambda: subjects() == ["Ann note 8", "Ann note 6", "Ann note 4", "Ann note 2"]
                            and pressed() == [f"{ANN}. Other account."], 30)
        results.check("the switcher opens Ann's inbox again", chip is not None and bool(ann_rows), repr((chip, subjects())))
        look("sidebar and list")

        # ---- A folder of Ann's own, as a label.
        label = press_on(lambda a: a["label"] == f"Search messages with label: {LABEL}", back=True)
        labelled = wait_for(lambda: subjects() == ["Project kickoff"], 30)
        results.check("a user folder on the server opens as a label", label is not None and bool(labelled),
                      repr((label, subjects(), wd.execute(STATUS_JS))) + "\n" + tail(log_path, 10))

        # ---- Settings from the sidebar: modal at once, focus on the Account tab.
        panel = lambda: wd.execute(PANEL_JS) or {}  # noqa: E731
        focused = lambda: wd.execute(ACTIVE_JS) or {}  # noqa: E731
        applied = lambda: wd.execute(APPLIED_JS)  # noqa: E731
        saved = lambda: wd.execute(SAVED_JS) or {}  # noqa: E731
        downloads = os.path.join(home, "Downloads")
        pictures = lambda: sorted(n for n in os.listdir(downloads) if n.endswith(".png")) if os.path.isdir(downloads) else []  # noqa: E731
        # The settings are seen on a laptop's screen.
        keys.run("windowsize", keys.window, "1366", "768")
        sized = wait_for(lambda: wd.execute("return [outerWidth, outerHeight];") == [1366, 768], 5)
        results.check("the window takes a laptop's size, 1366×768", bool(sized), repr(wd.execute("return [outerWidth, outerHeight, innerWidth, innerHeight];")))
        opener = press_on(lambda a: a["label"] == "Open general settings", back=True)
        opened = wait_for(lambda: panel().get("tab") == "account-tab" and focused().get("id") == "account-tab", 15)
        results.check("the sidebar's Settings opens the panel on Account, focus on its tab and the page behind inert",
                      opener is not None and bool(opened) and panel().get("pageInert") is True, repr((opener, panel(), focused())))
        time.sleep(0.8)  # the opening movement
        look("settings account", screen=True)

        # Two inboxes reordered: focus stays on the moved inbox, the switcher follows.
        order = panel().get("order") or [""]
        move = press_on(lambda a: a["label"] == f"Move {order[0]} later in the mailbox list", limit=60)
        reordered = wait_for(lambda: panel().get("order") == order[::-1] and wd.execute(CHIPS_JS) == order[::-1], 10)
        results.check("moving the first inbox later reorders the tab's list and the switcher, and says so",
                      move is not None and bool(reordered) and panel().get("status") == f"{order[0]} moved to position 2 of 2.",
                      repr((order, move, panel(), wd.execute(CHIPS_JS))))
        results.check("focus stays on the moved inbox, on its other arrow now that it is last",
                      focused().get("label") == f"Move {order[0]} earlier in the mailbox list", repr(focused()))

        def tab_pass(look_name, scan_first=True):
            """Every tab once, from the focused one on by Right, each scanned and photographed."""
            seen = []
            for i in range(len(SETTINGS_TABS)):
                if i:
                    keys.press("Right")
                wait_for(lambda: focused().get("role") == "tab" and panel().get("tab") == focused().get("id")
                         and focused().get("id") not in [f"{t}-tab" for t in seen], 5)
                name = focused().get("id", "").removesuffix("-tab")
                seen.append(name)
                look(f"settings {name} {look_name}", scan=scan_first or i > 0, scope=".settings-modal-root")
            return seen

        def back_to_strip():
            return tab_until(wd, keys, lambda a: a["role"] == "tab", back=True, limit=80)

        # Every tab in the dark look, by the arrows on the tab strip.
        strip = back_to_strip()
        visited = tab_pass("dark", scan_first=False)
        results.check("Right walks the tabs, each selected as it takes focus",
                      strip is not None and visited == SETTINGS_TABS, repr((strip, visited)))

        # Text size, reduced motion and a recorded shortcut, on the Accessibility tab.
        start = applied()
        keys.press("Home", "Right")
        wait_for(lambda: focused().get("id") == "accessibility-tab", 5)
        keys.press("Down")
        font = tab_until(wd, keys, lambda a: a["id"] == "font-size-select", limit=4)
        keys.press("Down")
        grown = wait_for(lambda: "font-large" in applied()["classes"], 5)
        now = applied()
        results.check("Down on Font Size picks Large (118%): the window's surface and the panel are zoomed by 1.18",
                      font is not None and bool(grown) and now["surfaceZoom"] == "1.18" and now["panelZoom"] == "1.18",
                      repr((font, start, now)))
        fits = wd.execute(FITS_JS)
        results.check("the zoomed panel keeps its share of the window, 85 % by 90 %",
                      all(fits["inside"]) and not any(fits["outside"]), repr(fits))
        results.check("Font Size keeps focus after the change", focused().get("id") == "font-size-select", repr(focused()))
        motion = tab_until(wd, keys, lambda a: a["id"] == "reduce-motion-switch", limit=12)
        keys.press("space")
        still = wait_for(lambda: "reduce-motion" in applied()["classes"], 5)
        results.check("Space on Reduce Motion: the switch's knob no longer moves over time",
                      motion is not None and bool(still) and seconds(start["knobTransition"]) >= 0.1
                      and seconds(applied()["knobTransition"]) < 0.001, repr((motion, start, applied())))
        block = tab_until(wd, keys, lambda a: a["text"].startswith("Window screenshots"), limit=20)
        keys.press("Return")
        shortcut_switch = tab_until(wd, keys, lambda a: a["id"] == "window-screenshot-switch", limit=3)
        keys.press("space")
        enabled = wait_for(lambda: saved().get("windowScreenshotShortcutEnabled") is True, 5)
        field = tab_until(wd, keys, lambda a: a["id"] == "window-screenshot-shortcut-input", limit=8)
        pictures_before = pictures()
        keys.press("ctrl+alt+p")
        recorded = wait_for(lambda: saved().get("windowScreenshotShortcut") == SHORTCUT
                            and wd.execute("return document.getElementById('window-screenshot-shortcut-input').value;") == SHORTCUT, 5)
        results.check("the screenshot block opens, its switch turns on, and Ctrl+Alt+P pressed in Edit Shortcut is kept",
                      None not in (block, shortcut_switch, field) and bool(enabled) and bool(recorded),
                      repr((block, shortcut_switch, field, {k: v for k, v in saved().items() if "Screenshot" in k})))
        time.sleep(1.0)
        results.check("recording the shortcut takes no picture", pictures() == pictures_before,
                      repr(sorted(set(pictures()) - set(pictures_before))))

        # The light look, chosen on the Appearance tab; every tab scanned in it.
        back_to_strip()
        keys.press("Right", "Down")
        mode = wait_for(lambda: focused().get("id") == "appearance-mode-dark-option", 5)
        keys.press("Home")
        light = wait_for(lambda: not {"dark-mode", "warm-mode"} & set(applied()["classes"])
                         and focused().get("id") == "appearance-mode-light-option", 5)
        results.check("Home on the theme's radios picks Light, focus kept on it", bool(mode) and bool(light),
                      repr((focused(), applied())))
        back_to_strip()
        visited = tab_pass("light")
        track = applied()["offSwitch"] or [None, None]
        results.check("an off switch stands out from its card (3:1) in the light look", contrast_ratio(*track) >= 3, repr(track))
        keys.press("Right", "Down")
        contrast = tab_until(wd, keys, lambda a: a["label"] == "High Contrast Mode", limit=6)
        plain = applied()
        keys.press("space")
        strong = wait_for(lambda: "high-contrast-mode" in applied()["classes"], 5)
        now = applied()
        results.check("Space on High Contrast Mode: the panel's title is drawn at least 7:1 against its background",
                      contrast is not None and bool(strong) and contrast_ratio(now["text"], now["background"]) >= 7,
                      repr((contrast, plain, now)))
        back_to_strip()
        visited += tab_pass("high contrast")
        results.check("every tab is scanned in the light look and in high contrast",
                      sorted(visited) == sorted(SETTINGS_TABS * 2), repr(visited))

        def close_and_return(how):
            keys.press("Escape")
            closed = wait_for(lambda: wd.execute(PANEL_JS) is None, 10)
            results.check(f"Escape closes the panel opened {how}, focus back on the sidebar's Settings",
                          bool(closed) and focused().get("label") == "Open general settings"
                          and not panel().get("pageInert"), repr((closed, focused())))

        close_and_return("from the sidebar")
        pictures_before = pictures()
        keys.press("ctrl+alt+p")
        taken = wait_for(lambda: len(pictures()) == len(pictures_before) + 1, 15)
        results.check("the recorded shortcut saves a picture of the window into Downloads", bool(taken),
                      repr((pictures_before, pictures())))

        # The menu bar's Help, Corvella Guide: the panel on the Guide tab.
        keys.press("F10")
        time.sleep(0.5)
        keys.press("Left", "Down", "Down", pause=0.3)
        keys.press("Return")
        guide = wait_for(lambda: panel().get("tab") == "guide-tab" and focused().get("id") == "guide-tab", 15)
        results.check("the menu bar's Corvella Guide opens the panel on the Guide tab", bool(guide), repr((panel(), focused())))
        close_and_return("from the menu bar")

        keys.press("ctrl+comma")
        by_key = wait_for(lambda: panel().get("tab") == "account-tab", 10)
        results.check("Ctrl+, opens the panel on Account", bool(by_key), repr(panel()))
        close_and_return("by Ctrl+,")

        # ---- The shell again on the same profile: every change is kept.
        wd.s("DELETE", "", timeout=30)
        wd.session = None
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        back = wait_for(lambda: subjects() == ["Ann note 8", "Ann note 6", "Ann note 4", "Ann note 2"], 40)
        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return
        kept = applied()
        results.check("after a restart: text size, high contrast, reduced motion and the light look are applied",
                      bool(back) and {"font-large", "high-contrast-mode", "reduce-motion"} <= set(kept["classes"])
                      and not {"dark-mode", "warm-mode"} & set(kept["classes"]) and kept["surfaceZoom"] == "1.18",
                      repr((subjects(), kept)))
        # Zoomed, the surface still fills the window to its far corner.
        corner = wd.execute("const s = document.querySelector('.app-font-scale-surface').getBoundingClientRect();"
                            " const e = document.elementFromPoint(innerWidth - 2, innerHeight - 2);"
                            " return {inside: !!(e && e.closest('.app-font-scale-surface')), rect: [s.width, s.height],"
                            " window: [innerWidth, innerHeight]};")
        results.check("after a restart: the zoomed window's surface reaches the window's far corner",
                      bool(corner and corner["inside"]), repr(corner))
        results.check("after a restart: the shortcut and the inbox order are kept",
                      saved().get("windowScreenshotShortcut") == SHORTCUT and saved().get("windowScreenshotShortcutEnabled") is True
                      and wd.execute(CHIPS_JS) == order[::-1], repr((saved().get("windowScreenshotShortcut"), wd.execute(CHIPS_JS))))
        time.sleep(1.0)  # the page takes keys once its start road has run
        pictures_before = pictures()
        keys.press("ctrl+alt+p")
        taken = wait_for(lambda: len(pictures()) == len(pictures_before) + 1, 15)
        results.check("after a restart the recorded shortcut still saves a picture", bool(taken),
                      repr((pictures_before, pictures())))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path, servers=servers,
                logs=[("frontend.log", log_path)])


def main():
    return run_mail_e2e(run, "corvella-navigation-e2e-")


if __name__ == "__main__":
    sys.exit(main())
