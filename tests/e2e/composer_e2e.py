#!/usr/bin/env python3
"""End to end: writing mail, keys only, against the real back end, Dovecot and an SMTP
relay (msmtpd, behind Dovecot's submission service) on loopback. A message opened from
the list is answered with Reply All; a recipient is taken from the suggestions learnt
from Sent by arrow keys and Enter; a file is attached from the attach button (a GTK
chooser, when one shows, is driven with xdotool; under WebDriver the engine answers the
open panel itself with the file sent to the page's file input); the relay gets one
message with the right recipients and the file byte for byte, and Sent holds it once.
Then a new message is saved as a draft, closed, opened again from Drafts and sent; it
leaves Drafts; that draft is written in the formatting editor with two lines pasted
from the clipboard, which reach the relay as two lines in both the HTML and the text
version. Last, in the dark look, an audio message is recorded by keys from the run's own
sound server (PulseAudio, its microphone hearing a sentence spoken by espeak-ng), attached
and sent: the relay's message carries it, and it decodes to about two seconds of sound
above silence. What the live regions say is checked in order; in a 1366 x 768 window the open
composer is scanned with axe-core, its Send checked on screen without scrolling, and
photographed in the light, dark and high-contrast looks (CORVELLA_E2E_SHOTS=<folder>
keeps the pictures)."""
import email
import email.policy
import email.utils
import imaplib
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, WebDriverError, app_copy, end_run, free_port, invoke, run_e2e, run_logs,  # noqa: E402
                     shell_env, shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROWS_JS, Keys, load_axe, signed_in_start, tab_until  # noqa: E402
from sound_fixture import SoundServer, decoded_audio, missing_tools  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "composer@example.test", "composer-pass"
SUBJECT = "Team plans"
LEARNT = "Dana Suggest <dana.suggest@example.test>"
SETTINGS_KEY = "accessibility-settings"
MSMTPD = "/usr/bin/msmtpd"
# A laptop's screen: the composer's actions must fit it without scrolling.
WINDOW = (1366, 768)
PASTED = "Pasted line one\nPasted line two"
# Holds the X clipboard with the given text for the given seconds.
CLIPBOARD_PY = """
import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk
Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(sys.argv[1], -1)
GLib.timeout_add_seconds(int(sys.argv[2]), Gtk.main_quit)
print("held", flush=True)
Gtk.main()
"""

# Every text the live regions take from now on, with whether anything hides the region
# from assistive technology at that moment.
RECORD_JS = """
window.__e2eHeard = [];
for (const k of ['polite', 'assertive']) {
  const r = document.getElementById('sr-announcements-' + k);
  if (!r) return false;
  new MutationObserver(() => {
    const t = r.textContent.trim();
    if (t) window.__e2eHeard.push({text: t, hidden: !!r.closest('[inert], [aria-hidden="true"], [hidden]')});
  }).observe(r, {childList: true, subtree: true, characterData: true});
}
return true;
"""
HEARD_JS = "return window.__e2eHeard || [];"
COMPOSER_JS = """
const c = document.querySelector('.email-composer');
if (!c) return null;
const v = id => { const e = document.getElementById(id); return e ? (e.value ?? e.textContent) : null; };
const list = document.querySelector('.recipient-suggestions-portal');
return {to: v('compose-to'), cc: v('compose-cc'), subject: v('compose-subject'), body: v('composer-message-body'),
        title: v('composer-title'), sendDisabled: !!(c.querySelector('.send-btn') || {}).disabled,
        attachments: [...c.querySelectorAll('.attachment-item .attachment-name')].map(e => e.textContent.trim()),
        recorder: (c.querySelector('.audio-recorder-card') || {textContent: ''}).textContent.replace(/\s+/g, ' ').trim(),
        options: list ? [...list.querySelectorAll('[role=option]')].map(o => ({id: o.id, text: o.textContent.trim(), selected: o.getAttribute('aria-selected')})) : [],
        activedescendant: (document.getElementById('compose-to') || {getAttribute: () => null}).getAttribute('aria-activedescendant'),
        dialog: !!document.querySelector('.accessible-dialog')};
"""
# Where the Send button is, with the window's size, before anything is scrolled.
SEND_PLACE_JS = """
const b = document.querySelector('.email-composer .send-btn');
if (!b) return null;
const r = b.getBoundingClientRect();
const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return {top: r.top, bottom: r.bottom, height: window.innerHeight, width: window.innerWidth,
        hit: Boolean(top && b.contains(top))};
"""
AXE_COMPOSER_JS = """
const done = arguments[arguments.length - 1];
window.__axe.run(document.querySelector('.email-composer'), {resultTypes: ['violations']})
  .then(r => done(r.violations.map(v => ({id: v.id, help: v.help,
     nodes: v.nodes.slice(0, 3).map(n => [n.target.join(' '), n.failureSummary, n.html.slice(0, 300)])}))))
  .catch(e => done([{id: 'axe failed', nodes: [String(e)]}]));
"""


