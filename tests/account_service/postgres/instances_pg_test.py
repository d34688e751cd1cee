"""Two account_service processes on one PostgreSQL database: they share the sign-in limit, a
mailed code is taken once when both are asked for it at the same moment, and a database whose
schema is newer than the program is refused at start with a clear line.
Usage: instances_pg_test.py <account_service binary>. Standard-library Python only."""
import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from pg_cluster import SKIP, PgCluster, PgUnavailable, free_port  # noqa: E402

CODE = re.compile(r"\b[0-9A-Z]{4}(?:-[0-9A-Z]{4}){3}\b")
failures = []


def check(name, ok, detail=""):
    print(("PASS  " if ok else "FAIL  ") + name + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(name)


def call(port, method, path, body=None, token=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api{path}", data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            return e.code, json.loads(raw or b"{}")
        except ValueError:
            return e.code, {"raw": raw.decode(errors="replace")}


class Service:
    def __init__(self, binary, database, folder, name):
        self.binary, self.database = binary, database
        self.folder = os.path.join(folder, name)
        self.outbox = os.path.join(folder, "outbox")  # shared: either instance may send the mail
        os.makedirs(os.path.join(self.folder, "data"), exist_ok=True)
        self.port = None
        self.proc = None

    def env(self):
        return {"PATH": "/usr/bin:/bin", "HOME": self.folder,
                "XDG_DATA_HOME": os.path.join(self.folder, "data"),
                "CORVELLA_ACCOUNT_LISTEN": f"127.0.0.1:{self.port or 0}",
                "CORVELLA_ACCOUNT_DATABASE": self.database, "CORVELLA_ACCOUNT_OUTBOX": self.outbox}

    def run(self, *args):
        return subprocess.run([self.binary, *args], env=self.env(), capture_output=True, text=True, timeout=60)

    def start(self):
        self.port = free_port()
        self.log = open(os.path.join(self.folder, "service.log"), "wb")
        self.proc = subprocess.Popen([self.binary, "serve"], env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("account_service ended at start: " + self.read_log())
            try:
                if call(self.port, "GET", "/app-auth/me")[0] == 401:
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("account_service did not answer within 30 s")

    def read_log(self):
        with open(os.path.join(self.folder, "service.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def register(port, email, password="correct horse battery"):
    body = {"email": email, "password": password, "primaryMailboxEmail": email,
            "primaryMailboxProvider": "gmail", "locale": "en-GB", "timezone": "Europe/London",
            "demographics": {"gender": "", "birthday": ""},
            "onboarding": {"savedInboxCount": 0, "currentMailboxId": ""}}
    return call(port, "POST", "/app-auth/register", body)


def mailed_code(outbox, email, seen):
    """The code of the newest outbox mail to `email` not read before."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for path in sorted(glob.glob(os.path.join(outbox, "*.eml"))):
            if path in seen:
                continue
            with open(path, errors="replace") as f:
                text = f.read()
            if email in text and CODE.search(text):
                seen.add(path)
                return CODE.search(text).group(0)
        time.sleep(0.05)
    return None


def first_429(ports, email):
    """Wrong-password logins for `email`, taking the ports in turn: the attempt that got 429."""
    for n in range(1, 200):
        status, _ = call(ports[n % len(ports)], "POST", "/app-auth/login",
                         {"email": email, "password": "wrong password"})
        if status == 429:
            return n
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    try:
        cluster = PgCluster()
    except PgUnavailable as e:
        if os.environ.get("CORVELLA_REQUIRE_POSTGRESQL") == "1":
            print(f"FAIL  {e}")
            return 1
        print(f"SKIP  {e}")
        return SKIP
    folder = tempfile.mkdtemp(prefix="corvella-account-pg-")
    services = []
    try:
        cluster.start(owner_pid=os.getpid())
        database = cluster.create_database("instances")
        a = Service(binary, database, folder, "a")
        migrated = a.run("migrate")
        check("migrate on an empty database", migrated.returncode == 0, migrated.stderr + migrated.stdout)
        a.start()
        b = Service(binary, database, folder, "b").start()
        services += [a, b]

        # The limit, found on one instance alone, then for another address over both in turn: a
        # count kept per process would let the second run go on about twice as long.
        alone = first_429([a.port], "alone@example.test")
        shared = first_429([a.port, b.port], "shared@example.test")
        check("the sign-in limit holds on one instance", alone is not None and alone > 1, f"{alone}")
        check("two instances share the sign-in limit", shared == alone, f"alone {alone}, over two {shared}")

        # One verification code, asked for on both instances by 16 callers at once.
        seen = set()
        status, reply = register(a.port, "race@example.test")
        check("register", status == 201, f"{status} {reply}")
        code = mailed_code(a.outbox, "race@example.test", seen)
        check("the code is in the outbox mail", code is not None)
        if code:
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                results = list(pool.map(lambda i: call((a, b)[i % 2].port, "POST", "/app-auth/verify-email",
                                                       {"token": code}), range(16)))
            wins = [r for r in results if r[0] == 200]
            losses = [r for r in results if r[0] == 400]
            check("a code raced on two instances is taken once", len(wins) == 1 and len(losses) == 15,
                  f"{[r[0] for r in results]}")
            if wins:
                token = wins[0][1].get("token", "")
                check("the session it made works on the other instance",
                      call(b.port, "GET", "/app-auth/me", token=token)[0] == 200
                      and call(a.port, "GET", "/app-auth/me", token=token)[0] == 200)
            detail = losses[0][1].get("detail") if losses else None
            check("the losers hear the code is not valid",
                  detail == "That verification code is not valid or has expired.", f"{detail}")

        # A schema newer than the program: refused at start, with a line that says so.
        for s in services:
            s.stop()
        cluster.psql("INSERT INTO schema_migrations (version, applied_at) VALUES (99, 0);", database="instances")
        c = Service(binary, database, folder, "c")
        c.port = free_port()
        started = subprocess.run([binary, "serve"], env=c.env(), capture_output=True, text=True, timeout=60)
        said = started.stderr + started.stdout
        check("a newer schema stops serve", started.returncode != 0, f"rc {started.returncode}")
        check("with a line naming the newer schema", "99" in said and "newer" in said, said.strip())
        m = c.run("migrate")
        check("and migrate refuses it too", m.returncode != 0 and "newer" in (m.stderr + m.stdout),
              (m.stderr + m.stdout).strip())
    finally:
        for s in services:
            s.stop()
        cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"{'FAILED' if failures else 'passed'}: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
