"""Start-up cases: game folder choice, what the page sees, the navigation filter, storage,
the window on screen, and failures at start."""
import re
import shutil
import time

from harness import Session, close_to, expect, make_demo_game, make_game, pixel, pixels, wait_until
from registry import case

BACKGROUND = (0x0B, 0x10, 0x20)
MARK = (0xFF, 0x8A, 0x3D)
START_PAGE = r"^(kvgame://localhost|http://kvgame\.localhost)/index\.html$"


def start_line(shell):
    """(folder, version) of the shell's "Start mit" line."""
    m = shell.wait_line(r"^\[update\] Start mit (.*) (\S*)$")
    return m.group(1), m.group(2)


def web_origin(s, wid, load):
    """Root coordinates of the web view's top-left corner. The web view fills the window below
    anything the window puts above it (a menu bar), so it sits at the bottom of the window."""
    x, y, w, h = s.geometry(wid)
    iw, ih = load["inner"]
    return x + (w - iw), y + (h - ih)


def click(s, wid, load, link):
    ox, oy = web_origin(s, wid, load)
    p = load["links"][link]
    s.x("xdotool", "mousemove", str(ox + p["x"]), str(oy + p["y"]), "click", "1")


def ping(s, wid, shell):
    """Asks the page to report; returns its answer (the page's token tells a reload apart)."""
    n = len(s.reports("ping"))
    s.key(wid, "p")
    return s.wait_report("ping", count=n + 1, shell=shell, timeout=10)


@case("demo_game_native")
def demo_game_native(s: Session):
    """The demo game loads through the game scheme and sees that it runs in the shell."""
    _, version = make_demo_game(s.game)
    shell = s.start()
    load = s.wait_report("load", shell=shell)
    expect(load["native"] is True, f"KV_NATIVE not true: {load}")
    info = load["shell"] or {}
    expect(info.get("version") == "3.0.0" and info.get("status") == "/__kv/status", f"KV_SHELL: {info}")
    expect(re.match(START_PAGE, load["href"]), f"start page address {load['href']!r}")
    folder, shown = start_line(shell)
    expect((folder, shown) == (str(s.game), version), f"Start mit {folder} {shown}")
    # The game draws itself after its load event; a screenshot shows more than a flat colour.
    wid = s.window_id()

    def drawn():
        shot = s.screenshot("demo-game.png")
        ox, oy = web_origin(s, wid, load)
        return len(set(pixels(shot, ox, oy, 1280, 800)[::7])) > 50

    wait_until(drawn, 10, "the demo game to be drawn", interval=0.5)


@case("start_folder_choice")
def start_folder_choice(s: Session):
    """Which folder serves the game: installed, a newer complete update, an incomplete one, a
    Store installation. Each row is one start of the shell."""
    update = s.userdata / "game"
    make_game(s.game, "1.2.0", mark="installed")
    rows = [
        # name, update version or None, make it incomplete, env, folder, version, page's mark
        ("no update folder", None, False, {}, s.game, "1.2.0", "installed"),
        ("newer complete update", "1.10.0", False, {}, update, "1.10.0", "update"),
        ("incomplete update", "1.10.0", True, {}, s.game, "1.2.0", "installed"),
        ("Store installation", "1.10.0", False, {"KV_STORE": "1"}, s.game, "1.2.0", "installed"),
    ]
    for name, uversion, broken, env, want_dir, want_version, want_mark in rows:
        shutil.rmtree(update, ignore_errors=True)
        if uversion:
            make_game(update, uversion, mark="update", extra={"level.js": "var level = 1;\n"})
            if broken:  # one listed file no longer has its listed length
                (update / "level.js").write_text("var level = 1;\n// one line more\n")
        shell = s.start(extra_env=env)
        try:
            folder, version = start_line(shell)
            expect((folder, version) == (str(want_dir), want_version),
                   f"{name}: Start mit {folder} {version}, want {want_dir} {want_version}")
            load = s.wait_report("load", count=len(s.reports("load")) + 1, shell=shell)
            expect(load["mark"] == want_mark, f"{name}: page came from {load['mark']!r}, want {want_mark!r}")
            store_line = r"^\[update\] Microsoft-Store-Installation: Updates nur über den Store$"
            if env.get("KV_STORE") == "1":
                shell.wait_line(store_line, 5)
            else:
                expect(not any(re.match(store_line, l) for l in shell.stderr_lines()),
                       f"{name}: Store line without KV_STORE")
        finally:
            s.stop(shell)


