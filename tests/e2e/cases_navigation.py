"""Navigation cases: an outside link leaves the game page exactly as it was. The outside server
here stalls, as a slow or dead one would, and records every request it gets."""
import http.server
import threading
import time

from harness import expect, make_game, wait_until
from registry import case
from cases_startup import click, ping


class StallingServer:
    """An HTTP server on 127.0.0.1 that answers every request only after `stall` seconds (the
    path "/img" with a small GIF, a path of `pages` with its HTML) and records each request's
    path as it arrives."""

    GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")

    def __init__(self, stall, pages=None):
        self.paths = []
        outer = self
        pages = pages or {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                time.sleep(stall)
                body = outer.GIF if self.path.startswith("/img") else \
                    pages.get(self.path, "<p>draussen</p>").encode()
                kind = "image/gif" if self.path.startswith("/img") else "text/html"
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", kind)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def outside_opened(s):
    return [u for u in s.opened() if not u.startswith("https://report.invalid/")]


# The page counts beforeunload and pagehide, and after a trigger fetches its own file every
# 250 ms for 2 s; then it reports how many of those fetches were answered.
STAYS_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script src="probe.js"></script>
<script>
var kvLeft = 0;
addEventListener('beforeunload', function () { kvLeft++; });
addEventListener('pagehide', function () { kvLeft++; });
function kvFetchAfter(what) {
  var ok = 0, failed = [], n = 0;
  var t = setInterval(function () {
    fetch('probe.js?n=' + n).then(function (r) { return r.text(); })
      .then(function () { ok++; }, function (e) { failed.push(String(e)); });
    if (++n === 8) {
      clearInterval(t);
      setTimeout(function () {
        kvReport('fetched', {what: what, ok: ok, failed: failed, left: kvLeft, token: kvToken});
      }, 500);
    }
  }, 250);
}
addEventListener('keydown', function (e) {
  if (e.key === 'c') { location.href = '@OUT@/script'; kvFetchAfter('script'); }
  if (e.key === 'f') { document.getElementById('form').submit(); kvFetchAfter('form'); }
  if (e.key === 't') { frames[0].document.getElementById('top').click(); kvFetchAfter('top'); }
  if (e.key === 'g') location.href = 'plain.html';
});
</script></head><body style="font:20px sans-serif;line-height:40px">
<a id="slow" href="@OUT@/click" onclick="kvFetchAfter('click')">draussen</a>
<form id="form" method="post" action="@OUT@/form"><input name="spielstand" value="geheim"></form>
<iframe src="frame.html"></iframe>
</body></html>"""

# A frame of the game's own folder with a link that leaves the whole page.
TOP_FRAME = """<!doctype html><meta charset="utf-8"><a id="top" target="_top" href="@OUT@/top">oben</a>"""


@case("outside_link_leaves_page")
def outside_link_leaves_page(s):
    """A clicked outside link, one followed by script, a posted form and a link of the game's own
    frame that targets the whole page go to the system opener before anything is sent: the
    outside server sees no request, the page fires no beforeunload or pagehide, and its own
    requests keep being answered. The start page's link script turns a click into a script
    navigation; on another page of the game the click follows the link itself."""
    out = StallingServer(stall=8)
    try:
        page = STAYS_PAGE.replace("@OUT@", out.base)
        make_game(s.game, "1.0.0", extra={"index.html": page, "plain.html": page,
                                          "frame.html": TOP_FRAME.replace("@OUT@", out.base)})
        shell = s.start()
        load = s.wait_report("load", shell=shell)
        wid = s.window_id()

        def plain_click():
            s.key(wid, "g")
            plain = s.wait_report("load", count=2, shell=shell)
            expect(plain["href"].endswith("/plain.html"), f"not on the plain page: {plain}")
            load.update(plain)  # the page whose token the reports must carry from here on
            click(s, wid, plain, "slow")

        triggers = [("click", lambda: click(s, wid, load, "slow")),
                    ("script", lambda: s.key(wid, "c")),
                    ("form", lambda: s.key(wid, "f")),
                    ("top", lambda: s.key(wid, "t")),
                    ("click", plain_click)]
        for n, (what, trigger) in enumerate(triggers, 1):
            trigger()
            got = s.wait_report("fetched", count=n, shell=shell)
            expect(got["what"] == what, f"report of {got['what']!r}, want {what!r}")
            expect(got["ok"] == 8 and got["failed"] == [],
                   f"{what}: the page's own requests failed after the link: {got}")
            expect(got["left"] == 0, f"{what}: beforeunload or pagehide fired: {got}")
            expect(got["token"] == load["token"], f"{what}: the page reloaded")
        want = [out.base + p for p in ("/click", "/script", "/form", "/top", "/click")]
        wait_until(lambda: len(outside_opened(s)) >= 5, 10, "the opener to get every address")
        expect(outside_opened(s) == want, f"opened {outside_opened(s)}, want {want}")
        # The form's data never leaves: the opener gets its address alone.
        expect(out.paths == [], f"the outside server got {out.paths}")
    finally:
        out.close()


# Navigations that the page follows with another at once: a link whose click handler also sets
# the fragment (a router's usual way), and an outside address set by script followed by a
# fragment of the page's own.
AGAIN_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script src="probe.js"></script>
<script>
addEventListener('keydown', function (e) {
  if (e.key === 'n') { location.href = '@OUT@/then-own'; location.hash = 'weiter'; }
});
</script></head><body style="font:20px sans-serif;line-height:40px">
<a id="routed" href="@OUT@/routed" onclick="location.hash = 'karte'">draussen</a>
</body></html>"""


@case("outside_link_then_navigation")
def outside_link_then_navigation(s):
    """An outside link reaches the system opener once, also when the page navigates again
    right after it."""
    out = StallingServer(stall=8)
    try:
        make_game(s.game, "1.0.0", extra={"index.html": AGAIN_PAGE.replace("@OUT@", out.base)})
        shell = s.start()
        load = s.wait_report("load", shell=shell)
        wid = s.window_id()
        click(s, wid, load, "routed")
        wait_until(lambda: out.base + "/routed" in outside_opened(s), 10, "the routed link to open")
        pong = ping(s, wid, shell)
        expect(pong["token"] == load["token"] and pong["href"].endswith("#karte"),
               f"the hash change did not stay: {pong}")
        s.key(wid, "n")
        wait_until(lambda: out.base + "/then-own" in outside_opened(s), 10,
                   "the scripted link to open")
        pong = ping(s, wid, shell)
        expect(pong["token"] == load["token"] and pong["href"].endswith("#weiter"),
               f"the page moved or reloaded: {pong}")
        time.sleep(1)  # long enough for a second opening to reach the recorder
        expect(outside_opened(s) == [out.base + "/routed", out.base + "/then-own"],
               f"opened {outside_opened(s)}")
        expect(out.paths == [], f"the outside server got {out.paths}")
    finally:
        out.close()


# A page still loading a slow image follows an outside link; its own load must still end.
LOADING_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script src="probe.js"></script>
</head><body><img id="bild" src="@OUT@/img" width="1" height="1">
<script>
var img = document.getElementById('bild'), state = 'laden';
img.onload = function () { state = 'geladen'; };
img.onerror = function () { state = 'fehler'; };
addEventListener('load', function () {
  kvReport('loaded', {image: state, ready: document.readyState, token: kvToken});
});
setTimeout(function () { location.href = '@OUT@/weg'; }, 300);
</script></body></html>"""


@case("loading_page_follows_outside_link")
def loading_page_follows_outside_link(s):
    """A page that follows an outside link while it still loads a slow image finishes loading:
    the image arrives, and the load event fires."""
    out = StallingServer(stall=3)
    try:
        make_game(s.game, "1.0.0", extra={"index.html": LOADING_PAGE.replace("@OUT@", out.base)})
        shell = s.start()
        wait_until(lambda: out.base + "/weg" in outside_opened(s), 10, "the link to open")
        loaded = s.wait_report("loaded", shell=shell, timeout=15)
        expect(loaded["image"] == "geladen" and loaded["ready"] == "complete",
               f"the page did not finish loading: {loaded}")
        expect(out.paths == ["/img"], f"the outside server got {out.paths}")
    finally:
        out.close()


# The Navigation API's names on a window: none of them may be there in the page's own world.
API_NAMES = """['navigation', 'Navigation', 'NavigateEvent', 'NavigationActivation',
  'NavigationCurrentEntryChangeEvent', 'NavigationDestination', 'NavigationHistoryEntry',
  'NavigationPrecommitController', 'NavigationTransition']"""

# What a frame's own world sees of the Navigation API, posted to the top page.
FRAME_VIEW = """<script>parent.postMessage({where: '@WHERE@', seen: @NAMES@.filter(function (k) {
  return k in window; }), type: typeof window.navigation}, '*');</script>"""

# A router as games write it: where the engine offers the Navigation API it intercepts its own
# navigations, else it uses the history API. The page also collects what each of its frames sees
# of the API (its own folder, srcdoc, an outside server, a fresh about:blank frame).
ROUTER_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>
var kvNames = @NAMES@;
var kvViews = {top: {seen: kvNames.filter(function (k) { return k in window; }),
                     type: typeof window.navigation}};
</script><script src="probe.js"></script><script>
var kvRoute = location.pathname, go;
function render(path) { kvRoute = path; document.title = path; }
if (window.navigation) {
  navigation.addEventListener('navigate', function (e) {
    if (!e.canIntercept || e.hashChange || e.downloadRequest !== null) return;
    var path = new URL(e.destination.url).pathname;
    e.intercept({handler: function () { render(path); }});
  });
  go = function (url) { navigation.navigate(url); };
} else {
  go = function (url) { history.pushState(null, '', url); render(new URL(url, location.href).pathname); };
}
addEventListener('message', function (e) {
  if (!e.data || !e.data.where) return;
  kvViews[e.data.where] = {seen: e.data.seen, type: e.data.type};
  if (Object.keys(kvViews).length === 5) kvReport('views', kvViews);
});
addEventListener('keydown', function (e) {
  if (e.key === 'r') {
    go('/level/2?stufe=2');
    setTimeout(function () {
      kvReport('route', {token: kvToken, href: location.href, route: kvRoute});
    }, 500);
  }
  if (e.key === 'c') location.href = '@OUT@/danach';
});
</script></head><body><p>Router</p>
<iframe src="frame.html"></iframe>
<iframe srcdoc="@SRCDOC@"></iframe>
<iframe src="@OUT@/frame"></iframe>
<script>
var fresh = document.createElement('iframe');
document.body.appendChild(fresh);
kvViews.fresh = {seen: kvNames.filter(function (k) { return k in fresh.contentWindow; }),
                 type: typeof fresh.contentWindow.navigation};
</script></body></html>"""


@case("router_stays_on_page")
def router_stays_on_page(s):
    """A game page and its frames see no Navigation API (the page, a frame of the game's own
    folder, a srcdoc frame, an outside frame and a fresh frame), so a router that would use it
    falls back to the history API: a route change to a path keeps the page (no new load, its
    token survives). An outside link of that page still goes to the system opener before any
    request leaves."""
    def view(where):
        return FRAME_VIEW.replace("@WHERE@", where).replace("@NAMES@", API_NAMES)

    out = StallingServer(stall=0, pages={"/frame": view("outside")})
    try:
        srcdoc = view("srcdoc").replace("&", "&amp;").replace('"', "&quot;")
        page = (ROUTER_PAGE.replace("@NAMES@", API_NAMES).replace("@OUT@", out.base)
                .replace("@SRCDOC@", srcdoc))
        make_game(s.game, "1.0.0", extra={"index.html": page, "frame.html": view("own")})
        shell = s.start()
        load = s.wait_report("load", shell=shell)
        views = s.wait_report("views", shell=shell)
        want = {where: {"seen": [], "type": "undefined"}
                for where in ("top", "own", "srcdoc", "outside", "fresh")}
        expect(views == want, f"the page's world sees the Navigation API: {views}")

        wid = s.window_id()
        s.key(wid, "r")
        route = s.wait_report("route", shell=shell)
        expect(route["token"] == load["token"], f"the route change reloaded the page: {route}")
        expect(route["route"] == "/level/2" and route["href"].endswith("/level/2?stufe=2"),
               f"the route did not change: {route}")
        pong = ping(s, wid, shell)
        expect(pong["token"] == load["token"] and pong["href"] == route["href"],
               f"the page moved or reloaded: {pong}")
        expect(len(s.reports("load")) == 1, f"the page loaded again: {s.reports('load')}")

        s.key(wid, "c")
        wait_until(lambda: out.base + "/danach" in outside_opened(s), 10, "the outside link to open")
        pong = ping(s, wid, shell)
        expect(pong["token"] == load["token"], f"the outside link left the page: {pong}")
        expect(outside_opened(s) == [out.base + "/danach"], f"opened {outside_opened(s)}")
        expect(out.paths == ["/frame"], f"the outside server got {out.paths}")
    finally:
        out.close()
