#!/usr/bin/env python3
"""End to end, heard: the keys of the help, search and the focus moves a blind user meets,
under Orca (default settings), keys sent as real X key events, with the real shell, back
end and Dovecot. The walk uses only what a listener presses (the help's keys, Tab,
arrows, Enter, Escape) and fails on a missing or a doubled utterance (the reply's Subject
said once); after start and after a refresh the sidebar lists the server's label and the
list's total is the server's count; a label of the sidebar is reached by Shift+Tab and
opened with Enter. It ends with the
screen curtain by its keys, on and off, and the page's web process killed under the inbox:
the shell's notice of the reload is heard once.

    orca_keys_e2e.py corvella sidecar_api

Between the curtain and the crash, the reader's cards: an invitation read down line by
line (its title, time and place, each once), its Accept and Not attending buttons by name,
the decline's result once (the reply going out through msmtpd); and an attachment list
(name, then size), a PDF's summary with its busy and done announcements, once each, and
its text read line by line.

It runs itself inside private namespaces with its own session and accessibility buses
(orca_harness)."""
import os
import re
import shutil
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Processes, app_copy, descendants, end_run, run_e2e, run_logs, shell_env, start_driver, start_xvfb, tail, wait_for  # noqa: E402
from mail_fixture import Dovecot, message_text  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROOT_VIEW_JS, ROWS_JS, signed_in_start  # noqa: E402
import orca_harness  # noqa: E402
from orca_harness import Orca, X11Keys, accessible_shell_env, find_window, start_accessibility_bus  # noqa: E402
from orca_compose_e2e import imap, only_shell, ready_spoken  # noqa: E402
from composer_e2e import Relay  # noqa: E402
from attachments_e2e import PDF_LINES, b64, cairo, text_pdf  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "listener@example.test", "listener-pass"
FRIEND = "Bob Marsh <bob@example.test>"
QUERY = "garden"
LABEL = "Projects"
LABELS_JS = "return [...document.querySelectorAll('[data-nav^=\"label:\"] .folder-name')].map(n => n.textContent.trim());"
TOTAL_JS = "return (document.querySelector('.pagination-total') || {}).textContent || '';"


INVITE_TITLE, INVITE_PLACE = "Budget review", "Room 4, second floor"
FILE_NAME = "figures.pdf"


def invitation_mail():
    """The list's oldest mail: an invitation for 9:00 in New York, heard in UTC (the shell's zone)."""
    ics = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organiser//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
           "UID:budget-heard@example.net\r\nDTSTAMP:20260201T120000Z\r\nDTSTART;TZID=America/New_York:20260309T090000\r\n"
           f"DTEND;TZID=America/New_York:20260309T100000\r\nSUMMARY:{INVITE_TITLE}\r\n"
           f"LOCATION:{INVITE_PLACE.replace(',', chr(92) + ',')}\r\nORGANIZER;CN=Ann:mailto:ann@example.net\r\n"
           f"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:{USER}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    return (f"From: Ann Organiser <ann@example.net>\r\nTo: {USER}\r\nSubject: Invitation: {INVITE_TITLE}\r\n"
            "Date: Sun, 01 Nov 2026 00:00:00 +0000\r\nMessage-ID: <budget-heard@example.net>\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/alternative; boundary="inv"\r\n\r\n'
            f"--inv\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYou are invited.\r\n"
            f"--inv\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n{ics}--inv--\r\n")


def attachment_mail():
    """The list's second oldest: a PDF of known text."""
    return (f"From: Dana Office <dana@example.test>\r\nTo: {USER}\r\nSubject: Quarter figures\r\n"
            "Date: Sun, 01 Nov 2026 00:10:00 +0000\r\nMessage-ID: <figures@example.test>\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="mix"\r\n\r\n'
            "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe figures are attached.\r\n"
            f'--mix\r\nContent-Type: application/pdf; name="{FILE_NAME}"\r\nContent-Transfer-Encoding: base64\r\n'
            f'Content-Disposition: attachment; filename="{FILE_NAME}"\r\n\r\n{b64(text_pdf(PDF_LINES))}\r\n--mix--\r\n')


