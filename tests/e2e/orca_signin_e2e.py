#!/usr/bin/env python3
"""End to end, heard: signing in from an empty profile by password under Orca (default
settings), keys sent as real X key events, with the real shell, back end, Dovecot and a
loopback directory of mail settings. Each step's heading, the provider grid's cards and
the form's fields and errors are heard, once each. It runs itself inside private
namespaces with their own session and accessibility buses (orca_harness); the system's
trust store there also trusts the test's Dovecot, as it would a real provider."""
import os
import re
import shutil
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, new_session, run_e2e, run_logs, shell_env,  # noqa: E402
                     shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
import orca_harness  # noqa: E402
from orca_harness import Orca, X11Keys, accessible_shell_env, find_window, start_accessibility_bus  # noqa: E402
from signin_e2e import ACTIVE_JS, HEADING_JS, ROOT_VIEW_JS, IspDatabase, trust_in_this_namespace, untrust  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD, WRONG = "listener@example.test", "right-pass", "wrong-pass"
COUNT = 3


def address_heard(results, named):
    """The address field, heard by its name, is heard with its value too."""
    results.check("the filled address field is heard with its value",
                  len(named) == 1 and USER in named[0], repr(named))


def waited(orca, at, key, what, pattern):
    """Prints how long the user waited, by Orca's own clock, from `key` to the control it
    brings being spoken (`what`), and how many events Orca took first."""
    timed = orca.key_to_speech(key, pattern, since_line=at)
    heard = f"{timed[0]} ms ({len(timed[1])} object events queued first)" if timed else "not heard"
    print(f"{what}: {heard}", flush=True)
    return timed


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = isp = orca = None
    mounted = False
    try:
        dovecot = Dovecot(USER, PASSWORD, [message_text(n, user=USER) for n in range(1, COUNT + 1)])
        isp = IspDatabase(root, USER.split("@")[1], dovecot.imaps)
        trust_in_this_namespace(root, os.path.join(dovecot.root, "cert.pem"))
        mounted = True
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        if not results.check("the accessibility bus starts", start_accessibility_bus(procs, xvfb_log)):
            return
        orca = Orca.start(procs, root, display)
        if not results.check("Orca starts and speaks", orca.ready, tail(orca.log_path, 20)):
            return
        env = accessible_shell_env(shell_env(home, display))
        env.update(CORVELLA_AUTOCONFIG_BASE_URL=isp.base_url(), CORVELLA_AUTOCONFIG_CA_FILE=isp.cert)
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        results.check("an empty profile starts on the sign-in view",
                      wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 40), repr(wd.execute(ROOT_VIEW_JS)))
        window = find_window(display, shell_pid(driver.pid, app))
        if not results.check("the shell's window is found", window is not None):
            return
        keys = X11Keys(display, window)
        keys.focus()
        if not orca.hears_app(results):
            return

        # Welcome: its words once, and the button focus landed on.
        orca.expect_once(results, "the welcome is heard", r"Welcome to Corvella\. Sign up to choose", timeout=40)
        wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "login-main-action", 10)
        orca.quiet()

        # The provider grid: its step, then each card by the arrow keys.
        mark = orca.quiet()
        at = orca.line_mark()
        keys.press("Return")
        orca.expect_once(results, "the provider step is heard",
                         r"Choose your email provider\. Use arrow keys to move between providers", since=mark, timeout=30)
        orca.wait_for(r"radio button", since=mark)
        results.check("the first card is heard as a radio button",
                      re.search(r"Sign in with Gmail\b.*radio button", " ".join(orca.since(mark))) is not None,
                      repr(orca.since(mark)))
        waited(orca, at, "Return", "Return on the welcome's button -> the first card heard", r"^Sign in with Gmail\b")
        for name in ("Outlook", "Apple Mail"):
            mark = orca.quiet()
            at = orca.line_mark()
            keys.press("Right")
            orca.expect_once(results, f"Right speaks the {name} card once", rf"^Sign in with {name}\b", since=mark,
                             timeout=30)
            # A focus move with nothing else changing on the page: a floor for the step changes.
            waited(orca, at, "Right", f"Right to the {name} card -> heard", rf"^Sign in with {name}\b")
        mark = orca.quiet()
        keys.press("End")
        orca.expect_once(results, "End speaks the Other card once", r"^Sign in with Other\b", since=mark, timeout=30)

        # The form: its step, then each field by its name. Focus lands in the new step as it
        # comes in, before the old one's removal reaches Orca: the address field is heard.
        form_mark = mark = orca.quiet()
        at = orca.line_mark()
        keys.press("Return")
        orca.expect_once(results, "the sign-in step is heard", r"Login with Other\. Enter your email and password\.",
                         since=mark, timeout=40)
        wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "userEmail", 10)
        orca.idle()
        orca.expect_none(results, "the empty address field is not called invalid", r"(?i)\binvalid\b", since=form_mark)
        # Heard, the empty field is one entry with its name: its example address, shown as a
        # placeholder, is not read in pieces of its own.
        said = orca.since(form_mark)
        waited(orca, at, "Return", "Return on a provider card -> the address field heard",
               r"(?i)^email address entry\b")
        entry = [t for t in said if re.search(r"(?i)^email address entry\b", t)]
        example = [t for t in said if re.search(r"name@|example\.com|^@", t)]
        results.check("the empty address field is heard once, in one piece", len(entry) == 1 and example == entry,
                      repr(said))
        keys.type(USER)
        mark = orca.idle()
        keys.press("Tab")
        results.check("Tab to the password field is heard by its name", orca.wait_for(
            r"(?i)^password\b.*(password text|entry)", since=mark, timeout=30) is not None, repr(orca.since(mark)))
        orca.expect_once(results, "the server lookup is heard", r"Mail server settings were filled in automatically\.",
                         since=mark, timeout=30)
        mark = orca.idle()
        keys.press("shift+Tab")
        orca.wait_for(re.escape(USER), since=mark, timeout=30)
        orca.idle()
        # Back into the filled field: its name, and nothing selected said
        # ahead of it or with it. (Orca passes over the focus of a field it saw the caret move
        # in, and the web view selects the whole text as Shift+Tab arrives: the form gives the
        # focus itself, and the field it was typed in is rebuilt once left.)
        back = orca.since(mark)
        named = [t for t in back if re.search(r"(?i)^email address entry\b", t)]
        results.check("Shift+Tab back to the filled address field is heard once by its name, nothing selected before or with it",
                      len(named) == 1 and "selected" not in named[0]
                      and not any(t in (USER, "selected") for t in back[:back.index(named[0])]), repr(back))
        address_heard(results, named)
        # Orca may take the field without speaking it when the card that had focus is gone
        # (its caret event comes first); that it knows the field by its name is in its own
        # record of focus.
        heard_name = any(re.search(r"(?i)^email address\b.*entry", t) for t in orca.since(form_mark))
        known = any("locusOfFocus" in line and "[entry | Email address]" in line for line in orca.lines())
        results.check("the address field is known to Orca by its name, and heard so when it speaks it",
                      heard_name or known, repr(orca.since(form_mark)))
        orca.idle()
        keys.press("Tab")

        # A wrong password, then on through the filled form by Tab: each field by its name
        # and its value, once, none of them "invalid", no placeholder read as a value.
        orca.idle()
        keys.type(WRONG)
        # Back to the address, then on into the password just typed: each filled field heard
        # once by its name, nothing of it said as selected.
        for label, combo, named in (("Shift+Tab from the typed password to the address field", "shift+Tab", r"(?i)^email address entry\b"),
                                    ("Tab into the filled password field", "Tab", r"(?i)^password password text\s+\S")):
            mark = orca.idle()
            keys.press(combo)
            orca.wait_for(named, since=mark, timeout=30)
            orca.quiet(2.0)
            said = orca.since(mark)
            results.check(f"{label} is heard once by its name, nothing selected",
                          len([t for t in said if re.search(named, t)]) == 1 and not any("selected" in t for t in said),
                          repr(said))
        values = wd.execute("return Object.fromEntries(['imapHost', 'imapPort', 'smtpPort', 'smtpHost']"
                            ".map((id) => [id, document.getElementById(id).value]));")
        fields_mark = orca.idle()
        keys.press("Tab")
        orca.expect_once(results, "the name field is heard by its name", r"(?i)^your name \(optional\)",
                         since=fields_mark, timeout=30)
        for _ in range(2):  # the lookup button, then the IMAP server
            mark = orca.idle()
            at = orca.line_mark()
            keys.press("Tab")
        for label, key in (("IMAP server", "imapHost"), ("IMAP port", "imapPort"), ("SMTP port", "smtpPort"),
                           ("SMTP server", "smtpHost")):
            # The entry is heard by its name and with its value, once, and nothing of it before
            # that: the form gives focus with the caret at the end, so no selected text is said
            # on its own ahead of the name. (A field whose text runs WebKitGTK reports empty is
            # named without its value.)
            named = rf"(?i)^{label} entry\b"
            orca.wait_for(named, since=mark, timeout=30)
            orca.quiet(2.0)
            said = orca.since(mark)
            heard = [t for t in said if re.search(named, t)]
            results.check(f"the filled {label} field is heard once by its name, with its value {values[key]}",
                          len(heard) == 1 and values[key] in heard[0], repr(said))
            # A field reached within the form: the floor for the address field's figure.
            waited(orca, at, "Tab", f"Tab to the filled {label} field -> heard", named)
            ahead = said[:said.index(heard[0])] if heard else said
            results.check(f"the filled {label} field's text is not said on its own, nor as selected, before its name",
                          not any(t in (values[key], "selected") for t in ahead) and "selected" not in " ".join(heard),
                          repr(said))
            mark = orca.idle()
            at = orca.line_mark()
            if key != "smtpHost":
                keys.press("Tab")
        orca.expect_none(results, "no filled field is called invalid", r"(?i)\binvalid\b", since=fields_mark)
        orca.expect_none(results, "no placeholder is read for a filled field", r"example\.com", since=fields_mark)
        keys.press("Tab")  # the STARTTLS box
        mark = orca.idle()
        keys.press("Tab")
        results.check("the Sign in button is reached by Tab", orca.wait_for(r"(?i)^sign in\b.*button", since=mark,
                                                                            timeout=30) is not None,
                      repr(orca.since(mark)))
        mark = orca.idle()
        keys.press("Return")
        orca.expect_once(results, "the sign-in's start is heard", r"Signing in to Other\. Please wait\.", since=mark,
                         timeout=30)
        failed = wait_for(lambda: (wd.execute(
            "const t = document.querySelector('#login-region [role=alert]'); "
            "return t && t.getAttribute('aria-live') === 'assertive' ? "
            "(t.querySelector('.status-toast-text') || t).textContent.trim() : null;")), 60) or ""
        results.check("the sign-in fails with the back end's words", bool(failed), repr(failed))
        if failed:
            orca.expect_once(results, "the failure's words are heard once", re.escape(failed[:40]), since=mark, timeout=30)
        results.check("focus goes to the error", wait_for(lambda: "status-toast-text" in (wd.execute(
            "return document.activeElement ? document.activeElement.className : ''") or ""), 10))

        # The right password opens the inbox, and that is heard. From the error, Shift+Tab
        # goes back through the form to the password field, heard by its name once.
        mark = orca.idle()
        reached = orca.tab_until(keys, r"^password text \| Password\b", back=True, limit=16)
        orca.quiet(1.5)
        said = orca.since(mark)
        results.check("Shift+Tab from the error back to the password field: heard once by its name, nothing said as selected"
                      " on the way",
                      reached is not None and len([t for t in said if re.search(r"(?i)^password password text\b", t)]) == 1
                      and not any("selected" in t for t in said), f"focus {orca.focus()!r}; heard {said!r}")
        keys.press("ctrl+a")
        keys.type(PASSWORD)
        mark = orca.idle()
        keys.press("Return")
        orca.expect_once(results, "the sign-in is heard", rf"Successfully signed in as {re.escape(USER)}", since=mark,
                         timeout=60)
        results.check("the inbox opens", wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "ready", 30),
                      repr(wd.execute(ROOT_VIEW_JS)))
        orca.expect_none(results, "nothing on the road is said to be grayed", r"^grayed\.?$")

        # The add-inbox overlay from the menu bar: heard by its name; Escape closes it and
        # focus goes back.
        mark = orca.idle()
        opened = orca.choose_menu_item(keys, "File", "Add Inbox...") and wait_for(
            lambda: wd.execute("return !!document.querySelector('.overlay-shell')"), 15)
        if results.check("the menu opens the add-inbox overlay", bool(opened), repr(orca.since(mark))):
            orca.expect_once(results, "the overlay is heard by its name", r"(?i)\badd inbox\b.*dialog|dialog.*\badd inbox\b",
                             since=mark, timeout=30)
            orca.idle()
            mark = orca.idle()
            keys.press("Escape")
            results.check("Escape closes the overlay", wait_for(
                lambda: wd.execute("return !document.querySelector('.overlay-shell')"), 15))
            results.check("and the page behind is no longer inert", not wd.execute(
                "return document.querySelector('.app-font-scale-surface').hasAttribute('inert')"))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        if orca and (results.failed or os.environ.get("CORVELLA_ORCA_TRANSCRIPT")):
            print("--- what Orca said:\n" + "\n".join("    " + t for t in orca.spoken()[-80:]), flush=True)
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if mounted:
            untrust()
        if isp:
            isp.stop()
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
    return run_e2e(go, "corvella-orca-signin-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
