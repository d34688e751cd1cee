#!/usr/bin/env python3
"""End to end: every file and folder the real shell and its back end make is their user's alone.

Before the start, the app's folders hold what an earlier version left readable by others (a
secure-store document, the web view's storage, the logs, the back end's folder) and a link from
the logs to a file outside them. The real shell starts with the real back end beside it; the page
writes to its local storage and IndexedDB and logs a line; the back end writes its files; the
shell is closed. Then no file or folder under the app's configuration and data folders has a
group or other bit, the files that were 0644 are 0600, and the file outside is untouched.
Usage: private_files_e2e.py path/to/corvella path/to/sidecar_api.
"""
import os
import stat
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (APP_ID, Processes, app_copy, end_run, end_session, invoke, read_lines, run_e2e,  # noqa: E402
                     run_logs, shell_env, start_driver, start_shell, start_xvfb, wait_for)

# The page's own storage, as the front end keeps mail in it.
STORAGE_JS = """
const done = arguments[arguments.length - 1];
localStorage.setItem('private-files-probe', 'a cached mail body');
const open = indexedDB.open('private-files-probe', 1);
open.onupgradeneeded = () => open.result.createObjectStore('bodies');
open.onerror = () => done({error: String(open.error)});
open.onsuccess = () => {
  const tx = open.result.transaction('bodies', 'readwrite');
  tx.objectStore('bodies').put('a cached mail body', 'm1');
  tx.oncomplete = () => { open.result.close(); done({ok: true}); };
  tx.onerror = () => done({error: String(tx.error)});
};
"""

SEEDED = [
    (".config", "secure-store/mail_auth.json"),
    (".local/share", "webview/localstorage/velun_localhost_0.localstorage"),
    (".local/share", "webview-cache/CacheStorage/salt"),
    (".local/share", "logs/frontend.log"),
    (".local/share", "sidecar-runtime/notes.txt"),
]


def shared_entries(root):
    """Everything at or below `root` (links not followed) with a group or other bit."""
    found = []
    for folder, dirs, files in os.walk(root):
        for path in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            st = os.lstat(path)
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o077:
                found.append(f"{path} {stat.S_IMODE(st.st_mode):04o}")
    return sorted(set(found))


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def back_end_running(program):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == program:
                return True
        except OSError:
            pass
    return False


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    os.umask(0o022)  # as a desktop session starts programs
    config = os.path.join(home, ".config", APP_ID)
    data = os.path.join(home, ".local", "share", APP_ID)
    seeded = []
    for base, rel in SEEDED:
        path = os.path.join(home, base, APP_ID, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("left by an earlier version\n")
        os.chmod(path, 0o644)
        os.chmod(os.path.dirname(path), 0o755)
        seeded.append(path)
    outside = os.path.join(home, "Documents", "notes.txt")
    os.makedirs(os.path.dirname(outside))
    with open(outside, "w") as f:
        f.write("the user's own\n")
    os.chmod(outside, 0o644)
    os.symlink(outside, os.path.join(data, "logs", "notes.txt"))
    for folder in (config, data):
        os.chmod(folder, 0o755)

    out_path, err_path, out, err, xvfb_log = run_logs(root)
    try:
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)
        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute("return !!window.__VELUN__"), 30)

        stored = wd.execute_async(STORAGE_JS)
        results.check("the page writes its local storage and IndexedDB", stored.get("ok") is True, repr(stored))
        logged = invoke(wd, "log_message", {"message": "private files probe"})
        results.check("the page logs a line", logged.get("settled") == "resolved", repr(logged))
        sidecar_log = os.path.join(data, "logs", "sidecar.log")
        store = os.path.join(data, "sidecar-runtime", "sidecar.sqlite3")
        started = wait_for(lambda: os.path.exists(store) and any(
            "Application startup complete" in line for line in read_lines(sidecar_log)), 30)
        results.check("the back end starts and its output reaches sidecar.log", bool(started),
                      "\n".join(read_lines(sidecar_log)[-5:]))

        end_session(wd)
        program = os.path.realpath(os.path.join(os.path.dirname(app), "sidecar_api"))
        gone = wait_for(lambda: not back_end_running(program), 20)
        results.check("the back end stops with the shell", bool(gone), "")

        webview = [os.path.join(f, n) for f, _, names in os.walk(os.path.join(data, "webview")) for n in names]
        results.check("the web view's storage holds what the page wrote", len(webview) > 1, repr(webview))
        results.check("frontend.log holds the page's line",
                      any("private files probe" in line for line in read_lines(os.path.join(data, "logs",
                                                                                              "frontend.log"))), "")
        for folder in (config, data):
            shared = shared_entries(folder)
            results.check(f"nothing under {folder} is open to group or others", not shared, "\n".join(shared[:20]))
        results.check("what was 0644 before the start is 0600", all(mode(p) == 0o600 for p in seeded),
                      repr([(p, oct(mode(p))) for p in seeded]))
        results.check("the file a link pointed to outside the folders is untouched", mode(outside) == 0o644,
                      oct(mode(outside)))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)


def main():
    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-private-files-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
