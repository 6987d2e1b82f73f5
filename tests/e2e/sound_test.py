"""End-to-end: sound at the ingest. One private sound server for the whole
file (tests/e2e/sound.py): the computer's speakers play 1 kHz, the microphone
hears 440 Hz.

FFmpegAlone proves the sound server and the analysis with FFmpeg alone, the
way the program publishes, before the program is trusted with them. The
other classes run the real program, its sound chosen in its saved choice
(sound.json beside config.json, which the window opens with), and read what
its row said from WRENFIELD_STATUS_LOG.

Run under a private display (tests/e2e/CMakeLists.txt does):
    scripts/with-display --tray --size 1280x720 -- python3 -B -m unittest -v sound_test
"""

import json
import os
import subprocess
import unittest

import harness as h
import sound

PUBLISH_TIMEOUT = 40

LIVE = "配信中"
WITHOUT_SOUND = "音声なしで配信中"
WITHOUT_MIC = "マイクなしで配信中"
NO_MIC = "マイクが見つかりません"
SILENT = "音声が30秒以上無音です"

server = None
tones = []


def setUpModule():
    global server
    server = sound.SoundServer().start()
    try:
        tones.append(sound.Tone(server, "speakers", sound.COMPUTER_TONE))
        tones.append(sound.Tone(server, "micfeed", sound.MIC_TONE))
        # A sink nothing plays into.
        server.load("quiet", "module-null-sink", "sink_name=quiet")
    except BaseException:
        tearDownModule()
        raise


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


class ProgramCase(IngestCase):
    """The real program with a saved sound choice, streaming the desktop."""

    def launch(self, key, source, extra_env=None):
        """Starts the program with `source` ("none", "computer", "mic", "both")
        saved as its sound, presses start, and waits for the publish."""
        self.app = h.App(self.ingest.host, dict(server.env(), **(extra_env or {})))
        self.addCleanup(self.app.close)
        sound.save_choice(self.app.config_home, source)
        self.app.start()
        self.app.type_key(key)
        self.app.click_color(h.COLOR_START)
        self.wait_status(lambda: self.ingest.publishing(key), PUBLISH_TIMEOUT, "the ingest to accept the publish")
        return self.line()

    def line(self):
        pids = self.app.children_ffmpeg()
        self.assertEqual(len(pids), 1, f"one FFmpeg runs, found {pids}")
        return h.process_cmdline(pids[0])

    def wait_status(self, predicate, timeout, what):
        """wait_for, failing with what the program showed."""
        try:
            return h.wait_for(predicate, timeout, what=what)
        except AssertionError as e:
            self.fail(f"{e}; the status log:\n{self.app.status.excerpt()}")

    def wait_live(self, words, timeout=20):
        """Waits until the row says `words` (and no more of the sound)."""
        def said():
            text = self.app.status.last_status() or ""
            return text.startswith(words) and not text.startswith(words + "（") and SILENT not in text
        self.wait_status(said, timeout, f"the row to say {words}")


class Choices(ProgramCase):
    CASES = [
        # saved source, heard, not heard
        ("computer", {sound.COMPUTER_TONE}, {sound.MIC_TONE}),
        ("mic", {sound.MIC_TONE}, {sound.COMPUTER_TONE}),
    ]

    def test_the_saved_sound_is_heard_at_the_ingest(self):
        for source, present, absent in self.CASES:
            with self.subTest(source):
                key = f"sound-{source}"
                line = self.launch(key, source)
                self.assertEqual(line.count("pulse"), len(present), line)
                self.assert_sound(key, present, absent)
                self.wait_live(LIVE)
                self.app.close()

    def test_both_chosen_in_the_row_are_mixed(self):
        key = "sound-both"
        self.app = h.App(self.ingest.host, server.env())
        self.addCleanup(self.app.close)
        self.app.start()
        self.app.type_key(key)
        # Tab order: key, encoder box, four mode buttons, then the sound row
        # (the desktop mode has no target list); its fourth entry.
        self.app.keys(*["Tab"] * 6, "Down", "Down", "Down")
        saved = os.path.join(self.app.config_home, "WrenfieldShare", "sound.json")
        # The microphones are listed once a choice first takes one; the
        # choice is saved again with the first of them when the list comes.
        want = {"source": "both", "mic_id": "mic", "mic_name": "Mic"}
        seen = []

        def saved_choice():
            if os.path.exists(saved):
                seen.append(json.loads(open(saved, "rb").read() or b"null"))
                return seen[-1] == want
            return False

        try:
            h.wait_for(saved_choice, 10, what="the row's choice saved with its microphone")
        except AssertionError as e:
            self.fail(f"{e}; last saved: {seen[-1:]}")
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600)
        self.app.click_color(h.COLOR_START)
        self.wait_status(lambda: self.ingest.publishing(key), PUBLISH_TIMEOUT, "the ingest to accept the publish")
        line = self.line()
        self.assertEqual(line.count("pulse"), 2, line)
        self.assertEqual(line[line.index("-filter_complex") + 1].split(",")[0],
                         "amix=inputs=2:duration=longest:normalize=0", line)
        self.assert_sound(key, {sound.COMPUTER_TONE, sound.MIC_TONE}, set())
        self.wait_live(LIVE)
        # The choice lives beside the settings, which keep their one member.
        self.assertEqual(json.loads(self.app.config_bytes()), {"stream_key": key})

    def test_no_sound_chosen_streams_the_picture_alone(self):
        key = "sound-none"
        line = self.launch(key, "none")
        self.assertFalse({"pulse", "-c:a", "-af", "-filter_complex"} & set(line), line)
        heard = sound.hear(self.ingest.url(key), analyze=5)
        self.assertTrue(heard.video, heard)
        self.assertIsNone(heard.codec, heard)
        self.wait_live(LIVE)


