#!/usr/bin/env python3
"""End to end: the mailbox view against the real back end and Dovecot on loopback,
driven with real key presses only. It lists the server's inbox, moves through the list
and onto the next page, archives a message (checked over IMAP), searches, and scans the
view with axe-core. Then, with the product account signed in: mail that arrives while the
window is away is listed by the automatic refresh and raises a desktop notification at a
real notification server (read off its bus), the device's profile reaches the account
service, and the Support tab's feature-request board lists, takes an idea and a vote.
CORVELLA_E2E_SHOTS=<folder> keeps a screenshot of the view there."""
import imaplib
import json
import os
import ssl
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, end_session, invoke, new_session, run_mail_e2e, shell_env, shell_pid,  # noqa: E402
                     run_logs, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text, sidecar_login  # noqa: E402
import account_fixture  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "list@example.test", "list-pass"
COUNT = 30
SEARCH_SUBJECT = "Quarterly garden report"
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "node_modules",
                   "axe-core", "axe.min.js")

ROOT_VIEW_JS = "const r = document.querySelector('[data-corvella-root]'); return r ? r.dataset.startupView : null;"
ROWS_JS = """
const list = document.querySelector('#message-list-region [role=listbox]');
if (!list) return null;
return [...list.querySelectorAll('[role=option]')].map(r => ({
  id: r.id, tab: r.tabIndex, subject: (r.querySelector('.message-subject') || {}).textContent || '',
  label: r.getAttribute('aria-label') || ''}));
"""
ACTIVE_JS = """
const a = document.activeElement;
if (!a) return null;
return {id: a.id || '', role: a.getAttribute('role') || '', tag: a.tagName.toLowerCase(),
        text: (a.textContent || '').trim().slice(0, 80), type: a.type || '',
        label: a.getAttribute('aria-label') || '',
        index: a.dataset ? (a.dataset.messageRowIndex ?? null) : null};
"""
# A message row is named by its spoken label (state, sender, subject, date); the snippet it
# also shows is its description, so the name cannot hold every visible word in order. That
# one rule is checked everywhere but on the rows.
AXE_MAILBOX_JS = (
    "const done = arguments[arguments.length - 1];"
    "const rule = 'label-content-name-mismatch';"
    "window.__axe.run(document, {resultTypes: ['violations'], rules: {[rule]: {enabled: false}}})"
    ".then(a => window.__axe.run({exclude: [['.message-item']]}, {resultTypes: ['violations'], runOnly: [rule]})"
    "  .then(b => ({violations: a.violations.concat(b.violations)})))"
    ".then(r => done(r.violations.map(v => ({id: v.id, help: v.help, nodes: v.nodes.slice(0, 3).map(n => [n.target.join(' '), n.failureSummary, n.html.slice(0, 1500), n.any.concat(n.all).flatMap(c => c.relatedNodes.map(r => r.target.join(' '))).slice(0, 5)])}))))"
    ".catch(e => done([{id: 'axe failed', nodes: [String(e)]}]));")
PAGE_JS = """
const nav = document.querySelector('.pagination-bar');
return nav ? nav.textContent.replace(/\\s+/g, ' ').trim() : '';
"""
OUTSIDE_LANDMARKS_JS = """
const marks = 'main,nav,aside,header,footer,form[aria-label],section[aria-label],[role=region],[role=main],[role=navigation],[role=complementary],[role=banner],[role=contentinfo],[role=dialog],[role=alertdialog],[role=status],[role=alert],[aria-live]';
const out = [];
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (walk.nextNode()) {
  const t = walk.currentNode; const el = t.parentElement;
  if (!t.textContent.trim() || !el || el.closest(marks) || el.closest('script,style,[aria-hidden=true]')) continue;
  out.push(el.outerHTML.slice(0, 200));
}
const root = document.querySelector('[data-corvella-root]');
return out.slice(0, 10).concat([...document.body.children].map(c => c.outerHTML.slice(0, 160)),
                               [...(root ? root.children : [])].map(c => c.outerHTML.slice(0, 160)));
"""
ANNOUNCED_JS = """
return ['polite', 'assertive'].map(k => (document.getElementById('sr-announcements-' + k) || {}).textContent || '');
"""

