#!/usr/bin/env python3
"""End to end: two inboxes on two Dovecots whose INBOXes share one UIDVALIDITY and hand out
the same UIDs, so the same (UIDVALIDITY, UID) names a message on each server. With the real
shell and back end, by real key presses: in All Inboxes one row of each inbox with the same
UID is checked and both are archived together from the bulk bar; each leaves its own
server's INBOX for that server's Archive and nothing else on either server moves. Then the
background inbox's token is ended behind the front end's back (a restore from the page mints
a new one), and its next action renews it through its own session and goes through on its
own server, the active inbox untouched."""
import imaplib
import json
import os
import re
import ssl
import sys
import traceback
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (APP_KEY, Processes, app_copy, back_end_headers, end_run, end_session, invoke,  # noqa: E402
                     read_lines, run_mail_e2e, run_logs, shell_env, start_driver, start_shell, start_xvfb,
                     store_mail_session, tail, wait_for)
from mail_fixture import Dovecot, page_login  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROOT_VIEW_JS, ROWS_JS, tab_until, window_keys  # noqa: E402

APP_ID = "com.corvella.desktop"
ANN, ANN_PASS = "ann@example.test", "ann-pass"
BOB, BOB_PASS = "bob@example.test", "bob-pass"
UIDVALIDITY = 1234567890
BACK_END = "http://127.0.0.1:8009"
# INBOX UIDs 1..4 on both servers, oldest first; in All Inboxes the days interleave.
ANN_DAYS, BOB_DAYS = (2, 4, 6, 8), (3, 5, 7, 9)
# UID 2 on each server: the pair archived together.
ANN_PAIR, BOB_PAIR = "Ann note 4", "Bob note 5"
# UID 3 of the background inbox, acted on once its token has ended; UID 3 of Ann's is its twin.
BOB_LATER, ANN_TWIN = "Bob note 7", "Ann note 6"

RESTORE_JS = """
const done = arguments[arguments.length - 1];
fetch('http://127.0.0.1:8009/api/sidecar/auth/restore', {
  method: 'POST', credentials: 'include', body: JSON.stringify({session_id: arguments[0]}),
  headers: {'Content-Type': 'application/json', 'X-Corvella-Key': arguments[1]}})
  .then(r => r.json().then(body => done({status: r.status, body}))).catch(e => done({error: String(e)}));
"""
STATUS_JS = "const l = document.querySelector('[data-status-line]'); return l ? l.textContent.trim() : '';"
CHECKED_JS = """
return [...document.querySelectorAll('#message-list-region [role=option][aria-checked=true]')]
  .map(r => (r.querySelector('.message-subject') || {}).textContent.trim());
"""
BULK_COUNT_JS = "const c = document.querySelector('.bulk-count'); return c ? c.textContent.trim() : null;"


def note(n, who, user, day, subject=None):
    subject = subject or f"{who} note {day}"
    return (f"From: {who} Sender <{who.lower()}.sender@example.test>\r\nTo: {user}\r\nSubject: {subject}\r\n"
            f"Date: Mon, {day:02d} Nov 2026 09:00:00 +0000\r\nMessage-ID: <{who.lower()}{n}@example.test>\r\n\r\n"
            f"Body of {subject}.\r\n")


def connect(server):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate on loopback
    imap = imaplib.IMAP4_SSL("127.0.0.1", server.imaps, ssl_context=context)
    imap.login(server.user, server.password)
    return imap


def folder_names(imap):
    names = []
    for line in imap.list()[1]:
        name = re.match(rb'\(.*?\) (?:"[^"]*"|NIL) (.+)$', line).group(1).decode()
        names.append(name[1:-1] if name.startswith('"') else name)
    return sorted(names)


