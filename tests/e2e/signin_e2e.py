#!/usr/bin/env python3
"""End to end: signing in from the window, from an empty profile, keyboard only, with the
real shell, back end and Dovecot on loopback. Welcome, the provider grid (Gmail's and
Apple's steps looked at and left again, then End to "Other"),
the address whose servers the back end looks up in a loopback ISP database, a wrong
password (the back end's words are shown and announced, and the form keeps what was
typed), then the right one: the inbox opens with the server's messages. Each step is
scanned with axe-core and photographed (CORVELLA_E2E_SHOTS=<folder> keeps the pictures).

It runs itself again in private network and mount namespaces: port 8009 is its own, and
the system's trust store there also trusts the test's Dovecot, as it would a real
provider's certificate (the sign-in form sends nothing that would waive the check)."""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, can_enter_namespaces, run_again_inside, back_end_headers, app_copy, end_run, free_port, invoke, new_session, run_e2e, run_logs,  # noqa: E402
                     shell_env, shell_pid, start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot, message_text  # noqa: E402
from mailbox_e2e import MISSING_GLYPHS_JS  # noqa: E402
from composer_e2e import Relay  # noqa: E402

APP_ID = "com.corvella.desktop"
NAME = "Road Tester"
INSIDE = "CORVELLA_SIGNIN_E2E_INSIDE"
SYSTEM_TRUST = "/etc/ssl/certs/ca-certificates.crt"
USER, PASSWORD = "reader@example.test", "right-pass"
WRONG = "wrong-pass"
COUNT = 5
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "node_modules",
                   "axe-core", "axe.min.js")

ROOT_VIEW_JS = "const r = document.querySelector('[data-corvella-root]'); return r ? r.dataset.startupView : null;"
HEADING_JS = "const h = document.querySelector('#login-region h1'); return h ? h.textContent.trim() : null;"
ACTIVE_JS = """
const a = document.activeElement;
if (!a) return null;
return {id: a.id || '', role: a.getAttribute('role') || '', tag: a.tagName.toLowerCase(),
        text: (a.textContent || '').trim().slice(0, 80), label: a.getAttribute('aria-label') || '',
        checked: a.getAttribute('aria-checked')};
"""
FIELDS_JS = """
const v = (id) => { const e = document.getElementById(id); return e ? (e.type === 'checkbox' ? e.checked : e.value) : null; };
return {email: v('userEmail'), password: v('userPassword'), imapHost: v('imapHost'), imapPort: v('imapPort'),
        smtpHost: v('smtpHost'), smtpPort: v('smtpPort'), starttls: v('smtpStartTls')};
"""
TOAST_JS = """
const t = document.querySelector('#login-region [role=alert]');
if (!t) return null;
const link = t.querySelector('a');
return {text: (t.querySelector('.status-toast-text') || {}).textContent || '', live: t.getAttribute('aria-live'),
        link: link ? link.getAttribute('href') : null};
"""
ROWS_JS = """
const list = document.querySelector('#message-list-region [role=listbox]');
if (!list) return null;
return [...list.querySelectorAll('[role=option]')].map(r => (r.querySelector('.message-subject') || {}).textContent || '');
"""
# Every text either live region is given, in order, with its politeness.
RECORD_ANNOUNCEMENTS_JS = """
window.__e2eHeard = [];
const regions = ['polite', 'assertive'].map(k => [k, document.getElementById('sr-announcements-' + k)]);
if (regions.some(([, r]) => !r)) return false;
for (const [kind, r] of regions) new MutationObserver(() => {
  const text = r.textContent.trim();
  if (text) window.__e2eHeard.push(kind + ': ' + text);
}).observe(r, {childList: true, subtree: true, characterData: true});
return true;
"""
HEARD_JS = "return window.__e2eHeard || [];"
AXE_RUN_JS = """
const done = arguments[arguments.length - 1];
window.__axe.run(document, {resultTypes: ['violations']})
  .then(r => done(r.violations.map(v => ({id: v.id, help: v.help,
     nodes: v.nodes.slice(0, 3).map(n => [n.target.join(' '), n.failureSummary, n.html.slice(0, 600)])}))))
  .catch(e => done([{id: 'axe failed', nodes: [String(e)]}]));
"""


# ---------------------------------------------------------------- namespaces

def enter_private_namespaces():
    """Outside: runs this script again inside `unshare -n -m` with loopback up, and exits
    with its code. Inside: answers False."""
    if os.environ.get(INSIDE) != "1" and not can_enter_namespaces():
        print("skipped: needs root and unshare (util-linux) for its private namespaces", flush=True)
        sys.exit(77)
    return run_again_inside(["-n", "-m", "--propagation", "private"], INSIDE)


