#!/usr/bin/env python3
"""End to end: attachments and AI help in the reader, with the real shell, the real back end
and Dovecot on loopback, by real key presses only. A mail with a PDF of known text and a PNG
of printed text opens; its list is shown with the toggle; Summary on the PDF gives the
back end's summary and Transcript after it shows the text at once; the PNG's transcript
holds the words the OCR read. The PDF is saved through the GTK file chooser and the file is
the part byte for byte. An image-heavy mail offers its panel and reads its two pictures as
numbered visual sections. Opened again after a reload, a summary comes from the kept result
with its note. The reader with its panels open is scanned with axe-core and photographed in
the light, dark and high-contrast looks (CORVELLA_E2E_SHOTS=<folder> keeps the pictures).
Needs /usr/bin/python3 with cairo (python3-cairo) to draw the files."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Processes, end_run, invoke, run_e2e, run_logs, shell_env, app_copy,  # noqa: E402
                     start_driver, start_xvfb, tail, wait_for)
from mail_fixture import Dovecot  # noqa: E402
from mailbox_e2e import ACTIVE_JS, ROWS_JS, load_axe, signed_in_start, tab_until, window_keys  # noqa: E402

try:
    import cairo
except ImportError:  # checked in main()
    cairo = None

APP_ID = "com.corvella.desktop"
USER, PASSWORD = "files@example.test", "files-pass"
PDF_LINES = ["The quarterly report shows that sales rose in every region.",
             "Costs fell because the new warehouse opened in March.",
             "The board will meet again in the autumn to plan the budget."]
SCAN_LINES = ["Your parcel arrives on Tuesday", "between nine and noon"]
SETTINGS_KEY = "accessibility-settings"

RECORD_JS = """
window.__e2eHeard = [];
for (const k of ['polite', 'assertive']) {
  const r = document.getElementById('sr-announcements-' + k);
  if (r) new MutationObserver(() => { const t = r.textContent.trim(); if (t) window.__e2eHeard.push(t); })
    .observe(r, {childList: true, subtree: true, characterData: true});
}
return true;
"""
ANNOUNCED_JS = "return window.__e2eHeard || [];"
STATUS_JS = "const l = document.querySelector('[data-status-line]'); return l ? l.textContent.trim() : '';"
# What each attachment's panel shows, and the image-heavy panel.
PANELS_JS = """
const out = {};
for (const r of document.querySelectorAll('#message-reader [role=region]')) {
  const c = r.querySelector('.attachment-analysis-content');
  out[r.getAttribute('aria-label')] = {text: r.innerText.trim(), content: c ? c.innerText.trim() : null,
    tag: c ? c.tagName.toLowerCase() : null, note: (r.querySelector('.analysis-note') || {}).innerText || ''};
}
const v = document.querySelector('#message-reader .visual-help');
out.visual = v ? (v.querySelector('.visual-help-note') || {}).innerText || '' : null;
return out;
"""
AXE_READER_JS = """
const done = arguments[arguments.length - 1];
window.__axe.run(document.getElementById('message-detail-panel'), {resultTypes: ['violations']})
  .then(r => done(r.violations.map(v => ({id: v.id, help: v.help,
     nodes: v.nodes.slice(0, 3).map(n => [n.target.join(' '), n.failureSummary, n.html.slice(0, 400)])}))))
  .catch(e => done([{id: 'axe failed', nodes: [String(e)]}]));