def holdings(server):
    """Every folder on the server: {folder: {uid: (subject, flags)}} (flags without \\Recent)."""
    out = {}
    with connect(server) as imap:
        for name in folder_names(imap):
            imap.select(f'"{name}"', readonly=True)
            _, data = imap.uid("SEARCH", None, "ALL")
            rows = {}
            if data[0].split():
                _, fetched = imap.uid("FETCH", b",".join(data[0].split()),
                                      "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
                for row in fetched:
                    if isinstance(row, tuple):
                        head = row[0].decode()
                        uid = int(re.search(r"UID (\d+)", head).group(1))
                        flags = re.search(r"FLAGS \(([^)]*)\)", head).group(1).split()
                        subject = row[1].decode(errors="replace").strip().split(":", 1)[-1].strip()
                        rows[uid] = (subject, tuple(sorted(f for f in flags if f != "\\Recent")))
            out[name] = rows
    return out


def subjects_by_folder(held):
    return {folder: sorted(s for s, _ in rows.values()) for folder, rows in held.items()}


def moved(before, subject, to="Archive"):
    """What the folders' subjects are once `subject` has left INBOX for `to`, all else the same."""
    after = subjects_by_folder(before)
    after["INBOX"].remove(subject)
    after[to] = sorted(after[to] + [subject])
    return after


def inbox_status(server):
    with connect(server) as imap:
        _, data = imap.status("INBOX", "(UIDVALIDITY)")
        return int(re.search(rb"UIDVALIDITY (\d+)", data[0]).group(1))


def uid_of(held, subject):
    return next((uid for uid, (s, _) in held["INBOX"].items() if s == subject), None)


def back_end_get(path, token):
    """(status, body) of a GET to the back end the shell started, with a bearer token."""
    req = urllib.request.Request(BACK_END + path, headers=back_end_headers({"Authorization": f"Bearer {token}"}))
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        return e.code, None


def requests(path):
    """The back end's request lines, as it wrote them ("[time] stdout <line>" in the log)."""
    return [line.split("] ", 1)[-1].removeprefix("stdout ") for line in read_lines(path)]


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    logs = os.path.join(home, ".local", "share", APP_ID, "logs")
    log_path, sidecar_log = os.path.join(logs, "frontend.log"), os.path.join(logs, "sidecar.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    servers = []
    try:
        ann = Dovecot(ANN, ANN_PASS, [note(i, "Ann", ANN, d) for i, d in enumerate(ANN_DAYS)], uidvalidity=UIDVALIDITY)
        servers.append(ann)
        bob = Dovecot(BOB, BOB_PASS, [note(i, "Bob", BOB, d) for i, d in enumerate(BOB_DAYS)], uidvalidity=UIDVALIDITY)
        servers.append(bob)
        # A message in other folders too, so that a move to or from the wrong one would show.
        for server, who in ((ann, "Ann"), (bob, "Bob")):
            with connect(server) as imap:
                imap.append('"Sent"', "(\\Seen)", None, note(20, who, server.user, 1, f"{who} sent note").encode())
                imap.append('"Archive"', "(\\Seen)", None, note(21, who, server.user, 1, f"{who} old archive").encode())

        validity = (inbox_status(ann), inbox_status(bob))
        start = {"ann": holdings(ann), "bob": holdings(bob)}
        pairs = [(uid_of(start["ann"], a), uid_of(start["bob"], b)) for a, b in ((ANN_PAIR, BOB_PAIR), (ANN_TWIN, BOB_LATER))]
        results.check("both INBOXes have one UIDVALIDITY, and the messages acted on share their UIDs",
                      validity == (UIDVALIDITY, UIDVALIDITY) and pairs == [(2, 2), (3, 3)], repr((validity, pairs)))

        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)

        # Both sign in from the page (Ann last, so hers is the active session); the shell keeps
        # Ann's, and the next start knows Bob's inbox by its session and the device cookie alone.
        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
        bob_reply, ann_reply = page_login(wd, bob.login_body()), page_login(wd, ann.login_body())
        results.check("the back end signs in to both servers from the page",
                      all(r.get("authenticated") is True for r in (bob_reply, ann_reply)),
                      repr([{k: v for k, v in r.items() if k != "token"} for r in (bob_reply, ann_reply)]))
        ann_token, ann_sid, bob_sid = ann_reply.get("token", ""), ann_reply.get("session_id"), bob_reply.get("session_id")
        store_mail_session(results, wd, ann_token)
        end_session(wd)
        start_shell(wd, app, procs, driver)

        subjects = lambda: [r["subject"] for r in (wd.execute(ROWS_JS) or [])]  # noqa: E731
        ann_inbox = [f"Ann note {d}" for d in reversed(ANN_DAYS)]
        first = wait_for(lambda: subjects() == ann_inbox, 40)
        results.check("the shell opens Ann's inbox", bool(first), repr(subjects()) + "\n" + tail(log_path, 10))
        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return

        def active():
            return wd.execute(ACTIVE_JS) or {}

        def focus_row(subject, limit=12):
            """Moves the focus through the list with the arrows until it is on `subject`'s row."""
            for _ in range(limit):
                shown = subjects()
                at = active().get("index")
                if at is not None and at.isdigit() and int(at) < len(shown):
                    if shown[int(at)] == subject:
                        return True
                    keys.press("Down" if shown.index(subject) > int(at) else "Up")
                else:
                    tab_until(wd, keys, lambda a: a["role"] == "option", limit=40)
            return False

        def check_row(subject):
            """X on the row; answers whether that row, and only one more row, is checked now."""
            had = len(wd.execute(CHECKED_JS) or [])
            if not focus_row(subject):
                return False
            keys.press("x")
            return bool(wait_for(lambda: subject in (wd.execute(CHECKED_JS) or [])
                                 and len(wd.execute(CHECKED_JS)) == had + 1, 5))

        # ---- All Inboxes: a row of each inbox with the same UID, archived together.
        chip = tab_until(wd, keys, lambda a: a["label"].startswith("All Inboxes."), limit=80)
        if chip:
            keys.press("Return")
        merged = [f"{'Ann' if d % 2 == 0 else 'Bob'} note {d}" for d in range(9, 1, -1)]
        shown = wait_for(lambda: subjects() == merged, 30)
        results.check("All Inboxes shows both inboxes' mail, interleaved by date",
                      chip is not None and bool(shown), repr((chip, subjects())))

        checked = [check_row(ANN_PAIR), check_row(BOB_PAIR)]
        results.check("X checks Ann's row and then Bob's row of the same UID, each on its own",
                      checked == [True, True] and sorted(wd.execute(CHECKED_JS) or []) == sorted([ANN_PAIR, BOB_PAIR])
                      and wd.execute(BULK_COUNT_JS) == "2 message(s) selected",
                      repr((checked, wd.execute(CHECKED_JS), wd.execute(BULK_COUNT_JS))))
        archive = tab_until(wd, keys, lambda a: a["tag"] == "button" and a["text"] == "Archive", back=True, limit=20)
        if archive:
            keys.press("Return")
        # The bar tells the outcome once every call has been answered, and a call is answered
        # once its server has moved the message: from then on the servers hold still.
        told = wait_for(lambda: wd.execute(STATUS_JS) == "Archived 2 messages.", 20)
        left = wait_for(lambda: subjects() == [s for s in merged if s not in (ANN_PAIR, BOB_PAIR)], 10)
        results.check("the archive is told and both rows leave the combined list",
                      archive is not None and bool(told) and bool(left), repr((archive, wd.execute(STATUS_JS), subjects())))
        want = {"ann": moved(start["ann"], ANN_PAIR), "bob": moved(start["bob"], BOB_PAIR)}
        now = {"ann": subjects_by_folder(holdings(ann)), "bob": subjects_by_folder(holdings(bob))}
        results.check("each message leaves its own server's INBOX for that server's Archive, and nothing else moves",
                      now == want, repr((now, want)))

        # ---- Bob's token ends behind the front end's back: the page restores his session.
        before = {"ann": holdings(ann), "bob": holdings(bob)}
        restores = requests(sidecar_log).count("POST /api/sidecar/auth/restore 200")
        reply = wd.execute_async(RESTORE_JS, bob_sid, APP_KEY) or {}
        page_token = (reply.get("body") or {}).get("token")
        results.check("a restore from the page mints Bob's inbox a new token",
                      reply.get("status") == 200 and (reply.get("body") or {}).get("session_id") == bob_sid
                      and bool(page_token), repr({k: v for k, v in (reply.get("body") or {}).items() if k != "token"}))
        ours = wait_for(lambda: requests(sidecar_log).count("POST /api/sidecar/auth/restore 200") == restores + 1, 10)
        mark = len(requests(sidecar_log))

        # Bob's row, marked read from the bulk bar: its call is refused once, his session is
        # renewed through the device cookie and the call made again.
        checked = check_row(BOB_LATER)
        read = tab_until(wd, keys, lambda a: a["tag"] == "button" and a["text"] == "Mark as Read", back=True, limit=20)
        if read:
            keys.press("Return")
        told = wait_for(lambda: wd.execute(STATUS_JS) == "Marked 1 message as read.", 20)
        results.check("Bob's row is checked and marked read from the bulk bar, and that is told",
                      checked and read is not None and bool(told), repr((checked, read, wd.execute(STATUS_JS))))
        after = {"ann": holdings(ann), "bob": holdings(bob)}
        want_bob = json.loads(json.dumps(before["bob"]))
        want_bob["INBOX"]["3"] = [BOB_LATER, ["\\Seen"]]
        results.check("Bob's message is read on his server; nothing else on either server changes",
                      after["ann"] == before["ann"] and json.loads(json.dumps(after["bob"])) == want_bob,
                      repr((after, before)))

        wanted = ["POST /api/imap/messages/mark-read 401", "POST /api/sidecar/auth/restore 200",
                  "POST /api/imap/messages/mark-read 200"]
        calls = lambda: [line for line in requests(sidecar_log)[mark:]  # noqa: E731
                         if line.startswith(("POST /api/imap/messages/", "POST /api/sidecar/auth/"))]
        seen = wait_for(lambda: calls() == wanted, 10)
        results.check("the back end's log: the call refused, a restore, the call made again",
                      bool(ours) and bool(seen), repr((ours, calls())) + "\n" + tail(sidecar_log, 15))
        # The restore was Bob's: it ended the token the page had minted for him.
        ended, _ = back_end_get("/api/sidecar/auth/accounts", page_token or "none")
        results.check("the renewal was Bob's own session (the page's token for him has ended)", ended == 401, repr(ended))

        # The active inbox is still Ann's, in the back end and in the shell's store.
        status, listing = back_end_get("/api/sidecar/auth/accounts", ann_token)
        vault = invoke(wd, "read_secure_store", {"namespace": "session"})
        stored = json.loads(vault.get("value") or "{}").get("mail", {}).get("token") if vault.get("settled") == "resolved" else None
        results.check("the active inbox is unchanged: Ann's session is active and her token the stored one",
                      status == 200 and (listing or {}).get("active_session_id") == ann_sid and stored == ann_token,
                      repr((status, listing, stored == ann_token)))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path, servers=servers,
                logs=[("frontend.log", log_path), ("sidecar.log", sidecar_log)])


def main():
    return run_mail_e2e(run, "corvella-two-inboxes-e2e-")


if __name__ == "__main__":
    sys.exit(main())
