"""A private headless GNOME session for the end-to-end tests, and a hand in it.

GNOME Shell on its headless backend (one 1280x720 virtual monitor), PipeWire,
WirePlumber, the permission store, GNOME's portal backend and
xdg-desktop-portal, on a session bus of their own (nothing on it starts on
demand) and a system bus of their own (the shell wants one; nothing answers
there). The shell rather than bare mutter: GNOME's screen-share dialog lists
windows through the shell's introspection service.

The hand: org.gnome.Mutter.RemoteDesktop's synthetic pointer and keyboard,
and org.gnome.Shell.Screenshot to see the screen. The shell takes
screenshots only for a few known callers, so the hand owns one of their
names (org.gnome.Screenshot) on the private bus.

Needs the system's Python with GObject introspection (python3-gi).
"""

import os
import shutil
import subprocess
import tempfile
import time

from gi.repository import Gio, GLib

import harness as h

SIZE = (1280, 720)
BTN_LEFT = 0x110  # evdev
KEYSYMS = {"Escape": 0xFF1B, "Super_L": 0xFFEB}

# The overview's backdrop, and the desktop's top bar, at a corner of the screen.
OVERVIEW = (35, 35, 35)
TOP_BAR = (0, 0, 0)
# GNOME's screen-share dialog: its body, and a row once chosen.
DIALOG_BODY = (250, 250, 250)
ROW_CHOSEN = (229, 229, 229)
# The body's margins stand 16 rows or more of that shade one under the other;
# the program's own window draws it in lines only.
DIALOG_BAND = 12


def _connect(address):
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def near(a, b, tolerance=10):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def colour_box(shot, rgb, min_pixels, tolerance=3, step=2):
    """(x0, y0, x1, y1) around the pixels within `tolerance` of `rgb`
    (sampled every `step` pixels), or None if they cover less than
    min_pixels. A colour as drawn may be a step off: a picture converted
    to YUV and back, a window scaled down in the overview."""
    xs, ys = [], []
    for y in range(0, shot.height, step):
        for x in range(0, shot.width, step):
            if near(shot.pixel(x, y), rgb, tolerance):
                xs.append(x)
                ys.append(y)
    if len(xs) * step * step < min_pixels:
        return None
    return min(xs), min(ys), max(xs), max(ys)


