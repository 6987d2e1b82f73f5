"""Drives the real program under X11 against a local RTMP ingest.

Everything here talks to real processes: the program binary, the real FFmpeg,
nginx (through scripts/ingest), ffprobe, xdotool, xclip and xrandr. Tests run
inside scripts/with-display --tray, so DISPLAY points at a private Xvfb with a
tray and no window manager.

The window is driven by keyboard (focus, Tab order, space) and by the colours
of its own pixels (the accent-blue start button, the red stop button, the
status dot), never by hard-coded coordinates.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP = os.environ.get("WRENFIELD_APP", os.path.join(ROOT, "build", "src", "app", "qt", "wrenfield-share"))
TEST_WINDOW = os.environ.get("WRENFIELD_TEST_WINDOW", "")
TITLE = "Wrenfield Share"

# Status dot colours and button colours of the window (RGB).
COLOR_STREAMING = (0, 200, 80)
COLOR_CONNECTING = (255, 200, 0)
COLOR_STOPPED = (128, 128, 128)
COLOR_START = (0x1F, 0x6F, 0xD1)
COLOR_STOP = (0xD9, 0x36, 0x36)


def wait_for(predicate, timeout, interval=0.2, what="condition"):
    """Polls predicate until it returns a truthy value; raises on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_port_pair():
    """Two consecutive free TCP ports on loopback (RTMP and its statistics page)."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port >= 65535:
            continue
        with socket.socket() as s2:
            try:
                s2.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port pair")


def free_port():
    """A loopback TCP port with nothing listening on it (an ingest that is down)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def process_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            raw = f.read()
    except OSError:
        return None
    return [a.decode("utf-8", "replace") for a in raw.split(b"\0")[:-1]]


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def process_parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def descendants(pid):
    """Every process below `pid` in the process tree, as it stands now."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            children.setdefault(process_parent(int(entry)), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def ffmpeg_publishing_to(host):
    """Live ffmpeg processes whose output address is on `host` (zombies excluded).

    Scoped by the ingest's private port, so FFmpegs of other programs on the
    machine never count."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        args = process_cmdline(int(entry))
        if not args or os.path.basename(args[0]) != "ffmpeg":
            continue
        if any(f"rtmp://{host}/" in a for a in args) and process_state(int(entry)) not in (None, "Z"):
            pids.append(int(entry))
    return pids


class Ingest:
    """nginx with the RTMP module on a private port."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wrenfield-ingest-")
        self.port = free_port_pair()
        self.host = f"127.0.0.1:{self.port}"

    def _env(self):
        return dict(os.environ, WRENFIELD_INGEST_PORT=str(self.port))

    def start(self):
        run(["bash", os.path.join(ROOT, "scripts", "ingest"), "start", self.dir], env=self._env())
        return self

    def stop(self):
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "ingest"), "stop", self.dir], env=self._env(),
                       capture_output=True)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stat(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port + 1}/stat", timeout=5) as r:
            return ET.fromstring(r.read())

    def publishing(self, key):
        """The stream element of `key` while something publishes it, else None."""
        try:
            root = self.stat()
        except OSError:
            return None
        for stream in root.iter("stream"):
            if stream.findtext("name") == key and stream.find("publishing") is not None:
                return stream
        return None

    def publisher_id(self, key):
        """The ingest's id of the client now publishing `key`, or None."""
        s = self.publishing(key)
        if s is None:
            return None
        for client in s.iter("client"):
            if client.find("publishing") is not None:
                return client.findtext("id")
        return None

    def publish_time_ms(self, key):
        """How long the current publish of `key` has lasted, in ms, or None."""
        s = self.publishing(key)
        return int(s.findtext("time")) if s is not None else None

    def url(self, key):
        return f"rtmp://{self.host}/live/{key}"

    def probe(self, key, timeout=30):
        """Codec and size of the live stream, read by ffprobe.

        No frame rate: the one in the stream's metadata is FFmpeg's guess from
        the first frames' timestamps, which x11grab takes from the wall clock,
        so a loaded machine declares 20 for a 10 fps capture. The rate the
        program asks for is checked on FFmpeg's command line instead."""
        out = run(["timeout", str(timeout), "ffprobe", "-v", "error", "-select_streams", "v:0",
                   "-show_entries", "stream=codec_name,width,height",
                   "-of", "default=noprint_wrappers=1", self.url(key)])
        return dict(line.split("=", 1) for line in out.strip().splitlines())


