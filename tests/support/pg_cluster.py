#!/usr/bin/env python3
"""A throw-away PostgreSQL cluster on loopback for tests and benchmarks.

Importable (PgCluster) and a command for the C++ tests:
  pg_cluster.py available            exit 0, or print why not and exit 77
  pg_cluster.py start [--owner-pid N] print {"root","host","port","user","password","uri"} as JSON
  pg_cluster.py stop ROOT

The cluster lives in a fresh temporary folder: data, socket directory, log. PostgreSQL refuses
to run as root, so under root it runs as an unprivileged user (CORVELLA_PG_USER, else "nobody").
It listens on 127.0.0.1 only, on a free port; TCP logins use SCRAM with a password made for
this cluster, the socket (inside the private folder) is trusted. The first start per user
keeps an initialised data folder as a template, so later starts copy it instead of running
initdb. A watcher stops the cluster and removes its folder when the owner process is gone,
so a test killed by its time-out leaves nothing running.
Standard-library Python only.
"""
import fcntl
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
PG_VERSION = "15"
TEMPLATE_KEY = "v1"  # change when the template's settings change
START_TIMEOUT = 60   # a loaded CI machine may take long; a quiet one well under a second
SETTINGS = """
# Test cluster: loopback only, no durability (the data is thrown away).
listen_addresses = '127.0.0.1'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 300
shared_buffers = 32MB
log_min_messages = warning
log_connections = off
"""
HBA = """
local all all trust
host all all 127.0.0.1/32 scram-sha-256
"""


class PgUnavailable(Exception):
    """PostgreSQL cannot run here; the message says why (tests skip with it)."""


def bin_dir():
    env = os.environ.get("CORVELLA_PG_BIN")
    candidates = [env] if env else [f"/usr/lib/postgresql/{PG_VERSION}/bin"]
    for d in candidates:
        if d and all(os.access(os.path.join(d, b), os.X_OK) for b in ("initdb", "pg_ctl", "postgres", "psql")):
            return d
    raise PgUnavailable(f"PostgreSQL {PG_VERSION} binaries not found in {candidates[0]} "
                        "(install the postgresql package: tools/install_deps.sh)")


def run_as():
    """(uid, gid, name) of the user the server runs as."""
    if os.geteuid() != 0:
        entry = pwd.getpwuid(os.geteuid())
        return entry.pw_uid, entry.pw_gid, entry.pw_name
    name = os.environ.get("CORVELLA_PG_USER", "nobody")
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        raise PgUnavailable(f"no user {name!r} to run PostgreSQL as (it refuses to run as root); "
                            "set CORVELLA_PG_USER to an unprivileged user")
    if entry.pw_uid == 0:
        raise PgUnavailable(f"CORVELLA_PG_USER {name!r} is root; PostgreSQL refuses to run as root")
    return entry.pw_uid, entry.pw_gid, entry.pw_name


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tmp_base():
    base = tempfile.gettempdir()
    # The server user must be able to reach its folder: the usual /tmp works, a root-only
    # TMPDIR does not.
    if os.geteuid() == 0 and (os.stat(base).st_mode & 0o001) == 0:
        base = "/tmp"
    return base


