"""End-to-end on GNOME: the real program on Qt's Wayland platform shares the
screen, or one window, through GNOME's own portal and its dialog, answered
with a synthetic pointer, and the real FFmpeg publishes it to a local nginx
ingest. One headless GNOME session serves every case here.

    python3 -B -m unittest -v gnome_test
"""

import os
import signal
import subprocess
import unittest

import gnome
import harness as h
from wayland_test import portal_sessions

PUBLISH_TIMEOUT = 40
GONE_TIMEOUT = 15
# A resumed start with no tray gives one a while to appear first.
DIALOG_TIMEOUT = 60
# A window that paints one colour ten times a second (the compositor sends
# pictures only when something changes).
COLOUR = (0xC0, 0x30, 0x20)
COLOUR_SIZE = (400, 300)
# The start and stop buttons at full size cover more than this.
BUTTON_PIXELS = 2000

stack = None
hand = None
painter = None


def setUpModule():
    global stack, hand, painter
    stack = gnome.Session()
    try:
        stack.start()
        hand = gnome.Hand(stack)
        hand.leave_overview()
        env = dict(stack.env, SDL_VIDEODRIVER="wayland")
        painter = subprocess.Popen(["ffplay", "-v", "error", "-loglevel", "quiet", "-f", "lavfi", "-i",
                                    "color=c=0x%02X%02X%02X:s=%dx%d:r=10" % (COLOUR + COLOUR_SIZE),
                                    "-window_title", "colour"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.wait_for(colour_box, 30, what="the coloured window on screen")
        # The shell's own Wayland display and bus for the program.
        os.environ.pop("DISPLAY", None)
        os.environ.update(stack.client_env())
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    if painter is not None:
        painter.kill()
        painter.wait()
    if hand is not None:
        hand.close()
    stack.close()


def colour_box():
    """Where the coloured window is on the screen."""
    return gnome.colour_box(hand.screenshot(), COLOUR, COLOUR_SIZE[0] * COLOUR_SIZE[1] // 2, step=4)


def patch_colour(ingest, key, x, y, side=32):
    """The mean RGB of a side x side patch centred on (x, y) of one frame of the live stream."""
    raw = subprocess.run(["timeout", "30", "ffmpeg", "-v", "error", "-i", ingest.url(key), "-frames:v", "1",
                          "-vf", f"crop={side}:{side}:{x - side // 2}:{y - side // 2},scale=1:1:flags=area",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return tuple(raw[:3])


class GnomeCase(unittest.TestCase):
    def setUp(self):
        self.ingest = h.Ingest()
        self.addCleanup(self.ingest.close)
        self.ingest.start()
        self.app = h.App(self.ingest.host, {"QT_QPA_PLATFORM": "wayland"})
        self.addCleanup(self.app.close)
        self.key = "e2e-gnome"
        self.folder = os.path.join(self.app.config_home, "WrenfieldShare")
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "config.json"), "w", encoding="utf-8") as f:
            f.write('{"stream_key": "%s"}' % self.key)

    def launch(self, *args):
        self.app.proc = subprocess.Popen([h.APP, *args], cwd=self.app.workdir, env=self.app.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_live(self, watch_for_dialog=False):
        """Waits for the publish and 配信中; with watch_for_dialog, fails
        should GNOME's dialog show meanwhile."""

        def live():
            if watch_for_dialog:
                self.assertIsNone(hand.dialog(), "GNOME asked again")
            status = self.app.status.last_status() or ""
            return status.startswith("配信中") and self.ingest.publishing(self.key) is not None

        try:
            h.wait_for(live, PUBLISH_TIMEOUT + DIALOG_TIMEOUT, interval=0.3, what="配信中 and the publish")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.app.status.excerpt()}") from None

    def token(self):
        try:
            with open(os.path.join(self.folder, "screencast_token"), encoding="utf-8") as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def quit_and_check_closed(self):
        """終了 (the end a user's session sends): no FFmpeg, no portal session left."""
        self.app.signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(15), 0)
        h.wait_for(lambda: not h.ffmpeg_publishing_to(self.ingest.host), GONE_TIMEOUT, what="no FFmpeg left")
        h.wait_for(lambda: not portal_sessions(), GONE_TIMEOUT, what="the portal session to close")

    def stop_in_window(self):
        """Stop, in the window the overview brings up (GNOME shows no tray):
        the stream and the portal session end, the program runs on."""
        hand.bring_up(h.COLOR_STOP, 200)
        hand.click_colour(h.COLOR_STOP, BUTTON_PIXELS)
        h.wait_for(lambda: not h.ffmpeg_publishing_to(self.ingest.host), GONE_TIMEOUT, what="no FFmpeg left")
        h.wait_for(lambda: not portal_sessions(), GONE_TIMEOUT, what="the portal session to close")
        h.wait_for(lambda: self.app.status.last_status() == "停止中", GONE_TIMEOUT, what="停止中")
        self.assertIsNone(self.app.proc.poll(), "the program runs on after a stop")

    def start_in_window(self):
        """Start pressed again: the saved token answers GNOME; nobody is asked."""
        hand.click_colour(h.COLOR_START, BUTTON_PIXELS)
        self.wait_live(watch_for_dialog=True)
        self.assertEqual(len(portal_sessions()), 1)

    def probe_size(self):
        info = self.ingest.probe(self.key)
        return info["codec_name"], int(info["width"]), int(info["height"])


class Monitor(GnomeCase):
    def test_dialog_once_then_the_token_the_monitor_picture_stop_and_the_end(self):
        self.assertEqual(portal_sessions(), [])
        self.launch("--resume", "desktop")
        hand.answer_dialog(DIALOG_TIMEOUT)
        self.wait_live()
        self.assertEqual(self.probe_size(), ("h264",) + gnome.SIZE)
        args = h.process_cmdline(h.ffmpeg_publishing_to(self.ingest.host)[0])
        self.assertEqual(args[args.index("-i") + 1], "pipe:0")
        self.assertEqual(len(portal_sessions()), 1)
        self.assertTrue(self.token(), "GNOME's restore token was not kept")

        # The monitor as it is: the coloured window where the screen has it,
        # and the screen around it.
        x0, y0, x1, y1 = colour_box()
        self.assertTrue(gnome.near(patch_colour(self.ingest, self.key, (x0 + x1) // 2, (y0 + y1) // 2), COLOUR))
        far = (gnome.SIZE[0] - 200, gnome.SIZE[1] - 100)
        screen = hand.screenshot().pixel(*far)
        self.assertTrue(gnome.near(patch_colour(self.ingest, self.key, *far, side=8), screen))

        self.stop_in_window()
        self.start_in_window()
        self.assertEqual(self.probe_size(), ("h264",) + gnome.SIZE)
        self.quit_and_check_closed()

        # Started as the login starts it: the token answers again.
        self.launch("--resume", "desktop")
        self.wait_live(watch_for_dialog=True)
        self.assertEqual(self.probe_size(), ("h264",) + gnome.SIZE)
        self.assertTrue(self.token())
        self.quit_and_check_closed()


class Window(GnomeCase):
    def assert_the_window_alone(self):
        _, width, height = self.probe_size()
        # The window's picture from the frame's corner, where the monitor has
        # the shell's top bar.
        self.assertTrue(gnome.near(patch_colour(self.ingest, self.key, 24, 24, side=16), COLOUR))
        if (width, height) != COLOUR_SIZE:
            # A frame of the monitor's size: nothing of the screen around the window.
            self.assertEqual((width, height), gnome.SIZE)
            outside = (gnome.SIZE[0] - 200, gnome.SIZE[1] - 100)
            screen = hand.screenshot().pixel(*outside)
            self.assertFalse(gnome.near(patch_colour(self.ingest, self.key, *outside, side=8), screen),
                             "the monitor's picture around the window")

    def test_one_window_shared_not_the_monitor(self):
        self.launch("--resume", "window", "--target", "colour")
        # The dialog lists windows; the coloured one, opened first, comes first.
        hand.answer_dialog(DIALOG_TIMEOUT)
        self.wait_live()
        self.assert_the_window_alone()
        # The same window again, with no dialog.
        self.stop_in_window()
        self.start_in_window()
        self.assert_the_window_alone()
        self.quit_and_check_closed()


if __name__ == "__main__":
    unittest.main()