def inbox_message():
    return (f"From: Ann Lee <ann@example.test>\r\nTo: {USER}, Bob Roe <bob@example.test>\r\n"
            f"Cc: Cy <cy@example.test>\r\nSubject: {SUBJECT}\r\nDate: Mon, 30 Nov 2026 10:00:00 +0000\r\n"
            f"Message-ID: <plans1@example.test>\r\n\r\nShall we meet on Thursday?\r\n")


def sent_message():
    """What the user wrote to Dana before: the suggestions learn her from Sent."""
    return (f"From: {USER}\r\nTo: {LEARNT}\r\nSubject: Notes for Dana\r\n"
            f"Date: Mon, 23 Nov 2026 09:00:00 +0000\r\nMessage-ID: <sent1@example.test>\r\n\r\nThe notes.\r\n")


def imap(dovecot):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate on loopback
    conn = imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps, ssl_context=context)
    conn.login(dovecot.user, dovecot.password)
    return conn


def answered_in_inbox(dovecot):
    with imap(dovecot) as conn:
        conn.select("INBOX", readonly=True)
        _, data = conn.search(None, "ANSWERED")
        return data[0].split() if data and data[0] else []


def append(dovecot, folder, text):
    with imap(dovecot) as conn:
        conn.append(f'"{folder}"', "(\\Seen)", None, text.encode())


class Relay:
    """msmtpd on loopback: each message it takes is kept as a file with its envelope
    recipients beside it."""

    def __init__(self, procs, root):
        self.spool = os.path.join(root, "relay")
        os.makedirs(self.spool)
        script = os.path.join(root, "relay-keep.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nn=$(date +%s%N)\nprintf "%s\\n" "$@" > "{self.spool}/$n.rcpt"\n'
                    f'cat > "{self.spool}/$n.tmp" && mv "{self.spool}/$n.tmp" "{self.spool}/$n.eml"\n')
        os.chmod(script, 0o755)
        self.port = free_port()
        self.log = open(os.path.join(root, "msmtpd.stderr"), "wb")
        self.proc = procs.start([MSMTPD, "--interface=127.0.0.1", f"--port={self.port}",
                                 f"--log={os.path.join(root, 'msmtpd.log')}", f"--command={script}"],
                                stdout=self.log, stderr=subprocess.STDOUT)

    def messages(self):
        found = []
        for name in sorted(os.listdir(self.spool)):
            if name.endswith(".eml"):
                base = os.path.join(self.spool, name[:-4])
                with open(base + ".eml", "rb") as f:
                    parsed = email.message_from_bytes(f.read(), policy=email.policy.default)
                with open(base + ".rcpt") as f:
                    found.append((parsed, sorted(line.strip().lower() for line in f if line.strip())))
        return found


def addresses(header):
    return sorted(a.lower() for _, a in email.utils.getaddresses([str(header or "")]) if a)


