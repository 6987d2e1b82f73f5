"""End-to-end: what the status row says about the link to the ingest. The real
program and the real FFmpeg publish to a local nginx RTMP ingest through a
TCP front of the test's own (relay.py): one that carries a third of the
stream's rate for a while, one that stops reading, and one that accepts each
connection and closes it at once. What the program showed is read from its WRENFIELD_STATUS_LOG.

Run one class per private display (tests/e2e/CMakeLists.txt does):
    scripts/with-display --tray --size 1280x720 -- python3 -B -m unittest link_test.SlowLink
"""

import time
import unittest

import harness as h
from relay import Relay

PUBLISH_TIMEOUT = 40

LIVE = "配信中"
RECONNECTING = "再接続中"
BEHIND = "⚠ 回線が追いついていません"
START_FAILED = "⚠ 起動失敗: "
UNREACHABLE = "配信サービスに接続できませんでした"
REFUSED = "配信サービスがストリームキーを受け付けませんでした"

# The row leaves plain green within about 15 s of the link falling behind,
# and is back within about 10 s of it keeping up; the rest is slack for a
# busy machine (samples once a second, a progress line every half second).
BEHIND_NOTICED = 15 + 10
KEPT_UP_NOTICED = 10 + 5
# Nothing acknowledged for 10 s while FFmpeg produces is a stall, checked
# once a second; the rate reads zero up to 3 s after the last growth; the
# rest is slack.
STALL_NOTICED = 10 + 5
# Within this of the most it held, the ingest's receive queue counts as full
# (a still screen's frames arrive a few kB at a time).
FULL_SLACK = 2048


class LinkCase(unittest.TestCase):
    def launch(self, host, key):
        self.app = h.App(host)
        self.addCleanup(self.app.close)
        self.app.start()
        self.app.type_key(key)
        self.app.click_color(h.COLOR_START)

    def wait_status(self, predicate, timeout, what):
        try:
            return h.wait_for(predicate, timeout, interval=0.1, what=what)
        except AssertionError as e:
            self.fail(f"{e}; the status log:\n{self.app.status.excerpt(80)}")

    def first_status(self, prefix, after=0.0):
        return next(((seen, t) for seen, t in self.app.status.statuses() if seen >= after and t.startswith(prefix)),
                    None)


class SlowLink(LinkCase):
    """A screen that keeps the encoder at its rate, then an uplink that
    carries a third of it: the socket's queue grows, FFmpeg blocks, and the
    viewers fall behind."""

    def test_falling_behind_is_shown_and_cleared(self):
        key = "e2e-slow-link"
        ingest = h.Ingest()
        self.addCleanup(ingest.close)
        ingest.start()
        # Fresh random pixels over the whole screen: no encoder shrinks them.
        win = h.TestWindow("e2e noise", 1280, 720, x=0, y=0, noise=True)
        self.addCleanup(win.close)
        relay = Relay(("127.0.0.1", ingest.port))
        self.addCleanup(relay.close)
        self.launch(f"127.0.0.1:{relay.port}", key)
        log = self.app.status
        self.wait_status(lambda: ingest.publishing(key), PUBLISH_TIMEOUT, "the ingest to accept the publish")
        self.wait_status(lambda: self.first_status(LIVE + " · "), 20, "the live figures")
        time.sleep(5)
        self.assertFalse(any(t.startswith(BEHIND) for _, t in log.statuses()),
                         f"behind on a link that keeps up:\n{log.excerpt()}")

        # 1000 kbit/s asked of FFmpeg is about 125 kB a second, noise makes a little
        # more; about a third gets through.
        slowed = time.monotonic()
        relay.set_rate(50_000)
        seen, text = self.wait_status(lambda: self.first_status(BEHIND, slowed), BEHIND_NOTICED,
                                      "the falling-behind warning")
        self.assertRegex(text, r"\A⚠ 回線が追いついていません · 遅延 約\d+(秒|分)\Z")
        # The window is put away at the start: the warning is notified, once.
        self.wait_status(lambda: any(n.startswith(BEHIND) for n in log.notifications()), 5,
                         "the falling-behind notification")
        self.assertEqual(sum(n.startswith(BEHIND) for n in log.notifications()), 1, log.excerpt())
        # While it waits on its writes, the row says so and not the plain live figures.
        later = time.monotonic()
        time.sleep(3)
        shown = [t for s, t in log.statuses() if s >= later]
        self.assertTrue(shown and all(not t.startswith(LIVE) for t in shown),
                        f"plain live shown while behind:\n{log.excerpt()}")

        kept_up = time.monotonic()
        relay.set_rate(None)
        self.wait_status(lambda: self.first_status(LIVE + " · ", kept_up), KEPT_UP_NOTICED,
                         "the live figures once the link keeps up")
        self.assertIsNotNone(ingest.publishing(key), log.excerpt())


