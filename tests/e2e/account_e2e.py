#!/usr/bin/env python3
"""End to end: the Corvella account, keyboard only, with the real shell, back end, Dovecot
and the real account service on loopback (SQLite), its mail handed to msmtpd. From an empty
profile: Sign Up and the inbox's sign-in in the wizard, then the onboarding dialog asks for
an account; a password with details, the code read from the delivered mail (a wrong one
first), verified, the details saved (the service then counts onboarding completed), the
welcome dialog left for the inbox, where mail still comes while the account service is
down (Ctrl+R). Signed out from the settings' Account tab, the inbox locks (kept on the
device); the account's sign-in opens it again with its mail. Then on another device (a fresh profile) the welcome step's Login: with the service
down it says so; the password forgotten, reset with a mailed code, and the new one signs
in. Each form is scanned with
axe-core and photographed (CORVELLA_E2E_SHOTS=<folder> keeps the pictures).

It runs itself in private network and mount namespaces as the sign-in road does: ports
8009 and 8011 are its own, and the trust store there trusts the test's Dovecot."""
import json
import os
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, invoke, new_session, run_e2e, run_logs, shell_env,  # noqa: E402
                     shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
from account_fixture import AccountService, Relay, account_service_binary  # noqa: E402
from signin_e2e import (ACTIVE_JS, AXE, AXE_RUN_JS, HEADING_JS, HEARD_JS, RECORD_ANNOUNCEMENTS_JS, ROOT_VIEW_JS,  # noqa: E402
                        ROWS_JS, IspDatabase, Keys, enter_private_namespaces, tab_until, trust_in_this_namespace, untrust)

APP_ID = "com.corvella.desktop"
USER, MAIL_PASSWORD = "newcomer@example.test", "mail-pass"
ACCOUNT_PASSWORD, NEW_PASSWORD = "first-account-pass", "second-account-pass"
COUNT = 3
WRONG_CODE = "2222-3333-4444-5555"
WHILE_DOWN = "Arrived while the account service was down"

