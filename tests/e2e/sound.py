"""A private sound server for the end-to-end tests, and what the ingest heard.

SoundServer starts its own D-Bus session bus, PipeWire, WirePlumber and
pipewire-pulse (PulseAudio's interface) in a private runtime folder and home,
so nothing of the machine's own sound (if any) is seen or touched. It offers
what a user's computer would: speakers (the default sink, heard at
"speakers.monitor") and a microphone "mic" (a source remapped over the
monitor of a sink "micfeed", so it looks like a capture device, not a
monitor). Tone plays a sine into either.

Clients reach the server through env(): PULSE_SERVER names its socket, so a
program with a runtime folder of its own (harness.App has one) still finds it.

hear() takes the sound track's description and decoded sound back from the
ingest with a time limit, and peaks() / has_tone() tell which tones it holds: a plain radix-2 FFT in
Python, averaged over windows of the sound.
"""

import cmath
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

import harness as h

RATE = 48000
COMPUTER_TONE = 1000  # Hz, played to the speakers
MIC_TONE = 440  # Hz, spoken into the microphone


class SoundServer:
    """dbus-daemon, pipewire, wireplumber and pipewire-pulse, private, each
    waited for before the next starts (bounded), stopped in reverse."""

    START_TIMEOUT = 15

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wrenfield-sound-")
        self.runtime = os.path.join(self.dir, "run")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(self.home, mode=0o700)
        self.bus = os.path.join(self.dir, "bus")
        self.procs = []  # (name, Popen, log path), in start order
        self.modules = {}  # what was loaded: name -> pactl module index

    # --- start and stop ---------------------------------------------------

    def env(self):
        """What a client of this server needs (on top of its own environment)."""
        return {
            "PULSE_SERVER": "unix:" + os.path.join(self.runtime, "pulse", "native"),
            # Keeps libpulse away from the machine's own cookie and client settings.
            "PULSE_COOKIE": os.path.join(self.home, "cookie"),
            "PULSE_CLIENTCONFIG": os.path.join(self.dir, "client.conf"),
        }

    def _server_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PULSE_", "PIPEWIRE_", "DBUS_"))}
        env.update(XDG_RUNTIME_DIR=self.runtime, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_STATE_HOME=os.path.join(self.home, "state"), XDG_DATA_HOME=os.path.join(self.home, "data"),
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.bus)
        return env

    def _spawn(self, name, args, env=None):
        log = os.path.join(self.dir, name + ".log")
        with open(log, "wb") as out:
            proc = subprocess.Popen(args, env=env or self._server_env(), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append((name, proc, log))
        return proc

    def _wait(self, proc, name, check):
        """Waits until check() holds while `proc` runs; the log tells why not."""
        def ready():
            if proc.poll() is not None:
                raise AssertionError(f"{name} ended with {proc.returncode} while starting:\n{self.logs()}")
            return check()
        try:
            h.wait_for(ready, self.START_TIMEOUT, interval=0.02, what=name)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.logs()}") from None

    def start(self):
        with open(os.path.join(self.dir, "client.conf"), "w") as f:
            f.write("autospawn = no\n")
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(f"""<busconfig><type>session</type><listen>unix:path={self.bus}</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>""")
        try:
            p = self._spawn("dbus", ["dbus-daemon", "--nofork", "--config-file=" + conf])
            self._wait(p, "the session bus", lambda: os.path.exists(self.bus))
            p = self._spawn("pipewire", ["pipewire"])
            self._wait(p, "PipeWire", lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")))
            p = self._spawn("wireplumber", ["wireplumber"])
            self._wait(p, "WirePlumber", lambda: "WirePlumber" in subprocess.run(
                ["timeout", "5", "pw-cli", "ls", "Client"], env=self._server_env(), capture_output=True,
                text=True).stdout)
            p = self._spawn("pipewire-pulse", ["pipewire-pulse"])
            self._wait(p, "pipewire-pulse", self._answers)
            self._devices()
        except BaseException:
            self.close()
            raise
        return self

    def _answers(self):
        r = subprocess.run(["timeout", "5", "pactl", "info"], env=dict(os.environ, **self.env()),
                           capture_output=True, text=True)
        return r.returncode == 0 and "Server Name" in r.stdout

    def _devices(self):
        self.load("speakers", "module-null-sink", "sink_name=speakers",
                  "sink_properties=device.description=Speakers")
        self.load("micfeed", "module-null-sink", "sink_name=micfeed", "sink_properties=device.description=MicFeed")
        self.add_microphone()
        # The default is kept by WirePlumber, which may take the new sink a moment later.
        h.wait_for(lambda: self.pactl("set-default-sink", "speakers") is not None
                   and self.pactl("get-default-sink").strip() == "speakers", 5, interval=0.05,
                   what="the speakers to be the default sink")

    def add_microphone(self):
        """The microphone "mic" (again, after unplug_microphone)."""
        self.load("mic", "module-remap-source", "master=micfeed.monitor", "source_name=mic",
                  "source_properties=device.description=Mic")
        h.wait_for(lambda: "mic" in self.sources(), 5, interval=0.05, what="the microphone to appear")

    def unplug_microphone(self):
        self.pactl("unload-module", self.modules.pop("mic"))
        h.wait_for(lambda: "mic" not in self.sources(), 5, interval=0.05, what="the microphone to go")

    def close(self):
        for name, proc, _ in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs = []
        shutil.rmtree(self.dir, ignore_errors=True)

    def logs(self, last=15):
        out = []
        for name, _, log in self.procs:
            try:
                with open(log, errors="replace") as f:
                    tail = f.read().splitlines()[-last:]
            except OSError:
                tail = []
            out.append(f"--- {name}\n" + "\n".join(tail))
        return "\n".join(out)

    # --- pactl ------------------------------------------------------------

    def pactl(self, *args, check=True):
        r = subprocess.run(["timeout", "10", "pactl", *map(str, args)], env=dict(os.environ, **self.env()),
                           capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError(f"pactl {' '.join(map(str, args))}: {r.returncode} {r.stderr}")
        return r.stdout

    def load(self, name, module, *args):
        self.modules[name] = self.pactl("load-module", module, *args).strip()

    def sources(self):
        """Names of the sources the server offers now."""
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sources").splitlines() if "\t" in line]


class Tone:
    """A sine played into a sink of the server until stopped: pacat fed by a
    thread, so it plays as long as it is needed and stops at once."""

    def __init__(self, server, sink, freq, volume=0.5):
        self.freq = freq
        period = RATE // math.gcd(RATE, freq)  # whole cycles: the chunk repeats without a click
        amp = int(32767 * volume)
        one = [int(amp * math.sin(2 * math.pi * freq * i / RATE)) for i in range(period)]
        self.chunk = b"".join(struct.pack("<hh", s, s) for s in one) * max(1, 4800 // period)
        self.proc = subprocess.Popen(["pacat", "--playback", "-d", sink, "--raw", "--format=s16le",
                                      f"--rate={RATE}", "--channels=2", "--latency-msec=50"],
                                     env=dict(os.environ, **server.env()), stdin=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self._thread = threading.Thread(target=self._feed, daemon=True)
        self._thread.start()

    def _feed(self):
        try:
            while True:
                self.proc.stdin.write(self.chunk)
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._thread.join(5)
        try:
            self.proc.stdin.close()
        except OSError:
            pass


def save_choice(config_home, source, mic="mic", mic_name="Mic"):
    """Saves the program's sound choice as its window would (sound.json,
    owner-only, beside config.json), before the program starts: "none",
    "computer", "mic" or "both" (the last two with the microphone `mic`)."""
    folder = os.path.join(config_home, "WrenfieldShare")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    choice = {"source": source}
    if source in ("mic", "both"):
        choice.update(mic_id=mic, mic_name=mic_name)
    fd = os.open(os.path.join(folder, "sound.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(choice, f)


# --- at the ingest ---------------------------------------------------------

class Heard:
    """What a player got from the ingest: the sound track as the stream
    declares it (codec None when it has none) and its decoded samples (mono,
    16 bit, 48 kHz), plus whether a picture came with it."""

    def __init__(self, codec, rate, channels, video, samples):
        self.codec, self.rate, self.channels, self.video, self.samples = codec, rate, channels, video, samples

    def __repr__(self):
        return f"Heard({self.codec}, {self.rate} Hz, {self.channels}, video={self.video}, {len(self.samples)} samples)"


AUDIO_LINE = re.compile(r"Stream #0:\d+.*?: Audio: (\w+).*?, (\d+) Hz, ([\w.()]+)")


def hear(url, seconds=2.0, skip=0.5, timeout=30, analyze=1.0):
    """Joins the live stream at `url` and takes `seconds` of its sound from
    `skip` s after joining. Its tracks are those seen in its first `analyze`
    s: the picture may come later than that (the encoder's delay), so give a
    few seconds where a missing track matters. Fails when the stream cannot
    be read within `timeout` (an RTMP read waits forever on its own)."""
    r = subprocess.run(["timeout", str(timeout), "ffmpeg", "-nostdin", "-hide_banner", "-v", "info",
                        "-rw_timeout", "10000000", "-analyzeduration", str(int(analyze * 1e6)), "-i", url,
                        "-map", "0:a:0?", "-ss", str(skip), "-t", str(seconds),
                        "-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"], capture_output=True)
    log = r.stderr.decode(errors="replace")
    # The input's streams come before the output's.
    declared = log.split("Output #0", 1)[0].split("Stream mapping", 1)[0]
    if "Input #0" not in declared:
        raise AssertionError(f"the ingest's stream could not be read ({r.returncode}):\n{log}")
    video = re.search(r"Stream #0:\d+.*?: Video: ", declared) is not None
    m = AUDIO_LINE.search(declared)
    if not m:
        return Heard(None, None, None, video, ())
    if r.returncode != 0:
        raise AssertionError(f"the ingest's sound could not be decoded ({r.returncode}):\n{log}")
    n = len(r.stdout) // 2
    if n < RATE * seconds * 0.9:
        raise AssertionError(f"only {n} samples of sound from the ingest:\n{log}")
    return Heard(m.group(1), int(m.group(2)), m.group(3), video, struct.unpack(f"<{n}h", r.stdout[:2 * n]))


def _fft(x):
    """Radix-2 FFT of a list of complex numbers whose length is a power of two."""
    n = len(x)
    j = 0
    x = list(x)
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j |= bit
        if i < j:
            x[i], x[j] = x[j], x[i]
    size = 2
    while size <= n:
        w = cmath.exp(-2j * math.pi / size)
        half = size // 2
        for start in range(0, n, size):
            wk = 1
            for k in range(start, start + half):
                t = x[k + half] * wk
                x[k + half] = x[k] - t
                x[k] += t
                wk *= w
        size *= 2
    return x


def spectrum(samples, rate=RATE, size=8192):
    """Average magnitude per frequency bin (rate/size Hz wide, Hann window) over
    the whole windows that fit in `samples`, normalised so that a full-scale
    sine has magnitude 1 at its bin."""
    windows = len(samples) // size
    if windows == 0:
        raise ValueError(f"{len(samples)} samples are fewer than one window of {size}")
    hann = [0.5 - 0.5 * math.cos(2 * math.pi * i / size) for i in range(size)]
    total = [0.0] * (size // 2)
    for w in range(windows):
        chunk = samples[w * size:(w + 1) * size]
        bins = _fft([s * hw for s, hw in zip(chunk, hann)])
        for k in range(size // 2):
            total[k] += abs(bins[k])
    scale = windows * 32768 * size / 4  # a Hann window halves a sine's bin
    return [t / scale for t in total]


def peaks(samples, rate=RATE, size=8192, count=4, floor=0.01):
    """The strongest tones in `samples`, strongest first: (Hz, magnitude) of
    local maxima above `floor` (1 = full scale), at most `count`."""
    mag = spectrum(samples, rate, size)
    found = [(k * rate / size, m) for k, m in enumerate(mag[1:-1], 1)
             if m >= floor and m >= mag[k - 1] and m > mag[k + 1]]
    return sorted(found, key=lambda p: -p[1])[:count]


def has_tone(found, freq):
    # FFmpeg's aresample=async=1000 may stretch the sound by up to 1000
    # samples a second (2.1 %) to follow its source's clock, which a null
    # sink on a loaded machine lets slip: 1 kHz was once heard at 984 Hz.
    tolerance = max(15, 0.03 * freq)
    return any(abs(f - freq) <= tolerance for f, _ in found)


def dominant(found):
    """The frequency of the strongest tone, or None for silence."""
    return found[0][0] if found else None


def level(samples):
    """RMS of the samples, 1 = a full-scale square."""
    if not samples:
        return 0.0
    return math.sqrt(sum(s * s for s in samples) / len(samples)) / 32768
