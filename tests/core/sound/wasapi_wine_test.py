#!/usr/bin/env python3
"""The Windows feeder under Wine, through Wine's own sound devices.

Wine's WASAPI (winepulse) is served by a private sound server (PipeWire and
its PulseAudio interface, tests/e2e/sound.py) that offers a microphone "Mic"
with a 440 Hz tone spoken into it. sound_probe.exe opens the chosen sound as
a launch does and feeds it to FFmpeg for Windows, which publishes it to a
local ingest; what the ingest carries is read back and its tones measured.

What Wine lacks: loopback capture. Wine 8 initialises a loopback stream on
the render device but refuses its capture service
(IAudioClient::GetService(IAudioCaptureClient) returns 0x88890003,
AUDCLNT_E_WRONG_ENDPOINT_TYPE), so the computer's sound is checked through
the feeder's seam with a sine in the loopback's place; on Windows the same
code reads the render device's mix.

  wasapi_wine_test.py <sound_probe.exe> <ffmpeg.exe>
"""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness as h  # noqa: E402
import sound  # noqa: E402

PROBE = FFMPEG = None
LOOPBACK_REFUSED = "パソコンの音を取り込めません: WASAPI 0x88890003 AUDCLNT_E_WRONG_ENDPOINT_TYPE"
FAKE_COMPUTER_TONE = sound.COMPUTER_TONE


class Probe:
    """sound_probe.exe stream ...: what it opened, then FFmpeg publishing
    until its standard input closes."""

    def __init__(self, env, url, source, mic, fake_hz=None):
        argv = ["wine64", PROBE, "stream", FFMPEG, url, source, mic] + ([str(fake_hz)] if fake_hz else [])
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.got = self._line("got ")
        self.why = self._line("why ")

    def _line(self, prefix):
        line = self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\r\n")
        if not line.startswith(prefix):
            raise AssertionError(f"expected {prefix!r}..., the probe said {line!r}")
        return line[len(prefix):]

    def feeding(self):
        return self._line("feeding") == ""

    def close(self):
        """Tells it to end; its exit code."""
        try:
            self.proc.stdin.close()
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the probe did not end once told to") from None
        finally:
            self.proc.stdout.close()


class WasapiUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = sound.SoundServer().start()
        cls.ingest = h.Ingest().start()
        cls.env = dict(os.environ, **cls.server.env())
        cls.mic_tone = sound.Tone(cls.server, "micfeed", sound.MIC_TONE)

    @classmethod
    def tearDownClass(cls):
        cls.mic_tone.stop()
        cls.ingest.close()
        cls.server.close()

    def stream(self, key, source, mic="Mic", fake_hz=None):
        """Publishes with the probe; (got, why, the tones heard at the ingest)."""
        p = Probe(self.env, self.ingest.url(key), source, mic, fake_hz)
        try:
            self.assertTrue(p.feeding())
            h.wait_for(lambda: self.ingest.publishing(key) is not None, 60, what=f"{key} publishing")
            heard = sound.hear(self.ingest.url(key), analyze=2)
        finally:
            self.assertEqual(p.close(), 0)
        self.assertEqual((heard.codec, heard.rate), ("aac", sound.RATE), heard)
        return p.got, p.why, sound.peaks(heard.samples)

    def test_microphones_are_listed_by_their_names(self):
        out = subprocess.run(["wine64", PROBE, "list"], env=self.env, capture_output=True, timeout=120)
        names = [line.split("\t", 1)[1] for line in out.stdout.decode("utf-8").replace("\r", "").splitlines()]
        self.assertIn("Mic", names)

    def test_the_microphone_reaches_the_ingest(self):
        got, why, found = self.stream("mic", "mic")
        self.assertEqual((got, why), ("mic", ""))
        self.assertAlmostEqual(sound.dominant(found), sound.MIC_TONE, delta=15, msg=found)

    def test_both_without_loopback_streams_the_microphone_and_says_why(self):
        got, why, found = self.stream("both", "both")
        self.assertEqual((got, why), ("mic", LOOPBACK_REFUSED))
        self.assertAlmostEqual(sound.dominant(found), sound.MIC_TONE, delta=15, msg=found)

    def test_both_are_mixed_into_the_one_input(self):
        got, why, found = self.stream("mixed", "both", fake_hz=FAKE_COMPUTER_TONE)
        self.assertEqual((got, why), ("both", ""))
        for tone in (sound.MIC_TONE, FAKE_COMPUTER_TONE):
            self.assertTrue(sound.has_tone(found, tone), f"{tone} Hz not among {found}")

    def test_what_cannot_be_had_leaves_no_source(self):
        for source, mic, why in (("mic", "Nope", "マイクが見つかりません"), ("computer", "Mic", LOOPBACK_REFUSED)):
            p = Probe(self.env, self.ingest.url("none"), source, mic)
            self.assertEqual((p.got, p.why), ("none", why))
            self.assertEqual(p.close(), 3)


if __name__ == "__main__":
    PROBE, FFMPEG = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