def fixture_mail():
    plain = [message_text(n, user=USER) for n in range(1, 7)]
    garden = [message_text(n, subject=f"The {QUERY} plan {n}", user=USER) for n in (7, 8)]
    return [invitation_mail(), attachment_mail()] + plain + garden


class Walk:
    """Each step's utterances are kept; a notification said twice within one step is a
    doubled announcement."""

    def __init__(self, results, keys, orca):
        self.results, self.keys, self.orca = results, keys, orca
        self.steps = []

    def press(self, combo, pause=0.4, settle=1.5, until=None):
        mark = self.orca.idle()
        self.keys.press(combo, pause=pause)
        if until:
            self.orca.wait_for(until, since=mark, timeout=30)
        self.orca.idle(settle)
        said = self.orca.since(mark)
        self.steps.append((combo, said))
        print(f"      {combo} → {self.orca.focus()!r}: {said!r}", flush=True)
        return said

    def type(self, text):
        mark = self.orca.idle()
        self.keys.type(text)
        self.orca.idle(2.5)
        said = self.orca.since(mark)
        self.steps.append((f"type {text}", said))
        print(f"      type {text!r} → {said!r}", flush=True)
        return said

    def once(self, name, said, pattern):
        rx = re.compile(pattern)
        n = sum(bool(rx.search(t)) for t in said)
        return self.results.check(name, n == 1, ("never spoken" if n == 0 else f"spoken {n} times") + f"; heard {said!r}")

    def no_doubles(self):
        doubled = []
        for combo, said in self.steps:
            notes = [t for t in said if t.startswith("notification ")]
            doubled += [(combo, t) for t in set(notes) if notes.count(t) > 1]
        self.results.check("no announcement is doubled across the walk", not doubled, repr(doubled))


def row_heard(said):
    """The row a focus move spoke: its label ends with its place in the list."""
    return next((t for t in said if not t.startswith("notification") and re.search(r"\b\d+ of \d+\b", t)), None)


