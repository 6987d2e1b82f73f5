"""Timing, memory and CPU of the real program against a local nginx ingest.

Run through bench/run, which builds the program and starts a private display
with a tray. Prints one table; every figure is the median of several runs.
Tools: /proc (RSS, CPU ticks, context switches), the ingest's statistics
page, xdotool, and FFmpeg's x11grab to watch the window's pixels. Start-up,
idle and quit are set against a bare Qt window with the same texts
(bench/bare_window.cpp, $WRENFIELD_BARE_WINDOW).
"""

import argparse
import ctypes
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness as h  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
BARE = os.environ.get("WRENFIELD_BARE_WINDOW", "")
PARTS = ("stream", "restart", "usage", "startup", "windows")
WIN_APP = os.environ.get("WRENFIELD_WIN_APP", "")


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def poll(predicate, timeout, interval=0.01):
    """Like wait_for, with a fine interval; returns the monotonic time it held."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return time.monotonic()
        time.sleep(interval)
    raise AssertionError("timed out")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def cpu_seconds(pid):
    """Time every live thread of pid has spent on a processor, to the
    nanosecond (schedstat): unlike wall-clock time, it hardly moves with what
    else the machine runs."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def usage(pids, seconds):
    """Per pid: (RSS in MiB at the end, CPU in % of one core over `seconds`)."""
    before = {p: cpu_ticks(p) for p in pids}
    time.sleep(seconds)
    return {p: (rss_kib(p) / 1024, 100.0 * (cpu_ticks(p) - before[p]) / TICK / seconds) for p in pids}


