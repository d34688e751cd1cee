#!/usr/bin/env python3
"""End to end: the message reader against the real back end and Dovecot on loopback,
driven with real key presses. A message opened from the list by keyboard is announced
and focused on its subject; an HTML mail shows its inline picture from its own part,
holds its web picture back until asked (a loopback listener records every connection),
and hands a link to the system's opener (a stand-in xdg-open); Escape comes back to the
same row. An Arabic and a Japanese mail show whole and in their direction, in the list and
in the reader; a newsletter keeps the layout of its style sheet, and the sheet reaches
nothing outside the mail's box. The reader is scanned with axe-core and photographed in
the light, dark and high-contrast looks (CORVELLA_E2E_SHOTS=<folder> keeps the pictures)."""
import base64
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, WebDriverError, app_copy, end_run, invoke, run_e2e, run_logs, shell_env,  # noqa: E402
                     start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROWS_JS, load_axe, signed_in_start, tab_until, window_keys  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "reader@example.test", "reader-pass"
LINK = "https://example.org/reader-link?from=mail"


def red_png(width=24, height=16):
    """A plain red picture, seen at a glance on a screenshot."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\xcc\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PNG = red_png()

# Every text written into the live regions from now on.
RECORD_JS = """
window.__e2eHeard = [];
for (const k of ['polite', 'assertive']) {
  const r = document.getElementById('sr-announcements-' + k);
  if (r) new MutationObserver(() => { const t = r.textContent.trim(); if (t) window.__e2eHeard.push(t); })
    .observe(r, {childList: true, subtree: true, characterData: true});
}
return true;
"""
ANNOUNCED_JS = "return window.__e2eHeard || [];"
READER_JS = """
const r = document.getElementById('message-reader');
if (!r) return null;
const img = alt => { const i = r.querySelector(`img[alt="${alt}"]`); return i ? {src: i.getAttribute('src') || '', loaded: i.complete && i.naturalWidth > 0} : null; };
const body = r.querySelector('.message-content');
return {inline: img('inline part'), remote: img('remote picture'),
        body: body ? body.getAttribute('aria-label') : null,
        notice: (r.querySelector('.remote-notice p') || {}).textContent || '',
        toolbar: [...r.querySelectorAll('[role=toolbar] button')].map(b => b.getAttribute('aria-label'))};
"""
# Where the toolbar sits and whether anything of the body paints over it.
COVER_JS = """
const bar = document.querySelector('#message-reader [role=toolbar]');
if (!bar) return null;
const box = bar.getBoundingClientRect();
const hits = [];
for (const x of [box.left + 4, box.left + box.width / 2, box.right - 4])
  for (const y of [box.top + 2, box.top + box.height / 2, box.bottom - 2]) {
    const top = document.elementFromPoint(x, y);
    hits.push(!!top && !!top.closest('[role=toolbar]'));
  }
return hits;
"""
AXE_READER_JS = """
const done = arguments[arguments.length - 1];
window.__axe.run(document.getElementById('message-detail-panel'), {resultTypes: ['violations']})
  .then(r => done(r.violations.map(v => ({id: v.id, help: v.help,
     nodes: v.nodes.slice(0, 3).map(n => [n.target.join(' '), n.failureSummary, n.html.slice(0, 400)])}))))
  .catch(e => done([{id: 'axe failed', nodes: [String(e)]}]));
"""
# What reading down line by line with the caret passes, from the subject on (the
# engine's own line moves, the ones caret browsing makes for the Down key).
CARET_JS = """
const s = getSelection(), n = s.anchorNode;
if (!n) return null;
const text = n.nodeType === 3 ? n.textContent.slice(s.anchorOffset) : (n.textContent || '');
const e = n.nodeType === 3 ? n.parentElement : n;
return {at: e ? (e.id || e.className || e.tagName) : '', text: text.trim().slice(0, 40),
        focus: (document.activeElement || {}).id || (document.activeElement || {}).tagName || ''};
