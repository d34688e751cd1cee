#!/usr/bin/env python3
"""End to end: invitations answered from the reader, keyboard only, with the real shell and
back end, Dovecot, an SMTP relay (msmtpd behind Dovecot's submission service) and a CalDAV
server (Radicale) on loopback; the user's clock is in Berlin (TZ), the organiser's in New
York. From an empty profile: an Apple Mail inbox signed in from the wizard; two invitations
are in it. The first shows its card with the time in Berlin's words (New York has changed
its clocks, Berlin not yet) and its place; the card's way to the calendar settings turns
invites on and takes the inbox's calendar; Accept puts the event into Radicale and the relay
gets a REPLY for the organiser. The second (after both changes) is declined: the relay gets
the decline and Radicale nothing more. After a restart both cards show their answers. The
card is scanned with axe-core and photographed (CORVELLA_E2E_SHOTS=<folder> keeps them).

It runs itself in private network and mount namespaces: the provider's server names point
at loopback in that namespace's /etc/hosts, and its trust store trusts the test's Dovecot,
as it would the provider's certificate."""
import base64
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, free_port, invoke, new_session, run_e2e, run_logs,  # noqa: E402
                     shell_env, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot  # noqa: E402
from mailbox_e2e import ACTIVE_JS, MISSING_GLYPHS_JS, ROWS_JS, load_axe, tab_until, window_keys  # noqa: E402
from composer_e2e import Relay  # noqa: E402
from signin_e2e import HEADING_JS, enter_private_namespaces, trust_in_this_namespace, untrust  # noqa: E402
from reader_e2e import ANNOUNCED_JS, AXE_READER_JS, RECORD_JS  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "olive@example.test", "olive-app-pass"
ORGANISER = "ann@example.net"
# The servers the Apple Mail provider's preset names, and its ports.
PRESET_HOSTS = ("imap.mail.me.com", "smtp.mail.me.com")
PRESET_PORTS = {"imaps": 993, "submission": 587}
RADICALE = "/usr/bin/radicale"
CALENDAR = "work"
# Summary, UID, start in New York, place, and the minute it was sent (the first is newest).
FIRST = ("Budget review", "budget-2026@example.net", "20260309T090000", "Room 4, second floor", 30)
SECOND = ("Planning day", "planning-2026@example.net", "20260330T090000", "Harbour office", 10)
# The Berlin words of 9:00 in New York on 9 March (New York on summer time, Berlin not) and
# on 30 March (both on summer time): the engine's range marks and narrow blanks as blanks.
FIRST_WHEN = r"^When: Monday, March 9, 2026, 2:00 – 3:00 PM GMT\+1$"
SECOND_WHEN = r"^When: Monday, March 30, 2026, 3:00 – 4:00 PM GMT\+2$"
NEW_YORK_ZONE = ("BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\n"
                 "TZOFFSETTO:-0400\r\nTZNAME:EDT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
                 "END:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\n"
                 "DTSTART:19701101T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n")