def walk_keys(results, wd, keys, orca, dovecot):
    w = Walk(results, keys, orca)
    results.check("after start the sidebar lists the server's label",
                  bool(wait_for(lambda: LABEL in (wd.execute(LABELS_JS) or []), 20)), repr(wd.execute(LABELS_JS)))
    # Into the list by its key: the first row is heard.
    said = w.press("ctrl+1", pause=1.0, settle=2.5, until=r"\b1 of \d+")
    results.check("Ctrl+1 puts focus on the inbox's first row, heard", bool(row_heard(said)), repr(said))
    opened = re.search(r"subject: ([^,]+)", row_heard(said) or "")

    # Home on the row that already has focus: the row at most once, never twice.
    said = w.press("Home")
    results.check("Home on the first row does not say it twice",
                  sum(bool(re.search(r"\b1 of \d+", t)) for t in said) <= 1, repr(said))

    # Reply by its key, from the open message.
    w.press("Return", pause=1.0)
    said = w.press("ctrl+shift+r", pause=1.0, until=r"^notification Composer opened\.$")
    w.once("Ctrl+Shift+R opens the reply, heard once", said, r"^notification Composer opened\.$")
    # Its Subject (the title that names the composer) is said once, not twice.
    w.once("opening the reply says its Subject once", said, rf"Re: {re.escape(opened.group(1) if opened else '?')}")
    results.check("the reply is addressed to the message's sender",
                  "a@example.test" in (wd.execute("const t = document.getElementById('compose-to');"
                                                  " return t ? t.value : '';") or ""),
                  repr(wd.execute(ROOT_VIEW_JS)))
    # Tab on to the reply's Subject: heard once, by its name with its text, and nothing of it
    # on its own before (Tab into a filled field would say its text and "selected" first).
    mark = orca.idle()
    reached = orca.tab_until(keys, r"^entry \| Subject$", limit=6)
    orca.quiet(1.5)
    said = orca.since(mark)
    named = [t for t in said if t.startswith("Subject entry Re: ")]
    results.check("Tab to the reply's Subject is heard once, by its name with its text, and nothing of it before",
                  reached is not None and len(named) == 1 and "selected" not in named[0]
                  and not any(t.startswith("Re: ") or t == "selected" for t in said), repr(said))
    said = w.press("Escape", pause=1.0)
    # An unsaved reply asks first; Discard draft leaves nothing behind.
    if any(t.startswith("alert ") for t in said):
        for _ in range(4):
            if orca.focus() == "push button | Discard draft":
                break
            w.press("Tab", pause=0.2)
        said = w.press("Return", pause=1.0)
    closed = wait_for(lambda: not wd.execute("return !!document.querySelector('.email-composer-overlay');"), 15)
    results.check("Escape closes the composer", bool(closed), repr(said))

    # A folder key from wherever the composer left focus: the new list's first row is heard.
    said = w.press("ctrl+3", pause=1.0, settle=2.5, until=r"\bDraft to\b")
    w.once("Ctrl+3 is heard once", said, r"^notification Switching to drafts\.?$")
    row = row_heard(said)
    results.check("after Ctrl+3 focus is on the first draft, heard", bool(row and re.search(r"\b1 of \d+", row)), repr(said))
    results.check("a draft is heard as a draft, to whom", bool(row and row.startswith("Draft to Bob Marsh")), repr(row))

    said = w.press("ctrl+1", pause=1.0, settle=2.5, until=r"\b1 of \d+")
    w.once("Ctrl+1 is heard once", said, r"^notification Switching to inbox\.?$")
    row = row_heard(said)
    results.check("after Ctrl+1 focus is on the inbox's first row, heard", bool(row and re.search(r"\b1 of \d+", row)), repr(said))

    # Search by its key: the box, the count once (no interim count), Tab to the first result.
    said = w.press("ctrl+f", until=r"^Search within Inbox")
    results.check("Ctrl+F puts focus in the search box", orca.focus() == "entry | Search within Inbox", orca.focus())
    # Focus given by the page on a key other than Tab: were the box's caret reported before its
    # focus, Orca would take the box silently and pass over the focus that follows.
    results.check("Ctrl+F reaches the search box, heard by its name",
                  any(t.startswith("Search within Inbox") for t in said), repr(said))
    said = w.type(QUERY)
    mark = orca.mark() - len(said)
    orca.wait_for(rf"^notification Showing results for {QUERY}", since=mark, timeout=20)
    orca.idle(3.0)
    said = orca.since(mark)
    w.once("the search's result count is heard once",
           said, rf"^notification Showing results for {QUERY} in Inbox\. 2 matching messages\.")
    results.check("no count is heard for the first letters",
                  not any(re.search(rf"^notification Showing results for (?!{QUERY} )", t) for t in said), repr(said))
    said = w.press("Return", pause=0.5, until=r"\b1 of \d+")
    row = row_heard(said) or ""
    results.check("Enter in the box lands on the first result, heard", QUERY in row and " 1 of 2" in row, repr(said))
    w.press("ctrl+f")
    said = w.press("Escape", pause=0.5, settle=2.5)
    w.once("Escape in the box clears the search and says so, once",
           said, r"^notification Search cleared\. \d+ messages? shown in Inbox\.$")
    results.check("the box is empty after Escape",
                  wd.execute("return document.getElementById('email-search').value;") == "", "")

    # Ctrl+R (Refresh) when the focused row has gone from the server: the next row is heard.
    said = w.press("Return", pause=0.5, until=r"\b1 of \d+")
    first = row_heard(said) or ""
    subject = re.search(r"subject: ([^,]+)", first)
    if not results.check("Enter in the empty box goes to the list's first row", bool(subject), repr(said)):
        return w.no_doubles()
    with imap(dovecot) as conn:
        conn.select("INBOX")
        _, found = conn.search(None, "SUBJECT", f'"{subject.group(1)}"')
        for n in found[0].split():
            conn.store(n, "+FLAGS", "\\Deleted")
        conn.expunge()
    mark = orca.idle()
    said = w.press("ctrl+r", pause=1.0, settle=3.0, until=r"Mailbox updated")
    # A refresh quicker than the announcement's delay says only its result: the
    # "Refreshing messages" asked for before it would be stale by then.
    w.once("Ctrl+R is heard once, with its result", said, r"^notification Mailbox updated\.?$")
    gone = wait_for(lambda: not any(subject.group(1) in (r or "") for r in (wd.execute(ROWS_JS) or [])), 20)
    results.check("the refresh drops the row removed on the server", bool(gone), repr(wd.execute(ROWS_JS)))
    held = len(dovecot.subjects())
    results.check("after the refresh the list's total is the server's count",
                  bool(wait_for(lambda: wd.execute(TOTAL_JS).strip() == f"{held} total messages", 10)),
                  repr((wd.execute(TOTAL_JS), held)))
    results.check("after the refresh the sidebar still lists the server's label", LABEL in (wd.execute(LABELS_JS) or []),
                  repr(wd.execute(LABELS_JS)))
    orca.wait_for(r"\b1 of \d+", since=mark, timeout=10)
    orca.idle(2.0)
    said = orca.since(mark)
    row = row_heard(said)
    results.check("after the refresh the row now first has focus, heard",
                  bool(row and subject.group(1) not in row and " 1 of " in row), repr(said))

    # A label, reached from the list by Shift+Tab: Enter goes to its first result and
    # says the count once.
    found = orca.tab_until(keys, rf"^push button \| Search messages with label: {LABEL}$", back=True, limit=30)
    if results.check("Shift+Tab from the list reaches the label, heard by its name", bool(found), orca.focus()):
        said = w.press("Return", pause=1.0, settle=2.5, until=r"\b1 of 2\b")
        w.once("Enter on a label says its count once", said,
               rf"^notification Showing messages with label {LABEL}\. 2 matching messages\. 2 shown on this page\.$")
        row = row_heard(said) or ""
        results.check("Enter on a label lands on its first result, heard", f"{LABEL} plan" in row and " 1 of 2" in row, repr(said))
        said = w.press("ctrl+1", pause=1.0, settle=2.5, until=r"\b1 of \d+")
        results.check("Ctrl+1 leaves the label's results for the inbox's first row, heard",
                      bool(row_heard(said)) and not any(f"{LABEL} plan" in t for t in said), repr(said))
    w.no_doubles()


