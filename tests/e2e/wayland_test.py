"""End-to-end in a Wayland session: the real program on Qt's Wayland platform
shares the headless screen through the desktop portal and PipeWire, and the
real FFmpeg publishes it to a local nginx ingest.

Run inside scripts/with-wayland --portal --shim LIB --chooser CMD (the
chooser notes each time the portal asks it; tests/e2e/CMakeLists.txt does):
    python3 -B -m unittest -v wayland_test

No keyboard or pointer reaches the headless compositor: the stream is started
as the login starts it (--resume with a saved key), which goes through the
same share as a start press. There is no tray here: such a start does not
wait for one, and its window is minimised.
"""

import os
import signal
import subprocess
import time
import unittest

import harness as h

PUBLISH_TIMEOUT = 40
GONE_TIMEOUT = 15
# with-wayland's screen: 1280x720 of #204080.
SIZE = (1280, 720)
SCREEN = (0x20, 0x40, 0x80)
# A periodic restart soon enough to be seen.
RESTART_MS = 12000


def chooser_runs():
    try:
        with open(os.environ["WRENFIELD_TEST_CHOOSER_LOG"]) as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


def portal_sessions():
    """The object paths of the ScreenCast sessions the portal holds now."""
    out = subprocess.run(["busctl", "--user", f"--address={os.environ['DBUS_SESSION_BUS_ADDRESS']}", "tree",
                          "--list", "org.freedesktop.portal.Desktop"],
                         capture_output=True, text=True, timeout=10).stdout
    return sorted(line.strip() for line in out.splitlines()
                  if line.strip().startswith("/org/freedesktop/portal/desktop/session/")
                  and line.strip().count("/") == 7)


def nudge_screen():
    """The portal's backend sends frames only when the screen changes."""
    subprocess.run(["swaymsg", "-q", "output", "HEADLESS-1", "bg", "#204080", "solid_color"],
                   capture_output=True, timeout=10)


def hide_the_window():
    """sway tiles the program's window over the whole output (a minimised
    window stays shown there): put it away, so the screen's own colour is
    what gets shared. True once done."""
    r = subprocess.run(["swaymsg", '[app_id="example.wrenfield.share"]', "move", "scratchpad"],
                       capture_output=True, timeout=10)
    return r.returncode == 0