HEADING_JS = "const h = document.getElementById('current-folder-title'); return h ? h.textContent.trim() : '';"
SEARCH_VALUE_JS = "const i = document.getElementById('email-search'); return i ? i.value : null;"
# What both live regions hold each time either changes, whether anything hides a
# region from assistive technology at that moment, and whether a dialog is open.
RECORD_ANNOUNCEMENTS_JS = """
window.__e2eHeard = [];
const regions = ['polite', 'assertive'].map(k => document.getElementById('sr-announcements-' + k));
if (regions.some(r => !r)) return false;
const record = () => window.__e2eHeard.push({
  polite: regions[0].textContent.trim(), assertive: regions[1].textContent.trim(),
  hidden: regions.some(r => !!r.closest('[inert], [aria-hidden="true"], [hidden]')),
  dialog: !!document.querySelector('.accessible-dialog')});
for (const r of regions) new MutationObserver(record).observe(r, {childList: true, subtree: true, characterData: true});
return true;
"""
HEARD_JS = "return window.__e2eHeard || [];"
STATUS_LINE_JS = "const l = document.querySelector('[data-status-line]'); return l ? l.textContent.trim() : '';"
# Whether the page still draws frames (announcements go in on the next frame).
FRAME_JS = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => done('frame'));
setTimeout(() => done('no frame in 3 s'), 3000);
"""
# Missing glyphs: each distinct visible character is drawn on a canvas in its own
# element's font and compared with the same font's drawing of a code point no font
# has (the missing-glyph box), and with nothing at all.
MISSING_GLYPHS_JS = r"""
const canvas = document.createElement('canvas');
canvas.width = 64; canvas.height = 64;
const ctx = canvas.getContext('2d', {willReadFrequently: true});
const draw = (font, text) => {
  ctx.clearRect(0, 0, 64, 64);
  ctx.font = font; ctx.textBaseline = 'top'; ctx.fillStyle = '#000';
  ctx.fillText(text, 4, 4);
  return ctx.getImageData(0, 0, 64, 64).data;
};
const same = (a, b) => { for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false; return true; };
const blank = (a) => { for (let i = 3; i < a.length; i += 4) if (a[i] !== 0) return false; return true; };
const seen = new Map();
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (walk.nextNode()) {
  const el = walk.currentNode.parentElement;
  if (!el || el.closest('script, style, .sr-only') || !el.getClientRects().length) continue;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden') continue;
  const font = `${style.fontStyle} ${style.fontWeight} 32px ${style.fontFamily}`;
  for (const ch of walk.currentNode.textContent) {
    if (/\s/.test(ch) || ch.codePointAt(0) < 0x80 || ch === '\ufe0f') continue;
    seen.set(ch + '\u0000' + font, {ch, font, where: el.className || el.tagName});
  }
}
const missing = [];
for (const {ch, font, where} of seen.values()) {
  const box = draw(font, '\u{10FFFD}');
  const glyph = draw(font, ch);
  if (blank(glyph) || same(glyph, box)) missing.push({ch, code: ch.codePointAt(0).toString(16), where: String(where)});
}
return {checked: seen.size, missing};
"""


def messages():
    rows = [message_text(n, user=USER) for n in range(1, COUNT + 1)]
    # The oldest message carries the words searched for, so it is not on the first page.
    rows[0] = message_text(1, subject=SEARCH_SUBJECT, user=USER, day=1)
    return rows


def append_sent(dovecot, count=3):
    """A few messages in Sent, so a wrong folder's rows would show."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate on loopback
    with imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps, ssl_context=context) as imap:
        imap.login(dovecot.user, dovecot.password)
        for n in range(1, count + 1):
            text = message_text(500 + n, subject=f"Sent note {n}", user=USER)
            imap.append('"Sent"', "(\\Seen)", None, text.encode())


