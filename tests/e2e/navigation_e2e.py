#!/usr/bin/env python3
"""End to end: finding one's way between two signed-in inboxes (two Dovecots on loopback)
with the real shell and back end, by real key presses only. The switcher changes inbox;
All Inboxes interleaves both inboxes' newest mail by date; a row of the second inbox is
opened and archived (checked over IMAP on both servers); a user folder is opened as a
label; All Files saves an attachment of the second inbox through the GTK file chooser,
and the file on disk is the part byte for byte. Each view is scanned with axe-core and
photographed (CORVELLA_E2E_SHOTS=<folder> keeps the pictures)."""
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
AXE_JS = """
const done = arguments[arguments.length - 1];
const rule = 'label-content-name-mismatch';
// A message or attachment row is named by its spoken label, its facts in the order they
// are heard, so that one rule is checked everywhere but on those rows.
window.__axe.run(document, {resultTypes: ['violations'], rules: {[rule]: {enabled: false}}})
  .then(a => window.__axe.run({exclude: [['.message-item'], ['.all-files-row']]}, {resultTypes: ['violations'], runOnly: [rule]})
    .then(b => a.violations.concat(b.violations)))
  .then(v => done(v.map(x => ({id: x.id, help: x.help,
     nodes: x.nodes.slice(0, 3).map(n => [n.target.join(' '), n.failureSummary, n.html.slice(0, 600)])}))))
  .catch(e => done([{id: 'axe failed', nodes: [String(e)]}]));
"""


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

        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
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

        def look(name):
            time.sleep(0.4)
            if axe_loaded:
                report = wd.execute_async(AXE_JS)
                results.check(f"axe-core finds no violation ({name})", report == [], json.dumps(report, indent=1)[:4000])
            else:
                results.skip(f"axe-core scan ({name})", "frontend/node_modules/axe-core is not installed")
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            results.check(f"the view is photographed ({name})", shot.get("settled") == "resolved", repr(shot))
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)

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
