#!/usr/bin/env python3
"""End-to-end test of what the real shell lets its page do.

The page is served with a content-security policy: the app still starts and is
styled (its style sheet, its inline early style and inline start-up script are
allowed), the console shows no refusal while it starts, a script element put into
the page does not run, an inline event handler does not run, a fetch to another
address is refused. The view never leaves the app: `location = "https://..."`
leaves the page where it is and the app still answers; a web link the user clicks
goes to the system's opener (a stand-in xdg-open) as one argument and the page
stays. A request for a window of its own (window.open, a link into a window of
another name) of a web address goes to the opener too and window.open answers null;
for our own page, a mail address or no address nothing opens, and the shell makes
no window. A picture of the window is kept with CORVELLA_E2E_KEEP=1.
Usage: page_policy_e2e.py path/to/corvella path/to/sidecar_api.
Exit 77 when Xvfb or WebKitWebDriver is missing.
"""

import os
import stat
import sys
import traceback

from harness import (Processes, app_copy, invoke, run_e2e, run_logs, shell_env,
                     start_driver, start_shell, start_xvfb, wait_for, end_run, read_lines)

STYLED_JS = """
const css = [...document.styleSheets].filter((s) => s.href && s.href.includes("/_nuxt/"));
let rules = 0;
for (const s of css) { try { rules += s.cssRules.length; } catch (e) {} }
return {
  url: location.href,
  sheets: css.length,
  rules,
  early: getComputedStyle(document.documentElement).backgroundColor,
  rendered: document.getElementById("__nuxt") ? document.getElementById("__nuxt").children.length : -1,
};
"""

INJECT_JS = """
const done = arguments[arguments.length - 1];
const refused = [];
document.addEventListener("securitypolicyviolation", (e) => refused.push(e.violatedDirective));
window.__e2eRan = [];
const s = document.createElement("script");
s.textContent = "window.__e2eRan.push('inline script')";
document.body.appendChild(s);
const b = document.createElement("button");
b.setAttribute("onclick", "window.__e2eRan.push('inline handler')");
document.body.appendChild(b);
b.click();
b.remove();
let fetched = "not tried";
fetch("http://127.0.0.1:9/elsewhere").then(() => { fetched = "reached"; }, () => { fetched = "refused"; })
  .finally(() => setTimeout(() => done({ ran: window.__e2eRan, refused, fetched }), 200));
"""

AWAY_JS = """
window.__e2eMarker = "still here";
location = "https://example.test/";
return true;
"""

STILL_JS = """
return { url: location.href, marker: window.__e2eMarker || null };
"""

LINK_JS = """
const a = document.createElement("a");
a.id = "e2e-link";
a.href = "https://example.test/page?x=1&y=$(id)";
a.textContent = "outside";
a.style.cssText = "position:fixed;left:10px;top:10px;z-index:2147483647;font-size:40px";
document.body.appendChild(a);
window.__e2eMarker = "before the click";
return true;
"""


# Buttons and links that ask for a window of their own when the user activates them (a
# click through the driver is the user's, so the pop-up rule lets window.open through).
NEW_WINDOW_JS = """
const urls = arguments[0];
window.__e2eOpened = {};
urls.forEach((url, i) => {
  const b = document.createElement("button");
  b.id = "e2e-open-" + i;
  b.textContent = "open " + i;
  b.style.cssText = `position:fixed;left:10px;top:${90 + 50 * i}px;z-index:2147483647;font-size:30px`;
  b.addEventListener("click", () => { window.__e2eOpened[i] = String(window.open(url)); });
  document.body.appendChild(b);
  const a = document.createElement("a");
  a.id = "e2e-blank-" + i;
  a.href = url;
  a.target = "e2e-elsewhere"; // not "_blank": the opener's own link script takes those first
  a.textContent = "blank " + i;
  a.style.cssText = `position:fixed;left:300px;top:${90 + 50 * i}px;z-index:2147483647;font-size:30px`;
  document.body.appendChild(a);
});
return true;
"""


def stand_in_opener(bin_dir, out):
    os.makedirs(bin_dir)
    path = os.path.join(bin_dir, "xdg-open")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$#" "$@" > "{out}.tmp"\nmv "{out}.tmp" "{out}"\n')
    os.chmod(path, stat.S_IRWXU)


def refusals(*paths):
    """The page's console lines (the shell writes them out with VELUN_PAGE_CONSOLE=1)
    that report something the policy refused."""
    return [l for p in paths for l in read_lines(p) if "Refused to" in l or "Content Security Policy" in l]


