#!/usr/bin/env python3
"""End-to-end test of the platform plugins in the real corvella executable.

From the page, through the bridge: the app version; a fetch through the HTTP
plugin to a loopback server this script starts, and a refused one; a store file
written in one run of the shell and read back in the next (same HOME). Checks
whose plugin the shell does not offer yet print SKIP. Usage: platform_e2e.py
[path/to/corvella]. Exit 77 when Xvfb or WebKitWebDriver is missing; set
CORVELLA_E2E_KEEP=1 to keep the temp folder.
"""

import base64
import http.server
import json
import os
import sys
import threading
import traceback

from harness import (APP_ID, Processes, alive, app_copy, descendants, end_run, invoke, new_session, proc_stat,
                     read_lines, run_e2e, run_logs, shell_env, shell_pid, start_driver, start_xvfb, wait_for)

SECRET = "e2e-secret-token-5f1c"
STORE_FILE = "e2e_platform.json"
STORED = {"text": "hello from the page", "n": 3, "list": [1, "two"]}
REFUSED_URL = "http://example.test/"


class LoopbackHandler(http.server.BaseHTTPRequestHandler):
    """GET /hello answers a fixed body; POST /echo answers what it got."""
    seen = []

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        LoopbackHandler.seen.append(("GET", self.path, dict(self.headers)))
        if self.path == "/hello":
            self.answer(200, b"hello from loopback", [("X-E2E", "yes"), ("Content-Type", "text/plain")])
        else:
            self.answer(404, b"none")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        LoopbackHandler.seen.append(("POST", self.path, dict(self.headers)))
        self.answer(201, body, [("Content-Type", "application/octet-stream")])


# The answer as the page holds it, as JSON text: the driver's own encoding of
# objects does not keep their key order.
INVOKE_AS_TEXT_JS = """
const done = arguments[arguments.length - 1];
window.__VELUN__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ settled: "resolved", text: JSON.stringify(value) }),
  (error) => done({ settled: "rejected", error: String(error) }));
"""


def invoke_as_text(wd, cmd, args):
    got = wd.execute_async(INVOKE_AS_TEXT_JS, cmd, args)
    if got.get("settled") == "resolved":
        got["value"] = json.loads(got.pop("text"))
    return got


def not_offered(answer):
    """The shell has no such plugin yet (not wired) or the command is unknown."""
    error = answer.get("error") or ""
    return answer.get("settled") == "rejected" and error.endswith(" not found")


def wait_for_bridge(wd):
    return wait_for(lambda: wd.execute("return document.readyState === 'complete' && !!window.__VELUN__"), 30)


def version_check(results, wd):
    name = "plugin:app|version answers 0.1.3"
    got = invoke(wd, "plugin:app|version")
    if not_offered(got):
        results.skip(name, got["error"])
        return
    results.check(name, got == {"settled": "resolved", "isNull": False, "value": "0.1.3"}, repr(got))


AUDIO_STATE_JS = """
const done = arguments[arguments.length - 1];
const context = new AudioContext();
const started = Date.now();
(function look() {
  if (context.state === "running" || Date.now() - started > 2000) {
    const state = context.state;
    context.close().finally(() => done(state));
  } else setTimeout(look, 50);
})();
"""


def audio_check(results, wd):
    # A script run by the driver is no key press: the page's cue tones, the start-up one
    # among them, must sound without one.
    state = wd.execute_async(AUDIO_STATE_JS)
    results.check("the page's audio runs with no key pressed, so its cue tones are heard", state == "running",
                  repr(state))


def http_checks(results, wd, base):
    names = ("a GET through the HTTP plugin answers status, headers and body",
             "a POST through the HTTP plugin sends its bytes",
             f"a fetch of {REFUSED_URL} is refused with the scope text")
    rid = invoke(wd, "plugin:http|fetch", {"clientConfig": {
        "method": "GET", "url": base + "/hello",
        "headers": [["Authorization", "Bearer " + SECRET], ["X-Req", "1"]]}})
    if not_offered(rid):
        for n in names:
            results.skip(n, rid["error"])
        return
    head = invoke_as_text(wd, "plugin:http|fetch_send", {"rid": rid.get("value")})
    body = invoke(wd, "plugin:http|fetch_read_body", {"rid": rid.get("value")})
    value = head.get("value") or {}
    headers = {k.lower(): v for k, v in value.get("headers", [])}
    text = base64.b64decode(body.get("value") or "") if body.get("settled") == "resolved" else None
    seen = LoopbackHandler.seen[-1] if LoopbackHandler.seen else ("", "", {})
    results.check(names[0],
                  value.get("status") == 200 and value.get("statusText") == "OK"
                  and value.get("url") == base + "/hello" and headers.get("x-e2e") == "yes"
                  and text == b"hello from loopback" and seen[2].get("X-Req") == "1"
                  and list(value) == ["status", "statusText", "headers", "url", "rid"],
                  f"{rid!r} {head!r} {body!r} seen {seen[:2]}")

    sent = bytes(range(256))
    rid = invoke(wd, "plugin:http|fetch", {"clientConfig": {
        "method": "POST", "url": base + "/echo", "headers": [["Content-Type", "application/octet-stream"]],
        "data": base64.b64encode(sent).decode()}})
    head = invoke(wd, "plugin:http|fetch_send", {"rid": rid.get("value")})
    body = invoke(wd, "plugin:http|fetch_read_body", {"rid": rid.get("value")})
    echoed = base64.b64decode(body.get("value") or "") if body.get("settled") == "resolved" else None
    results.check(names[1], (head.get("value") or {}).get("status") == 201 and echoed == sent,
                  f"{head!r} {body!r}")

    before = len(LoopbackHandler.seen)
    refused = invoke(wd, "plugin:http|fetch", {"clientConfig": {"method": "GET", "url": REFUSED_URL}})
    results.check(names[2], refused == {"settled": "rejected",
                                        "error": "url not allowed on the configured scope: " + REFUSED_URL}
                  and len(LoopbackHandler.seen) == before, repr(refused))