@case("outside_links_open_in_system")
def outside_links(s: Session):
    """Clicked https (with query and fragment) and mailto links reach the system opener as the
    URL standard serializes them; the page stays where it is."""
    make_game(s.game, "1.0.0")
    shell = s.start()
    load = s.wait_report("load", shell=shell)
    wid = s.window_id()
    click(s, wid, load, "out")
    want = "https://example.invalid/seite?q=1&x=a%20b#abschnitt%202"
    wait_until(lambda: want in s.opened(), 10, f"the opener to get {want}")
    click(s, wid, load, "mail")
    want_mail = "mailto:spiel@example.invalid?subject=Hallo"
    wait_until(lambda: want_mail in s.opened(), 10, f"the opener to get {want_mail}")
    pong = ping(s, wid, shell)
    expect(pong["token"] == load["token"] and pong["href"] == load["href"],
           f"the page moved or reloaded: {pong} after {load['href']}")
    others = [u for u in s.opened() if not u.startswith("https://report.invalid/")]
    expect(others == [want, want_mail], f"opened {others}")


FRAMES_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script src="probe.js"></script>
<script>addEventListener('message', function (e) {
  if (e.data && e.data.frame) kvReport('frame', {href: e.data.frame, token: kvToken});
});
addEventListener('load', function () {
  var later = document.createElement('iframe');
  later.src = 'https://example.org/später';
  document.body.appendChild(later);
});</script></head><body><p>Rahmen</p>
<iframe src="https://example.org/embed?v=1"></iframe>
<iframe src="frame.html"></iframe>
</body></html>"""

# A frame of the game's own folder: says that it loaded, then navigates itself to an outside
# address, as an embedded widget might.
OWN_FRAME = """<!doctype html><meta charset="utf-8"><p>eigen</p><script>
parent.postMessage({frame: location.href}, '*');
setTimeout(function () { location.href = 'https://example.org/weiter'; }, 200);
</script>"""


@case("frames_load_in_place")
def frames_load_in_place(s: Session):
    """Frames of a page load what the page asked for: an outside https frame (in the page,
    added later, or navigated to by a frame) never reaches the system opener, the game's own
    frame loads, and the page stays where it is."""
    make_game(s.game, "1.0.0", extra={"index.html": FRAMES_PAGE, "frame.html": OWN_FRAME})
    shell = s.start()
    load = s.wait_report("load", shell=shell)
    frame = s.wait_report("frame", shell=shell)
    expect(re.match(r"^(kvgame://localhost|http://kvgame\.localhost)/frame\.html$", frame["href"]),
           f"own frame at {frame['href']}")
    expect(frame["token"] == load["token"], "the page reloaded")
    time.sleep(2)  # long enough for a wrongly opened frame address to reach the recorder
    wid = s.window_id()
    pong = ping(s, wid, shell)
    expect(pong["token"] == load["token"] and pong["href"] == load["href"],
           f"the page moved or reloaded: {pong} after {load['href']}")
    others = [u for u in s.opened() if not u.startswith("https://report.invalid/")]
    expect(others == [], f"frame addresses were opened: {others}")


@case("file_and_ftp_links_refused")
def refused_links(s: Session):
    """file: and ftp: links (another host) are refused: nothing is opened, the page stays."""
    text = s.root / "notiz.txt"
    text.write_text("nicht öffnen\n")
    make_game(s.game, "1.0.0", file_url=text.as_uri())
    shell = s.start()
    load = s.wait_report("load", shell=shell)
    wid = s.window_id()
    click(s, wid, load, "file")
    click(s, wid, load, "ftp")
    time.sleep(1.5)  # long enough for a wrongly opened URL to reach the recorder
    pong = ping(s, wid, shell)
    expect(pong["token"] == load["token"] and pong["href"] == load["href"],
           f"the page moved or reloaded: {pong} after {load['href']}")
    others = [u for u in s.opened() if not u.startswith("https://report.invalid/")]
    expect(others == [], f"refused links were opened: {others}")


@case("local_storage_survives_restart")
def local_storage(s: Session):
    """A value the page stores in localStorage is there at the next start."""
    make_game(s.game, "1.0.0")
    shell = s.start()
    first = s.wait_report("load", shell=shell)
    expect(first["stored"] is None, f"fresh profile already holds {first['stored']!r}")
    wid = s.window_id()
    s.key(wid, "s")
    stored = s.wait_report("stored", shell=shell)
    # Closing the window is how a player ends the game; the storage must reach the disk then.
    status = s.close_window(wid, shell)
    expect(status == 0, f"closing the window ended the shell with status {status}")
    shell = s.start()
    second = s.wait_report("load", count=2, shell=shell)
    expect(second["stored"] == stored["token"], f"stored {stored['token']!r}, next start sees {second['stored']!r}")


@case("window_screenshot")
def window_screenshot(s: Session):
    """The window shows the game at 1280 x 800 on the night-blue background, and carries the
    application icon."""
    make_game(s.game, "1.0.0")
    shell = s.start()
    load = s.wait_report("load", shell=shell)
    expect(load["inner"] == [1280, 800], f"web view is {load['inner']}, want 1280 x 800")
    wid = s.window_id()
    x, y, w, h = s.geometry(wid)
    expect(w == 1280, f"window width {w}")
    ox, oy = web_origin(s, wid, load)
    icon = s.x("xprop", "-id", wid, "_NET_WM_ICON")
    sizes = re.findall(r"Icon \((\d+) x (\d+)\)", icon)
    expect(sizes and all(a == b and int(a) in (16, 24, 32, 48, 64, 128, 256) for a, b in sizes),
           f"window icon sizes {sizes}: want the application icon")

    def drawn():
        shot = s.screenshot("window.png")
        return shot if close_to(pixel(shot, ox + 200, oy + 200), MARK) else None

    shot = wait_until(drawn, 10, "the page to be drawn", interval=0.3)
    # The page has no background of its own: the window's colour shows around the marker.
    for px, py in ((5, 5), (1270, 790), (640, 700), (50, 400)):
        got = pixel(shot, ox + px, oy + py)
        expect(close_to(got, BACKGROUND), f"background at {px},{py} is {got}, want {BACKGROUND}")
    for px, py in ((110, 110), (200, 200), (290, 290)):
        got = pixel(shot, ox + px, oy + py)
        expect(close_to(got, MARK), f"marker at {px},{py} is {got}, want {MARK}")


@case("missing_game_folder")
def missing_game_folder(s: Session):
    """A game folder that does not exist: the start page is the web view's 404 page; the shell
    runs on."""
    shell = s.start()  # s.game was never created
    folder, version = start_line(shell)
    expect((folder, version) == (str(s.game), "0"), f"Start mit {folder} {version}")
    wid = s.window_id()
    x, y, w, h = s.geometry(wid)

    def text_shown():
        # The answer's body, "not found", in black at the top left of the web view.
        shot = s.screenshot("missing-game.png")
        return sum(1 for p in pixels(shot, x, y + h - 800, 300, 80) if sum(p) < 25) > 20

    wait_until(text_shown, 10, "the not-found page", interval=0.5)
    time.sleep(1)
    expect(shell.alive(), f"shell ended with status {shell.proc.poll()}: {shell.stderr_lines()[-10:]}")
    expect(s.reports() == [], "no page of ours can have loaded")


@case("no_display", display=False)
def no_display(s: Session):
    """Without a display the program says so on standard error and ends with a failure."""
    make_game(s.game, "1.0.0")
    status, err, elapsed = s.run(timeout=30)
    expect(status > 0, f"exit status {status}, want a failure status (not a signal)")
    expect(re.search(r"display", err, re.I), f"standard error does not name the display: {err!r}")
    expect(elapsed < 20, f"took {elapsed:.1f} s")


# Same-origin links added to the start page before its load report, so the report has their
# places.
SAME_ORIGIN_LINKS = r"""
document.addEventListener('DOMContentLoaded', function () {
  var p = document.querySelector('p');
  [['same', 'inner.html', null], ['sameblank', 'inner.html', '_blank']].forEach(function (l) {
    var a = document.createElement('a');
    a.id = l[0];
    a.href = l[1];
    if (l[2]) a.target = l[2];
    a.textContent = l[0];
    p.appendChild(document.createElement('br'));
    p.appendChild(a);
  });
});
"""

# A page without the start page's link script. It clicks links of a table with script-made
# events and reports, row by row, whether the click came out cancelled; a listener of its own,
# added last, cancels every click afterwards so that no row follows its link.
INNER_PAGE = r"""<!doctype html><html><head><meta charset="utf-8"><title>Kolvastrend</title>
<script src="probe.js"></script></head><body>
<p style="position:absolute;left:400px;top:100px;font:20px sans-serif;line-height:40px">
<a id="blankout" target="_blank" href="https://example.invalid/neu">blankout</a></p>
<script>
addEventListener('load', function () {
  var rows = [];
  function click(name, node, init) {
    init = init || {};
    init.bubbles = true;
    init.cancelable = true;
    init.composed = true;
    var seen = null;
    var last = function (e) { seen = e.defaultPrevented; e.preventDefault(); };
    window.addEventListener('click', last, false);
    node.dispatchEvent(new MouseEvent('click', init));
    window.removeEventListener('click', last, false);
    rows.push([name, seen]);
  }
  function link(href, target) {
    var a = document.createElement('a');
    if (href !== null) a.setAttribute('href', href);
    if (target !== null) a.setAttribute('target', target);
    a.textContent = 'x';
    document.body.appendChild(a);
    return a;
  }
  click('own plain', link('inner.html', null));
  click('own _blank', link('inner.html', '_blank'));
  click('own Ctrl', link('inner.html', null), {ctrlKey: true});
  click('own Shift', link('inner.html', null), {shiftKey: true});
  click('own _self', link('inner.html', '_self'));
  click('https plain', link('https://example.invalid/a', null));
  click('https _blank', link('https://example.invalid/a', '_blank'));
  click('http Shift', link('http://example.invalid/a', null), {shiftKey: true});
  click('mailto _blank', link('mailto:a@example.invalid', '_blank'));
  click('tel Ctrl', link('tel:+4912345', null), {ctrlKey: true});
  click('ftp _blank', link('ftp://example.invalid/', '_blank'));
  click('no href Ctrl', link(null, null), {ctrlKey: true});
  click('Ctrl Alt', link('inner.html', null), {ctrlKey: true, altKey: true});
  click('Ctrl Meta', link('inner.html', null), {ctrlKey: true, metaKey: true});
  click('middle button _blank', link('inner.html', '_blank'), {button: 1});
  var span = document.createElement('span');
  link('inner.html', '_blank').appendChild(span);
  click('inside a link', span);
  var host = document.createElement('div');
  document.body.appendChild(host);
  var shadow = host.attachShadow({mode: 'open'});
  var inner = document.createElement('a');
  inner.setAttribute('href', 'inner.html');
  var deep = document.createElement('b');
  inner.appendChild(deep);
  shadow.appendChild(inner);
  click('inside a shadow tree, Ctrl', deep, {ctrlKey: true});
  var base = document.createElement('base');
  base.setAttribute('target', '_blank');
  document.head.appendChild(base);
  click('base _blank', link('inner.html', null));
  click('base _blank, link _self', link('inner.html', '_self'));
  kvReport('rows', rows);
});
</script></body></html>
"""


@case("opener_click_script")
def opener_click_script(s: Session):
    """The opener facility's click script: a click with Ctrl or Shift, or on a link whose target
    is "_blank", on a link of the game's own origin opens nothing and the page stays; a plain
    click follows the link. On a page without the start page's link script the same holds for
    outside http, https, mailto and tel links."""
    make_game(s.game, "1.0.0", head=SAME_ORIGIN_LINKS, extra={"inner.html": INNER_PAGE})
    shell = s.start()
    load = s.wait_report("load", shell=shell)
    wid = s.window_id()
    ox, oy = web_origin(s, wid, load)
    for link, modifier in (("same", "ctrl"), ("same", "shift"), ("sameblank", None)):
        p = load["links"][link]
        keys = ["keydown", modifier] if modifier else []
        up = ["keyup", modifier] if modifier else []
        s.x("xdotool", "mousemove", str(ox + p["x"]), str(oy + p["y"]), *keys, "click", "1", *up)
        time.sleep(1.0)  # long enough for a followed link to load
        pong = ping(s, wid, shell)
        expect(pong["token"] == load["token"] and pong["href"] == load["href"],
               f"{link} with {modifier}: the page moved or reloaded: {pong} after {load['href']}")
    click(s, wid, load, "same")
    inner = s.wait_report("load", count=2, shell=shell)
    expect(inner["href"].endswith("/inner.html"), f"a plain click did not follow the link: {inner}")

    rows = dict((name, cancelled) for name, cancelled in s.wait_report("rows", shell=shell))
    want = {
        "own plain": False, "own _blank": True, "own Ctrl": True, "own Shift": True,
        "own _self": False, "https plain": False, "https _blank": True, "http Shift": True,
        "mailto _blank": True, "tel Ctrl": True, "ftp _blank": False, "no href Ctrl": False,
        "Ctrl Alt": False, "Ctrl Meta": False, "middle button _blank": False,
        "inside a link": True, "inside a shadow tree, Ctrl": True, "base _blank": True,
        "base _blank, link _self": False,
    }
    expect(rows == want, "cancelled clicks differ: " +
           ", ".join(f"{k}: {rows.get(k)} (want {v})" for k, v in want.items() if rows.get(k) != v))

    # A real click on an outside "_blank" link of this page opens nothing either.
    click(s, wid, inner, "blankout")
    time.sleep(1.5)  # long enough for a wrongly opened URL to reach the recorder
    others = [u for u in s.opened() if not u.startswith("https://report.invalid/")]
    expect(others == [], f"opened {others}")