CARD_JS = """
const card = document.querySelector('#message-reader .calendar-invites [role=listitem]');
if (!card) return null;
const plain = t => (t || '').replace(/\\s+/g, ' ').trim();
return {lines: [...card.querySelectorAll('.invite-text > p')].map(p => plain(p.textContent)),
        css: card.className, hint: !!card.querySelector('[role=note]'),
        buttons: [...card.querySelectorAll('button')].map(b => plain(b.textContent))};
"""
def invitation(summary, uid, start, place, minute, zone=""):
    """A mail from the organiser holding a REQUEST for one hour in New York's time."""
    end = start[:9] + f"{int(start[9:11]) + 1:02d}" + start[11:]
    ics = (f"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organiser//EN\r\nMETHOD:REQUEST\r\n{zone}"
           f"BEGIN:VEVENT\r\nUID:{uid}\r\nDTSTAMP:20260201T120000Z\r\nDTSTART;TZID=America/New_York:{start}\r\n"
           f"DTEND;TZID=America/New_York:{end}\r\nSUMMARY:{summary}\r\nLOCATION:{place.replace(',', chr(92) + ',')}\r\n"
           f"ORGANIZER;CN=Ann:mailto:{ORGANISER}\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:{USER}\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n")
    return (f"From: Ann <{ORGANISER}>\r\nTo: {USER}\r\nSubject: Invitation: {summary}\r\n"
            f"Date: Mon, 02 Feb 2026 12:{minute:02d}:00 +0000\r\nMessage-ID: <{uid}>\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/alternative; boundary="inv"\r\n\r\n'
            f"--inv\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYou are invited to {summary}.\r\n"
            f"--inv\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            f"{base64.encodebytes(ics.encode()).decode()}--inv--\r\n")


class Radicale:
    """Radicale on loopback with one user and one calendar; stop() ends it."""

    def __init__(self, procs, root):
        self.root = os.path.join(root, "radicale")
        os.makedirs(os.path.join(self.root, "collections"))
        with open(os.path.join(self.root, "users"), "w") as f:
            f.write(f"{USER}:{PASSWORD}\n")
        self.port = free_port()
        self.log = open(os.path.join(self.root, "radicale.log"), "wb")
        procs.start([RADICALE, "--config", "", "--server-hosts", f"127.0.0.1:{self.port}",
                     "--storage-filesystem-folder", os.path.join(self.root, "collections"), "--auth-type", "htpasswd",
                     "--auth-htpasswd-filename", os.path.join(self.root, "users"), "--auth-htpasswd-encryption", "plain",
                     "--rights-type", "owner_only", "--logging-level", "warning"],
                    stdout=self.log, stderr=subprocess.STDOUT)
        body = ('<?xml version="1.0" encoding="utf-8"?><c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
                "<d:set><d:prop><d:displayname>Work</d:displayname></d:prop></d:set></c:mkcalendar>")
        self.made = wait_for(lambda: self._request("MKCALENDAR", f"/{USER}/{CALENDAR}/", body) == 201, 15)

    def _request(self, method, path, body):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            conn.request(method, path, body, {"Authorization": f"Basic {auth}", "Content-Type": "application/xml"})
            return conn.getresponse().status
        except OSError:
            return None

    def base(self):
        return f"http://127.0.0.1:{self.port}/"

    def events(self):
        """The calendar's events, as the texts Radicale keeps."""
        folder = os.path.join(self.root, "collections", "collection-root", USER, CALENDAR)
        try:
            names = sorted(n for n in os.listdir(folder) if n.endswith(".ics"))
        except FileNotFoundError:
            return []
        out = []
        for name in names:
            with open(os.path.join(folder, name)) as f:
                out.append(f.read())
        return out


def replies(relay):
    """The invitation replies the relay took: (envelope recipients, the part's method, its text)."""
    out = []
    for parsed, rcpt in relay.messages():
        for part in parsed.walk():
            if part.get_content_type() == "text/calendar":
                out.append((rcpt, part.get_param("method"), part.get_payload(decode=True).decode()))
    return out


def private_hosts(root):
    """The provider's names at loopback, in this mount namespace's /etc/hosts only."""
    path = os.path.join(root, "hosts")
    with open("/etc/hosts") as f:
        system = f.read()
    with open(path, "w") as f:
        f.write(system + "\n127.0.0.1 " + " ".join(PRESET_HOSTS) + "\n")
    os.chmod(path, 0o644)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or os.path.join(root, "shots")
    os.makedirs(shots, exist_ok=True)
    dovecot = None
    hosts = trusted = False
    started = time.monotonic()
    try:
        private_hosts(root)
        hosts = True
        relay = Relay(procs, root)
        dovecot = Dovecot(USER, PASSWORD, [invitation(*SECOND, zone=NEW_YORK_ZONE), invitation(*FIRST)],
                          relay_port=relay.port, host_names=PRESET_HOSTS, ports=PRESET_PORTS)
        trust_in_this_namespace(root, os.path.join(dovecot.root, "cert.pem"))
        trusted = True
        dav = Radicale(procs, root)
        if not results.check("Radicale holds the user's calendar", bool(dav.made), tail(os.path.join(dav.root, "radicale.log"))):
            return

        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        env.update(TZ="Europe/Berlin", CORVELLA_CALDAV_BASE_APPLE_MAIL=dav.base(), CORVELLA_CALENDAR_LOOPBACK_TEST_SERVERS="1")
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "login-main-action", 40)
        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return

        def active(key="id"):
            return (wd.execute(ACTIVE_JS) or {}).get(key)

        # ---- The wizard: Sign Up, Apple Mail, the address and its app password.
        keys.press("Return")
        # Each key once the page has taken the last: on a loaded machine focus reaches the
        # first card a while after the step's heading shows.
        wait_for(lambda: wd.execute(HEADING_JS) == "Choose your provider" and active("label") == "Sign in with Gmail", 20)
        keys.press("Right", "Right")
        wait_for(lambda: active("label") == "Sign in with Apple Mail", 10)
        keys.press("Return")
        if not results.check("the Apple Mail sign-in opens, focus on the address", bool(wait_for(
                lambda: wd.execute(HEADING_JS) == "Login with Apple Mail" and active() == "userEmail", 20)),
                repr((wd.execute(HEADING_JS), wd.execute(ACTIVE_JS)))):
            return
        keys.type(USER)
        tab_until(wd, keys, lambda a: a["id"] == "userPassword", limit=6)
        keys.type(PASSWORD)
        keys.press("Return")
        rows = wait_for(lambda: (lambda r: r if len(r or []) == 2 else None)(wd.execute(ROWS_JS)), 60) or []
        results.check("the Apple Mail inbox opens with both invitations",
                      [r["subject"] for r in rows] == [f"Invitation: {FIRST[0]}", f"Invitation: {SECOND[0]}"],
                      repr(rows) + "\n" + tail(log_path, 15))
        axe_loaded = load_axe(wd)

        def open_row(index):
            wd.execute(RECORD_JS)
            row = tab_until(wd, keys, lambda a: a["role"] == "option")
            for _ in range(index - int((row or {}).get("index") or 0)):
                keys.press("Down")
            keys.press("Return")
            return wait_for(lambda: (wd.execute(CARD_JS) or {}).get("lines") and wd.execute(CARD_JS), 20) or {}

        def look(name):
            time.sleep(0.4)
            if axe_loaded:
                report = wd.execute_async(AXE_READER_JS)
                results.check(f"axe-core finds no violation in the reader with its invitation card ({name})", report == [],
                              json.dumps(report, indent=1)[:3000])
            glyphs = wd.execute(MISSING_GLYPHS_JS) or {}
            results.check(f"every character on screen has a glyph ({name})", glyphs.get("missing") == [], repr(glyphs))
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)

        def says(name, pattern, lines):
            results.check(name, any(re.search(pattern, line) for line in lines), repr(lines))

        # ---- The first invitation: its card, then the way to the calendar from it.
        card = open_row(0)
        lines = card.get("lines") or []
        results.check("the card shows the invitation's title first", lines[:1] == [FIRST[0]], repr(card))
        says("the card says when, in Berlin's time across New York's clock change", FIRST_WHEN, lines)
        says("the card says where", rf"^Where: {re.escape(FIRST[3])}$", lines)
        results.check("without a calendar the card says how to set one up", card.get("hint") is True, repr(card))
        look("invitation card")

        setup = tab_until(wd, keys, lambda a: a["text"] == "Connect a calendar to your mailbox" and a["role"] != "switch")
        keys.press("Return")
        switch = tab_until(wd, keys, lambda a: a["role"] == "switch", limit=10)
        keys.press("space")
        apple = tab_until(wd, keys, lambda a: (a["label"] or a["text"]).startswith("Apple Calendar"), limit=10)
        keys.press("Return")
        ready = wait_for(lambda: (wd.execute(CARD_JS) or {}).get("hint") is False, 30)
        results.check("from the card: invites turned on, the Apple inbox's calendar taken, the card ready",
                      setup is not None and switch is not None and apple is not None and bool(ready),
                      repr((wd.execute(CARD_JS), wd.execute(ACTIVE_JS))) + "\n" + tail(log_path, 15))

        accept = tab_until(wd, keys, lambda a: a["text"] == "Accept & add to calendar", back=True, limit=20)
        keys.press("Return")
        answered = wait_for(lambda: "is-accepted" in (wd.execute(CARD_JS) or {}).get("css", ""), 40)
        card = wd.execute(CARD_JS) or {}
        results.check("Accept answers the card: Accepted, added and sent",
                      accept is not None and bool(answered) and "Accepted" in card.get("lines", [])
                      and "Added to your calendar and RSVP acceptance sent to the organizer." in card.get("lines", []),
                      repr(card) + "\n" + tail(log_path, 15))
        results.check("and it is told", wait_for(lambda: "Event added to your calendar and acceptance sent to the organizer."
                                                  in wd.execute(ANNOUNCED_JS), 10), repr(wd.execute(ANNOUNCED_JS)))
        events = wait_for(lambda: dav.events() or None, 10) or []
        results.check("Radicale holds the event, zoned as the organiser wrote it",
                      len(events) == 1 and f"UID:{FIRST[1]}" in events[0]
                      and f"DTSTART;TZID=America/New_York:{FIRST[2]}" in events[0], repr(events))
        sent = wait_for(lambda: replies(relay) or None, 20) or []
        rcpt, kind, text = sent[0] if sent else ([], "", "")
        results.check("the relay takes one mail for the organiser with a method=REPLY part accepting the event's UID",
                      len(sent) == 1 and rcpt == [ORGANISER] and kind == "REPLY" and "METHOD:REPLY" in text
                      and "PARTSTAT=ACCEPTED" in text and f"UID:{FIRST[1]}" in text, repr(sent))
        look("invitation accepted")

        # ---- The second invitation: declined, nothing added.
        keys.press("Escape")
        wait_for(lambda: active("role") == "option", 10)
        card = open_row(1)
        says("the second card says when, in Berlin's summer time", SECOND_WHEN, card.get("lines") or [])
        decline = tab_until(wd, keys, lambda a: a["text"] == "Not attending")
        keys.press("Return")
        answered = wait_for(lambda: "is-declined" in (wd.execute(CARD_JS) or {}).get("css", ""), 40)
        card = wd.execute(CARD_JS) or {}
        results.check("Not attending answers the card: Declined, nothing added",
                      decline is not None and bool(answered) and "Declined" in card.get("lines", [])
                      and "RSVP decline sent to the organizer. This event was not added to your calendar." in card.get("lines", []),
                      repr(card))
        sent = wait_for(lambda: (lambda r: r if len(r) == 2 else None)(replies(relay)), 20) or replies(relay)
        rcpt, kind, text = sent[-1] if len(sent) == 2 else ([], "", "")
        results.check("the relay takes the decline for the organiser",
                      rcpt == [ORGANISER] and kind == "REPLY" and "PARTSTAT=DECLINED" in text
                      and f"UID:{SECOND[1]}" in text, repr(sent))
        results.check("the calendar holds only the accepted event",
                      [f"UID:{FIRST[1]}" in e for e in dav.events()] == [True], repr(dav.events()))
        look("invitation declined")

        # ---- After a restart each card shows its answer.
        wd.s("DELETE", "", timeout=30)
        wd.session = None
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        wait_for(lambda: len(wd.execute(ROWS_JS) or []) == 2, 60)
        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return
        for index, label, message in ((0, "Accepted", "Added to your calendar and RSVP acceptance sent to the organizer."),
                                      (1, "Declined", "RSVP decline sent to the organizer. This event was not added to your calendar.")):
            card = open_row(index)
            results.check(f"after a restart the card shows its answer: {label}",
                          label in (card.get("lines") or []) and message in (card.get("lines") or []), repr(card))
            keys.press("Escape")
            wait_for(lambda: active("role") == "option", 10)
        print(f"the walk took {time.monotonic() - started:.1f} s", flush=True)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if dovecot:
            dovecot.stop()
        if trusted:
            untrust()
        if hosts:
            subprocess.run(["umount", "/etc/hosts"], capture_output=True)
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def main():
    missing = [p for p in ("/usr/sbin/dovecot", RADICALE, "/usr/bin/msmtpd") if not os.path.exists(p)]
    if missing or shutil.which("xdotool") is None:
        print(f"skipped: not installed: {', '.join(missing) or 'xdotool'}", flush=True)
        return 77
    enter_private_namespaces()

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-calendar-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
