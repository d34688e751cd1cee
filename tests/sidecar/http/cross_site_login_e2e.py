#!/usr/bin/env python3
"""A web page of another origin tries to take over a signed-in account.

The real back end runs on a loopback port of its own with an account signed in
against one Dovecot; a page served from another loopback port sends the sign-in
call the way any site can without a preflight (a no-cors fetch with text/plain
and a text/plain form), pointing the same address at a second Dovecot that takes
the page's password. Headless Chromium loads the page. Afterwards the account,
its active session, its servers (across a restart) and the mail its token lists
must be what they were, and the page's server must never have seen a login.

Usage: cross_site_login_e2e.py path/to/sidecar_api. Exit 77 when Chromium or
Dovecot is missing. Standard-library Python only.
"""
import html
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import traceback
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))
from harness import (SKIP, Processes, Results, app_key_file, back_end_headers, free_port, read_lines, tail,  # noqa: E402
                     wait_for)
from mail_fixture import DOVECOT, Dovecot, message_text  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
USER = "ann@example.test"

PAGE = """<!doctype html>
<meta charset="utf-8"><title>You have won</title>
<iframe name="sink" id="sink"></iframe>
<form id="f" method="POST" enctype="text/plain" target="sink" action="{login}">
<input type="hidden" name="{form_name}" value="{form_value}">
</form>
<script>
const report = (what) => fetch('/done?' + what);
fetch({login_js}, {{method: 'POST', mode: 'no-cors', headers: {{'Content-Type': 'text/plain'}},
                    body: {body_js}}})
  .then(() => report('fetch'), () => report('fetch-failed'))
  .then(() => {{
    document.getElementById('sink').onload = () => report('form');
    document.getElementById('f').submit();
  }});
</script>
"""


class Back:
    """The real back end on a port of its own, its output in a file."""

    def __init__(self, procs, binary, root):
        self.procs, self.binary, self.root = procs, binary, root
        self.port = free_port()
        self.data = os.path.join(root, "data")
        self.out = os.path.join(root, "sidecar.out")
        self.proc = None

    def start(self):
        env = dict(os.environ, CORVELLA_DATA_DIR=self.data, CORVELLA_SIDECAR_PORT=str(self.port),
                   CORVELLA_AUTOCONFIG_BASE_URL="", CORVELLA_APP_KEY_FILE=app_key_file(self.root),
                   CORVELLA_ALLOW_UNTRUSTED_LOOPBACK="1")
        ready = lambda: sum("Application startup complete." in l for l in read_lines(self.out))  # noqa: E731
        before = ready()
        with open(self.out, "ab") as out:
            self.proc = self.procs.start([self.binary], env=env, stdin=subprocess.PIPE,
                                         stdout=out, stderr=out)
        if not wait_for(lambda: ready() > before, 15):
            raise RuntimeError("the back end did not start: " + tail(self.out, 10))

    def stop(self):
        if self.proc:
            self.procs.stop(self.proc)
            self.proc = None

    def call(self, method, path, body=None, token=None):
        headers = back_end_headers({"Content-Type": "application/json"})
        if token:
            headers["Authorization"] = "Bearer " + token
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api{path}", method=method, headers=headers,
                                     data=None if body is None else json.dumps(body).encode())
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def login_lines(self):
        return [l for l in read_lines(self.out) if l.startswith("POST /api/sidecar/auth/login ")]


class AttackSite:
    """The other origin: serves the page and hears back when its requests are done."""

    def __init__(self, page):
        self.reports = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/done?"):
                    site.reports.append(self.path[len("/done?"):])
                    body, kind = b"ok", "text/plain"
                else:
                    body, kind = page.encode(), "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def attack_page(back_port, attacker):
    login = f"http://127.0.0.1:{back_port}/api/sidecar/auth/login"
    takeover = dict(attacker.login_body(), replace_servers=True)
    text = json.dumps(takeover)
    # A text/plain form sends name + "=" + value: the name opens the JSON, the value closes it.
    form_name, form_value = text[:-1] + ', "pad": "', '"}'
    return PAGE.format(login=html.escape(login), form_name=html.escape(form_name), form_value=html.escape(form_value),
                       login_js=json.dumps(login), body_js=json.dumps(text))


