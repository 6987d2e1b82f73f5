"""End-to-end: sound at the ingest. One private sound server for the whole
file (tests/e2e/sound.py): the computer's speakers play 1 kHz, the microphone
hears 440 Hz.

FFmpegAlone proves the sound server and the analysis with FFmpeg alone, the
way the program publishes, before the program is trusted with them.

Run under a private display (tests/e2e/CMakeLists.txt does):
    scripts/with-display --tray --size 1280x720 -- python3 -B -m unittest -v sound_test
"""

import os
import subprocess
import unittest

import harness as h
import sound

PUBLISH_TIMEOUT = 40

server = None
tones = []


def setUpModule():
    global server
    server = sound.SoundServer().start()
    tones.append(sound.Tone(server, "speakers", sound.COMPUTER_TONE))
    tones.append(sound.Tone(server, "micfeed", sound.MIC_TONE))
    # A sink nothing plays into.
    server.load("quiet", "module-null-sink", "sink_name=quiet")


def tearDownModule():
    for tone in tones:
        tone.stop()
    if server:
        server.close()


class IngestCase(unittest.TestCase):
    def setUp(self):
        self.ingest = h.Ingest()
        self.addCleanup(self.ingest.close)
        self.ingest.start()

    def assert_sound(self, key, present, absent):
        """The ingest's stream of `key` carries AAC at 48 kHz with the tones in
        `present` among its strongest and none of those in `absent`."""
        heard = sound.hear(self.ingest.url(key))
        self.assertEqual((heard.codec, heard.rate, heard.channels), ("aac", 48000, "stereo"), heard)
        found = sound.peaks(heard.samples)
        for freq in present:
            self.assertTrue(sound.has_tone(found, freq), f"{freq} Hz not among the tones heard: {found}")
        for freq in absent:
            self.assertFalse(sound.has_tone(found, freq), f"{freq} Hz heard, but it was not chosen: {found}")
        if len(present) == 1:
            self.assertAlmostEqual(sound.dominant(found), next(iter(present)), delta=15, msg=found)
        return found


class FFmpegAlone(IngestCase):
    """A plain FFmpeg: a test picture and the sound server's sources, AAC
    48 kHz stereo 128 kb/s in FLV, as the program publishes them."""

    CASES = [
        # name, inputs, filter, heard, not heard
        ("computer", ["speakers.monitor"], None, {sound.COMPUTER_TONE}, {sound.MIC_TONE}),
        ("microphone", ["mic"], None, {sound.MIC_TONE}, {sound.COMPUTER_TONE}),
        ("both", ["speakers.monitor", "mic"], "amix=inputs=2", {sound.COMPUTER_TONE, sound.MIC_TONE}, set()),
        # A source nobody plays into: silence, no tone at all.
        ("silent", ["quiet.monitor"], None, set(), {sound.COMPUTER_TONE, sound.MIC_TONE}),
    ]

    def publish(self, key, sources, mix):
        args = ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10"]
        for src in sources:
            args += ["-thread_queue_size", "1024", "-f", "pulse", "-i", src]
        if mix:
            args += ["-filter_complex", f"[1:a][2:a]{mix}[a]", "-map", "0:v", "-map", "[a]"]
        else:
            args += ["-map", "0:v", "-map", "1:a"]
        args += ["-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-c:a", "aac", "-b:a", "128k", "-ar", "48000",
                 "-ac", "2", "-f", "flv", self.ingest.url(key)]
        proc = subprocess.Popen(args, env=dict(os.environ, **server.env()),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(), proc.stderr.close()))
        h.wait_for(lambda: self.ingest.publishing(key) or proc.poll() is not None, PUBLISH_TIMEOUT,
                   what="the publish")
        if proc.poll() is not None:
            self.fail(f"FFmpeg ended with {proc.returncode}: {proc.stderr.read().decode(errors='replace')}")

    def test_each_source_is_heard_at_the_ingest(self):
        for name, sources, mix, present, absent in self.CASES:
            with self.subTest(name):
                key = f"ffmpeg-{name}"
                self.publish(key, sources, mix)
                found = self.assert_sound(key, present, absent)
                if not present:
                    self.assertEqual(found, [], "silence holds no tone")


if __name__ == "__main__":
    unittest.main()
