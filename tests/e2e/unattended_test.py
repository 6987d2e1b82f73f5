"""End-to-end: the program started as the login starts it, with a recorded
choice and a saved key, and a stream that keeps on trying while its ingest is
away.

    scripts/with-display --tray --size 1280x720 -- python3 -B -m unittest unattended_test.Resume
"""

import json
import os
import subprocess
import time
import unittest

import harness as h

PUBLISH_TIMEOUT = 40
# A waiting row: why, then the next attempt's time.
WAITING = " · 次の試行 "
RETRY_WAIT_MS = 5000


class UnattendedCase(unittest.TestCase):
    def setUp(self):
        self.ingest = h.Ingest()
        self.addCleanup(self.ingest.close)
        self.ingest.start()
        self.app = h.App(self.ingest.host, {"WRENFIELD_RETRY_WAIT_MS": str(RETRY_WAIT_MS)})
        self.addCleanup(self.app.close)

    def save_key(self, key):
        folder = os.path.join(self.app.config_home, "WrenfieldShare")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"stream_key": key}, f)

    def start_resumed(self, *choice):
        self.app.proc = subprocess.Popen([h.APP, "--resume", *choice], cwd=self.app.workdir, env=self.app.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def publisher_args(self):
        pids = h.ffmpeg_publishing_to(self.ingest.host)
        self.assertEqual(len(pids), 1, f"one FFmpeg publishes, found {pids}")
        return h.process_cmdline(pids[0])


class Resume(UnattendedCase):
    def test_resume_waits_for_its_window_and_streams_it_with_no_window_shown(self):
        key = "e2e-resume"
        title = "自動 \"配信\" 100% C:\\窓"
        self.save_key(key)
        before = self.app.config_bytes()
        self.start_resumed("window", "--target", title)
        # The window it records is not open yet: it waits and says why.
        h.wait_for(lambda: any(t.startswith(f"ウィンドウ「{title}」が見つかりません{WAITING}")
                               for _, t in self.app.status.statuses()), 30,
                   what="the waiting status")
        self.assertIsNone(self.ingest.publishing(key))
        win = h.TestWindow(title, 320, 240)
        self.addCleanup(win.close)
        h.wait_for(lambda: self.ingest.publishing(key), PUBLISH_TIMEOUT, what="the resumed stream")
        args = self.publisher_args()
        self.assertEqual(args[args.index("-window_id") + 1], str(win.id))
        self.assertEqual(args[-1], self.ingest.url(key))
        h.wait_for(lambda: "✓ 配信を自動で開始しました" in self.app.status.notifications(), 10,
                   what="the resumed notification")
        self.assertEqual(self.app.status.notifications().count("✓ 配信を自動で開始しました"), 1)
        # No window at any time, and the settings untouched.
        for _ in range(10):
            self.assertIsNone(self.app.main_window())
            time.sleep(0.2)
        self.assertEqual(self.app.config_bytes(), before)


class KeepTrying(UnattendedCase):
    def test_an_ingest_away_for_minutes_is_streamed_to_again_after_it_returns(self):
        key = "e2e-keep-trying"
        self.save_key(key)
        self.start_resumed("desktop")
        h.wait_for(lambda: self.ingest.publishing(key), PUBLISH_TIMEOUT, what="the resumed stream")
        h.wait_for(lambda: (self.app.status.last_status() or "").startswith("配信中"), PUBLISH_TIMEOUT,
                   what="the streaming status\n" + self.app.status.excerpt())

        live_until = len(self.app.status.statuses())
        self.ingest.stop()
        # The quick recovery gives up after about a minute; then it waits.
        h.wait_for(lambda: any(WAITING in t for _, t in self.app.status.statuses()[live_until:]), 180,
                   what="the waiting status")
        gone_from = len(self.app.status.statuses())
        time.sleep(2 * RETRY_WAIT_MS / 1000)  # a few more attempts while it is away
        self.assertIsNone(self.ingest.publishing(key))
        self.ingest.start()
        back_at = time.monotonic()
        h.wait_for(lambda: self.ingest.publishing(key), RETRY_WAIT_MS / 1000 + PUBLISH_TIMEOUT,
                   what="the stream to come back")
        self.assertLess(time.monotonic() - back_at, RETRY_WAIT_MS / 1000 + PUBLISH_TIMEOUT)
        away = [t for _, t in self.app.status.statuses()[gone_from:]]
        streaming_at = next(i for i, t in enumerate(away + ["配信中"]) if t.startswith("配信中"))
        self.assertTrue(all(not t.startswith("配信中") for t in away[:streaming_at]))
        self.assertTrue(any(WAITING in t for t in away[:streaming_at]), self.app.status.excerpt())
        h.wait_for(lambda: "✓ 配信が再開しました" in self.app.status.notifications(), 20,
                   what="the stream-back notification\n" + self.app.status.excerpt())
        notes = self.app.status.notifications()
        self.assertEqual(notes.count("⚠ 配信が途切れたままです。再接続を待っています"), 1, notes)
        self.assertEqual(notes.count("✓ 配信が再開しました"), 1, notes)


if __name__ == "__main__":
    unittest.main()