"""


def draw_lines(ctx, lines, size, x=40):
    ctx.select_font_face("DejaVu Sans")
    ctx.set_font_size(size)
    ctx.set_source_rgb(0, 0, 0)
    y = size * 2
    for line in lines:
        ctx.move_to(x, y)
        ctx.show_text(line)
        y += size * 1.6


def text_png(lines, width=900, size=32):
    """Printed text as a scanner would give it."""
    height = int(size * (2.5 + 1.6 * len(lines)))
    surface = cairo.ImageSurface(cairo.FORMAT_RGB24, width, height)
    ctx = cairo.Context(surface)
    ctx.set_source_rgb(1, 1, 1)
    ctx.paint()
    draw_lines(ctx, lines, size)
    path = tempfile.mktemp(suffix=".png")
    surface.write_to_png(path)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def text_pdf(lines):
    path = tempfile.mktemp(suffix=".pdf")
    surface = cairo.PDFSurface(path, 595, 842)
    draw_lines(cairo.Context(surface), lines, 14)
    surface.finish()
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def b64(data):
    return base64.encodebytes(data).decode().replace("\n", "\r\n")


def report_message(pdf, png):
    return (f"From: Dana Office <dana@example.test>\r\nTo: {USER}\r\nSubject: Report and scan\r\n"
            f"Date: Tue, 03 Nov 2026 10:00:00 +0000\r\nMessage-ID: <files1@example.test>\r\nMIME-Version: 1.0\r\n"
            f'Content-Type: multipart/mixed; boundary="mix"\r\n\r\n'
            f"--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            f"Hello, the report and the scanned notice are attached. Please read both before Friday.\r\n"
            f"--mix\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
            f"Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n{b64(pdf)}\r\n"
            f"--mix\r\nContent-Type: image/png; name=\"scan.png\"\r\nContent-Transfer-Encoding: base64\r\n"
            f"Content-Disposition: attachment; filename=\"scan.png\"\r\n\r\n{b64(png)}\r\n--mix--\r\n")


def image_heavy_message(first, second):
    html = ('<html><body><p>Sale</p>'
            '<img src="cid:one@shop" alt="" width="600" height="120"><img src="cid:two@shop" alt="" width="600" height="120">'
            '</body></html>')
    parts = "".join(
        f"--rel\r\nContent-Type: image/png; name=\"{name}\"\r\nContent-Transfer-Encoding: base64\r\n"
        f"Content-ID: <{cid}>\r\nContent-Disposition: inline; filename=\"{name}\"\r\n\r\n{b64(data)}\r\n"
        for name, cid, data in (("offer.png", "one@shop", first), ("delivery.png", "two@shop", second)))
    return (f"From: Shop <shop@example.test>\r\nTo: {USER}\r\nSubject: This week's offers\r\n"
            f"Date: Mon, 02 Nov 2026 10:00:00 +0000\r\nMessage-ID: <files2@example.test>\r\nMIME-Version: 1.0\r\n"
            f'Content-Type: multipart/related; boundary="rel"\r\n\r\n'
            f"--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n{parts}--rel--\r\n")


def run(results, binary, sidecar, root, driver_bin, xvfb_bin):
    def quietly(script):
        try:
            return wd.execute(script)
        except Exception:
            return None

    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, sidecar)
    log_path = os.path.join(home, ".local", "share", APP_ID, "logs", "frontend.log")
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    shots = os.environ.get("CORVELLA_E2E_SHOTS") or tempfile.mkdtemp(prefix="shots-", dir=root)
    saved_dir = os.path.join(home, "saved")
    os.makedirs(saved_dir)
    pdf = text_pdf(PDF_LINES)
    dovecot = None
    try:
        dovecot = Dovecot(USER, PASSWORD, [
            image_heavy_message(text_png(["Half price on all shoes"]), text_png(["Free delivery this week"])),
            report_message(pdf, text_png(SCAN_LINES)),
        ])
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        signed_in_start(results, wd, app, procs, driver, dovecot)
        rows = wait_for(lambda: (wd.execute(ROWS_JS) or None), 40) or []
        results.check("the inbox lists both mails", [r["subject"] for r in rows] == ["Report and scan", "This week's offers"],
                      repr(rows) + "\n" + tail(log_path, 10))
        keys = window_keys(results, driver.pid, app, display)
        if keys is None:
            return
        axe_loaded = load_axe(wd)

        def press_on(want, back=False, limit=40):
            at = tab_until(wd, keys, want, limit=limit, back=back)
            if at:
                keys.press("Return")
            return at

        def open_row(index):
            wd.execute(RECORD_JS)
            tab_until(wd, keys, lambda a: a["role"] == "option")
            for _ in range(3):
                keys.press("Up")
            for _ in range(index):
                keys.press("Down")
            keys.press("Return")
            return bool(wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("id") == "message-detail-heading", 15))

        def close_reader():
            keys.press("Escape")
            wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("role") == "option", 10)

        def panels():
            return wd.execute(PANELS_JS) or {}

        def heard(text):
            return text in (wd.execute(ANNOUNCED_JS) or [])

        def look(name):
            time.sleep(0.4)
            if axe_loaded:
                report = wd.execute_async(AXE_READER_JS)
                results.check(f"axe-core finds no violation in the reader with its panels open ({name})", report == [],
                              json.dumps(report, indent=1)[:3000])
            else:
                results.skip(f"axe-core scan of the reader ({name})", "frontend/node_modules/axe-core is not installed")
            step_dir = os.path.join(shots, name.replace(" ", "-"))
            os.makedirs(step_dir, exist_ok=True)
            shot = invoke(wd, "capture_window_screenshot", {"directoryPath": step_dir})
            results.check(f"the reader is photographed ({name})", shot.get("settled") == "resolved", repr(shot))
            print(f"screenshot of {name}: {shot.get('value')}", flush=True)

        pdf_panel = "Attachment analysis for report.pdf"
        png_panel = "Attachment analysis for scan.png"

        # ---- The mail with a PDF and a scanned notice.
        results.check("the mail with attachments opens on its subject", open_row(0), repr(wd.execute(ACTIVE_JS)))
        toggle = press_on(lambda a: a["text"].endswith("2 attachment(s) Show"))
        shown = wait_for(lambda: (wd.execute(ACTIVE_JS) or {}).get("text", "").endswith("2 attachment(s) Hide"), 5)
        results.check("the toggle shows the list and keeps focus", toggle is not None and bool(shown), repr(wd.execute(ACTIVE_JS)))
        summary = press_on(lambda a: a["text"] == "Summary")
        done = wait_for(lambda: (panels().get(pdf_panel) or {}).get("content") and panels(), 60) or {}
        words = (done.get(pdf_panel) or {}).get("content") or ""
        results.check("Summary by keyboard shows the back end's summary of the PDF",
                      summary is not None and "sales rose" in words.lower(), repr(panels()) + "\n" + tail(log_path, 10))
        # An analysis quicker than the announcement's delay says only its result: its
        # "Analyzing attachment…" would be stale by then.
        said = [t for t in (wd.execute(ANNOUNCED_JS) or []) if "Analyzing attachment…" in str(t)]
        results.check("the done announcement is heard, the busy one at most once",
                      bool(wait_for(lambda: heard("Summary ready for report.pdf."), 5)) and len(said) <= 1,
                      repr(wd.execute(ANNOUNCED_JS)))
        transcript = press_on(lambda a: a["text"] == "Transcript")
        time.sleep(0.2)
        now = panels().get(pdf_panel) or {}
        results.check("Transcript after it shows the PDF's text at once",
                      transcript is not None and now.get("tag") == "pre" and all(line in now.get("content", "") for line in PDF_LINES[:2]),
                      repr(now))
        # On to the scanned notice's own Transcript, past the PDF's result.
        keys.press("Tab")
        press_on(lambda a: a["text"] == "Transcript")
        ocr = wait_for(lambda: (panels().get(png_panel) or {}).get("content") and panels(), 60) or {}
        read = ((ocr.get(png_panel) or {}).get("content") or "").lower()
        results.check("the scanned notice's transcript holds the words the OCR read",
                      "parcel" in read and "tuesday" in read, repr(ocr))
        look("attachments default look")

        # ---- Save the PDF through the chooser.
        target = os.path.join(saved_dir, "saved-report.pdf")
        group_js = "const g = document.activeElement && document.activeElement.closest('[role=group]'); return g ? g.getAttribute('aria-label') : '';"
        download = None
        for _ in range(12):
            if (wd.execute(ACTIVE_JS) or {}).get("text", "").endswith("Download") and wd.execute(group_js) == "Actions for report.pdf":
                download = wd.execute(ACTIVE_JS)
                keys.press("Return")
                break
            keys.press("shift+Tab")

        def chooser():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Save File"],
                                   env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
            return found.stdout.split()
        dialog = wait_for(chooser, 20)
        results.check("Download opens the file chooser", download is not None and bool(dialog),
                      repr((download, wd.execute(STATUS_JS))) + "\n" + tail(log_path, 10))
        if dialog:
            keys.run("mousemove", "--window", dialog[-1], "30", "30")
            time.sleep(0.5)
            keys.press("ctrl+a")
            keys.type(target)
            time.sleep(0.3)
            keys.press("Return")
            wait_for(lambda: not chooser(), 10)
            keys.run("mousemove", "--window", keys.window, "5", "5")
        written = wait_for(lambda: os.path.exists(target) and open(target, "rb").read() == pdf, 15)
        status = wait_for(lambda: wd.execute(STATUS_JS) if "Downloaded" in wd.execute(STATUS_JS) else None, 5)
        results.check("the saved file is the PDF byte for byte, and the save is told",
                      bool(written) and status == "Downloaded report.pdf.",
                      repr((os.path.exists(target) and os.path.getsize(target), len(pdf), wd.execute(STATUS_JS))))
        close_reader()

        # ---- The image-heavy mail: its panel reads both pictures.
        open_row(1)
        offer = wait_for(lambda: panels().get("visual"), 10)
        results.check("the image-heavy mail offers its panel",
                      offer == "This email looks image-heavy. Corvella found 2 visual sections it can summarize or transcribe.",
                      repr(panels()))
        pressed = press_on(lambda a: a["text"] == "Transcript")
        merged = wait_for(lambda: ((panels().get("AI analysis for this email") or {}).get("content") or None), 90) or ""
        results.check("its visual sections are read as numbered sections",
                      pressed is not None and merged.startswith("Visual section 1") and "Visual section 2" in merged
                      and "shoes" in merged.lower() and "delivery" in merged.lower(),
                      repr(panels()) + "\n" + tail(log_path, 10))
        look("image-heavy default look")
        close_reader()

        # ---- The other looks, each after a reload: the PDF's summary now comes from the kept result.
        for look_name, change in (("light", {"appearanceMode": "light", "highContrast": False}),
                                  ("dark", {"appearanceMode": "dark", "highContrast": False}),
                                  ("high contrast", {"appearanceMode": "light", "highContrast": True})):
            wd.execute(f"const k = '{SETTINGS_KEY}'; const s = JSON.parse(localStorage.getItem(k) || '{{}}');"
                       f"localStorage.setItem(k, JSON.stringify(Object.assign(s, {json.dumps(change)}))); setTimeout(() => location.reload(), 50); return true;")
            time.sleep(1)
            wait_for(lambda: quietly(ROWS_JS), 40)
            keys.run("mousemove", "--window", keys.window, "5", "5")
            if axe_loaded:
                load_axe(wd)
            open_row(0)
            press_on(lambda a: a["text"].endswith("attachment(s) Show"))
            press_on(lambda a: a["text"] == "Summary")
            again = wait_for(lambda: (panels().get(pdf_panel) or {}).get("note") and panels(), 15) or {}
            results.check(f"the PDF's summary is the kept one, said so ({look_name})",
                          (again.get(pdf_panel) or {}).get("note") == "Cached result from a previous attachment analysis.", repr(again))
            # Past the PDF's Transcript and its result, on to the scanned notice's Transcript.
            keys.press("Tab", "Tab")
            press_on(lambda a: a["text"] == "Transcript")
            wait_for(lambda: (panels().get(png_panel) or {}).get("content"), 15)
            look(f"attachments {look_name}")
            close_reader()
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)
        if dovecot:
            dovecot.stop()
        if results.failed:
            print(f"--- frontend.log:\n{tail(log_path)}", flush=True)


def main():
    if not os.path.exists("/usr/sbin/dovecot") or subprocess.run(["which", "xdotool"], capture_output=True).returncode:
        print("skipped: dovecot or xdotool not installed", flush=True)
        return 77
    if cairo is None:
        print("skipped: python3-cairo is not installed", flush=True)
        return 77

    def go(results, binary, root, driver, xvfb, extra):
        run(results, binary, extra[0], root, driver, xvfb)
    return run_e2e(go, "corvella-attachments-e2e-", extra_files=1)


if __name__ == "__main__":
    sys.exit(main())
