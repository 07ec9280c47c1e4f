"""Deep links, the second start, the keys of the menu and the menu's language."""
import shutil
import subprocess
import time

from cases_startup import MARK, ping
from harness import SCREEN, Session, Shell, close_to, expect, make_game, pixel, pixels, wait_until
from registry import case


def opened_links(s):
    return [d for _, d in s.reports("kvopen")]


def start_ready(s, args=(), extra_env=None):
    """Starts the shell on a small test game and waits for its first page load."""
    make_game(s.game, "1.0.0")
    shell = s.start(args, extra_env=extra_env)
    load = s.wait_report("load", shell=shell)
    return shell, load, s.window_id()


def minimize(s, wid):
    s.x("xdotool", "windowminimize", "--sync", wid)
    wait_until(lambda: s.map_state(wid) != "IsViewable" and not has_focus(s, wid), 5,
               "the window to be minimised and lose the focus")


def has_focus(s, wid):
    return s.x("xdotool", "getactivewindow", check=False).strip() == wid


def brought_back(s, wid):
    """The window is shown again and has the input focus."""
    wait_until(lambda: s.map_state(wid) == "IsViewable" and has_focus(s, wid), 5,
               "the window to come back with the focus")


def one_late_kvopen(s, shell, load, url):
    """kvOpen gets `url` about 800 ms after the load event `load`, and only once. Returns its
    report."""
    got = s.wait_report("kvopen", shell=shell, timeout=10)
    expect(got["url"] == url, f"kvOpen got {got['url']!r}, want {url!r}")
    delay = got["t"] - load["t"]
    expect(700 <= delay <= 3000, f"kvOpen came {delay} ms after the load event, want about 800")
    time.sleep(1.5)
    expect(len(opened_links(s)) == 1, f"kvOpen calls: {opened_links(s)}")
    return got


@case("deeplink_at_start")
def deeplink_at_start(s: Session):
    """A start with one kolvastrend URL: once the start page has loaded, the page's kvOpen gets
    the serialized URL about 800 ms later, once."""
    shell, load, _ = start_ready(s, ["KOLVASTREND://Karte/Feld%20A?x=1&y=2#oben"])
    one_late_kvopen(s, shell, load, "kolvastrend://Karte/Feld%20A?x=1&y=2#oben")


@case("deeplink_quote_backslash")
def deeplink_quote(s: Session):
    """A URL without "//" may hold a double quote and a backslash; kvOpen gets it intact."""
    url = 'kolvastrend:sag"hallo"\\welt'
    shell, _, _ = start_ready(s, [url])
    got = s.wait_report("kvopen", shell=shell, timeout=10)
    expect(got["url"] == url and got["type"] == "string", f"kvOpen got {got!r}, want {url!r}")


@case("start_arguments_not_deep_links")
def not_deep_links(s: Session):
    """A URL plus a further argument, or a URL of another scheme, is no deep link."""
    make_game(s.game, "1.0.0")
    for args in (["kolvastrend://karte/a", "--weiter"], ["https://example.invalid/x"]):
        shell = s.start(args)
        try:
            s.wait_report("load", count=len(s.reports("load")) + 1, shell=shell)
            time.sleep(2)
            expect(opened_links(s) == [], f"{args}: kvOpen got {opened_links(s)}")
            expect(shell.alive(), f"{args}: shell ended")
        finally:
            s.stop(shell)


@case("second_start_with_link")
def second_start_with_link(s: Session):
    """A second start with a URL while the page is ready: kvOpen at once, the window comes
    back, the second process ends with status 0 quickly."""
    shell, load, wid = start_ready(s)
    minimize(s, wid)
    t0 = time.time()
    status, err, elapsed = s.run(["kolvastrend://zweiter/start?a=b"])
    expect(status == 0, f"second start ended with {status}: {err}")
    expect(elapsed < 5, f"second start took {elapsed:.2f} s")
    got = s.wait_report("kvopen", shell=shell, timeout=10)
    expect(got["url"] == "kolvastrend://zweiter/start?a=b", f"kvOpen got {got['url']!r}")
    # Delivered without the 800 ms wait of a start link: before, or right after, the second
    # process ended (it hands its arguments over and ends).
    after_exit = got["t"] / 1000 - (t0 + elapsed)
    expect(after_exit < 0.4, f"kvOpen came {after_exit * 1000:.0f} ms after the second start ended")
    brought_back(s, wid)
    pong = ping(s, wid, shell)
    expect(pong["token"] == load["token"], "the page reloaded")
    expect(len(s.visible_windows()) == 1, f"windows: {s.visible_windows()}")
    print(f"second start: {elapsed * 1000:.0f} ms to exit; kvOpen {after_exit * 1000:+.0f} ms from its exit")