class Keys:
    """Real key presses through X into the shell's window."""

    def __init__(self, display, window):
        self.display, self.window = display, window

    def run(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=20)

    def press(self, *combos, pause=0.08):
        for combo in combos:
            self.run("key", "--clearmodifiers", combo)
            time.sleep(pause)

    def type(self, text):
        self.run("type", "--delay", "40", text)


def window_keys(results, driver_pid, app, display):
    """Keys for the shell's window; None, after a failed check, when it is not found."""
    pid = shell_pid(driver_pid, app)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "Corvella"],
                           env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
    windows = found.stdout.split()
    if not results.check("the shell's window is found", bool(windows), found.stderr):
        return None
    keys = Keys(display, windows[-1])
    # Without a window manager keys go to the window under the pointer; no click.
    keys.run("mousemove", "--window", keys.window, "5", "5")
    return keys


def load_axe(wd):
    """axe-core into the page as window.__axe; False when it is not installed."""
    if not os.path.exists(AXE):
        return False
    with open(AXE) as f:
        return bool(wd.execute(f.read() + "\n;window.__axe = axe; return true;"))


def tab_until(wd, keys, want, limit=60, back=False):
    """Presses Tab (or Shift+Tab) until the focused element passes `want`."""
    for _ in range(limit):
        active = wd.execute(ACTIVE_JS)
        if active and want(active):
            return active
        keys.press("shift+Tab" if back else "Tab")
    active = wd.execute(ACTIVE_JS)
    return active if active and want(active) else None


NOTIFICATION_DAEMON = "/usr/lib/notification-daemon/notification-daemon"
SETTINGS_PANEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "app", "settings",
                              "GeneralSettings.vue")
BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir={dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>"""


class NotificationBus:
    """A session bus of the run's own with a real notification server on it (it draws on the
    run's X display and renders body markup), and dbus-monitor writing each Notify call it
    carries to a file. None of it starts when notification-daemon is not installed."""

    def __init__(self, procs, root, display):
        folder = os.path.join(root, "bus")
        os.makedirs(folder)
        with open(os.path.join(folder, "bus.conf"), "w") as f:
            f.write(BUS_CONF.format(dir=folder))
        daemon = procs.start(["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={folder}/bus.conf"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = daemon.stdout.readline().decode().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, DISPLAY=display, GDK_BACKEND="x11",
                   NO_AT_BRIDGE="1")
        self.calls_path = os.path.join(folder, "notify.log")
        self.calls_file = open(self.calls_path, "wb")
        procs.start(["dbus-monitor", "--address", self.address,
                     "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                    stdout=self.calls_file, stderr=subprocess.STDOUT)
        procs.start([NOTIFICATION_DAEMON], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owned = wait_for(lambda: subprocess.run(
            ["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"],
            capture_output=True, text=True).stdout.strip().endswith("true"), 10)
        if not owned:
            raise RuntimeError("notification-daemon did not take org.freedesktop.Notifications")

    def notifications(self):
        """Each Notify call seen: (app name, summary, body)."""
        with open(self.calls_path, "rb") as f:
            text = f.read().decode(errors="replace")
        found = []
        for call in text.split("method call ")[1:]:
            strings = [line.strip()[len('string "'):-1] for line in call.splitlines()
                       if line.strip().startswith('string "')]
            if len(strings) >= 4:
                found.append((strings[0], strings[2], strings[3]))
        return found

    def close(self):
        self.calls_file.close()


# A product account session of the mail user, kept beside the mail session as a signed-in app does.
def product_session(user):
    status, session = account_fixture.run_service().call(
        "POST", "/app-auth/login", {"email": user, "password": account_fixture.HELD_ACCOUNT_PASSWORD})
    if status != 200:
        raise RuntimeError(f"signing in to the product account: {status} {session}")
    return {k: session[k] for k in ("token", "sessionId", "expiresAt", "account")}


NEW_MAIL_SUBJECT = "Q&A <b>tips</b> & more"
NEW_MAIL_SENDER = '"Cy <b> & Co" <cy@example.test>'
BOARD_JS = """
const tab = document.querySelector('.support-settings-tab');
if (!tab) return null;
return {cards: [...tab.querySelectorAll('.feature-request-card')].map(c => [
          c.querySelector('h4').textContent.trim(), c.querySelector('.feature-request-votes').textContent.trim(),
          c.querySelector('button').textContent.trim()]),
        loading: !!tab.querySelector('[role=status]'), error: (tab.querySelector('[role=alert]') || {}).textContent || '',
        focused: document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.featureVote || '' : ''};
"""


def away_from_the_window(results, wd, restart, dovecot, bus, mail_token, user):
    """The product account signed in, a short refresh period and a new start; then, with the
    window unmapped, a message arrives: the refresh lists it and the notification server gets it."""
    product = product_session(user)
    vault = {"mail": {"token": mail_token, "provider": "other"}, "account": product}
    stored = invoke(wd, "write_secure_store", {"namespace": "session", "json": json.dumps(vault)})
    # Every minute is the shortest the preferences offer; the run's own period replaces it (longer
    # than the profile sync's 2.5 s settling, which each refresh's changes start again).
    wd.execute("localStorage.setItem('corvella-desktop-mail-preferences', JSON.stringify("
               "{autoRefresh: true, refreshInterval: 1, desktopNotifications: true}));"
               "localStorage.setItem('corvella.test.autoRefreshMs', '4000'); return true;")
    keys = restart()
    shown = wait_for(lambda: len(wd.execute(ROWS_JS) or []) == 25, 40)
    results.check("with the product account kept beside the mail session, the inbox opens again",
                  stored.get("settled") == "resolved" and bool(shown) and keys is not None, repr(stored))
    if keys is None:
        return product, None

    keys.run("windowunmap", "--sync", keys.window)
    away = wait_for(lambda: wd.execute("return document.hidden || !document.hasFocus();"), 10)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate on loopback
    with imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps, ssl_context=context) as imap:
        imap.login(dovecot.user, dovecot.password)
        text = (f"From: {NEW_MAIL_SENDER}\r\nTo: {user}\r\nSubject: {NEW_MAIL_SUBJECT}\r\n"
                "Date: Mon, 30 Nov 2026 23:59:00 +0000\r\nMessage-ID: <away@example.test>\r\n\r\n"
                "See you at noon.\r\n")
        imap.append("INBOX", None, None, text.encode())
    started, seen = time.monotonic(), len(bus.notifications())
    told = wait_for(lambda: bus.notifications()[seen:], 20)
    listed = wait_for(lambda: (wd.execute(ROWS_JS) or [{}])[0].get("subject") == NEW_MAIL_SUBJECT, 10)
    print(f"note: the new mail was notified and listed {time.monotonic() - started:.1f} s after it arrived", flush=True)
    keys.run("windowmap", "--sync", keys.window)
    keys.run("mousemove", "--window", keys.window, "5", "5")
    results.check("the window is away: hidden or without focus", bool(away))
    results.check("the automatic refresh lists the new mail without a key press", bool(listed),
                  repr([r["subject"] for r in (wd.execute(ROWS_JS) or [])][:3]))
    results.check("one desktop notification names the sender; its body, the subject and snippet, is escaped",
                  told == [("Corvella", "New message from Cy <b> & Co",
                            "Q&amp;A &lt;b&gt;tips&lt;/b&gt; &amp; more - See you at noon.")], repr(told))
    return product, keys


def feature_board(results, wd, keys, product):
    """The Support tab: a request another user made is listed, an idea is added by keyboard,
    and a vote is given; the account service holds both."""
    service = account_fixture.run_service()
    other = service.hold_account("board@example.test")
    service.call("POST", "/client-sync/support/features", {"title": "Bigger buttons", "description": ""},
                 bearer=other["token"])
    wd.execute("window.dispatchEvent(new CustomEvent('corvella:open-settings', {detail: {tab: 'support'}}));"
               "return true;")
    listed = wait_for(lambda: ((wd.execute(BOARD_JS) or {}).get("cards") or None), 20)
    results.check("the board lists the request another user made", listed == [["Bigger buttons", "0 user votes", "Upvote"]],
                  repr(wd.execute(BOARD_JS)))

    wd.execute("document.querySelector('[data-feature-toggle]').click(); return true;")
    wd.execute("document.getElementById('support-feature-title').focus(); return true;")
    keys.type("Spoken dates")
    keys.press("Return")
    added = wait_for(lambda: ["Spoken dates", "0 user votes", "Upvote"] in ((wd.execute(BOARD_JS) or {}).get("cards") or []), 15)
    results.check("an idea typed into the form and sent with Return joins the board", bool(added), repr(wd.execute(BOARD_JS)))

    wd.execute("document.querySelector('[data-feature-vote]').focus(); return true;")
    keys.press("Return")
    voted = wait_for(lambda: (wd.execute(BOARD_JS) or {}).get("cards", [[None]])[0] == ["Bigger buttons", "1 user vote", "Upvoted"]
                     and wd.execute(BOARD_JS)["focused"] != "", 15)
    status, held = service.call("GET", "/client-sync/support/features", bearer=product["token"])
    counts = {f["title"]: (f["voteCount"], f["viewerHasVoted"]) for f in held.get("features", [])}
    results.check("a vote given with Return is counted, and focus stays on the request's button",
                  bool(voted) and counts == {"Bigger buttons": (1, True), "Spoken dates": (0, False)},
                  repr((wd.execute(BOARD_JS), status, counts)))
    with open(service.log_path, errors="replace") as f:
        profiled = "POST /api/client-sync/profile 200" in f.read()
    results.check("the device's profile reached the account service", profiled, tail(service.log_path, 15))


def signed_in_start(results, wd, app, procs, driver, dovecot):
    """First start signs in through the back end and stores the session; the next start
    restores it and opens the inbox. Answers the mail token."""
    new_session(wd, app)
    procs.remember_tree(driver.pid)
    wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
    reply = sidecar_login(dovecot.login_body())
    results.check("the back end signs in to Dovecot", reply.get("authenticated") is True,
                  repr({k: v for k, v in reply.items() if k != "token"}))
    vault = {"mail": {"token": reply.get("token", ""), "provider": "other"}}
    stored = invoke(wd, "write_secure_store", {"namespace": "session", "json": json.dumps(vault)})
    results.check("the shell stores the session", stored.get("settled") == "resolved", repr(stored.get("error")))
    wd.s("DELETE", "", timeout=30)
    wd.session = None
    new_session(wd, app)
    procs.remember_tree(driver.pid)
    return reply.get("token", "")


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = bus = None
    try:
        dovecot = Dovecot(USER, PASSWORD, messages())
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        if os.path.exists(NOTIFICATION_DAEMON):
            bus = NotificationBus(procs, root, display)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        mail_token = signed_in_start(results, wd, app, procs, driver, dovecot)

        rows = wait_for(lambda: (wd.execute(ROWS_JS) or None), 40)
        rows = rows or []
        want = [f"Message {n:03d}" for n in range(COUNT, COUNT - 25, -1)]
        results.check("the inbox shows the server's newest 25 messages", [r["subject"] for r in rows] == want,
                      repr([r["subject"] for r in rows][:5]) + "\n" + tail(log_path, 10))
        results.check("the list has one tab stop", sum(r["tab"] == 0 for r in rows) == 1,
                      repr([r["tab"] for r in rows]))
        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return

        first = tab_until(wd, keys, lambda a: a["role"] == "option")
        results.check("Tab reaches the message list", first is not None and first["index"] == "0", repr(first))
        keys.press("Down", "Down")
        now = wd.execute(ACTIVE_JS)
        results.check("ArrowDown moves through the rows", now and now["index"] == "2", repr(now))
        # The focus move speaks the row's label, with its place in the list; an announcement
        # of the same label would make a screen reader say the row twice.
        label = (now or {}).get("label", "")
        doubled = wait_for(lambda: any("Message 028" in t for t in wd.execute(ANNOUNCED_JS)), 1)
        results.check("the row's label, with its place, is what the focus move speaks, and is not announced again",
                      "Message 028" in label and label.endswith(", 3 of 25") and not doubled,
                      repr((label, wd.execute(ANNOUNCED_JS))))
        keys.press("End")
        keys.press("Down")
        page2 = wait_for(lambda: "Page 2" in wd.execute(PAGE_JS)
                         and (wd.execute(ACTIVE_JS) or {}).get("index") == "0"
                         and (wd.execute(ROWS_JS) or [{}])[0].get("subject") == "Message 005", 20)
        results.check("ArrowDown on the last row opens the next page, focus on its first row", bool(page2),
                      repr((wd.execute(PAGE_JS), wd.execute(ACTIVE_JS))))
        keys.press("Up")
        back = wait_for(lambda: "Page 1" in wd.execute(PAGE_JS)
                        and (wd.execute(ACTIVE_JS) or {}).get("index") == "24", 20)
        results.check("ArrowUp on the first row returns to the last row of page 1", bool(back),
                      repr((wd.execute(PAGE_JS), wd.execute(ACTIVE_JS))))

        # Control+Space checks and clears the focused row as X does (a screen reader may take X).
        keys.press("Home", "ctrl+space")
        ctrl_checked = wait_for(lambda: wd.execute(
            "return document.activeElement.getAttribute('aria-checked')") == "true", 5)
        keys.press("ctrl+space")
        ctrl_cleared = wait_for(lambda: wd.execute(
            "return document.activeElement.getAttribute('aria-checked')") == "false", 5)
        results.check("Control+Space checks the focused row and clears it again",
                      bool(ctrl_checked) and bool(ctrl_cleared) and (wd.execute(ACTIVE_JS) or {}).get("index") == "0",
                      repr(wd.execute(ACTIVE_JS)))

        # Archive the newest message: X checks the focused row, then the bulk bar's Archive button.
        keys.press("Home", "x")
        checked = wait_for(lambda: wd.execute(
            "return document.activeElement.getAttribute('aria-checked')") == "true", 5)
        archive = tab_until(wd, keys, lambda a: a["tag"] == "button" and a["text"] == "Archive", back=True)
        results.check("X checks the row and the bulk bar's Archive button is reached by keyboard",
                      bool(checked) and archive is not None, repr((checked, wd.execute(ACTIVE_JS))))
        keys.press("Return")
        gone = wait_for(lambda: "Message 030" not in dovecot.subjects("INBOX")
                        and "Message 030" in dovecot.subjects("Archive"), 20)
        results.check("the archived message leaves the server's inbox for Archive", bool(gone),
                      repr((dovecot.subjects("Archive"), wd.execute(ANNOUNCED_JS))))
        shown = [r["subject"] for r in (wd.execute(ROWS_JS) or [])]
        results.check("the list no longer shows it", "Message 030" not in shown, repr(shown[:3]))

        # Search from the keyboard: the box, the words, the debounce, the result.
        box = tab_until(wd, keys, lambda a: a["id"] == "email-search", back=True)
        # One letter first: the summary counts what the list holds, never more than the inbox has.
        keys.type("g")
        one_letter = wait_for(lambda: next((t for t in wd.execute(ANNOUNCED_JS) if "Showing results for g " in t), None), 10)
        counted = [int(w) for w, n in zip((one_letter or "").split(), (one_letter or "").split()[1:])
                   if w.isdigit() and n.startswith("matching")]
        inbox_count = len(dovecot.subjects("INBOX"))
        results.check("after one letter the summary counts no more matches than the inbox holds",
                      counted != [] and counted[0] <= inbox_count,
                      repr((one_letter, inbox_count, [(r["id"], r["subject"]) for r in (wd.execute(ROWS_JS) or [])][:30])))
        keys.type("arden ")
        found_rows = wait_for(lambda: [r["subject"] for r in (wd.execute(ROWS_JS) or [])] == [SEARCH_SUBJECT], 20)
        results.check("a search from the keyboard finds the older message", box is not None and bool(found_rows),
                      repr([r["subject"] for r in (wd.execute(ROWS_JS) or [])][:3]))
        summary = wait_for(lambda: any("Showing results for garden" in t for t in wd.execute(ANNOUNCED_JS)), 5)
        results.check("the search summary is announced", bool(summary), repr(wd.execute(ANNOUNCED_JS)))
        # The search has run by now (its summary was spoken): the space typed last stays.
        results.check("a trailing space typed in search is kept", wd.execute(SEARCH_VALUE_JS) == "garden ",
                      repr(wd.execute(SEARCH_VALUE_JS)))
        keys.type("report")
        two_words = wait_for(lambda: wd.execute(SEARCH_VALUE_JS) == "garden report"
                             and [r["subject"] for r in (wd.execute(ROWS_JS) or [])] == [SEARCH_SUBJECT], 20)
        results.check("the next word follows the space", bool(two_words), repr(wd.execute(SEARCH_VALUE_JS)))

        clear = tab_until(wd, keys, lambda a: a["label"] == "Clear email search", limit=4)
        keys.press("Return")
        wait_for(lambda: len(wd.execute(ROWS_JS) or []) == 25, 20)

        if load_axe(wd):
            report = wd.execute_async(AXE_MAILBOX_JS)
            results.check("axe-core finds no violation in the mailbox view", report == [], json.dumps(report, indent=1)[:6000])
            if report:
                print(json.dumps(wd.execute(OUTSIDE_LANDMARKS_JS), indent=1)[:3000])
        else:
            results.skip("axe-core scan", "frontend/node_modules/axe-core is not installed")
        results.check("the search could be cleared", clear is not None, repr(wd.execute(ACTIVE_JS)))

        # Ctrl+2 then Ctrl+1 before Sent's answer is shown: Inbox's rows under Inbox.
        append_sent(dovecot)
        inbox_subjects = [r["subject"] for r in (wd.execute(ROWS_JS) or [])]
        keys.press("ctrl+2", pause=0.02)
        keys.press("ctrl+1")
        settled = wait_for(lambda: wd.execute(HEADING_JS) == "Inbox"
                           and [r["subject"] for r in (wd.execute(ROWS_JS) or [])][:1] == inbox_subjects[:1], 20)
        # A late answer for Sent would replace the rows; give it every chance to.
        wrong = wait_for(lambda: any(r["subject"].startswith("Sent note")
                                     for r in (wd.execute(ROWS_JS) or [])), 4)
        results.check("Ctrl+2, Ctrl+1 quickly shows Inbox's rows under Inbox", bool(settled) and not wrong,
                      repr((wd.execute(HEADING_JS), [r["subject"] for r in (wd.execute(ROWS_JS) or [])][:3])))

        # Open a message: focus on its subject with the caret at its start; Escape comes back
        # to the same row.
        row = tab_until(wd, keys, lambda a: a["role"] == "option")
        keys.press("Down")
        row = wd.execute(ACTIVE_JS) or {}
        keys.press("Return")
        reading = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "message-detail-heading"
                           and wd.execute("const s = getSelection(), h = document.getElementById('message-detail-heading');"
                                          "return !!h && s.anchorNode === h && s.isCollapsed;"), 15)
        lines = wd.execute("return [...document.querySelectorAll('#message-reader .message-detail-meta p')]"
                           ".map(p => p.textContent.trim().split(':')[0]);")
        results.check("an opened message takes focus with the caret at its start, headers as lines",
                      bool(reading) and lines == ["From", "To", "Date"],
                      repr((wd.execute(ACTIVE_JS), lines)))
        keys.press("Escape")
        returned = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option"
                            and wd.execute(ACTIVE_JS).get("index") == row.get("index"), 10)
        results.check("Escape in the message returns to the same row", bool(returned) and row.get("role") == "option",
                      repr((row, wd.execute(ACTIVE_JS))))

        # A status announced while a dialog opens: both reach regions nothing hides.
        focus_row = tab_until(wd, keys, lambda a: a["role"] == "option")
        recording = wd.execute(RECORD_ANNOUNCEMENTS_JS)
        keys.press("ctrl+r")
        status = wait_for(lambda: any(x["polite"] == "Mailbox updated" for x in wd.execute(HEARD_JS)), 15)
        # Open the dialog while that status is still in its region.
        keys.press("question")
        heard = wait_for(lambda: any(x["dialog"] and x["polite"] == "Mailbox updated"
                                     and "Keyboard shortcuts" in x["assertive"] and not x["hidden"]
                                     for x in wd.execute(HEARD_JS)), 10)
        heard = recording and status and heard
        results.check("a dialog opened while a status is announced: both are heard",
                      focus_row is not None and bool(heard),
                      json.dumps([wd.execute(HEARD_JS), wd.execute(STATUS_LINE_JS), wd.execute_async(FRAME_JS)])[:2000])
        # The help is read item by item: Tab from its filter reaches the first item, Down the next.
        first_item = tab_until(wd, keys, lambda a: a["role"] == "option" and a["index"] is None, limit=3)
        keys.press("Down")
        second_item = wd.execute(ACTIVE_JS) or {}
        results.check("the keyboard help's items take focus one by one",
                      first_item is not None and first_item["text"].startswith("Alt + Shift + V")
                      and second_item.get("role") == "option" and second_item.get("text") != first_item["text"],
                      repr((first_item, second_item)))
        keys.press("Escape")
        wait_for(lambda: not wd.execute("return !!document.querySelector('.accessible-dialog');"), 10)
        back_on_row = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option"
                               and wd.execute(ACTIVE_JS).get("index") == (focus_row or {}).get("index"), 5)
        results.check("closing the help returns focus to the row", bool(back_on_row), repr(wd.execute(ACTIVE_JS)))

        # The check must see a box where there is one: a code point no font draws.
        wd.execute("const s = document.createElement('span'); s.id = 'e2e-no-glyph';"
                   "s.textContent = '\\u{F0000}'; document.querySelector('main').append(s); return true;")
        probe = wd.execute(MISSING_GLYPHS_JS)
        wd.execute("document.getElementById('e2e-no-glyph').remove(); return true;")
        results.check("the missing-glyph check finds a glyph no font has",
                      any(m["code"] == "f0000" for m in probe["missing"]), json.dumps(probe)[:800])
        glyphs = wd.execute(MISSING_GLYPHS_JS)
        results.check("every character on screen has a glyph", glyphs["checked"] > 0 and glyphs["missing"] == [],
                      json.dumps(glyphs)[:1500])

        if bus:
            def restart():
                end_session(wd)
                new_session(wd, app)
                procs.remember_tree(driver.pid)
                wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "ready", 30)
                return window_keys(results, driver.pid, app, display)
            started = time.monotonic()
            product, keys = away_from_the_window(results, wd, restart, dovecot, bus, mail_token, USER)
            if keys is None:
                pass
            elif os.path.exists(SETTINGS_PANEL):
                feature_board(results, wd, keys, product)
            else:
                results.skip("the feature-request board", "this build has no settings panel to open it in")
            print(f"note: the product account's part of the walk took {time.monotonic() - started:.1f} s", flush=True)
        else:
            results.skip("desktop notifications and the feature board", "notification-daemon is not installed")

        shots = os.environ.get("CORVELLA_E2E_SHOTS")
        if shots:
            # The shell's own picture of its window: the driver's screenshot can stall here.
            os.makedirs(shots, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": os.path.abspath(shots)})
            print(f"screenshot: {shot}", flush=True)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path, servers=[dovecot],
                logs=[("frontend.log", log_path)])
        if bus:
            bus.close()


def main():
    return run_mail_e2e(run, "corvella-mailbox-e2e-")


if __name__ == "__main__":
    sys.exit(main())
