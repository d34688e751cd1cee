#!/usr/bin/env python3
"""End to end: signing in with Google from an empty profile, keyboard only, with the real
shell and back end, Dovecot taking access tokens, and a loopback stand-in for the
provider's sign-in service (authorize, token, user-info, and the introspection Dovecot asks).
The system's opener is a script on PATH that follows the address like a browser would:
the stand-in's consent, then the back end's own callback. The inbox opens with the
server's messages, read over IMAP with XOAUTH2.

The stand-in checks what the real service requires: the registered client and its secret,
the back end's loopback callback as redirect address, a `state` carried through, and PKCE
with S256 (the verifier must hash to the challenge of its code; a code works once)."""
import base64
import hashlib
import http.server
import json
import os
import secrets
import shutil
import stat
import sys
import threading
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, free_port, new_session, run_e2e, run_logs,  # noqa: E402
                     shell_env, shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
import subprocess  # noqa: E402
from signin_e2e import (ACTIVE_JS, HEADING_JS, RECORD_ANNOUNCEMENTS_JS, HEARD_JS, ROOT_VIEW_JS, ROWS_JS,  # noqa: E402
                        Keys, enter_private_namespaces)

APP_ID = "com.corvella.desktop"
USER = "oauth.reader@example.test"
CLIENT_ID, CLIENT_SECRET = "corvella-test-client", "corvella-test-secret"
CALLBACK = "http://127.0.0.1:8009/api/sidecar/auth/callback"
COUNT = 4


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class SignInService:
    """The provider's side of a browser sign-in, on loopback."""

    def __init__(self):
        self.codes = {}       # code -> (challenge, redirect_uri)
        self.access = set()
        self.problems = []    # what a real service would have refused
        self.granted = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self, status, body, content_type="application/json", headers=()):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                q = dict(urllib.parse.parse_qsl(url.query))
                if url.path == "/authorize":
                    wrong = [k for k, want in (("client_id", CLIENT_ID), ("redirect_uri", CALLBACK),
                                               ("response_type", "code"), ("code_challenge_method", "S256"))
                             if q.get(k) != want]
                    if wrong or not q.get("state") or len(q.get("code_challenge", "")) < 43:
                        service.problems.append(f"authorize: {wrong or 'state or challenge missing'}")
                        return self.reply(400, {"error": "invalid_request"})
                    code = secrets.token_urlsafe(16)
                    service.codes[code] = (q["code_challenge"], q["redirect_uri"])
                    to = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q["state"]})
                    return self.reply(302, b"", "text/plain", [("Location", to)])
                if url.path == "/userinfo":
                    token = self.headers.get("Authorization", "").removeprefix("Bearer ")
                    if token not in service.access:
                        return self.reply(401, {"error": "invalid_token"})
                    return self.reply(200, {"email": USER, "email_verified": True})
                self.reply(404, {"error": "not_found"})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
                if self.path == "/introspect":
                    active = form.get("token") in service.access
                    return self.reply(200, {"active": True, "email": USER} if active else {"active": False})
                if self.path != "/token":
                    return self.reply(404, {"error": "not_found"})
                client = (form.get("client_id"), form.get("client_secret"))
                basic = self.headers.get("Authorization", "")
                if basic.startswith("Basic "):
                    client = tuple(base64.b64decode(basic[6:]).decode().split(":", 1))
                if client != (CLIENT_ID, CLIENT_SECRET):
                    service.problems.append("token: wrong client")
                    return self.reply(401, {"error": "invalid_client"})
                if form.get("grant_type") == "authorization_code":
                    challenge, redirect = service.codes.pop(form.get("code", ""), (None, None))
                    verifier = form.get("code_verifier", "")
                    if challenge is None or redirect != form.get("redirect_uri") or \
                            b64url(hashlib.sha256(verifier.encode()).digest()) != challenge:
                        service.problems.append("token: code, redirect or verifier refused")
                        return self.reply(400, {"error": "invalid_grant"})
                elif form.get("grant_type") != "refresh_token" or not form.get("refresh_token"):
                    return self.reply(400, {"error": "unsupported_grant_type"})
                token = "at-" + secrets.token_urlsafe(16)
                service.access.add(token)
                service.granted += 1
                claims = b64url(json.dumps({"email": USER, "email_verified": True}).encode())
                return self.reply(200, {"access_token": token, "token_type": "Bearer", "expires_in": 3600,
                                        "refresh_token": "rt-" + secrets.token_urlsafe(16),
                                        "id_token": f"{b64url(b'{}')}.{claims}.sig"})

            def log_message(self, *_):
                pass

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


