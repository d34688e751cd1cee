#!/usr/bin/env python3
"""End to end, heard: creating the Corvella account under Orca (default settings), keys sent
as real X key events, with the real shell, back end, Dovecot and the real account service on
loopback (its mail through msmtpd). The user has a mailbox and no account: after the inbox's
sign-in the onboarding dialog asks for one. Heard once each: the dialog's opening and name,
the sign-up's fields as Tab reaches them, Create Account, the verification step, a wrong
code's error, the code field by its name on the way back to it, the right code's success
and the details step that follows. Then, signed in to the account: the screenshot key,
turned on (and its clipboard copy off) in the Accessibility tab by Tab and Space, and its
confirmation; in the settings panel the update check's result against a loopback feed
signed with a throw-away key (the shell is the release build that reads its version and
feed from beside it), the download's steps and its end, never a percentage; and the
Support tab's board, its list and a vote. It runs itself inside private namespaces with
their own session and accessibility buses (orca_harness)."""
import json
import os
import re
import shutil
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, end_run, new_session, run_e2e, run_logs, shell_env,  # noqa: E402
                     shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
from account_fixture import AccountService, Relay, account_service_binary  # noqa: E402
import orca_harness  # noqa: E402
from orca_harness import Orca, X11Keys, accessible_shell_env, find_window, start_accessibility_bus  # noqa: E402
from signin_e2e import ACTIVE_JS, ROOT_VIEW_JS, IspDatabase, trust_in_this_namespace, untrust  # noqa: E402
from desktop_e2e import NEW, UpdateServer, make_release  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, MAIL_PASSWORD = "listener@example.test", "mail-pass"
ACCOUNT_PASSWORD = "heard-account-pass"
WRONG_CODE = "2222-3333-4444-5555"
DIALOG_JS = "return !!document.querySelector('[role=dialog][aria-labelledby=corvella-account-title]');"
SETTINGS_JS = "return !!document.querySelector('.settings-modal-root');"
BOARD_TITLE = "Bigger buttons"
WELCOME_JS = ("return [...document.querySelectorAll('[role=dialog],[role=alertdialog]')]"
              ".some((d) => d.textContent.includes('Welcome to Corvella'));")


def press(keys, orca, combo, until=None, settle=1.5):
    """One key, and what Orca says of it until it has gone quiet."""
    mark = orca.idle(0.8)
    keys.press(combo, pause=0.4)
    if until:
        orca.wait_for(until, since=mark, timeout=30)
    orca.idle(settle)
    said = orca.since(mark)
    print(f"      {combo} → {orca.focus()!r}: {said!r}", flush=True)
    return said


def heard_once(results, name, said, pattern):
    n = sum(bool(re.search(pattern, t)) for t in said)
    return results.check(name, n == 1, ("never spoken" if n == 0 else f"spoken {n} times") + f"; heard {said!r}")


def tab_to(results, keys, orca, name, focus, heard, back=False, limit=12):
    """Tab (or Shift+Tab) until Orca's focus matches `focus`; the control is heard once by its name on arrival."""
    mark = orca.idle(0.8)
    found = orca.tab_until(keys, focus, back=back, limit=limit)
    orca.quiet(1.5)
    said = orca.since(mark)
    return results.check(name, found is not None and sum(bool(re.search(heard, t)) for t in said) == 1,
                         f"focus {orca.focus()!r}; heard {said[-8:]!r}")


def board_loads(home, orca):
    """How many times the board's list has been fetched (the back end's request log), once
    Orca has had time to speak what the last one brought."""
    path = os.path.join(home, ".local", "share", APP_ID, "logs", "sidecar.log")

    def count():
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return sum("GET /api/client-sync/support/features 200" in line for line in f)
        except OSError:
            return 0
    n = count()
    for _ in range(3):
        orca.idle(2.0)
        if count() == n:
            break
        n = count()
    return n