def centre_colour(ingest, key):
    """The RGB of the middle of one frame of the live stream, as a viewer gets it."""
    raw = subprocess.run(["timeout", "30", "ffmpeg", "-v", "error", "-i", ingest.url(key), "-frames:v", "1",
                          "-vf", "crop=64:64:(iw-64)/2:(ih-64)/2,scale=1:1:flags=area", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return tuple(raw[:3])


class WaylandPortal(unittest.TestCase):
    def setUp(self):
        self.ingest = h.Ingest()
        self.addCleanup(self.ingest.close)
        self.ingest.start()
        self.app = h.App(self.ingest.host, {"QT_QPA_PLATFORM": "wayland",
                                            "WRENFIELD_RESTART_INTERVAL_MS": str(RESTART_MS)})
        self.addCleanup(self.app.close)
        self.key = "e2e-wayland"
        folder = os.path.join(self.app.config_home, "WrenfieldShare")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            f.write('{"stream_key": "%s"}' % self.key)

    def launch(self):
        self.app.proc = subprocess.Popen([h.APP, "--resume", "desktop"], cwd=self.app.workdir, env=self.app.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_live(self):
        """Waits for the publish and for 配信中, checking that 配信中 never came before the ingest had it."""
        since = len(self.app.status.statuses())
        published_at = None
        deadline = time.monotonic() + PUBLISH_TIMEOUT
        while True:
            seen = [t for t, text in self.app.status.statuses()[since:] if text.startswith("配信中")]
            if published_at is None and self.ingest.publishing(self.key) is not None:
                published_at = time.monotonic()
            if seen:
                self.assertIsNotNone(published_at, "配信中 came before the ingest had the publish")
                self.assertGreaterEqual(seen[0] + 0.5, published_at)
                return
            if time.monotonic() > deadline:
                raise AssertionError("not live in time:\n" + self.app.status.excerpt())
            nudge_screen()
            time.sleep(0.1)

    def publisher(self):
        pids = h.ffmpeg_publishing_to(self.ingest.host)
        self.assertEqual(len(pids), 1, f"one FFmpeg publishes, found {pids}")
        return pids[0], h.process_cmdline(pids[0])

    def test_portal_stream_restart_token_and_a_dead_backend(self):
        self.assertEqual(chooser_runs(), 0)
        self.launch()
        h.wait_for(hide_the_window, 60, what="the program's window")
        self.wait_live()
        self.assertEqual(chooser_runs(), 1, "the first start asks the system's chooser")

        info = self.ingest.probe(self.key)
        self.assertEqual((info["codec_name"], int(info["width"]), int(info["height"])), ("h264",) + SIZE)
        nudge_screen()
        colour = centre_colour(self.ingest, self.key)
        self.assertTrue(all(abs(a - b) <= 8 for a, b in zip(colour, SCREEN)), f"centre {colour}")
        pid, args = self.publisher()
        self.assertEqual(args[args.index("-i") + 1], "pipe:0")
        self.assertEqual(args[args.index("-s") + 1], "%dx%d" % SIZE)
        self.assertNotIn("x11grab", args)
        sessions = portal_sessions()
        self.assertEqual(len(sessions), 1, sessions)

        # The periodic restart: a new FFmpeg on the same portal session.
        first = self.ingest.publisher_id(self.key)
        h.wait_for(lambda: (lambda p: p if p not in (None, first) else None)(self.ingest.publisher_id(self.key)),
                   RESTART_MS / 1000 + PUBLISH_TIMEOUT, interval=0.1, what="a new publish after the restart")
        h.wait_for(lambda: pid not in h.ffmpeg_publishing_to(self.ingest.host), GONE_TIMEOUT,
                   what="the old FFmpeg to end")
        self.publisher()
        self.assertEqual(portal_sessions(), sessions, "the restart made no second handshake")
        self.assertEqual(chooser_runs(), 1)

        # 終了: no FFmpeg left, the portal session closed.
        self.app.signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(15), 0)
        h.wait_for(lambda: not h.ffmpeg_publishing_to(self.ingest.host), GONE_TIMEOUT, what="no FFmpeg left")
        h.wait_for(lambda: not portal_sessions(), GONE_TIMEOUT, what="the portal session to close")

        # The next start: the saved token answers the portal; nobody is asked.
        self.launch()
        h.wait_for(hide_the_window, 60, what="the program's window")
        self.wait_live()
        self.assertEqual(chooser_runs(), 1, "the restore token did not spare the chooser")

        # The shared monitor changes its size: FFmpeg starts again with the
        # new one, said in words, on the same portal session.
        sessions = portal_sessions()
        lines_before = len(self.app.status.statuses())
        subprocess.run(["swaymsg", "-q", "output", "HEADLESS-1", "mode", "1024x768@10Hz"], check=True, timeout=10)
        h.wait_for(lambda: any(text == "⚠ 共有中の画面のサイズが変わりました" for _, text in
                               self.app.status.statuses()[lines_before:]), 20, what="the size change said")

        def resized_publisher():
            nudge_screen()
            pids = h.ffmpeg_publishing_to(self.ingest.host)
            args = h.process_cmdline(pids[0]) if len(pids) == 1 else None
            return args if args and "1024x768" in args and self.ingest.publishing(self.key) is not None else None

        h.wait_for(resized_publisher, PUBLISH_TIMEOUT, interval=0.3, what="FFmpeg at the new size")
        info = self.ingest.probe(self.key)
        self.assertEqual((info["codec_name"], int(info["width"]), int(info["height"])), ("h264", 1024, 768))
        self.assertEqual(portal_sessions(), sessions)

        # The portal's backend dies under the live stream: a drop, said in
        # words, and never green again.
        lines_before = len(self.app.status.statuses())
        os.kill(int(os.environ["WRENFIELD_TEST_XDPW_PID"]), signal.SIGKILL)
        h.wait_for(lambda: any(text.startswith("⚠ 配信が途切れました (") for _, text in
                               self.app.status.statuses()[lines_before:]), 20, what="the drop with its reason")
        h.wait_for(lambda: not h.ffmpeg_publishing_to(self.ingest.host), GONE_TIMEOUT, what="no FFmpeg left")
        h.wait_for(lambda: self.ingest.publishing(self.key) is None, GONE_TIMEOUT, what="the publish to end")
        time.sleep(2)
        after = [text for _, text in self.app.status.statuses()[lines_before:]]
        drop = next(i for i, text in enumerate(after) if text.startswith("⚠ 配信が途切れました ("))
        self.assertFalse(any(text.startswith("配信中") for text in after[drop:]), after)
        self.assertIsNone(self.app.proc.poll(), "the program runs on")


if __name__ == "__main__":
    unittest.main()
