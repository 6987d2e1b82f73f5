"""End-to-end: "配信中" only while the ingest really receives. The real program
and the real FFmpeg against a local nginx RTMP ingest whose network dies, a
listener that never answers, an ingest far away that refuses the key, and a
healthy ingest whose figures are read; everything the program showed is read
from its WRENFIELD_STATUS_LOG.

Run one class per private display (tests/e2e/CMakeLists.txt does); the dead
network also in a network namespace of its own:
    scripts/with-display --tray --size 1280x720 -- python3 -B -m unittest live_test.NeverAnswers
    tests/e2e/private-network scripts/with-display --tray --size 1280x720 -- \\
        python3 -B -m unittest live_test.DeadNetwork
"""

import re
import time
import unittest

import harness as h

PUBLISH_TIMEOUT = 40
GONE_TIMEOUT = 15

LIVE = "配信中"
CONNECTING = "接続中"
START_FAILED = "⚠ 起動失敗: "
REFUSED = "配信サービスがストリームキーを受け付けませんでした"

FIGURES = re.compile(r"配信中 · (\d+) fps · (\d+) kb/s · (\d{2}):([0-5]\d):([0-5]\d)\Z")

# Nothing acknowledged for 10 s while FFmpeg produces is a stall, checked
# once a second; the rest is slack for a busy machine.
DEAD_NETWORK_NOTICED = 15
# A launch that prints no progress for 10 s after the press failed; slack as above.
PUBLISH_BOUND = 10
PUBLISH_BOUND_SLACK = 5
# A refusal is a failed start within this long of its arrival.
REFUSAL_NOTICED = 3


def live_lines(statuses):
    return [(seen, t) for seen, t in statuses if t.startswith(LIVE)]


class LiveCase(unittest.TestCase):
    def launch(self, host, key):
        self.app = h.App(host)
        self.addCleanup(self.app.close)
        self.app.start()
        self.app.type_key(key)
        self.pressed = time.monotonic()
        self.app.click_color(h.COLOR_START)

    def wait_status(self, predicate, timeout, what):
        """wait_for, polling the log often, failing with what the program showed."""
        try:
            return h.wait_for(predicate, timeout, interval=0.1, what=what)
        except AssertionError as e:
            self.fail(f"{e}; the status log:\n{self.app.status.excerpt(80)}")

    def first_status(self, prefix, after=0.0):
        return next(((seen, t) for seen, t in self.app.status.statuses() if seen >= after and t.startswith(prefix)),
                    None)

    def assert_no_secrets(self, key):
        log = self.app.status.raw()
        self.assertNotIn(key.lower(), log.lower(), "the key shows in a status or notification")
        self.assertNotIn("rtmp://", log.lower(), "the ingest address shows in a status or notification")


class DeadNetwork(LiveCase):
    """Packets to the ingest dropped mid-stream: the kernel's buffers take a
    still screen's output for minutes, so only the ingest's acknowledgements
    tell."""

    def test_dead_network_is_noticed_and_the_stream_comes_back(self):
        if not h.in_private_network():
            self.fail("needs its own network namespace: run it through tests/e2e/private-network")
        key = "e2e-dead-network"
        ingest = h.Ingest()
        self.addCleanup(ingest.close)
        ingest.start()
        self.launch(ingest.host, key)
        log = self.app.status
        h.wait_for(lambda: ingest.publishing(key), PUBLISH_TIMEOUT, what="the ingest to accept the publish")
        self.wait_status(lambda: (log.last_status() or "").startswith(LIVE), 15, f"{LIVE} once published")
        # Some seconds of a healthy stream first: acknowledgements came.
        time.sleep(5)
        self.assertTrue((log.last_status() or "").startswith(LIVE), log.excerpt())

        drop = h.PacketDrop(ingest.port).start()
        self.addCleanup(drop.stop)
        dropped = time.monotonic()
        self.wait_status(lambda: not (log.last_status() or "").startswith(LIVE), DEAD_NETWORK_NOTICED + 5,
                         f"a status other than {LIVE} after the network died")
        noticed = next(seen for seen, t in log.statuses() if seen >= dropped and not t.startswith(LIVE))
        self.assertLessEqual(noticed - dropped, DEAD_NETWORK_NOTICED,
                             f"{LIVE} for {noticed - dropped:.1f}s on a dead network:\n{log.excerpt()}")
        # It stays off while the network is dead.
        time.sleep(3)
        self.assertFalse(any(t.startswith(LIVE) for seen, t in log.statuses() if seen >= noticed), log.excerpt())

        # The network comes back: so does the stream, by itself, published
        # afresh at the ingest.
        drop.stop()
        healed = time.monotonic()
        self.wait_status(lambda: self.first_status(LIVE, after=healed), 120, f"{LIVE} again after the network came back")
        h.wait_for(lambda: ingest.publishing(key), 30, what="the ingest to receive the stream again")
        # A live status that the ingest's own figures back: its publish is
        # recent and its byte count grows.
        before = int(ingest.publishing(key).findtext("bytes_in"))
        time.sleep(3)
        stream = ingest.publishing(key)
        self.assertIsNotNone(stream, log.excerpt())
        self.assertGreater(int(stream.findtext("bytes_in")), before, "the ingest receives nothing")
        self.assertTrue((log.last_status() or "").startswith(LIVE), log.excerpt())
        self.assertEqual(len(h.ffmpeg_publishing_to(ingest.host)), 1)
        self.assert_no_secrets(key)