def subsequence(wanted, heard):
    """Whether the texts of `wanted` are heard in this order (others may come between)."""
    texts = iter(h["text"] for h in heard)
    return all(any(w == t for t in texts) for w in wanted)


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    def quietly(script):
        try:
            return wd.execute(script)
        except WebDriverError:
            return None

    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or tempfile.mkdtemp(prefix="shots-", dir=root)
    attachment = os.path.join(root, "field-notes.pdf")
    payload = os.urandom(180_000) + bytes(range(256)) * 4
    with open(attachment, "wb") as f:
        f.write(payload)
    dovecot = None
    try:
        relay = Relay(procs, root)
        dovecot = Dovecot(USER, PASSWORD, [inbox_message()], relay_port=relay.port)
        append(dovecot, "Sent", sent_message())
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        sound = None if missing_tools() else SoundServer(procs, root, err)
        if sound:
            env["PULSE_SERVER"] = sound.server
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        signed_in_start(results, wd, app, procs, driver, dovecot)
        rows = wait_for(lambda: (quietly(ROWS_JS) or None), 40) or []
        results.check("the inbox lists the message", [r["subject"] for r in rows] == [SUBJECT], repr(rows) + "\n" + tail(log_path, 10))

        pid = shell_pid(driver.pid, app)
        xdo_env = dict(os.environ, DISPLAY=display)

        def shell_windows(any_pid=False):
            found = subprocess.run(["xdotool", "search", "--onlyvisible", *([] if any_pid else ["--pid", str(pid)]), "--name", "."],
                                   env=xdo_env, capture_output=True, text=True, timeout=20)
            return found.stdout.split()
        main_windows = wait_for(shell_windows, 10) or []
        if not results.check("the shell's window is found", bool(main_windows)):
            return
        keys = Keys(display, main_windows[-1])
        keys.run("windowsize", keys.window, str(WINDOW[0]), str(WINDOW[1]))
        wait_for(lambda: (quietly("return window.innerWidth;") or 0) == WINDOW[0], 10)
        keys.run("mousemove", "--window", keys.window, "5", "5")

        def set_look(change):
            """The look as stored, then the page anew (the back end keeps the session)."""
            wd.execute(f"const k = '{SETTINGS_KEY}'; const s = JSON.parse(localStorage.getItem(k) || '{{}}');"
                       f"localStorage.setItem(k, JSON.stringify(Object.assign(s, {json.dumps(change)}))); setTimeout(() => location.reload(), 50); return true;")
            time.sleep(1)
            wait_for(lambda: quietly(ROWS_JS), 40)
            keys.run("mousemove", "--window", keys.window, "5", "5")
            wd.execute(RECORD_JS)
            return load_axe(wd)

        def look(name, axe_loaded):
            time.sleep(0.4)
            if not results.check(f"the composer is open for its scan ({name})", composer() != {}, repr(active())):
                return
            place = quietly(SEND_PLACE_JS) or {}
            # The window's menu bar takes its part of the height.
            results.check(f"Send is on screen in a {WINDOW[0]} x {WINDOW[1]} window without scrolling ({name})",
                          place.get("width") == WINDOW[0] and WINDOW[1] - 60 <= place.get("height", 0) <= WINDOW[1]
                          and place.get("hit")
                          and 0 <= place.get("top", -1) and place.get("bottom", 1e9) <= place.get("height", 0),
                          repr(place))
            if axe_loaded:
                report = wd.execute_async(AXE_COMPOSER_JS)
                results.check(f"axe-core finds no violation in the open composer ({name})", report == [],
                              json.dumps(report, indent=1)[:3000])
            else:
                results.skip(f"axe-core scan of the composer ({name})", "frontend/node_modules/axe-core is not installed")
            footer = uncovered()
            results.check(f"nothing covers the composer's buttons ({name})", bool(footer) and all(hit for _, hit, _ in footer),
                          repr(footer))
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            results.check(f"the composer is photographed ({name})", shot.get("settled") == "resolved", repr(shot))
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)

        def composer():
            return quietly(COMPOSER_JS) or {}

        def uncovered():
            # Every footer button, scrolled into the composer's view, is what a click there hits.
            return quietly("""
                return [...document.querySelectorAll('.email-composer [aria-label="Composer actions"] button')].map(b => {
                  b.scrollIntoView({block: 'nearest'});
                  const r = b.getBoundingClientRect();
                  // The right end, where the curtain's toggle stood; corners are rounded, so mid-height.
                  const top = document.elementFromPoint(r.right - 6, r.top + r.height / 2);
                  return [b.getAttribute('aria-label'), Boolean(top && b.contains(top)),
                          top ? top.className || top.tagName : null];
                });""") or []

        def active():
            return quietly(ACTIVE_JS) or {}

        def send_by_keys(count):
            """Ctrl+Enter; whether the relay got its `count`th message and the composer
            closed, and what the relay holds a moment later (a second copy would be there)."""
            keys.press("ctrl+Return")
            arrived = wait_for(lambda: len(relay.messages()) >= count and composer() == {}, 30)
            time.sleep(1)
            return bool(arrived), relay.messages()

        def steady_tab_until(want, limit):
            # Each Tab is let land before the next: a busy page takes the keys late.
            for _ in range(limit + 1):
                now = active()
                if now and want(now):
                    return now
                keys.press("Tab")
                wait_for(lambda: active() != now, 3)
            return None

        # ---- Reply All, in the light look.
        axe_loaded = set_look({"appearanceMode": "light", "highContrast": False})
        row = tab_until(wd, keys, lambda a: a["role"] == "option")
        keys.press("Return")
        opened = wait_for(lambda: active().get("id") == "message-detail-heading", 15)
        results.check("the message opens from the list by keyboard", bool(row) and bool(opened), repr(active()))
        reply_all = tab_until(wd, keys, lambda a: a["tag"] == "button" and a["text"].endswith("Reply All"), limit=30)
        keys.press("Return")
        up = wait_for(lambda: composer().get("to") is not None and active().get("id") == "compose-to", 15)
        draft = composer()
        results.check("Reply All opens the composer on To, the sender in To and everyone else in Cc",
                      bool(reply_all) and bool(up) and draft.get("to") == "ann@example.test"
                      and draft.get("cc") == "Bob Roe <bob@example.test>, Cy <cy@example.test>"
                      and draft.get("subject") == f"Re: {SUBJECT}", repr((reply_all, draft, active())))

        # A recipient from the suggestions learnt from Sent: a few letters, Down, Enter.
        keys.press("End")
        keys.type(", dan")
        listed = wait_for(lambda: composer().get("options"), 30) or []
        results.check("typing a few letters lists the person written to before",
                      len(listed) == 1 and "dana.suggest@example.test" in listed[0]["text"], repr((listed, composer())))
        keys.press("Down")
        chosen = wait_for(lambda: (composer().get("options") or [{}])[0].get("selected") == "true"
                          and composer().get("activedescendant") == "compose-to-opt-0", 5)
        results.check("Down makes the suggestion the active option, focus staying in To",
                      bool(chosen) and active().get("id") == "compose-to", repr((composer(), active())))
        keys.press("Return")
        inserted = wait_for(lambda: composer().get("to") == "ann@example.test, dana.suggest@example.test"
                            and not composer().get("options"), 5)
        results.check("Enter inserts the address after the sender's, the list closes, focus stays",
                      bool(inserted) and active().get("id") == "compose-to" and not composer().get("dialog"),
                      repr((composer(), active())))

        # The message text, above the quote.
        body = tab_until(wd, keys, lambda a: a["id"] == "composer-message-body", limit=12)
        keys.press("ctrl+Home")
        keys.type("Thursday suits me; the notes are attached.")
        typed = wait_for(lambda: (composer().get("body") or "").startswith("Thursday suits me; the notes are attached."), 5)
        results.check("the text is typed into the message", bool(body) and bool(typed), repr(composer()))

        # A file through the file chooser. Under WebDriver the engine hands the open
        # panel to the automation session instead of showing the GTK chooser; the
        # session then answers it with the files sent to the page's file input.
        attach = tab_until(wd, keys, lambda a: a["text"] == "📎 Attach Files", limit=12)
        before = set(shell_windows(any_pid=True))
        keys.press("Return")
        chooser = wait_for(lambda: [w for w in shell_windows(any_pid=True) if w not in before], 4) or []
        results.check("the attach button is reached by Tab", bool(attach), repr(active()))
        if chooser:
            keys.run("windowfocus", "--sync", chooser[-1])
            time.sleep(0.5)
            keys.press("ctrl+l")
            time.sleep(0.3)
            keys.type(attachment)
            time.sleep(0.3)
            keys.press("Return")
            gone = wait_for(lambda: not [w for w in shell_windows(any_pid=True) if w in chooser], 10)
            keys.run("windowfocus", "--sync", keys.window)
            results.check("the GTK file chooser takes the path by keys and closes", bool(gone), repr(chooser))
        else:
            results.skip("the GTK file chooser driven by keys",
                         "no chooser window: the engine gives the open panel to the WebDriver session")
            picker = wd.s("POST", "/element", {"using": "css selector", "value": ".email-composer input[type=file]"})
            wd.s("POST", f"/element/{list(picker.values())[0]}/value", {"text": attachment})
        added = wait_for(lambda: composer().get("attachments") == ["field-notes.pdf"], 10)
        results.check("the chosen file is attached", bool(added), repr(composer()))
        results.check("focus stays on the attach button", active().get("text") == "📎 Attach Files", repr(active()))
        look("reply all light", axe_loaded)

        # Send with Ctrl+Enter.
        keys.press("ctrl+Return")
        sent = wait_for(lambda: len(relay.messages()) >= 1 and composer() == {} and relay.messages(), 30) or []
        time.sleep(1)
        sent = relay.messages()
        results.check("the relay receives one message and the composer closes", len(sent) == 1 and composer() == {},
                      repr([(m["Subject"], r) for m, r in sent]) + "\n" + tail(log_path, 10))
        if sent:
            msg, rcpt = sent[0]
            results.check("its To, Cc and envelope are the sender, the suggestion and everyone else",
                          addresses(msg["To"]) == ["ann@example.test", "dana.suggest@example.test"]
                          and addresses(msg["Cc"]) == ["bob@example.test", "cy@example.test"]
                          and rcpt == ["ann@example.test", "bob@example.test", "cy@example.test", "dana.suggest@example.test"]
                          and msg["Subject"] == f"Re: {SUBJECT}", repr((msg["To"], msg["Cc"], rcpt, msg["Subject"])))
            results.check("the reply threads: In-Reply-To and References name the original",
                          str(msg["In-Reply-To"] or "").strip() == "<plans1@example.test>"
                          and "<plans1@example.test>" in str(msg["References"] or "").split(),
                          repr((msg["In-Reply-To"], msg["References"])))
            files = [(a.get_filename(), a.get_content()) for a in msg.iter_attachments()]
            results.check("the attachment arrives byte for byte", files == [("field-notes.pdf", payload)],
                          repr([(n, len(c), c[:16]) for n, c in files]))
            text = msg.get_body(("plain",))
            results.check("the typed text is in the message", bool(text) and "Thursday suits me" in text.get_content(), "")
        in_sent = wait_for(lambda: dovecot.subjects("Sent").count(f"Re: {SUBJECT}") >= 1, 10)
        time.sleep(0.5)
        results.check("the message is in Sent once", bool(in_sent) and dovecot.subjects("Sent").count(f"Re: {SUBJECT}") == 1,
                      repr(dovecot.subjects("Sent")))
        marked = wait_for(lambda: len(answered_in_inbox(dovecot)) == 1, 10)
        results.check("the original is marked answered on the server", bool(marked), repr(answered_in_inbox(dovecot)))
        back = wait_for(lambda: active().get("role") == "option", 10)
        results.check("after sending, focus is on the message's row", bool(back), repr(active()))
        heard = wd.execute(HEARD_JS)
        results.check("heard in order: the reader, the composer, the suggestion, the insertion, the file, the send",
                      subsequence([f"Reading message from Ann Lee. {SUBJECT}.", "Composer opened.", "Dana Suggest",
                                   "Inserted dana.suggest@example.test", "1 attachment added", "Email sent successfully"], heard)
                      and not any(h["hidden"] for h in heard), json.dumps(heard))

        # ---- A draft, in the high-contrast look: saved, closed, opened again, sent.
        axe_loaded = set_look({"appearanceMode": "light", "highContrast": True})
        tab_until(wd, keys, lambda a: a["role"] == "option")
        keys.press("ctrl+n")
        up = wait_for(lambda: active().get("id") == "compose-to", 15)
        results.check("Ctrl+N opens a new message on To", bool(up), repr((composer(), active())))
        keys.type("erin@example.test")
        quietly("window.__tabs = []; document.addEventListener('keydown', e => { if (e.key === 'Tab') setTimeout(() => "
                "window.__tabs.push([e.defaultPrevented, e.target.id || e.target.tagName, (document.activeElement || {}).id])); }, true); return 1;")
        if not steady_tab_until(lambda a: a["id"] == "compose-subject", limit=6):
            print("      tabs: " + json.dumps(quietly("return window.__tabs;")), flush=True)
            print("      page: " + json.dumps(quietly("return [document.querySelectorAll('.email-composer button, .email-composer input').length, document.activeElement.outerHTML.slice(0, 300), [...document.body.children].map(c => c.className + ' ' + c.getAttribute('aria-hidden') + ' ' + c.inert)];")), flush=True)
        keys.type("Draft for Erin")
        # In the formatting editor, with two lines pasted from the clipboard.
        formatting = steady_tab_until(lambda a: a["text"] == "Format text", limit=6)
        keys.press("Return")
        in_editor = wait_for(lambda: active().get("id") == "composer-message-body" and active().get("role") == "textbox", 5)
        results.check("Format text switches to the formatting editor, focus in it", bool(formatting) and bool(in_editor),
                      repr(active()))
        keys.type("Written, kept, sent later.")
        keys.press("Return")
        holder = procs.start(["/usr/bin/python3", "-c", CLIPBOARD_PY, PASTED, "60"], env=xdo_env,
                             stdout=subprocess.PIPE, stderr=err)
        held = holder.stdout.readline().strip() == b"held"
        keys.press("ctrl+v")
        pasted = wait_for(lambda: "Pasted line two" in (composer().get("body") or ""), 5)
        results.check("the clipboard's two lines are pasted", held and bool(pasted), repr(composer()))
        procs.stop(holder)
        look("new message high contrast", axe_loaded)
        keys.press("ctrl+s")
        saved = wait_for(lambda: dovecot.subjects("Drafts") == ["Draft for Erin"], 15)
        time.sleep(1)
        results.check("Ctrl+S saves one copy in Drafts and the composer stays open",
                      bool(saved) and dovecot.subjects("Drafts") == ["Draft for Erin"] and composer() != {},
                      repr((dovecot.subjects("Drafts"), composer())))
        keys.press("Escape")
        closed = wait_for(lambda: composer() == {}, 10)
        results.check("Escape closes the saved draft without asking", bool(closed), repr(composer()))
        keys.press("ctrl+3")
        listed = wait_for(lambda: [r["subject"] for r in (quietly(ROWS_JS) or [])] == ["Draft for Erin"], 20)
        results.check("Drafts lists the saved draft", bool(listed), repr(quietly(ROWS_JS)))
        tab_until(wd, keys, lambda a: a["role"] == "option")
        keys.press("Return")
        wait_for(lambda: active().get("id") == "message-detail-heading", 15)
        edit = tab_until(wd, keys, lambda a: a["label"] == "Edit this draft", limit=30)
        keys.press("Return")
        reopened = wait_for(lambda: composer().get("to") == "erin@example.test" and active().get("id") == "compose-to", 15)
        draft = composer()
        results.check("the draft opens again in the composer with what was written",
                      bool(edit) and bool(reopened) and draft.get("subject") == "Draft for Erin"
                      and "Written, kept, sent later." in (draft.get("body") or ""), repr((edit, draft)))
        second, got = send_by_keys(2)
        results.check("the relay receives the draft, once", second and len(got) == 2
                      and got[1][0]["Subject"] == "Draft for Erin" and got[1][1] == ["erin@example.test"],
                      repr([(m["Subject"], r) for m, r in got]))
        if len(got) == 2:
            html = got[1][0].get_body(("html",))
            plain = got[1][0].get_body(("plain",))
            html, plain = (html.get_content() if html else ""), (plain.get_content() if plain else "")
            results.check("the pasted lines reach the relay as two lines, in the HTML and its text version",
                          re.search(r"Pasted line one\s*<br\s*/?>\s*Pasted line two", html) is not None
                          and re.search(r"Pasted line one\r?\nPasted line two\s*$", plain, re.M) is not None,
                          repr((html[:400], plain[:400])))
        emptied = wait_for(lambda: dovecot.subjects("Drafts") == [], 10)
        results.check("the sent draft leaves Drafts and is in Sent once", bool(emptied)
                      and dovecot.subjects("Sent").count("Draft for Erin") == 1,
                      repr((dovecot.subjects("Drafts"), dovecot.subjects("Sent"))))
        heard = wd.execute(HEARD_JS)
        results.check("heard in order: opened, saved, drafts, opened again, sent",
                      subsequence(["Composer opened.", "Draft saved", "Switching to drafts", "Composer opened.",
                                   "Email sent successfully"], heard) and not any(h["hidden"] for h in heard),
                      json.dumps(heard))

        # ---- The dark look: an audio message recorded by keys, heard, attached and sent.
        axe_loaded = set_look({"appearanceMode": "dark", "highContrast": False})
        tab_until(wd, keys, lambda a: a["role"] == "option")
        keys.press("ctrl+n")
        up = wait_for(lambda: active().get("id") == "compose-to", 15)
        results.check("Ctrl+N opens a new message (dark)", bool(up), repr((composer(), active())))
        if not sound:
            look("new message dark", axe_loaded)
            results.skip("an audio message recorded and sent", "not installed: " + ", ".join(missing_tools()))
            keys.press("Escape")
            results.check("Escape closes the empty message", bool(wait_for(lambda: composer() == {}, 10)), repr(composer()))
            return
        keys.type("fay@example.test")
        steady_tab_until(lambda a: a["id"] == "compose-subject", limit=6)
        keys.type("Voice message")
        offer = steady_tab_until(lambda a: a["text"] == "● Record Audio", limit=20)
        keys.press("Return")
        started = wait_for(lambda: "Recording now." in composer().get("recorder", "")
                           and active().get("text") == "■ Stop Recording", 15)
        results.check("Enter on Record Audio starts recording, the focus on Stop Recording", bool(offer) and bool(started),
                      repr((composer().get("recorder"), active())) + "\n" + tail(log_path, 10))
        # The web view's recorder loses most of a second at the start (the microphone
        # warming up), more on a loaded machine, so three seconds are held for two or so kept.
        time.sleep(3.0)
        keys.press("Return")
        ready = wait_for(lambda: "Recording ready." in composer().get("recorder", ""), 20)
        results.check("Enter again stops it, and the preview is ready", bool(ready),
                      repr((composer().get("recorder"), active())) + "\n" + tail(log_path, 10))
        quietly("document.querySelector('.audio-recorder-card').scrollIntoView({block: 'end'}); return 1;")
        look("audio message dark", axe_loaded)
        add = steady_tab_until(lambda a: a["text"] == "Add Audio to Email", limit=12)
        keys.press("Return")
        attached = wait_for(lambda: len(composer().get("attachments") or []) == 1, 10)
        name = (composer().get("attachments") or [""])[0]
        results.check("Add Audio to Email attaches it as an m4a file, the focus back on Record Audio",
                      bool(add) and bool(attached) and re.fullmatch(r"audio-message-\d{8}-\d{6}\.m4a", name) is not None
                      and active().get("text") == "● Record Audio",
                      repr((composer(), active())))
        third, got = send_by_keys(3)
        results.check("the relay receives the audio message, once", third and len(got) == 3
                      and got[2][0]["Subject"] == "Voice message" and got[2][1] == ["fay@example.test"],
                      repr([(m["Subject"], r) for m, r in got]))
        if len(got) == 3:
            files = [(a.get_filename(), a.get_content_type(), a.get_content()) for a in got[2][0].iter_attachments()]
            sound_file = os.path.join(root, "received.m4a")
            if files:
                with open(sound_file, "wb") as f:
                    f.write(files[0][2])
            seconds, level = decoded_audio(sound_file, root) if files else (0, 0)
            print(f"the recorded message decodes to {seconds:.2f} s at level {level}", flush=True)
            results.check("it carries the recording as audio/mp4, about two seconds of sound above silence",
                          [(n, t) for n, t, _ in files] == [(name, "audio/mp4")] and 1.0 <= seconds <= 4.0 and level > 200,
                          repr(([(n, t, len(c)) for n, t, c in files], seconds, level)))
        heard = wd.execute(HEARD_JS)
        results.check("heard in order: opened, recording, recorded, attached, sent",
                      subsequence(["Composer opened.", "Recording started.",
                                   "Audio message recorded. Preview it and add it when ready.",
                                   f"{name} attached to the email.", "Email sent successfully"], heard)
                      and not any(h["hidden"] for h in heard), json.dumps(heard))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if dovecot:
            dovecot.stop()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def main():
    needed = ["/usr/sbin/dovecot", "/usr/lib/dovecot/submission", MSMTPD]
    if any(not os.path.exists(p) for p in needed) or subprocess.run(["which", "xdotool"], capture_output=True).returncode:
        print("skipped: dovecot, its submission service, msmtpd or xdotool not installed", flush=True)
        return 77

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-composer-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