class PgCluster:
    def __init__(self):
        self.bin = bin_dir()
        self.uid, self.gid, self.user_name = run_as()
        self.root = None
        self.port = None
        self.user = "postgres"
        self.password = secrets.token_hex(16)
        self.host = "127.0.0.1"
        self._watcher = None

    # ------------------------------------------------------------ processes

    def _run(self, args, as_server=True, timeout=START_TIMEOUT, check=True):
        kw = {}
        if as_server and os.geteuid() == 0:
            kw = {"user": self.uid, "group": self.gid, "extra_groups": []}
        proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, cwd="/", **kw)
        if check and proc.returncode != 0:
            raise RuntimeError(f"{os.path.basename(args[0])} failed ({proc.returncode}): "
                               f"{(proc.stderr or proc.stdout).strip()[-2000:]}")
        return proc

    def _chown(self, path):
        if os.geteuid() == 0:
            os.chown(path, self.uid, self.gid)

    # ------------------------------------------------------------ data folder

    def _initdb(self, data):
        os.mkdir(data, 0o700)
        self._chown(data)
        self._run([os.path.join(self.bin, "initdb"), "-D", data, "-N", "-U", self.user,
                   "-E", "UTF8", "--locale=C", "--auth=trust"])
        with open(os.path.join(data, "postgresql.conf"), "a") as f:
            f.write(SETTINGS)
        with open(os.path.join(data, "pg_hba.conf"), "w") as f:
            f.write(HBA)
        for name in ("postgresql.conf", "pg_hba.conf"):
            self._chown(os.path.join(data, name))

    def _template(self):
        """The shared initialised data folder, made once per server user; None if unusable."""
        path = os.path.join(_tmp_base(), f"corvella-pg{PG_VERSION}-template-{TEMPLATE_KEY}-{self.uid}")
        lock_path = path + ".lock"
        try:
            fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        except OSError:
            return None
        with os.fdopen(fd, "r+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not self._template_ok(path):
                if os.path.lexists(path):
                    if os.path.islink(path) or os.lstat(path).st_uid != self.uid:
                        return None  # someone else's: do not touch it
                    shutil.rmtree(path, ignore_errors=True)
                staging = tempfile.mkdtemp(prefix=os.path.basename(path) + ".", dir=os.path.dirname(path))
                os.chmod(staging, 0o711)
                try:
                    self._initdb(os.path.join(staging, "data"))
                    os.rename(os.path.join(staging, "data"), path)
                finally:
                    shutil.rmtree(staging, ignore_errors=True)
            return path

    def _template_ok(self, path):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return False
        return (stat.S_ISDIR(st.st_mode) and st.st_uid == self.uid and (st.st_mode & 0o077) == 0
                and os.path.exists(os.path.join(path, "PG_VERSION"))
                and not os.path.exists(os.path.join(path, "postmaster.pid")))

    # ------------------------------------------------------------ start and stop

    def start(self, owner_pid=None):
        self.root = tempfile.mkdtemp(prefix="corvella-pg-", dir=_tmp_base())
        try:
            os.chmod(self.root, 0o711)
            data, sock = os.path.join(self.root, "data"), os.path.join(self.root, "sock")
            os.mkdir(sock, 0o700)
            self._chown(sock)
            template = self._template()
            if template:
                # cp -a keeps the server user as every file's owner.
                self._run(["cp", "-a", template, data], as_server=False)
            else:
                self._initdb(data)
            self._start_server(data, sock)
            self._set_password(sock)
            self._write_info()
            self._watch(owner_pid)
        except BaseException:
            self.stop()
            raise
        return self

    def _start_server(self, data, sock):
        log = os.path.join(self.root, "sock", "server.log")
        last = ""
        for _ in range(5):
            self.port = free_port()
            proc = self._run([os.path.join(self.bin, "pg_ctl"), "-D", data, "-l", log, "-w",
                              "-t", str(START_TIMEOUT), "-s", "-o",
                              f"-p {self.port} -k {sock}", "start"], check=False,
                             timeout=START_TIMEOUT + 10)
            if proc.returncode == 0:
                return
            try:
                with open(log, errors="replace") as f:
                    last = f.read()[-2000:]
            except OSError:
                last = proc.stderr
            if "could not bind" not in last and "already in use" not in last:
                break  # not a port taken between our look and the server's bind
        raise RuntimeError(f"PostgreSQL did not start: {last.strip() or proc.stderr.strip()}")

    def _set_password(self, sock):
        # The password is given through psql's variable, quoted by psql, never spliced.
        script = "ALTER ROLE postgres PASSWORD :'pw';\n"
        proc = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                               "-v", f"pw={self.password}", "-h", sock, "-p", str(self.port),
                               "-U", self.user, "-d", "postgres"], input=script, capture_output=True,
                              text=True, timeout=START_TIMEOUT, cwd="/")
        if proc.returncode != 0:
            raise RuntimeError(f"could not set the test cluster's password: {proc.stderr.strip()}")

    def _write_info(self):
        path = os.path.join(self.root, "cluster.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(self.info(), f)

    def _watch(self, owner_pid):
        if not owner_pid:
            return
        # A detached process of its own (new session, no inherited pipes) that outlives us.
        self._watcher = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "watch", self.root, str(owner_pid)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, close_fds=True)
        with open(os.path.join(self.root, "watcher.pid"), "w") as f:
            f.write(str(self._watcher.pid))

    def stop(self):
        if not self.root:
            return
        stop_root(self.root, self.bin, (self.uid, self.gid))
        self.root = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------ use

    def info(self):
        return {"root": self.root, "host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "uri": self.uri()}

    def uri(self, database="postgres"):
        return f"postgresql://{self.user}:{self.password}@{self.host}:{self.port}/{database}"

    def psql(self, sql, database="postgres"):
        """Runs SQL of the test's own (no outside text) over the private socket."""
        proc = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                               "-h", os.path.join(self.root, "sock"), "-p", str(self.port),
                               "-U", self.user, "-d", database], input=sql, capture_output=True,
                              text=True, timeout=START_TIMEOUT, cwd="/")
        if proc.returncode != 0:
            raise RuntimeError(f"psql: {proc.stderr.strip()}")
        return proc.stdout

    def create_database(self, name):
        if not name.replace("_", "").isalnum() or not name.isascii() or name[0].isdigit():
            raise ValueError(f"not a plain database name: {name!r}")
        self.psql(f'CREATE DATABASE "{name}";')
        return self.uri(name)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def stop_root(root, bin_path=None, owner=None):
    """Stops the cluster in `root` (fast: its data is thrown away) and removes the folder."""
    data = os.path.join(root, "data")
    watcher = os.path.join(root, "watcher.pid")
    try:
        with open(watcher) as f:
            wpid = int(f.read().strip())
        if wpid != os.getpid():
            os.kill(wpid, signal.SIGTERM)
    except (OSError, ValueError):
        pass
    pid_file = os.path.join(data, "postmaster.pid")
    if os.path.exists(pid_file):
        try:
            bin_path = bin_path or bin_dir()
            kw = {}
            if os.geteuid() == 0:
                st = os.stat(data)
                kw = {"user": st.st_uid, "group": st.st_gid, "extra_groups": []}
            subprocess.run([os.path.join(bin_path, "pg_ctl"), "-D", data, "-m", "immediate", "-w",
                            "-t", "30", "-s", "stop"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=40, cwd="/", **kw)
        except (OSError, subprocess.SubprocessError, PgUnavailable):
            pass
        # If pg_ctl could not stop it, end the postmaster by its pid.
        try:
            with open(pid_file) as f:
                pid = int(f.readline().strip())
            if pid > 1 and _pid_alive(pid):
                os.kill(pid, signal.SIGQUIT)
                deadline = time.monotonic() + 5
                while _pid_alive(pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if _pid_alive(pid):
                    os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass
    shutil.rmtree(root, ignore_errors=True)


def _watch(root, owner_pid):
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while _pid_alive(owner_pid) and os.path.isdir(root):
        time.sleep(0.5)
    if os.path.isdir(root):
        stop_root(root)


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    try:
        if cmd == "available":
            bin_dir()
            run_as()
            return 0
        if cmd == "start":
            owner = int(argv[argv.index("--owner-pid") + 1]) if "--owner-pid" in argv else os.getppid()
            cluster = PgCluster().start(owner_pid=owner)
            print(json.dumps(cluster.info()), flush=True)
            return 0
        if cmd == "stop" and len(argv) == 3:
            stop_root(argv[2])
            return 0
        if cmd == "watch" and len(argv) == 4:
            _watch(argv[2], int(argv[3]))
            return 0
    except PgUnavailable as e:
        print(str(e), file=sys.stderr)
        return SKIP
    except Exception as e:  # noqa: BLE001 - one clear line for the caller
        print(f"PostgreSQL test cluster: {e}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