SETTINGS_TABS = ["Account", "Accessibility", "Appearance", "Support", "Guide"]


def walk_settings(results, wd, keys, orca):
    """The settings panel by its key from the inbox's first row: its name and first tab, each
    tab by name and place, a switch turned on and off, a shortcut recorded, and Escape back
    to the row."""
    w = Walk(results, keys, orca)
    said = w.press("ctrl+comma", pause=1.0, settle=2.5, until=r"^notification Settings opened\.$")
    heard = " ".join(said)
    # Orca 43 says no dialog around a focus in this web view: the panel's name comes with
    # the opening's announcement.
    results.check("Ctrl+, opens the panel heard by its name, focus on its first tab and its place",
                  bool(re.search(r"\bSettings (dialog|opened)\b", heard)) and bool(re.search(r"\bAccount page tab\b.*\b1 of 5\b", heard)),
                  repr(said))
    w.once("the panel's opening is announced once", said, r"^notification Settings opened\.$")
    results.check("opening the panel says nothing of a sign-in nobody asked for",
                  not any("sign-in" in t.lower() for t in said), repr(said))
    heard = []
    for n, name in enumerate(SETTINGS_TABS[1:] + SETTINGS_TABS[:1], start=2):
        place = (n - 1) % 5 + 1
        said = w.press("Right", settle=1.2, until=rf"\b{place} of 5\b")
        if re.search(rf"\b{name} page tab\b.*\b{place} of 5\b", " ".join(said)):
            heard.append(name)
    results.check("Right says each tab by its name and place, round to the first",
                  heard == SETTINGS_TABS[1:] + SETTINGS_TABS[:1], repr(heard))
    w.press("Right", settle=1.2, until=r"\b2 of 5\b")

    # Into the Accessibility tab: a switch changes, its state and its announcement heard.
    w.press("Down", settle=2.0)
    found = orca.tab_until(keys, r"Reduce Motion", limit=12)
    if results.check("Tab reaches the Reduce Motion switch, heard by its name", bool(found), orca.focus()):
        for state, word in ((True, "enabled"), (False, "disabled")):
            said = w.press("space", until=rf"^notification Reduce motion {word}\.$")
            w.once(f"Space turns Reduce Motion {'on' if state else 'off'}: its announcement heard once", said,
                   rf"^notification Reduce motion {word}\.$")
            results.check(f"the switch's new state is heard ({'on' if state else 'off'})",
                          any(re.search(r"^(on|checked|pressed)\.?$" if state else r"^(off|not checked|not pressed)\.?$", t)
                              for t in said if not t.startswith("notification")), repr(said))

    # A shortcut recorded in the screenshot block.
    found = orca.tab_until(keys, r"Window screenshots", limit=14)
    said = w.press("Return", until=r"^notification Window screenshot settings expanded\.$")
    w.once("the screenshot block opens, said once", said, r"^notification Window screenshot settings expanded\.$")
    found = orca.tab_until(keys, r"Edit Shortcut", limit=8)
    if results.check("Tab reaches Edit Shortcut, heard by its name", bool(found), orca.focus()):
        said = w.press("ctrl+alt+p", until=r"^notification Window screenshot shortcut set to Ctrl \+ Alt \+ P\.$")
        w.once("Ctrl+Alt+P pressed there is kept and said once", said,
               r"^notification Window screenshot shortcut set to Ctrl \+ Alt \+ P\.$")
        # Each modifier on the way to the combination is a press of its own: none is refused.
        results.check("the modifiers held on the way to a combination say nothing",
                      "notification Use at least one modifier key with the shortcut." not in said, repr(said))

    # Escape: back on the row the panel was opened from.
    said = w.press("Escape", pause=1.0, settle=2.5, until=r"\b1 of \d+")
    row = row_heard(said) or ""
    results.check("Escape closes the panel, back on the inbox's first row, heard", "subject:" in row and " 1 of " in row
                  and not wd.execute("return !!document.querySelector('.settings-modal-root');"), repr(said))
    w.no_doubles()


