"""Sound: the CPU it adds, and how far apart picture and sound arrive.

Run through bench/run --only sound, which builds the program and
bench/flash_beep.cpp and starts a private display; this starts a private
sound server (tests/e2e/sound.py) and a local nginx ingest per run.

- CPU: the program streams the whole screen with each sound choice in turn;
  the CPU of the program and of its FFmpeg over a window, as % of one core.
- Offset: flash_beep turns the screen white and beeps at the same instant,
  a few times; the stream is recorded at the ingest and each flash's first
  bright frame is paired with its beep's first loud 5 ms. Offset = sound's
  time stamp minus picture's (positive: the sound comes later). Measured for
  plain FFmpeg with the same kind of inputs, then for the program.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness as h  # noqa: E402
import sound  # noqa: E402

from bench import usage  # noqa: E402

FLASH_BEEP = os.environ.get("WRENFIELD_FLASH_BEEP", "")
PERIOD_MS = 2000


def lavfi_frames(graph, entries):
    """(pts_time, value) per frame of a lavfi graph, read by ffprobe."""
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "lavfi", graph, "-show_entries", entries,
                          "-of", "csv=p=0"], capture_output=True, text=True, check=True, timeout=120).stdout
    rows = []
    for line in out.splitlines():
        parts = line.split(",")
        if len(parts) >= 2 and parts[0] not in ("", "N/A"):
            value = parts[1]
            rows.append((float(parts[0]), float("-inf") if value in ("-inf", "") else float(value)))
    return rows


def rises(rows, threshold, gap):
    """The times where the value first goes above `threshold`, at least `gap` s apart."""
    found, below = [], True
    for t, v in rows:
        if v > threshold and below and (not found or t - found[-1] >= gap):
            found.append(t)
        below = v <= threshold
    return found


def offsets(recording):
    """Sound onset minus picture onset, in seconds, for each flash found in
    the recording (an FLV of the stream as the ingest relayed it)."""
    path = recording.replace("\\", "\\\\").replace(":", "\\:").replace("'", "\\'")
    frames = lavfi_frames(f"movie='{path}',scale=32:18,signalstats",
                          "frame=pts_time:frame_tags=lavfi.signalstats.YAVG")
    blocks = lavfi_frames(f"amovie='{path}',asetnsamples=n=240:p=0,astats=metadata=1:reset=1",
                          "frame=pts_time:frame_tags=lavfi.astats.Overall.RMS_level")
    flashes = rises(frames, 128, PERIOD_MS / 2000)
    beeps = rises(blocks, -30, PERIOD_MS / 2000)
    paired = []
    for v in flashes:
        near = [a - v for a in beeps if abs(a - v) < PERIOD_MS / 2000]
        if near:
            paired.append(min(near, key=abs))
    return paired, len(flashes), len(beeps)


def record(ingest, key, seconds, path):
    """Starts copying the live stream of `key` to `path` for `seconds`."""
    return subprocess.Popen(["timeout", str(seconds + 30), "ffmpeg", "-nostdin", "-v", "error", "-y",
                             "-rw_timeout", "10000000", "-i", ingest.url(key), "-c", "copy", "-t", str(seconds),
                             "-f", "flv", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def flash_and_record(server, ingest, key, flashes):
    """Records the stream while flash_beep runs; the offsets it holds."""
    with tempfile.TemporaryDirectory(prefix="wrenfield-offset-") as d:
        path = os.path.join(d, "stream.flv")
        seconds = (flashes + 1) * PERIOD_MS / 1000 + 2
        rec = record(ingest, key, seconds, path)
        fb = subprocess.Popen([FLASH_BEEP, str(PERIOD_MS), str(flashes), "speakers"],
                              env=dict(os.environ, **server.env()), stdout=subprocess.PIPE, text=True)
        if fb.stdout.readline().strip() != "ready":
            raise AssertionError("flash_beep did not start")
        fb.communicate(timeout=seconds + 30)
        _, err = rec.communicate(timeout=seconds + 60)
        if rec.returncode != 0:
            raise AssertionError(f"recording failed: {err.decode(errors='replace')}")
        return offsets(path)


def plain_ffmpeg(server, ingest, key):
    """FFmpeg alone: the whole screen and the speakers' sound, as the program's
    lines take them."""
    width, height = h.screen_size()
    return subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-framerate", "10", "-video_size", f"{width}x{height}",
         "-i", os.environ["DISPLAY"], "-thread_queue_size", "1024", "-f", "pulse", "-i", "speakers.monitor",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "20", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2", "-f", "flv", ingest.url(key)],
        env=dict(os.environ, **server.env()), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def offset_plain(server, runs, flashes):
    found = []
    for run in range(runs):
        ingest = h.Ingest().start()
        key = f"bench-offset-plain-{run}"
        proc = plain_ffmpeg(server, ingest, key)
        try:
            h.wait_for(lambda: ingest.publishing(key), 30, what="the plain FFmpeg's publish")
            paired, n_flash, n_beep = flash_and_record(server, ingest, key, flashes)
            if len(paired) < flashes:
                print(f"  plain run {run}: {len(paired)} pairs of {flashes} ({n_flash} flashes, {n_beep} beeps)")
            found += paired
        finally:
            stop(proc)
            ingest.close()
    return found


class ProgramRun:
    """The real program streaming the whole screen to an ingest of its own,
    with `source` saved as its sound."""

    def __init__(self, server, source, key):
        self.key = key
        self.ingest = h.Ingest().start()
        self.app = h.App(self.ingest.host, server.env())
        try:
            sound.save_choice(self.app.config_home, source)
            self.app.start()
            self.app.type_key(key)
            self.app.click_color(h.COLOR_START)
            h.wait_for(lambda: self.ingest.publishing(key), 40, what="the program's publish")
            self.ffmpeg = h.wait_for(self.app.children_ffmpeg, 10, what="the program's FFmpeg")[0]
            self.line = h.process_cmdline(self.ffmpeg)
            if (source != "none") != ("pulse" in self.line):
                raise AssertionError(f"the program's line does not capture {source}: {self.line}")
        except BaseException:
            self.close()
            raise

    def close(self):
        self.app.close()
        self.ingest.close()


def offset_program(server, runs, flashes):
    found = []
    for run in range(runs):
        p = ProgramRun(server, "computer", f"bench-offset-program-{run}")
        try:
            paired, n_flash, n_beep = flash_and_record(server, p.ingest, p.key, flashes)
            if len(paired) < flashes:
                print(f"  program run {run}: {len(paired)} pairs of {flashes} ({n_flash} flashes, {n_beep} beeps)")
            found += paired
        finally:
            p.close()
    return found


def cpu_by_choice(server, runs, seconds):
    """Per sound choice: the median CPU (% of a core) of the program and of
    its FFmpeg while streaming, the tones playing."""
    tones = [sound.Tone(server, "speakers", sound.COMPUTER_TONE), sound.Tone(server, "micfeed", sound.MIC_TONE)]
    found = {c: ([], []) for c in ("none", "computer", "mic", "both")}
    try:
        for run in range(runs):
            for choice, (program, ffmpeg) in found.items():
                p = ProgramRun(server, choice, f"bench-cpu-{choice}-{run}")
                try:
                    time.sleep(3)  # past the launch's own start-up
                    u = usage([p.app.proc.pid, p.ffmpeg], seconds)
                    program.append(u[p.app.proc.pid][1])
                    ffmpeg.append(u[p.ffmpeg][1])
                finally:
                    p.close()
    finally:
        for t in tones:
            t.stop()
    return found


def describe(xs):
    if not xs:
        return "none measured"
    ms = [x * 1000 for x in xs]
    return (f"{statistics.median(ms):+7.0f} ms  (min {min(ms):+.0f}, max {max(ms):+.0f}, "
            f"n={len(ms)})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--flashes", type=int, default=8)
    ap.add_argument("--usage-seconds", type=float, default=10)
    ap.add_argument("--only", default="cpu,offset", help="comma-separated parts: cpu, offset")
    a = ap.parse_args()
    if not FLASH_BEEP:
        ap.error("needs WRENFIELD_FLASH_BEEP (bench/run sets it)")
    parts = set(a.only.split(","))
    server = sound.SoundServer().start()
    rows = []
    pct = lambda xs: f"{statistics.median(xs):6.1f} %  (min {min(xs):.1f}, max {max(xs):.1f}, n={len(xs)})"
    try:
        if "cpu" in parts:
            found = cpu_by_choice(server, a.runs, a.usage_seconds)
            base = statistics.median(found["none"][1])
            for choice, (program, ffmpeg) in found.items():
                rows.append((f"CPU, sound {choice}: program", pct(program)))
                rows.append((f"CPU, sound {choice}: its FFmpeg", pct(ffmpeg)
                             + ("" if choice == "none" else f"  ({statistics.median(ffmpeg) - base:+.1f} over none)")))
        if "offset" in parts:
            rows.append(("offset, plain FFmpeg (x11grab + pulse)",
                         describe(offset_plain(server, a.runs, a.flashes))))
            rows.append(("offset, program (computer's sound)", describe(offset_program(server, a.runs, a.flashes))))
    finally:
        server.close()
    width, height = h.screen_size()
    print(f"screen {width}x{height} at 10 fps, {os.cpu_count()} cores, {a.runs} runs; CPU over "
          f"{a.usage_seconds:g} s as % of one core; offset = sound − picture at the ingest, {a.flashes} flashes a run")
    wid = max(len(r[0]) for r in rows)
    for name, value in rows:
        print(f"{name:<{wid}}  {value}")


if __name__ == "__main__":
    main()