"""
SETTINGS_KEY = "accessibility-settings"
# Direction and text of each row's subject and snippet.
ROW_DIRS_JS = """
return [...document.querySelectorAll('#message-list-region [role=option]')].map(r => {
  const s = r.querySelector('.message-subject'), n = r.querySelector('.message-snippet');
  return {subject: s.textContent.trim(), dir: getComputedStyle(s).direction, snippet: getComputedStyle(n).direction};
});
"""
# The open message: its subject and body, their direction and text.
READER_DIR_JS = """
const h = document.getElementById('message-detail-heading');
if (!h) return null;
const box = document.getElementById('mail-body-root') || document.querySelector('#message-reader .message-plain');
const first = box && (box.querySelector('p') || box);
return {subject: h.textContent.trim(), subjectDir: getComputedStyle(h).direction,
        bodyDir: box ? getComputedStyle(box).direction : null, align: first ? getComputedStyle(first).textAlign : '',
        text: box ? box.innerText : ''};
"""
# The newsletter as laid out by its own sheet, and the page around it.
LAYOUT_JS = """
const root = document.getElementById('mail-body-root');
const bar = document.querySelector('#message-reader [role=toolbar]');
const seen = e => !!e && getComputedStyle(e).display !== 'none' && getComputedStyle(e).visibility !== 'hidden' && e.getClientRects().length > 0;
const mast = root && root.querySelector('.mail-class-masthead');
const box = e => { const r = e.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width)]; };
return {sheets: (document.adoptedStyleSheets || []).map(s => [...s.cssRules].map(r => r.cssText).join(' ')),
        mast: mast ? getComputedStyle(mast).backgroundColor : null,
        cols: root ? [...root.querySelectorAll('.mail-class-col')].map(box) : [],
        rootShown: seen(root), barShown: seen(bar), bodyBg: getComputedStyle(document.body).backgroundColor,
        headingColor: (h => h ? getComputedStyle(h).color : null)(document.getElementById('message-detail-heading'))};
