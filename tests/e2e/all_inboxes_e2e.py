#!/usr/bin/env python3
"""End to end: All Inboxes over two inboxes of 60 messages each on two Dovecots, one inbox
far busier than the other, paged to its end by real key presses (End, then Down past the
last row) with the real shell and back end. Every page holds the next 25 newest over both
inboxes, the count beside the pages is the servers' 120 and the page count agrees with it.
Then the list is looked at in the light, dark, high-contrast and Warm looks: scanned with
axe-core and photographed with the mouse over the focused row (CORVELLA_E2E_SHOTS=<folder>
keeps the pictures)."""
import json
import os
import sys
import tempfile
import time
import traceback
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, end_session, invoke, run_logs, run_mail_e2e, shell_env,  # noqa: E402
                     start_driver, start_shell, start_xvfb, store_mail_session, tail, wait_for)
from mail_fixture import Dovecot, page_login  # noqa: E402
from mailbox_e2e import ACTIVE_JS, AXE_MAILBOX_JS, PAGE_JS, ROOT_VIEW_JS, ROWS_JS, load_axe, tab_until, window_keys  # noqa: E402

APP_ID = "com.corvella.desktop"
ANN, BOB = ("ann@example.test", "ann-pass"), ("bob@example.test", "bob-pass")
SETTINGS_KEY = "accessibility-settings"
COUNT = 60
# Ann's mail comes hourly, Bob's daily: her 60 span two and a half days, his two months.
ANN_START, BOB_START = datetime(2026, 11, 28, tzinfo=timezone.utc), datetime(2026, 10, 1, 12, tzinfo=timezone.utc)
# The focused row's colours where the mouse now is, and the middle of that row in the window.
ROW_LOOK_JS = """
const row = document.activeElement;
if (!row || row.getAttribute('role') !== 'option') return null;
const r = row.getBoundingClientRect();
const texts = ['.message-from', '.message-subject', '.message-date', '.message-snippet', '.account-badge']
  .map(c => row.querySelector(c)).filter(Boolean).map(e => getComputedStyle(e).color);
// The background as seen: each translucent layer laid over the ones behind it.
const layers = [];
for (let e = row; e; e = e.parentElement) {
  const c = getComputedStyle(e).backgroundColor.match(/[\d.]+/g).map(Number);
  layers.push(c.length > 3 ? c : [...c, 1]);
  if (layers.at(-1)[3] === 1) break;
}
let seen = [255, 255, 255];
for (const [r0, g0, b0, a] of layers.reverse()) seen = [r0, g0, b0].map((v, i) => v * a + seen[i] * (1 - a));
return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), hovered: row.matches(':hover'),
        background: `rgb(${seen.map(Math.round).join(', ')})`, texts};
"""


def mail(who, user, k, when):
    subject = f"{who} {k:02d}"
    return (f"From: {who} Sender <{who.lower()}.sender@example.test>\r\nTo: {user}\r\nSubject: {subject}\r\n"
            f"Date: {when.strftime('%a, %d %b %Y %H:%M:%S +0000')}\r\nMessage-ID: <{who.lower()}{k}@example.test>\r\n\r\n"
            f"Body of {subject}.\r\n")


def dated(who, user, start, step):
    """Oldest first, so the UIDs rise with the dates."""
    return [(start + step * k, mail(who, user, k, start + step * k), f"{who} {k:02d}") for k in range(COUNT)]