@case("second_start_while_closing")
def second_start_while_closing(s: Session):
    """A second start with a link while the running shell is closing (its window is gone, its
    process has not ended yet; strace holds the process's exit back 3 s): the closing shell
    does not take it, and the start must not end as if it had been handed over. It waits until
    the old process has ended, then opens the game itself, and its kvOpen gets the link."""
    expect(shutil.which("strace"), "strace is missing (scripts/packages.txt)")
    make_game(s.game, "1.0.0")
    held = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=exit_group",
            "-e", "inject=exit_group:delay_enter=3000000", "--", s.exe]
    first = Shell(held, s.env(), s.artifacts / "shell-closing.log")
    s.shells.append(first)
    s.wait_report("load", shell=first)
    wid = s.window_id()
    s.x("xdotool", "windowactivate", "--sync", wid, check=False)
    s.x("xdotool", "key", "--clearmodifiers", "alt+F4")
    wait_until(lambda: not s.visible_windows(), 10, "the window to close")
    expect(first.alive(), "the first shell ended before its exit was held back")

    url = "kolvastrend://nach/dem/schliessen?x=1"
    t0 = time.monotonic()
    second = s.start([url])
    load = s.wait_report("load", count=2, shell=second, timeout=30)
    # Never two shells at once: the old process had ended before the new page loaded.
    expect(first.proc.poll() is not None, "the closing shell still ran when the new page loaded")
    one_late_kvopen(s, second, load, url)
    expect(len(s.visible_windows()) == 1, f"windows: {s.visible_windows()}")
    err = "\n".join(second.stderr_lines())
    expect("ended before it took this start; registering again" in err, err)
    print(f"second start while closing: page loaded {time.monotonic() - t0:.2f} s after the start")


# A start page that keeps the web view busy for 2.5 s before its load event, on its first load
# ("first") or on every load after the first in the same tab ("reloads").
BUSY = ("(function(){{var again=sessionStorage.getItem('kvBusy');sessionStorage.setItem('kvBusy','1');"
        "if({cond}){{var end=Date.now()+2500;while(Date.now()<end){{}}}}}})();")


def served(shell):
    return sum("index.html aus" in l for l in shell.stderr_lines())


@case("second_starts_before_ready")
def second_starts_before_ready(s: Session):
    """Two second starts with different links while the start page is still loading: only the
    later link reaches kvOpen, about 800 ms after the load."""
    make_game(s.game, "1.0.0", head=BUSY.format(cond="!again"))
    shell = s.start()
    wait_until(lambda: served(shell) >= 1, 15, "the start page to be served")
    for url in ("kolvastrend://erster/link", "kolvastrend://zweiter/link"):
        status, err, _ = s.run([url])
        expect(status == 0, f"second start with {url} ended with {status}: {err}")
    load = s.wait_report("load", shell=shell)
    expect(not s.reports("kvopen") or s.reports("kvopen")[0][1]["t"] >= load["t"],
           "kvOpen came before the page had loaded")
    one_late_kvopen(s, shell, load, "kolvastrend://zweiter/link")  # the later link only


@case("second_start_while_reloading")
def second_start_while_reloading(s: Session):
    """A second start with a link while the page reloads: the link waits for the new page and
    reaches its kvOpen about 800 ms after that page has loaded."""
    make_game(s.game, "1.0.0", head=BUSY.format(cond="again"))
    shell = s.start()
    first = s.wait_report("load", shell=shell)
    wid = s.window_id()
    before = served(shell)
    s.key(wid, "ctrl+r")
    wait_until(lambda: served(shell) > before, 10, "the start page to be served again")
    status, err, _ = s.run(["kolvastrend://beim/neuladen"])
    expect(status == 0, f"second start ended with {status}: {err}")
    second = s.wait_report("load", count=2, shell=shell)
    expect(second["token"] != first["token"], "the page did not reload")
    got = one_late_kvopen(s, shell, second, "kolvastrend://beim/neuladen")
    expect(got["token"] == second["token"], "kvOpen reached the old page")


@case("second_start_without_display")
def second_start_without_display(s: Session):
    """A second start from a terminal or a service without a display: it hands its link to
    the running window and ends with status 0, whether or not it has a link."""
    shell, load, _ = start_ready(s)
    for args in (["kolvastrend://ohne/anzeige?x=1"], []):
        status, err, elapsed = s.run(args, drop_env=("DISPLAY", "WAYLAND_DISPLAY"))
        expect(status == 0, f"second start {args} without a display ended with {status}: {err}")
        expect(elapsed < 5, f"second start {args} took {elapsed:.2f} s")
    got = s.wait_report("kvopen", shell=shell, timeout=10)
    expect(got["url"] == "kolvastrend://ohne/anzeige?x=1", f"kvOpen got {got['url']!r}")
    expect(got["token"] == load["token"], "the page reloaded")
    expect(len(s.visible_windows()) == 1, f"windows: {s.visible_windows()}")


