#!/usr/bin/env python3
"""End to end: the start-up road restores a stored mail session and opens the
default mailbox, against the real back end and Dovecot on loopback."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, descendants, free_port, invoke, new_session, read_lines, run_e2e,  # noqa: E402
                     shell_env, start_driver, start_xvfb, tail, wait_for)

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "road@example.test", "road-pass"
ROAD_LINES = ["Corvella desktop frontend starting", "Starting sidecar auth bootstrap",
              "Completed sidecar auth bootstrap"]


def start_dovecot(root):
    """Dovecot on loopback with one user and one message; answers (conf, imap port)."""
    for sub in ("run", "state", f"mail/{USER}/Maildir/cur", f"mail/{USER}/Maildir/new", f"mail/{USER}/Maildir/tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    os.chmod(root, 0o755)
    with open(os.path.join(root, "passwd"), "w") as f:
        f.write(f"{USER}:{{PLAIN}}{PASSWORD}::::::\n")
    with open(os.path.join(root, f"mail/{USER}/Maildir/cur/1700000000.M1P1.road:2,"), "w") as f:
        f.write("From: a@example.test\r\nTo: road@example.test\r\nSubject: Road check\r\n"
                "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <road@example.test>\r\n\r\nHello\r\n")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", os.path.join(root, "key.pem"),
                    "-out", os.path.join(root, "cert.pem")], capture_output=True, check=True)
    imap, imaps = free_port(), free_port()
    conf = os.path.join(root, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"""base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
