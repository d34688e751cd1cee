#!/usr/bin/env python3
"""End to end: mail as it arrives from abroad, against the real back end and Dovecot on
loopback. An Arabic subject sent as two base64 encoded-words (the first padded) and a
Japanese one in ISO-2022-JP split across two words show whole in the list and in the
reader; an old newsletter's http picture, held back like any web picture, comes through
the back end when the user asks (a loopback web server sees the request, with no cookie
and no referrer) and is painted. The reader is photographed
(CORVELLA_E2E_SHOTS=<folder> keeps the pictures)."""
import base64
import http.server
import os
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, app_copy, end_run, invoke, run_logs, run_mail_e2e, shell_env,  # noqa: E402
                     start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROWS_JS, signed_in_start, tab_until, window_keys  # noqa: E402
from reader_e2e import ANNOUNCED_JS, RECORD_JS, red_png  # noqa: E402

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "world@example.test", "world-pass"
ARABIC = "تأكيد الحجز: رحلة إلى عمّان في ١٢ يناير"
JAPANESE = "会議の議事録について"
NEWSLETTER = "Old newsletter"


def words(text, charset, cut):
    """`text` in `charset` as two base64 encoded-words, split after `cut` bytes."""
    raw = text.encode(charset)
    return " ".join(f"=?{charset.upper()}?B?{base64.b64encode(part).decode()}?="
                    for part in (raw[:cut], raw[cut:]))


def mail(n, subject, body_headers, body, sender="=?UTF-8?B?2LPZhdmK2LE=?= <samir@example.test>"):
    return (f"From: {sender}\r\nTo: {USER}\r\nSubject: {subject}\r\n"
            f"Date: Mon, {n:02d} Nov 2026 10:00:00 +0000\r\nMessage-ID: <world{n}@example.test>\r\n"
            f"MIME-Version: 1.0\r\n{body_headers}\r\n{body}")


def messages(picture_url):
    plain = "Content-Type: text/plain; charset=utf-8\r\n"
    html = (f'<p>This month in the garden.</p><p><img alt="old picture" src="{picture_url}" width="120" height="80"></p>'
            f'<p>More words so that the formatted body is the longer one by far, as newsletters are.</p>')
    return [
        mail(1, words(ARABIC, "utf-8", 10), plain, "نراكم قريبا.\r\n"),
        mail(2, words(JAPANESE, "iso-2022-jp", 11), plain, "Minutes attached.\r\n", sender="Kei <kei@example.test>"),
        mail(3, NEWSLETTER, "Content-Type: text/html; charset=utf-8\r\n", html + "\r\n",
             sender="Garden Club <club@example.test>"),
    ]


class PictureServer:
    """A plain-http web server on loopback with one picture; it keeps the headers of
    every request it gets."""

    def __init__(self):
        seen = self.seen = []
        png = red_png()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append({k.lower(): v for k, v in self.headers.items()})
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(png)))
                self.send_header("Set-Cookie", "tracker=1")
                self.end_headers()
                self.wfile.write(png)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


HEADING_JS = "const h = document.getElementById('message-detail-heading'); return h ? h.textContent.trim() : null;"
PICTURE_JS = """
const i = document.querySelector('#message-reader img[alt="old picture"]');
return i ? {src: i.getAttribute('src') || '', loaded: i.complete && i.naturalWidth > 0} : null;
"""


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or tempfile.mkdtemp(prefix="shots-", dir=root)
    web = PictureServer()
    dovecot = None
    try:
        dovecot = Dovecot(USER, PASSWORD, messages(f"http://127.0.0.1:{web.port}/pixel.png"))
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        env["CORVELLA_REMOTE_PICTURES_ALSO_ALLOW"] = "127.0.0.1"  # the test's web server
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        signed_in_start(results, wd, app, procs, driver, dovecot)
        rows = wait_for(lambda: (wd.execute(ROWS_JS) or None), 40) or []
        results.check("the list shows the Arabic and the Japanese subjects whole",
                      [r["subject"] for r in rows] == [NEWSLETTER, JAPANESE, ARABIC],
                      repr(rows) + "\n" + tail(log_path, 10))
        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return

        def open_row(index):
            wd.execute(RECORD_JS)
            tab_until(wd, keys, lambda a: a["role"] == "option")
            keys.press("Home")
            for _ in range(index):
                keys.press("Down")
            keys.press("Return")
            return wait_for(lambda: wd.execute(HEADING_JS), 15)

        def photograph(name):
            folder = os.path.join(shots, name)
            os.makedirs(folder, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": folder})
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)

        for index, subject in ((2, ARABIC), (1, JAPANESE)):
            heading = open_row(index)
            heard = wait_for(lambda: any(subject in t for t in wd.execute(ANNOUNCED_JS)), 10)
            results.check(f"the reader shows and announces the subject whole ({subject})",
                          heading == subject and bool(heard), repr((heading, wd.execute(ANNOUNCED_JS))))
            photograph("arabic" if index == 2 else "japanese")
            keys.press("Escape")
            wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option", 10)

        open_row(0)
        held = wait_for(lambda: wd.execute(PICTURE_JS), 15) or {}
        results.check("the http picture is held back", held.get("src") == "" and not web.seen, repr((held, web.seen)))
        button = tab_until(wd, keys, lambda a: a["text"] == "Show remote pictures", limit=30)
        keys.press("Return")
        shown = wait_for(lambda: (wd.execute(PICTURE_JS) or {}).get("loaded") and wd.execute(PICTURE_JS), 20) or {}
        results.check("Show remote pictures brings the http picture through the back end and paints it",
                      button is not None and shown.get("src", "").startswith("blob:") and len(web.seen) == 1,
                      repr((button, wd.execute(PICTURE_JS), web.seen)) + "\n" + tail(log_path, 10))
        asked = web.seen[0] if web.seen else {}
        results.check("the picture's server gets no cookie, no referrer and no page origin",
                      not ({"cookie", "referer", "origin"} & set(asked)), repr(asked))
        photograph("http-picture")
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path, servers=(dovecot,))
        web.stop()


def main():
    return run_mail_e2e(run, "corvella-world-mail-e2e-")


if __name__ == "__main__":
    sys.exit(main())
