#!/usr/bin/env python3
"""End to end, heard: creating the Corvella account under Orca (default settings), keys sent
as real X key events, with the real shell, back end, Dovecot and the real account service on
loopback (its mail through msmtpd). The user has a mailbox and no account: after the inbox's
sign-in the onboarding dialog asks for one. Heard once each: the dialog's opening and name,
the sign-up's fields as Tab reaches them, Create Account, the verification step, a wrong
code's error, and the right code's success. It runs itself inside private namespaces with
their own session and accessibility buses (orca_harness)."""
import os
import re
import shutil
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, new_session, run_e2e, run_logs, shell_env,  # noqa: E402
                     shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
from account_fixture import AccountService, Relay, account_service_binary  # noqa: E402
import orca_harness  # noqa: E402
from orca_harness import Orca, X11Keys, accessible_shell_env, find_window, start_accessibility_bus  # noqa: E402
from signin_e2e import ACTIVE_JS, ROOT_VIEW_JS, IspDatabase, trust_in_this_namespace, untrust  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, MAIL_PASSWORD = "listener@example.test", "mail-pass"
ACCOUNT_PASSWORD = "heard-account-pass"
WRONG_CODE = "2222-3333-4444-5555"
DIALOG_JS = "return !!document.querySelector('[role=dialog][aria-labelledby=corvella-account-title]');"


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = isp = relay = service = orca = None
    mounted = False
    started = time.monotonic()
    try:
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

        # Focus is back on the code field, its wrong code selected: heard as the field, so
        # the right code typed over it goes into the field and not to Orca's own keys.
        results.check("after the error focus is back on the code field",
                      wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "verify-token", 10),
                      repr(wd.execute(ACTIVE_JS)))
        # WebKitGTK moves the field's caret before it reports the focus, so Orca 43 takes
        # the field as its focus silently and speaks only the selected code.
        results.check("Orca follows focus into the code field: its selected code is heard",
                      orca.wait_for(rf"^{re.escape(WRONG_CODE)}$", since=mark, timeout=20) is not None,
                      repr(orca.since(mark)))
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
        results.check("the dialog closes", wait_for(lambda: not wd.execute(DIALOG_JS), 20))
        status, session = service.call("POST", "/app-auth/login", {"email": USER, "password": ACCOUNT_PASSWORD})
        results.check("the service holds the verified account", status == 200
                      and session.get("account", {}).get("emailVerified") is True, repr((status, session)))
        print(f"the walk took {time.monotonic() - started:.1f} s", flush=True)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        if orca and (results.failed or os.environ.get("CORVELLA_ORCA_TRANSCRIPT")):
            print("--- what Orca said:\n" + "\n".join("    " + t for t in orca.spoken()[-80:]), flush=True)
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


def main():
    missing = orca_harness.missing_tools()
    if missing or not os.path.exists("/usr/sbin/dovecot") or not os.path.exists("/usr/bin/msmtpd"):
        print(f"skipped: not installed: {', '.join(missing) or 'dovecot or msmtpd'}", flush=True)
        return 77
    orca_harness.enter_private_session()

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-orca-account-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