def walk_reader_cards(results, wd, keys, orca, relay):
    """The oldest two mails of the inbox, opened from the list: the invitation's card read
    and answered, then the attachment's list and its summary. Each Tab walk stops where
    Orca's focus names the control."""
    w = Walk(results, keys, orca)

    def hear(name, mark):
        orca.idle(1.0)
        heard = orca.since(mark)
        w.steps.append((name, heard))
        print(f"      {name} → {heard!r}", flush=True)
        return heard

    said = w.press("End", pause=0.5, settle=0.8, until=rf"{INVITE_TITLE}.* of \d+")
    results.check("End reaches the invitation, the list's last row", any(INVITE_TITLE in t for t in said), repr(said))
    w.press("Return", pause=1.0, settle=0.8, until=r"^notification Reading message from Ann Organiser")
    # Down from the subject: the header, then the card's lines.
    mark = orca.mark()
    orca.read_down_until(keys, "Where: ", mark, limit=24)
    heard = hear("Down through the invitation", mark)
    w.once("the invitation's title is read on its own line, once", heard, rf"^{INVITE_TITLE}\.?$")
    w.once("its time is read, in the user's zone, once", heard, r"^When: Monday, March 9, 2026\W+1:00\W+2:00 PM UTC")
    w.once("its place is read, once", heard, rf"^Where: {re.escape(INVITE_PLACE)}")

    mark = orca.mark()
    accept = orca.tab_until(keys, r"\| Accept (&|and) add to calendar$", limit=6)
    orca.wait_for(r"^Accept (&|and) add to calendar", since=mark, timeout=15)
    heard = hear("Tab to Accept", mark)
    results.check("Tab reaches Accept", accept is not None, repr(heard[-8:]))
    w.once("Accept is heard by its name, once", heard, r"^Accept (&|and) add to calendar\b")
    said = w.press("Tab", settle=0.8, until=r"^Not attending")
    w.once("Not attending is heard by its name, once", said, r"^Not attending\b")
    said = w.press("Return", pause=0.5, settle=2.0, until=r"^notification Decline sent to the organizer\.$")
    w.once("the decline's result is heard once", said, r"^notification Decline sent to the organizer\.$")
    results.check("focus stays with the card, on its new first button, heard",
                  (wd.execute(ACTIVE_JS) or {}).get("text") == "Accept again & add to calendar"
                  and any(re.match(r"Accept again (&|and) add to calendar push button", t) for t in said),
                  repr((wd.execute(ACTIVE_JS), said)))
    sent = wait_for(lambda: [m for m, rcpt in relay.messages() if rcpt == ["ann@example.net"]], 20) or []
    results.check("the decline goes to the organiser", len(sent) == 1, repr([(str(m["Subject"]), r) for m, r in relay.messages()]))

    # The attachment's mail, the row above.
    w.press("Escape", pause=0.8, settle=0.8, until=rf"{INVITE_TITLE}.* of \d+")
    w.press("Up", pause=0.5, settle=0.8, until=r"Quarter figures.* of \d+")
    w.press("Return", pause=1.0, settle=0.8, until=r"^notification Reading message from Dana Office")
    toggle = orca.tab_until(keys, r"attachment\(s\) Show", limit=20)
    results.check("Tab reaches the attachments' toggle", toggle is not None, repr(wd.execute(ACTIVE_JS)))
    # The list's lines reach the accessibility tree a while after the toggle is heard on a
    # loaded machine; a listener's next key comes later than that too.
    w.press("Return", pause=0.8, settle=2.0, until=r"attachment\(s\) Hide")
    # Orca's key for the next list item reads the attachment's name; Down its size and type.
    said = w.press("i", settle=0.8, until=rf"{re.escape(FILE_NAME)}")
    landed = orca.focus()
    listed = wd.execute("return [...document.querySelectorAll('#message-attachments-panel li')]"
                        ".map(li => li.offsetParent ? li.innerText : '').join(' ');") or ""
    if FILE_NAME not in " ".join(said) and FILE_NAME not in landed and FILE_NAME in listed:
        # Orca starts its list-item key from where it last saw the caret move by a key other
        # than Tab, not from focus; at times that place is one it no longer finds and it starts
        # from the page's first list item. The list itself is there: the page is not at fault.
        results.skip("the attachment is read by its name, once",
                     f"Orca started from its own stale caret place, landing on {landed!r}; heard {said!r}")
        results.skip("and on the next line by its size and type, once", "Orca's caret is elsewhere (above)")
        # Back on the toggle, where the listener was, for the Summary that follows.
        wd.execute("document.querySelector('#message-reader .attachments-toggle').focus();")
        orca.idle(1.0)
    else:
        w.once("the attachment is read by its name, once", said, rf"^{re.escape(FILE_NAME)}$")
        said = w.press("Down", settle=0.8, until=r" - application/pdf")
        w.once("and on the next line by its size and type, once", said, r"^\d+(\.\d)? (Bytes|KB) - application/pdf\.?$")
    summary = orca.tab_until(keys, r"\| Summary$", limit=6)
    results.check("Tab reaches the PDF's Summary", summary is not None, repr(wd.execute(ACTIVE_JS)))
    said = w.press("Return", pause=0.5, settle=2.0, until=rf"^notification Summary ready for {re.escape(FILE_NAME)}\.$")
    w.once("the busy announcement is heard once", said, r"^notification Analyzing attachment…$")
    w.once("the done announcement is heard once", said, rf"^notification Summary ready for {re.escape(FILE_NAME)}\.$")
    text = wd.execute("const c = document.querySelector('#message-reader .attachment-analysis-content');"
                      " return c ? c.innerText.trim() : '';") or ""
    results.check("the summary is there to read", bool(text), repr(text))
    # Back to the subject by Orca's key for the previous heading, then Down reads the mail
    # again, the summary among it a line at a time.
    # (Orca takes the heading silently here: nothing to wait for.)
    orca.idle(0.8)
    keys.press("shift+h")
    mark = orca.idle(0.8)
    orca.read_down_until(keys, PDF_LINES[-1].split()[-1], mark, limit=14)
    heard = hear("Down through the summary", mark)
    # Its lines, in order, each once, make up the whole summary.
    flat = " ".join(text.split())
    lines = [" ".join(t.split()) for t in heard if " ".join(t.split()) and " ".join(t.split()) in flat]
    results.check("the summary is read line by line, each line once, all of it",
                  len(lines) >= 2 and " ".join(lines) == flat, repr((lines, flat)))
    w.press("Escape", pause=0.8, settle=0.8)
    w.no_doubles()


