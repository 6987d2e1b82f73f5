"""End-to-end: the status line tells the truth. The real program and the real
FFmpeg against an ingest whose network dies for good, one that is down and a
healthy local nginx RTMP ingest; what the program showed is read from its
WRENFIELD_STATUS_LOG.

Run one class per private display (tests/e2e/CMakeLists.txt does):
    scripts/with-display --tray --size 1280x720 -- python3 -B -m unittest status_test.Stall
"""

import re
import time
import unittest

import harness as h

PUBLISH_TIMEOUT = 40
GONE_TIMEOUT = 15

LIVE = "配信中"
CONNECTING = "接続中"
RECONNECTING = "再接続中"
START_FAILED = "⚠ 起動失敗: "
GAVE_UP = "⚠ 再接続できませんでした: "
# A waiting row: why, then the next attempt's time.
WAITING = " · 次の試行 "
WAITING_NOTICE = "⚠ 配信が途切れたままです。再接続を待っています"

# "配信中 · 10 fps · 998 kb/s · 00:12:34"
FIGURES = re.compile(r"配信中 · (\d+) fps · (\d+) kb/s · (\d{2}):([0-5]\d):([0-5]\d)\Z")

# The recovery's attempts before it gives up.
MAX_ATTEMPTS = 6


def seconds(match):
    hh, mm, ss = (int(match.group(i)) for i in (3, 4, 5))
    return hh * 3600 + mm * 60 + ss


def live_stretches(statuses, now):
    """(begin, end, texts) of each run of consecutive statuses that say live."""
    stretches = []
    begin, texts = None, []
    for seen, text in statuses:
        if text.startswith(LIVE):
            if begin is None:
                begin, texts = seen, []
            texts.append(text)
        elif begin is not None:
            stretches.append((begin, seen, texts))
            begin = None
    if begin is not None:
        stretches.append((begin, now, texts))
    return stretches


def waits_before_relaunch(statuses):
    """Seconds from each drop (live, then reconnecting) to the next launch."""
    waits, dropped, previous = [], None, ""
    for seen, text in statuses:
        if text.startswith(RECONNECTING) and previous.startswith(LIVE):
            dropped = seen
        elif text == CONNECTING and dropped is not None:
            waits.append(seen - dropped)
            dropped = None
        previous = text
    return waits


class StatusCase(unittest.TestCase):
    def launch(self, host, key):
        self.app = h.App(host)
        self.addCleanup(self.app.close)
        self.app.start()
        self.app.type_key(key)
        self.app.click_color(h.COLOR_START)

    def wait_status(self, predicate, timeout, what):
        """wait_for, failing with what the program showed."""
        try:
            return h.wait_for(predicate, timeout, what=what)
        except AssertionError as e:
            self.fail(f"{e}; the status log:\n{self.app.status.excerpt()}")

    def assert_no_secrets(self, key):
        log = self.app.status.raw()
        self.assertNotIn(key.lower(), log.lower(), "the key shows in a status or notification")
        self.assertNotIn("rtmp://", log.lower(), "the ingest address shows in a status or notification")


class Stall(StatusCase):
    """A live stream whose network dies for good: noticed on the ingest's
    missing acknowledgements, recovered with a growing back-off, then left
    waiting to reconnect (never live, no FFmpeg running between the tries).
    Needs its own network namespace (tests/e2e/private-network)."""

    def test_dead_network_is_a_drop_and_recovery_turns_to_waiting(self):
        if not h.in_private_network():
            self.fail("needs its own network namespace: run it through tests/e2e/private-network")
        key = "e2e-Stall_Key7"
        ingest = h.Ingest()
        self.addCleanup(ingest.close)
        ingest.start()
        self.launch(ingest.host, key)
        log = self.app.status
        h.wait_for(lambda: ingest.publishing(key), PUBLISH_TIMEOUT, what="the ingest to accept the publish")
        self.wait_status(lambda: (log.last_status() or "").startswith(LIVE), 15, f"{LIVE} once published")
        drop = h.PacketDrop(ingest.port).start()
        self.addCleanup(drop.stop)
        dropped = time.monotonic()

        self.wait_status(lambda: any(t.startswith(RECONNECTING) for seen, t in log.statuses() if seen >= dropped),
                         30, f"{RECONNECTING} in the status log")
        first_reconnect = next(seen for seen, t in log.statuses() if seen >= dropped and t.startswith(RECONNECTING))

        # Back-off 2 s x1.5 over six attempts, each failing when it has not
        # published within its bound: about two minutes.
        deadline = time.monotonic() + 240
        while True:
            now = time.monotonic()
            shown = [(seen, t) for seen, t in log.statuses() if seen >= first_reconnect]
            stretches = live_stretches(shown, now)
            if stretches:
                self.fail(f"live again on a dead network ({stretches[0][2][0]!r}):\n{log.excerpt()}")
            if any(t.startswith(GAVE_UP) for _, t in shown):
                self.fail(f"a stream that was live was given up instead of waiting:\n{log.excerpt()}")
            if any(WAITING in t for _, t in shown):
                break
            if now > deadline:
                self.fail(f"not waiting to reconnect after 240 s:\n{log.excerpt()}")
            time.sleep(0.1)

        waiting = next(t for _, t in log.statuses() if WAITING in t)
        self.assertRegex(waiting.split(WAITING)[-1], r"\A\d{2}:\d{2}:\d{2}\Z", "the next try's time")
        # The window stays hidden while streaming, so the tray tells it too.
        self.wait_status(lambda: WAITING_NOTICE in log.notifications(), 5, "the waiting notification")

        h.wait_for(lambda: not h.ffmpeg_publishing_to(ingest.host), GONE_TIMEOUT,
                   what="no FFmpeg left while waiting")
        time.sleep(5)
        # One drop from live, then every attempt of the quick recovery, each
        # later than the one before.
        waits = waits_before_relaunch([(seen, t) for seen, t in log.statuses() if seen >= dropped])
        self.assertEqual(len(waits), 1, log.excerpt(200))
        after = [(seen, t) for seen, t in log.statuses() if seen >= first_reconnect]
        relaunches = [seen for (seen, t), (_, before) in zip(after[1:], after)
                      if t == CONNECTING and before != CONNECTING]
        self.assertEqual(len(relaunches), MAX_ATTEMPTS, log.excerpt(200))
        gaps = [b - a for a, b in zip(relaunches, relaunches[1:])]
        self.assertTrue(all(a < b for a, b in zip(gaps, gaps[1:])),
                        f"the back-off does not grow: {[round(g, 1) for g in gaps]}")
        self.assert_no_secrets(key)


