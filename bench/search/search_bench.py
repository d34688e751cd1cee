#!/usr/bin/env python3
"""Search: a key in the search box to the server's results shown (run by hand, never asserts).

Dovecot on loopback holds one INBOX of --messages (10,000) plain messages; a few dozen old
ones carry a word of their own in the subject, one word per run, so no row the app has loaded
matches it before the server answers. The real shell and back end start under Xvfb, signed in;
each run types a word into the search box with real X key events (XTEST, 20 keys a second) and
times, on the page's clock, the key to the first result row in the list (seen by a mutation
observer) and to the end of the next frame. Two kinds of run take turns: the word alone (the
search starts when typing rests) and the word then Enter (the waiting search runs at once).
The floor, measured in the same sitting before and after the app: `UID SEARCH TEXT` of the
word plus the `UID FETCH` of the first page (the list's own items) on the bench's own
logged-in connection. Also the back end's search route alone, for words never searched.
See bench/README.md.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in (("..", "..", "tests", "e2e"), ("..", "typing"), ("..", "reader")):
    sys.path.insert(0, os.path.join(HERE, *sub))
import account_fixture  # noqa: E402
from harness import Processes, app_copy, back_end_headers, run_logs, shell_env, shell_pid, start_driver, start_xvfb, \
    stop_run, wait_for  # noqa: E402
from mail_fixture import Dovecot, message_text  # noqa: E402
from mailbox_e2e import ROWS_JS  # noqa: E402
from reader_bench import RawImap, sign_in  # noqa: E402
from typing_bench import PREPARE_JS, XKeys, give_focus, xdotool  # noqa: E402

USER, PASSWORD = "search@example.test", "search-pass"
PAGE = 25  # the list's page
INTERVAL = 0.05
SEARCH_BOX = "#email-search"
# Five letters that no other word of the mail holds: "zq" and three consonants.
LETTERS = "bcdfghjklmnprstvwx"


def word(i):
    a, b, c = i // (len(LETTERS) ** 2), i // len(LETTERS) % len(LETTERS), i % len(LETTERS)
    return "zq" + LETTERS[a] + LETTERS[b] + LETTERS[c]


def mail(count, words, hits):
    """Oldest first. Word i sits in `hits` messages spread over the oldest nine tenths."""
    stride = max(1, int(count * 0.9) // hits)
    if len(words) > stride:
        raise ValueError("too many words for this many messages")
    subject = {}
    for i, w in enumerate(words):
        for k in range(hits):
            subject[k * stride + i] = f"Report {w} part {k}"
    return [message_text(n, subject=subject.get(n, f"Message {n:05d}"), user=USER) for n in range(count)]


# Armed before each run, on the page's clock: every keydown (its time stamp, taken when the
# view got it from the toolkit), the first moment a row of the list holds the word (a mutation
# observer: in the DOM, before layout), the end of the next frame after it, and each search
# request the page sends with the time its answer's head came.
ARM_JS = """
const word = arguments[0];
if (!window.__searchHooked) {
  window.__searchHooked = true;
  window.addEventListener('keydown', (e) => {
    const p = window.__search;
    if (!p) return;
    const now = performance.now();
    p.keys.push([e.key, e.timeStamp > 0 && e.timeStamp <= now ? e.timeStamp : now]);
  }, {capture: true});
  const original = globalThis.fetch;
  globalThis.fetch = function (input, init) {
    const p = window.__search;
    const url = String((input && input.url) || input);
    const query = /[?&]query=([^&]*)/.exec(url);
    const entry = query ? {query: decodeURIComponent(query[1].replace(/\\+/g, ' ')), start: performance.now(),
                           answered: null} : null;
    if (p && entry) p.requests.push(entry);
    const answer = original.call(this, input, init);
    if (entry) answer.then(() => { entry.answered = performance.now(); }, () => { entry.answered = -1; });
    return answer;
  };
}
const p = window.__search = {word, keys: [], requests: [], dom: null, frame: null, rows: 0};
if (window.__searchObserver) window.__searchObserver.disconnect();
const look = () => {
  if (p.dom !== null) return;
  const subjects = [...document.querySelectorAll('#message-list-region [role=option] .message-subject')];
  const found = subjects.filter((s) => (s.textContent || '').includes(word)).length;
  if (!found) return;
  p.dom = performance.now();
  p.rows = found;
  requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { p.frame = performance.now(); };
    channel.port2.postMessage(0);
  });
};
const observer = window.__searchObserver = new MutationObserver(look);
observer.observe(document.body, {childList: true, subtree: true, characterData: true});
return true;
"""

RESULT_JS = """
const done = arguments[arguments.length - 1];
const started = performance.now();
const poll = () => {
  const p = window.__search;
  if ((p.frame !== null) || performance.now() - started > 15000) {
    if (window.__searchObserver) window.__searchObserver.disconnect();
    done(p);
  } else setTimeout(poll, 20);
};
poll();
"""


def press(keys, name):
    code = keys.x.XKeysymToKeycode(keys.dpy, keys.x.XStringToKeysym(name.encode()))
    keys.xt.XTestFakeKeyEvent(keys.dpy, code, 1, 0)
    keys.xt.XTestFakeKeyEvent(keys.dpy, code, 0, 0)
    keys.x.XFlush(keys.dpy)


def one_search(wd, keys, display, window, w, enter):
    if not wd.execute(PREPARE_JS, SEARCH_BOX):
        seen = wd.execute("const e = document.activeElement; return [!!document.querySelector(arguments[0]), "
                          "e ? e.outerHTML.slice(0, 200) : null, document.querySelector('[role=dialog]') ? "
                          "document.querySelector('[role=dialog]').textContent.slice(0, 200) : null];", SEARCH_BOX)
        raise RuntimeError(f"the search box could not be focused: {seen!r}")
    give_focus(display, window)
    # The emptied box's own search (back to the folder) is over, and the list shows no match.
    time.sleep(1.5)
    wd.execute(ARM_JS, w)
    keys.type(w, INTERVAL)
    if enter:
        time.sleep(INTERVAL)
        press(keys, "Return")
    p = wd.execute_async(RESULT_JS)
    letters = [t for k, t in p["keys"] if len(k) == 1]
    enters = [t for k, t in p["keys"] if k == "Enter"]
    if p["dom"] is None or len(letters) != len(w) or (enter and not enters):
        raise RuntimeError(f"no result for {w!r} was seen: {json.dumps(p)[:400]}")
    key = enters[0] if enter else letters[-1]
    mine = [r for r in p["requests"] if r["query"] == w]
    return {"dom": p["dom"] - key, "frame": p["frame"] - key, "rows": p["rows"],
            "sent": mine[0]["start"] - key if mine else None,
            "answered": mine[0]["answered"] - key if mine and (mine[0]["answered"] or 0) > 0 else None,
            "requests": len(p["requests"])}


def raw_search(imap, w):
    """ms of UID SEARCH TEXT plus UID FETCH of the newest page of what it found."""
    t0 = time.perf_counter_ns()
    lines, _ = imap.command(f'UID SEARCH TEXT "{w}"')
    uids = [int(u) for line in lines if line.startswith(b"* SEARCH") for u in line.split()[2:]]
    page = sorted(uids, reverse=True)[:PAGE]
    if page:
        imap.command(f"UID FETCH {','.join(map(str, page))} (UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE)")
    return (time.perf_counter_ns() - t0) / 1e6, len(uids)


def route_search(conn, token, w):
    """ms of the back end's search route for one word, to the last byte of its answer."""
    query = urllib.parse.urlencode({"context_type": "query", "max_results": PAGE, "query": w, "folder": "inbox"})
    t0 = time.perf_counter_ns()
    conn.request("GET", f"/api/sidecar/mailbox/messages?{query}",
                 headers=back_end_headers({"Authorization": f"Bearer {token}"}))
    answer = conn.getresponse()
    data = answer.read()
    ms = (time.perf_counter_ns() - t0) / 1e6
    if answer.status != 200:
        raise RuntimeError(f"the search route answered {answer.status}: {data[:200]!r}")
    return ms, len(json.loads(data).get("messages") or [])