@case("relative_xdg_folders")
def relative_xdg_folders(s: Session):
    """XDG folder variables that are not absolute paths are ignored, as the XDG rule says: the
    deep-link registration and the web data go below HOME, nothing below the working folder."""
    make_game(s.game, "1.0.0")
    cwd = s.root / "cwd"
    cwd.mkdir()
    relative = {"XDG_DATA_HOME": "rel-data", "XDG_CONFIG_HOME": "rel-config", "XDG_CACHE_HOME": "rel-cache"}
    shell = s.start(extra_env=relative, cwd=cwd)
    shell.wait_line(r"index\.html aus")
    entry = s.home / ".local/share/applications/de.zev.kolvastrend.desktop"
    mimeapps = s.home / ".config/mimeapps.list"
    wait_until(lambda: entry.exists() and mimeapps.exists(), 10, f"{entry} and {mimeapps}")
    expect("MimeType=x-scheme-handler/kolvastrend;" in entry.read_text(), entry.read_text())
    expect("x-scheme-handler/kolvastrend=de.zev.kolvastrend.desktop" in mimeapps.read_text(),
           mimeapps.read_text())
    expect((s.home / ".local/share/de.zev.kolvastrend/webview").is_dir(), "no web data below HOME")
    expect(sorted(p.name for p in cwd.iterdir()) == [], f"written below the working folder: {list(cwd.iterdir())}")


@case("second_start_plain")
def second_start_plain(s: Session):
    """A second start without arguments only brings the window back."""
    shell, load, wid = start_ready(s)
    minimize(s, wid)
    status, err, elapsed = s.run()
    expect(status == 0, f"second start ended with {status}: {err}")
    expect(elapsed < 5, f"second start took {elapsed:.2f} s")
    brought_back(s, wid)
    pong = ping(s, wid, shell)
    expect(pong["token"] == load["token"], "the page reloaded")
    expect(opened_links(s) == [], f"kvOpen got {opened_links(s)}")
    expect(len(s.visible_windows()) == 1, f"windows: {s.visible_windows()}")