def contrast(a, b):
    """WCAG contrast ratio of two "rgb(r, g, b)" colours."""
    def lum(colour):
        parts = [float(p) / 255 for p in colour[colour.index("(") + 1:colour.index(")")].split(",")[:3]]
        lin = [p / 12.92 if p <= 0.03928 else ((p + 0.055) / 1.055) ** 2.4 for p in parts]
        return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]
    hi, lo = sorted((lum(a), lum(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    logs = os.path.join(home, ".local", "share", APP_ID, "logs")
    log_path = os.path.join(logs, "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or tempfile.mkdtemp(prefix="shots-", dir=root)
    servers = []
    try:
        ann_mail = dated("Ann", ANN[0], ANN_START, timedelta(hours=1))
        bob_mail = dated("Bob", BOB[0], BOB_START, timedelta(days=1))
        ann = Dovecot(*ANN, [m for _, m, _ in ann_mail], uidvalidity=1111)
        servers.append(ann)
        bob = Dovecot(*BOB, [m for _, m, _ in bob_mail], uidvalidity=2222)
        servers.append(bob)
        expected = [s for _, _, s in sorted(ann_mail + bob_mail, key=lambda m: m[0], reverse=True)]

        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)
        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute(ROOT_VIEW_JS) == "sign-in", 30)
        replies = [page_login(wd, bob.login_body()), page_login(wd, ann.login_body())]
        results.check("the back end signs in to both servers from the page",
                      all(r.get("authenticated") is True for r in replies), repr([r.get("user_email") for r in replies]))
        store_mail_session(results, wd, replies[1].get("token", ""))
        end_session(wd)
        start_shell(wd, app, procs, driver)

        subjects = lambda: [r["subject"].strip() for r in (wd.execute(ROWS_JS) or [])]  # noqa: E731
        page_text = lambda: wd.execute(PAGE_JS) or ""  # noqa: E731
        opened = wait_for(lambda: subjects()[:1] == ["Ann 59"], 40)
        results.check("the shell opens Ann's inbox", bool(opened), repr(subjects()[:3]) + "\n" + tail(log_path, 10))
        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return

        def open_all_inboxes():
            chip = tab_until(wd, keys, lambda a: a["label"].startswith("All Inboxes."), limit=80)
            if chip:
                keys.press("Return")
            return bool(chip) and bool(wait_for(lambda: subjects()[:25] == expected[:25], 30))

        # ---- Paged to the end by keyboard: End, then Down past the last row.
        first = open_all_inboxes()
        results.check("All Inboxes opens on the 25 newest over both inboxes", first, repr(subjects()[:6]))
        seen, summaries = [], []
        for page in range(1, 6):
            wait_for(lambda: page_text().startswith(f"Page {page} of"), 20)
            summaries.append(page_text())
            seen += subjects()
            if page == 5:
                break
            tab_until(wd, keys, lambda a: a["role"] == "option", limit=40)
            keys.press("End")
            keys.press("Down")
            wait_for(lambda: page_text().startswith(f"Page {page + 1} of") and subjects()[:1] != seen[-1:], 20)
        results.check("every page holds the next newest over both inboxes: all 120, each once, in date order",
                      seen == expected, repr([(i, s, e) for i, (s, e) in enumerate(zip(seen, expected)) if s != e][:5])
                      + f" {len(seen)} rows")
        results.check("the count and the pages agree on every page (Page n of 5, 120 total)",
                      len(summaries) == 5 and all(t.startswith(f"Page {n} of 5") and "120 total messages" in t
                                                  for n, t in enumerate(summaries, 1)), repr(summaries))
        keys.press("End")
        keys.press("Down")
        end = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("text") == "Back to top", 10)
        results.check("Down past the last row of the last page reaches Back to top", bool(end), repr(wd.execute(ACTIVE_JS)))

        # ---- The list in each look: axe-core, the focused row under the mouse, a picture.
        for name, change in (("light", {"appearanceMode": "light", "highContrast": False}),
                             ("dark", {"appearanceMode": "dark", "highContrast": False}),
                             ("high contrast", {"appearanceMode": "light", "highContrast": True}),
                             ("warm", {"appearanceMode": "warm", "highContrast": False})):
            wd.execute(f"const k = '{SETTINGS_KEY}'; const s = JSON.parse(localStorage.getItem(k) || '{{}}');"
                       f"localStorage.setItem(k, JSON.stringify(Object.assign(s, {json.dumps(change)})));"
                       "setTimeout(() => location.reload(), 50); return true;")
            time.sleep(1)
            wait_for(lambda: subjects(), 40)
            keys.run("mousemove", "--window", keys.window, "5", "5")
            shown = open_all_inboxes()
            tab_until(wd, keys, lambda a: a["role"] == "option", limit=40)
            keys.press("Down")
            row = wd.execute(ROW_LOOK_JS) or {}
            if row:
                keys.run("mousemove", "--window", keys.window, str(row["x"]), str(row["y"]))
                time.sleep(0.4)
                row = wd.execute(ROW_LOOK_JS) or {}
            ratio = min((contrast(row["background"], t) for t in row.get("texts") or []), default=0)
            results.check(f"the focused row under the mouse reads at 4.5:1 or more ({name})",
                          shown and row.get("hovered") is True and ratio >= 4.5, repr((shown, row, round(ratio, 2))))
            if load_axe(wd):
                report = wd.execute_async(AXE_MAILBOX_JS)
                results.check(f"axe-core finds no violation in All Inboxes ({name})", report == [],
                              json.dumps(report, indent=1)[:3000])
            else:
                results.skip(f"axe-core scan of All Inboxes ({name})", "frontend/node_modules/axe-core is not installed")
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            results.check(f"All Inboxes is photographed ({name})", shot.get("settled") == "resolved", repr(shot))
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path, servers=servers,
                logs=[("frontend.log", log_path)])


def main():
    return run_mail_e2e(run, "corvella-all-inboxes-e2e-")


if __name__ == "__main__":
    sys.exit(main())
