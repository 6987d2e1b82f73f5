#!/usr/bin/env python3
"""The Windows program end to end under Wine, against a real FFmpeg for
Windows and a local nginx-rtmp ingest.

Runs inside a private X server with a tray (scripts/with-display --tray) and
a Wine prefix of its own (WINEPREFIX). The CI-built wrenfield-share.exe and
the real ffmpeg.exe are copied into one temporary folder; e2e_drive.exe clicks
and reads the window. Every case is checked where a viewer would see it: the
ingest's statistics page and ffprobe on the published stream.

  run_e2e.py --exe wrenfield-share.exe --drive e2e_drive.exe --ffmpeg ffmpeg.exe \
             [--old-ffmpeg ffmpeg-4.1.exe] [--installer setup.exe]

Prints one line per case and closes with "N passed, M failed".
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Control ids of the main window (src/app/win32/main_window.h).
ID_KEY, ID_NVENC = 101, 102
ID_MODE = {"desktop": 110, "monitor": 111, "window": 112, "camera": 113}
ID_TARGET, ID_REFRESH = 120, 121
ID_STATUS = 141
ID_START, ID_STOP = 150, 151

LIVE = "配信中"
STOPPED = "停止中"


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


def wait_for(fn, timeout, step=0.25):
    """fn's first true value within timeout seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step)


def free_port():
    # Two free neighbours: the ingest and its statistics page.
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port < 65000:
            with socket.socket() as s2:
                try:
                    s2.bind(("127.0.0.1", port + 1))
                    return port
                except OSError:
                    continue
    raise RuntimeError("no free port")