def solid_box(shot, rgb, min_run, min_rows):
    """(x0, y0, x1, y1) around the rows that hold a run of at least min_run
    pixels exactly `rgb`, taking only bands of at least min_rows such rows
    one under the other (a dialog's body; text elsewhere of the same shade
    makes no such run, and a wide widget's edge, such as a drop-down list's
    inner line, no such band), or None."""
    run = bytes(rgb) * min_run
    stride = shot.width * 3
    rows = []
    for y in range(shot.height):
        row = shot.data[y * stride:(y + 1) * stride]
        i = row.find(run)
        while i >= 0 and i % 3:
            i = row.find(run, i + 1)
        if i >= 0:
            end = i + len(run)
            while row[end:end + 3] == bytes(rgb):
                end += 3
            rows.append((y, i // 3, end // 3 - 1))
    bands = []
    for r in rows:
        if bands and bands[-1][-1][0] == r[0] - 1:
            bands[-1].append(r)
        else:
            bands.append([r])
    rows = [r for band in bands if len(band) >= min_rows for r in band]
    if not rows:
        return None
    return min(r[1] for r in rows), rows[0][0], max(r[2] for r in rows), rows[-1][0]


class Session:
    """The stack, started once by start() and taken down by close()."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wrenfield-gnome-")
        os.chmod(self.dir, 0o755)
        self.run = os.path.join(self.dir, "run")
        os.makedirs(self.run, mode=0o700)
        os.makedirs(os.path.join(self.dir, "services"))
        self.procs = []
        self.bus_address = f"unix:path={self.dir}/bus"
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir, "XDG_RUNTIME_DIR": self.run,
            "XDG_CONFIG_HOME": f"{self.dir}/config", "XDG_DATA_HOME": f"{self.dir}/data",
            "XDG_STATE_HOME": f"{self.dir}/state", "XDG_CACHE_HOME": f"{self.dir}/cache",
            "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland", "LANG": "C.UTF-8",
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.dir}/system-bus",
            # No accessibility bus here: GTK would ask the session bus for one.
            "GTK_A11Y": "none", "NO_AT_BRIDGE": "1"}
        self.bus = None

    def _spawn(self, name, args, **extra):
        log = open(os.path.join(self.dir, f"{name}.log"), "wb")
        p = subprocess.Popen(args, env=dict(self.env, **extra), stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        log.close()
        self.procs.append((name, p))
        return p

    def _wait(self, what, check, timeout=30):
        deadline = time.monotonic() + timeout
        while not check():
            for name, p in self.procs:
                if p.poll() is not None:
                    raise RuntimeError(f"{name} ended ({p.returncode}) while waiting for {what}:\n" + self.logs())
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not come up in {timeout} s:\n" + self.logs())
            time.sleep(0.05)

    def logs(self, last=15):
        out = []
        for name, _ in self.procs:
            try:
                with open(os.path.join(self.dir, f"{name}.log"), errors="replace") as f:
                    out.append(f"== {name}\n" + "".join(f.readlines()[-last:]))
            except OSError:
                pass
        return "\n".join(out)

    def has_name(self, name):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", GLib.Variant("(s)", (name,)), None, 0, 5000,
                                  None).unpack()[0]

    def start(self):
        for kind, socket in (("session", "bus"), ("system", "system-bus")):
            conf = os.path.join(self.dir, f"{kind}.conf")
            with open(conf, "w") as f:
                f.write(f"""<busconfig><type>{kind}</type><listen>unix:path={self.dir}/{socket}</listen>
<auth>EXTERNAL</auth><servicedir>{self.dir}/services</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow receive_sender="*"/><allow own="*"/></policy></busconfig>""")
            self._spawn(f"{kind}-bus", ["dbus-daemon", f"--config-file={conf}", "--nofork"])
            self._wait(f"the {kind} bus", lambda s=socket: os.path.exists(os.path.join(self.dir, s)))
        self.bus = _connect(self.bus_address)

        self._spawn("gnome-shell", ["gnome-shell", "--headless", "--virtual-monitor", "%dx%d" % SIZE,
                                    "--wayland", "--no-x11", "--wayland-display", "wayland-0"])
        self._wait("GNOME Shell", lambda: self.has_name("org.gnome.Shell.Screenshot")
                   and self.has_name("org.gnome.Mutter.RemoteDesktop"))
        self.env["WAYLAND_DISPLAY"] = os.path.join(self.run, "wayland-0")
        self._spawn("pipewire", ["pipewire"])
        self._wait("PipeWire", lambda: os.path.exists(os.path.join(self.run, "pipewire-0")))
        self._spawn("wireplumber", ["wireplumber"])
        self._wait("WirePlumber", lambda: "WirePlumber" in subprocess.run(
            ["pw-cli", "ls", "Client"], env=self.env, capture_output=True, text=True, timeout=10).stdout)
        self._spawn("permission-store", ["/usr/libexec/xdg-permission-store", "--replace"])
        self._wait("the permission store", lambda: self.has_name("org.freedesktop.impl.portal.PermissionStore"))
        self._spawn("portal-gnome", ["/usr/libexec/xdg-desktop-portal-gnome", "-r"])
        self._wait("GNOME's portal", lambda: self.has_name("org.freedesktop.impl.portal.desktop.gnome"))
        self._spawn("portal", ["/usr/libexec/xdg-desktop-portal", "-r"])
        self._wait("the desktop portal", lambda: self.has_name("org.freedesktop.portal.Desktop"))
        return self

    def client_env(self):
        """What a program in this session gets besides its own environment
        (which must hold no X11 display)."""
        return {"WAYLAND_DISPLAY": self.env["WAYLAND_DISPLAY"], "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
                "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland"}

    def close(self):
        for _, p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        shutil.rmtree(self.dir, ignore_errors=True)


class Hand:
    """Sees the screen and moves the pointer and keys, as a user would."""

    def __init__(self, session):
        self.session = session
        self.bus = _connect(session.bus_address)
        self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   GLib.Variant("(su)", ("org.gnome.Screenshot", 4)))
        rd = "org.gnome.Mutter.RemoteDesktop"
        self.rd = self._call(rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession")[0]
        sid = self._call(rd, self.rd, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (rd + ".Session", "SessionId")))[0]
        sc = "org.gnome.Mutter.ScreenCast"
        cast = self._call(sc, "/org/gnome/Mutter/ScreenCast", sc, "CreateSession",
                          GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", sid)},)))[0]
        # Absolute positions are given within a stream of the monitor.
        self.stream = self._call(sc, cast, sc + ".Session", "RecordMonitor", GLib.Variant("(sa{sv})", ("", {})))[0]
        self._session("Start")
        self.shots = 0

    def _call(self, dest, path, iface, method, args=None):
        return self.bus.call_sync(dest, path, iface, method, args, None, Gio.DBusCallFlags.NONE, 10000,
                                  None).unpack()

    def _session(self, method, args=None):
        return self._call("org.gnome.Mutter.RemoteDesktop", self.rd, "org.gnome.Mutter.RemoteDesktop.Session",
                          method, args)

    def click(self, x, y):
        self._session("NotifyPointerMotionAbsolute", GLib.Variant("(sdd)", (self.stream, x, y)))
        for pressed in (True, False):
            self._session("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))

    def keys(self, *names):
        for name in names:
            for pressed in (True, False):
                self._session("NotifyKeyboardKeysym", GLib.Variant("(ub)", (KEYSYMS[name], pressed)))

    def screenshot(self):
        self.shots += 1
        path = os.path.join(self.session.dir, f"shot-{self.shots}.png")
        ok, written = self._call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                 "org.gnome.Shell.Screenshot", "Screenshot",
                                 GLib.Variant("(bbs)", (False, False, path)))
        if not ok:
            raise AssertionError("the shell took no screenshot")
        data = subprocess.run(["ffmpeg", "-v", "error", "-i", written, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                              capture_output=True, check=True, timeout=30).stdout
        os.unlink(written)
        return h.Shot(SIZE[0], SIZE[1], data)

    def corner(self):
        return self.screenshot().pixel(SIZE[0] - 2, 2)

    def _until(self, start, goal, act, what, timeout=30, patience=10):
        """Acts (a key, a click) while the corner of the screen shows `start`
        (at rest), until it shows `goal`. An input the shell has not taken
        yet is given again only once the screen stayed unchanged for
        `patience` seconds, and never during a change: a toggle such as
        Super must not be pressed twice."""
        deadline = time.monotonic() + timeout
        while True:
            before = self.corner()
            if before == goal:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout}s waiting for {what}")
            if before == start and act():
                quiet_until = time.monotonic() + patience
                while time.monotonic() < quiet_until and self.corner() == before:
                    time.sleep(0.2)
            else:
                time.sleep(0.2)

    def leave_overview(self):
        """The shell opens its overview at the start of a session: waits for
        it, then leaves it for the desktop, as a user would with Escape."""
        h.wait_for(lambda: self.corner() == OVERVIEW, 30, interval=0.2, what="the shell's overview")
        self._until(OVERVIEW, TOP_BAR, lambda: self.keys("Escape") or True, "the desktop out of the overview")

    def bring_up(self, rgb, min_pixels):
        """Brings up a minimised window through the overview, as a user
        would: the overview shows every window; the one showing `rgb` (over
        min_pixels as it is drawn there) is clicked."""
        self._until(TOP_BAR, OVERVIEW, lambda: self.keys("Super_L") or True, "the overview")

        def click_it():
            # Only in the overview at rest: a click while it closes could
            # land in the window itself.
            box = colour_box(self.screenshot(), rgb, min_pixels)
            if box:
                self.click((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
            return box is not None

        self._until(OVERVIEW, TOP_BAR, click_it, "the window chosen in the overview")

    def click_colour(self, rgb, min_pixels, timeout=30):
        """Clicks the middle of the area drawn in `rgb` (a button) once the screen shows it."""
        x0, y0, x1, y1 = h.wait_for(lambda: colour_box(self.screenshot(), rgb, min_pixels), timeout,
                                    interval=0.3, what=f"an area of colour {rgb} on the screen")
        self.click((x0 + x1) // 2, (y0 + y1) // 2)

    def dialog(self):
        """The share dialog's body (x0, y0, x1, y1) while it is shown, else None."""
        return solid_box(self.screenshot(), DIALOG_BODY, 300, DIALOG_BAND)

    def answer_dialog(self, timeout):
        """Waits for GNOME's share dialog, chooses its first entry and shares it."""
        x0, y0, x1, _ = h.wait_for(self.dialog, timeout, interval=0.3, what="GNOME's share dialog")
        # Laid out from the body's top: the prompt, "Remember this selection"
        # (ticked), then the list; Share sits in the header bar above it.
        row, share = ((x0 + x1) // 2, y0 + 128), (x1 - 46, y0 - 24)

        def chosen():
            # A click the dialog has not taken yet is given again.
            if self.screenshot().pixel(*row) == ROW_CHOSEN:
                return True
            self.click(*row)
            return False

        h.wait_for(chosen, 20, interval=0.3, what="the dialog's first entry to be chosen")
        self.click(*share)
        h.wait_for(lambda: self.dialog() is None, 20, interval=0.3, what="the dialog to close")

    def close(self):
        try:
            self._session("Stop")
        except GLib.Error:
            pass
        self.bus.close_sync(None)
