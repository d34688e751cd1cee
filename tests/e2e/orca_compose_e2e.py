#!/usr/bin/env python3
"""End to end, heard: writing mail, and finding the way between two inboxes, under Orca
(default settings), keys sent as real X key events, with the real shell, back end and
Dovecot. The test reads what Orca says and fails on a missing or doubled utterance.

    orca_compose_e2e.py corvella sidecar_api composer   # compose, suggest, attach, record, send
    orca_compose_e2e.py corvella sidecar_api inboxes    # an inbox added, current folder, switch, All Files

It runs itself inside private namespaces with its own session and accessibility buses
(orca_harness)."""
import email
import email.policy
import glob
import imaplib
import os
import re
import shutil
import ssl
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, alive, app_copy, descendants, end_run, end_session, free_port,  # noqa: E402
                     run_e2e, run_logs, shell_env, shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
from mailbox_e2e import ROOT_VIEW_JS, ROWS_JS, signed_in_start  # noqa: E402
from signin_e2e import IspDatabase, trust_in_this_namespace, untrust  # noqa: E402
from sound_fixture import SoundServer, missing_tools as missing_sound_tools  # noqa: E402
import orca_harness  # noqa: E402
from orca_harness import Orca, X11Keys, accessible_shell_env, find_window, start_accessibility_bus  # noqa: E402

APP_ID = "com.corvella.desktop"
WALKS = ("composer", "inboxes")

USER, PASSWORD = "writer@example.test", "writer-pass"
# Someone written to before: the suggestions learn the address from Sent.
FRIEND_NAME, FRIEND = "Robin Fletcher", "robin.fletcher@example.test"
SUBJECT = "Notes for the garden meeting"
ATTACHMENT = "meeting-notes.txt"
# The relay refuses any message to this domain: a send that fails while composing.
REFUSED = "keep@refused.example.test"

SECOND, SECOND_PASSWORD = "second@example.test", "second-pass"
FILE_NAME, FILE_SENDER = "harvest-plan.pdf", "Dana Okafor"


class Relay:
    """msmtpd on loopback taking what Dovecot's submission hands on: each message and
    its envelope recipients are kept in a folder for the test to read."""

    def __init__(self, procs, root):
        self.port = free_port()
        self.folder = os.path.join(root, "relayed")
        os.makedirs(self.folder)
        script = os.path.join(root, "relay-keep.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\ncase "$*" in *@refused.example.test*) cat > /dev/null; exit 1;; esac\n'
                    f'f=$(mktemp "{self.folder}/mail.XXXXXX") || exit 75\n'
                    'printf "%s\\n" "$@" > "$f.rcpt"\ncat > "$f.eml"\n')
        os.chmod(script, 0o755)
        self.log = open(os.path.join(root, "msmtpd.log"), "wb")
        self.process = procs.start(["/usr/bin/msmtpd", "--interface=127.0.0.1", f"--port={self.port}",
                                    f"--command={script}"], stdin=subprocess.DEVNULL,
                                   stdout=self.log, stderr=subprocess.STDOUT)

    def messages(self):
        """(recipients, parsed message) of each message relayed so far."""
        out = []
        for path in sorted(glob.glob(os.path.join(self.folder, "mail.*.eml"))):
            with open(path, "rb") as f:
                parsed = email.message_from_binary_file(f, policy=email.policy.default)
            with open(path[:-4] + ".rcpt") as f:
                out.append(([r for r in f.read().split() if r], parsed))
        return out


def imap(dovecot):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate on loopback
    conn = imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps, ssl_context=context)
    conn.login(dovecot.user, dovecot.password)
    return conn