class Refused(StatusCase):
    def test_ingest_down_names_the_refusal(self):
        key = "e2e-Refused_Key9"
        self.launch(f"127.0.0.1:{h.free_port()}", key)
        log = self.app.status

        failed = self.wait_status(lambda: next((t for _, t in log.statuses() if t.startswith(START_FAILED)), None),
                                  30, "the start failure in the status log")
        self.assertIn("Connection refused", failed, log.excerpt())
        self.wait_status(lambda: failed in log.notifications(), 5, "the start failure notification")
        self.assertFalse(any(t.startswith(LIVE) for _, t in log.statuses()), log.excerpt())
        self.assert_no_secrets(key)


class Figures(StatusCase):
    def test_live_figures_match_what_the_ingest_receives(self):
        key = "e2e-figures"
        ingest = h.Ingest()
        self.addCleanup(ingest.close)
        ingest.start()
        # Noise keeps the encoder at its target rate; a still desktop trickles
        # a few kb/s, which FFmpeg's output buffer skews.
        win = h.TestWindow("e2e noise", 320, 240, noise=True)
        self.addCleanup(win.close)
        self.launch(ingest.host, key)
        h.wait_for(lambda: ingest.publishing(key), PUBLISH_TIMEOUT, what="the ingest to accept the publish")
        h.wait_for(lambda: (ingest.publish_time_ms(key) or 0) >= 15000, 30, what="15 s of publishing")

        line = self.app.status.last_status()
        stream = ingest.publishing(key)
        self.assertIsNotNone(stream)
        m = FIGURES.match(line or "")
        self.assertIsNotNone(m, f"not a live figures line: {line!r}\n{self.app.status.excerpt()}")
        fps, kbps, shown = int(m.group(1)), int(m.group(2)), seconds(m)

        # The rate asked of FFmpeg, not the one in the stream's metadata:
        # FFmpeg guesses that from x11grab's wall-clock stamps of the first
        # frames, and a loaded machine declares 20 for a 10 fps capture.
        pids = h.ffmpeg_publishing_to(ingest.host)
        self.assertEqual(len(pids), 1, f"one FFmpeg publishes, found {pids}")
        args = h.process_cmdline(pids[0])
        frame_rate = float(args[args.index("-framerate") + 1])
        self.assertLessEqual(abs(fps - frame_rate), 0.1 * frame_rate, f"{line!r}: FFmpeg captures {frame_rate} fps")
        # FFmpeg's bitrate is the average since its start, so it is held against
        # the ingest's bytes over its whole publish. (bw_video counts eleven
        # seconds of bytes per ten-second interval and reads 10 % high.)
        publish_ms = int(stream.findtext("time"))
        received = int(stream.findtext("bytes_in")) * 8 / publish_ms
        self.assertLessEqual(abs(kbps - received), 0.1 * received, f"{line!r}: the ingest gets {received:.0f} kb/s")
        # Live since the publish began, give or take the launch check.
        self.assertLessEqual(abs(shown - publish_ms / 1000), 3, f"{line!r} after {publish_ms} ms of publishing")

        time.sleep(3)
        later = self.app.status.last_status()
        m2 = FIGURES.match(later or "")
        self.assertIsNotNone(m2, f"not a live figures line: {later!r}")
        self.assertTrue(1 <= seconds(m2) - shown <= 5, f"time from {line!r} to {later!r} over 3 s")


if __name__ == "__main__":
    unittest.main()
