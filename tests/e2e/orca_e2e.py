#!/usr/bin/env python3
"""End to end, heard: the real shell, back end and Dovecot under Xvfb with Orca
speaking (default settings), keys sent as real X key events. The test reads what
Orca says and fails on a missing or doubled utterance. It runs itself inside
private namespaces with its own session and accessibility buses (orca_harness)."""
import os
import re
import shutil
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, invoke, run_e2e, run_logs, shell_env,  # noqa: E402
                     shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROWS_JS, signed_in_start  # noqa: E402
import orca_harness  # noqa: E402
from orca_harness import Orca, X11Keys, accessible_shell_env, find_window, start_accessibility_bus  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "heard@example.test", "heard-pass"
COUNT = 12
# The numbered plain messages, then a plain mail with a link and an HTML mail delivered
# before all of them (the list's last two rows).
TOTAL = COUNT + 2
SEARCH_SUBJECT = "Quarterly garden report"
SETTINGS_KEY = "accessibility-settings"


def lines_of(n):
    return [f"First line of message {n}.", "A line between.", f"Last line of message {n}."]


def with_lines(n, text):
    return text.replace(f"Body of message {n}.\r\n", "".join(line + "\r\n" for line in lines_of(n)))


def messages():
    rows = [with_lines(n, message_text(n, user=USER)) for n in range(1, COUNT + 1)]
    rows[0] = with_lines(1, message_text(1, subject=SEARCH_SUBJECT, user=USER, day=1))
    rows.insert(0, linked_message())
    rows.insert(0, html_message())
    return rows


LINKED_SUBJECT = "Notes on the web"
NOTES_URL = "https://example.org/plain-notes"


def linked_message():
    body = f"First line of the linked note.\r\nThe notes are at {NOTES_URL} for all.\r\nLast line of the linked note.\r\n"
    # Copied to a second address, so Reply All is offered.
    return (f"From: Linked Sender <linked@example.test>\r\nTo: {USER}\r\nCc: Second Reader <second@example.test>\r\n"
            f"Subject: {LINKED_SUBJECT}\r\n"
            "Date: Sun, 01 Nov 2026 00:30:00 +0000\r\nMessage-ID: <linked@example.test>\r\n\r\n" + body)


HTML_SUBJECT = "A formatted note"


def html_message():
    html = ("<html><body><p>First line of the formatted note.</p>"
            '<p>Read <a href="https://example.org/article">the article</a> on the web.</p>'
            "<p>Last line of the formatted note.</p></body></html>")
    return (f"From: Formatted Sender <formatted@example.test>\r\nTo: {USER}\r\nSubject: {HTML_SUBJECT}\r\n"
            "Date: Sun, 01 Nov 2026 00:00:00 +0000\r\nMessage-ID: <formatted@example.test>\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n")


def tab_from_reading(results, orca, keys, key, name, pattern, subject):
    """From the caret where the listener reads, Tab (or Shift+Tab) reaches the link that
    the pattern names, said once and said to be a link (Orca names the role with its text
    or just after it), not the page's edge; Escape then goes back to the mail's row."""
    mark = orca.quiet()
    keys.press(key)
    orca.expect_once(results, f"{key} from the reading position reaches {name}", pattern, since=mark)
    heard = orca.since(mark)
    results.check(f"{key} from the reading position says it is on a link", any(re.search(r"\blink\b", t) for t in heard),
                  repr(heard))
    orca.expect_none(results, f"{key} from the reading position does not go to the page's edge",
                     r"(?i)skip to main content", since=mark)
    mark = orca.quiet()
    keys.press("Escape")
    orca.expect_once(results, f"Escape leaves '{subject}' back to its row, spoken", rf"{re.escape(subject)}.* of \d+",
                     since=mark)


# Orca's focus on a row of the message list.
ROW_FOCUS = r"^list item \| "