def trust_in_this_namespace(root, *pems):
    """The system trust store, seen from this mount namespace only, with `pems` added."""
    bundle = os.path.join(root, "ca-certificates.crt")
    with open(bundle, "w") as out:
        with open(SYSTEM_TRUST) as system:
            out.write(system.read())
        for pem in pems:
            with open(pem) as f:
                out.write("\n" + f.read())
    os.chmod(bundle, 0o644)
    subprocess.run(["mount", "--bind", bundle, SYSTEM_TRUST], check=True)


def untrust():
    subprocess.run(["umount", SYSTEM_TRUST], capture_output=True)


# ---------------------------------------------------------------- ISP database

ISP_ENTRY = """<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="{domain}">
    <domain>{domain}</domain>
    <incomingServer type="imap">
      <hostname>127.0.0.1</hostname><port>{imap_port}</port><socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>127.0.0.1</hostname><port>465</port><socketType>SSL</socketType>
    </outgoingServer>
  </emailProvider>
</clientConfig>
"""


class IspDatabase:
    """A loopback HTTPS stand-in for the public directory of mail settings: one entry."""

    def __init__(self, root, domain, imap_port):
        self.cert = os.path.join(root, "isp-cert.pem")
        key = os.path.join(root, "isp-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=isp-db", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert], capture_output=True, check=True)
        self.asked = []
        entry = ISP_ENTRY.format(domain=domain, imap_port=imap_port).encode()
        asked = self.asked

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                found = self.path.rstrip("/").endswith("/" + domain)
                self.send_response(200 if found else 404)
                self.send_header("Content-Type", "text/xml")
                body = entry if found else b""
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def base_url(self):
        return f"https://127.0.0.1:{self.port}/v1.1/"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------- keys

class Keys:
    """Real key presses through X into the shell's window."""

    def __init__(self, display):
        self.display = display

    def run(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=20)

    def press(self, *combos, pause=0.15):
        for combo in combos:
            self.run("key", "--clearmodifiers", combo)
            time.sleep(pause)

    def type(self, text):
        self.run("type", "--delay", "40", text)


def tab_until(wd, keys, want, limit=20, back=False):
    """Presses Tab (or Shift+Tab) until the focused element passes `want`; each press is
    waited for, so none is still on its way when the caller presses the next key."""
    active = wd.execute(ACTIVE_JS)
    for _ in range(limit):
        if active and want(active):
            return active
        keys.press("shift+Tab" if back else "Tab")
        before = active
        active = wait_for(lambda: (lambda now: now if now != before else None)(wd.execute(ACTIVE_JS)), 5) \
            or wd.execute(ACTIVE_JS)
    return active if active and want(active) else None


def back_end_words(body):
    """The `detail` the back end answers a sign-in with, asked directly."""
    req = urllib.request.Request("http://127.0.0.1:8009/api/sidecar/auth/login", data=json.dumps(body).encode(),
                                 method="POST", headers=back_end_headers({"Content-Type": "application/json"}))
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read()).get("detail")
    except urllib.error.HTTPError as e:
        try:
            return json.loads(e.read()).get("detail")
        except ValueError:
            return None


# ---------------------------------------------------------------- the road

