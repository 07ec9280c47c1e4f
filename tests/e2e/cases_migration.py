"""Save-migration cases: the earlier edition's localStorage reaches the page once."""
import hashlib
import json
import pathlib
import re
import subprocess

from harness import Session, expect, make_game
from registry import case

ORIGIN = b"_file://\x00"


def u16(text):
    """A stored string in the earlier edition's UTF-16 form."""
    return b"\x00" + text.encode("utf-16-le")


def l1(text):
    """A stored string in the earlier edition's Latin-1 form."""
    return b"\x01" + text.encode("latin-1")


def write_save(s: Session, folder, records):
    """Writes a LevelDB folder with libleveldb (kv-e2e-leveldb, built beside the shell)."""
    tool = pathlib.Path(s.exe).parent / "kv-e2e-leveldb"
    expect(tool.exists(), f"missing {tool}: build the default target")
    pathlib.Path(folder).mkdir(parents=True, exist_ok=True)
    args = [str(tool), str(folder)]
    for k, v in records:
        args += [k.hex(), v.hex()]
    subprocess.run(args, check=True, timeout=30)


def tree_digest(folder):
    """One digest over every name and content below `folder`."""
    h = hashlib.sha256()
    for p in sorted(pathlib.Path(folder).rglob("*")):
        h.update(str(p.relative_to(folder)).encode() + b"\x00")
        if p.is_file():
            h.update(p.read_bytes())
    return h.hexdigest()


def write_page(folder, seed):
    """A start page that reports all localStorage items at load and whether the shell's script
    block carried the migration script; "r" reloads it. With `seed` it first stores two items
    of its own, as a page that was played before the migration."""
    page = """<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Kolvastrend</title>
<script src="probe.js"></script>
<script>
(function () {
  var block = document.scripts[0];
  var carried = !!block && block.textContent.indexOf('kv_' + 'migrated') >= 0;
  if (SEED) {
    localStorage.setItem('kvKeep', 'page value');
    localStorage.setItem('kvOwn', 'mine');
  }
  addEventListener('load', function () {
    var items = {};
    for (var i = 0; i < localStorage.length; i++) {
      var k = localStorage.key(i);
      items[k] = localStorage.getItem(k);
    }
    kvReport('storage', { items: items, migration: carried, token: window.kvToken });
  });
  addEventListener('keydown', function (e) { if (e.key === 'r') location.reload(); });
})();
</script>
</head>
<body><p>Spielstand</p></body>
</html>
""".replace("SEED", json.dumps(seed))
    make_game(folder, "1.0.0", extra={"index.html": page})


@case("legacy_save_migrated_once")
def legacy_save_migrated_once(s: Session):
    """A save of the earlier edition: the first start page copies the game's items into
    localStorage without overwriting the page's own, records "electron <n>" and the marker
    "ok"; neither a reload nor the next start carries the script again. The earlier edition's
    folder is never written."""
    marker = s.userdata / "electron-migrated"

    # A profile whose page already keeps items of its own, before any earlier edition is found.
    write_page(s.game, seed=True)
    shell = s.start(extra_env={"KV_LEGACY_DIR": str(s.root / "not-there")})
    seeded = s.wait_report("storage", shell=shell)
    expect(seeded["items"].get("kvKeep") == "page value", f"seeding failed: {seeded}")
    shell.wait_line(r"^\[update\] kein alter Spielstand \(keine LevelDB\)$")
    s.close_window(s.window_id(), shell)
    expect(marker.read_bytes() == b"keiner", f"marker {marker.read_bytes()!r}")
    marker.unlink()  # the earlier edition's data shows up only now

    save = s.legacy / "Local Storage" / "leveldb"
    electron_value = '</script><b>neu é 😀\n"x"'
    write_save(s, save, [
        (ORIGIN + u16("kvKeep"), u16("from electron")),
        (ORIGIN + u16("kvNew"), u16(electron_value)),
        (ORIGIN + l1("kvLatin"), l1("café")),
        (ORIGIN + u16("kvDup"), u16("old")),
        (ORIGIN + l1("kvDup"), l1("new")),
        (ORIGIN + l1("theme"), l1("dark")),
        (b"_https://other.example\x00" + l1("kvOther"), l1("other origin")),
        (b"META:file://", b"\x08\x01"),
        (b"VERSION", b"1"),
    ])
    (save / "LOCK").write_bytes(b"")
    before = tree_digest(s.legacy)

    write_page(s.game, seed=False)
    shell = s.start()
    shell.wait_line(r"^\[update\] Spielstand der Electron-App gefunden: 6 Einträge$")
    first = s.wait_report("storage", count=2, shell=shell)
    want = {
        "kvKeep": "page value",
        "kvOwn": "mine",
        "kvNew": electron_value,
        "kvLatin": "café",
        "kvDup": "new",
        "kv_migrated": "electron 4",
    }
    expect(first["migration"] is True, "the first start page did not carry the script")
    expect(first["items"] == want, f"localStorage {first['items']}, want {want}")
    expect(marker.read_bytes() == b"ok", f"marker {marker.read_bytes()!r}")
    s.screenshot("migrated.png")

    wid = s.window_id()
    s.key(wid, "r")
    reloaded = s.wait_report("storage", count=3, shell=shell)
    expect(reloaded["token"] != first["token"], "the page did not reload")
    expect(reloaded["migration"] is False, "a reload carried the script again")
    expect(reloaded["items"] == want, f"after the reload: {reloaded['items']}")
    s.close_window(wid, shell)

    shell = s.start()
    again = s.wait_report("storage", count=4, shell=shell)
    expect(again["migration"] is False, "the next start carried the script again")
    expect(again["items"] == want, f"at the next start: {again['items']}")
    lines = [l for l in shell.stderr_lines() if re.search(r"Spielstand", l)]
    expect(lines == [], f"the next start ran the migration again: {lines}")
    expect(marker.read_bytes() == b"ok", f"marker {marker.read_bytes()!r}")
    expect(tree_digest(s.legacy) == before, "the earlier edition's folder was written")