class StoppedIngest(LinkCase):
    """An ingest that stops reading: its kernel advertises a zero window,
    nothing more is acknowledged, and FFmpeg goes on filling its own send
    buffer for a while. Green beside a rate of zero must not last."""

    def test_a_stream_nothing_reads_is_recovered(self):
        key = "e2e-stopped-ingest"
        ingest = h.Ingest()
        self.addCleanup(ingest.close)
        ingest.start()
        relay = Relay(("127.0.0.1", ingest.port))
        self.addCleanup(relay.close)
        self.launch(f"127.0.0.1:{relay.port}", key)
        log = self.app.status
        self.wait_status(lambda: ingest.publishing(key), PUBLISH_TIMEOUT, "the ingest to accept the publish")
        self.wait_status(lambda: self.first_status(LIVE + " · "), 20, "the live figures")
        stopped = time.monotonic()
        relay.set_rate(0)
        # The relay's own receive buffer takes a still screen's trickle for a
        # few seconds more; then nothing more is acknowledged.
        zero = self.wait_status(
            lambda: next((seen for seen, t in log.statuses() if seen >= stopped and " · 0 kb/s · " in t), None), 30,
            "the rate to fall to zero")
        # Nothing acknowledged for 10 s while FFmpeg produces is a stall: green
        # beside a rate of zero does not last.
        self.wait_status(lambda: self.first_status(RECONNECTING, zero), STALL_NOTICED, "the stall's recovery")


class HungIngest(LinkCase):
    """An ingest program that hangs: it stops reading in both directions and
    keeps the connections open. The window is put away at the start, so the
    desktop is a still screen, a few kB a second: the ingest's receive buffer
    takes that for the better part of a minute before its window shuts.
    Green must not outlast the full buffer, and the stream comes back by
    itself once the ingest reads again."""

    # Nothing taken for 10 s while FFmpeg produces is a stall, checked once
    # a second.
    NOTICED = 15

    def test_a_hung_ingest_at_a_still_screens_rate_leaves_green(self):
        key = "e2e-hung-ingest"
        ingest = h.Ingest()
        self.addCleanup(ingest.close)
        ingest.start()
        # A real ingest's receive buffer: the system's, not the relay's small one.
        relay = Relay(("127.0.0.1", ingest.port), recv_buffer=None)
        self.addCleanup(relay.close)
        self.launch(f"127.0.0.1:{relay.port}", key)
        log = self.app.status
        self.wait_status(lambda: ingest.publishing(key), PUBLISH_TIMEOUT, "the ingest to accept the publish")
        self.wait_status(lambda: self.first_status(LIVE + " · "), 20, "the live figures")
        self.wait_status(lambda: self.app.main_window() is None, 10, "the window put away while streaming")

        relay.hold()
        held = time.monotonic()
        # The relay's receive queue as it fills, until the row leaves green.
        queue = []

        def left_green():
            queue.append((time.monotonic(), relay.held_queue() or 0))
            return any(not t.startswith(LIVE) for seen, t in log.statuses() if seen >= held)

        self.wait_status(left_green, 240, f"a status other than {LIVE} while the ingest hangs")
        left = next(seen for seen, t in log.statuses() if seen >= held and not t.startswith(LIVE))
        most = max(q for _, q in queue)
        filled = next(t for t, q in queue if q >= most - FULL_SLACK)
        self.assertGreater(most, 0, "the relay received nothing")
        self.assertLessEqual(left - filled, self.NOTICED,
                             f"{LIVE} {left - filled:.1f}s after the ingest's buffer filled "
                             f"({most} bytes, {filled - held:.1f}s after it hung):\n{log.excerpt()}")

        # Green does not come back while it hangs.
        time.sleep(5)
        self.assertFalse(any(t.startswith(LIVE) for seen, t in log.statuses() if seen >= left), log.excerpt())

        relay.release()
        released = time.monotonic()
        self.wait_status(lambda: self.first_status(LIVE, released), 120, f"{LIVE} again once the ingest reads")
        self.wait_status(lambda: ingest.publishing(key), 30, "the ingest to receive the stream again")

        def received():
            stream = ingest.publishing(key)
            return int(stream.findtext("bytes_in")) if stream is not None else 0

        before = received()
        self.wait_status(lambda: received() > before, 15, "the ingest's bytes to grow")
        self.assertTrue((log.last_status() or "").startswith(LIVE), log.excerpt())


class ClosingFront(LinkCase):
    """A front that accepts the connection and closes it at once, before a
    byte of the RTMP handshake (a load balancer whose back end is down): the
    key was never sent, so it is a connection failure, not a refusal."""

    def test_a_closed_connection_is_not_a_refused_key(self):
        key = "e2e-closing-front"
        front = Relay(("127.0.0.1", h.free_port()), mode="close")
        self.addCleanup(front.close)
        self.launch(f"127.0.0.1:{front.port}", key)
        log = self.app.status
        _, failed = self.wait_status(lambda: self.first_status(START_FAILED), 30, "the start failure")
        self.assertTrue(failed.startswith(START_FAILED + UNREACHABLE), log.excerpt())
        self.assertGreaterEqual(front.connections, 1)
        self.wait_status(lambda: failed in log.notifications(), 5, "the start failure notification")
        self.assertNotIn(REFUSED, log.raw(), log.excerpt())
        self.assertFalse(any(t.startswith(LIVE) for _, t in log.statuses()), log.excerpt())