def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or os.path.join(root, "shots")
    os.makedirs(shots, exist_ok=True)
    dovecot = isp = None
    mounted = False
    try:
        relay = Relay(procs, root)
        dovecot = Dovecot(USER, PASSWORD, [message_text(n, user=USER) for n in range(1, COUNT + 1)],
                          relay_port=relay.port)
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
        welcome = wait_for(lambda: wd.execute(HEADING_JS) == "Corvella", 20)
        recording = wd.execute(RECORD_ANNOUNCEMENTS_JS)

        pid = shell_pid(driver.pid, app)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "Corvella"],
                               env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
        windows = found.stdout.split()
        if not windows:
            results.check("the shell's window is found", False, found.stderr)
            return
        keys = Keys(display)
        # Without a window manager keys go to the window under the pointer; no click.
        keys.run("mousemove", "--window", windows[-1], "5", "5")

        def load_axe():
            if not os.path.exists(AXE):
                return False
            with open(AXE) as f:
                return bool(wd.execute(f.read() + "\n;window.__axe = axe; return true;"))
        axe_loaded = load_axe()

        def step_checks(name, scan=True):
            """An axe-core scan and a picture of the step on screen."""
            time.sleep(0.6)  # the step's slide has ended
            if not scan:
                pass
            elif axe_loaded:
                report = wd.execute_async(AXE_RUN_JS)
                results.check(f"axe-core finds no violation on the {name} step", report == [],
                              json.dumps(report, indent=1)[:4000])
            else:
                results.skip(f"axe-core scan of the {name} step", "frontend/node_modules/axe-core is not installed")
            glyphs = wd.execute(MISSING_GLYPHS_JS)
            results.check(f"every character on the {name} step has a glyph", glyphs["checked"] > 0 and glyphs["missing"] == [],
                          json.dumps(glyphs)[:1000])
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            results.check(f"the {name} step is photographed", shot.get("settled") == "resolved", repr(shot))
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)

        active = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "login-main-action" and wd.execute(ACTIVE_JS), 10)
        results.check("welcome: the heading, and focus on Sign Up", bool(welcome) and bool(active),
                      repr((wd.execute(HEADING_JS), wd.execute(ACTIVE_JS))))
        step_checks("welcome")

        # The same screen in the dark and the high-contrast looks, then back to light.
        for look, change in (("dark", {"appearanceMode": "dark", "highContrast": False}),
                             ("high contrast", {"appearanceMode": "light", "highContrast": True}),
                             ("light", {"appearanceMode": "light", "highContrast": False})):
            wd.execute("const k = 'accessibility-settings'; const s = JSON.parse(localStorage.getItem(k) || '{}');"
                       f"localStorage.setItem(k, JSON.stringify(Object.assign(s, {json.dumps(change)})));"
                       "setTimeout(() => location.reload(), 50); return true;")
            time.sleep(1)
            again = wait_for(lambda: wd.execute(HEADING_JS) == "Corvella" and (wd.execute(ACTIVE_JS) or {}).get("id")
                             == "login-main-action", 30)
            results.check(f"the welcome step comes back in the {look} look", bool(again), repr(wd.execute(HEADING_JS)))
            if look != "light":
                axe_loaded = load_axe()
                step_checks(f"welcome {look}")
        axe_loaded = load_axe()
        recording = wd.execute(RECORD_ANNOUNCEMENTS_JS)

        keys.press("Return")
        gmail = wait_for(lambda: wd.execute(HEADING_JS) == "Choose your provider"
                         and (wd.execute(ACTIVE_JS) or {}).get("label") == "Sign in with Gmail", 10)
        results.check("Enter on Sign Up: the provider step, focus on the first card", bool(gmail),
                      repr((wd.execute(HEADING_JS), wd.execute(ACTIVE_JS))))
        step_checks("provider")

        # The browser road's step and Apple's guide, looked at and left again by keyboard.
        for name, moves, focus_id in (("Gmail", [], "login-oauth-button"), ("Apple Mail", ["Right", "Right"], "userEmail")):
            keys.press(*moves, "Return")
            shown = wait_for(lambda: wd.execute(HEADING_JS) == f"Login with {name}"
                             and (wd.execute(ACTIVE_JS) or {}).get("id") == focus_id, 10)
            results.check(f"Enter on {name}: its sign-in step, focus on what to use", bool(shown),
                          repr((wd.execute(HEADING_JS), wd.execute(ACTIVE_JS))))
            step_checks(f"{name} sign-in")
            back = tab_until(wd, keys, lambda a: a["label"] == "Go back to provider selection", back=True)
            keys.press("Return")
            returned = wait_for(lambda: wd.execute(HEADING_JS) == "Choose your provider"
                                and (wd.execute(ACTIVE_JS) or {}).get("label") == f"Sign in with {name}", 10)
            results.check(f"Back from {name}: the provider step, focus on {name}", back is not None and bool(returned),
                          repr((wd.execute(HEADING_JS), wd.execute(ACTIVE_JS))))

        keys.press("End")
        other = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("label") == "Sign in with Other"
                         and wd.execute(ACTIVE_JS).get("checked") == "true", 5)
        results.check("End selects and focuses Other", bool(other), repr(wd.execute(ACTIVE_JS)))
        keys.press("Return")
        form = wait_for(lambda: wd.execute(HEADING_JS) == "Login with Other"
                        and (wd.execute(ACTIVE_JS) or {}).get("id") == "userEmail", 10)
        results.check("Enter on Other: its sign-in step, focus on the address", bool(form),
                      repr((wd.execute(HEADING_JS), wd.execute(ACTIVE_JS))))
        step_checks("sign-in")

        keys.type(USER)
        keys.press("Tab")
        filled = wait_for(lambda: (wd.execute(FIELDS_JS) or {}).get("imapHost") == "127.0.0.1", 30)
        fields = wd.execute(FIELDS_JS) or {}
        results.check("leaving the address fills the servers from the ISP database",
                      bool(filled) and fields.get("imapPort") == str(dovecot.imaps) and fields.get("smtpHost") == "127.0.0.1"
                      and fields.get("smtpPort") == "465" and fields.get("starttls") is False and isp.asked != [],
                      repr((fields, isp.asked, wd.execute(TOAST_JS))))
        results.check("the lookup is announced", wait_for(lambda: "polite: Mail server settings were filled in automatically."
                                                          in wd.execute(HEARD_JS), 5), repr(wd.execute(HEARD_JS)))
        results.check("Tab from the address goes on to the password", (wd.execute(ACTIVE_JS) or {}).get("id") == "userPassword",
                      repr(wd.execute(ACTIVE_JS)))

        # A wrong password first.
        keys.type(WRONG)
        keys.press("Return")
        failed = wait_for(lambda: (wd.execute(TOAST_JS) or {}).get("live") == "assertive", 60)
        toast = wd.execute(TOAST_JS) or {}
        words = back_end_words({"provider": "other", "email": USER, "password": WRONG, "imap_server": "127.0.0.1",
                                "imap_port": dovecot.imaps, "smtp_server": "127.0.0.1", "smtp_port": 465,
                                "smtp_starttls": False})
        results.check("a wrong password shows the back end's words", bool(failed) and bool(words) and toast.get("text") == words,
                      repr((toast, words)))
        results.check("and they are announced assertively",
                      wait_for(lambda: f"assertive: {words}" in wd.execute(HEARD_JS), 5), repr(wd.execute(HEARD_JS)))
        kept = wd.execute(FIELDS_JS) or {}
        results.check("the form keeps what was typed",
                      kept.get("email") == USER and kept.get("password") == WRONG and kept.get("imapHost") == "127.0.0.1"
                      and wd.execute(HEADING_JS) == "Login with Other", repr(kept))
        step_checks("wrong password")
        results.check("focus goes to the error", wait_for(lambda: "status-toast-text" in (wd.execute(
            "return document.activeElement ? document.activeElement.className : ''") or ""), 10),
            repr(wd.execute(ACTIVE_JS)))

        # Then the right one, still from the keyboard, with a name this time.
        wd.execute("document.getElementById('userPassword').focus();")
        keys.press("ctrl+a")
        keys.type(PASSWORD)
        keys.press("Tab")
        keys.type(NAME)
        keys.press("Return")
        rows = wait_for(lambda: wd.execute(ROWS_JS) or None, 60) or []
        want = [f"Message {n:03d}" for n in range(COUNT, 0, -1)]
        results.check("the right password opens the inbox with the server's messages",
                      rows == want and wd.execute(ROOT_VIEW_JS) == "ready",
                      repr((rows, wd.execute(ROOT_VIEW_JS), wd.execute(TOAST_JS))) + "\n" + tail(log_path, 10))
        results.check("the sign-in is announced", wait_for(lambda: f"polite: Successfully signed in as {USER}"
                                                           in wd.execute(HEARD_JS), 5), repr(wd.execute(HEARD_JS)))
        results.check("the announcements of the road were recorded", bool(recording))

        # Mail sent from this inbox goes out with the name given at sign-in.
        # A second sign-in of the same inbox, straight to the back end and with no name,
        # keeps the name the form gave; its session sends.
        def send_as_that_inbox():
            login = urllib.request.Request(
                "http://127.0.0.1:8009/api/sidecar/auth/login", method="POST",
                data=json.dumps({"provider": "other", "email": USER, "password": PASSWORD, "imap_server": "127.0.0.1",
                                 "imap_port": dovecot.imaps, "smtp_server": "127.0.0.1",
                                 "smtp_port": dovecot.submission, "smtp_starttls": True,
                                 # where this fixture's Dovecot takes mail to send
                                 "replace_servers": True}).encode(),
                headers=back_end_headers({"Content-Type": "application/json"}))
            try:
                with urllib.request.urlopen(login, timeout=60) as r:
                    token = json.loads(r.read()).get("token") or ""
                req = urllib.request.Request("http://127.0.0.1:8009/api/imap/send", method="POST",
                                             data=json.dumps({"to": USER, "subject": "From a named inbox",
                                                              "body": "hi"}).encode(),
                                             headers=back_end_headers({"Content-Type": "application/json",
                                                                       "Authorization": f"Bearer {token}"}))
                with urllib.request.urlopen(req, timeout=60) as r:
                    return r.status
            except urllib.error.HTTPError as e:
                return f"{e.code} {e.read()[:200]!r}"
        # The page holds its own token for this inbox; a new one ends it, and the page's next call
        # renews it, which may end ours in turn: a send refused so is asked again with a new one.
        sent = send_as_that_inbox()
        for _ in range(2):
            if not (isinstance(sent, str) and sent.startswith("401")):
                break
            sent = send_as_that_inbox()
        froms = [str(m["From"]) for m, _ in relay.messages() if str(m["Subject"]) == "From a named inbox"]
        results.check("mail sent from the inbox carries the name given at sign-in in From",
                      sent == 200 and froms == [f"{NAME} <{USER}>"], repr((sent, froms)))
        print("heard: " + json.dumps(wd.execute(HEARD_JS), indent=1), flush=True)
        # The mailbox view is scanned by its own test.
        step_checks("inbox", scan=False)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if mounted:
            untrust()
        if isp:
            isp.stop()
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
    return run_e2e(go, "corvella-signin-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