def context_switches(pid):
    """Voluntary + involuntary context switches of every live thread of pid.
    Each one is a wake-up (or a preemption) of some thread; a thread that ends
    takes its count with it, which an idle program should not see."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def click_now():
    """A left click where the pointer is, sent straight through XTEST; the
    monotonic time it left for the X server. (Timing `xdotool click` would
    count xdotool's own start, tens of milliseconds, or its clean-up.)"""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        raise AssertionError("cannot open the display")
    try:
        xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
        xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
        t = time.monotonic()
        x11.XFlush(dpy)
        return t
    finally:
        x11.XCloseDisplay(dpy)


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Idle:
    """One program (the real one or the bare window) started with a private
    settings and runtime folder and no ingest; it never streams."""

    def __init__(self, program):
        self.app = h.App("127.0.0.1:9")  # an address nothing listens on; nothing is sent
        self.program = program

    def launch(self):
        """Spawns it; seconds until its main window is visible."""
        t0 = time.monotonic()
        self.app.proc = subprocess.Popen([self.program], cwd=self.app.workdir, env=self.app.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.app.wid = h.wait_for(self.app.main_window, 30, interval=0.005, what="the main window")
        took = time.monotonic() - t0
        self.cpu_to_window = cpu_seconds(self.pid)
        return took

    @property
    def pid(self):
        return self.app.proc.pid

    def tray_quit(self):
        """Opens the tray menu and clicks "終了"; seconds from the click to
        the end of the process."""
        shown = set(self.app.visible_windows())
        icon = next((w for w in shown if w != self.app.wid and h.window_geometry(w)["WIDTH"] < 100), None)
        if icon is None:
            raise AssertionError("no tray icon")
        h.xdotool("mousemove", "--window", icon, 4, 4, "click", "3")
        menu = h.wait_for(lambda: next((w for w in self.app.visible_windows() if w not in shown), None), 5,
                          interval=0.01, what="the tray menu")
        time.sleep(0.3)  # let the menu settle under the pointer
        g = h.window_geometry(menu)
        # The last entry is "終了": near the menu's bottom edge.
        h.xdotool("mousemove", g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] - 10)
        time.sleep(0.2)
        return self._ended(click_now())

    def terminate(self):
        """SIGTERM; seconds to the end of the process."""
        t0 = time.monotonic()
        self.app.proc.send_signal(signal.SIGTERM)
        return self._ended(t0)

    def _ended(self, t0):
        code = self.app.proc.wait(timeout=15)
        took = time.monotonic() - t0
        if code != 0:
            raise AssertionError(f"exit code {code}")
        return took

    def close(self):
        self.app.close()


class Session:
    """One program instance with its own ingest and settings."""

    def __init__(self, key, extra_env=None):
        self.key = key
        self.ingest = h.Ingest()
        self.app = h.App(self.ingest.host, extra_env)
        try:
            self.ingest.start()
        except Exception:
            self.close()
            raise

    def launch(self):
        t0 = time.monotonic()
        self.app.proc = subprocess.Popen([h.APP], cwd=self.app.workdir, env=self.app.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.app.wid = h.wait_for(self.app.main_window, 30, interval=0.01, what="the main window")
        shown = time.monotonic() - t0
        self.app.type_key(self.key)
        return shown

    def press_start(self):
        """Clicks start; the monotonic time the click left for the X server
        (sent through XTEST: timing a spawned `xdotool click` would count
        xdotool's own start, which plain ffmpeg's figure does not have)."""
        shot = h.screenshot(self.app.wid)
        x0, y0, x1, y1 = shot.bounding_box(h.COLOR_START)
        h.xdotool("mousemove", "--window", self.app.wid, (x0 + x1) // 2, (y0 + y1) // 2)
        return click_now()

    def close(self):
        self.app.close()
        self.ingest.close()


class DotWatcher:
    """Grabs the window's screen area 25 times a second and notes when the
    status dot first shows the streaming colour (nothing else has it)."""

    def __init__(self, rect):
        self.x, self.y, self.w, self.h = rect
        self.seen = None
        self.proc = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-f", "x11grab", "-framerate", "25", "-video_size", f"{self.w}x{self.h}",
             "-i", f"{os.environ['DISPLAY']}+{self.x},{self.y}", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        size = self.w * self.h * 3
        target = bytes(h.COLOR_STREAMING)
        while True:
            frame = self.proc.stdout.read(size)
            if len(frame) < size:
                return
            if self.seen is None and self._has(frame, target):
                self.seen = time.monotonic()

    @staticmethod
    def _has(frame, target):
        i = frame.find(target)
        while i >= 0:
            if i % 3 == 0:
                return True
            i = frame.find(target, i + 1)
        return False

    def close(self):
        self.proc.kill()
        self.proc.wait()


def plain_publish(line):
    """The program's own FFmpeg line run as plain ffmpeg: spawn → the ingest
    accepts the publish."""
    ingest = h.Ingest()
    try:
        ingest.start()
        key = f"bench-plain-{time.monotonic_ns()}"
        args = line[:-1] + [ingest.url(key)]
        t0 = time.monotonic()
        proc = subprocess.Popen(["ffmpeg", *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            return poll(lambda: ingest.publishing(key), 30) - t0
        finally:
            proc.terminate()
            proc.wait()
    finally:
        ingest.close()


def bench_start(runs):
    """Press → ingest accepts the publish, and the same line run as plain
    ffmpeg, interleaved run by run so both see the same machine; cold start to
    window shown. Then, in runs of their own, press → StateStreaming shown:
    watching the dot (an x11grab at 25 fps) and bringing the window back from
    the tray load the machine while the publish is under way, which plain
    ffmpeg's runs would not share."""
    shown, program, streaming, plain = [], [], [], []
    line = None
    for i in range(runs):
        s = Session(f"bench-start-{i}")
        try:
            shown.append(s.launch())
            time.sleep(1.0)  # let the window settle before the press
            t0 = s.press_start()
            program.append(poll(lambda: s.ingest.publishing(s.key), 30) - t0)
            if line is None:
                pids = h.ffmpeg_publishing_to(s.ingest.host)
                line = h.process_cmdline(pids[0])[1:]
        finally:
            s.close()
        plain.append(plain_publish(line))

    for i in range(runs):
        s = Session(f"bench-shown-{i}")
        try:
            s.launch()
            time.sleep(1.0)
            g = h.window_geometry(s.app.wid)
            watcher = DotWatcher((g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]))
            time.sleep(0.3)
            t0 = s.press_start()
            # The window hides on start; the tray brings it back to watch the dot.
            icon = h.wait_for(s.app.tray_icon, 10, interval=0.01, what="tray icon")
            h.xdotool("mousemove", "--window", icon, 4, 4, "click", "1")
            try:
                poll(lambda: watcher.seen is not None, 15)
                streaming.append(watcher.seen - t0)
            finally:
                watcher.close()
        finally:
            s.close()
    return shown, program, streaming, plain


def bench_restart(restarts, interval_ms):
    """Last data of the old publish → first data of the new one, as the
    ingest's statistics show them (polled every 10 ms)."""
    s = Session("bench-restart", {"WRENFIELD_RESTART_INTERVAL_MS": str(interval_ms)})
    try:
        s.launch()
        time.sleep(0.5)
        s.press_start()
        poll(lambda: s.ingest.publishing(s.key), 30)
        # Per publisher (the ingest's client id): when its data was first
        # and last seen growing. One publisher at a time holds the stream.
        first, last, order, last_bytes = {}, {}, [], {}
        deadline = time.monotonic() + restarts * (interval_ms / 1000 + 6) + 10
        while len(order) <= restarts and time.monotonic() < deadline:
            st = s.ingest.publishing(s.key)
            pub = None
            if st is not None:
                pub = next((c.findtext("id") for c in st.iter("client") if c.find("publishing") is not None), None)
            now = time.monotonic()
            if pub is not None:
                nbytes = int(st.findtext("bytes_in") or 0)
                if nbytes > 0 and pub not in first:
                    first[pub] = now
                    order.append(pub)
                if nbytes != last_bytes.get(pub):
                    last_bytes[pub] = nbytes
                    last[pub] = now
            time.sleep(0.01)
        gaps = [first[b] - last[a] for a, b in zip(order, order[1:])]
    finally:
        s.close()
    return gaps


def bench_usage(seconds):
    s = Session("bench-usage")
    try:
        s.launch()
        time.sleep(2)
        idle = usage([s.app.proc.pid], seconds)[s.app.proc.pid]
        s.press_start()
        poll(lambda: s.ingest.publishing(s.key), 30)
        time.sleep(3)
        ff = s.app.children_ffmpeg()[0]
        u = usage([s.app.proc.pid, ff], seconds)
        return idle, u[s.app.proc.pid], u[ff]
    finally:
        s.close()


def bench_startup(runs, idle_seconds):
    """Cold start to a visible window, program against the bare window, runs
    interleaved so both see the same machine; idle wake-ups and memory of
    each; quit latency of the program from the tray and from SIGTERM."""
    shown = {"program": [], "bare": []}
    cpu = {"program": [], "bare": []}
    programs = {"program": h.APP, "bare": BARE}
    for _ in range(runs):
        for name, program in programs.items():
            s = Idle(program)
            try:
                shown[name].append(s.launch())
                cpu[name].append(s.cpu_to_window)
            finally:
                s.close()

    idle = {}
    for name, program in programs.items():
        s = Idle(program)
        try:
            s.launch()
            time.sleep(2)  # past the start-up's own work
            c0, t0 = context_switches(s.pid), time.monotonic()
            time.sleep(idle_seconds)
            c1, t1 = context_switches(s.pid), time.monotonic()
            idle[name] = ((c1 - c0) / (t1 - t0), rss_kib(s.pid) / 1024, thread_count(s.pid))
        finally:
            s.close()

    quits = {"tray": [], "sigterm": []}
    for _ in range(runs):
        for how in quits:
            s = Idle(h.APP)
            try:
                s.launch()
                time.sleep(1.0)
                quits[how].append(s.tray_quit() if how == "tray" else s.terminate())
            finally:
                s.close()
    return shown, cpu, idle, quits


def bench_windows(runs):
    """Under Wine: press → the ingest has the stream's video, for the Windows
    program with a real ffmpeg.exe beside it, and for that ffmpeg.exe started
    alone with the line the program ran; the two interleaved. Once with the
    FFmpeg 7.1 the package carries, once with the old 4.1 when one is given
    (WRENFIELD_WIN_OLD_FFMPEG). Then the installer's size and its silent
    install's time, when one is given (WRENFIELD_WIN_INSTALLER). Wine's own
    times say nothing of Windows: only the ratio is the figure."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests",
                                    "e2e_win"))
    import run_e2e as w  # noqa: E402

    import tempfile
    subprocess.run(["wine64", "wineboot", "-i"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    work = tempfile.mkdtemp(prefix="wrenfield-bench-win-")
    builds = [("7.1", os.environ["WRENFIELD_WIN_FFMPEG"])]
    if os.environ.get("WRENFIELD_WIN_OLD_FFMPEG"):
        builds.append(("4.1", os.environ["WRENFIELD_WIN_OLD_FFMPEG"]))
    results = {}
    installs, installer = [], os.environ.get("WRENFIELD_WIN_INSTALLER", "")
    ingest = w.Ingest(os.path.join(work, "ingest"))
    ingest.start()
    try:
        for version, path in builds:
            args = argparse.Namespace(exe=WIN_APP, drive=os.environ["WRENFIELD_WIN_DRIVE"], ffmpeg=path,
                                      old_ffmpeg=None, installer="")
            results[version] = press_to_publish(w, w.Run(args, os.path.join(work, version)), ingest, runs,
                                                version)
        if installer:
            run = w.Run(argparse.Namespace(exe=WIN_APP, drive=os.environ["WRENFIELD_WIN_DRIVE"],
                                           ffmpeg=builds[0][1], old_ffmpeg=None, installer=installer),
                        os.path.join(work, "installer"))
            installs = install_times(w, run, installer, min(runs, 3))
    finally:
        ingest.stop()
        subprocess.run(["wineserver", "-k"], timeout=60)
    size = os.path.getsize(installer) if installer else None
    return results, size, installs


def press_to_publish(w, run, ingest, runs, tag):
    """FFmpeg publishes as it opens its output, before its capture has
    started: a ddagrab line that fails a moment later is listed as publishing
    too. So the end is the stream's video header at the ingest: the capture
    works and the encoder has started."""
    video = lambda key: ingest.streams().get(key, {}).get("codec")
    program, again, plain, line = [], [], [], None
    ffmpeg = os.path.join(run.bin, "ffmpeg.exe")

    def press(key):
        hand = subprocess.Popen(["wine64", os.path.join(run.bin, "e2e_drive.exe"), "click-on-line",
                                 str(w.ID_START)], env=run.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert hand.stdout.readline().strip() == b"ready"
        t0 = time.monotonic()
        hand.stdin.write(b"go\n")
        hand.stdin.flush()
        took = poll(lambda: video(key), 60) - t0
        hand.stdin.close()
        hand.wait(20)
        return took

    for i in range(runs):
        key = f"bench-win-{tag}-{i}"
        app = w.App(run, ingest.host, key)
        try:
            time.sleep(1.0)
            program.append(press(key))
            if line is None:
                running = run.ffmpeg_lines()[0].split()
                line = running[1:-1]
            # Stopped and pressed again in the same program: the stream
            # manager begins from the line that worked.
            time.sleep(1.0)
            run.drive("click", w.ID_STOP)
            poll(lambda: key not in ingest.streams() and not run.ffmpeg_lines(), 20)
            time.sleep(1.0)
            again.append(press(key))
        finally:
            app.quit()
        key = f"bench-win-{tag}-plain-{i}"
        t0 = time.monotonic()
        proc = subprocess.Popen(["wine64", ffmpeg, *line, f"rtmp://{ingest.host}/live/{key}"], env=run.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            plain.append(poll(lambda: video(key), 60) - t0)
        finally:
            proc.terminate()
            proc.wait(20)
            poll(lambda: not run.ffmpeg_lines(), 20)
    return program, again, plain, line


def install_times(w, run, installer, n):
    """The silent install (/S) from its start to its exit, n times, each
    followed by the silent uninstall (not timed)."""
    times = []
    home = run.env_var("LOCALAPPDATA") + "\\Programs\\Wrenfield Share"
    folder = run.unix(home)
    for _ in range(n):
        t0 = time.monotonic()
        rc, _, err = run.wine_out([installer, "/S"], timeout=120)
        times.append(time.monotonic() - t0)
        assert rc == 0 and os.path.isfile(os.path.join(folder, "ffmpeg.exe")), f"install failed: {rc} {err[-300:]}"
        rc, _, err = run.wine_out([os.path.join(folder, "Uninstall.exe"), "/S"], timeout=120)
        assert rc == 0, f"uninstall failed: {rc} {err[-300:]}"
        poll(lambda: not os.path.exists(folder), 60, 0.2)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--restarts", type=int, default=4)
    ap.add_argument("--restart-interval-ms", type=int, default=6000)
    ap.add_argument("--usage-seconds", type=float, default=10)
    ap.add_argument("--startup-runs", type=int, default=7)
    ap.add_argument("--idle-seconds", type=float, default=10)
    ap.add_argument("--only", default=",".join(PARTS),
                    help=f"comma-separated parts to run, of {', '.join(PARTS)} (default: all)")
    a = ap.parse_args()
    parts = set(a.only.split(","))
    if not parts <= set(PARTS):
        ap.error(f"unknown part in --only: {', '.join(sorted(parts - set(PARTS)))}")
    if "windows" in parts and not WIN_APP:
        ap.error("the windows part needs WRENFIELD_WIN_APP (bench/run sets it)")
    if "startup" in parts and not BARE:
        ap.error("the startup part needs WRENFIELD_BARE_WINDOW (bench/run sets it)")

    width, height = h.screen_size()
    print(f"screen {width}x{height}, {os.cpu_count()} cores, {a.runs} runs per figure "
          f"({a.startup_runs} for start-up and quit)", flush=True)

    ms = lambda xs: f"{median(xs) * 1000:8.0f} ms  (min {min(xs) * 1000:.0f}, max {max(xs) * 1000:.0f}, n={len(xs)})"
    rows = []
    if "stream" in parts:
        shown, program, streaming, plain = bench_start(a.runs)
        rows += [
            ("cold start → window shown", ms(shown)),
            ("start press → ingest accepts publish (program)", ms(program)),
            ("plain ffmpeg launch → ingest accepts publish", ms(plain)),
            ("program overhead (median of paired differences)",
             f"{median([p - q for p, q in zip(program, plain)]) * 1000:8.0f} ms"),
            ("start press → \"配信中\" shown (StateStreaming)", ms(streaming)),
        ]
    if "restart" in parts:
        gaps = bench_restart(a.restarts, a.restart_interval_ms)
        rows.append(("restart gap seen by the ingest", ms(gaps) if gaps else "no restart seen"))
    if "usage" in parts:
        idle, busy, ff = bench_usage(a.usage_seconds)
        rows += [
            ("program idle: RSS / CPU", f"{idle[0]:8.1f} MiB  {idle[1]:5.1f} % of a core"),
            ("program streaming: RSS / CPU", f"{busy[0]:8.1f} MiB  {busy[1]:5.1f} % of a core"),
            ("its FFmpeg streaming: RSS / CPU", f"{ff[0]:8.1f} MiB  {ff[1]:5.1f} % of a core"),
        ]
    if "startup" in parts:
        shown, cpu, idle, quits = bench_startup(a.startup_runs, a.idle_seconds)
        wake = lambda i: f"{i[0]:8.1f} /s    ({i[2]} threads)"
        rows += [
            ("cold start → window shown: program", ms(shown["program"])),
            ("cold start → window shown: bare Qt window", ms(shown["bare"])),
            ("start-up over the bare window (median difference)",
             f"{(median(shown['program']) - median(shown['bare'])) * 1000:8.0f} ms"),
            ("processor time to the window: program", ms(cpu["program"])),
            ("processor time to the window: bare Qt window", ms(cpu["bare"])),
            ("processor time over the bare window (median difference)",
             f"{(median(cpu['program']) - median(cpu['bare'])) * 1000:8.0f} ms"),
            (f"idle wake-ups over {a.idle_seconds:g} s: program", wake(idle["program"])),
            (f"idle wake-ups over {a.idle_seconds:g} s: bare Qt window", wake(idle["bare"])),
            ("idle RSS: program", f"{idle['program'][1]:8.1f} MiB"),
            ("idle RSS: bare Qt window", f"{idle['bare'][1]:8.1f} MiB"),
            ("quit, no stream: tray \"終了\" click → process end", ms(quits["tray"])),
            ("quit, no stream: SIGTERM → process end", ms(quits["sigterm"])),
        ]
    if "windows" in parts:
        results, size, installs = bench_windows(a.runs)
        for version, (program, again, plain, line) in results.items():
            rows += [
                (f"Wine, FFmpeg {version}: start press → video at the ingest (program)", ms(program)),
                (f"Wine, FFmpeg {version}: stop, press again, same program → video", ms(again)),
                (f"Wine, FFmpeg {version}: ffmpeg.exe alone, same line → video at the ingest", ms(plain)),
                (f"Wine, FFmpeg {version}: program / ffmpeg.exe alone (ratio of medians)",
                 f"{median(program) / median(plain):8.2f}"),
                (f"Wine, FFmpeg {version}: press again / ffmpeg.exe alone (ratio of medians)",
                 f"{median(again) / median(plain):8.2f}"),
                (f"Wine, FFmpeg {version}: program − ffmpeg.exe alone (median difference)",
                 f"{(median(program) - median(plain)) * 1000:8.0f} ms"),
                (f"Wine, FFmpeg {version}: the line", " ".join(line[:4]) + " …"),
            ]
        if size is not None:
            rows += [
                ("installer size", f"{size / 1e6:8.2f} MB  ({size} bytes)"),
                ("Wine: silent install (/S), start → exit", ms(installs)),
            ]
    wid = max(len(r[0]) for r in rows)
    print()
    print(f"{'measure':<{wid}}  median")
    print("-" * (wid + 40))
    for name, value in rows:
        print(f"{name:<{wid}}  {value}")


if __name__ == "__main__":
    main()