def help_tab_round(results, orca, keys):
    """Tab through the open keyboard help: each stop is one of its controls, heard, and Tab
    past its last button comes back to its first, heard; focus never leaves the help."""
    stops = []
    for _ in range(8):
        mark = orca.idle(0.8)
        keys.press("Tab")
        orca.idle(0.8)
        stops.append((orca.focus(), orca.since(mark)))
        print(f"      help: tab → {orca.focus()!r}: {orca.since(mark)!r}", flush=True)
    names = [focus for focus, _ in stops]
    results.check("Tab in the help stays in the help", all(re.search(
        r"\| (Close dialog|Close help|Filter shortcuts|Filter dialog details)$|^list item \| .+: ", f) for f in names),
        repr(names))
    # The filter, where the help put focus on opening, is heard too when Tab comes back to it.
    unheard = [focus for focus, said in stops if not said]
    results.check("each Tab in the help is heard", not unheard, repr(stops))
    last = next((i for i, f in enumerate(names) if f == "push button | Close help"), None)
    after = stops[last + 1] if last is not None and last + 1 < len(stops) else None
    results.check("Tab past the help's last button comes back to its first, heard",
                  after is not None and after[0] == "push button | Close dialog"
                  and any(t.startswith("Close dialog push button") for t in after[1]), repr(stops))