BROWSER = """#!/usr/bin/python3
# Stands in for the system's opener: follows the address like a browser, in the background.
import os, sys, urllib.request
if os.fork() == 0:
    log = os.environ["CORVELLA_E2E_BROWSER_LOG"]
    try:
        with urllib.request.urlopen(sys.argv[1], timeout=60) as r:
            page = r.read().decode("utf-8", "replace")
            status = r.status
    except Exception as e:
        page, status = repr(e), 0
    with open(log, "a") as f:
        f.write(f"{status}\\n{page}\\n")
"""


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    dovecot = service = None
    try:
        service = SignInService()
        dovecot = Dovecot(USER, secrets.token_urlsafe(12), [message_text(n, user=USER) for n in range(1, COUNT + 1)],
                          oauth2_introspection=service.url("/introspect"))
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(BROWSER)
        os.chmod(opener, stat.S_IRWXU)
        browser_log = os.path.join(root, "browser.log")

        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        env.update({
            "PATH": bin_dir + ":" + env.get("PATH", "/usr/bin:/bin"),
            "CORVELLA_E2E_BROWSER_LOG": browser_log,
            "CORVELLA_OAUTH_LOOPBACK_TEST_SERVERS": "1",
            "CORVELLA_GOOGLE_CLIENT_ID": CLIENT_ID,
            "CORVELLA_GOOGLE_CLIENT_SECRET": CLIENT_SECRET,
            "CORVELLA_GOOGLE_AUTH_URL": service.url("/authorize"),
            "CORVELLA_GOOGLE_TOKEN_URL": service.url("/token"),
            "CORVELLA_GOOGLE_USERINFO_URL": service.url("/userinfo"),
            "CORVELLA_GOOGLE_IMAP_HOST": "127.0.0.1",
            "CORVELLA_GOOGLE_IMAP_PORT": str(dovecot.imaps),
            "CORVELLA_GOOGLE_SMTP_HOST": "127.0.0.1",
            "CORVELLA_GOOGLE_SMTP_PORT": str(free_port()),
        })
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        new_session(wd, app)
        procs.remember_tree(driver.pid)
        results.check("an empty profile starts on the sign-in view",
                      wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 40), repr(wd.execute(ROOT_VIEW_JS)))
        wait_for(lambda: wd.execute(HEADING_JS) == "Corvella", 20)
        recording = wd.execute(RECORD_ANNOUNCEMENTS_JS)
        pid = shell_pid(driver.pid, app)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "Corvella"],
                               env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
        windows = found.stdout.split()
        if not results.check("the shell's window is found", bool(windows), found.stderr):
            return
        keys = Keys(display)
        keys.run("mousemove", "--window", windows[-1], "5", "5")

        wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "login-main-action", 10)
        keys.press("Return")
        gmail = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("label") == "Sign in with Gmail", 10)
        results.check("the provider step, focus on Gmail", bool(gmail), repr(wd.execute(ACTIVE_JS)))
        keys.press("Return")
        button = wait_for(lambda: wd.execute(HEADING_JS) == "Login with Gmail"
                          and (wd.execute(ACTIVE_JS) or {}).get("id") == "login-oauth-button", 10)
        results.check("Gmail's step, focus on its sign-in button", bool(button),
                      repr((wd.execute(HEADING_JS), wd.execute(ACTIVE_JS))))
        keys.press("Return")

        rows = wait_for(lambda: wd.execute(ROWS_JS) or None, 90) or []
        want = [f"Message {n:03d}" for n in range(COUNT, 0, -1)]
        results.check("the browser sign-in opens the inbox with the server's messages over XOAUTH2",
                      rows == want and wd.execute(ROOT_VIEW_JS) == "ready",
                      repr((rows, wd.execute(ROOT_VIEW_JS))) + "\n" + tail(log_path, 10))
        results.check("the provider saw nothing a real one would refuse, and granted one sign-in",
                      service.problems == [] and service.granted >= 1, repr((service.problems, service.granted)))
        page = open(browser_log).read() if os.path.exists(browser_log) else ""
        results.check("the browser was shown the callback page, saying to return to Corvella, with no token",
                      page.startswith("200\n") and "Corvella" in page and "pending" not in page.lower()
                      and not any(t in page for t in service.access), page[:400])
        # The sign-in is announced once the inbox has opened, a moment after its rows show.
        signed_in = f"Successfully signed in as {USER}"
        heard = wait_for(lambda: (lambda h: h if any(signed_in in x for x in h) else None)(wd.execute(HEARD_JS) or []), 15) \
            or wd.execute(HEARD_JS) or []
        results.check("the road is announced: the browser opening, then the sign-in",
                      bool(recording) and any("Opening Google sign-in in your browser" in h for h in heard)
                      and any(f"Successfully signed in as {USER}" in h for h in heard), json.dumps(heard, indent=1))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if service:
            service.stop()
        if dovecot:
            dovecot.stop()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)
            print(f"--- sidecar.log:\n{tail(os.path.join(home, '.local', 'share', APP_ID, 'logs', 'sidecar.log'))}",
                  flush=True)


def main():
    if not os.path.exists("/usr/sbin/dovecot") or shutil.which("xdotool") is None:
        print("skipped: dovecot or xdotool not installed", flush=True)
        return 77
    enter_private_namespaces()

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-signin-oauth-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