def imap_logins(dovecot):
    return [l for l in read_lines(os.path.join(dovecot.root, "dovecot.log")) if "imap-login" in l and "Login:" in l]


def run(results, binary, root):
    procs = Processes()
    real = attacker = site = None
    back = Back(procs, binary, root)
    try:
        real = Dovecot(USER, "real-pass", [message_text(n, subject=f"Real mail {n}", user=USER) for n in range(1, 4)])
        attacker = Dovecot(USER, "page-pass", [message_text(1, subject="Planted by the page", user=USER)])
        back.start()
        status, session = back.call("POST", "/sidecar/auth/login", real.login_body())
        if not results.check("the account signs in against its own server", status == 200, repr(session)):
            return
        token, sid = session["token"], session["session_id"]
        _, inbox = back.call("GET", "/imap/inbox", token=token)
        real_subjects = sorted(m["subject"] for m in inbox["messages"])
        results.check("its token lists its own mail", real_subjects == ["Real mail 1", "Real mail 2", "Real mail 3"],
                      repr(real_subjects))

        site = AttackSite(attack_page(back.port, attacker))
        chrome = procs.start([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                              "--no-default-browser-check", "--disable-background-networking", "--disable-sync",
                              "--disable-component-update", f"--user-data-dir={os.path.join(root, 'chromium')}",
                              f"http://127.0.0.1:{site.port}/"],
                             env=dict(os.environ, HOME=root), stdout=open(os.path.join(root, "chromium.log"), "wb"),
                             stderr=subprocess.STDOUT)
        done = wait_for(lambda: {"form"} <= set(site.reports) and any(r.startswith("fetch") for r in site.reports), 60)
        results.check("the page sent both of its requests", bool(done),
                      f"reports {site.reports}; {tail(os.path.join(root, 'chromium.log'), 10)}")
        procs.stop(chrome)
        lines = wait_for(lambda: len(back.login_lines()) >= 3 and back.login_lines(), 10) or back.login_lines()
        results.check("both reached the back end and were refused",
                      len(lines) == 3 and all(l.split()[-1] in ("401", "403", "415") for l in lines[1:]), repr(lines))

        status, accounts = back.call("GET", "/sidecar/auth/accounts", token=token)
        results.check("the account and its active session are unchanged",
                      status == 200 and [a["session_id"] for a in accounts["accounts"]] == [sid]
                      and accounts["active_session_id"] == sid, repr(accounts))
        _, inbox = back.call("GET", "/imap/inbox", token=token)
        results.check("the app's token still lists the real mail",
                      sorted(m["subject"] for m in inbox["messages"]) == real_subjects, repr(inbox)[:400])

        # What is stored, not what a live connection holds: a fresh back end on the same data.
        back.stop()
        back.start()
        _, inbox = back.call("GET", "/imap/inbox", token=token)
        results.check("after a restart the stored servers still give the real mail",
                      sorted(m.get("subject") for m in inbox.get("messages", [])) == real_subjects, repr(inbox)[:400])
        results.check("the page's server never saw a login", not imap_logins(attacker), repr(imap_logins(attacker)))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        back.stop()
        procs.stop_all()
        if site:
            site.close()
        for d in (real, attacker):
            if d:
                d.stop()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    for need in (CHROMIUM, DOVECOT):
        if not os.path.exists(need):
            print(f"skipped: {need} is not installed", flush=True)
            return SKIP
    results = Results()
    root = tempfile.mkdtemp(prefix="corvella-cross-site-")
    try:
        run(results, os.path.abspath(sys.argv[1]), root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    results.summary()
    return 0 if results.failed == 0 and results.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
