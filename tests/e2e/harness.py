"""End-to-end harness: runs build/kolvastrend in a real X display and watches what it does.

A `Session` owns one temporary world: HOME, the XDG folders, KV_USERDATA, KV_LEGACY_DIR and a
game folder, all below one temporary folder that is removed at the end. It starts its own Xvfb
(on a random display number, retried when taken) and, when available, the openbox window
manager, which full screen, minimising and focus need. The D-Bus session bus comes from
`dbus-run-session`, which wraps the whole runner (see tests/CMakeLists.txt).

Pages report what they see by navigating to https://report.invalid/<what>?<JSON>: the shell's
navigation filter hands the URL to the system opener, and the opener runs our recorder, which
the session registers as the default handler of x-scheme-handler/https (and of mailto, ftp and
text/plain, so that any wrongly opened URL is recorded too). Each recorded URL is one line of
<root>/opened.txt.

Every wait has a timeout; `close()` always kills what the session started.
"""
import json
import os
import pathlib
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPORT_PREFIX = "https://report.invalid/"
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
PAGES_DIR = pathlib.Path(__file__).resolve().parent / "pages"
SCREEN = (1600, 1200)


class E2EFailure(AssertionError):
    pass


def expect(cond, message):
    if not cond:
        raise E2EFailure(message)


def wait_until(pred, timeout, what, interval=0.05):
    """Polls pred() until it returns a truthy value; raises E2EFailure naming `what` on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise E2EFailure(f"timed out after {timeout:.1f} s waiting for {what}")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Game folders


def write_manifest(folder, version):
    """Writes <folder>/version.json listing every other file (scripts/make-manifest)."""
    tool = SOURCE_DIR / "scripts" / "make-manifest"
    subprocess.run([sys.executable, str(tool), str(folder), "--version", version], check=True,
                   stdout=subprocess.DEVNULL)


def make_game(folder, version, pages=None, mark=None, extra=None, file_url="file:///nonexistent.txt", head=""):
    """Builds a test game folder: the probe script, the named pages of tests/e2e/pages (default
    index.html), extra files (name -> text or bytes), and version.json. `mark` is put into
    every page as window.KV_E2E_MARK, so a report tells which folder served the page; `head` is
    a script run early in the page's head."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(PAGES_DIR / "probe.js", folder / "probe.js")
    for name in pages or ["index.html"]:
        text = (PAGES_DIR / name).read_text(encoding="utf-8")
        text = text.replace("@MARK@", json.dumps(mark)).replace("@FILE_URL@", file_url).replace("@HEAD@", head)
        (folder / name).write_text(text, encoding="utf-8")
    for name, content in (extra or {}).items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
    write_manifest(folder, version)
    return folder


def make_demo_game(folder):
    """A copy of examples/demo-game with the probe added to its start page."""
    folder = pathlib.Path(folder)
    shutil.copytree(SOURCE_DIR / "examples" / "demo-game", folder)
    shutil.copy(PAGES_DIR / "probe.js", folder / "probe.js")
    index = folder / "index.html"
    html = index.read_text(encoding="utf-8")
    tag = '<script src="probe.js"></script>'
    html = html.replace("</head>", tag + "</head>", 1) if "</head>" in html else tag + html
    index.write_text(html, encoding="utf-8")
    version = json.loads((folder / "version.json").read_text(encoding="utf-8"))["version"]
    write_manifest(folder, version)
    return folder, version


# ---------------------------------------------------------------------------------------------
# Processes


class Shell:
    """One running kolvastrend process; stderr is read by a thread into `lines`."""

    def __init__(self, argv, env, log_path, cwd=None):
        self.started = time.time()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.PIPE,
            start_new_session=True
        )
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                self.lines.append(line)
            self.log.write(raw)
            self.log.flush()

    def stderr_lines(self):
        with self._lock:
            return list(self.lines)

    def wait_line(self, pattern, timeout=15):
        """The first stderr line matching the regular expression; fails when the process ends
        or the time is up first."""
        rx = re.compile(pattern)

        def found():
            for line in self.stderr_lines():
                m = rx.search(line)
                if m:
                    return m
            expect(self.proc.poll() is None or self._reader.is_alive(),
                   f"shell ended (status {self.proc.poll()}) before a line matching {pattern!r}; "
                   f"stderr: {self.stderr_lines()[-20:]}")
            return None

        return wait_until(found, timeout, f"stderr line {pattern!r}")

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=5)
        self._reader.join(timeout=5)
        self.log.close()