def hear_control(results, orca, keys, name, description, focus, back=False, limit=40):
    """Tabs to the control Orca's focus names by the pattern and checks what is said
    of it: the name once, and the description once (a description given twice over,
    as `aria-describedby` and as a `title`, is heard twice)."""
    mark = orca.quiet()
    reached = orca.tab_until(keys, focus, back=back, limit=limit)
    results.check(f"Tab reaches {name!r}", reached is not None, repr(orca.since(mark)[-10:]))
    orca.quiet(1.5)
    heard = orca.since(mark)
    spoken = [t for t in heard if t.startswith(name)]
    results.check(f"{name!r} is spoken by its name once", len(spoken) == 1, repr(heard[-10:]))
    for each in [description] if isinstance(description, str) else description:
        said = sum(t.count(each) for t in heard)
        results.check(f"{name!r} has its description {each[:30]!r}… said once", said == 1, repr(heard[-10:]))


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = None
    orca = None
    try:
        dovecot = Dovecot(USER, PASSWORD, messages())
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
        results.check("the inbox lists the server's messages", len(rows) == TOTAL, repr(len(rows)))
        window = find_window(display, shell_pid(driver.pid, app))
        if not results.check("the shell's window is found", window is not None):
            return
        keys = X11Keys(display, window)
        keys.focus()
        if not orca.hears_app(results):
            return

        # The restored start's window is the last frame Orca announced; the sign-in
        # window before it had a start of its own.
        orca.wait_for(r"^landmark Inbox", timeout=20)
        frames = [i for i, t in enumerate(orca.spoken()) if t == "Corvella frame."]
        # The shell's start and the mailbox's first load each say they are done.
        start = frames[-1] if frames else 0
        orca.wait_for(r"^notification (Corvella is loaded and ready|Email data loaded successfully)\.$",
                      since=start, timeout=20)
        orca.quiet(2.0)
        ready = [t for t in orca.since(start) if t in ("notification Corvella is loaded and ready.",
                                                        "notification Email data loaded successfully.")]
        results.check("start-up ends with the inbox's readiness spoken, each text once",
                      bool(ready) and len(ready) == len(set(ready)), repr(orca.since(start)))

        # A page's call of the native announcement reaches Orca, once, as a notification.
        mark = orca.quiet()
        answer = invoke(wd, "announce_native", {"text": "Heard through the shell.", "politeness": "assertive"})
        results.check("announce_native answers null", answer.get("settled") == "resolved" and answer.get("isNull"),
                      repr(answer))
        orca.expect_once(results, "a native announcement is spoken as a notification",
                         r"^notification Heard through the shell\.$", since=mark)
        mark = orca.quiet()
        invoke(wd, "announce_native", {"text": "   ", "politeness": "polite"})
        orca.quiet()
        orca.expect_none(results, "a blank announcement says nothing", r"notification", since=mark)

        # Moving through the rows: each row once, with its place in the list.
        orca.tab_until(keys, ROW_FOCUS)
        orca.quiet()
        first = wd.execute(ACTIVE_JS) or {}
        results.check("Tab reaches the message list", first.get("role") == "option", repr(first))
        newest = COUNT
        for step in (1, 2):
            mark = orca.quiet()
            keys.press("Down")
            n = newest - step
            orca.expect_once(results, f"Down speaks row {step + 1} once", rf"Message {n:03d}\b", since=mark)
            said = orca.since(mark)
            results.check(f"row {step + 1}'s position is spoken", any(f"{step + 1} of {TOTAL}" in t for t in said),
                          repr(said))
            results.check(f"row {step + 1}'s read state is said once",
                          sum(t.count("Unread") for t in said) == 1, repr(said))

        # The menu bar opens with F10; Escape closes it and Orca is back on the row.
        row = wd.execute(ACTIVE_JS) or {}
        mark = orca.quiet()
        keys.press("F10", pause=0.6)
        orca.quiet()
        keys.press("Escape", pause=0.3)
        keys.press("Escape", pause=0.3)
        n = newest - 2
        orca.expect_once(results, "closing the menu bar speaks the row focus went back to",
                         rf"Message {n:03d}", since=mark)
        results.check("the page keeps the same focused row", (wd.execute(ACTIVE_JS) or {}).get("id") == row.get("id"),
                      repr((row, wd.execute(ACTIVE_JS))))

        # Control+Space checks the focused row (Orca keeps X for itself); the bulk
        # bar archives it; both confirmations are heard once.
        mark = orca.quiet()
        keys.press("ctrl+space")
        orca.expect_once(results, "Control+Space checks the row and says so",
                         r"^notification Selected\. 1 message selected\.$", since=mark)
        # Back on the checked row from its neighbour: its checked state is heard.
        results.check("the checked row's label says so",
                      "checked" in ((wd.execute(ACTIVE_JS) or {}).get("label") or ""), repr(wd.execute(ACTIVE_JS)))
        mark = orca.quiet()
        keys.press("Down", pause=0.4)
        keys.press("Up")
        orca.expect_once(results, "a checked row says it is checked", rf"Message {n:03d}\b.*(?<!not )\bchecked\b", since=mark)
        archive = orca.tab_until(keys, r"^push button \| Archive$", back=True)
        results.check("the bulk bar's Archive button is reached", archive is not None, repr(wd.execute(ACTIVE_JS)))
        mark = orca.quiet()
        keys.press("Return")
        orca.expect_once(results, "archiving speaks its confirmation", r"^notification Archived 1 message\.$",
                         since=mark, timeout=20)
        gone = wait_for(lambda: f"Message {n:03d}" in dovecot.subjects("Archive"), 20)
        results.check("the message is in the server's Archive", bool(gone), repr(dovecot.subjects("Archive")))

        # Search: its result is spoken.
        mark = orca.quiet()
        box = orca.tab_until(keys, r"^entry \| Search within Inbox", back=True)
        results.check("the search box is reached", box is not None and (wd.execute(ACTIVE_JS) or {}).get("id") == "email-search",
                      repr(wd.execute(ACTIVE_JS)))
        # Orca passes letters on only once it knows focus is in the entry; on a loaded machine
        # it is still speaking the sidebar's buttons Shift+Tab went past.
        results.check("Orca hears focus in the search box",
                      orca.wait_for(r"(?i)search.*entry|entry.*search", since=mark, timeout=45) is not None,
                      repr(orca.since(mark)))
        results.check("the current folder says so on the way", any(t.startswith("Inbox, current folder") for t in
                                                                   orca.since(mark)), repr(orca.since(mark)))
        # Under load Orca lags: the letters must reach it after it has taken the entry.
        mark = orca.idle()
        keys.type("garden")
        orca.expect_once(results, "search speaks its result", r"^notification Showing results for garden\b",
                         since=mark, timeout=20)
        clear = orca.tab_until(keys, r"^push button \| Clear email search$", limit=4)
        keys.press("Return")
        wait_for(lambda: len(wd.execute(ROWS_JS) or []) == TOTAL - 1, 20)
        results.check("the search is cleared", clear is not None and len(wd.execute(ROWS_JS) or []) == TOTAL - 1,
                      repr(len(wd.execute(ROWS_JS) or [])))

        # The keyboard help opens with F1, is read, and Escape returns to the row. On the
        # way back, the list's name tells its new size.
        mark = orca.mark()
        reached = orca.tab_until(keys, ROW_FOCUS)
        orca.expect_once(results, "the list's name says its size after the archive",
                         rf"^Message list, {TOTAL - 1} messages\b", since=mark)
        row = wd.execute(ACTIVE_JS) or {}
        results.check("Tab returns to the message list", reached is not None and row.get("role") == "option", repr(row))
        row_label = re.escape(row.get("label", "")[:40])
        mark = orca.quiet()
        keys.press("F1")
        orca.expect_once(results, "F1 opens the keyboard help and it is read once",
                         r"Use these shortcuts to move through Corvella", since=mark)
        help_tab_round(results, orca, keys)
        mark = orca.quiet()
        keys.press("Escape")
        orca.expect_once(results, "Escape closes the help back to the row, spoken", row_label or "no row",
                         since=mark)

        # Opening the row: the reader lands in the message, and Down reads its header
        # and body line by line.
        opened = re.search(r"Message (\d{3})", (row or {}).get("label", ""))
        number = int(opened.group(1)) if opened else 0
        mark = orca.quiet()
        keys.press("Return", pause=1.0)
        # The row's preview holds the same words: what is heard counts from the opening on.
        orca.wait_for(rf"^notification Reading message from Sender {number}\b", since=mark)
        mark = orca.quiet()
        orca.read_down_until(keys, f"Last line of message {number}.", mark, limit=10)
        heard = orca.since(mark)
        for name, pattern in (("the sender", rf"Sender {number}\b"), ("the date", r"Nov\w*\s+\d+|\d{4}"),
                              ("the body's first line", rf"First line of message {number}\."),
                              ("the body's last line", rf"Last line of message {number}\.")):
            results.check(f"an opened message lets the listener hear {name}",
                          any(re.search(pattern, t) for t in heard), repr(heard[-20:]))

        # Escape, with the caret somewhere in the body, goes back to the same row, spoken.
        mark = orca.quiet()
        keys.press("Escape")
        orca.expect_once(results, "Escape leaves the message back to the same row, spoken",
                         rf"Message {opened.group(1) if opened else 'none'}\b.* of \d+", since=mark)

        # An HTML mail (the last row): opened, its lines read one by one, its link heard as
        # a link, and Escape back to its row.
        keys.press("End", pause=0.5)
        mark = orca.quiet()
        keys.press("Return", pause=1.0)
        orca.wait_for(r"^notification Reading message from Formatted Sender", since=mark)
        mark = orca.quiet()
        orca.read_down_until(keys, "Last line of the formatted note.", mark)
        heard = orca.since(mark)
        for name, pattern in (("the sender", r"Formatted Sender"), ("the body's first line", r"First line of the formatted note\."),
                              ("the link, as a link", r"\blink\b"),
                              ("the body's last line", r"Last line of the formatted note\.")):
            results.check(f"an opened HTML mail lets the listener hear {name}",
                          any(re.search(pattern, t) for t in heard), repr(heard[-20:]))
        # Shift+Tab from the caret on the last line goes to the control before it: the link.
        tab_from_reading(results, orca, keys, "shift+Tab", "the HTML mail's link before it", r"^the article\b", HTML_SUBJECT)

        # The plain mail with a link (the row above): read down to the link's line, then
        # Tab goes from there to the link, read whole.
        mark = orca.quiet()
        keys.press("Up", pause=0.5)
        keys.press("Return", pause=1.0)
        orca.wait_for(r"^notification Reading message from Linked Sender", since=mark)
        mark = orca.quiet()
        results.check("the plain mail's line with the link is read", orca.read_down_until(keys, "The notes are at", mark),
                      repr(orca.since(mark)[-20:]))
        tab_from_reading(results, orca, keys, "Tab", "the plain mail's link, read whole",
                         rf"^{re.escape(NOTES_URL)}(?:\s|\.|$)", LINKED_SUBJECT)

        # The reader's toolbar, back from the body: Reply All and Read Aloud are named by
        # their text, their longer labels heard as descriptions.
        mark = orca.quiet()
        keys.press("Return", pause=1.0)
        orca.wait_for(r"^notification Reading message from Linked Sender", since=mark)
        hear_control(results, orca, keys, "Reply All", "Reply to all recipients", r"\| Reply All$", back=True)
        hear_control(results, orca, keys, "Read Aloud", "Read this message aloud", r"\| Read Aloud$", back=True)

        # The screen curtain's switch is named by its text, its longer label and what Vel Mora
        # is said once each as its description.
        hear_control(results, orca, keys, "Vel Mora",
                     ("Enable Vel Mora mode. Hide all visual elements for screen reader use.", "Hides all visual elements."),
                     r"\| Vel Mora$")
        # Space lowers the curtain and raises it again: each is heard once, as the switch's
        # new state and the curtain's own words, and the page lives on. (Lowered, the switch
        # is named "Show UI", its longer label its description; Orca keeps the name it read
        # first, and drawing the focused switch anew for the new name ended the web process
        # as the curtain restyled the page.)
        for state, words in (("pressed", r"^notification Vel Mora mode activated\."),
                             ("not pressed", r"^notification Vel Mora mode turned off\.")):
            mark = orca.quiet()
            keys.press("space", pause=1.0)
            orca.quiet(1.5)
            heard = orca.since(mark)
            results.check(f"Space on the curtain's switch is heard once as {state!r}, with the curtain's words once",
                          heard.count(state) == 1 and sum(bool(re.search(words, t)) for t in heard) == 1,
                          repr(heard[-10:]))
        results.check("the page lives on after the curtain went down and up",
                      not any(t.startswith("notification Corvella's window stopped") for t in orca.spoken()))

        # Read Messages in Plain Text on, from the menu bar: the HTML mail's body, tabbed onto,
        # is read line by line and the page lives on.
        # The mail user holds a product account (the harness made it), so no offer comes up.
        results.check("no product-account offer covers the inbox", not wd.execute(
            "return !!document.querySelector('.corvella-onboarding-overlay')"))
        # The inbox's key first, back to its first row from the switch: the list is where the
        # menu hands focus back to.
        mark = orca.quiet()
        keys.press("ctrl+1", pause=1.0)
        orca.wait_for(r"\b1 of \d+", since=mark, timeout=30)
        chosen = orca.choose_menu_item(keys, "Accessibility", "Read Messages in Plain Text")
        results.check("the menu bar's Read Messages in Plain Text is reached and chosen", chosen, orca.focus())
        results.check("the setting is on", bool(wait_for(lambda: wd.execute(
            f"return JSON.parse(localStorage.getItem('{SETTINGS_KEY}') || '{{}}').alwaysPreferPlainText === true"), 10)))
        row = orca.tab_until(keys, ROW_FOCUS)
        results.check("after the menu Tab reaches the message list", row is not None, repr(wd.execute(ACTIVE_JS)))
        keys.press("End", pause=0.5)
        mark = orca.quiet()
        keys.press("Return", pause=1.0)
        body = orca.tab_until(keys, r"Plain text email content")
        results.check("Tab reaches the HTML mail's body in the plain-text view", body is not None, repr(orca.since(mark)[-20:]))
        # On the way, the read-state button of the mail, read since its first opening.
        results.check("the read message's read-state button offers Mark as unread",
                      any(t.startswith("Mark as unread") for t in orca.since(mark)), repr(orca.since(mark)[-20:]))
        orca.expect_none(results, "the read message's read-state button does not offer Mark as read", r"^Mark as read\b",
                         since=mark)
        mark = orca.quiet()
        orca.read_down_until(keys, "Last line of the formatted note.", mark, limit=4)
        orca.expect_once(results, "Down reads the plain view of the HTML mail to its last line",
                         r"Last line of the formatted note\.", since=mark)
        alive = wd.execute("return document.querySelector('.message-plain') !== null")
        results.check("the page lives on after its plain body was read", alive is True, repr(alive))
        mark = orca.quiet()
        keys.press("Escape")
        orca.expect_once(results, "Escape leaves the plain view back to the HTML mail's row, spoken",
                         rf"{HTML_SUBJECT}.* of \d+", since=mark)
        # Noise heard nowhere in the run: rows said "not selected", and the view itself
        # "grayed" whenever the window or a closed menu handed it focus.
        orca.expect_none(results, "no row is said to be not selected", r"\bnot selected\b")
        orca.expect_none(results, "nothing is said to be grayed", r"^grayed\.?$")
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        if results.failed and orca:
            print("--- what Orca said:\n" + "\n".join("    " + t for t in orca.spoken()[-60:]), flush=True)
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
    if missing or not os.path.exists("/usr/sbin/dovecot") or shutil.which("xdotool") is None:
        print(f"skipped: not installed: {', '.join(missing) or 'dovecot'}", flush=True)
        return 77
    orca_harness.enter_private_session()

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-orca-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