class NeverAnswers(LiveCase):
    """A listener that accepts the connection and never says a word."""

    def test_no_live_status_and_a_failed_start_within_the_bound(self):
        key = "e2e-never-answers"
        listener = h.SilentListener()
        self.addCleanup(listener.close)
        self.launch(listener.host, key)
        log = self.app.status

        seen, failed = self.wait_status(lambda: self.first_status(START_FAILED), PUBLISH_BOUND + 20,
                                        "the start failure")
        connecting = self.first_status(CONNECTING)
        self.assertIsNotNone(connecting, log.excerpt())
        self.assertLessEqual(seen - self.pressed, PUBLISH_BOUND + PUBLISH_BOUND_SLACK,
                             f"the failure came {seen - self.pressed:.1f}s after the press:\n{log.excerpt()}")
        self.assertTrue(failed[len(START_FAILED):].strip(), f"the failure names no reason: {failed!r}")
        self.wait_status(lambda: failed in log.notifications(), 5, "the start failure notification")

        # No recovery: the FFmpeg goes, nothing more is launched.
        h.wait_for(lambda: not h.ffmpeg_publishing_to(listener.host), GONE_TIMEOUT, what="no FFmpeg left")
        time.sleep(5)
        self.assertEqual(live_lines(log.statuses()), [], f"{LIVE} shown for an ingest that never answered")
        self.assertIn(listener.accepted(), (1, 2), "one launch, and at most its fallback")
        self.assertEqual(log.last_status(), failed, log.excerpt())
        self.assert_no_secrets(key)


class LateRefusal(LiveCase):
    """An ingest ~150-300 ms away, where the key is already publishing: the
    refusal comes after the one-second check."""

    def test_refusal_after_the_first_check_is_a_failed_start_naming_it(self):
        key = "e2e-late-refusal"
        ingest = h.Ingest()
        self.addCleanup(ingest.close)
        ingest.start()
        other = h.Publisher(ingest.url(key))
        self.addCleanup(other.close)
        h.wait_for(lambda: ingest.publishing(key), PUBLISH_TIMEOUT, what="the other publisher to hold the key")
        relay = h.DelayRelay(ingest.port)
        self.addCleanup(relay.close)
        self.launch(relay.host, key)
        log = self.app.status

        seen, failed = self.wait_status(lambda: self.first_status(START_FAILED), 40, "the start failure")
        refusals = [t for t in relay.refusals() if t <= seen]
        self.assertTrue(refusals, f"the ingest's refusal never passed the relay:\n{log.excerpt()}")
        self.assertGreater(refusals[0] - self.pressed, 1.0, "the refusal came before the one-second check")
        self.assertLessEqual(seen - refusals[-1], REFUSAL_NOTICED,
                             f"the failure came {seen - refusals[-1]:.1f}s after the refusal:\n{log.excerpt()}")
        self.assertIn(REFUSED, failed)
        self.assertIn("Already publishing", failed, "the cause after the words")
        self.wait_status(lambda: failed in log.notifications(), 5, "the start failure notification")

        h.wait_for(lambda: not h.ffmpeg_publishing_to(relay.host), GONE_TIMEOUT, what="no FFmpeg left")
        time.sleep(5)
        self.assertEqual(live_lines(log.statuses()), [], f"{LIVE} shown for a refused key")
        self.assertIn(relay.accepted(), (1, 2), "one launch, and at most its fallback")
        # The other publisher was not disturbed.
        self.assertIsNotNone(ingest.publishing(key))
        self.assert_no_secrets(key)


class CurrentFigures(LiveCase):
    """The figures are rates over the last seconds, not since-start averages
    that the first burst of frames inflates."""

    def test_fps_is_the_configured_rate_from_the_second_second_on(self):
        key = "e2e-current-figures"
        ingest = h.Ingest()
        self.addCleanup(ingest.close)
        ingest.start()
        win = h.TestWindow("e2e noise", 320, 240, noise=True)
        self.addCleanup(win.close)
        self.launch(ingest.host, key)
        log = self.app.status
        first, _ = self.wait_status(lambda: self.first_status(LIVE), PUBLISH_TIMEOUT, LIVE)
        h.wait_for(lambda: ingest.publishing(key), 10, what="the ingest to receive the publish")
        # Sample the log often: every figures line the program showed counts.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            log.poll()
            time.sleep(0.1)

        figures = []
        for seen, text in log.statuses():
            if seen < first + 2:
                continue
            m = FIGURES.match(text)
            if m:
                figures.append((seen - first, int(m.group(1)), int(m.group(2)), text))
            else:
                self.fail(f"not a live figures line {seen - first:.1f}s after {LIVE}: {text!r}\n{log.excerpt()}")
        self.assertGreaterEqual(len(figures), 8, f"too few figures lines:\n{log.excerpt()}")
        for after, fps, kbps, text in figures:
            self.assertLessEqual(abs(fps - 10), 1, f"{text!r} {after:.1f}s after {LIVE}:\n{log.excerpt()}")
            self.assertGreater(kbps, 0, text)
        self.assert_no_secrets(key)


if __name__ == "__main__":
    unittest.main()