def go(results, binary, root, driver_bin, xvfb_bin, extra):
    procs = Processes()
    wd = None
    home, app = app_copy(root, binary, extra[0])
    opened = os.path.join(root, "opened")
    stand_in_opener(os.path.join(root, "bin"), opened)
    out_path, err_path, out, err, xvfb_log = run_logs(root)
    try:
        _, display = start_xvfb(procs, xvfb_log, xvfb_bin)
        env = shell_env(home, display)
        env["PATH"] = os.path.join(root, "bin") + ":" + env.get("PATH", "/usr/bin:/bin")
        env["VELUN_PAGE_CONSOLE"] = "1"
        driver, wd = start_driver(procs, env, out, err, driver_bin)
        start_shell(wd, app, procs, driver)
        wait_for(lambda: wd.execute("return !!window.__VELUN__"), 30)
        wait_for(lambda: wd.execute("return !document.getElementById('cv-loader')"), 30)
        # The start ends on sign-in once the back end answered through connect-src.
        signed = wait_for(lambda: wd.execute("const h = document.querySelector('h1#login-title'); "
                                             "return h ? h.textContent.trim() : null")
                          == "Corvella", 30)

        # ---- the app under its policy
        page = wd.execute(STYLED_JS)
        results.check("the app starts and renders under the policy",
                      page["url"].startswith("velun://localhost/") and page["rendered"] > 0,
                      repr(page))
        results.check("the back end is reached and the start ends on sign-in", bool(signed), repr(page))
        results.check("its style sheet and its inline early style apply",
                      page["sheets"] >= 1 and page["rules"] > 10
                      and page["early"] in ("rgb(245, 248, 252)", "rgb(11, 15, 20)"), repr(page))
        hint = invoke(wd, "get_startup_hint")
        results.check("the bridge's user script still works", hint.get("settled") == "resolved",
                      repr(hint))
        # A picture of the window as the user sees it (kept with CORVELLA_E2E_KEEP=1).
        shot = invoke(wd, "capture_window_screenshot", {"directoryPath": os.path.join(root, "shots")})
        results.check("the window can be pictured", shot.get("settled") == "resolved", repr(shot))
        early = refusals(out_path, err_path)
        results.check("nothing was refused while the app started", not early, "\n".join(early))

        # ---- what the policy refuses
        seen = wd.execute_async(INJECT_JS)
        results.check("a script element put into the page does not run",
                      "inline script" not in seen["ran"] and "script-src" in " ".join(seen["refused"]),
                      repr(seen))
        results.check("an inline event handler does not run", "inline handler" not in seen["ran"],
                      repr(seen))
        results.check("a fetch to another address is refused by the policy",
                      seen["fetched"] == "refused" and "connect-src" in " ".join(seen["refused"]),
                      repr(seen))

        # ---- where the view may go
        wd.execute(AWAY_JS)
        answer = invoke(wd, "get_startup_hint")  # a round trip after the refused load
        wait_for(lambda: False, 1.5)  # give a wrongly allowed load time to replace the page
        still = wd.execute(STILL_JS)
        results.check('location = "https://example.test/" leaves the page where it is',
                      still["url"].startswith("velun://localhost/") and still["marker"] == "still here",
                      repr(still))
        results.check("the app still answers", answer.get("settled") == "resolved", repr(answer))
        results.check("a load the page started itself does not reach the opener",
                      not os.path.exists(opened), "opened")

        wd.execute(LINK_JS)
        link = wd.s("POST", "/element", {"using": "css selector", "value": "#e2e-link"})
        element = next(iter(link.values()))
        wd.s("POST", f"/element/{element}/click", {})
        got = wait_for(lambda: os.path.exists(opened) and open(opened).read(), 10)
        results.check("a web link the user clicks goes to the system's opener as one argument",
                      got == "1\nhttps://example.test/page?x=1&y=$(id)\n", repr(got))
        still = wd.execute(STILL_JS)
        results.check("and the page stays", still["url"].startswith("velun://localhost/")
                      and still["marker"] == "before the click", repr(still))

        # ---- a window of its own: a web address goes to the browser, nothing else anywhere
        web = "https://example.test/new?a=1&b=$(id)"
        asked = [web, "velun://localhost/index.html", "mailto:someone@example.test", "about:blank"]
        wd.execute(NEW_WINDOW_JS, asked)

        def forget_opened():
            if os.path.exists(opened):
                os.remove(opened)

        def click(selector):
            found = wd.s("POST", "/element", {"using": "css selector", "value": selector})
            wd.s("POST", f"/element/{next(iter(found.values()))}/click", {})

        for what, selector in (("window.open", "#e2e-open-0"), ("a link into another window", "#e2e-blank-0")):
            forget_opened()
            click(selector)
            got = wait_for(lambda: os.path.exists(opened) and open(opened).read(), 10)
            results.check(f"{what} of a web address goes to the system's opener as one argument",
                          got == f"1\n{web}\n", repr(got))
        answer = wd.execute("return window.__e2eOpened[0]")
        results.check("window.open gives the page null: no window was made for it", answer == "null",
                      repr(answer))

        forget_opened()
        for i in range(1, len(asked)):
            click(f"#e2e-open-{i}")
            click(f"#e2e-blank-{i}")
        invoke(wd, "get_startup_hint")  # a round trip after the refused requests
        wait_for(lambda: False, 1.5)  # give a wrongly handed-over address time to arrive
        answers = wd.execute("return window.__e2eOpened")
        results.check("a window for our own page, a mail address or no address is refused",
                      not os.path.exists(opened) and answers == {str(i): "null" for i in range(len(asked))},
                      repr((answers, os.path.exists(opened) and open(opened).read())))
        handles = wd.s("GET", "/window/handles")
        still = wd.execute(STILL_JS)
        results.check("the shell never opens a window of its own for the page",
                      len(handles) == 1 and still["url"].startswith("velun://localhost/"),
                      repr((handles, still)))
    except Exception as e:
        results.check("the run completes", False, f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        end_run(results, procs, wd, (xvfb_log, out, err), out_path, err_path)


if __name__ == "__main__":
    sys.exit(run_e2e(go, "corvella-policy-e2e-", extra_files=1))