def with_attachment(n, user, sender_name, sender, filename, size, day):
    body = ("x" * 64 + "\r\n") * (size // 66)
    boundary = f"part-{n}"
    return (f"From: {sender_name} <{sender}>\r\nTo: {user}\r\nSubject: Attached plan {n}\r\n"
            f"Date: Tue, {day:02d} Dec 2026 09:{n:02d}:00 +0000\r\nMessage-ID: <file{n}@example.test>\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"{boundary}\"\r\n\r\n"
            f"--{boundary}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe plan is attached.\r\n"
            f"--{boundary}\r\nContent-Type: application/pdf; name=\"{filename}\"\r\n"
            f"Content-Disposition: attachment; filename=\"{filename}\"\r\n\r\n{body}"
            f"--{boundary}--\r\n")


def heard_after(orca, keys, combo, pause=0.3):
    """Presses a key once Orca has caught up, waits until it has spoken, and answers
    what it said."""
    mark = orca.idle()
    keys.press(combo, pause=pause)
    orca.idle()
    return orca.since(mark)


def shell_windows(display, pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "."],
                       env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
    return r.stdout.split()


def ready_spoken(orca, since=0):
    orca.wait_for(r"^notification (Corvella is loaded and ready|Email data loaded successfully)\.$", since=since,
                  timeout=40)
    return orca.idle()


# ---------------------------------------------------------------- the composer

def composer_walk(results, keys, orca, display, pid, window, relay, root, sound):
    """On a shell started without the driver (under a driver the page's file chooser
    never opens): where focus is comes from Orca's own record."""
    # Compose from the sidebar: its button is a Tab stop before the list.
    if not results.check("Shift+Tab reaches the sidebar's Compose button",
                         orca.tab_until(keys, r"^push button \| Compose Email", back=True), orca.focus()):
        return
    mark = orca.idle()
    keys.press("Return", pause=1.0)
    orca.expect_once(results, "opening the composer is heard", r"^notification Composer opened\.$",
                     since=mark, timeout=30)
    orca.idle()
    said = orca.since(mark)
    results.check("the To field is heard by its name and role on opening",
                  any(re.search(r"^To recipients combo box\b", t) for t in said), repr(said))
    results.check("focus lands in the To field", orca.focus() == "combo box | To recipients", orca.focus())

    # Each stop by Tab, and what Orca says of it. The + CC button shows the CC field.
    stops = []
    for _ in range(25):
        said = heard_after(orca, keys, "Tab")
        stops.append((orca.focus(), said))
        print(f"      tab → {orca.focus()!r}: {said!r}", flush=True)
        if orca.focus() == "push button | + CC":
            said = heard_after(orca, keys, "Return", pause=0.6)
            stops.append(("(after + CC) " + orca.focus(), said))
            print(f"      return → {orca.focus()!r}: {said!r}", flush=True)
            results.check("revealing CC moves focus to the CC field, heard",
                          orca.focus() == "combo box | CC recipients"
                          and any(re.search(r"^CC recipients combo box\b", t) for t in said), repr(said))
        if orca.focus() == "push button | Attach Files":
            break

    def heard_at(focus, pattern):
        # The CC field is reached from + CC, which hands it the focus.
        for where, said in stops:
            if where.removeprefix("(after + CC) ") == focus:
                return any(re.search(pattern, t) for t in said), said
        return False, "never reached"
    for name, focus, pattern in (
            ("the + CC button", "push button | + CC", r"^\+ CC push button\b"),
            ("the CC field", "combo box | CC recipients", r"^CC recipients combo box\b"),
            ("the Subject field", "entry | Subject", r"^Subject entry\b"),
            ("the body editor", "entry | Message", r"^Message entry\b"),
            ("the attach button", "push button | Attach Files", r"^Attach Files push button\b")):
        ok, said = heard_at(focus, pattern)
        results.check(f"Tab to {name} is heard by its name and role", ok, repr(said))
    ok, said = heard_at("push button | Attach Files", r"^Add files as attachments\.?$")
    results.check("the attach button's longer label is heard as its description", ok, repr(said))

    # Back to To: a few letters, Down to the suggestion, Enter to take it.
    if not results.check("Shift+Tab returns to the To field",
                         orca.tab_until(keys, r"^combo box \| To recipients$", back=True), orca.focus()):
        return
    mark = orca.idle()
    keys.type("rob")
    results.check("typing a few letters opens the suggestions, heard",
                  orca.wait_for(r"^To recipients combo box expanded", since=mark, timeout=30) is not None,
                  repr(orca.since(mark)))
    orca.idle()
    first = orca.mark()
    for attempt in (1, 2, 3):
        # Enter soon after Down; a second try only tells apart a list that dropped
        # its active option from one that never offered the entry.
        mark = orca.idle()
        keys.press("Down", pause=0.2)
        keys.press("Return")
        inserted = orca.wait_for(rf"^notification Inserted {re.escape(FRIEND)}\.?$", since=mark, timeout=10)
        if attempt == 1:
            orca.idle()
            first_down = orca.since(mark)
        if inserted or attempt == 3:
            break
        print(f"      Enter after Down took nothing; heard {orca.since(mark)!r}", flush=True)
    orca.idle()
    results.check("Down speaks the suggestion as the active option",
                  any(t.startswith(f"{FRIEND_NAME} {FRIEND}") for t in orca.since(first)), repr(orca.since(first)))
    said = orca.since(mark)
    results.check("the suggestion is spoken once (the option, not again as a notification)",
                  sum(FRIEND_NAME in t for t in first_down if "Inserted" not in t) == 1, repr(first_down))
    results.check("Enter speaks the chosen entry once",
                  sum(bool(re.search(rf"^notification Inserted {re.escape(FRIEND)}\.?$", t)) for t in said) == 1, repr(said))
    after = said[next((i for i, t in enumerate(said) if t.startswith("notification Inserted")), len(said)):]
    results.check("after the insertion the list stays closed", not any("expanded" in t for t in after), repr(after))
    results.check("the chosen entry is taken on the first Enter", attempt == 1, f"{attempt} Downs and Enters were needed")

    # Subject and a line of the body.
    orca.tab_until(keys, r"^entry \| Subject$", limit=6)
    keys.type(SUBJECT)
    orca.tab_until(keys, r"^entry \| Message$", limit=8)
    keys.type("See you there.")

    asked_before_new_draft(results, keys, orca)

    # The attachment, through the file chooser: Ctrl+L, the path, Enter.
    path = os.path.join(root, ATTACHMENT)
    with open(path, "wb") as f:
        f.write(b"Agenda: soil, seeds, water.\n" * 40)
    if not results.check("Tab reaches the attach button",
                         orca.tab_until(keys, r"^push button \| Attach Files$", limit=8), orca.focus()):
        return
    mark = orca.idle()
    keys.press("Return", pause=0.5)
    dialogs = wait_for(lambda: [w for w in shell_windows(display, pid) if w != window], 20) or []
    if not results.check("the file chooser opens", bool(dialogs), repr(shell_windows(display, pid))):
        return
    chooser = X11Keys(display, dialogs[-1])
    chooser.focus()
    orca.idle()
    chooser_heard = orca.since(mark)
    results.check("the file chooser is heard by its name and role",
                  any(re.search(r"^Select Files? (file chooser|dialog)\b", t) for t in chooser_heard),
                  repr(chooser_heard))
    chooser.press("ctrl+l", pause=0.5)
    chooser.type(path)
    orca.idle()
    back = orca.mark()
    chooser.press("Return", pause=0.8)
    results.check("the file chooser closes",
                  wait_for(lambda: not [w for w in shell_windows(display, pid) if w != window], 15),
                  repr(shell_windows(display, pid)))
    # The window takes the focus back by itself (heard as the frame); given again, it
    # would be a second activation, the shell's own return long over.
    if orca.wait_for(r"^Corvella frame\b", since=back, timeout=5) is None:
        keys.focus()
    orca.idle()
    said = orca.since(mark)
    results.check("adding the attachment is heard once",
                  sum(t.rstrip(".") == "notification 1 attachment added" for t in said) == 1, repr(said))
    # Not only the window ("… frame"): the page's focused element again.
    results.check("the attach button is heard again after the file chooser",
                  orca.focus() == "push button | Attach Files"
                  and any(re.search(r"^Attach Files\b.*push button", t) for t in orca.since(back)),
                  f"Orca's focus: {orca.focus()}; heard {orca.since(back)!r}")

    recorded = audio_message(results, keys, orca) if sound else None
    if not sound:
        results.skip("an audio message recorded, heard", "not installed: " + ", ".join(missing_sound_tools()))
    address_error_and_failed_send(results, keys, orca)

    # Send with Control+Enter: its result is heard once.
    mark = orca.idle()
    keys.press("ctrl+Return")
    orca.expect_once(results, "sending is heard with its result", r"^notification Email sent successfully\.?$",
                     since=mark, timeout=40)
    orca.idle()
    relayed = wait_for(relay.messages, 20) or []
    results.check("the relay received one message, to the chosen address",
                  len(relayed) == 1 and relayed[0][0] == [FRIEND], repr([r for r, _ in relayed]))
    if relayed:
        parts = list(relayed[0][1].iter_attachments())
        with open(path, "rb") as f:
            data = f.read()
        results.check("it carries the attachment byte for byte",
                      [(p.get_filename(), p.get_payload(decode=True)) for p in parts][:1] == [(ATTACHMENT, data)],
                      repr([p.get_filename() for p in parts]))
        if recorded:
            results.check("and the audio message, as audio/mp4",
                          [(p.get_filename(), p.get_content_type()) for p in parts[1:]] == [(recorded, "audio/mp4")]
                          and len(parts[1].get_payload(decode=True)) > 1000,
                          repr([(p.get_filename(), p.get_content_type()) for p in parts]))
        results.check("it carries the subject typed", relayed[0][1]["Subject"] == SUBJECT, repr(relayed[0][1]["Subject"]))
        body = relayed[0][1].get_body(("plain", "html"))
        body = body.get_content() if body else ""
        results.check("it carries the body typed, kept over the question", "See you there." in body, repr(body[:200]))
    results.check("after the composer closes, the place focus went back to is heard",
                  any(not t.startswith("notification") for t in orca.since(mark)), repr(orca.since(mark)))


def audio_message(results, keys, orca):
    """From Attach Files: Record Audio, a little over two seconds of the sound server's
    voice (longer on a loaded machine, where Orca takes its time), Stop; the preview's slider
    and its value; Add Audio to Email. Each heard once.
    Answers the recording's file name, or None."""
    if not results.check("Tab reaches Record Audio", orca.tab_until(keys, r"^push button \| Record Audio$", limit=4),
                         orca.focus()):
        return None
    mark = orca.idle()
    keys.press("Return")
    orca.expect_once(results, "starting a recording is heard once", r"^notification Recording started\.$",
                     since=mark, timeout=20)
    results.check("the focus is on Stop Recording, heard by its name",
                  orca.focus() == "push button | Stop Recording"
                  and any(re.search(r"^Stop Recording push button\b", t) for t in orca.since(mark)), repr(orca.since(mark)))
    orca.quiet(2.5)
    mark = orca.idle()
    keys.press("Return")
    orca.expect_once(results, "the recording's ready text is heard once",
                     r"^notification Audio message recorded\. Preview it and add it when ready\.$", since=mark, timeout=20)
    orca.idle()
    mark = orca.mark()
    slider = orca.tab_until(keys, r"^slider \| Recording playback position$", limit=3)
    said = orca.since(mark)
    results.check("Tab reaches the position slider, heard with its value text once", bool(slider)
                  and sum(bool(re.search(r"\b0:00 of 0:(0[1-9]|[1-5]\d)\b", t)) for t in said) == 1, repr(said))
    mark = orca.idle()
    keys.press("End")
    orca.idle()
    said = orca.since(mark)
    results.check("End moves it to the end, its value text heard once",
                  sum(bool(re.search(r"\b(0:(0[1-9]|[1-5]\d)) of \1\b", t)) for t in said) == 1, repr(said))
    if not results.check("Tab reaches Add Audio to Email",
                         orca.tab_until(keys, r"^push button \| Add Audio to Email$", limit=4), orca.focus()):
        return None
    mark = orca.idle()
    keys.press("Return")
    heard = orca.expect_once(results, "adding it to the email is heard once",
                             r"^notification audio-message-\d{8}-\d{6}\.m4a attached to the email\.$", since=mark, timeout=20)
    orca.idle()
    return heard.removeprefix("notification ").removesuffix(" attached to the email.") if heard else None


def address_error_and_failed_send(results, keys, orca):
    """In the CC field: a wrong address, said on leaving it; then an address the relay
    refuses, and the failed send said while the composer stays open. Each once."""
    if not results.check("Shift+Tab reaches the CC field",
                         orca.tab_until(keys, r"^combo box \| CC recipients$", back=True, limit=15), orca.focus()):
        return
    keys.type("bob")
    mark = orca.idle()
    keys.press("Tab")
    orca.expect_once(results, "a wrong address is heard on leaving the field, once",
                     r"^notification Invalid email address: bob\.?$", since=mark, timeout=20)
    # Subject comes straight after CC; Orca reads the field back by its text.
    mark = orca.idle()
    keys.press("shift+Tab")
    orca.idle()
    back = orca.since(mark)
    if not results.check("Shift+Tab returns to the CC field, heard with its text",
                         any(re.fullmatch(r"bob\.?", t) for t in back), repr(back)):
        return
    keys.press("ctrl+a", "BackSpace")
    keys.type(REFUSED)
    mark = orca.idle()
    # Sent from the field just corrected, before leaving it.
    keys.press("ctrl+Return")
    orca.expect_once(results, "the failed send is heard while composing, once",
                     r"^notification Failed to send email: ", since=mark, timeout=40)
    orca.idle()
    keys.press("ctrl+a", "BackSpace")
    orca.idle()


def asked_before_new_draft(results, keys, orca):
    """A new message asked for over one being written: the question, its buttons, and
    Keep writing keeping the text. The composer is minimised to reach the sidebar."""
    if not results.check("Shift+Tab reaches the composer's Minimize button",
                         orca.tab_until(keys, r"^push button \| Minimize composer$", back=True, limit=15), orca.focus()):
        return
    heard_after(orca, keys, "Return", pause=1.0)
    if not results.check("Shift+Tab reaches Compose Email past the minimised composer",
                         orca.tab_until(keys, r"^push button \| Compose Email", back=True), orca.focus()):
        return
    said = heard_after(orca, keys, "Return", pause=1.0)
    print(f"      new message over a draft: {said!r}", flush=True)
    results.check("the question is heard as an alert",
                  "alert Save the message you are writing?" in said, repr(said))
    buttons = {orca.focus(): said}
    for _ in range(4):
        said = heard_after(orca, keys, "Tab")
        buttons.setdefault(orca.focus(), said)
    for name in ("Save draft", "Discard draft", "Keep writing"):
        results.check(f"the question's {name} button is heard by its name and role",
                      any(re.search(rf"^{name} push button\b", t) for t in buttons.get(f"push button | {name}", [])),
                      repr(buttons))
    if not results.check("Tab reaches Keep writing",
                         orca.tab_until(keys, r"^push button \| Keep writing$", limit=4), orca.focus()):
        return
    heard_after(orca, keys, "Return", pause=1.0)
    # Escape anywhere brings the minimised composer back, focus in To.
    said = heard_after(orca, keys, "Escape", pause=1.0)
    if not results.check("Escape expands the composer again, focus in To",
                         orca.focus() == "combo box | To recipients", f"{orca.focus()}; heard {said!r}"):
        return
    mark = orca.idle()
    kept = orca.tab_until(keys, r"^entry \| Message$", limit=8)
    said = orca.since(mark)
    print(f"      the body after Keep writing: {said!r}", flush=True)
    results.check("Tab reaches the body again", kept, orca.focus())
    # By its text, not its placeholder: the sent message carries the same text.
    bodies = [t for t in said if t.startswith("Message entry")]
    results.check("after Keep writing the body is heard once, with the text typed, not its placeholder",
                  len(bodies) == 1 and "See you there." in bodies[0] and "Write your email" not in bodies[0], repr(said[-3:]))


def composer_setup(procs, root):
    relay = Relay(procs, root)
    dovecot = Dovecot(USER, PASSWORD, [message_text(n, user=USER) for n in range(1, 6)], relay_port=relay.port)
    with imap(dovecot) as conn:
        text = (f"From: {USER}\r\nTo: {FRIEND_NAME} <{FRIEND}>\r\nSubject: Seeds\r\n"
                "Date: Mon, 30 Nov 2026 10:00:00 +0000\r\nMessage-ID: <sent1@example.test>\r\n\r\nThe seeds came.\r\n")
        conn.append('"Sent"', "(\\Seen)", None, text.encode())
    return relay, [dovecot]


# ---------------------------------------------------------------- two inboxes

ROW = r"^(?!notification).*\b1 of \d+"
OVERLAY_JS = "return !!document.querySelector('.overlay-shell');"


def add_inbox_walk(results, wd, keys, orca, dovecot):
    """From the shown inbox's first row, the menu bar's Add Inbox...: the overlay heard by its
    name, and Escape back to the row, heard; then again, signed in to `dovecot` by its address
    and password (its servers come from the directory of mail settings): focus lands on the
    new inbox's first row, heard."""
    mark = orca.idle()
    keys.press("ctrl+1", pause=1.0)
    if not results.check("Ctrl+1 puts focus on the shown inbox's first row, heard",
                         orca.wait_for(ROW, since=mark, timeout=30) is not None, repr(orca.since(mark))):
        return False
    row = next(t for t in orca.since(mark) if re.search(ROW, t))
    name = r"(?i)^add inbox\b.*dialog|dialog.*\badd inbox\b"

    mark = orca.idle()
    opened = orca.choose_menu_item(keys, "File", "Add Inbox...")
    results.check("the menu bar's Add Inbox... opens the overlay", opened and wait_for(lambda: wd.execute(OVERLAY_JS), 15),
                  orca.focus())
    orca.expect_once(results, "the add-inbox overlay is heard by its name, once", name, since=mark, timeout=30)
    mark = orca.idle()
    keys.press("Escape", pause=1.0)
    results.check("Escape closes the add-inbox overlay", wait_for(lambda: not wd.execute(OVERLAY_JS), 15))
    orca.expect_once(results, "Escape from the add-inbox overlay is heard back on the row it was opened from, once",
                     re.escape(row[:40]), since=mark, timeout=20)
    orca.expect_none(results, "the closed overlay is not heard again", name, since=mark)

    # Again, and this time an inbox is added: Other provider, the address, the password.
    mark = orca.idle()
    if not results.check("the overlay opens again", orca.choose_menu_item(keys, "File", "Add Inbox...")
                         and wait_for(lambda: wd.execute(OVERLAY_JS), 15), orca.focus()):
        return False
    orca.wait_for(r"radio button", since=mark, timeout=30)
    orca.idle()
    mark = orca.idle()
    keys.press("End")
    orca.expect_once(results, "End in the provider grid speaks the Other card once", r"^Sign in with Other\b",
                     since=mark, timeout=30)
    mark = orca.idle()
    keys.press("Return", pause=1.0)
    if not results.check("Enter on Other goes to the address field",
                         orca.wait_for(r"Login with Other\. Enter your email and password\.", since=mark, timeout=40)
                         is not None and wait_for(lambda: orca.focus() == "entry | Email address", 20),
                         f"{orca.focus()!r}; heard {orca.since(mark)!r}"):
        return False
    orca.idle()
    keys.type(dovecot.user)
    mark = orca.idle()
    keys.press("Tab")
    orca.wait_for(r"Mail server settings were filled in automatically\.", since=mark, timeout=30)
    orca.idle()
    keys.type(dovecot.password)
    mark = orca.idle()
    keys.press("Return")
    orca.expect_once(results, "adding the inbox is heard", rf"Successfully signed in as {re.escape(dovecot.user)}",
                     since=mark, timeout=60)
    results.check("the overlay closes once the inbox is added", wait_for(lambda: not wd.execute(OVERLAY_JS), 30))
    pressed = "return (document.querySelector('.mailbox-chip[aria-pressed=true]') || {ariaLabel: ''}).ariaLabel || '';"
    results.check("the added inbox is the one shown", wait_for(lambda: dovecot.user in (wd.execute(pressed) or ""), 30),
                  repr(wd.execute(pressed)))
    orca.wait_for(ROW, since=mark, timeout=30)
    orca.idle(2.0)
    said = orca.since(mark)
    rows = [t for t in said if re.search(ROW, t)]
    results.check("after adding the inbox focus is on its first row, heard once",
                  len(rows) == 1 and orca.focus().startswith("list item | ")
                  and wd.execute(ACTIVE_ROW_JS) is not None, repr(said))
    return True


ACTIVE_ROW_JS = ("const a = document.activeElement; return a && a.getAttribute('role') === 'option' ?"
                 " (a.getAttribute('aria-label') || a.textContent || '').trim() : null;")


def inboxes_walk(results, wd, keys, orca, dovecots):
    if not add_inbox_walk(results, wd, keys, orca, dovecots[0]):
        return
    # The sidebar's Inbox: heard as the current folder.
    mark = orca.idle()
    if not results.check("Shift+Tab reaches the sidebar's Inbox",
                         orca.tab_until(keys, r"^push button \| Inbox\b", back=True, limit=50), orca.focus()):
        return
    said = orca.since(mark)
    results.check("the Inbox button is heard as the current folder, with its role, once",
                  sum(bool(re.search(r"^Inbox, current folder, \d+ unread messages push button\b", t)) for t in said) == 1,
                  repr(said[-4:]))

    # The switcher: the other inbox's chip, Enter, and the switch is heard.
    chip = rf"^toggle button \| {re.escape(SECOND)}\. Other account\.$"
    mark = orca.idle()
    if not results.check("Tab reaches the other inbox's chip", orca.tab_until(keys, chip, limit=30), orca.focus()):
        return
    results.check("the chip is heard as a toggle not pressed",
                  any(t.startswith(f"{SECOND}. Other account. toggle button not pressed") for t in orca.since(mark)),
                  repr(orca.since(mark)[-3:]))
    mark = orca.idle()
    keys.press("Return", pause=1.0)
    pressed = "return (document.querySelector('.mailbox-chip[aria-pressed=true]') || {ariaLabel: ''}).ariaLabel || '';"
    results.check("the switch happens", wait_for(lambda: SECOND in (wd.execute(pressed) or ""), 30),
                  repr(wd.execute(pressed)))
    wait_for(lambda: wd.execute(ROWS_JS), 30)
    orca.idle()
    said = orca.since(mark)
    results.check("the switch of inbox is heard: its chip now pressed, once",
                  sum(t.startswith(f"{SECOND}. Other account. toggle button pressed") for t in said) == 1, repr(said))
    print(f"      after the switch: {said!r}; the list's summary: "
          f"{wd.execute(SUMMARY_JS)!r}", flush=True)

    # All Files: its row heard with the file's name, size and sender.
    if not results.check("Tab reaches All Files", orca.tab_until(keys, r"^push button \| All files\.", limit=40),
                         orca.focus()):
        return
    said = heard_after(orca, keys, "Return", pause=1.0)
    results.check("opening All Files is heard as the current view",
                  any(t.startswith("All files, current view.") for t in said), repr(said))
    row_js = "return [...document.querySelectorAll('[role=listbox] [role=option]')].map(o => o.getAttribute('aria-label'));"
    results.check("All Files lists the second inbox's attachment",
                  wait_for(lambda: any(FILE_NAME in (r or "") for r in (wd.execute(row_js) or [])), 30),
                  repr(wd.execute(row_js)))
    mark = orca.idle()
    row = orca.tab_until(keys, rf"^list item \| {re.escape(FILE_NAME)}\.", limit=20)
    said = orca.since(mark)
    results.check("Tab reaches the attachment row", row, orca.focus())
    results.check("the row is heard with its file name, size and sender",
                  any(t.startswith(f"{FILE_NAME}. From: {FILE_SENDER}.") and re.search(r"\bSize \d+(\.\d)? KB\b", t)
                      for t in said), repr(said))
    results.check("the row is heard once", sum(t.startswith(f"{FILE_NAME}.") for t in said) == 1, repr(said))
    results.check("the row is not said to be not selected", not any(re.search(r"\bnot selected\b", t) for t in said),
                  repr(said[-3:]))
    # On the way there, the sort and filter controls: their long help once, not once each.
    results.check("the controls' help is heard once",
                  sum("Sort attachments by date, name, size" in t for t in said) == 1, repr(said))


SUMMARY_JS = "const s = document.getElementById('search-results-summary'); return s ? s.textContent.trim() : null;"


def inboxes_setup(procs, root):
    first = Dovecot(USER, PASSWORD, [message_text(n, user=USER) for n in range(1, 5)]
                    + [with_attachment(1, USER, "Lee Park", "lee@example.test", "first-inbox.pdf", 3000, 2)])
    second = Dovecot(SECOND, SECOND_PASSWORD, [message_text(n, sender="b@example.test", user=SECOND)
                                               for n in range(10, 13)]
                     + [with_attachment(2, SECOND, FILE_SENDER, "dana@example.test", FILE_NAME, 24000, 3)])
    return None, [first, second]


# ---------------------------------------------------------------- the run

def run(results, walk, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecots = []
    orca = relay = isp = None
    mounted = False
    try:
        relay, dovecots = (composer_setup if walk == "composer" else inboxes_setup)(procs, root)
        if walk == "inboxes":
            # The first inbox is added from the shell: its servers come from the directory of
            # mail settings, and its certificate is trusted as a real provider's would be.
            isp = IspDatabase(root, USER.split("@")[1], dovecots[0].imaps)
            trust_in_this_namespace(root, os.path.join(dovecots[0].root, "cert.pem"))
            mounted = True
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        if not results.check("the accessibility bus starts", start_accessibility_bus(procs, xvfb_log)):
            return
        orca = Orca.start(procs, root, display)
        if not results.check("Orca starts and speaks", orca.ready, tail(orca.log_path, 20)):
            return
        env = accessible_shell_env(shell_env(home, display))
        sound = SoundServer(procs, root, xvfb_log) if walk == "composer" and not missing_sound_tools() else None
        if sound:
            env["PULSE_SERVER"] = sound.server
        if isp:
            env.update(CORVELLA_AUTOCONFIG_BASE_URL=isp.base_url(), CORVELLA_AUTOCONFIG_CA_FILE=isp.cert)
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        # Two inboxes: the second is signed in at the start, the first added by the walk.
        signed_in_start(results, wd, app, procs, driver, dovecots[-1])
        rows = wait_for(lambda: (wd.execute(ROWS_JS) or None), 40) or []
        results.check("the inbox lists the server's messages", bool(rows), repr(wd.execute(ROOT_VIEW_JS)))
        # The shell of the sign-in start may still be on its way out.
        pid = wait_for(lambda: only_shell(driver.pid, app), 20) or shell_pid(driver.pid, app)
        if walk == "composer":
            # The same profile again, the shell started by itself.
            end_session(wd)
            wait_for(lambda: not find_window(display, pid, timeout=0.5), 15)
            mark = orca.mark()
            shell = procs.start([app], env=env, stdout=out, stderr=err)
            pid = shell.pid
        window = find_window(display, pid)
        if not results.check("the shell's window is found", window is not None):
            return
        keys = X11Keys(display, window)
        keys.focus()
        if not orca.hears_app(results):
            return
        if walk == "composer":
            results.check("the restarted shell's inbox is heard",
                          orca.wait_for(r"^landmark Inbox", since=mark, timeout=60) is not None, repr(orca.since(mark)))
            ready_spoken(orca, since=mark)
            composer_walk(results, keys, orca, display, pid, window, relay, root, sound)
        else:
            ready_spoken(orca)
            inboxes_walk(results, wd, keys, orca, dovecots)
        # A provider card is a radio button: its "not selected" is its state, said once with it.
        orca.expect_none(results, "nothing but a radio button is said to be not selected",
                         r"\bnot selected\b(?! radio button)")
        orca.expect_none(results, "nothing is said to be grayed", r"^grayed\.?$")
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
        if mounted:
            untrust()
        if isp:
            isp.stop()
        for dovecot in dovecots:
            dovecot.stop()
        if relay:
            relay.log.close()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def only_shell(driver_pid, app):
    """The pid of the one shell the driver has running from `app`, or None while there
    are none or two."""
    real_app = os.path.realpath(app)
    found = []
    for pid in descendants(driver_pid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == real_app and alive(pid):
                found.append(pid)
        except OSError:
            pass
    return found[0] if len(found) == 1 else None


def main():
    walk = sys.argv[3] if len(sys.argv) > 3 else ""
    if walk not in WALKS:
        print(f"usage: {os.path.basename(sys.argv[0])} corvella sidecar_api {'|'.join(WALKS)}", flush=True)
        return 2
    missing = orca_harness.missing_tools()
    if walk == "composer" and not os.path.exists("/usr/bin/msmtpd"):
        missing.append("msmtp-mta")
    if missing or not os.path.exists("/usr/sbin/dovecot"):
        print(f"skipped: not installed: {', '.join(missing) or 'dovecot'}", flush=True)
        return 77
    orca_harness.enter_private_session()

    def go(results, binary, root, driver, xvfb, extra):
        run(results, walk, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, f"corvella-orca-{walk}-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