def store_write(results, wd, data_dir):
    name = "a store file the page saves is on disk in the data folder"
    rid = invoke(wd, "plugin:store|load", {"path": STORE_FILE, "options": {"defaults": {}, "autoSave": 100}})
    if not_offered(rid):
        results.skip(name, rid["error"])
        return False
    for key, value in STORED.items():
        invoke(wd, "plugin:store|set", {"rid": rid.get("value"), "key": key, "value": value})
    saved = invoke(wd, "plugin:store|save", {"rid": rid.get("value")})
    path = os.path.join(data_dir, STORE_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            on_disk = json.load(f)
        mode = os.stat(path).st_mode & 0o777
    except (OSError, ValueError) as e:
        on_disk, mode = repr(e), None
    results.check(name, saved.get("settled") == "resolved" and on_disk == STORED and mode == 0o600,
                  f"{rid!r} {saved!r} {path}: {on_disk!r} mode {mode and oct(mode)}")
    return True


def store_read_back(results, wd):
    name = "the store file is read back after a restart of the shell"
    rid = invoke(wd, "plugin:store|load", {"path": STORE_FILE, "options": {"defaults": {}, "autoSave": 100}})
    got = {k: invoke(wd, "plugin:store|get", {"rid": rid.get("value"), "key": k}).get("value") for k in STORED}
    results.check(name, got == {k: [v, True] for k, v in STORED.items()}, f"{rid!r} {got!r}")


def end_session(results, wd, procs, app_pid, label):
    wd.s("DELETE", "", timeout=30)
    wd.session = None
    if app_pid is None:
        return
    tree = {pid: proc_stat(pid) for pid in [app_pid] + descendants(app_pid)}
    procs.remember_tree(app_pid)

    def running():
        return [pid for pid, st in tree.items() if st and alive(pid, st[2])]
    results.check(f"the shell ends with the {label} session", wait_for(lambda: not running(), 20),
                  f"still running: {running()}")


def run(results, binary, root):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary)
    data_dir = os.path.join(home, ".local", "share", APP_ID)
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoopbackHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        _, display = start_xvfb(procs, xvfb_log, XVFB)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, DRIVER)

        new_session(wd, app)
        app_pid = shell_pid(driver.pid, app)
        procs.remember_tree(driver.pid)
        results.check("the page has the bridge", wait_for_bridge(wd))
        version_check(results, wd)
        audio_check(results, wd)
        http_checks(results, wd, base)
        stored = store_write(results, wd, data_dir)
        end_session(results, wd, procs, app_pid, "first")

        if stored:
            new_session(wd, app)
            app_pid = shell_pid(driver.pid, app)
            procs.remember_tree(driver.pid)
            wait_for_bridge(wd)
            store_read_back(results, wd)
            end_session(results, wd, procs, app_pid, "second")
        else:
            results.skip("the store file is read back after a restart of the shell", "no store plugin")

        logs = []
        for folder, _, files in os.walk(os.path.join(data_dir, "logs")):
            logs += [line for f in files for line in read_lines(os.path.join(folder, f))]
        leaked = [line for line in read_lines(out_path) + read_lines(err_path) + logs if SECRET in line]
        results.check("the Authorization value reaches no console line or log", not leaked, repr(leaked))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        server.shutdown()
        server.server_close()
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)


def main():
    def go(results, binary, root, driver, xvfb, _extra):
        global DRIVER, XVFB
        DRIVER, XVFB = driver, xvfb
        run(results, binary, root)
    return run_e2e(go, "corvella-platform-e2e-")


if __name__ == "__main__":
    sys.exit(main())