DIALOG_JS = """
const d = document.querySelector('[role=dialog][aria-labelledby=corvella-account-title]');
if (!d) return null;
const h = document.getElementById('corvella-account-title');
const v = d.querySelector('h3');
return {title: h ? h.textContent.trim() : '', step: v ? v.textContent.trim() : '',
        error: ((d.querySelector('#verify-error') || {}).textContent || '').trim()};
"""
GUIDE_JS = """
const d = [...document.querySelectorAll('[role=dialog],[role=alertdialog]')]
  .find(e => /Welcome to Corvella/.test(e.textContent || ''));
return d ? true : false;
"""
TOAST_JS = """
const t = document.querySelector('#login-region [role=alert]');
return t ? ((t.querySelector('.status-toast-text') || t).textContent || '').trim() : null;
"""
STATUS_JS = "return [...document.querySelectorAll('[role=status],[role=alert]')].map(e => e.textContent.trim()).filter(Boolean);"


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or os.path.join(root, "shots")
    os.makedirs(shots, exist_ok=True)
    dovecot = isp = relay = service = None
    mounted = False
    started = time.monotonic()
    try:
        # The user has a mailbox and no Corvella account yet.
        dovecot = Dovecot(USER, MAIL_PASSWORD, [message_text(n, user=USER) for n in range(1, COUNT + 1)],
                          product_account=False)
        relay = Relay(root)
        service = AccountService(account_service_binary(binary), root, relay=relay)
        isp = IspDatabase(root, USER.split("@")[1], dovecot.imaps)
        trust_in_this_namespace(root, os.path.join(dovecot.root, "cert.pem"))
        mounted = True

        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        env.update(CORVELLA_AUTOCONFIG_BASE_URL=isp.base_url(), CORVELLA_AUTOCONFIG_CA_FILE=isp.cert)
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        results.check("an empty profile starts on the sign-in view",
                      wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 40), repr(wd.execute(ROOT_VIEW_JS)))
        wait_for(lambda: wd.execute(HEADING_JS) == "Corvella", 20)
        found = wait_for(lambda: shell_pid(driver.pid, app), 10)
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(found), "--name", "Corvella"],
                                 env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                                 timeout=20).stdout.split()
        if not results.check("the shell's window is found", bool(windows)):
            return
        keys = Keys(display)
        keys.run("mousemove", "--window", windows[-1], "5", "5")

        with open(AXE) as f:
            axe_source = f.read()

        def active(key="id"):
            return (wd.execute(ACTIVE_JS) or {}).get(key)

        def form_checks(name):
            """axe-core over the page and a picture of it."""
            time.sleep(0.5)  # transitions have ended
            wd.execute(axe_source + "\n;window.__axe = axe; return true;")
            report = wd.execute_async(AXE_RUN_JS)
            results.check(f"axe-core finds no violation on {name}", report == [], json.dumps(report, indent=1)[:3000])
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)

        def focus_on(element_id, timeout=10):
            return wait_for(lambda: active() == element_id, timeout)

        # ---- Sign Up: the wizard's road to the inbox.
        focus_on("login-main-action")
        keys.press("Return")
        wait_for(lambda: wd.execute(HEADING_JS) == "Choose your provider", 10)
        keys.press("End")
        wait_for(lambda: active("label") == "Sign in with Other", 5)
        keys.press("Return")
        focus_on("userEmail")
        keys.type(USER)
        keys.press("Tab")
        wait_for(lambda: wd.execute("return document.getElementById('imapHost').value") == "127.0.0.1", 30)
        keys.type(MAIL_PASSWORD)
        keys.press("Return")

        # ---- The onboarding dialog asks for an account for this inbox.
        dialog = wait_for(lambda: (wd.execute(DIALOG_JS) or {}).get("title") == "Create your Corvella account"
                          and active() == "corvella-account-heading", 60)
        results.check("after the inbox's sign-in the dialog asks to create an account, focus on its named heading",
                      bool(dialog), repr((wd.execute(DIALOG_JS), wd.execute(ACTIVE_JS), wd.execute(ROOT_VIEW_JS))))
        results.check("the inbox opened behind it", wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "ready", 30),
                      repr(wd.execute(ROOT_VIEW_JS)))
        form_checks("the sign-up form")
        wd.execute(RECORD_ANNOUNCEMENTS_JS)
        month = tab_until(wd, keys, lambda a: a["id"] == "corvella-account-birth-month")
        # Two digits move focus on by themselves; the next part waits for it.
        keys.type("03")
        focus_on("corvella-account-birth-day")
        keys.type("07")
        focus_on("corvella-account-birth-year")
        keys.type("1990")
        birthday_js = ("return ['month', 'day', 'year'].map(p => "
                       "document.getElementById('corvella-account-birth-' + p).value);")
        birthday = wait_for(lambda: (lambda b: b if b == ["03", "07", "1990"] else None)(wd.execute(birthday_js)), 5) \
            or wd.execute(birthday_js)
        results.check("the birthday is typed field by field, focus moving on by itself",
                      month is not None and birthday == ["03", "07", "1990"], repr((birthday, wd.execute(ACTIVE_JS))))
        tab_until(wd, keys, lambda a: a["id"] == "corvella-account-password")
        keys.type(ACCOUNT_PASSWORD)
        keys.press("Tab")
        keys.type(ACCOUNT_PASSWORD)
        keys.press("Return")

        # ---- Verification: the code comes by mail, through msmtpd.
        step = wait_for(lambda: (wd.execute(DIALOG_JS) or {}).get("step") == "Verify your email"
                        and active() == "verify-token", 30)
        results.check("Create Account leads to the verification step, focus on the code",
                      bool(step), repr((wd.execute(DIALOG_JS), wd.execute(ACTIVE_JS))))
        code = service.wait_for_code(USER, "verification")
        results.check("the verification mail is delivered through the relay with a code", bool(code),
                      repr(service.mails(USER)) + tail(service.log_path))
        form_checks("the verification step")
        keys.type(WRONG_CODE)
        tab_until(wd, keys, lambda a: a["text"] == "Verify and sign in")
        keys.press("Return")
        refused = wait_for(lambda: (wd.execute(DIALOG_JS) or {}).get("error")
                           == "That verification code is not valid or has expired."
                           and active("text") == "Verify and sign in", 20)
        results.check("a wrong code is refused with the service's words, focus staying on the button", bool(refused),
                      repr((wd.execute(DIALOG_JS), wd.execute(ACTIVE_JS))))
        # Back to the field, its whole text taken again and the mailed code typed over it.
        keys.press("shift+Tab")
        focus_on("verify-token")
        keys.press("ctrl+a")
        keys.type(code or "")
        tab_until(wd, keys, lambda a: a["text"] == "Verify and sign in")
        keys.press("Return")
        details = wait_for(lambda: (wd.execute(DIALOG_JS) or {}).get("title") == "Complete your onboarding"
                           and active() == "corvella-account-heading", 30)
        results.check("the right code leads on to the account's details, focus on the dialog's named heading",
                      bool(details), repr((wd.execute(DIALOG_JS), wd.execute(ACTIVE_JS), wd.execute(STATUS_JS))))
        results.check("the sign-in is told", wait_for(lambda: any(
            "Email verified. You are signed in to Corvella." in t for t in wd.execute(HEARD_JS)), 10),
            repr(wd.execute(HEARD_JS)))
        typed = wd.execute("return ['month', 'day', 'year'].map(p => "
                           "(document.getElementById('corvella-onboarding-birth-' + p) || {}).value);")
        results.check("the details hold what the sign-up gave", typed == ["03", "07", "1990"], repr(typed))
        form_checks("the details step")
        save = tab_until(wd, keys, lambda a: a["text"] == "Save and Continue")
        keys.press("Return")
        closed = wait_for(lambda: wd.execute(DIALOG_JS) is None and wd.execute(GUIDE_JS), 30)
        results.check("Save and Continue closes the dialog and the welcome dialog opens", save is not None and bool(closed),
                      repr((wd.execute(DIALOG_JS), wd.execute(STATUS_JS))))
        form_checks("the welcome dialog")
        inbox = tab_until(wd, keys, lambda a: a["text"] == "Go to Inbox")
        keys.press("Return")
        rows = wait_for(lambda: wd.execute(GUIDE_JS) is False and wd.execute(ROWS_JS) or None, 30) or []
        results.check("Go to Inbox leaves the onboarding for the inbox",
                      inbox is not None and rows == [f"Message {n:03d}" for n in range(COUNT, 0, -1)], repr(rows))
        # ---- The account service goes down: mail still comes.
        service.stop()
        dovecot.deliver(message_text(COUNT + 1, subject=WHILE_DOWN, user=USER, day=28))
        keys.run("mousemove", "--window", windows[-1], "5", "5")
        keys.press("ctrl+r")
        came = wait_for(lambda: (wd.execute(ROWS_JS) or [None])[0] == WHILE_DOWN, 40)
        detail = repr((wd.execute(ROWS_JS), wd.execute(ACTIVE_JS), wd.execute(HEARD_JS)))
        # A quick refresh may say only its result: "Refreshing messages" is then stale.
        results.check("past the onboarding Ctrl+R reaches its handler, heard",
                      any(t in ("polite: Refreshing messages", "polite: Mailbox updated") for t in wd.execute(HEARD_JS)),
                      detail)
        results.check("with the account service down a refresh lists the mail that arrived", bool(came), detail)
        service.start()
        status, session = service.call("POST", "/app-auth/login", {"email": USER, "password": ACCOUNT_PASSWORD})
        account = session.get("account", {})
        results.check("the service holds the verified account, for the inbox, with the details typed",
                      status == 200 and account.get("emailVerified") is True
                      and account.get("primaryMailboxEmail") == USER
                      and account.get("onboarding", {}).get("demographics", {}).get("birthday") == "1990-03-07",
                      repr((status, account)))
        results.check("and its onboarding is completed", account.get("onboarding", {}).get("completed") is True,
                      repr(account.get("onboarding")))

        # ---- Sign out from the settings' Account tab: the inbox locks until the account signs
        # in again, its cache kept; signing in again brings the mail back.
        state_path = os.path.join(home, ".local", "share", APP_ID, "corvella_account_state.json")
        keys.press("ctrl+comma")
        log_out = tab_until(wd, keys, lambda a: a["tag"] == "button" and a["text"] == "Log Out", limit=80)
        keys.press("Return")
        confirm = tab_until(wd, keys, lambda a: a["tag"] == "button" and a["text"] == "Log out", limit=6)
        results.check("Ctrl+, and Tab reach Log Out, which asks first",
                      log_out is not None and confirm is not None, repr(wd.execute(ACTIVE_JS)))
        heard = len(wd.execute(HEARD_JS))
        keys.press("Return")
        left = wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in" and wd.execute(ROWS_JS) is None, 30)
        results.check("Log out returns to the welcome page and says so, no mail left on screen", bool(left) and bool(
            wait_for(lambda: "polite: Logged out and returned to the welcome page." in wd.execute(HEARD_JS)[heard:], 10)),
            repr((wd.execute(ROOT_VIEW_JS), wd.execute(HEARD_JS)[heard:])))

        def stored_flags():
            try:
                with open(state_path) as f:
                    kept = json.load(f)
                return kept.get("locked"), kept.get("required")
            except (OSError, ValueError):
                return None
        results.check("with an inbox connected the sign-out locks it, no sign-up asked for yet",
                      wait_for(lambda: stored_flags() == (True, False), 10), repr(stored_flags()))
        login = tab_until(wd, keys, lambda a: a["id"] == "login-existing-account", limit=10)
        keys.press("Return")
        focus_on("corvella-account-email")
        keys.press("ctrl+a")
        keys.type(USER)
        keys.press("Tab")
        keys.type(ACCOUNT_PASSWORD)
        keys.press("Return")
        back = wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "ready" and (wd.execute(ROWS_JS) or [None])[0] == WHILE_DOWN, 40)
        results.check("Login with the account's password opens the locked inbox again, its mail there",
                      login is not None and bool(back) and wd.execute(ROWS_JS)
                      == [WHILE_DOWN] + [f"Message {n:03d}" for n in range(COUNT, 0, -1)],
                      repr((wd.execute(ROOT_VIEW_JS), wd.execute(ROWS_JS), wd.execute(HEARD_JS)[heard:],
                            wd.execute("return document.getElementById('corvella-account-email')?.value"))))
        results.check("and the inbox is no longer locked", wait_for(lambda: stored_flags() == (False, False), 10),
                      repr(stored_flags()))
        results.check("the sign-in is heard", any("Signed in to Corvella." in t for t in wd.execute(HEARD_JS)[heard:]),
                      repr(wd.execute(HEARD_JS)[heard:]))

        # ---- Another device: the account's sign-in, a forgotten password reset by mail.
        wd.s("DELETE", "", timeout=30)
        wd.session = None
        procs.stop(driver)
        home2 = os.path.join(root, "home2")
        os.makedirs(home2)
        env2 = shell_env(home2, display)
        env2.update(CORVELLA_AUTOCONFIG_BASE_URL=isp.base_url(), CORVELLA_AUTOCONFIG_CA_FILE=isp.cert)
        driver, wd = start_driver(procs, env2, out, err, driver_bin)
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        wait_for(lambda: wd.execute(HEADING_JS) == "Corvella" and active() == "login-main-action", 40)
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(shell_pid(driver.pid, app)),
                                  "--name", "Corvella"], env=dict(os.environ, DISPLAY=display), capture_output=True,
                                 text=True, timeout=20).stdout.split()
        if windows:
            keys.run("mousemove", "--window", windows[-1], "5", "5")
        login = tab_until(wd, keys, lambda a: a["id"] == "login-existing-account")
        keys.press("Return")
        results.check("on a new device the welcome step offers the account's sign-in",
                      login is not None and bool(focus_on("corvella-account-email")), repr(wd.execute(ACTIVE_JS)))
        form_checks("the account sign-in")
        wd.execute(RECORD_ANNOUNCEMENTS_JS)
        keys.type(USER)
        # ---- The account service down: its sign-in says it cannot be reached, and nothing else.
        service.stop()
        keys.press("Tab")
        keys.type(ACCOUNT_PASSWORD)
        keys.press("Return")
        said = wait_for(lambda: next((t for t in wd.execute(HEARD_JS) if "Corvella sign-in failed:" in t), None), 30)
        results.check("with the account service down its sign-in fails and says it could not connect",
                      bool(said) and "connect" in said.lower(), repr(wd.execute(HEARD_JS)))
        service.start()
        wd.execute("document.getElementById('corvella-account-email').focus();")
        # ---- Forgot password: a reset code by mail, then the new password signs in.
        forgot = tab_until(wd, keys, lambda a: a["text"] == "Forgot password?")
        keys.press("Return")
        recovery = focus_on("recovery-email")
        results.check("Forgot password? opens the recovery with the address",
                      forgot is not None and bool(recovery)
                      and wd.execute("return document.getElementById('recovery-email').value") == USER,
                      repr(wd.execute(ACTIVE_JS)))
        form_checks("the reset request")
        tab_until(wd, keys, lambda a: a["id"] == "recovery-send")
        keys.press("Return")
        reset_code = service.wait_for_code(USER, "reset")
        results.check("the reset mail is delivered with a code", bool(reset_code), repr(service.mails(USER)))
        have = tab_until(wd, keys, lambda a: a["text"] == "I already have a reset code")
        keys.press("Return")
        results.check("I already have a reset code leads to the reset step", have is not None and bool(focus_on("recovery-token")),
                      repr(wd.execute(ACTIVE_JS)))
        form_checks("the reset step")
        keys.type(reset_code or "")
        keys.press("Tab")
        keys.type(NEW_PASSWORD)
        keys.press("Tab")
        keys.type(NEW_PASSWORD)
        tab_until(wd, keys, lambda a: a["text"] == "Update password")
        keys.press("Return")
        back = wait_for(lambda: active() == "corvella-account-email" and wd.execute(TOAST_JS)
                        == "Your password was updated. Sign in with your new password.", 20)
        results.check("Update password returns to the sign-in with the service's words",
                      bool(back), repr((wd.execute(ACTIVE_JS), wd.execute(TOAST_JS))))
        status, _ = service.call("POST", "/app-auth/login", {"email": USER, "password": ACCOUNT_PASSWORD})
        results.check("the old password no longer signs in", status == 401, repr(status))
        wd.execute("document.getElementById('corvella-account-email').focus();")
        keys.press("ctrl+a")
        keys.type(USER)
        keys.press("Tab")
        keys.type(NEW_PASSWORD)
        keys.press("Return")
        signed = wait_for(lambda: wd.execute(TOAST_JS) == "Signed in to Corvella." or any(
            "Signed in to Corvella." in t for t in wd.execute(HEARD_JS)), 20)
        status, _ = service.call("POST", "/app-auth/login", {"email": USER, "password": NEW_PASSWORD})
        results.check("the new password signs in to Corvella", bool(signed) and status == 200,
                      repr((wd.execute(TOAST_JS), wd.execute(HEARD_JS), status)))
        print(f"the walk took {time.monotonic() - started:.1f} s", flush=True)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if mounted:
            untrust()
        for part in (isp, service, relay, dovecot):
            if part:
                part.stop()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)
            if service:
                print(f"--- account-service.log:\n{tail(service.log_path)}", flush=True)
            print(f"--- sidecar.log:\n{tail(os.path.join(home, '.local', 'share', APP_ID, 'logs', 'sidecar.log'))}",
                  flush=True)


def main():
    if not os.path.exists("/usr/sbin/dovecot") or shutil.which("xdotool") is None or not os.path.exists("/usr/bin/msmtpd"):
        print("skipped: dovecot, msmtpd or xdotool not installed", flush=True)
        return 77
    enter_private_namespaces()

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-account-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
