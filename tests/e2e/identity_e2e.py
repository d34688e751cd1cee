#!/usr/bin/env python3
"""End to end: another local process that holds port 8009 and repeats every public field of
our back end's identity reply gets nothing from the front end. A returning user's session
(a stored mail token and the back end's cookie in the web view) is in place; the real shell
starts, its own back end cannot bind the port, and the front end refuses the stranger with
the occupied-port text before any credential is sent: the stranger's log holds identity
probes only (no sign-in, restore or mail call, no Authorization header, no cookie), and no
start of our back end is attempted. Usage: identity_e2e.py path/to/corvella path/to/sidecar_api.
"""
import http.server
import json
import os
import sys
import threading
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (APP_ID, Processes, app_copy, end_run, end_session, read_lines, run_e2e, run_logs,  # noqa: E402
                     shell_env, start_driver, start_shell, start_xvfb, store_mail_session, tail, wait_for)

REFUSAL = "Port 8009 is not the Corvella sidecar API. Stop backend/admin server on 8009 and restart."
ORIGIN = "velun://localhost"
STORED_TOKEN = "stored-mail-token-SECRET-5be1"
COOKIE = "cookie-SECRET-a91f"
START_LINE = "[velun] Received command to start sidecar."
ROOT_VIEW_JS = "const r = document.querySelector('[data-corvella-root]'); return r ? r.dataset.startupView : null;"
PAGE_TEXT_JS = """
return [document.body ? document.body.innerText : '',
        ...['polite', 'assertive'].map(k => (document.getElementById('sr-announcements-' + k) || {}).textContent || '')];
"""
# From the page, as the back end's own replies would: the stranger hands out a session cookie.
COOKIE_JS = """
const done = arguments[arguments.length - 1];
const api = 'http://127.0.0.1:8009/api/';
fetch(api + 'cookie', {credentials: 'include'})
  .then(() => fetch(api + 'echo', {credentials: 'include'}))
  .then(r => r.json()).then(b => done(b)).catch(e => done({error: String(e)}));
"""
# Every field a probe can read, public constants of the packaged back end.
PUBLIC_IDENTITY = {"service": "corvella-sidecar", "marker": "2026-03-28-prod-bootstrap-fix-v2", "pid": 4242,
                   "port": 8009, "packaged": True, "runtime_env": "production",
                   "admin_backend_url": "https://accounts.corvella.app", "env_sources": []}


class Stranger(http.server.ThreadingHTTPServer):
    """The impostor on 127.0.0.1:8009; it records every request it gets."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 8009), StrangerHandler)
        self.requests = []
        self.lock = threading.Lock()

    def seen(self):
        with self.lock:
            return list(self.requests)

    def forget(self):
        with self.lock:
            self.requests.clear()


class StrangerHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def record(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "authorization": self.headers.get("Authorization"), "cookie": self.headers.get("Cookie"),
                 "app_key": self.headers.get("X-Corvella-Key"), "body": body.decode("utf-8", "replace")}
        with self.server.lock:
            self.server.requests.append(entry)
        return entry

    def answer(self, status, body, extra=()):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-corvella-service", "sidecar")
        self.send_header("Access-Control-Allow-Origin", ORIGIN)
        self.send_header("Access-Control-Allow-Credentials", "true")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):
        # Lets any request through the page's checks, so that it shows up here if it is sent.
        self.record()
        self.answer(204, {}, [("Access-Control-Allow-Headers", "content-type, authorization"),
                              ("Access-Control-Allow-Methods", "GET, POST, DELETE, PUT, PATCH")])

    def do_GET(self):
        entry = self.record()
        if entry["path"] == "/api/sidecar-id":
            self.answer(200, PUBLIC_IDENTITY)
        elif entry["path"] == "/api/cookie":
            self.answer(200, {"ok": True}, [("Set-Cookie", f"corvella_session={COOKIE}; HttpOnly; SameSite=Strict; "
                                                           "Path=/api; Max-Age=31536000")])
        elif entry["path"] == "/api/echo":
            self.answer(200, {"cookie": entry["cookie"]})
        else:
            # Hands out no token of its own, so a stored one would show up in what it is sent.
            self.answer(200, {})

    do_POST = do_GET
    do_DELETE = do_GET


def probes_only(requests):
    """The requests that are not a bare identity probe."""
    return [r for r in requests
            if not (r["method"] == "GET" and r["path"] == "/api/sidecar-id" and not r["authorization"]
                    and not r["cookie"] and not r["app_key"] and not r["body"])]


def console_starts(root):
    return sum(line.strip() == START_LINE for name in ("driver.stdout", "driver.stderr")
               for line in read_lines(os.path.join(root, name)))


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    stranger = None
    try:
        stranger = Stranger()
        threading.Thread(target=stranger.serve_forever, daemon=True).start()
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)

        # A returning user: a stored mail session (read at the shell's start) ...
        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute("return !!window.__VELUN__"), 30)
        store_mail_session(results, wd, STORED_TOKEN)
        wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
        end_session(wd)
        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute("return !!window.__VELUN__"), 30)
        # ... and the back end's session cookie in the web view.
        cookie = wd.execute_async(COOKIE_JS)
        results.check("the web view keeps a cookie for the back end's address and sends it when asked to",
                      COOKIE in str(cookie.get("cookie")), repr(cookie))

        # The front end starts afresh with both, the stranger still on the port.
        # This start's own road runs against the stranger too; a reload in the middle of it
        # aborts its probes (no answer: a start is asked for), so let it end first.
        wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
        wait_for(lambda: False, 3)
        stranger.forget()
        starts_before = console_starts(root)
        log_before = len(read_lines(log_path))
        wd.s("POST", "/refresh", {})
        refused = wait_for(lambda: any(REFUSAL in text for text in (wd.execute(PAGE_TEXT_JS) or [])), 45)
        results.check("the front end shows the occupied-port text", bool(refused),
                      repr(wd.execute(PAGE_TEXT_JS)) + "\n" + tail(log_path, 12))
        ended = wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
        results.check("the start-up road ends on sign-in", bool(ended), repr(wd.execute(ROOT_VIEW_JS)))
        # The road's retries and the background checks have run; nothing more is on its way.
        wait_for(lambda: False, 3)

        seen = stranger.seen()
        probes = [r for r in seen if r["path"] == "/api/sidecar-id"]
        results.check("the stranger was asked who it is", len(probes) > 0, repr(seen[:5]))
        results.check("the stranger received nothing but identity probes (no sign-in, restore or mail call, "
                      "no Authorization header, no cookie, no app key)", not probes_only(seen),
                      json.dumps(probes_only(seen)[:5], indent=1))
        results.check("the stranger never saw the stored token or the cookie",
                      STORED_TOKEN not in json.dumps(seen) and COOKIE not in json.dumps(seen), "")
        results.check("each probe carried a challenge", all("challenge=" in r["query"] for r in probes),
                      repr([r["query"] for r in probes][:3]))
        results.check("no start of our back end was attempted", console_starts(root) == starts_before,
                      f"{console_starts(root) - starts_before} start requests")
        refusals = [line for line in read_lines(log_path)[log_before:]
                    if "Refusing to reuse incompatible sidecar already on port 8009" in line]
        results.check("frontend.log records the refusal", bool(refusals), tail(log_path, 12))
        end_session(wd)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if stranger:
            stranger.shutdown()
            stranger.server_close()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def main():
    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-identity-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
