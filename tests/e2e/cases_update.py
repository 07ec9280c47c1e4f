"""Update cases: the shell loads a newer game version from a local update server, reloads a page
that does not guard itself, shows the toast in the new start page, and answers "/__kv/check"."""
import http.server
import json
import pathlib
import threading
import time

from harness import Session, expect, make_game, wait_until
from registry import case

# A start page that reports what the page sees (probe.js), follows "/__kv/status" (one report
# per change of result or pending), and on the key "c" asks "/__kv/check" twice in a row.
# HAS_G: the page declares itself a running game through __kv.G, so the reload watchdog
# leaves it alone, and shows the toast by reporting it.
PAGE = """<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Kolvastrend</title>
<script>window.KV_E2E_MARK = @MARK@;</script>
<script src="probe.js"></script>
<script>
(function () {
  if (@HAS_G@) {
    window.__kv = { G: true, toast: function (text) { kvReport('toast', { text: text }); } };
  }
  var last = null;
  function poll() {
    fetch('/__kv/status').then(function (r) { return r.json(); }).then(function (st) {
      var key = st.result + '|' + st.pending;
      if (key !== last) { last = key; st.t = Date.now(); kvReport('status', st); }
    }).catch(function () {}).then(function () { setTimeout(poll, 100); });
  }
  poll();
  function check() { return fetch('/__kv/check').then(function (r) { return r.json(); }); }
  addEventListener('keydown', function (e) {
    if (e.key !== 'c') return;
    check().then(function (first) {
      return check().then(function (second) { kvReport('check', { first: first, second: second }); });
    });
  });
})();
</script>
</head>
<body style="margin:0;background:@COLOUR@"><h1 style="font:40px sans-serif;color:#fff">@TITLE@</h1></body>
</html>
"""


def page(mark, has_g, colour):
    return (PAGE.replace("@MARK@", json.dumps(mark)).replace("@TITLE@", mark).replace("@HAS_G@", "true" if has_g else "false")
            .replace("@COLOUR@", colour))


class UpdateServer:
    """Serves a folder on 127.0.0.1 (plain HTTP, one thread per request). The manifest answer
    waits `manifest_delay` seconds, so a run can be watched while it goes on."""

    def __init__(self, folder, manifest_delay):
        folder = str(folder)
        self.requests = []
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def do_GET(self):
                server.requests.append((self.path, dict(self.headers)))
                if self.path.split("?")[0] == "/version.json":
                    time.sleep(manifest_delay)
                super().do_GET()

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()
        self.address = f"http://127.0.0.1:{self.httpd.server_address[1]}/version.json"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=5)


@case("update_start_run")
def update_start_run(s: Session):
    """The Start run loads the newer version; the watchdog reloads the unguarded page; the new
    start page shows the toast; the status follows the run; "/__kv/check" starts one manual run
    at a time and none on a Store installation."""
    make_game(s.game, "1.0", extra={"index.html": page("installed", False, "#203040")})
    offered = s.root / "server"
    make_game(offered, "1.1", extra={"index.html": page("update", True, "#306020"),
                                     "js/level.js": "var level = 11;\n"})
    server = UpdateServer(offered, manifest_delay=4)
    try:
        env = {"KV_UPDATE_URL": server.address}
        shell = s.start(extra_env=env, drop_env=("KV_NO_UPDATE",))
        t_start = time.time() * 1000

        first = s.wait_report("load", shell=shell)
        expect(first["mark"] == "installed", f"first page from {first['mark']!r}")
        running = wait_until(lambda: next((d for _, d in s.reports("status") if d["result"] == "läuft"), None),
                             15, "the status to show a run under way")
        expect(isinstance(running["lastCheck"], int) and abs(running["lastCheck"] - t_start) < 30_000,
               f"lastCheck {running['lastCheck']} vs start {t_start:.0f}")
        expect(running["pending"] is False and running["game"] == "1.0", f"status while running: {running}")

        shell.wait_line(r"^\[update\] Update geladen 1\.1 \(Start\)$", 20)
        # The watchdog reloads the page that has no __kv.G; the new start page comes from the
        # update folder and carries the toast.
        reloaded = s.wait_report("load", count=2, shell=shell, timeout=15)
        expect(reloaded["mark"] == "update", f"reloaded page from {reloaded['mark']!r}")
        toast = s.wait_report("toast", shell=shell, timeout=10)
        expect(toast["text"] == "Update geladen (v1.1)", f"toast {toast}")
        shell.wait_line(r'^\[update\] index\.html aus .*userdata/game \(Toast: .*"1\.1".*\)$', 5)
        done = wait_until(lambda: next((d for _, d in s.reports("status")
                                        if d["result"] == "update" and d["game"] == "1.1"), None),
                          10, "the status to report the loaded update")
        expect(done["error"] == "" and done["pending"] is False, f"status after the new start page: {done}")
        s.screenshot("updated.png")

        # The guarded page is left alone: no further load while the watchdog keeps passing.
        time.sleep(4)
        expect(len(s.reports("load")) == 2, f"page loads: {[d['mark'] for _, d in s.reports('load')]}")

        # A manual check: the first request starts a run, the second comes while it goes on.
        wid = s.window_id()
        s.key(wid, "c")
        check = s.wait_report("check", shell=shell, timeout=10)
        expect(check == {"first": {"started": True}, "second": {"started": False}}, f"check answers {check}")
        shell.wait_line(r"^\[update\] aktuell 1\.1 \(Manual\)$", 15)
        manifest_gets = [p for p, _ in server.requests if p.startswith("/version.json?t=")]
        expect(len(manifest_gets) == 2, f"manifest requests {manifest_gets}")
        agents = {h.get("User-Agent") for _, h in server.requests}
        expect(agents == {"Kolvastrend-Updater"}, f"user agents {agents}")
        s.stop(shell)

        # A Store installation starts no run, not even on request.
        count = len(server.requests)
        shell = s.start(extra_env={**env, "KV_STORE": "1"}, drop_env=("KV_NO_UPDATE",))
        shell.wait_line(r"^\[update\] Microsoft-Store-Installation: Updates nur über den Store$", 15)
        load = s.wait_report("load", count=3, shell=shell)
        expect(load["mark"] == "installed", f"Store start page from {load['mark']!r}")
        wid = s.window_id()
        s.key(wid, "c")
        check = s.wait_report("check", count=2, shell=shell, timeout=10)
        expect(check == {"first": {"started": False}, "second": {"started": False}}, f"Store check {check}")
        time.sleep(1)
        expect(len(server.requests) == count, f"requests on a Store installation: {server.requests[count:]}")
    finally:
        server.close()