class SilentListener:
    """An ingest that hangs: accepts TCP connections on loopback, reads nothing, never answers.

    Connections stay open until close(), so FFmpeg waits in its handshake
    instead of failing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.host = f"127.0.0.1:{self.port}"
        self._lock = threading.Lock()
        self._conns = []
        self.accept_times = []  # monotonic, as StatusLog stamps its lines
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
                self.accept_times.append(time.monotonic())

    def accepted(self):
        """How many connections came so far."""
        with self._lock:
            return len(self._conns)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
        with self._lock:
            for c in self._conns:
                c.close()


class StatusLog:
    """What the program wrote to WRENFIELD_STATUS_LOG ("status\t<text>" and
    "notify\t<text>" lines), each line stamped with the monotonic time this
    reader first saw it. Poll often when the timing matters."""

    def __init__(self, path):
        self.path = path
        self._offset = 0
        self._partial = b""
        self.entries = []  # (seen, kind, text)

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return self.entries
        self._offset += len(data)
        now = time.monotonic()
        *complete, self._partial = (self._partial + data).split(b"\n")
        for raw in complete:
            kind, _, text = raw.decode("utf-8").partition("\t")
            self.entries.append((now, kind, text))
        return self.entries

    def statuses(self):
        """(seen, text) of every status shown so far, in order."""
        return [(t, text) for t, kind, text in self.poll() if kind == "status"]

    def notifications(self):
        return [text for _, kind, text in self.poll() if kind == "notify"]

    def last_status(self):
        shown = self.statuses()
        return shown[-1][1] if shown else None

    def raw(self):
        """The whole file as written, for checks of what must never appear."""
        try:
            with open(self.path, "rb") as f:
                return f.read().decode("utf-8")
        except FileNotFoundError:
            return ""

    def excerpt(self, last=40):
        return "\n".join(f"{t:10.1f} {kind}\t{text}" for t, kind, text in self.poll()[-last:])


class App:
    """The program, started with a private settings folder and working directory."""

    def __init__(self, host, extra_env=None):
        self.home = tempfile.mkdtemp(prefix="wrenfield-app-")
        self.config_home = os.path.join(self.home, "config")
        self.workdir = os.path.join(self.home, "work")
        os.makedirs(self.workdir)
        # A runtime folder of its own: one copy runs per folder, and tests run side by side.
        self.runtime = os.path.join(self.home, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.status = StatusLog(os.path.join(self.home, "status.log"))
        self.env = dict(os.environ, WRENFIELD_HOST=host, XDG_CONFIG_HOME=self.config_home,
                        XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="xcb", LANG="C.UTF-8",
                        WRENFIELD_STATUS_LOG=self.status.path)
        self.env.pop("WRENFIELD_RESTART_INTERVAL_MS", None)
        if extra_env:
            self.env.update(extra_env)
        self.proc = None
        self.wid = None

    def start(self):
        self.proc = subprocess.Popen([APP], cwd=self.workdir, env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wid = wait_for(self.main_window, 30, what="the main window")
        return self

    def visible_windows(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                             capture_output=True, text=True).stdout.split()
        return out

    def main_window(self):
        """The program's visible top-level window (not its tray icon), or None."""
        for wid in self.visible_windows():
            try:
                g = window_geometry(wid)
            except subprocess.CalledProcessError:
                continue
            if g["WIDTH"] >= 300 and g["HEIGHT"] >= 300:
                return wid
        return None

    def tray_icon(self):
        """While the window is hidden, the program's one visible window is its tray icon."""
        wins = self.visible_windows()
        return wins[0] if len(wins) == 1 else None

    def focus(self):
        xdotool("mousemove", "--window", self.wid, 2, 2)
        xdotool("windowfocus", "--sync", self.wid)

    def keys(self, *keys):
        xdotool("key", "--delay", "60", *keys)

    def type_key(self, text):
        """Types into the stream-key entry, which has the focus when the window opens."""
        self.focus()
        xdotool("type", "--delay", "30", text)

    def click_color(self, rgb):
        """Clicks the middle of the window's area painted exactly `rgb` (a button)."""
        shot = screenshot(self.wid)
        box = shot.bounding_box(rgb)
        if box is None:
            raise AssertionError(f"no area of colour {rgb} in the window")
        x0, y0, x1, y1 = box
        xdotool("mousemove", "--window", self.wid, (x0 + x1) // 2, (y0 + y1) // 2, "click", "1")

    def config_bytes(self):
        path = os.path.join(self.config_home, "WrenfieldShare", "config.json")
        with open(path, "rb") as f:
            return f.read()

    def children_ffmpeg(self):
        """Live ffmpeg processes the program started (a supervisor process stands between them)."""
        return sorted(pid for pid in descendants(self.proc.pid)
                      if os.path.basename((process_cmdline(pid) or [""])[0]) == "ffmpeg"
                      and process_state(pid) not in (None, "Z"))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class Shot:
    """An RGB image of a window, grabbed from the screen."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def bounding_box(self, rgb, min_pixels=20):
        """(x0, y0, x1, y1) around the pixels exactly `rgb`, or None if there are few."""
        target = bytes(rgb)
        xs, ys = [], []
        for y in range(self.height):
            row = self.data[y * self.width * 3:(y + 1) * self.width * 3]
            start = 0
            while True:
                i = row.find(target, start)
                if i < 0:
                    break
                if i % 3 == 0:
                    xs.append(i // 3)
                    ys.append(y)
                start = i + 1
        if len(xs) < min_pixels:
            return None
        return min(xs), min(ys), max(xs), max(ys)

    def has(self, rgb, min_pixels=20):
        return self.bounding_box(rgb, min_pixels) is not None

    def has_patch(self, rgb, side=5):
        """Whether a side x side square is painted exactly `rgb`: a filled
        shape such as the status dot. Anti-aliased text, whose edges take every
        shade of grey, has no such square."""
        run = bytes(rgb) * side
        stride = self.width * 3
        rows = []
        for y in range(self.height):
            row = self.data[y * stride:(y + 1) * stride]
            starts, i = set(), row.find(run)
            while i >= 0:
                if i % 3 == 0:
                    starts.add(i // 3)
                i = row.find(run, i + 1)
            rows.append(starts)
            if len(rows) >= side and set.intersection(*rows[-side:]):
                return True
        return False


def screenshot(wid):
    """The window's pixels as the screen shows them (no compositor: what is drawn)."""
    g = window_geometry(wid)
    w, h = g["WIDTH"], g["HEIGHT"]
    data = subprocess.run(["ffmpeg", "-v", "error", "-f", "x11grab", "-video_size", f"{w}x{h}", "-i",
                           f"{os.environ['DISPLAY']}+{g['X']},{g['Y']}", "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    if len(data) != w * h * 3:
        raise AssertionError(f"screenshot of {len(data)} bytes for {w}x{h}")
    return Shot(w, h, data)


def clipboard():
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                          text=True).stdout


def xdotool(*args):
    return run(["xdotool", *map(str, args)])


def window_geometry(wid):
    out = xdotool("getwindowgeometry", "--shell", wid)
    return {k: int(v) for k, v in re.findall(r"(\w+)=(-?\d+)", out)}


def screen_size():
    out = run(["xdpyinfo"])
    m = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", out)
    return int(m.group(1)), int(m.group(2))


class TestWindow:
    """A window with a given title and size, made by the e2e_test_window program.

    With noise=True it shows fresh random pixels ten times a second."""

    def __init__(self, title, width, height, x=600, y=200, noise=False):
        if not TEST_WINDOW:
            raise RuntimeError("WRENFIELD_TEST_WINDOW is not set")
        args = [TEST_WINDOW, title, str(width), str(height), str(x), str(y)] + (["noise"] if noise else [])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.id = int(self.proc.stdout.readline())

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def in_private_network():
    """Whether this process runs in the network namespace that
    tests/e2e/private-network made, not in the one it came from."""
    outer = os.environ.get("WRENFIELD_OUTER_NETNS")
    try:
        return bool(outer) and os.readlink("/proc/self/ns/net") != outer
    except OSError:
        return False


class PacketDrop:
    """nftables dropping every TCP packet this machine sends to `port`: a dead
    network for the connections to it (nothing arrives, nothing is
    acknowledged). Only inside a private network namespace, so the machine's
    own rules are never touched."""

    TABLE = "wrenfield_e2e"

    def __init__(self, port):
        if not in_private_network():
            raise RuntimeError("PacketDrop needs a private network namespace (tests/e2e/private-network)")
        self.port = port
        self.active = False

    def start(self):
        run(["nft", "add", "table", "inet", self.TABLE])
        run(["nft", "add", "chain", "inet", self.TABLE, "out",
             "{ type filter hook output priority 0; }"])
        run(["nft", "add", "rule", "inet", self.TABLE, "out", "tcp", "dport", str(self.port), "drop"])
        self.active = True
        return self

    def stop(self):
        if self.active:
            run(["nft", "delete", "table", "inet", self.TABLE])
            self.active = False


class Publisher:
    """A plain FFmpeg publishing a small test picture to `url` (another
    publisher holding a key)."""

    def __init__(self, url):
        self.proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "20", "-f", "flv", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class DelayRelay:
    """A TCP relay on loopback in front of `port` that holds every chunk, in
    each direction, for a random 150-300 ms (order kept): an ingest that is
    far away. It notes each connection and when the server's refusal
    ("Already publishing", nginx-rtmp's) was handed on to the client."""

    MARK = b"Already publishing"

    def __init__(self, port, delay=(0.15, 0.3)):
        self.target = port
        self.delay = delay
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.host = f"127.0.0.1:{self.port}"
        self._lock = threading.Lock()
        self.accept_times = []   # monotonic
        self.refusal_times = []  # monotonic, when the refusal reached the client
        self._socks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def accepted(self):
        with self._lock:
            return len(self.accept_times)

    def refusals(self):
        with self._lock:
            return list(self.refusal_times)

    def _serve(self):
        while not self._stop.is_set():
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target), timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            with self._lock:
                self.accept_times.append(time.monotonic())
                self._socks += [client, server]
            self._pipe(client, server, False)
            self._pipe(server, client, True)

    def _pipe(self, src, dst, watch):
        import queue
        import random
        chunks = queue.Queue()

        def reader():
            release = 0.0
            while True:
                try:
                    data = src.recv(65536)
                except OSError:
                    data = b""
                release = max(release, time.monotonic() + random.uniform(*self.delay))
                chunks.put((release, data))
                if not data:
                    return

        def writer():
            tail = b""
            while True:
                release, data = chunks.get()
                pause = release - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                try:
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
                except OSError:
                    return
                if watch and self.MARK in tail + data:
                    with self._lock:
                        self.refusal_times.append(time.monotonic())
                    tail = b""
                else:
                    tail = (tail + data)[-len(self.MARK):]

        threading.Thread(target=reader, daemon=True).start()
        threading.Thread(target=writer, daemon=True).start()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
        with self._lock:
            for s in self._socks:
                try:
                    s.close()
                except OSError:
                    pass