def menu_titles(s, wid, bar):
    """Root coordinates (x from, x to, y) of the titles in the window's menu bar (`bar` pixels
    high), found as runs of columns that differ from the bar's own colour (gaps under 8 px are
    inside a title)."""
    x, y, w, h = s.geometry(wid)
    shot = s.screenshot("menubar.png")
    rows = bar // 2
    px = pixels(shot, x, y + bar // 4, w, rows)
    ground = px[0]
    used = [any(abs(a - b) > 12 for c in range(rows) for a, b in zip(px[c * w + col], ground)) for col in range(w)]
    runs, start, gap = [], None, 0
    for col, on in enumerate(used + [False] * 8):
        if on:
            start = col if start is None else start
            gap = 0
        elif start is not None:
            gap += 1
            if gap >= 8:
                runs.append((x + start, x + col - gap + 1, y + bar // 2))
                start, gap = None, 0
    return runs


def choose(s, wid, bar, title_index, item_index, items):
    """Opens one menu of the menu bar with the mouse and clicks one of its `items` items."""
    titles = menu_titles(s, wid, bar)
    expect(len(titles) == 2, f"menu bar titles at {titles}, want two")
    x0, x1, ty = titles[title_index]
    before = s.screenshot("menu-closed.png")
    s.x("xdotool", "mousemove", str((x0 + x1) // 2), str(ty), "click", "1")

    def opened():
        box = content_box(s.screenshot("menu-open.png"), f"{SCREEN[0]}x{SCREEN[1] - ty - 12}+0+{ty + 12}",
                          other=before)
        return box if box[3] > 20 * items else None

    bx, by, bw, bh = wait_until(opened, 5, "the menu to open", interval=0.2)
    item_y = ty + 12 + by + bh * (2 * item_index + 1) // (2 * items)
    s.x("xdotool", "mousemove", str(x0 + bw // 2), str(item_y), "click", "1")


@case("fullscreen_and_reload_keys")
def menu_keys(s: Session):
    """F11 enters and leaves full screen, and so do both full-screen menu items; Ctrl+R and the
    reload item reload the start page from the game scheme."""
    shell, load, wid = start_ready(s)
    _, _, w0, h0 = s.geometry(wid)
    bar = h0 - load["inner"][1]
    full = lambda: s.geometry(wid)[2:] == SCREEN  # noqa: E731
    normal = lambda: s.geometry(wid)[2:] == (w0, h0)  # noqa: E731
    s.key(wid, "F11")
    wait_until(full, 5, "full screen after F11")
    s.key(wid, "F11")
    wait_until(normal, 5, "the window size back after F11")

    served = sum("index.html aus" in l for l in shell.stderr_lines())
    s.key(wid, "ctrl+r")
    again = s.wait_report("load", count=2, shell=shell)
    expect(again["token"] != load["token"], "Ctrl+R did not reload the page")
    wait_until(lambda: sum("index.html aus" in l for l in shell.stderr_lines()) > served, 5,
               "the start page to be served again")

    # Menu items: first menu "Full screen, (separator), Quit"; view menu "Full screen, Reload".
    choose(s, wid, bar, 1, 0, 2)
    wait_until(full, 5, "full screen after the view menu's item")
    time.sleep(0.3)
    choose(s, wid, bar, 0, 0, 2)
    wait_until(normal, 5, "the window size back after the first menu's item")
    time.sleep(0.3)
    choose(s, wid, bar, 1, 1, 2)
    third = s.wait_report("load", count=3, shell=shell)
    expect(third["token"] != again["token"], "the reload item did not reload the page")


# The second menu title and the widest item of its menu in each language.
VIEW_MENUS = {"en": ("View", "Full screen"), "it": ("Vista", "Schermo intero"),
              "de": ("Ansicht", "Neu laden"), "fr": ("Affichage", "Plein écran")}


def content_box(image, crop=None, other=None):
    """(x, y, w, h) of what differs from the corner colour in a crop of `image`, or of the
    difference of `image` and `other`."""
    args = ["convert", str(image)]
    if other:
        args += [str(other), "-compose", "difference", "-composite"]
    if crop:
        args += ["-crop", crop, "+repage"]
    out = subprocess.run(args + ["-fuzz", "3%", "-format", "%@", "info:"], capture_output=True, text=True,
                         check=True).stdout
    w, h, x, y = (int(v) for v in out.replace("x", "+").split("+"))
    return x, y, w, h


@case("menu_language")
def menu_language(s: Session):
    """The menu follows LANGUAGE. Automatic check on the screenshots: the end of the second
    menu title (View, Vista < Ansicht < Affichage) and the width of its open menu (Schermo
    intero wider than Full screen); the screenshots with the view menu open are kept."""
    make_game(s.game, "1.0.0")
    seen = {}
    for lang in VIEW_MENUS:
        shell = s.start(extra_env={"LANGUAGE": lang, "LC_ALL": "", "LC_MESSAGES": "", "LANG": "C.UTF-8"})
        try:
            load = s.wait_report("load", count=len(s.reports("load")) + 1, shell=shell)
            wid = s.window_id()
            x, y, w, h = s.geometry(wid)
            bar = h - load["inner"][1]
            expect(bar > 10, f"{lang}: no menu bar above the web view ({h} - {load['inner'][1]})")
            # Wait for the page's marker square, so that only the menu changes from now on.
            wait_until(lambda: close_to(pixel(s.screenshot(f"menu-{lang}.png"), x + 200, y + bar + 200), MARK),
                       10, "the page to be drawn", interval=0.3)
            closed = s.artifacts / f"menu-{lang}.png"
            # The middle rows of the bar hold the titles and no border line.
            tx, _, tw, _ = content_box(closed, f"{w}x{bar // 2}+{x}+{y + bar // 4}")
            end = tx + tw
            s.x("xdotool", "mousemove", str(x + end - 8), str(y + bar // 2), "click", "1")
            time.sleep(0.6)
            opened = s.screenshot(f"menu-{lang}-open.png")
            # The open menu hangs over the top of the page, above the marker square.
            _, _, mw, mh = content_box(opened, f"{w}x{bar + 90}+{x}+{y}", other=closed)
            expect(mh > 30, f"{lang}: the view menu did not open ({mw}x{mh} changed)")
            seen[lang] = (end, mw)
        finally:
            s.stop(shell)
    print("menu title end, open menu width:", seen)
    ends = {lang: v[0] for lang, v in seen.items()}
    widths = {lang: v[1] for lang, v in seen.items()}
    expect(max(ends["en"], ends["it"]) < ends["de"] < ends["fr"],
           f"ends of the second menu title {ends} do not follow View, Vista < Ansicht < Affichage")
    expect(widths["it"] > widths["en"], f"open view menus {widths}: Schermo intero must be wider than Full screen")
    expect(len(set(seen.values())) == len(seen), f"two languages look alike: {seen}")