def screenshot_settings(results, wd, keys, orca):
    """The screenshot key is off by default: in the Accessibility tab Space turns it on and the
    clipboard copy off, each switch reached by Tab; the folder stays the default. Answers the
    folder the panel shows."""
    said = press(keys, orca, "ctrl+comma", until=r"\bAccount page tab\b")
    results.check("the settings key opens the panel on its Account tab, heard",
                  any(re.search(r"\bAccount page tab\b", t) for t in said), repr(said))
    said = press(keys, orca, "Right", until=r"\bAccessibility page tab\b")
    heard_once(results, "Right to the Accessibility tab is heard once by its name", said, r"\bAccessibility page tab\b")
    press(keys, orca, "Down")
    tab_to(results, keys, orca, "Tab reaches the screenshot settings' button, heard once by its name",
           r"^push button \| Window screenshots\b", r"^Window screenshots\b", limit=30)
    said = press(keys, orca, "Return", until=r"^notification Window screenshot settings expanded\.$")
    heard_once(results, "Return opens the screenshot settings, said once", said,
               r"^notification Window screenshot settings expanded\.$")
    for name, turned_on, told in (("Screenshot Shortcut", True, r"^notification Window screenshot shortcut enabled\. "),
                                  ("Copy To Clipboard", False,
                                   r"^notification Screenshots will no longer be copied to the clipboard\.$")):
        if not tab_to(results, keys, orca, f"Tab reaches the {name} switch, heard once by its name",
                      rf"\| {name}$", rf"^{name}\b", limit=6):
            continue
        said = press(keys, orca, "space", until=told)
        heard_once(results, f"Space turns {name} {'on' if turned_on else 'off'}, told once", said, told)
        state = r"^(on|checked|pressed)\.?$" if turned_on else r"^(off|not checked|not pressed)\.?$"
        results.check(f"the {name} switch's new state is heard", any(re.search(state, t) for t in said), repr(said))
    folder = (wd.execute("return (document.querySelector('.save-location-path') || {}).textContent || '';") or "").strip()
    said = press(keys, orca, "Escape", settle=2.0)
    results.check("Escape closes the panel", wait_for(lambda: not wd.execute(SETTINGS_JS), 15), repr(said))
    return folder


