"""Corvella's account service on loopback for the end-to-end tests: the real program on
127.0.0.1:8011 (where the test build's front end and back end look for it), SQLite in the
run's folder, its mail as .eml files in its outbox or handed to msmtpd. Product accounts are
made through its HTTP API as a user makes them: register, read the code from the mail, verify.
Standard-library Python only."""
import email
import email.policy
import json
import os
import re
import socket
import subprocess
import urllib.error
import urllib.request

from harness import free_port, set_parent_death_signal, tail, wait_for

ACCOUNT_PORT = 8011
ACCOUNT_BASE = f"http://127.0.0.1:{ACCOUNT_PORT}/api"
# The password of the product accounts the mail tests' users hold: not their mail password.
HELD_ACCOUNT_PASSWORD = "corvella-e2e-account"
CODE = re.compile(r"\b[2-9A-Z]{4}-[2-9A-Z]{4}-[2-9A-Z]{4}-[2-9A-Z]{4}\b")
MSMTPD = "/usr/bin/msmtpd"


def account_service_binary(shell_binary):
    """The account_service the build made: named by CTest, else beside the shell."""
    named = os.environ.get("CORVELLA_E2E_ACCOUNT_SERVICE")
    if named:
        return named
    return os.path.join(os.path.dirname(os.path.abspath(shell_binary)), "account_service")


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Relay:
    """msmtpd on loopback as the service's mail relay: each message it takes is kept as an
    .eml file in its spool."""

    def __init__(self, root):
        self.spool = os.path.join(root, "relay")
        os.makedirs(self.spool)
        script = os.path.join(root, "relay-keep.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nn=$(date +%s%N)\n'
                    f'cat > "{self.spool}/$n.tmp" && mv "{self.spool}/$n.tmp" "{self.spool}/$n.eml"\n')
        os.chmod(script, 0o755)
        self.port = free_port()
        self.log_path = os.path.join(root, "msmtpd.log")
        self.stderr = open(os.path.join(root, "msmtpd.stderr"), "wb")
        self.proc = subprocess.Popen([MSMTPD, "--interface=127.0.0.1", f"--port={self.port}",
                                      f"--log={self.log_path}", f"--command={script}"],
                                     stdout=self.stderr, stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=set_parent_death_signal)
        if not wait_for(lambda: listening(self.port) or self.proc.poll() is not None, 10) or self.proc.poll() is not None:
            raise RuntimeError(f"msmtpd did not start:\n{tail(self.log_path)}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.stderr.close()


class AccountService:
    """The real account_service, started here and ended by stop(). With a relay its mail goes
    through msmtpd; without, into the outbox folder beside its database."""

    def __init__(self, binary, root, relay=None):
        self.folder = os.path.join(root, "account-service")
        os.makedirs(self.folder, mode=0o700)
        self.relay = relay
        self.held = set()
        self.mail_dir = relay.spool if relay else os.path.join(self.folder, "outbox")
        self.log_path = os.path.join(self.folder, "account-service.log")
        self.binary = binary
        self.start()

    def start(self):
        """Starts the service on its folder: again after stop(), on the same database."""
        binary, relay = self.binary, self.relay
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.folder, "LANG": "C.UTF-8",
               "CORVELLA_ACCOUNT_LISTEN": f"127.0.0.1:{ACCOUNT_PORT}",
               "CORVELLA_ACCOUNT_DATABASE": "sqlite:" + os.path.join(self.folder, "accounts.sqlite3")}
        if relay:
            env.update(CORVELLA_ACCOUNT_SMTP=f"smtp://127.0.0.1:{relay.port}",
                       CORVELLA_ACCOUNT_SMTP_FROM="no-reply@corvella.test")
        if not os.access(binary, os.X_OK):
            raise RuntimeError(f"the account service is not built: {binary}")
        if listening(ACCOUNT_PORT):
            raise RuntimeError(f"127.0.0.1:{ACCOUNT_PORT} is taken already: run the test in a network "
                               "namespace of its own (unshare -n), or stop what listens there")
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([binary, "serve"], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True, preexec_fn=set_parent_death_signal)
        up = wait_for(lambda: listening(ACCOUNT_PORT) or self.proc.poll() is not None, 15)
        if not up or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError(f"the account service did not start:\n{tail(self.log_path)}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()
        wait_for(lambda: not listening(ACCOUNT_PORT), 5)

    # ------------------------------------------------------------ HTTP

    def call(self, method, path, body=None, bearer=None):
        """One request to the service: (status, JSON body)."""
        headers = {"Content-Type": "application/json"}
        if bearer:
            headers["Authorization"] = f"Bearer {bearer}"
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(ACCOUNT_BASE + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=15) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                return e.code, json.loads(e.read() or b"{}")
            except ValueError:
                return e.code, {}

    # ------------------------------------------------------------ mail

    def mails(self, to):
        """The mails the service sent to `to`, oldest first, as (subject, body text)."""
        found = []
        try:
            names = sorted(n for n in os.listdir(self.mail_dir) if n.endswith(".eml"))
        except FileNotFoundError:
            return found
        for name in names:
            with open(os.path.join(self.mail_dir, name), "rb") as f:
                parsed = email.message_from_bytes(f.read(), policy=email.policy.default)
            if to.lower() in str(parsed["To"] or "").lower():
                found.append((str(parsed["Subject"] or ""), parsed.get_content()))
        return found

    def wait_for_code(self, to, kind, after=0, timeout=15):
        """The code of the newest mail of `kind` ("verification" or "reset") to `to`, once
        more than `after` such mails arrived; None when none comes."""
        def newest():
            mails = [body for subject, body in self.mails(to) if kind in subject.lower()]
            if len(mails) <= after:
                return None
            match = CODE.search(mails[-1])
            return match.group(0) if match else None
        return wait_for(newest, timeout, 0.1)

    def count_mails(self, to, kind):
        return sum(1 for subject, _ in self.mails(to) if kind in subject.lower())

    # ------------------------------------------------------------ accounts

    def hold_account(self, address, password=HELD_ACCOUNT_PASSWORD):
        """A verified product account for `address`, made as its owner makes one; answers the
        session the verification gave (None when this service made that account already)."""
        address = address.strip().lower()
        if address in self.held:
            return None
        before = self.count_mails(address, "verification")
        status, reply = self.call("POST", "/app-auth/register", {
            "email": address, "password": password, "primaryMailboxEmail": address,
            "primaryMailboxProvider": "other", "locale": "en-US", "timezone": "UTC",
            "demographics": {"gender": "", "birthday": ""},
            "onboarding": {"savedInboxCount": 1, "currentMailboxId": None}})
        if status != 201:
            raise RuntimeError(f"registering {address} at the account service: {status} {reply}")
        code = self.wait_for_code(address, "verification", after=before)
        if not code:
            raise RuntimeError(f"no verification mail for {address}:\n{tail(self.log_path)}")
        status, session = self.call("POST", "/app-auth/verify-email", {"token": code})
        if status != 200 or not session.get("account", {}).get("emailVerified"):
            raise RuntimeError(f"verifying {address} at the account service: {status} {session}")
        self.held.add(address)
        return session


# ---------------------------------------------------------------- the run's service

_run = {"root": None, "binary": None, "service": None}


def begin_run(root, shell_binary):
    """Called by the harness at the start of a run: where a service would live."""
    _run.update(root=root, binary=account_service_binary(shell_binary), service=None)


def run_going():
    """Whether an end-to-end run is going (the harness began one)."""
    return _run["root"] is not None


def run_service():
    """The run's account service, started on first use (a run that signs in to mail)."""
    if _run["service"] is None:
        if _run["root"] is None:
            raise RuntimeError("no end-to-end run is going: the account service has no folder")
        built = os.environ.get("CORVELLA_E2E_ACCOUNT_API_BASE")
        if built is not None and built.strip().rstrip("/") != ACCOUNT_BASE:
            raise RuntimeError(f"this build points the app at {built.strip() or 'the hosted account service'}; "
                               f"the end-to-end runs need -DCORVELLA_ACCOUNT_API_BASE={ACCOUNT_BASE} "
                               "(tools/run_tests.sh configures the build so)")
        _run["service"] = AccountService(_run["binary"], _run["root"])
    return _run["service"]


def end_run():
    """Called by the harness when a run ends: stops the run's service if one was started."""
    service, _run["service"] = _run["service"], None
    if service:
        service.stop()
    _run["root"] = None


def started_service():
    """The run's service when one was started, else None (for the failure logs)."""
    return _run["service"]

