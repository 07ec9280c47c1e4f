#!/usr/bin/env python3
"""Start-up and page-load timing of build/kolvastrend beside a minimal WebKitGTK program.

    dbus-run-session -- python3 bench/startup.py --exe build/kolvastrend \
        --baseline build/bench/webkit_baseline [--runs 10]

Both programs show the same game folder: kolvastrend through its game scheme, the baseline
(bench/webkit_baseline.c: one GtkWindow with one WebKitWebView) from file://. Every run is a
fresh process; the runs of the two alternate, after one warm-up run each.

What is measured, each time by the page itself (Date.now() / performance.now() in its load
event), handed out through a navigation to https://report.invalid/ (kolvastrend passes it to
the system opener, which the harness records; the baseline prints it):

  start-up   wall time from the exec of the program to the load event of the demo game's start
             page (goal: kolvastrend within 1.2 x the baseline, medians)
  page load  performance.now() at the load event of a start page that loads 100 scripts and
             100 images (time from the page's navigation start; goal: within 1.1 x), for the
             first load of each start and for the reloads that the page then makes itself
"""
import argparse
import json
import pathlib
import shutil
import statistics
import struct
import subprocess
import sys
import time
import urllib.parse
import zlib

sys.dont_write_bytecode = True
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from harness import Session, write_manifest, wait_until  # noqa: E402

REPORT = "https://report.invalid/"

def probe(loads):
    """The script put into the measured start page. At each load event it notes
    performance.now() (ms since the navigation started) in sessionStorage and reloads, until it
    has `loads` of them; then it reports them with the wall clock of the last load event."""
    return ("<script>addEventListener('load',function(){var n=performance.now(),t=Date.now(),"
            "l=JSON.parse(sessionStorage.getItem('kvBench')||'[]');l.push(n);"
            "sessionStorage.setItem('kvBench',JSON.stringify(l));setTimeout(function(){"
            f"if(l.length<{loads}){{location.reload();return}}"
            "location.href='https://report.invalid/bench?'+encodeURIComponent(JSON.stringify({t:t,loads:l}))"
            "},0)});</script>")


def png(width, height, rgb):
    """A small RGB PNG of one colour with a diagonal stripe, written with the standard library."""
    rows = b""
    for y in range(height):
        row = bytearray()
        for x in range(width):
            row += bytes((255, 255, 255)) if abs(x - y) < 2 else bytes(rgb)
        rows += b"\x00" + bytes(row)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def add_probe(index, loads):
    html = index.read_text(encoding="utf-8")
    tag = probe(loads)
    html = html.replace("</head>", tag + "</head>", 1) if "</head>" in html else tag + html
    index.write_text(html, encoding="utf-8")


def demo_game(folder):
    shutil.copytree(HERE.parent / "examples" / "demo-game", folder)
    add_probe(folder / "index.html", 1)
    version = json.loads((folder / "version.json").read_text(encoding="utf-8"))["version"]
    write_manifest(folder, version)


def asset_game(folder, loads, scripts=100, images=100):
    """A start page that loads `scripts` scripts (about 2 KB each) and `images` PNG images, and
    then reloads itself until it has loaded `loads` times."""
    (folder / "s").mkdir(parents=True)
    (folder / "i").mkdir()
    parts = ["<!doctype html><html><head><meta charset='utf-8'><title>Kolvastrend</title>"]
    for n in range(scripts):
        body = f"window.kvBench{n}=function(a){{return a*{n}+1}};\n" + "".join(
            f"// Zeile {k}: Füllung für eine realistische Skriptgröße.\n" for k in range(40))
        (folder / "s" / f"{n:03}.js").write_text(body, encoding="utf-8")
        parts.append(f"<script src='s/{n:03}.js'></script>")
    parts.append("</head><body style='background:#0B1020'>")
    for n in range(images):
        (folder / "i" / f"{n:03}.png").write_bytes(png(48, 48, ((n * 37) % 256, (n * 91) % 256, 160)))
        parts.append(f"<img src='i/{n:03}.png' width='48' height='48'>")
    parts.append("</body></html>")
    (folder / "index.html").write_text("".join(parts), encoding="utf-8")
    add_probe(folder / "index.html", loads)
    write_manifest(folder, "1.0.0")