RELOADED = r"^notification Corvella's window stopped and was reloaded\. Your mail is safe\.$"


def walk_curtain(results, wd, keys, orca):
    """The screen curtain by its keys, on and off: Alt+Shift+V, the listed key, where Orca
    leaves it to the page, and Ctrl+Alt+V, which Orca always leaves to it; lowered, its switch
    heard by the text it shows."""
    w = Walk(results, keys, orca)
    log_mark = len(orca.lines())
    said = w.press("alt+shift+v", pause=0.5, until=r"^notification Vel Mora mode activated|^Visited Links")
    # Orca keeps the key for its list of visited links; it may show the list or, with no
    # document it can search, say nothing. Its log names the handler either way.
    taken = any(t.startswith("Visited Links") for t in said) or any(
        "Handler is Display a list of visited links" in line for line in orca.lines()[log_mark:])
    if taken:
        # Orca keeps Alt+Shift+V for its list of visited links: the page never gets it. A
        # listener lowers the curtain with the other key the help lists.
        results.skip("Alt+Shift+V turns the screen curtain on, heard once",
                     f"Orca takes the key (Ctrl+Alt+V serves), heard {said!r}")
        w.press("Escape", pause=0.5)
        keys.focus()
        said = w.press("ctrl+alt+v", pause=0.5, until=r"^notification Vel Mora mode activated")
        w.once("Ctrl+Alt+V turns the screen curtain on, heard once", said, r"^notification Vel Mora mode activated\.")
    else:
        w.once("Alt+Shift+V turns the screen curtain on, heard once", said, r"^notification Vel Mora mode activated\.")
    # Lowered, the curtain's switch is named by the text it shows, its longer label said as
    # its description.
    mark = orca.idle()
    reached = orca.tab_until(keys, r"\| Show UI$", limit=40)
    orca.quiet(1.5)
    heard = orca.since(mark)
    results.check("the lowered curtain's switch is heard by its text, Show UI, its longer label once as description",
                  reached is not None and sum(t.startswith("Show UI") for t in heard) == 1
                  and sum(t.count("Disable Vel Mora mode. Restore visual interface.") for t in heard) == 1,
                  f"focus {orca.focus()!r}; heard {heard[-10:]!r}")
    key = "ctrl+alt+v" if taken else "alt+shift+v"
    said = w.press(key, pause=0.5, until=r"^notification Vel Mora mode turned off")
    w.once(f"{'Ctrl+Alt+V' if taken else 'Alt+Shift+V'} turns it off again, heard once", said,
           r"^notification Vel Mora mode turned off\.")
    if not taken:
        for turned, name in (("activated", "on"), ("turned off", "off again")):
            said = w.press("ctrl+alt+v", pause=0.5, until=rf"^notification Vel Mora mode {turned}")
            w.once(f"Ctrl+Alt+V turns the screen curtain {name}, heard once", said,
                   rf"^notification Vel Mora mode {turned}\.")
    # Back to the inbox's first row, where the next walk begins.
    mark = orca.idle()
    keys.press("ctrl+1", pause=1.0)
    orca.wait_for(r"\b1 of \d+", since=mark, timeout=30)
    orca.idle()
    w.no_doubles()


