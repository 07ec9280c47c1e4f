"""The game's own http address: a page that writes http://kvgame.localhost/... absolutely (the
address the shell gives the game) stays in the game. Its links, script navigations, images and
requests are answered from the game folder, in place, and nothing goes to the network or to the
system opener."""
from harness import expect, make_game
from registry import case
from cases_startup import click

GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")

# Reports what its absolute image and fetch got; "h" follows the http form by script, "g" goes
# to a page of the game that has no link script; "b" comes back here.
START = """<!doctype html><html><head><meta charset="utf-8"><script src="probe.js"></script>
<script>
addEventListener('keydown', function (e) {
  if (e.key === 'h') location.href = 'HTTP://KVGAME.LOCALHOST/other.html?via=script#oben';
  if (e.key === 'g') location.href = 'plain.html';
});
addEventListener('load', function () {
  var img = document.getElementById('bild');
  fetch('http://kvgame.localhost/daten.txt').then(function (r) { return r.text(); })
    .catch(function (e) { return 'error ' + e; })
    .then(function (text) { kvReport('sub', {img: img.naturalWidth, fetch: text, token: kvToken}); });
});
</script></head><body style="font:20px sans-serif;line-height:40px">
<a id="link" href="http://kvgame.localhost/other.html?via=link#teil">weiter</a>
<img id="bild" src="http://kvgame.localhost/bild.gif" width="10" height="10">
</body></html>"""

PLAIN = """<!doctype html><html><head><meta charset="utf-8"><script src="probe.js"></script>
</head><body style="font:20px sans-serif;line-height:40px">
<a id="link" href="http://kvgame.localhost:80/other.html?via=plain">weiter</a>
</body></html>"""

OTHER = """<!doctype html><html><head><meta charset="utf-8"><script src="probe.js"></script>
<script>
addEventListener('keydown', function (e) { if (e.key === 'b') location.href = '/index.html'; });
</script></head><body><p>andere Seite</p></body></html>"""


@case("game_http_address_stays_in_game")
def game_http_address_stays_in_game(s):
    """A link clicked on the start page (its link script turns it into a script navigation), a
    location.href in upper case, and a link with the default port clicked on a page without
    the link script, all to the http form of another page of the game, show that page in the
    same window with its query and fragment. The start page's image and fetch of the http form
    are answered from the game folder (on the network nothing answers that address), and the
    system opener gets nothing."""
    make_game(s.game, "1.0.0", extra={"index.html": START, "plain.html": PLAIN,
                                      "other.html": OTHER, "bild.gif": GIF,
                                      "daten.txt": "Spielstand"})
    shell = s.start()
    start = s.wait_report("load", shell=shell)
    sub = s.wait_report("sub", shell=shell)
    expect(sub["img"] == 1 and sub["fetch"] == "Spielstand",
           f"the start page's image or fetch of the http form went unanswered: {sub}")
    wid = s.window_id()
    loads = 1
    subs = 1

    def next_load():
        nonlocal loads
        loads += 1
        return s.wait_report("load", count=loads, shell=shell, timeout=15)

    def go_back():
        nonlocal subs
        s.key(wid, "b")
        back = next_load()
        expect(back["href"] == "kvgame://localhost/index.html", f"not back at the start: {back}")
        # The start page reports its image and fetch once both are answered, by a navigation
        # of its own; one started by the next key before that would be replaced by it.
        subs += 1
        sub = s.wait_report("sub", count=subs, shell=shell, timeout=15)
        expect(sub["img"] == 1 and sub["fetch"] == "Spielstand" and sub["token"] == back["token"],
               f"the start page's image or fetch of the http form went unanswered: {sub}")
        return back

    click(s, wid, start, "link")
    got = next_load()
    expect(got["href"] == "kvgame://localhost/other.html?via=link#teil", f"link: {got}")
    start = go_back()

    s.key(wid, "h")
    got = next_load()
    expect(got["href"] == "kvgame://localhost/other.html?via=script#oben", f"script: {got}")
    go_back()

    s.key(wid, "g")
    plain = next_load()
    expect(plain["href"] == "kvgame://localhost/plain.html", f"not on the plain page: {plain}")
    click(s, wid, plain, "link")
    got = next_load()
    expect(got["href"] == "kvgame://localhost/other.html?via=plain", f"plain link: {got}")

    expect(shell.alive(), "the shell ended")
    outside = [u for u in s.opened() if not u.startswith("https://report.invalid/")]
    expect(outside == [], f"the system opener got {outside}")