"""
ARABIC_SUBJECT = "تحية من فريق الدعم"
ARABIC_BODY = "مرحبا بكم، هذه رسالة تجريبية من فريق الدعم."
JAPANESE_SUBJECT = "会議の議事録について"
JAPANESE_BODY = "本日の会議の議事録をお送りします。"


def split_encoded_words(text):
    """The subject as two UTF-8 encoded-words split inside a character, as some senders write it."""
    raw = text.encode()
    cut = len(raw) // 2 + (1 if raw[len(raw) // 2] & 0xC0 != 0x80 else 0)
    return " ".join(f"=?UTF-8?B?{base64.b64encode(part).decode()}?=" for part in (raw[:cut], raw[cut:]))


def foreign_messages(user):
    arabic_html = (f'<html dir="rtl" lang="ar"><head><meta charset="utf-8"></head><body>'
                   f'<p>{ARABIC_BODY}</p><p>السطر الأخير!</p></body></html>')
    arabic = (f"From: =?UTF-8?B?{base64.b64encode('سارة'.encode()).decode()}?= <sara@example.test>\r\nTo: {user}\r\n"
              f"Subject: {split_encoded_words(ARABIC_SUBJECT)}\r\nDate: Fri, 30 Oct 2026 10:00:00 +0000\r\n"
              f"Message-ID: <ar1@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
              f"Content-Transfer-Encoding: base64\r\n\r\n{base64.encodebytes(arabic_html.encode()).decode()}")
    japanese_text = f"{JAPANESE_BODY}\r\nよろしくお願いいたします。\r\n"
    japanese = (f"From: Tanaka <tanaka@example.test>\r\nTo: {user}\r\n"
                f"Subject: {split_encoded_words(JAPANESE_SUBJECT)}\r\nDate: Thu, 29 Oct 2026 10:00:00 +0000\r\n"
                f"Message-ID: <ja1@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                f"Content-Transfer-Encoding: base64\r\n\r\n{base64.encodebytes(japanese_text.encode()).decode()}")
    return [arabic, japanese]


def newsletter_message(user):
    """A table layout held together by its style sheet, with rules that would reach the app."""
    html = ('<html><head><style>'
            'body { margin: 0; background: #e8ecef; display: none } '
            '.wrapper { width: 560px; margin: 0 auto; background: #ffffff; color: #1f2933; border-collapse: collapse } '
            '.masthead { background: #1d4e89; color: #ffffff; padding: 16px; font-size: 22px; font-weight: bold } '
            '.col { width: 264px; vertical-align: top; padding: 8px } '
            '.cta a { display: inline-block; background: #9a3412; color: #ffffff; padding: 8px 14px; text-decoration: none } '
            '@media (max-width: 200px) { .col { display: block; width: 100% } } '
            '* { position: fixed } h2, #message-detail-heading, [role=toolbar] { display: none !important; color: red !important } '
            ':root { background: #dde3e8 }'
            '</style></head><body>'
            '<table class="wrapper"><tr><td class="masthead" colspan="2">The Weekly Letter</td></tr>'
            '<tr><td class="col"><p>Left column: what happened this week, in a few words.</p></td>'
            '<td class="col"><p>Right column: what comes next, in a few more words.</p></td></tr>'
            '<tr><td class="cta" colspan="2"><a href="https://example.org/letter">Read the letter</a></td></tr></table>'
            '</body></html>')
    return (f"From: Letter Team <letter@example.test>\r\nTo: {user}\r\nSubject: The weekly letter\r\n"
            f"Date: Wed, 28 Oct 2026 10:00:00 +0000\r\nMessage-ID: <news1@example.test>\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n")


def html_message(remote_url, user):
    """multipart/related: an HTML body with a cid picture, a web picture, a link and a
    fixed overlay that must not cover the toolbar; the picture is the next part."""
    png = base64.encodebytes(PNG).decode().replace("\n", "\r\n")
    html = (f'<html><head><style>body {{ display: none }}</style></head><body>'
            f'<div style="position:fixed;top:0;left:0;width:100%;height:100%;z-index:9999">Overlay</div>'
            f'<p>First line of the HTML mail.</p>'
            f'<p><img alt="inline part" src="cid:Pic.One@Example.Test" width="120" height="80"></p>'
            f'<p><img alt="remote picture" src="{remote_url}" width="120" height="80"></p>'
            f'<p>Read <a href="{LINK}">the article</a> on the web.</p>'
            f'<p>Last line of the HTML mail, with more words so that it is the longer body by far.</p>'
            f'</body></html>')
    text = "First line of the HTML mail.\r\nLast line.\r\n"
    return (f"From: Web Sender <web@example.test>\r\nTo: {user}\r\nSubject: Pictures and a link\r\n"
            f"Date: Mon, 30 Nov 2026 10:00:00 +0000\r\nMessage-ID: <html1@example.test>\r\nMIME-Version: 1.0\r\n"
            f'Content-Type: multipart/related; boundary="rel"\r\n\r\n'
            f"--rel\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
            f"--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{text}\r\n"
            f"--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n--alt--\r\n"
            f"--rel\r\nContent-Type: image/png; name=\"pic.png\"\r\nContent-Transfer-Encoding: base64\r\n"
            f"Content-ID: <PIC.ONE@example.test>\r\nContent-Disposition: inline; filename=\"pic.png\"\r\n\r\n{png}\r\n"
            f"--rel--\r\n")


class Listener:
    """A loopback port that records every connection made to it (no TLS: the picture's
    request is seen as its connection, whatever the page's rules do with the answer)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def stop(self):
        self.sock.close()


def stand_in_opener(bin_dir, out):
    os.makedirs(bin_dir)
    path = os.path.join(bin_dir, "xdg-open")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$#" "$@" > "{out}.tmp"\nmv "{out}.tmp" "{out}"\n')
    os.chmod(path, stat.S_IRWXU)


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    def quietly(script):
        """A script's answer, or None while the page is being loaded anew."""
        try:
            return wd.execute(script)
        except WebDriverError:
            return None

    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    opened = os.path.join(root, "opened")
    stand_in_opener(os.path.join(root, "bin"), opened)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or tempfile.mkdtemp(prefix="shots-", dir=root)
    listener = Listener()
    dovecot = None
    try:
        remote = f"https://127.0.0.1:{listener.port}/pixel.png"
        plain = message_text(1, subject="A plain note", user=USER, day=2).replace(
            "Body of message 1.\r\n", "First line of the plain note.\r\nSee https://example.org/plain too.\r\nLast line.\r\n")
        # The list shows the last delivered first: these come in the order of the rows.
        dovecot = Dovecot(USER, PASSWORD, [newsletter_message(USER), *reversed(foreign_messages(USER)), plain, html_message(remote, USER)])
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        env["PATH"] = os.path.join(root, "bin") + ":" + env.get("PATH", "/usr/bin:/bin")
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        signed_in_start(results, wd, app, procs, driver, dovecot)
        rows = wait_for(lambda: (wd.execute(ROWS_JS) or None), 40) or []
        results.check("the inbox lists the messages", [r["subject"] for r in rows][:2] == ["Pictures and a link", "A plain note"]
                      and len(rows) == 5, repr(rows) + "\n" + tail(log_path, 10))
        dirs = wd.execute(ROW_DIRS_JS) or []
        results.check("the Arabic row's subject and snippet run right to left, the others left to right",
                      [(d["dir"], d["snippet"]) for d in dirs] == [("ltr", "ltr"), ("ltr", "ltr"), ("rtl", "rtl"), ("ltr", "ltr"), ("ltr", "ltr")],
                      repr(dirs))
        results.check("the subjects in split encoded-words are whole in the list",
                      [d["subject"] for d in dirs][2:4] == [ARABIC_SUBJECT, JAPANESE_SUBJECT], repr(dirs))

        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return
        axe_loaded = load_axe(wd)

        def open_row(index):
            wd.execute(RECORD_JS)
            row = tab_until(wd, keys, lambda a: a["role"] == "option")
            for _ in range(index - int((row or {}).get("index") or 0)):
                keys.press("Down")
            row = wd.execute(ACTIVE_JS) or {}
            keys.press("Return")
            focused = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "message-detail-heading", 15)
            return row, bool(focused)

        # The HTML mail, opened by keyboard.
        row, focused = open_row(0)
        heard = wait_for(lambda: any("Reading message from Web Sender. Pictures and a link." in t
                                     for t in wd.execute(ANNOUNCED_JS)), 10)
        results.check("an opened message takes focus on its subject and is announced", focused and bool(heard),
                      repr((wd.execute(ACTIVE_JS), wd.execute(ANNOUNCED_JS))))
        shown = wait_for(lambda: ((wd.execute(READER_JS) or {}).get("inline") or {}).get("loaded") and wd.execute(READER_JS), 20) or {}
        results.check("the inline picture is shown from the message's own part",
                      (shown.get("inline") or {}).get("src", "").startswith("blob:") and shown.get("body") == "HTML email content",
                      repr(wd.execute(READER_JS)) + "\n" + tail(log_path, 10))
        results.check("the web picture is held back and said so",
                      (shown.get("remote") or {}).get("src") == "" and shown.get("notice") == "Remote pictures in this message are not shown."
                      and listener.connections == 0, repr((shown, listener.connections)))
        cover = wd.execute(COVER_JS)
        results.check("nothing of the mail covers the toolbar", bool(cover) and all(cover), repr(cover))

        def look(name):
            time.sleep(0.4)
            if axe_loaded:
                report = wd.execute_async(AXE_READER_JS)
                results.check(f"axe-core finds no violation in the reader ({name})", report == [], json.dumps(report, indent=1)[:3000])
            else:
                results.skip(f"axe-core scan of the reader ({name})", "frontend/node_modules/axe-core is not installed")
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            results.check(f"the reader is photographed ({name})", shot.get("settled") == "resolved", repr(shot))
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)

        look("html default look")

        # A link in the body goes to the system's opener, as one argument.
        wd.execute("document.querySelector('#message-reader .message-content a').click(); return true;")
        got = wait_for(lambda: os.path.exists(opened), 10)
        args = open(opened).read().splitlines() if got else []
        results.check("a web link in the mail opens through the system's opener", args == ["1", LINK], repr(args))

        # Show remote pictures: now, and only now, the web picture is asked for.
        button = tab_until(wd, keys, lambda a: a["text"] == "Show remote pictures", limit=30)
        keys.press("Return")
        asked = wait_for(lambda: listener.connections > 0, 10)
        heard = wait_for(lambda: any("Remote pictures are shown for this message." in t
                                     for t in wd.execute(ANNOUNCED_JS)), 10)
        results.check("Show remote pictures asks for the web picture, announced",
                      button is not None and bool(asked) and bool(heard),
                      repr((button, listener.connections, wd.execute(ANNOUNCED_JS))))

        keys.press("Escape")
        back = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option"
                        and wd.execute(ACTIVE_JS).get("index") == row.get("index"), 10)
        results.check("Escape returns to the same row", bool(back), repr((row, wd.execute(ACTIVE_JS))))

        # The plain-text mail.
        row, focused = open_row(1)
        plain_shown = wait_for(lambda: (wd.execute(READER_JS) or {}).get("body") == "Plain text email content", 15)
        results.check("the plain-text mail shows in the plain view", focused and bool(plain_shown), repr(wd.execute(READER_JS)))
        walk = []
        for _ in range(10):
            keys.press("Down", pause=0.15)
            walk.append(wd.execute(CARET_JS))
        results.check("Down reads on with the caret from the subject through the header into the body's lines",
                      any((w or {}).get("text", "").startswith("Date:") for w in walk)
                      and any((w or {}).get("text", "").startswith("Last line.") for w in walk), repr(walk))
        wd.execute("document.getElementById('message-detail-heading').focus(); return true;")
        look("plain default look")
        keys.press("Escape")
        wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option", 10)

        # The Arabic and the Japanese mail, whole and in their direction.
        for index, subject, body, direction, kind in ((2, ARABIC_SUBJECT, ARABIC_BODY, "rtl", "arabic"),
                                                      (3, JAPANESE_SUBJECT, JAPANESE_BODY, "ltr", "japanese")):
            open_row(index)
            shown = wait_for(lambda: ((wd.execute(READER_DIR_JS) or {}).get("text") or None) and wd.execute(READER_DIR_JS), 15) or {}
            results.check(f"the {kind} mail shows its body whole, {direction}",
                          body in shown.get("text", "") and shown.get("bodyDir") == direction
                          and shown.get("align") in (("right", "start") if direction == "rtl" else ("left", "start")), repr(shown))
            results.check(f"the {kind} subject is whole in the reader, {direction}",
                          shown.get("subject") == subject and shown.get("subjectDir") == direction, repr(shown))
            look(f"{kind} default look")
            keys.press("Escape")
            wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option", 10)

        # The newsletter keeps its layout, and its sheet stays inside its box.
        page_bg = wd.execute("return getComputedStyle(document.body).backgroundColor;")
        open_row(4)
        laid = wait_for(lambda: ((wd.execute(LAYOUT_JS) or {}).get("mast") or None) and wd.execute(LAYOUT_JS), 15) or {}
        cols = laid.get("cols") or []
        results.check("the newsletter's sheet lays it out: the masthead's colour, two columns side by side",
                      laid.get("mast") == "rgb(29, 78, 137)" and len(cols) == 2 and cols[0][1] == cols[1][1]
                      and cols[0][0] < cols[1][0] and all(c[2] >= 250 for c in cols), repr(laid))
        results.check("the newsletter's sheet reaches nothing outside its box",
                      laid.get("rootShown") and laid.get("barShown") and laid.get("bodyBg") == page_bg
                      and laid.get("headingColor") != "rgb(255, 0, 0)"
                      and all("#mail-body-root" in s and "position" not in s for s in laid.get("sheets") or [""]), repr(laid))
        look("newsletter default look")
        keys.press("Escape")
        wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option", 10)
        left = wd.execute(LAYOUT_JS) or {}
        results.check("the newsletter's sheet goes with the message", left.get("sheets") == [], repr(left))

        # The other looks: the settings as stored, then the page anew.
        for look_name, change in (("light", {"appearanceMode": "light", "highContrast": False}),
                                  ("dark", {"appearanceMode": "dark", "highContrast": False}),
                                  ("high contrast", {"appearanceMode": "light", "highContrast": True})):
            wd.execute(f"const k = '{SETTINGS_KEY}'; const s = JSON.parse(localStorage.getItem(k) || '{{}}');"
                       f"localStorage.setItem(k, JSON.stringify(Object.assign(s, {json.dumps(change)}))); setTimeout(() => location.reload(), 50); return true;")
            time.sleep(1)
            wait_for(lambda: quietly(ROWS_JS), 40)
            keys.run("mousemove", "--window", keys.window, "5", "5")
            if axe_loaded:
                load_axe(wd)
            for index, kind in ((0, "html"), (1, "plain"), (2, "arabic"), (4, "newsletter")):
                open_row(index)
                wait_for(lambda: (wd.execute(READER_JS) or {}).get("body"), 15)
                look(f"{kind} {look_name}")
                keys.press("Escape")
                wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option", 10)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        listener.stop()
        if dovecot:
            dovecot.stop()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def main():
    if not os.path.exists("/usr/sbin/dovecot") or subprocess.run(["which", "xdotool"], capture_output=True).returncode:
        print("skipped: dovecot or xdotool not installed", flush=True)
        return 77

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-reader-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