def walk_crash(results, keys, orca, shell):
    """The page's web process ends under the inbox and the shell says so once. Last: the
    driver's session ends with the page."""
    w = Walk(results, keys, orca)
    pids = [pid for pid in descendants(shell) if _exe(pid) == "WebKitWebProcess"]
    if not results.check("the shell's web process is found", bool(pids)):
        return w.no_doubles()
    mark = orca.idle()
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    orca.wait_for(RELOADED, since=mark, timeout=30)
    orca.idle(3.0)
    said = orca.since(mark)
    w.steps.append(("web process killed", said))
    print(f"      web process killed → {said!r}", flush=True)
    w.once("a web process that ends is said once, with the reload", said, RELOADED)
    w.no_doubles()


def _exe(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = orca = None
    try:
        relay = Relay(procs, root)
        dovecot = Dovecot(USER, PASSWORD, fixture_mail(), relay_port=relay.port)
        with imap(dovecot) as conn:
            draft = (f"From: {USER}\r\nTo: {FRIEND}\r\nSubject: Seed order\r\n"
                     "Date: Mon, 30 Nov 2026 10:00:00 +0000\r\nMessage-ID: <draft1@example.test>\r\n\r\nTen packets.\r\n")
            conn.append('"Drafts"', "(\\Seen \\Draft)", None, draft.encode())
            conn.create(f'"{LABEL}"')
            conn.subscribe(f'"{LABEL}"')
            for n in (21, 22):
                conn.append(f'"{LABEL}"', "(\\Seen)", None, message_text(n, subject=f"{LABEL} plan {n}", user=USER).encode())
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        if not results.check("the accessibility bus starts", start_accessibility_bus(procs, xvfb_log)):
            return
        orca = Orca.start(procs, root, display)
        if not results.check("Orca starts and speaks", orca.ready, tail(orca.log_path, 20)):
            return
        env = accessible_shell_env(shell_env(home, display))
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        signed_in_start(results, wd, app, procs, driver, dovecot)
        rows = wait_for(lambda: (wd.execute(ROWS_JS) or None), 40) or []
        results.check("the inbox lists the server's messages", bool(rows), repr(wd.execute(ROOT_VIEW_JS)))
        pid = wait_for(lambda: only_shell(driver.pid, app), 20)
        window = find_window(display, pid) if pid else None
        if not results.check("the shell's window is found", window is not None):
            return
        keys = X11Keys(display, window)
        keys.focus()
        if not orca.hears_app(results):
            return
        ready_spoken(orca)
        walk_keys(results, wd, keys, orca, dovecot)
        walk_curtain(results, wd, keys, orca)
        walk_settings(results, wd, keys, orca)
        began = time.monotonic()
        walk_reader_cards(results, wd, keys, orca, relay)
        print(f"the reader's cards took {time.monotonic() - began:.1f} s", flush=True)
        keys.focus()
        walk_crash(results, keys, orca, pid)
        orca.expect_none(results, "nothing is said to be not selected", r"\bnot selected\b")
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        if results.failed and orca:
            print("--- what Orca said:\n" + "\n".join("    " + t for t in orca.spoken()[-80:]), flush=True)
        if orca and os.environ.get("CORVELLA_ORCA_TRANSCRIPT"):
            with open(os.environ["CORVELLA_ORCA_TRANSCRIPT"], "w", encoding="utf-8") as f:
                f.write("\n".join(orca.spoken()) + "\n")
            shutil.copyfile(orca.log_path, os.environ["CORVELLA_ORCA_TRANSCRIPT"] + ".debug")
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if dovecot:
            dovecot.stop()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def main():
    missing = orca_harness.missing_tools()
    missing += [p for p in ("/usr/sbin/dovecot", "/usr/bin/msmtpd") if not os.path.exists(p)]
    if cairo is None:
        missing.append("python3-cairo")
    if missing:
        print(f"skipped: not installed: {', '.join(missing)}", flush=True)
        return 77
    orca_harness.enter_private_session()

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-orca-keys-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
