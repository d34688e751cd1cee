"""Dovecot on loopback for the end-to-end tests: one user, generated messages,
the special-use folders, and a second IMAP connection to check what the server holds.
Standard-library Python only."""
import imaplib
import json
import os
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import account_fixture
from harness import APP_KEY, back_end_headers, free_port, wait_for

DOVECOT = "/usr/sbin/dovecot"
DOVEADM = "/usr/bin/doveadm"
LDA = "/usr/lib/dovecot/dovecot-lda"


def message_text(n, subject=None, sender="a@example.test", user="user@example.test", day=None):
    """A plain message numbered n; later numbers are newer."""
    day = day or 1 + (n % 28)
    hour = n % 24
    subject = subject or f"Message {n:03d}"
    return (f"From: Sender {n} <{sender}>\r\nTo: {user}\r\nSubject: {subject}\r\n"
            f"Date: Mon, {day:02d} Nov 2026 {hour:02d}:{n % 60:02d}:00 +0000\r\n"
            f"Message-ID: <m{n}@example.test>\r\n\r\nBody of message {n}.\r\n")


class Dovecot:
    """Starts in its own folder (Dovecot's processes cannot enter a private test
    folder) and stops with stop()."""

    def __init__(self, user, password, messages, oauth2_introspection=None, relay_port=None, uidvalidity=None,
                 product_account=True, host_names=(), ports=None):
        # With an introspection address, access tokens are taken too (XOAUTH2, OAUTHBEARER),
        # each checked at that address. With a relay port, Dovecot also takes mail for
        # submission (STARTTLS, the user's password) and hands it to the SMTP server there.
        # With a UIDVALIDITY, the INBOX has that one and its messages the UIDs 1, 2, ... in
        # order, so two servers can be made to hand out the same (UIDVALIDITY, UID) pairs.
        # Inside an end-to-end run the user also holds a verified Corvella account at the
        # run's account service (as an existing user does), unless product_account is False:
        # after a mailbox sign-in the app then asks nothing about the account.
        # With host names, the certificate also names them; with ports ({"imaps": n,
        # "submission": m}), Dovecot listens there: a provider's own addresses, pointed at
        # loopback by a run's private /etc/hosts.
        self.user, self.password = user, password
        self.host_names = tuple(host_names)
        self.ports = dict(ports or {})
        self.uidvalidity = uidvalidity
        self.oauth2_introspection = oauth2_introspection
        self.relay_port = relay_port
        self.submission = None
        self.root = tempfile.mkdtemp(prefix="corvella-e2e-dovecot-")
        self.conf = None
        self.imaps = None
        self._start(messages)
        if product_account and account_fixture.run_going():
            try:
                account_fixture.run_service().hold_account(user)
            except Exception:
                self.stop()
                raise

    def _start(self, messages):
        root, user = self.root, self.user
        maildir = os.path.join(root, "mail", user, "Maildir")
        for sub in ("run", "state", "mail"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        os.chmod(root, 0o755)
        with open(os.path.join(root, "passwd"), "w") as f:
            f.write(f"{user}:{{PLAIN}}{self.password}::::::\n")
        for i, text in enumerate(messages):
            with open(os.path.join(maildir, "cur", f"{1700000000 + i}.M{i}P1.e2e:2,"), "w") as f:
                f.write(text)
        if self.uidvalidity is not None:
            with open(os.path.join(maildir, "dovecot-uidlist"), "w") as f:
                f.write(f"3 V{self.uidvalidity} N{len(messages) + 1}\n")
                f.writelines(f"{i + 1} :{1700000000 + i}.M{i}P1.e2e\n" for i in range(len(messages)))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=" + ",".join(["DNS:localhost", "IP:127.0.0.1"] + [f"DNS:{n}" for n in self.host_names]),
                        "-keyout", os.path.join(root, "key.pem"),
                        "-out", os.path.join(root, "cert.pem")], capture_output=True, check=True)
        imap, self.imaps = free_port(), self.ports.get("imaps") or free_port()
        self.conf = os.path.join(root, "dovecot.conf")
        folders = "".join(
            f"  mailbox {name} {{\n    special_use = \\{use}\n    auto = subscribe\n  }}\n"
            for name, use in (("Drafts", "Drafts"), ("Sent", "Sent"), ("Trash", "Trash"),
                              ("Junk", "Junk"), ("Archive", "Archive")))
        oauth_mechanisms = oauth_passdb = password_mechanisms = ""
        protocols, submission = "imap", ""
        if self.relay_port:
            self.submission = self.ports.get("submission") or free_port()
            protocols = "imap submission"
            submission = (f"hostname = localhost\npostmaster_address = postmaster@localhost\n"
                          f"submission_relay_host = 127.0.0.1\nsubmission_relay_port = {self.relay_port}\n"
                          f"submission_relay_trusted = yes\n"
                          f"service submission-login {{\n  inet_listener submission {{\n"
                          f"    port = {self.submission}\n  }}\n}}\n")
        if self.oauth2_introspection:
            with open(os.path.join(root, "dovecot-oauth2.conf.ext"), "w") as f:
                f.write(f"introspection_mode = post\nintrospection_url = {self.oauth2_introspection}\n"
                        "force_introspection = yes\nusername_attribute = email\n"
                        "active_attribute = active\nactive_value = true\n")
            oauth_mechanisms = " xoauth2 oauthbearer"
            oauth_passdb = (f"passdb {{\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n"
                            f"  args = {root}/dovecot-oauth2.conf.ext\n}}\n")
            password_mechanisms = "  mechanisms = plain login none\n"
        with open(self.conf, "w") as f:
            f.write(f"""base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
listen = 127.0.0.1
protocols = {protocols}
{submission}ssl = yes
ssl_cert = <{root}/cert.pem
ssl_key = <{root}/key.pem
disable_plaintext_auth = yes
auth_mechanisms = plain login{oauth_mechanisms}
{oauth_passdb}passdb {{
  driver = passwd-file
{password_mechanisms}  args = scheme=PLAIN username_format=%u {root}/passwd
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
{folders}}}
service imap-login {{
  inet_listener imap {{
    port = {imap}
  }}
  inet_listener imaps {{
    port = {self.imaps}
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
            subprocess.run([DOVECOT, "-c", self.conf], stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)

        def listening(port):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return True
            except OSError:
                return False
        for port in (self.imaps, self.submission):
            if port:
                wait_for(lambda: listening(port), 10)

    def stop(self):
        if self.conf:
            subprocess.run([DOVEADM, "-c", self.conf, "stop"], capture_output=True)
        subprocess.run(["rm", "-rf", self.root], capture_output=True)

    def deliver(self, text):
        """Delivers a message through Dovecot's own local delivery, which tells the open
        sessions of it as a real server's delivery does. (A file dropped into the Maildir by
        hand is only found by a full rescan, which a client's next FETCH does not make.)"""
        subprocess.run([LDA, "-c", self.conf, "-d", self.user], input=text.encode(), capture_output=True,
                       check=True, timeout=20)

    def subjects(self, folder="INBOX"):
        """The subjects in a folder, read over a connection of our own."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate on loopback
        with imaplib.IMAP4_SSL("127.0.0.1", self.imaps, ssl_context=context) as imap:
            imap.login(self.user, self.password)
            imap.select(f'"{folder}"', readonly=True)
            _, data = imap.uid("SEARCH", None, "ALL")
            uids = data[0].split()
            if not uids:
                return []
            _, rows = imap.uid("FETCH", b",".join(uids), "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            found = []
            for row in rows:
                if isinstance(row, tuple):
                    line = row[1].decode(errors="replace").strip()
                    found.append(line.split(":", 1)[1].strip() if ":" in line else line)
            return found

    def login_body(self):
        return {"provider": "other", "email": self.user, "password": self.password,
                "imap_server": "127.0.0.1", "imap_port": self.imaps, "smtp_server": "127.0.0.1",
                "smtp_port": self.submission or 465, "allow_untrusted_loopback": True}


PAGE_LOGIN_JS = """
const done = arguments[arguments.length - 1];
fetch('http://127.0.0.1:8009/api/sidecar/auth/login', {
  method: 'POST', credentials: 'include', body: JSON.stringify(arguments[0]),
  headers: {'Content-Type': 'application/json', 'X-Corvella-Key': arguments[1]}})
  .then(r => r.json()).then(done).catch(e => done({error: String(e)}));
"""


def page_login(wd, body):
    """Signs in from the page, as the sign-in view does: the page then holds the device cookie
    through which the back end gives a background inbox its own token."""
    return wd.execute_async(PAGE_LOGIN_JS, body, APP_KEY) or {}


def sidecar_login(body):
    """Signs in through the back end the shell started, as the sign-in view would."""
    req = urllib.request.Request("http://127.0.0.1:8009/api/sidecar/auth/login", data=json.dumps(body).encode(),
                                 method="POST", headers=back_end_headers({"Content-Type": "application/json"}))
    # A new profile's sign-in view shows before the back end is listening; a busy machine may
    # take a while to start it.
    deadline = time.monotonic() + 30
    while True:
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read())
        except urllib.error.URLError as e:
            if not isinstance(e.reason, ConnectionRefusedError) or time.monotonic() > deadline:
                raise
            time.sleep(0.25)
