#!/usr/bin/env python3
"""Choosing a row to the body shown: a 200 kB HTML mail in the real reader (run by hand, never asserts).

Dovecot on loopback holds copies of one realistic newsletter-like HTML mail (tables,
inline styles, many paragraphs, a few links, one cid picture). The real shell and back
end start under Xvfb, signed in; each run focuses a row never opened before, presses
Enter (a real X key press) and times, on the page's clock, the Enter keydown to the
reader's sanitised body being in the DOM (uncached), then goes back with Escape and
opens the same row again (cached). The floor, measured in the same run: the same
message fetched with UID FETCH BODY.PEEK[] straight from Dovecot on a logged-in
connection, and the back end's own HTTP message route alone. See bench/README.md.
"""

import argparse
import base64
import http.client
import json
import os
import quopri
import random
import re
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import account_fixture  # noqa: E402
from harness import (Processes, back_end_headers, app_copy, invoke, new_session, run_logs, shell_env, shell_pid,  # noqa: E402
                     start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, sidecar_login  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROOT_VIEW_JS, ROWS_JS, Keys, tab_until  # noqa: E402

USER, PASSWORD = "bench@example.test", "bench-pass"
APP_ID = "com.corvella.desktop"
HTML_TARGET = 200 * 1024
END_ID = "bench-end"  # the body's last paragraph; the reader keeps it with a prefix

# Armed before each Enter. Records, on the page's clock: the Enter keydown (capture
# phase on window, before the list's own handler), the first moment the reader holds
# this message's sanitised body (its last paragraph present, seen by a mutation
# observer: the markup is in the DOM, before layout), and the end of the next frame
# (a message posted from the next animation frame: layout and paint of the body
# done, approximately). Every fetch the page makes meanwhile is listed.
ARM_JS = """
const subject = arguments[0], endId = arguments[1], plain = arguments[2] === true;
if (!window.__benchHooked) {
  window.__benchHooked = true;
  window.addEventListener('keydown', (e) => {
    const p = window.__bench;
    if (p && e.key === 'Enter' && p.enter === null) {
      const now = performance.now();
      p.enter = e.timeStamp > 0 && e.timeStamp <= now ? e.timeStamp : now;
      p.enterSeen = now;
    }
  }, {capture: true});
  const original = globalThis.fetch;
  globalThis.fetch = function (input, init) {
    const p = window.__bench;
    const entry = {url: String((input && input.url) || input).replace(/^https?:\\/\\/[^/]+/, '').replace(/\\?.*$/, ''),
                   start: performance.now(), headers: null};
    if (p) p.fetches.push(entry);
    const answer = original.call(this, input, init);
    answer.then(() => { entry.headers = performance.now(); }, () => { entry.headers = -1; });
    return answer;
  };
}
const p = window.__bench = {enter: null, enterSeen: null, dom: null, frame: null, fetches: [], check: null,
                            endElement: null, replaced: 0};
if (window.__benchObserver) window.__benchObserver.disconnect();
const observer = window.__benchObserver = new MutationObserver(() => {
  if (p.enter === null) return;
  const reader = document.getElementById('message-reader');
  const heading = document.getElementById('message-detail-heading');
  if (!reader || !heading || heading.textContent.trim() !== subject) return;
  const found = plain ? reader.querySelector('.message-plain') : reader.querySelector('.message-html [id$="' + endId + '"]');
  const end = found && (!plain || found.textContent.includes(endId)) ? found : null;
  if (!end || end === p.endElement) return;
  // Later bodies of the same open: the shown body replaced by markup anew.
  if (p.dom !== null) { p.replaced += 1; p.endElement = end; return; }
  p.dom = performance.now();
  p.endElement = end;
  const body = plain ? end : end.closest('.message-html');
  const img = body.querySelector('img');
  p.check = {text: body.textContent.length, markup: body.innerHTML.length, links: body.querySelectorAll('a[href]').length,
             tables: body.querySelectorAll('table').length, picture: img ? (img.getAttribute('src') || '').slice(0, 5) : null};
  requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { p.frame = performance.now(); };
    channel.port2.postMessage(0);
  });
});
observer.observe(document.body, {childList: true, subtree: true});
return true;
"""

# Armed before each Escape: from the Escape keydown (capture phase on window) to the row
# taking the focus back, and to the end of the next frame after that (the list drawn again).
BACK_JS = """
const b = window.__benchBack = {escape: null, focused: null, frame: null};
if (!window.__benchBackHooked) {
  window.__benchBackHooked = true;
  window.addEventListener('keydown', (e) => {
    const p = window.__benchBack;
    if (p && e.key === 'Escape' && p.escape === null) {
      const now = performance.now();
      p.escape = e.timeStamp > 0 && e.timeStamp <= now ? e.timeStamp : now;
    }
  }, {capture: true});
  document.addEventListener('focusin', (e) => {
    const p = window.__benchBack;
    if (!p || p.escape === null || p.focused !== null || !e.target.closest || !e.target.closest('[role=option]')) return;
    p.focused = performance.now();
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => { p.frame = performance.now(); };
      channel.port2.postMessage(0);
    });
  }, {capture: true});
}
return true;
"""

BACK_RESULT_JS = """
const done = arguments[arguments.length - 1];
const started = performance.now();
const check = () => {
  const p = window.__benchBack;
  if ((p && p.frame !== null) || performance.now() - started > 10000) done(p ? Object.assign({}, p) : null);
  else setTimeout(check, 20);
};
check();
"""

RESULT_JS = """
const done = arguments[arguments.length - 1];
const started = performance.now();
const check = () => {
  const p = window.__bench;
  if ((p && p.frame !== null) || performance.now() - started > 15000) done(p ? Object.assign({}, p, {endElement: null}) : null);
  else setTimeout(check, 50);
};
check();
"""


# ---------------------------------------------------------------- the mail

WORDS = ("quarterly garden report community members volunteer schedule harvest season planting "
         "compost water budget meeting committee proposal spring summer autumn winter seeds soil "
         "greenhouse tools library workshop neighbours market festival recipe tomatoes beans herbs "
         "orchard irrigation survey results update notice reminder thanks welcome event weekend "
         "morning evening local council grant application deadline volunteers parking access").split()


def logo_png(width=240, height=72):
    """A small striped banner, about 10 kB once compressed."""
    rng = random.Random(7)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            shade = (x * 3 + y * 5) % 256
            rows += bytes((40 + shade // 4, 110 + (shade // 3) % 100, 60 + rng.randrange(40)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(8, 22))]
    return " ".join(words).capitalize() + rng.choice((".", ".", ".", "!", "?"))


def newsletter(rng):
    """(html, text): a newsletter laid out in tables with inline styles, about HTML_TARGET
    bytes of HTML; a few links, one cid picture; the last paragraph carries END_ID."""
    cell = "font-family:Arial,Helvetica,sans-serif;font-size:15px;line-height:22px;color:#333333;"
    head = ("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Garden news</title>"
            "<style>body{margin:0;padding:0;background:#eef2ee}.wrap{width:600px}a{color:#1a6fb0}"
            "@media (max-width:620px){.wrap{width:100%!important}}</style></head>"
            "<body style=\"margin:0;padding:0;background-color:#eef2ee;\">"
            "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
            "style=\"background-color:#eef2ee;\"><tr><td align=\"center\" style=\"padding:24px 8px;\">"
            "<table role=\"presentation\" class=\"wrap\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" "
            "border=\"0\" style=\"width:600px;background-color:#ffffff;border:1px solid #d9e2d9;\">"
            "<tr><td style=\"padding:16px 24px;background-color:#2f6b3a;\">"
            "<img src=\"cid:banner@bench.example.test\" width=\"240\" height=\"72\" alt=\"Garden club\" "
            "style=\"display:block;border:0;\"></td></tr>"
            f"<tr><td style=\"padding:16px 24px;{cell}\"><h1 style=\"margin:0 0 8px;font-size:24px;"
            "line-height:30px;color:#1f3d24;\">Garden news for the season</h1>"
            "<p style=\"margin:0;color:#5b6b5d;font-size:13px;\">Issue 48 &middot; what the club did and what comes next</p>"
            "</td></tr>")
    parts, text = [head], ["Garden news for the season", "Issue 48", ""]
    size, n = len(head), 0
    foot = ("<tr><td style=\"padding:16px 24px;background-color:#f4f6f4;font-family:Arial,sans-serif;"
            "font-size:12px;line-height:18px;color:#6b746c;\">"
            "<p style=\"margin:0 0 8px;\">You receive this because you joined the garden club.</p>"
            "<p style=\"margin:0;\"><a href=\"https://example.org/garden/preferences\" style=\"color:#1a6fb0;\">"
            "Change your preferences</a> &middot; <a href=\"https://example.org/garden/leave\" "
            "style=\"color:#1a6fb0;\">Leave the list</a></p>"
            f"<p id=\"{END_ID}\" style=\"margin:8px 0 0;\">Garden club, 12 Orchard Lane, Greenfield.</p>"
            "</td></tr></table></td></tr></table></body></html>")
    while size + len(foot) < HTML_TARGET:
        n += 1
        title = " ".join(rng.choice(WORDS) for _ in range(4)).title()
        block = [f"<tr><td style=\"padding:20px 24px 4px;{cell}\">"
                 f"<h2 style=\"margin:0 0 10px;font-size:19px;line-height:25px;color:#1f3d24;\">{title}</h2>"]
        text += [title, ""]
        for _ in range(rng.randint(3, 6)):
            para = " ".join(sentence(rng) for _ in range(rng.randint(2, 5)))
            words = para.split(" ")
            k = rng.randrange(len(words))
            words[k] = f"<strong style=\"color:#1f3d24;\">{words[k]}</strong>"
            block.append(f"<p style=\"margin:0 0 12px;\">{' '.join(words)}</p>")
            text += [para, ""]
        if n % 3 == 0:
            rows = "".join(
                f"<tr><td style=\"padding:6px 8px;border-bottom:1px solid #e3e8e3;\">{rng.choice(WORDS).title()}</td>"
                f"<td align=\"right\" style=\"padding:6px 8px;border-bottom:1px solid #e3e8e3;\">{rng.randint(1, 400)}</td>"
                f"<td align=\"right\" style=\"padding:6px 8px;border-bottom:1px solid #e3e8e3;\">"
                f"{rng.randint(1, 99)}.{rng.randint(0, 99):02d}</td></tr>" for _ in range(rng.randint(4, 9)))
            block.append("<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
                         "style=\"border-collapse:collapse;margin:0 0 12px;font-size:14px;\">"
                         "<tr><th align=\"left\" style=\"padding:6px 8px;background-color:#e8efe8;\">Item</th>"
                         "<th align=\"right\" style=\"padding:6px 8px;background-color:#e8efe8;\">Count</th>"
                         "<th align=\"right\" style=\"padding:6px 8px;background-color:#e8efe8;\">Price</th></tr>"
                         f"{rows}</table>")
        if n % 4 == 1:
            items = "".join(f"<li style=\"margin:0 0 4px;\">{sentence(rng)}</li>" for _ in range(rng.randint(3, 5)))
            block.append(f"<ul style=\"margin:0 0 12px;padding-left:20px;\">{items}</ul>")
        if n <= 5:
            block.append(f"<p style=\"margin:0 0 12px;\"><a href=\"https://example.org/garden/news/{n}\" "
                         f"style=\"color:#1a6fb0;text-decoration:underline;\">Read more about {title.lower()}</a></p>")
            text += [f"Read more: https://example.org/garden/news/{n}", ""]
        block.append("</td></tr>")
        chunk = "".join(block)
        parts.append(chunk)
        size += len(chunk)
    parts.append(foot)
    text += ["Garden club, 12 Orchard Lane, Greenfield."]
    return "".join(parts), "\r\n".join(text) + "\r\n"


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


PLAIN_TARGET = 5 * 1024


def plain_note(rng):
    """A plain-text mail of about PLAIN_TARGET bytes in paragraphs; its last line is END_ID."""
    paragraphs, size = [], 0
    while size < PLAIN_TARGET - 200:
        paragraph = " ".join(sentence(rng) for _ in range(rng.randint(2, 4)))
        paragraphs.append(paragraph)
        size += len(paragraph) + 2
    return "\n\n".join(paragraphs + [END_ID]) + "\n"


def plain_message(n, text):
    qp = crlf(quopri.encodestring(text.encode("utf-8"))).decode("ascii")
    return (f"From: Ann Lee <ann@garden.example.test>\r\nTo: {USER}\r\nSubject: {subject(n, True)}\r\n"
            f"Date: Mon, 30 Nov 2026 10:{59 - n:02d}:00 +0000\r\nMessage-ID: <note{n}@garden.example.test>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            f"{qp}\r\n")


def bench_message(n, html, text, png):
    """One copy of the mail; n orders them (0 is the newest, first in the list)."""
    qp = lambda s: crlf(quopri.encodestring(s.encode("utf-8"))).decode("ascii")  # noqa: E731
    picture = base64.encodebytes(png).decode().replace("\n", "\r\n")
    minute = 59 - n
    return (f"From: Garden Club <news@garden.example.test>\r\nTo: {USER}\r\nSubject: {subject(n)}\r\n"
            f"Date: Mon, 30 Nov 2026 10:{minute:02d}:00 +0000\r\nMessage-ID: <bench{n}@garden.example.test>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"rel-b\"; type=\"multipart/alternative\"\r\n\r\n"
            "--rel-b\r\nContent-Type: multipart/alternative; boundary=\"alt-b\"\r\n\r\n"
            "--alt-b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            f"{qp(text)}\r\n"
            "--alt-b\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            f"{qp(html)}\r\n--alt-b--\r\n"
            "--rel-b\r\nContent-Type: image/png; name=\"banner.png\"\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-ID: <banner@bench.example.test>\r\nContent-Disposition: inline; filename=\"banner.png\"\r\n\r\n"
            f"{picture}\r\n--rel-b--\r\n")


def subject(n, plain=False):
    return f"Plain note {n:02d}" if plain else f"Garden news {n:02d}"


# ---------------------------------------------------------------- the floors

class RawImap:
    """One logged-in connection to Dovecot, the folder examined; fetch() answers the
    bytes of the literals a command brought."""

    def __init__(self, port, user, password):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the fixture's own self-signed certificate on loopback
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = context.wrap_socket(sock, server_hostname="localhost")
        self.reader = self.sock.makefile("rb")
        self.reader.readline()
        self.tag = 0
        self.command(f'LOGIN "{user}" "{password}"')
        self.command("EXAMINE INBOX")

    # Answers (untagged lines, [(line, literal)]).
    def command(self, text):
        self.tag += 1
        tag = f"b{self.tag} ".encode()
        self.sock.sendall(tag + text.encode() + b"\r\n")
        literals, lines = [], []
        while True:
            line = self.reader.readline()
            if not line:
                raise RuntimeError("Dovecot closed the connection")
            literal = re.search(rb"\{(\d+)\}\r\n$", line)
            if literal:
                literals.append((line, self.reader.read(int(literal.group(1)))))
                continue
            if line.startswith(tag):
                if not line[len(tag):].startswith(b"OK"):
                    raise RuntimeError(f"{text.split()[0]}: {line!r}")
                return lines, literals
            lines.append(line)

    def uids_by_subject(self):
        _, literals = self.command("UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        found = {}
        for line, data in literals:
            uid = re.search(rb"UID (\d+)", line)
            value = data.decode(errors="replace").split(":", 1)[-1].strip()
            if uid:
                found[value] = int(uid.group(1))
        return found

    def close(self):
        try:
            self.command("LOGOUT")
        except (OSError, RuntimeError):
            pass
        self.sock.close()


def time_raw_fetch(imap, uid):
    t0 = time.perf_counter_ns()
    _, literals = imap.command(f"UID FETCH {uid} BODY.PEEK[]")
    ms = (time.perf_counter_ns() - t0) / 1e6
    return ms, sum(len(data) for _, data in literals)


def time_route(conn, token, message_id):
    """GET of the back end's message route on a kept-alive connection, to the last byte."""
    t0 = time.perf_counter_ns()
    conn.request("GET", f"/api/sidecar/mailbox/messages/{message_id}?folder=inbox",
                 headers=back_end_headers({"Authorization": f"Bearer {token}"}))
    answer = conn.getresponse()
    data = answer.read()
    ms = (time.perf_counter_ns() - t0) / 1e6
    if answer.status != 200:
        raise RuntimeError(f"the message route answered {answer.status}: {data[:200]!r}")
    return ms, len(data)


def list_ids(token):
    conn = http.client.HTTPConnection("127.0.0.1", 8009, timeout=30)
    conn.request("GET", "/api/sidecar/mailbox/messages?folder=inbox&max_results=100",
                 headers=back_end_headers({"Authorization": f"Bearer {token}"}))
    answer = conn.getresponse()
    page = json.loads(answer.read())
    conn.close()
    return {m.get("subject"): m.get("id") for m in page.get("messages", [])}


# ---------------------------------------------------------------- the run

def sign_in(wd, app, procs, driver, dovecot):
    """First start signs the back end in and stores the session; the second start
    restores it and opens the inbox. Answers the back end's token."""
    new_session(wd, app)
    procs.remember_tree(driver.pid)
    if not wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 60):
        raise RuntimeError("the first start did not end on the sign-in view")
    reply = sidecar_login(dovecot.login_body())
    if reply.get("authenticated") is not True:
        raise RuntimeError("the back end did not sign in to Dovecot")
    vault = {"mail": {"token": reply.get("token", ""), "provider": "other"}}
    stored = invoke(wd, "write_secure_store", {"namespace": "session", "json": json.dumps(vault)})
    if stored.get("settled") != "resolved":
        raise RuntimeError("the shell did not store the session")
    wd.s("DELETE", "", timeout=30)
    wd.session = None
    new_session(wd, app)
    procs.remember_tree(driver.pid)
    return reply["token"]


def focus_row(wd, keys, index):
    active = wd.execute(ACTIVE_JS) or {}
    if active.get("role") != "option":
        active = tab_until(wd, keys, lambda a: a["role"] == "option") or {}
    at = int(active.get("index") or 0)
    for _ in range(abs(index - at)):
        keys.press("Down" if index > at else "Up")
    active = wd.execute(ACTIVE_JS) or {}
    if active.get("role") != "option" or int(active.get("index") or -1) != index:
        raise RuntimeError(f"could not focus row {index}: {active!r}")


def open_once(wd, keys, name, plain=False):
    """Enter on the focused row; answers the page's record, then goes back to the list."""
    wd.execute(ARM_JS, name, END_ID, plain)
    keys.press("Return", pause=0)
    probe = wd.execute_async(RESULT_JS)
    if not probe or probe.get("dom") is None or probe.get("enter") is None:
        raise RuntimeError(f"the body of {name!r} was not seen in the reader: {probe!r}")
    time.sleep(0.6)  # let what the open started (mark as read) finish before leaving
    later = wd.execute("const p = window.__bench; if (window.__benchObserver) window.__benchObserver.disconnect();"
                       "return {replaced: p.replaced, fetches: p.fetches.map(f => f.url)};")
    probe["replaced"], probe["fetches_until_back"] = later["replaced"], later["fetches"]
    wd.execute(BACK_JS)
    keys.press("Escape", pause=0)
    back = wd.execute_async(BACK_RESULT_JS) or {}
    if not wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option", 10, 0.05):
        raise RuntimeError("Escape did not return to the list")
    if back.get("escape") is not None and back.get("frame") is not None:
        probe["back_focus"] = back["focused"] - back["escape"]
        probe["back_frame"] = back["frame"] - back["escape"]
    time.sleep(0.3)
    return probe


def summary(probe):
    """ms from the Enter keydown, page clock."""
    enter = probe["enter"]
    body_fetches = [f for f in probe["fetches"] if "/messages/" in f["url"]]
    picture_fetches = [f for f in probe["fetches"] if "/attachments/download" in f["url"]]
    answered = body_fetches[0] if body_fetches and (body_fetches[0]["headers"] or 0) > 0 else None
    # Picture downloads asked for before the body was shown (later ones come from what
    # the open set off afterwards, such as marking it read).
    pictures_before = [f for f in picture_fetches if f["start"] <= probe["dom"]]
    return {"dom": probe["dom"] - enter, "frame": probe["frame"] - enter if probe.get("frame") else None,
            "body_fetched": bool(body_fetches),
            "fetch_sent": answered["start"] - enter if answered else None,
            "fetch_answered": answered["headers"] - enter if answered else None,
            "back_focus": probe.get("back_focus"), "back_frame": probe.get("back_frame"),
            "pictures": len(pictures_before), "check": probe.get("check"), "replaced": probe.get("replaced", 0),
            "pictures_until_back": sum("/attachments/download" in url for url in probe.get("fetches_until_back", [])),
            "fetches": [f["url"] for f in probe["fetches"]]}


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def fmt(s, unit=" ms"):
    if s is None:
        return "n/a"
    return f"{s[0]:.1f}{unit} ({s[1]:.1f}–{s[2]:.1f})"


def run(args, root, driver_bin, xvfb_bin):
    rng = random.Random(48)
    plain = args.plain
    name = lambda n: subject(n, plain)  # noqa: E731
    total = args.runs + 1
    # Written oldest first: the list shows the last one written on top.
    if plain:
        text = plain_note(rng)
        html = None
        messages = [plain_message(n, text) for n in reversed(range(total))]
        print(f"mail: plain text {len(text) / 1024:.1f} KiB, whole message {len(messages[0]) / 1024:.1f} KiB; "
              f"{total} copies", file=sys.stderr, flush=True)
    else:
        html, text = newsletter(rng)
        png = logo_png()
        messages = [bench_message(n, html, text, png) for n in reversed(range(total))]
        print(f"mail: HTML part {len(html) / 1024:.1f} KiB decoded, plain part {len(text) / 1024:.1f} KiB, "
              f"picture {len(png) / 1024:.1f} KiB, whole message {len(messages[0]) / 1024:.1f} KiB; "
              f"{total} copies", file=sys.stderr, flush=True)

    procs = Processes()
    dovecot = wd = None
    home, app = app_copy(root, args.binary, args.sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    uncached, cached, first = [], [], None
    raw, route = [], []
    try:
        # The user holds a product account at a service of the run's own, as a user does: no
        # account dialog then stands in front of the mailbox.
        account_fixture.begin_run(root, args.binary)
        dovecot = Dovecot(USER, PASSWORD, messages)
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        token = sign_in(wd, app, procs, driver, dovecot)
        rows = wait_for(lambda: (wd.execute(ROWS_JS) or None) if len(wd.execute(ROWS_JS) or []) >= total else None, 60) or []
        order = [r["subject"] for r in rows]
        if order[:total] != [name(n) for n in range(total)]:
            raise RuntimeError(f"the inbox does not list the copies newest first: {order!r}\n{tail(log_path, 10)}")
        pid = shell_pid(driver.pid, app)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "Corvella"],
                               env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
        if not found.stdout.split():
            raise RuntimeError("the shell's window was not found")
        keys = Keys(display, found.stdout.split()[-1])
        keys.run("mousemove", "--window", keys.window, "5", "5")

        # The first open after the start also loads the reader's own code: kept apart.
        focus_row(wd, keys, 0)
        first = summary(open_once(wd, keys, name(0), plain))
        print(f"first open after start: {first['dom']:.1f} ms; body checked {first['check']}; "
              f"fetches {first['fetches']}", file=sys.stderr, flush=True)
        for n in range(1, total):
            focus_row(wd, keys, n)
            u = summary(open_once(wd, keys, name(n), plain))
            c = summary(open_once(wd, keys, name(n), plain))
            if not u["body_fetched"] or c["body_fetched"]:
                raise RuntimeError(f"run {n}: uncached fetched {u['fetches']}, cached fetched {c['fetches']}")
            uncached.append(u)
            cached.append(c)
            print(f"run {n}/{args.runs}: uncached {u['dom']:.1f} ms (next frame {u['frame'] or 0:.1f}), "
                  f"cached {c['dom']:.1f} ms (next frame {c['frame'] or 0:.1f})", file=sys.stderr, flush=True)

        # The floors, the shell idle meanwhile.
        imap = RawImap(dovecot.imaps, USER, PASSWORD)
        uids = imap.uids_by_subject()
        ids = list_ids(token)
        conn = http.client.HTTPConnection("127.0.0.1", 8009, timeout=30)
        time_raw_fetch(imap, uids[name(0)])
        time_route(conn, token, ids[name(0)])
        for n in range(1, total):
            raw.append(time_raw_fetch(imap, uids[name(n)]))
            route.append(time_route(conn, token, ids[name(n)]))
        conn.close()
        imap.close()
    finally:
        if wd is not None and wd.session:
            try:
                wd.s("DELETE", "", timeout=15)
            except Exception:
                pass
        procs.stop_all()
        for f in (xvfb_log, out, err):
            f.close()
        if dovecot:
            dovecot.stop()
        account_fixture.end_run()
    return {"first": first, "uncached": uncached, "cached": cached, "raw": raw, "route": route,
            "html": len(html or text), "shown": html if html is not None else plain_page(text),
            "message": len(messages[0]), "plain": plain}


RENDER_FLOOR = os.path.join(HERE, "..", "..", "..", "shared", "bench", "render-floor", "run")


def plain_page(text):
    escaped = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return f'<div style="white-space:pre-wrap;overflow-wrap:anywhere">{escaped}</div>'


def render_floor(html, runs, root):
    """The bare web view's parse, insert, layout and next frame of the same markup, median ms
    to the next frame; None where the floor is not beside the project."""
    if not os.access(RENDER_FLOOR, os.X_OK):
        return None
    page = os.path.join(root, "shown.html")
    with open(page, "w") as f:
        f.write(html)
    out = subprocess.run([RENDER_FLOOR, page, str(runs)], capture_output=True, text=True, timeout=600).stdout
    found = re.search(r"to the next frame median ([0-9.]+) ms", out)
    return float(found.group(1)) if found else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=9, help="rows opened, each uncached then cached (at most 24)")
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "corvella"))
    ap.add_argument("--sidecar", default=None, help="the back end (default: sidecar_api beside the binary)")
    ap.add_argument("--plain", action="store_true", help="a 5 KiB plain-text mail instead of the 200 KiB newsletter")
    args = ap.parse_args()
    args.runs = max(1, min(args.runs, 24))
    args.binary = os.path.abspath(args.binary)
    args.sidecar = os.path.abspath(args.sidecar or os.path.join(os.path.dirname(args.binary), "sidecar_api"))
    driver_bin, xvfb_bin = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    missing = [name for name, ok in (("WebKitWebDriver (webkit2gtk-driver)", driver_bin), ("Xvfb (xvfb)", xvfb_bin),
                                     ("xdotool", shutil.which("xdotool")), ("dovecot", os.path.exists("/usr/sbin/dovecot")))
               if not ok]
    if missing:
        sys.exit("needs " + ", ".join(missing))
    for path in (args.binary, args.sidecar):
        if not os.access(path, os.X_OK):
            sys.exit(f"not built: {path}")

    root = tempfile.mkdtemp(prefix="corvella-reader-bench-")
    try:
        r = run(args, root, driver_bin, xvfb_bin)
        # The same sitting, the shell gone: what no reader of this markup can beat.
        painted = render_floor(r["shown"], max(5, args.runs), root)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    raw = stats([ms for ms, _ in r["raw"]])
    route = stats([ms for ms, _ in r["route"]])
    rows = [
        ("Enter → body in the DOM, uncached (never opened)", stats([u["dom"] for u in r["uncached"]])),
        ("Enter → body in the DOM, cached (opened again)", stats([c["dom"] for c in r["cached"]])),
        ("Enter → next frame after it, uncached", stats([u["frame"] for u in r["uncached"]])),
        ("Enter → next frame after it, cached", stats([c["frame"] for c in r["cached"]])),
        ("back end's message route alone (HTTP GET, to the last byte)", route),
        ("raw floor: UID FETCH BODY.PEEK[] from Dovecot", raw),
    ]
    print(f"\nReader: Enter on a row to the sanitised body in the reader, {len(r['uncached'])} runs, "
          f"{os.cpu_count()} CPUs, {'plain text' if r['plain'] else 'HTML part'} {r['html'] / 1024:.1f} KiB, message {r['message'] / 1024:.1f} KiB "
          f"(raw fetch {r['raw'][0][1] / 1024:.1f} KiB, route answer {r['route'][0][1] / 1024:.1f} KiB)")
    print("ms, median (min–max); ratio = median / median of the raw floor\n")
    width = max(len(label) for label, _ in rows) + 2
    print(f"{'':<{width}}{'ratio':>8}  ms")
    for label, s in rows:
        ratio = f"{s[0] / raw[0]:.1f}x" if s and raw else "n/a"
        print(f"{label:<{width}}{ratio:>8}  {fmt(s)}")
    print("\nwhere the uncached time goes, ms from Enter (page clock): message fetch sent "
          f"{fmt(stats([u['fetch_sent'] for u in r['uncached']]))}, its answer's headers "
          f"{fmt(stats([u['fetch_answered'] for u in r['uncached']]))}, body in the DOM {fmt(stats([u['dom'] for u in r['uncached']]))}")
    for name, runs in (("uncached", r["uncached"]), ("cached", r["cached"])):
        print(f"picture part downloads before the body was shown, {name}: "
              f"{fmt(stats([x['pictures'] for x in runs]), '')} per open, "
              f"{fmt(stats([x['pictures_until_back'] for x in runs]), '')} until Escape 0.6 s later; the shown body "
              f"replaced by a new copy {fmt(stats([x['replaced'] for x in runs]), '')} times meanwhile")
    # No floor of its own here (the speech bench has one: a bare list's Escape): compare builds.
    back = r["uncached"] + r["cached"]
    print(f"\nEscape in the reader → the row focused again {fmt(stats([x['back_focus'] for x in back]))}, "
          f"→ next frame after it {fmt(stats([x['back_frame'] for x in back]))} ({len(back)} returns)")
    if painted is None:
        print("\nrender floor: not found beside the project (../shared/bench/render-floor/run)")
    elif raw:
        floor = raw[0] + painted
        print(f"\nfloor of the goal: raw fetch {raw[0]:.1f} ms + the bare web view's paint of the same HTML "
              f"{painted:.1f} ms (to its next frame) = {floor:.1f} ms")
        for name, runs in (("uncached", r["uncached"]), ("cached", r["cached"])):
            s = stats([x["frame"] for x in runs])
            if s:
                print(f"Enter → next frame after the body, {name}: {s[0]:.1f} ms, {s[0] / floor:.2f}x of that floor")
    first = r["first"]
    if first:
        print(f"first open after the start (loads the reader's code; not in the table): {first['dom']:.1f} ms to the DOM, "
              f"{(first['frame'] or 0):.1f} ms to the next frame")
        print(f"the body as shown: {first['check']}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