def signed_in_desktop(results, wd, keys, orca, service, home, app_dir):
    """Signed in to the account: the screenshot key, the update card and the board, by keys."""
    # The account's welcome is heard by the walk above; Escape takes the user to the inbox.
    results.check("the account's welcome is shown", wait_for(lambda: wd.execute(WELCOME_JS), 20))
    orca.idle(0.8)
    keys.press("Escape")
    results.check("Escape leaves the welcome for the inbox", wait_for(lambda: not wd.execute(WELCOME_JS), 20))
    folder = screenshot_settings(results, wd, keys, orca)
    downloads = os.path.join(home, "Downloads")
    results.check("the panel shows the Downloads folder as the pictures' folder", folder == downloads, repr(folder))
    mark = orca.idle(0.8)
    keys.press("alt+shift+s")
    orca.expect_once(results, "the screenshot's confirmation is heard once",
                     r"Saved screenshot as Corvella-screenshot-\d+\.png\.", since=mark, timeout=30)
    saved = os.listdir(downloads) if os.path.isdir(downloads) else []
    results.check("the screenshot key saved one picture into the Downloads folder", len(saved) == 1, repr(saved))

    # The Account tab again: Shift+Tab from its tab goes round to the end of the tab, where the
    # update card is; the check, then Tab on to the update.
    said = press(keys, orca, "ctrl+comma", until=r"\bAccount page tab\b")
    results.check("the settings key opens the panel on the Account tab",
                  wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "account-tab", 20),
                  repr(wd.execute(ACTIVE_JS)))
    tab_to(results, keys, orca, "Shift+Tab from the Account tab reaches Check now, heard once by its name",
           r"^push button \| Check now$", r"(?i)^check now\b.*button", back=True)
    mark = orca.idle(0.8)
    keys.press("Return")
    orca.expect_once(results, "the update check's result is heard once", r"A new version of Corvella is ready\.",
                     since=mark, timeout=30)
    # Disabled while it checks, the button loses focus to the page; it gets it back after.
    results.check("after the check focus is back on Check now", wait_for(
        lambda: (wd.execute(ACTIVE_JS) or {}).get("text") == "Check now", 10), repr(wd.execute(ACTIVE_JS)))
    orca.expect_none(results, "and Check now is not said again", r"(?i)^check now\b", since=mark)
    said = press(keys, orca, "Tab", until=r"(?i)^update now\b")
    heard_once(results, "Tab from Check now reaches Update now, heard once by its name", said,
               r"(?i)^update now\b.*button")
    mark = orca.idle(0.8)
    keys.press("Return")
    for step, pattern in (("its start", r"Getting your update ready\.\.\."),
                          ("its installing", r"Finishing your update\.\.\."),
                          ("its end", r"Your update is ready\. Restart Corvella when you are ready\.")):
        orca.expect_once(results, f"the download's step, {step}, is heard once", pattern, since=mark, timeout=60)
    orca.expect_none(results, "no percentage of the download is heard", r"\d+% downloaded", since=mark)
    with open(os.path.join(app_dir, "release.json")) as f:
        results.check("the new version is installed", json.load(f).get("version") == NEW)
    # Update now goes with the update's end: focus goes on to Restart now, not to the page.
    results.check("at the update's end focus is on Restart now, and Orca knows it by its name",
                  wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("text") == "Restart now", 10)
                  and wait_for(lambda: orca.focus() == "push button | Restart now", 10),
                  f"focus {orca.focus()!r}, {wd.execute(ACTIVE_JS)!r}; heard {orca.since(mark)[-6:]!r}")
    orca.quiet(1.5)
    heard_once(results, "Restart now is heard once as focus reaches it", orca.since(mark), r"(?i)^restart now\b.*button")

    # The Support tab: Tab on round to the tab strip, Right to its tab, Return; its board's
    # list, then Tab to a vote and Return.
    other = service.hold_account("board@example.test")
    status, _ = service.call("POST", "/client-sync/support/features", {"title": BOARD_TITLE, "description": ""},
                             bearer=(other or {}).get("token"))
    results.check("another user's request is on the board", status in (200, 201), repr(status))
    loads_before = board_loads(home, orca)
    tab_to(results, keys, orca, "Tab goes on round to the Account tab, heard once by its name",
           r"^page tab \| Account\b", r"\bAccount page tab\b")
    for name in ("Accessibility", "Appearance", "Support"):
        mark = orca.idle(0.8)
        said = press(keys, orca, "Right", until=rf"\b{name} page tab\b")
    heard_once(results, "Right to the Support tab is heard once by its name", said, r"\bSupport page tab\b")
    # The tab shown loads the board, and again every half minute while it stays shown: each load
    # is heard once, whatever a loaded machine makes of the walk's pace.
    keys.press("Return")
    results.check("the board's list is heard", orca.wait_for(r"^notification 1 support feature request loaded\.$",
                                                             since=mark, timeout=30) is not None, repr(orca.since(mark)))
    board_mark = mark
    tab_to(results, keys, orca, "Tab reaches the request's vote button, heard once by its name",
           rf"^push button \| Upvote {BOARD_TITLE}\b", rf"(?i)^upvote {BOARD_TITLE}\b", limit=8)
    mark = orca.idle(0.8)
    keys.press("Return")
    orca.expect_once(results, "the vote is heard once", rf"Added your vote for {BOARD_TITLE}\. 1 user vote\.",
                     since=mark, timeout=30)
    loads = board_loads(home, orca)
    heard = [t for t in orca.since(board_mark) if t == "notification 1 support feature request loaded."]
    results.check("each load of the board is heard once", len(heard) == loads - loads_before >= 1,
                  f"{len(heard)} heard, {loads - loads_before} loads")