class MissingMicrophone(ProgramCase):
    def test_streams_the_picture_says_why_and_tries_again(self):
        key = "sound-nomic"
        server.unplug_microphone()
        self.addCleanup(lambda: "mic" in server.modules or server.add_microphone())
        # A periodic restart soon, so that the microphone is seen tried again.
        line = self.launch(key, "mic", {"WRENFIELD_RESTART_INTERVAL_MS": "20000"})
        self.assertNotIn("pulse", line)
        self.wait_status(lambda: (self.app.status.last_status() or "").startswith(f"{WITHOUT_SOUND}（{NO_MIC}）"),
                         20, "the row to say the stream goes without sound, and why")
        heard = sound.hear(self.ingest.url(key), analyze=5)
        self.assertTrue(heard.video, heard)
        self.assertIsNone(heard.codec, heard)

        # Plugged in again: the next launch (the periodic restart) has it.
        first = self.ingest.publisher_id(key)
        server.add_microphone()
        self.wait_status(lambda: self.ingest.publisher_id(key) not in (None, first), 60, "the restart's publish")
        self.assertIn("mic", self.line())
        self.wait_live(LIVE)
        self.assert_sound(key, {sound.MIC_TONE}, {sound.COMPUTER_TONE})

    def test_both_without_the_microphone_keep_the_computers_sound(self):
        key = "sound-both-nomic"
        server.unplug_microphone()
        self.addCleanup(lambda: "mic" in server.modules or server.add_microphone())
        line = self.launch(key, "both")
        self.assertEqual(line.count("pulse"), 1, line)
        self.wait_status(lambda: (self.app.status.last_status() or "").startswith(f"{WITHOUT_MIC}（{NO_MIC}）"),
                         20, "the row to say the stream goes without the microphone, and why")
        self.assert_sound(key, {sound.COMPUTER_TONE}, {sound.MIC_TONE})


class Silence(ProgramCase):
    """A microphone that stays silent for 30 s while streaming is said, and
    the note goes once sound comes back. The one test that waits the real
    30 s."""

    def test_silent_microphone_is_said_and_cleared(self):
        key = "sound-silent"
        mic_tone = tones[1]
        mic_tone.stop()

        def speak_again():
            if tones[1] is mic_tone:
                tones[1] = sound.Tone(server, "micfeed", sound.MIC_TONE)
        self.addCleanup(speak_again)
        self.launch(key, "mic")
        self.wait_live(LIVE)
        live_at = next(t for t, text in self.app.status.statuses() if text.startswith(LIVE))
        self.wait_status(lambda: SILENT in (self.app.status.last_status() or ""), 90, "the silence note")
        noted_at = next(t for t, text in self.app.status.statuses() if SILENT in text)
        # FFmpeg counts the 30 s from its first sound, a little before the row said live.
        self.assertGreater(noted_at - live_at, 25, self.app.status.excerpt())
        self.assertTrue(self.app.status.last_status().startswith(LIVE + " · " + SILENT), self.app.status.excerpt())

        speak_again()
        self.wait_live(LIVE)
        self.assertTrue(self.ingest.publishing(key))
        self.assert_sound(key, {sound.MIC_TONE}, {sound.COMPUTER_TONE})


if __name__ == "__main__":
    unittest.main()