listen = 127.0.0.1
protocols = imap
ssl = yes
ssl_cert = <{root}/cert.pem
ssl_key = <{root}/key.pem
disable_plaintext_auth = yes
auth_mechanisms = plain login
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid=mail gid=mail home={root}/mail/%u
}}
mail_location = maildir:~/Maildir
first_valid_uid = 1
namespace inbox {{
  inbox = yes
  separator = /
}}
service imap-login {{
  inet_listener imap {{
    port = {imap}
  }}
  inet_listener imaps {{
    port = {imaps}
    ssl = yes
  }}
}}
service stats {{
  unix_listener stats-reader {{
    mode = 0666
  }}
  unix_listener stats-writer {{
    mode = 0666
  }}
}}
""")
    subprocess.run(["chown", "-R", "mail:mail", os.path.join(root, "mail")], check=True)
    # Dovecot daemonizes and keeps its stderr: a file, not a pipe that would never close.
    with open(os.path.join(root, "stderr.log"), "wb") as log:
        subprocess.run(["/usr/sbin/dovecot", "-c", conf], stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)

    def listening():
        try:
            with socket.create_connection(("127.0.0.1", imaps), timeout=0.5):
                return True
        except OSError:
            return False
    wait_for(listening, 10)
    return conf, imaps


def login():
    body = {"provider": "other", "email": USER, "password": PASSWORD, "imap_server": "127.0.0.1",
            "imap_port": IMAPS, "smtp_server": "127.0.0.1", "smtp_port": 465,
            "allow_untrusted_loopback": True}
    req = urllib.request.Request("http://127.0.0.1:8009/api/sidecar/auth/login", data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


ROOT_VIEW_JS = "const r = document.querySelector('[data-corvella-root]'); return r ? r.dataset.startupView : null;"
START_LINE = "[velun] Received command to start sidecar."


def mail_caches(home):
    found = []
    for d, _, files in os.walk(home):
        found += [os.path.join(d, f) for f in files if f.startswith("mail-cache.sqlite3")]
    return found


def console_starts(root):
    # The shell inherits the driver's output: its console lines land in these files.
    return sum(line.strip() == START_LINE
               for name in ("driver.stdout", "driver.stderr")
               for line in read_lines(os.path.join(root, name)))


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def identity_answers():
    try:
        with urllib.request.urlopen("http://127.0.0.1:8009/api/sidecar-id", timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def road_lines(log_path):
    found = []
    for line in read_lines(log_path):
        m = re.match(r"^\[\d+\] \[\w+\]\[[\w-]+\] (.*?)(?: \{.*\})?$", line)
        if m and m.group(1) in ROAD_LINES + ["Sidecar auth bootstrap failed"]:
            found.append(m.group(1))
    return found


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    global IMAPS
    procs = Processes()
    wd = None
    home = os.path.join(root, "home")
    os.makedirs(home)
    app_dir = os.path.join(root, "app")
    os.makedirs(app_dir)
    app = os.path.join(app_dir, "corvella")
    shutil.copy2(binary, app)
    shutil.copy2(sidecar, os.path.join(app_dir, "sidecar_api"))
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    # Its own folder: Dovecot's processes cannot enter the private test folder.
    mail_root = tempfile.mkdtemp(prefix="corvella-road-dovecot-")
    conf = None
    out = open(os.path.join(root, "driver.stdout"), "wb")
    err = open(os.path.join(root, "driver.stderr"), "wb")
    xvfb_log = open(os.path.join(root, "xvfb.log"), "wb")
    try:
        conf, IMAPS = start_dovecot(mail_root)
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)

        # First run: sign in through the back end and store the session as the sign-in view would.
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        wait_for(lambda: wd.execute("return !!window.__VELUN__"), 30)
        wait_for(lambda: road_lines(log_path), 20)

        # No stored credentials: the road stops on sign-in and asks the back end for no mail.
        signin = wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 20)
        results.check("with no stored session the road ends on sign-in", bool(signin),
                      repr(wd.execute(ROOT_VIEW_JS)))
        # The mail cache is made only when a mail engine is built for an account.
        caches = mail_caches(home)
        results.check("the back end receives no mail request before sign-in", not caches, repr(caches))

        # The back end gone when the page checks: the check starts it through the shell.
        started_before = console_starts(root)
        sidecars = [pid for pid in descendants(driver.pid) if exe_name(pid) == "sidecar_api"]
        for pid in sidecars:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not identity_answers(), 10)
        wd.s("POST", "/refresh", {})
        relaunched = wait_for(lambda: console_starts(root) > started_before and identity_answers(), 30)
        results.check("the front end's check starts a missing back end", bool(relaunched and sidecars),
                      f"killed {sidecars}, start lines {console_starts(root)}")
        procs.remember_tree(driver.pid)
        reply = login()
        results.check("the back end signs in to Dovecot", reply.get("authenticated") is True,
                      repr({k: v for k, v in reply.items() if k != "token"}))
        vault = {"mail": {"token": reply.get("token", ""), "provider": "other"}}
        stored = invoke(wd, "write_secure_store", {"namespace": "session", "json": json.dumps(vault)})
        results.check("the shell stores the session", stored.get("settled") == "resolved", repr(stored.get("error")))
        wd.s("DELETE", "", timeout=30)
        wd.session = None
        before = len(road_lines(log_path))

        # Next start: the road restores the session and opens the default mailbox.
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        got = wait_for(lambda: road_lines(log_path)[before:] == ROAD_LINES, 40)
        results.check("frontend.log shows the road's lines in order", bool(got), repr(road_lines(log_path)[before:]))
        loaded = wait_for(lambda: wd.execute(
            "return document.querySelector('[data-corvella-root]').dataset.startupView === 'ready'"), 30)
        results.check("the loading state ends with a mail session", bool(loaded), tail(log_path, 8))
        wd.s("DELETE", "", timeout=30)
        wd.session = None
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        if wd is not None and wd.session:
            try:
                wd.s("DELETE", "", timeout=15)
            except Exception:
                pass
        procs.stop_all()
        if conf:
            subprocess.run(["/usr/bin/doveadm", "-c", conf, "stop"], capture_output=True)
        shutil.rmtree(mail_root, ignore_errors=True)
        for f in (xvfb_log, out, err):
            f.close()
        left = procs.leftovers()
        results.check("no process is left behind", not left, f"pids {left}")
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def main():
    if not os.path.exists("/usr/sbin/dovecot"):
        print("skipped: dovecot not installed", flush=True)
        return 77

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-road-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