class Ingest:
    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.env = dict(os.environ, WRENFIELD_INGEST_PORT=str(self.port))

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def start(self):
        subprocess.run([os.path.join(ROOT, "scripts", "ingest"), "start", self.folder], env=self.env,
                       check=True, stdout=subprocess.DEVNULL, timeout=30)

    def stop(self):
        subprocess.run([os.path.join(ROOT, "scripts", "ingest"), "stop", self.folder], env=self.env,
                       stdout=subprocess.DEVNULL, timeout=30)

    def streams(self):
        """{name: {"publishing": bool, "width": int, "height": int, "codec": str}} from /stat."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/stat" % (self.port + 1), timeout=5) as r:
                root = ET.fromstring(r.read())
        except (OSError, ET.ParseError):
            return {}
        out = {}
        for app in root.iter("application"):
            if app.findtext("name") != "live":
                continue
            for stream in app.iter("stream"):
                video = stream.find("meta/video")
                info = {"publishing": stream.find("publishing") is not None,
                        "time": int(stream.findtext("time") or 0)}
                if video is not None:
                    info["width"] = int(video.findtext("width") or 0)
                    info["height"] = int(video.findtext("height") or 0)
                    info["codec"] = video.findtext("codec") or ""
                out[stream.findtext("name")] = info
        return out

    def publishing(self, key, timeout):
        return wait_for(lambda: self.streams().get(key, {}).get("publishing"), timeout)

    def gone(self, key, timeout):
        return wait_for(lambda: key not in self.streams(), timeout)

    def probe(self, key):
        """(codec, width, height) of the published video, as a player sees it."""
        r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "15000000", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,width,height", "-of", "json",
                            "rtmp://%s/live/%s" % (self.host, key)], capture_output=True, text=True, timeout=40)
        streams = json.loads(r.stdout or "{}").get("streams") or [{}]
        s = streams[0]
        return s.get("codec_name"), s.get("width"), s.get("height")


class Run:
    """One Wine prefix, one folder with the program, FFmpeg and the hand."""

    def __init__(self, args, work):
        self.seen = []  # the status texts read so far, for failure reports
        self.work = work
        self.bin = os.path.join(work, "bin")
        os.makedirs(self.bin)
        for src, name in ((args.exe, "wrenfield-share.exe"), (args.ffmpeg, "ffmpeg.exe"),
                          (args.drive, "e2e_drive.exe")):
            shutil.copy(src, os.path.join(self.bin, name))
        self.env = dict(os.environ)
        appdata = self.wine_out(["cmd", "/c", "echo %APPDATA%"])[1].strip()
        check(re.match(r"^[Cc]:\\", appdata), "APPDATA under Wine: %r" % appdata)
        prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
        self.config_dir = os.path.join(prefix, "drive_c", *appdata[3:].split("\\"), "WrenfieldShare")
        self.holds = []
        self.apps = []  # the programs this case started, for failure reports
        self.keeper = None
        self.prefix = prefix
        # An older FFmpeg users may still have beside the program.
        self.old_bin = None
        if args.old_ffmpeg:
            self.old_bin = os.path.join(work, "bin-old-ffmpeg")
            os.makedirs(self.old_bin)
            shutil.copy(args.exe, os.path.join(self.old_bin, "wrenfield-share.exe"))
            shutil.copy(args.old_ffmpeg, os.path.join(self.old_bin, "ffmpeg.exe"))
        self.installer = args.installer

    def unix(self, win_path):
        """The file behind a C:\ path of the prefix."""
        check(re.match(r"^[Cc]:\\", win_path), "not a C: path: %r" % win_path)
        return os.path.join(self.prefix, "drive_c", *win_path[3:].split("\\"))

    def env_var(self, name):
        return self.wine_out(["cmd", "/c", "echo %" + name + "%"])[1].strip()

    def wine_out(self, argv, timeout=60):
        """(exit code, stdout, stderr) of a Windows program. Its output goes to
        files: Wine's services, started by the first program, would hold a pipe
        open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen(["wine64"] + argv, env=self.env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
            try:
                rc = p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                raise Failed("%s took over %ds" % (" ".join(argv), timeout))
            out.seek(0)
            err.seek(0)
            return (rc, out.read().decode("utf-8", "replace").replace("\r", ""),
                    err.read().decode("utf-8", "replace").replace("\r", ""))

    # Reading a control changes nothing, so a read that failed is tried once
    # more: a program that is really gone fails the second time too (after
    # the hand's 20 s wait for the window).
    READS = ("text", "checked", "visible", "enabled", "entries")

    def drive(self, *argv, timeout=60):
        argv = [str(a) for a in argv]
        tries = 2 if argv[0] in self.READS else 1
        for attempt in range(tries):
            rc, out, err = self.wine_out([os.path.join(self.bin, "e2e_drive.exe")] + argv, timeout)
            if rc == 0:
                return out.rstrip("\n")
            print("    e2e_drive %s: exit %d %r %r" % (" ".join(argv), rc, out.strip(), err.strip()[-300:]),
                  flush=True)
            if attempt + 1 < tries:
                time.sleep(0.5)
        raise Failed("e2e_drive %s: exit %d %s" % (" ".join(argv), rc, out.strip()))

    def status(self):
        s = self.drive("text", ID_STATUS)
        if not self.seen or self.seen[-1] != s:
            self.seen.append(s)
        return s

    def stacks(self):
        """The threads' stacks of the program and of FFmpeg, as winedbg reads
        them: what a stuck case was waiting on."""
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen(["wine64", "winedbg"], env=self.env, stdin=subprocess.PIPE, stdout=out,
                                 stderr=subprocess.STDOUT)
            try:
                p.communicate(b"bt all\nquit\n", timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            out.seek(0)
            text = out.read().decode("utf-8", "replace").replace("\r", "")
        keep = []
        for block in text.split("Backtracing for thread ")[1:]:
            lines = block.splitlines()
            if not re.search(r"wrenfield-share\.exe|ffmpeg\.exe", lines[0], re.I):
                continue
            keep.append("    thread " + lines[0])
            for l in lines[2:18]:
                m = re.search(r"in wrenfield-share \(\+0x([0-9a-f]+)\)", l)
                if m:  # winedbg cannot read MinGW's symbols; addr2line can
                    where = subprocess.run(["x86_64-w64-mingw32-addr2line", "-f", "-C", "-p", "-e",
                                            os.path.join(self.bin, "wrenfield-share.exe"),
                                            hex(0x140000000 + int(m.group(1), 16) - 1)],
                                           capture_output=True, text=True).stdout.strip()
                    l = "%s %s" % (l.split()[0], re.sub(r" at \S*?/(src|tests)/", r" at \1/", where))
                keep.append("      " + re.sub(r"\(.*?\) \[", "[", l.strip())[:200])
        ps = subprocess.run(["ps", "-eo", "pid,stat,wchan:24,etimes,args"], capture_output=True, text=True).stdout
        procs = ["    " + l for l in ps.splitlines() if re.search(r"wrenfield-share\.exe|ffmpeg\.exe", l, re.I)]
        return "\n".join(procs + keep)

    def ffmpeg_lines(self):
        """The command lines of the ffmpeg.exe processes Wine runs now."""
        r = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True)
        # Wine shows a program by its Windows path, which may hold spaces.
        return [l for l in r.stdout.splitlines() if re.match(r"^(?:[A-Z]:\\.*?\\|\S*?)ffmpeg\.exe(\s|$)", l, re.I)]

    def hold(self, title, w, h):
        p = subprocess.Popen(["wine64", os.path.join(self.bin, "e2e_drive.exe"), "hold", title, str(w), str(h)],
                             env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = p.stdout.readline().decode("utf-8", "replace").strip()
        check(line.startswith("shown "), "the window to capture did not show: %r" % line)
        self.holds.append(p)
        return p

    def keep_desktop(self):
        """Keeps Wine's desktop up for the whole run with a small window of our own.

        Wine closes a desktop about a second after the last program using it
        ends, and the cases start one program after another. A program that
        starts while the desktop closes finds no desktop ("the main window
        cannot be created"), or loses its windows with it. Windows' own
        desktop never closes."""
        self.keeper = self.hold("e2e desktop keeper", 8, 8)
        self.holds.remove(self.keeper)  # not ended with a case's holds

    def end_keeper(self):
        if self.keeper:
            self.holds.append(self.keeper)
            self.keeper = None
            self.end_holds()

    @staticmethod
    def tell(p, line):
        p.stdin.write((line + "\n").encode())
        p.stdin.flush()
        return p.stdout.readline().decode("utf-8", "replace").strip()

    def end_holds(self):
        for p in self.holds:
            try:
                p.stdin.close()
                p.wait(10)
            except Exception:
                p.kill()
        self.holds = []


class App:
    """wrenfield-share.exe started as a user starts it, with a saved key:
    from `folder` (the run's own by default), or by `command` (a shortcut),
    in which case FFmpeg's log is written to `log_dir`."""

    def __init__(self, run, host, key, folder=None, env=None, command=None, log_dir=None):
        self.run = run
        os.makedirs(run.config_dir, exist_ok=True)
        with open(os.path.join(run.config_dir, "config.json"), "w") as f:
            json.dump({"stream_key": key}, f)
        self.cwd = tempfile.mkdtemp(dir=run.work)
        self.log_dir = log_dir or self.cwd
        env = dict(run.env, WRENFIELD_HOST=host, **(env or {}))
        argv = command or ["wine64", os.path.join(folder or run.bin, "wrenfield-share.exe")]
        # A file, not a pipe: Wine's services would hold a pipe open.
        with open(os.path.join(self.cwd, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=self.cwd, env=env, stdout=subprocess.DEVNULL, stderr=err)
        run.apps.append(self)
        run.drive("window")

    def report(self):
        """Whether the program still runs, the end of what it wrote to stderr
        and of FFmpeg's log."""
        try:
            with open(os.path.join(self.cwd, "stderr.txt"), "rb") as f:
                err = f.read().decode("utf-8", "replace")[-600:]
        except OSError:
            err = ""
        code = self.proc.poll()
        return "program %s; stderr %r; FFmpeg log %r" % ("running" if code is None else "ended with %d" % code, err,
                                                         self.log()[-400:])

    def log(self):
        try:
            with open(os.path.join(self.log_dir, "ffmpeg_error.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def quit(self):
        """The tray menu's 終了; True when the program ended within 20 s."""
        if self.proc.poll() is None:
            try:
                self.run.drive("tray-quit")
            except Failed:
                pass
        try:
            self.proc.wait(20)
            return True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            return False


# ---- the cases ---------------------------------------------------------------


def start_and_see(run, app, ingest, key, timeout=60):
    run.drive("click", ID_START)
    check(ingest.publishing(key, timeout), "the ingest never saw %s publish; status %r; log %r" %
          (key, run.status(), app.log()[-400:]))


def stop_and_see(run, ingest, key):
    began = time.monotonic()
    run.drive("click", ID_STOP)
    took = time.monotonic() - began
    if not ingest.gone(key, 20):
        port = ingest.host.rsplit(":", 1)[1]
        holders = subprocess.run(["ss", "-tnpH", "state", "established", "( dport = :%s )" % port],
                                 capture_output=True, text=True).stdout
        raise Failed("the ingest still has %s after stop (the click took %.1fs); status %r; ffmpeg %s; "
                     "connections to the ingest: %s\n%s" %
                     (key, took, run.status(), run.ffmpeg_lines(), holders.strip() or "none", run.stacks()))
    check(wait_for(lambda: not run.ffmpeg_lines(), 20), "ffmpeg.exe still runs after stop: %s" % run.ffmpeg_lines())
    check(wait_for(lambda: run.status() == STOPPED, 10), "status after stop: %r" % run.status())


def ffmpeg_reports(folder):
    """{command line: text} of the reports FFmpeg wrote into folder (FFREPORT)."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            text = f.read().decode("utf-8", "replace")
        m = re.search(r"^Command line:\s*\n?(.*)$", text, re.M)
        out[m.group(1) if m else name] = text
    return out


class PressWatch:
    """What one press leads to, watched until the ingest has the stream's
    video: the kinds of line FFmpeg ran, in order, and every publish the
    ingest saw, with how long it lasted by the ingest's own clock."""

    def __init__(self, run, ingest, key):
        self.run, self.ingest, self.key = run, ingest, key
        self.kinds = []
        self.publishes = []  # [longest stream time seen in ms, still there]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)

    def watch(self):
        while not self.done.is_set():
            for l in self.run.ffmpeg_lines():
                kind = "ddagrab" if "ddagrab" in l else "gdigrab" if "gdigrab" in l else l
                if kind not in self.kinds:
                    self.kinds.append(kind)
            s = self.ingest.streams().get(self.key)
            if s and s["publishing"]:
                if not self.publishes or not self.publishes[-1][1]:
                    self.publishes.append([0, True])
                self.publishes[-1][0] = max(self.publishes[-1][0], s.get("time", 0))
            elif self.publishes:
                self.publishes[-1][1] = False
            time.sleep(0.02)

    def press(self, app, timeout=60):
        self.thread.start()
        try:
            self.run.drive("click", ID_START)
            # The video's size, not the publish: a line that fails after
            # opening its output is listed as publishing too.
            check(wait_for(lambda: self.ingest.streams().get(self.key, {}).get("width"), timeout),
                  "no video at the ingest; status %r; log %r" % (self.run.status(), app.log()[-400:]))
        finally:
            self.done.set()
            self.thread.join()

    def ended_publishes(self):
        """How long each publish that ended before the stream's lasted (ms)."""
        return [ms for ms, _ in self.publishes[:-1]]


def duplication_failure(reports):
    """The failed desktop-duplication line's report: it must have failed where
    it creates its Direct3D 11 video device (Wine has none), never while
    FFmpeg negotiated the filter graph's formats."""
    failed = [t for cmd, t in ffmpeg_reports(reports).items() if "ddagrab" in cmd]
    check(len(failed) == 1, "reports of the ddagrab line: %d" % len(failed))
    text = failed[0]
    why = [l for l in text.splitlines() if re.search(r"[Ee]rror|[Ff]ailed|Impossible|not implemented", l)
           and "configuration:" not in l and not l.startswith('"')]
    print("    ddagrab failed: %s" % " | ".join(why[:3]))
    check(not re.search(r"Impossible to convert|auto_scale", text),
          "the ddagrab line failed at its formats: %r" % why[:3])
    check(re.search(r"Failed to create (D3D11VA|Direct3D) device", text),
          "the ddagrab line did not fail at its device: %r" % (why[:3] or text[-400:]))


def with_reports(run):
    """A folder for FFmpeg's own reports and the environment that asks for
    them (FFREPORT): the failed first line's words survive the fallback,
    which replaces the program's log."""
    reports = tempfile.mkdtemp(dir=run.work)
    return reports, {"FFREPORT": "file=Z\\:%s/%%p-%%t.log:level=24" % reports}


def case_desktop(run, ingest, screen):
    key = "e2e-desktop"
    reports, env = with_reports(run)
    app = App(run, ingest.host, key, env=env)
    try:
        # The preferred line fails on this machine at the device; the
        # fallback publishes.
        first = PressWatch(run, ingest, key)
        first.press(app)
        check(first.kinds == ["ddagrab", "gdigrab"], "the lines FFmpeg ran: %s" % first.kinds)
        duplication_failure(reports)
        ended = first.ended_publishes()
        print("    publishes the ingest saw end before the fallback's: %s" %
              (", ".join("%d ms" % ms for ms in ended) or "none seen"))
        check(wait_for(lambda: run.status().startswith(LIVE), 20), "status while publishing: %r" % run.status())
        check(ingest.probe(key) == ("h264",) + screen, "desktop frame: %s, screen %s" % (ingest.probe(key), screen))
        stop_and_see(run, ingest, key)

        # Another stream in the same run (the GPU box now on) does not try
        # desktop duplication again: the fallback's line at once.
        run.drive("click", ID_NVENC)
        check(run.drive("checked", ID_NVENC) == "1", "GPU box not checked")
        again = PressWatch(run, ingest, key)
        again.press(app)
        check(again.kinds == ["gdigrab"], "the lines FFmpeg ran the second time: %s" % again.kinds)
        check(not again.ended_publishes(), "publishes that ended: %s ms" % again.ended_publishes())
        check(wait_for(lambda: run.status().startswith(LIVE), 20), "status while publishing: %r" % run.status())
        stop_and_see(run, ingest, key)
    finally:
        check(app.quit(), "the program did not end on 終了")


def case_nvenc_falls_back(run, ingest, screen):
    key = "e2e-gpu"
    reports, env = with_reports(run)
    app = App(run, ingest.host, key, env=env)
    try:
        run.drive("click", ID_NVENC)
        check(run.drive("checked", ID_NVENC) == "1", "GPU box not checked")
        watch = PressWatch(run, ingest, key)
        watch.press(app)
        check(watch.kinds == ["ddagrab", "gdigrab"], "the lines FFmpeg ran: %s" % watch.kinds)
        duplication_failure(reports)
        codec = ingest.probe(key)
        check(codec == ("h264",) + screen, "with the GPU box: %s" % (codec,))
        check("libx264" in " ".join(run.ffmpeg_lines()), "not libx264: %s" % run.ffmpeg_lines())
        check(wait_for(lambda: run.status().startswith(LIVE), 20), "status while publishing: %r" % run.status())
        stop_and_see(run, ingest, key)
    finally:
        check(app.quit(), "the program did not end on 終了")


def choose(run, mode, entry_pred, timeout=30):
    run.drive("click", ID_MODE[mode])
    check(run.drive("visible", ID_TARGET) == "1", "no target row for %s" % mode)
    # The mode's own listing, when it began, holds the button until it ends;
    # a user waits for it too. Nothing else disables it meanwhile.
    check(wait_for(lambda: run.drive("enabled", ID_REFRESH) == "1", timeout),
          "the refresh button stayed disabled for %s" % mode)
    run.drive("click", ID_REFRESH)
    entries = wait_for(lambda: run.drive("enabled", ID_REFRESH) == "1" and run.drive("entries", ID_TARGET), timeout)
    check(entries, "the %s list never came" % mode)
    entries = entries.split("\n")
    for e in entries:
        if entry_pred(e):
            run.drive("select", ID_TARGET, e)
            return e, entries
    return None, entries


def case_window_japanese_title_streams(run, ingest, screen):
    key = "e2e-window-ja"
    title = "配信テスト窓"
    run.hold(title, 320, 240)
    app = App(run, ingest.host, key)
    try:
        chosen, entries = choose(run, "window", lambda e: e == title)
        check(chosen, "%r not in the window list %s" % (title, entries))
        start_and_see(run, app, ingest, key)
        check(wait_for(lambda: run.status().startswith(LIVE), 30), "status while publishing: %r" % run.status())
        codec, w, h = ingest.probe(key)
        check(codec == "h264" and w >= 320 and h >= 240, "window frame: %s" % ((codec, w, h),))
        stop_and_see(run, ingest, key)
    finally:
        run.end_holds()
        check(app.quit(), "the program did not end on 終了")


def case_old_ffmpeg_window_japanese_title(run, ingest, screen):
    key = "e2e-window-ja-old"
    title = "配信テスト窓"
    run.hold(title, 320, 240)
    app = App(run, ingest.host, key, folder=run.old_bin)
    try:
        chosen, entries = choose(run, "window", lambda e: e == title)
        check(chosen, "%r not in the window list %s" % (title, entries))
        run.drive("click", ID_START)
        # FFmpeg 4.1's gdigrab looks the title up in the ANSI code page.
        status = failure_status(run, 180)
        print("    Japanese title: %r" % status)
        check(status and "Can't find window" in status, "failure for a title FFmpeg cannot find: %r" % status)
        check(key not in (status or ""), "the key in the failure")
        check(not ingest.streams().get(key), "the ingest has a stream that failed")
    finally:
        run.end_holds()
        check(app.quit(), "the program did not end on 終了")
        check(wait_for(lambda: not run.ffmpeg_lines(), 20), "ffmpeg.exe left: %s" % run.ffmpeg_lines())


def case_window(run, ingest, screen):
    key = "e2e-window"
    title = "Wrenfield E2E target"
    hold = run.hold(title, 401, 301)
    app = App(run, ingest.host, key)
    try:
        chosen, entries = choose(run, "window", lambda e: e == title)
        check(chosen, "%r not in the window list %s" % (title, entries))
        start_and_see(run, app, ingest, key)
        codec, w, h = ingest.probe(key)
        # gdigrab takes the whole window, frame included; odd sizes are padded to even.
        check(codec == "h264" and w % 2 == 0 and h % 2 == 0 and w >= 402 and h >= 302,
              "window frame: %s" % ((codec, w, h),))
        print("    window frame %dx%d" % (w, h))
        # A new title: FFmpeg keeps the window it found; the stream goes on.
        Run.tell(hold, "title renamed target")
        time.sleep(3)
        check(ingest.streams().get(key, {}).get("publishing"), "stream ended on a title change")
        # Closed: FFmpeg cannot capture it any more; the program says so.
        Run.tell(hold, "close")
        check(ingest.gone(key, 30), "the stream of a closed window goes on")
        status = wait_for(lambda: (lambda s: s if not s.startswith(LIVE) else None)(run.status()), 30)
        print("    after the window closed: %r" % status)
        check(status, "still 配信中 after the window closed")
    finally:
        run.end_holds()
        check(app.quit(), "the program did not end on 終了")
        check(wait_for(lambda: not run.ffmpeg_lines(), 20), "ffmpeg.exe left: %s" % run.ffmpeg_lines())


def case_monitor(run, ingest, screen):
    key = "e2e-monitor"
    app = App(run, ingest.host, key)
    try:
        chosen, entries = choose(run, "monitor", lambda e: not e.startswith("（"))
        check(chosen, "no monitor listed: %s" % entries)
        print("    monitors: %s" % entries)
        start_and_see(run, app, ingest, key)
        check(ingest.probe(key) == ("h264",) + screen, "monitor frame: %s" % (ingest.probe(key),))
        stop_and_see(run, ingest, key)
    finally:
        check(app.quit(), "the program did not end on 終了")


def case_camera(run, ingest, screen):
    app = App(run, ingest.host, "e2e-camera")
    try:
        _, entries = choose(run, "camera", lambda e: False)
        check(entries == ["（カメラが見つかりません）"], "camera list without a camera: %s" % entries)
        run.drive("click", ID_START)
        check(wait_for(lambda: run.status() == "⚠ キャプチャするカメラを選択してください", 5),
              "start without a camera: %r" % run.status())
    finally:
        check(app.quit(), "the program did not end on 終了")


def failure_status(run, timeout):
    """The first warning the status shows: a failed start says so at once, a
    stream taken for live says so when its recovery gives up."""
    return wait_for(lambda: (lambda s: s if s.startswith("⚠ 起動失敗") or s.startswith("⚠ 再接続できませんでした")
                             else None)(run.status()), timeout, 0.1)


def case_refused(run, ingest, screen, folder=None):
    key = "e2e-refused-key"
    closed = "127.0.0.1:%d" % free_port()
    app = App(run, closed, key, folder=folder)
    try:
        run.drive("click", ID_START)
        status = failure_status(run, 180)
        print("    refused: %r" % status)
        check(status, "no failure shown for a refused ingest")
        check("Connection" in status, "the failure names no connection cause: %r" % status)
        check(key not in status and closed not in status and "127.0.0.1" not in status,
              "the failure shows the key or the address: %r" % status)
        check(re.search(r"\(.+\)", status), "the failure names no cause: %r" % status)
        check(wait_for(lambda: not run.ffmpeg_lines(), 20), "ffmpeg.exe left: %s" % run.ffmpeg_lines())
    finally:
        check(app.quit(), "the program did not end on 終了")


def case_ingest_restart_and_quit(run, ingest, screen):
    key = "e2e-restart"
    app = App(run, ingest.host, key)
    quit_done = False
    try:
        start_and_see(run, app, ingest, key)
        # Live, not still starting: the start's own last look at FFmpeg
        # would take an ingest gone at once for a failed start.
        check(wait_for(lambda: run.status().startswith(LIVE), 30), "status while publishing: %r" % run.status())
        time.sleep(5)
        ingest.stop()
        time.sleep(2)
        ingest.start()
        back = wait_for(lambda: run.status() and ingest.streams().get(key, {}).get("publishing"), 120, 1)
        check(back, "not back after the ingest restarted; log %r" % app.log()[-300:])
        check(wait_for(lambda: run.status().startswith(LIVE), 30), "status once back: %r" % run.status())
        check(ingest.probe(key)[0] == "h264", "no video once back")
        # 終了 while live: FFmpeg goes with the program, the ingest sees it go.
        quit_done = True
        check(app.quit(), "the program did not end on 終了")
        check(wait_for(lambda: not run.ffmpeg_lines(), 20), "ffmpeg.exe left after 終了: %s" % run.ffmpeg_lines())
        check(ingest.gone(key, 20), "the ingest still has the publisher after 終了")
    finally:
        if not quit_done:
            app.quit()


def case_old_ffmpeg_refused(run, ingest, screen):
    case_refused(run, ingest, screen, folder=run.old_bin)


def case_folder_with_spaces_and_japanese(run, ingest, screen):
    key = "e2e-folder"
    folder = os.path.join(run.work, "Program Files", "配信 アプリ (テスト)")
    os.makedirs(folder, exist_ok=True)  # there already when the case is repeated
    for name in ("wrenfield-share.exe", "ffmpeg.exe"):
        shutil.copy(os.path.join(run.bin, name), os.path.join(folder, name))
    app = App(run, ingest.host, key, folder=folder)
    try:
        start_and_see(run, app, ingest, key)
        check(any("配信 アプリ (テスト)" in l for l in run.ffmpeg_lines()),
              "not the FFmpeg beside the program: %s" % run.ffmpeg_lines())
        check(wait_for(lambda: run.status().startswith(LIVE), 30), "status while publishing: %r" % run.status())
        stop_and_see(run, ingest, key)
    finally:
        check(app.quit(), "the program did not end on 終了")


UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\WrenfieldShare"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def reg_values(run, key):
    rc, out, _ = run.wine_out(["reg", "query", key])
    if rc != 0:
        return None
    values = {}
    for line in out.splitlines():
        m = re.match(r"^\s+(\S.*?)\s+(REG_\w+)\s+(.*)$", line)
        if m:
            values[m.group(1)] = m.group(3).strip()
    return values


def case_installer(run, ingest, screen):
    key = "e2e-installed"
    rc, _, err = run.wine_out([run.installer, "/S"], timeout=120)
    check(rc == 0, "the silent install failed: %d %r" % (rc, err[-300:]))
    home = run.env_var("LOCALAPPDATA") + "\\Programs\\Wrenfield Share"
    folder = run.unix(home)
    for name in ("wrenfield-share.exe", "ffmpeg.exe", "Uninstall.exe", "readme.txt",
                 os.path.join("licenses", "ffmpeg", "SOURCE.txt"),
                 os.path.join("licenses", "ffmpeg", "FFmpeg-COPYING.GPLv2.txt")):
        check(os.path.isfile(os.path.join(folder, name)), "not installed: %s" % name)
    shortcut_win = run.env_var("APPDATA") + "\\Microsoft\\Windows\\Start Menu\\Programs\\Wrenfield Share.lnk"
    shortcut = run.unix(shortcut_win)
    check(os.path.isfile(shortcut), "no Start-menu shortcut at %s" % shortcut_win)
    values = reg_values(run, UNINSTALL_KEY)
    check(values, "no uninstall entry")
    want = {"DisplayName": "Wrenfield Share", "Publisher": "Wrenfield Share", "InstallLocation": home,
            "UninstallString": '"%s\\Uninstall.exe"' % home, "QuietUninstallString": '"%s\\Uninstall.exe" /S' % home,
            "NoModify": "0x1", "NoRepair": "0x1"}
    for name, value in want.items():
        check(values.get(name) == value, "uninstall entry %s: %r" % (name, values.get(name)))
    check(values.get("DisplayVersion") and values.get("DisplayIcon", "").startswith(home),
          "uninstall entry: %s" % values)
    check(int(values.get("EstimatedSize", "0"), 16) > 1000, "EstimatedSize: %r" % values.get("EstimatedSize"))

    # Started as the Start menu starts it: the shortcut, FFmpeg from beside it.
    def by_shortcut():
        return App(run, ingest.host, key, command=["wine64", "start", "/wait", "/unix", shortcut], log_dir=folder)
    app = by_shortcut()
    try:
        start_and_see(run, app, ingest, key)
        check(any("Wrenfield Share\\ffmpeg.exe" in l or "Wrenfield Share/ffmpeg.exe" in l
                  for l in run.ffmpeg_lines()), "not the installed FFmpeg: %s" % run.ffmpeg_lines())
        check(wait_for(lambda: run.status().startswith(LIVE), 30), "status while publishing: %r" % run.status())

        # Installing again over the running copy asks it to end first.
        rc, _, err = run.wine_out([run.installer, "/S"], timeout=120)
        check(rc == 0, "the install over a running copy failed: %d %r" % (rc, err[-300:]))
        try:
            app.proc.wait(30)
        except subprocess.TimeoutExpired:
            raise Failed("the running copy was not ended by the upgrade")
        check(ingest.gone(key, 20), "the stream goes on after the upgrade ended the program")
        check(wait_for(lambda: not run.ffmpeg_lines(), 20), "ffmpeg.exe left: %s" % run.ffmpeg_lines())
    finally:
        app.quit()

    # Start at login was on for this copy: the uninstaller takes it away; the
    # key the user saved stays.
    rc, _, _ = run.wine_out(["reg", "add", RUN_KEY, "/v", "Wrenfield Share", "/t", "REG_SZ", "/d",
                             '"%s\\wrenfield-share.exe" --resume' % home, "/f"])
    check(rc == 0, "could not set the Run value")
    rc, _, err = run.wine_out([os.path.join(folder, "Uninstall.exe"), "/S"], timeout=120)
    check(rc == 0, "the silent uninstall failed: %d %r" % (rc, err[-300:]))
    # The uninstaller finishes from a copy of itself in the temporary folder.
    check(wait_for(lambda: not os.path.exists(folder), 60, 0.5),
          "left after uninstall: %s" % (os.listdir(folder) if os.path.exists(folder) else None))
    check(not os.path.exists(shortcut), "the shortcut is left")
    check(wait_for(lambda: reg_values(run, UNINSTALL_KEY) is None, 20), "the uninstall entry is left")
    check("Wrenfield Share" not in (reg_values(run, RUN_KEY) or {}), "the Run value is left")
    check(os.path.isfile(os.path.join(run.config_dir, "config.json")), "the settings went with the program")


CASES = [
    ("whole desktop: ddagrab fails at its device, gdigrab publishes; not tried again", case_desktop),
    ("GPU box: ddagrab with NVENC fails at its device, gdigrab with libx264 publishes", case_nvenc_falls_back),
    ("a window from the list, odd size; renamed; closed", case_window),
    ("a window with a Japanese title streams", case_window_japanese_title_streams),
    ("FFmpeg 4.1: a window with a Japanese title cannot be found, said", case_old_ffmpeg_window_japanese_title),
    ("a monitor from the list", case_monitor),
    ("camera mode without a camera", case_camera),
    ("a refused ingest: the cause without key or address", case_refused),
    ("FFmpeg 4.1: a refused ingest, the cause without key or address", case_old_ffmpeg_refused),
    ("from a folder whose path holds spaces and Japanese", case_folder_with_spaces_and_japanese),
    ("installed silently, started by its shortcut, upgraded while running, uninstalled", case_installer),
    ("the ingest restarts under a live stream; 終了 ends FFmpeg", case_ingest_restart_and_quit),
]


def screenshot(run, ingest, screen, out):
    """The program streaming the real desktop, brought back from the tray,
    beside a player showing what the ingest receives."""
    key = "world-dev-abc123"
    app = App(run, ingest.host, key)
    player = None
    try:
        start_and_see(run, app, ingest, key)
        run.drive("show")
        check(wait_for(lambda: run.status().startswith(LIVE), 30), "status: %r" % run.status())
        player = subprocess.Popen(["ffplay", "-loglevel", "error", "-window_title", "ffplay: rtmp://%s/live/…" %
                                   ingest.host, "-x", "620", "-y", "388", "-left", str(screen[0] - 640), "-top",
                                   str(screen[1] - 420), "rtmp://%s/live/%s" % (ingest.host, key)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(10)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % screen, "-i",
                        os.environ["DISPLAY"], "-frames:v", "1", out], check=True, timeout=60)
    finally:
        if player:
            player.kill()
            player.wait()
        app.quit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--drive", required=True)
    ap.add_argument("--ffmpeg", required=True)
    ap.add_argument("--old-ffmpeg", default="", help="an older FFmpeg for the cases that keep to it")
    ap.add_argument("--installer", default="", help="the per-user installer (cpack -G NSIS)")
    ap.add_argument("--only", default="")
    ap.add_argument("--repeat", type=int, default=1, help="runs the chosen cases this many times (to chase a flake)")
    ap.add_argument("--screenshot", default="", help="only save a picture of a stream to this PNG")
    args = ap.parse_args()

    r = subprocess.run(["xdpyinfo"], capture_output=True, text=True)
    m = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", r.stdout)
    screen = (int(m.group(1)), int(m.group(2)))

    work = tempfile.mkdtemp(prefix="wrenfield-e2e-win-")
    ingest = Ingest(os.path.join(work, "ingest"))
    passed = failed = 0
    run = None
    try:
        ingest.start()
        run = Run(args, work)
        for name, exe in (("FFmpeg", args.ffmpeg), ("old FFmpeg", args.old_ffmpeg)):
            if exe:
                rc, out, err = run.wine_out([exe, "-hide_banner", "-version"])
                print("%s: %s" % (name, (out or err).splitlines()[0] if (out or err) else "exit %d" % rc),
                      flush=True)
        run.keep_desktop()
        if args.screenshot:
            screenshot(run, ingest, screen, os.path.abspath(args.screenshot))
            return 0
        for name, fn in [c for _ in range(args.repeat) for c in CASES]:
            if args.only and not any(o in fn.__name__ for o in args.only.split(",")):
                continue
            if ("old_ffmpeg" in fn.__name__ and not args.old_ffmpeg) or (fn is case_installer and not args.installer):
                print("skip   %-70s (not given what it needs)" % name, flush=True)
                continue
            start = time.monotonic()
            run.seen = []
            run.apps = []
            try:
                fn(run, ingest, screen)
                passed += 1
                print("ok     %-70s %5.1fs" % (name, time.monotonic() - start), flush=True)
            except Exception as e:
                failed += 1
                print("FAILED %-70s %5.1fs\n    %s\n    statuses seen: %s" %
                      (name, time.monotonic() - start, e, run.seen[-8:]), flush=True)
                for app in run.apps:
                    print("    " + app.report(), flush=True)
                if not isinstance(e, Failed):
                    traceback.print_exc()
            finally:
                run.end_holds()
    finally:
        if run:
            run.end_keeper()
        ingest.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