def run(results, binary, sidecar, release_shell, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home = os.path.join(root, "home")
    os.makedirs(home)
    server = UpdateServer(os.path.join(root, "feed"))
    os.makedirs(server.folder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = isp = relay = service = orca = None
    mounted = False
    started = time.monotonic()
    try:
        app_dir, _ = make_release(root, release_shell, server, sidecar)
        app = os.path.join(app_dir, "corvella")
        dovecot = Dovecot(USER, MAIL_PASSWORD, [message_text(n, user=USER) for n in range(1, 3)],
                          product_account=False)
        relay = Relay(root)
        service = AccountService(account_service_binary(binary), root, relay=relay)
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

        # The inbox's sign-in, by keys; what it says is the sign-in walk's to hear.
        wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "login-main-action", 40)
        orca.idle(0.8)
        keys.press("Return")
        orca.wait_for(r"radio button", timeout=30)
        orca.idle(0.8)
        keys.press("End")
        orca.wait_for(r"^Sign in with Other\b", timeout=30)
        orca.idle(0.8)
        keys.press("Return")
        wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "userEmail", 20)
        orca.idle(0.8)
        keys.type(USER)
        orca.idle(0.8)
        keys.press("Tab")
        wait_for(lambda: wd.execute("return document.getElementById('imapHost').value") == "127.0.0.1", 30)
        orca.idle(0.8)
        keys.type(MAIL_PASSWORD)
        mark = orca.idle(0.8)
        keys.press("Return")

        # The dialog: its opening told, its name heard as focus lands on its title.
        results.check("after the inbox's sign-in the onboarding dialog opens",
                      wait_for(lambda: wd.execute(DIALOG_JS), 60), repr(wd.execute(ROOT_VIEW_JS)))
        orca.expect_once(results, "the dialog's opening is told once", r"Corvella account setup dialog opened\.",
                         since=mark, timeout=30)
        orca.expect_once(results, "the dialog's name is heard once", r"^(landmark )?Create your Corvella account\b",
                         since=mark, timeout=30)
        orca.idle(0.8)

        # Sign-up: each field by its name as Tab reaches it. The birthday stays blank (it is
        # optional); its three parts are each heard.
        for name, pattern in (("gender", r"(?i)^gender\b"), ("birth month", r"(?i)^birth month\b"),
                              ("birth day", r"(?i)^birth day\b"), ("birth year", r"(?i)^birth year\b"),
                              ("password", r"(?i)^password (password text|entry)\b")):
            mark = orca.idle(0.8)
            keys.press("Tab")
            orca.expect_once(results, f"Tab to the {name} field is heard once by its name", pattern, since=mark,
                             timeout=30)
        orca.idle(0.8)
        keys.type(ACCOUNT_PASSWORD)
        mark = orca.idle(0.8)
        keys.press("Tab")
        orca.expect_once(results, "Tab to the confirm password field is heard once by its name",
                         r"(?i)^confirm password\b", since=mark, timeout=30)
        orca.idle(0.8)
        keys.type(ACCOUNT_PASSWORD)
        mark = orca.idle(0.8)
        keys.press("Tab")
        orca.expect_once(results, "Tab to Create Account is heard once", r"(?i)^create account\b.*button",
                         since=mark, timeout=30)

        # Verification: the step is heard where focus lands.
        mark = orca.idle(0.8)
        keys.press("Return")
        landed = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "verify-token", 30)
        results.check("Create Account leads to the verification step", bool(landed), repr(wd.execute(ACTIVE_JS)))
        orca.expect_once(results, "the verification step is heard once where focus lands",
                         r"(?i)^(verify your email|verification code)\b", since=mark, timeout=30)
        code = service.wait_for_code(USER, "verification")
        results.check("the verification mail is delivered with a code", bool(code), repr(service.mails(USER)))

        # A wrong code: its error heard once.
        orca.idle(0.8)
        keys.type(WRONG_CODE)
        mark = orca.idle(0.8)
        keys.press("Tab")
        orca.expect_once(results, "Tab to Verify and sign in is heard once", r"(?i)^verify and sign in\b.*button",
                         since=mark, timeout=30)
        mark = orca.idle(0.8)
        keys.press("Return")
        orca.expect_once(results, "a wrong code's error is heard once",
                         r"That verification code is not valid or has expired\.", since=mark, timeout=30)

        # Focus stays on the button pressed; Shift+Tab goes back to the field, heard by its
        # name, and the right code typed over the wrong one goes into the field.
        results.check("after the error focus stays on Verify and sign in",
                      (wd.execute(ACTIVE_JS) or {}).get("text") == "Verify and sign in", repr(wd.execute(ACTIVE_JS)))
        mark = orca.idle(0.8)
        keys.press("shift+Tab")
        orca.expect_once(results, "Shift+Tab back to the code field is heard once by its name",
                         r"(?i)^verification code\b", since=mark, timeout=30)
        results.check("the wrong code is still in the field", wd.execute(
            "return document.getElementById('verify-token').value") == WRONG_CODE, repr(wd.execute(ACTIVE_JS)))
        orca.idle(0.8)
        keys.press("ctrl+a")
        orca.idle(0.8)
        keys.type(code or "")
        results.check("the right code is typed into the field", wait_for(
            lambda: wd.execute("return document.getElementById('verify-token').value") == code, 10),
            repr(wd.execute("return document.getElementById('verify-token').value")))
        mark = orca.idle(0.8)
        keys.press("Tab")
        orca.wait_for(r"(?i)^verify and sign in\b", since=mark, timeout=30)
        mark = orca.idle(0.8)
        keys.press("Return")
        orca.expect_once(results, "the success is heard once", r"Email verified\. You are signed in to Corvella\.",
                         since=mark, timeout=40)
        # The new account's details follow in the dialog, heard by its new name; saved, it closes.
        orca.expect_once(results, "the details step is heard once by its name", r"^(landmark )?Complete your onboarding\b",
                         since=mark, timeout=30)
        tab_to(results, keys, orca, "Tab reaches Save and Continue, heard once by its name",
               r"^push button \| Save and Continue$", r"(?i)^save and continue\b.*button", limit=8)
        mark = orca.idle(0.8)
        keys.press("Return")
        results.check("Save and Continue closes the dialog", wait_for(lambda: not wd.execute(DIALOG_JS), 20),
                      repr(orca.since(mark)))
        status, session = service.call("POST", "/app-auth/login", {"email": USER, "password": ACCOUNT_PASSWORD})
        results.check("the service holds the verified account, its onboarding completed", status == 200
                      and session.get("account", {}).get("emailVerified") is True
                      and session.get("account", {}).get("onboarding", {}).get("completed") is True, repr((status, session)))
        signed_in_desktop(results, wd, keys, orca, service, home, app_dir)
        print(f"the walk took {time.monotonic() - started:.1f} s", flush=True)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        if orca and (results.failed or os.environ.get("CORVELLA_ORCA_TRANSCRIPT")):
            print("--- what Orca said:\n" + "\n".join("    " + t for t in orca.spoken()[-80:]), flush=True)
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        server.shutdown()
        server.server_close()
        if mounted:
            untrust()
        for part in (isp, service, relay, dovecot):
            if part:
                part.stop()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)
            if service:
                print(f"--- account-service.log:\n{tail(service.log_path)}", flush=True)


def main():
    missing = orca_harness.missing_tools() + [t for t in ("minisign", "objcopy") if not shutil.which(t)]
    if missing or not os.path.exists("/usr/sbin/dovecot") or not os.path.exists("/usr/bin/msmtpd"):
        print(f"skipped: not installed: {', '.join(missing) or 'dovecot or msmtpd'}", flush=True)
        return 77
    orca_harness.enter_private_session()

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], extra[1], root, driver, xvfb)
    return run_e2e(go, "corvella-orca-account-e2e-", extra_files=2)


if __name__ == "__main__":
    sys.exit(main())