def parse_report(url):
    return json.loads(urllib.parse.unquote(url[len(REPORT):].partition("?")[2]))


def run_shell(s, timeout):
    """One start of kolvastrend: (seconds from exec to the last load event, [load times, ms])."""
    before = len(s.reports("bench"))
    t0 = time.time()
    shell = s.start()
    try:
        data = wait_until(lambda: s.reports("bench")[before][1] if len(s.reports("bench")) > before else None,
                          timeout, "the kolvastrend page's report")
    finally:
        s.stop(shell)
    return data["t"] / 1000 - t0, data["loads"]


def run_baseline(s, exe, url, timeout):
    """One start of the minimal program: (seconds from exec to the last load event, [load times,
    ms])."""
    t0 = time.time()
    p = subprocess.run([exe, "--exit-after-report", url], env=s.env(), capture_output=True, text=True,
                       timeout=timeout)
    for line in p.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "report":
            data = parse_report(rest.split(" ", 1)[1])
            return data["t"] / 1000 - t0, data["loads"]
    raise RuntimeError(f"baseline gave no report: {p.stdout!r} {p.stderr[-500:]!r}")


def measure(s, exe, baseline, folder, runs, timeout):
    shell_times, base_times = [], []
    url = (folder / "index.html").as_uri()
    s.game = folder  # KV_GAME_DIR of every start
    run_shell(s, timeout)  # warm-up: first start of each fills the caches of the file system
    run_baseline(s, baseline, url, timeout)
    for _ in range(runs):
        shell_times.append(run_shell(s, timeout))
        base_times.append(run_baseline(s, baseline, url, timeout))
    return shell_times, base_times


def compare(name, shell, base, unit, goal):
    """Prints the medians of two lists of samples and their ratio; True when the goal is met."""
    ms, mb = statistics.median(shell), statistics.median(base)
    ratio = ms / mb
    verdict = "met" if ratio <= goal else "MISSED"
    print(f"{name:<22} kolvastrend {ms:7.1f} {unit}   baseline {mb:7.1f} {unit}   ratio {ratio:5.2f}"
          f"   goal <= {goal} {verdict}")
    print(f"{'':<22} kolvastrend {[round(v, 1) for v in shell]}")
    print(f"{'':<22} baseline    {[round(v, 1) for v in base]}")
    return ratio <= goal


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--loads", type=int, default=5, help="loads of the asset page per start")
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--artifacts", default="bench-startup")
    a = ap.parse_args()
    ok = True
    # No window manager: both programs get the same bare X server.
    with Session("bench", pathlib.Path(a.exe).resolve(), a.artifacts, window_manager=False) as s:
        demo = s.root / "demo"
        demo_game(demo)
        shell, base = measure(s, a.exe, a.baseline, demo, a.runs, a.timeout)
        print(f"{a.runs} alternating fresh starts each, medians")
        ok &= compare("start-up", [v[0] * 1000 for v in shell], [v[0] * 1000 for v in base], "ms", 1.2)
        assets = s.root / "assets"
        asset_game(assets, a.loads)
        shell, base = measure(s, a.exe, a.baseline, assets, a.runs, a.timeout)
        # The first load of a fresh process shares the machine with the rest of the start-up;
        # the reloads in the same process show the cost of serving the files alone.
        ok &= compare("page load, first", [v[1][0] for v in shell], [v[1][0] for v in base], "ms", 1.1)
        ok &= compare("page load, reloads", [x for v in shell for x in v[1][1:]],
                      [x for v in base for x in v[1][1:]], "ms", 1.1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