class Session:
    def __init__(self, name, exe, artifacts, display=True, window_manager=True):
        self.name = name
        self.exe = str(exe)
        self.artifacts = pathlib.Path(artifacts)
        shutil.rmtree(self.artifacts, ignore_errors=True)  # what an earlier run left
        self.artifacts.mkdir(parents=True)
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=f"kv-e2e-{name}-"))
        self.home = self.root / "home"
        self.data = self.root / "xdg-data"
        self.config = self.root / "xdg-config"
        self.cache = self.root / "xdg-cache"
        self.runtime = self.root / "xdg-runtime"
        self.userdata = self.root / "userdata"
        self.legacy = self.root / "legacy"
        self.game = self.root / "game"
        self.opened_file = self.root / "opened.txt"
        for d in (self.home, self.data, self.config, self.cache, self.runtime, self.userdata, self.legacy):
            d.mkdir(parents=True)
        self.runtime.chmod(0o700)
        self.opened_file.touch()
        self.shells = []
        self._starts = 0
        self._servers = []
        self.display = None
        self._register_recorder()
        if display:
            try:
                self._start_display(window_manager)
            except BaseException:
                self.close()
                raise

    # -- set-up ------------------------------------------------------------------------------

    def _register_recorder(self):
        recorder = self.root / "record-url"
        recorder.write_text(f'#!/bin/sh\nprintf \'%s\\n\' "$1" >> "{self.opened_file}"\n')
        recorder.chmod(0o755)
        apps = self.data / "applications"
        apps.mkdir(parents=True)
        kinds = ["x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/mailto",
                 "x-scheme-handler/ftp", "text/plain"]
        (apps / "kv-e2e-recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=kv e2e recorder\n"
            f'Exec="{recorder}" %u\nNoDisplay=true\nMimeType={";".join(kinds)};\n'
        )
        lines = "".join(f"{k}=kv-e2e-recorder.desktop\n" for k in kinds)
        (self.config / "mimeapps.list").write_text("[Default Applications]\n" + lines)

    def _start_display(self, window_manager):
        # A random display number far above the ones people use: with -displayfd's own search
        # from 0, parallel servers starting and stopping next to each other could end up
        # sharing a number (an ending server removes the socket of a starting one).
        rng = random.Random()
        for attempt in range(5):
            number = rng.randrange(1000, 30000)
            xvfb = self._try_xvfb(number)
            if xvfb:
                break
        else:
            raise E2EFailure("no X server could be started (see xvfb.log)")
        self.display = f":{number}"
        if window_manager and shutil.which("openbox"):
            wm_log = open(self.artifacts / "openbox.log", "wb")
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(), stdout=wm_log, stderr=wm_log,
                                  start_new_session=True)
            self._servers.append(wm)

            def wm_up():
                expect(wm.poll() is None, f"openbox ended with status {wm.poll()} on {self.display} (see openbox.log)")
                expect(xvfb.poll() is None, f"Xvfb ended with status {xvfb.poll()}")
                return self._wm_running()

            wait_until(wm_up, 10, "the window manager")

    def _try_xvfb(self, number):
        """Starts Xvfb on :number; returns it once it accepts connections, or None."""
        r, w = os.pipe()
        with open(self.artifacts / "xvfb.log", "ab") as log:
            xvfb = subprocess.Popen(
                ["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        os.close(w)
        # The server writes the number and then a line feed; closing the pipe before the line
        # feed arrives would make that second write fail and end the server.
        told = b""
        deadline = time.monotonic() + 20
        while not told.endswith(b"\n"):
            ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(r, 64) if ready else b""
            if not chunk:
                break
            told += chunk
        os.close(r)
        told = told.decode().strip()
        ok = told == str(number) and xvfb.poll() is None
        if ok:
            probe = subprocess.run(["xprop", "-root", "-display", f":{number}", "_XKB_RULES_NAMES"],
                                   capture_output=True, timeout=10)
            ok = probe.returncode == 0 and xvfb.poll() is None
        if not ok:
            if xvfb.poll() is None:
                xvfb.kill()
            xvfb.wait(timeout=5)
            with open(self.artifacts / "xvfb.log", "a") as log:
                log.write(f"harness: display :{number} not usable (told {told!r}, status {xvfb.returncode})\n")
            return None
        self._servers.append(xvfb)
        return xvfb

    def _wm_running(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                             capture_output=True, text=True)
        return "window id" in out.stdout

    def env(self, extra=None, drop=()):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KV_")}
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            env.pop(k, None)
        env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_CACHE_HOME": str(self.cache),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "KV_GAME_DIR": str(self.game),
            "KV_USERDATA": str(self.userdata),
            "KV_LEGACY_DIR": str(self.legacy),
            # The updater would ask the built-in update address; the start-up cases need none.
            "KV_NO_UPDATE": "1",
            "LANGUAGE": "en",
            "LANG": "C.UTF-8",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        if self.display:
            env["DISPLAY"] = self.display
        env.update(extra or {})
        for k in drop:
            env.pop(k, None)
        return env

    # -- the shell ---------------------------------------------------------------------------

    def start(self, args=(), extra_env=None, drop_env=(), cwd=None):
        self._starts += 1
        log = self.artifacts / f"shell-{self._starts}.log"
        shell = Shell([self.exe, *args], self.env(extra_env, drop_env), log, cwd)
        self.shells.append(shell)
        return shell

    def stop(self, shell):
        """Kills one shell and forgets it."""
        shell.kill()
        self.shells.remove(shell)

    def close_window(self, wid, shell, timeout=15):
        """Closes the window the way a player does (the window manager's Alt+F4) and waits for
        the program to end; returns its exit status."""
        self.x("xdotool", "windowactivate", "--sync", wid, check=False)
        self.x("xdotool", "key", "--clearmodifiers", "alt+F4")
        try:
            status = shell.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise E2EFailure(f"shell still runs {timeout} s after its window was closed") from e
        self.stop(shell)
        return status

    def run(self, args=(), extra_env=None, drop_env=(), timeout=20):
        """Runs the program to its end (a second start, or a start that must fail). Returns
        (exit status, stderr text, seconds from exec to exit)."""
        t0 = time.monotonic()
        try:
            p = subprocess.run([self.exe, *args], env=self.env(extra_env, drop_env), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=timeout, start_new_session=True)
        except subprocess.TimeoutExpired as e:
            raise E2EFailure(f"{self.exe} {list(args)} did not end within {timeout} s") from e
        elapsed = time.monotonic() - t0
        self._starts += 1
        with open(self.artifacts / f"run-{self._starts}.log", "ab") as f:
            f.write(p.stderr)
        return p.returncode, p.stderr.decode("utf-8", "replace"), elapsed

    # -- what was opened ---------------------------------------------------------------------

    def opened(self):
        """Every URL handed to the system opener so far, in order."""
        return [l for l in self.opened_file.read_text(encoding="utf-8").splitlines() if l]

    def reports(self, what=None):
        """The page reports so far as (what, data) pairs."""
        out = []
        for url in self.opened():
            if not url.startswith(REPORT_PREFIX):
                continue
            kind, _, query = url[len(REPORT_PREFIX):].partition("?")
            data = json.loads(urllib.parse.unquote(query)) if query else None
            if what is None or kind == what:
                out.append((kind, data))
        return out

    def wait_report(self, what, timeout=20, count=1, shell=None):
        """Waits until at least `count` reports of kind `what` arrived; returns the data of the
        count-th. When `shell` is given, its death ends the wait early."""
        def ready():
            got = self.reports(what)
            if len(got) >= count:
                return got[count - 1][1]
            if shell is not None:
                expect(shell.alive(), f"shell ended (status {shell.proc.poll()}) while waiting for "
                                      f"report {what!r}; stderr: {shell.stderr_lines()[-20:]}")
            return None

        return wait_until(ready, timeout, f"page report {what!r} #{count}")

    # -- the display -------------------------------------------------------------------------

    def x(self, *args, check=True, timeout=10):
        p = subprocess.run(list(args), env=self.env(), capture_output=True, text=True, timeout=timeout)
        if check and p.returncode != 0:
            raise E2EFailure(f"{' '.join(args)} failed: {p.stderr.strip()}")
        return p.stdout

    def window_id(self, title="Kolvastrend", visible=True, timeout=15):
        """The X window of the shell's main window, found by its title."""
        def find():
            args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", f"^{title}$"]
            out = self.x(*args, check=False)
            ids = out.split()
            return ids[0] if ids else None

        return wait_until(find, timeout, f"a {'visible ' if visible else ''}window titled {title!r}")

    def visible_windows(self, title="Kolvastrend"):
        out = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False)
        return out.split()

    def geometry(self, wid):
        """(x, y, width, height) of a window's inside, position in root coordinates. (xwininfo,
        since xdotool adds a reparenting window manager's frame offset twice.)"""
        out = self.x("xwininfo", "-id", wid)
        v = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", out, re.M))
        return (int(v["Absolute upper-left X"]), int(v["Absolute upper-left Y"]), int(v["Width"]),
                int(v["Height"]))

    def map_state(self, wid):
        """"IsViewable", "IsUnMapped" or "IsUnviewable"."""
        return re.search(r"Map State:\s+(\S+)", self.x("xwininfo", "-id", wid)).group(1)

    def key(self, wid, *keys):
        self.x("xdotool", "windowactivate", "--sync", wid, check=False)
        self.x("xdotool", "windowfocus", "--sync", wid, check=False)
        self.x("xdotool", "key", "--clearmodifiers", "--window", wid, *keys)

    def screenshot(self, name):
        path = self.artifacts / name
        self.x("import", "-window", "root", str(path), timeout=30)
        return path

    # -- the end -----------------------------------------------------------------------------

    def close(self):
        for shell in list(self.shells):
            shell.kill()
        for p in reversed(self._servers):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=5)
        for name in ("opened.txt",):
            src = self.root / name
            if src.exists():
                shutil.copy(src, self.artifacts / name)
        if not os.environ.get("KV_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def pixel(image, x, y):
    """(r, g, b) of one pixel of an image file, read with ImageMagick."""
    out = subprocess.run(["convert", str(image), "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    return tuple(int(v) for v in m.groups())


def pixels(image, x, y, w, h):
    """The (r, g, b) pixels of a rectangle of an image file, row by row."""
    raw = subprocess.run(["convert", str(image), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


def close_to(rgb, want, tol=6):
    return all(abs(a - b) <= tol for a, b in zip(rgb, want))