def floor_round(dovecot, words, rounds):
    imap = RawImap(dovecot.imaps, USER, PASSWORD)
    try:
        raw_search(imap, words[0])  # the folder's files read once: the page cache is warm for all
        return [raw_search(imap, w) for _ in range(rounds) for w in words]
    finally:
        imap.close()


def run(args, root, driver_bin, xvfb_bin):
    app_words = [word(i) for i in range(2 * args.runs)]
    route_words = [word(2 * args.runs + i) for i in range(args.runs)]
    print(f"seeding {args.messages} messages, {args.hits} hits a word", file=sys.stderr, flush=True)
    messages = mail(args.messages, app_words + route_words, args.hits)
    procs = Processes()
    dovecot = wd = None
    home, app = app_copy(root, args.binary, args.sidecar)
    _, _, out, err, xvfb_log = run_logs(root)
    typed, entered, route = [], [], []
    try:
        # The user holds a product account at a service of the run's own, as a user does: no
        # account dialog then stands in front of the mailbox.
        account_fixture.begin_run(root, args.binary)
        dovecot = Dovecot(USER, PASSWORD, messages)
        floor = floor_round(dovecot, app_words, args.floor_rounds)
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        driver, wd = start_driver(procs, shell_env(home, display), out, err, driver_bin)
        token = sign_in(wd, app, procs, driver, dovecot)
        if not wait_for(lambda: len(wd.execute(ROWS_JS) or []) >= 20, 120):
            raise RuntimeError("the inbox did not list the messages")
        pid = shell_pid(driver.pid, app)
        window = (xdotool(display, "search", "--onlyvisible", "--pid", str(pid), "--name", "Corvella") or [None])[-1]
        keys = XKeys(display)
        time.sleep(3)  # what the start set off (folder preload, counts) has settled
        for i in range(args.runs):
            for enter, into in ((False, typed), (True, entered)):
                r = one_search(wd, keys, display, window, app_words[2 * i + enter], enter)
                into.append(r)
                print(f"run {i + 1}/{args.runs} {'word, Enter' if enter else 'word alone'}: shown {r['dom']:.1f} ms, "
                      f"frame {r['frame']:.1f} ms, request sent {r['sent'] or 0:.1f}, answered {r['answered'] or 0:.1f}, "
                      f"{r['rows']} rows, {r['requests']} search requests", file=sys.stderr, flush=True)
        conn = http.client.HTTPConnection("127.0.0.1", 8009, timeout=30)
        route = [route_search(conn, token, w) for w in route_words]
        conn.close()
        floor += floor_round(dovecot, app_words, args.floor_rounds)
    finally:
        stop_run(procs, wd, (out, err, xvfb_log))
        if dovecot:
            dovecot.stop()
        account_fixture.end_run()
    return {"typed": typed, "entered": entered, "route": route, "floor": floor}


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=7, help="runs of each kind (word alone, word and Enter)")
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--hits", type=int, default=60, help="messages that hold each word")
    ap.add_argument("--floor-rounds", type=int, default=3, help="times each word is searched raw, before and after")
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "corvella"))
    ap.add_argument("--sidecar", default=None, help="the back end (default: sidecar_api beside the binary)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.sidecar = os.path.abspath(args.sidecar or os.path.join(os.path.dirname(args.binary), "sidecar_api"))
    driver_bin, xvfb_bin = shutil.which("WebKitWebDriver"), shutil.which("Xvfb")
    missing = [name for name, ok in (("WebKitWebDriver (webkit2gtk-driver)", driver_bin), ("Xvfb (xvfb)", xvfb_bin),
                                     ("xdotool", shutil.which("xdotool")), ("dovecot", os.path.exists("/usr/sbin/dovecot")))
               if not ok]
    if missing:
        sys.exit("needs " + ", ".join(missing))
    root = tempfile.mkdtemp(prefix="corvella-search-bench-")
    try:
        r = run(args, root, driver_bin, xvfb_bin)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    floor = stats([ms for ms, _ in r["floor"]])
    found = {n for _, n in r["floor"]}
    print(f"\nSearch: {args.messages} messages, {args.hits} hold each word, first page {PAGE}; {args.runs} runs of "
          f"each kind, {os.cpu_count()} CPUs. ms: median (min–max); ratio = median / the floor's median\n")
    rows = [
        ("floor: UID SEARCH TEXT + UID FETCH of the first page, own connection", floor),
        ("back end's search route alone (HTTP, words never searched)", stats([ms for ms, _ in r["route"]])),
        ("last letter → first result row in the DOM", stats([x["dom"] for x in r["typed"]])),
        ("last letter → its next frame", stats([x["frame"] for x in r["typed"]])),
        ("   last letter → search request sent", stats([x["sent"] for x in r["typed"]])),
        ("   last letter → its answer's head", stats([x["answered"] for x in r["typed"]])),
        ("Enter → first result row in the DOM", stats([x["dom"] for x in r["entered"]])),
        ("Enter → its next frame", stats([x["frame"] for x in r["entered"]])),
        ("   Enter → search request sent", stats([x["sent"] for x in r["entered"]])),
        ("   Enter → its answer's head", stats([x["answered"] for x in r["entered"]])),
    ]
    width = max(len(label) for label, _ in rows) + 2
    for label, s in rows:
        if s is None:
            print(f"{label:<{width}}n/a")
            continue
        ratio = f"{s[0] / floor[0]:.2f}x" if floor and label[0] != " " and not label.startswith("floor") else ""
        print(f"{label:<{width}}{s[0]:8.1f} ({s[1]:.1f}–{s[2]:.1f}) {ratio}")
    requests = [x["requests"] for x in r["typed"] + r["entered"]]
    print(f"\nthe raw search found {sorted(found)} messages a word; rows shown at first sight: "
          f"{sorted({x['rows'] for x in r['typed'] + r['entered']})}; search requests per run: {sorted(set(requests))}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
