"""End-to-end: the real program streams the screen, a monitor or a window to a
local nginx RTMP ingest through the real FFmpeg, driven with xdotool.

Run one class per private display (tests/e2e/CMakeLists.txt does):
    scripts/with-display --tray --size 1280x720 -- python3 -B -m unittest e2e_test.Desktop
"""

import json
import os
import signal
import subprocess
import time
import unittest

import harness as h

# x11grab and x264 share two cores with other tests: generous bounds.
PUBLISH_TIMEOUT = 40
GONE_TIMEOUT = 15


class StreamCase(unittest.TestCase):
    extra_env = None

    def setUp(self):
        self.ingest = h.Ingest()
        self.addCleanup(self.ingest.close)
        self.ingest.start()
        self.app = h.App(self.ingest.host, self.extra_env)
        self.addCleanup(self.app.close)

    # What every accepted start must have done, whatever the target.
    def start_and_check(self, key, width, height):
        self.app.click_color(h.COLOR_START)
        h.wait_for(lambda: self.ingest.publishing(key), PUBLISH_TIMEOUT, what="the ingest to accept the publish")

        info = self.ingest.probe(key)
        self.assertEqual(info["codec_name"], "h264")
        self.assertEqual((int(info["width"]), int(info["height"])), (width, height))

        saved = self.app.config_bytes()
        self.assertEqual(json.loads(saved)["stream_key"], key)
        self.assertIn(b'"' + key.encode() + b'"', saved)
        self.assertEqual(h.clipboard(), f"rtspt://{self.ingest.host}/live/{key}")
        self.assertIsNone(self.app.main_window(), "the window stays shown while streaming")
        pid, args = self.publisher()
        self.assertEqual(args[args.index("-framerate") + 1], "10")
        return pid, args

    def publisher(self):
        pids = h.ffmpeg_publishing_to(self.ingest.host)
        self.assertEqual(len(pids), 1, f"one FFmpeg publishes, found {pids}")
        self.assertEqual(self.app.children_ffmpeg(), pids)
        return pids[0], h.process_cmdline(pids[0])

    def show_from_tray_streaming(self, key):
        icon = h.wait_for(self.app.tray_icon, 10, what="the tray icon alone")
        h.xdotool("mousemove", "--window", icon, 4, 4, "click", "1")
        self.app.wid = h.wait_for(self.app.main_window, 10, what="the window shown from the tray")
        time.sleep(0.5)
        # The dot is painted in the streaming colour only together with "配信中".
        # Patches, not pixels: the grey of the stopped dot is also a shade of
        # anti-aliased text.
        shot = h.wait_for(lambda: (lambda s: s if s.has_patch(h.COLOR_STREAMING) else None)(
            h.screenshot(self.app.wid)), 10, what="the streaming status dot")
        self.assertFalse(shot.has_patch(h.COLOR_CONNECTING))
        self.assertFalse(shot.has_patch(h.COLOR_STOPPED))
        self.assertTrue(self.ingest.publishing(key))

    def assert_stream_ends(self, key):
        h.wait_for(lambda: not h.ffmpeg_publishing_to(self.ingest.host), GONE_TIMEOUT, what="no FFmpeg left")
        h.wait_for(lambda: self.ingest.publishing(key) is None, GONE_TIMEOUT, what="the publish to end")


class Desktop(StreamCase):
    def test_whole_desktop_then_stop(self):
        key = "e2e-desk_01.Ab"
        self.app.start()
        self.app.type_key(key)
        width, height = h.screen_size()
        _, args = self.start_and_check(key, width, height)
        self.assertIn("x11grab", args)
        self.assertEqual(args[args.index("-i") + 1], os.environ["DISPLAY"])

        self.show_from_tray_streaming(key)

        self.app.click_color(h.COLOR_STOP)
        self.assert_stream_ends(key)
        h.wait_for(lambda: h.screenshot(self.app.wid).has_patch(h.COLOR_STOPPED), 10, what="the stopped status dot")
        self.assertEqual(self.app.proc.poll(), None, "the program runs on after a stop")


class OddScreen(StreamCase):
    # x264 cannot encode a 1279x719 frame in yuv420p; the program pads it.
    def test_whole_desktop_of_an_odd_size(self):
        key = "e2e-odd"
        self.app.start()
        self.app.type_key(key)
        width, height = h.screen_size()
        self.assertEqual((width % 2, height % 2), (1, 1), "the display must have an odd size")
        _, args = self.start_and_check(key, width + 1, height + 1)
        self.assertEqual(args[args.index("-vf") + 1], "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p")


class Monitor(StreamCase):
    # Two monitors side by side on the 1280x720 screen; the second is chosen.
    LEFT = (800, 720, 0, 0)
    RIGHT = (480, 720, 800, 0)

    def setUp(self):
        super().setUp()
        for name, (w, hgt, x, y), output in (("E2ELEFT", self.LEFT, "screen"), ("E2ERIGHT", self.RIGHT, "none")):
            h.run(["xrandr", "--setmonitor", name, f"{w}/200x{hgt}/200+{x}+{y}", output])
            self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", name], capture_output=True)

    def test_second_monitor_then_termination_request(self):
        key = "e2e-mon"
        self.app.start()
        self.app.type_key(key)
        # Tab order: key, encoder box, four mode buttons, target list, refresh.
        self.app.keys("Tab", "Tab", "Tab", "space")  # "モニター指定"
        time.sleep(2)  # the list refresh runs on a task of its own
        self.app.keys("Tab", "Tab", "Tab", "End")  # the last entry: the non-primary monitor
        w, hgt, x, y = self.RIGHT
        _, args = self.start_and_check(key, w, hgt)
        self.assertEqual(args[args.index("-video_size") + 1], f"{w}x{hgt}")
        self.assertEqual(args[args.index("-i") + 1], f"{os.environ['DISPLAY']}+{x},{y}")

        self.show_from_tray_streaming(key)

        self.app.signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(15), 0)
        self.assert_stream_ends(key)


class Window(StreamCase):
    def test_japanese_titled_window_then_kill(self):
        key = "e2e-win"
        # An odd size: the frame is padded to even.
        win = h.TestWindow("配信テスト窓 「日本語」", 301, 201)
        self.addCleanup(win.close)
        self.app.start()
        self.app.type_key(key)
        self.app.keys("Tab", "Tab", "Tab", "Tab", "space")  # "ウィンドウ指定"
        time.sleep(2)
        # Titles sort by bytes: the Japanese one comes after every ASCII title.
        self.app.keys("Tab", "Tab", "End")
        _, args = self.start_and_check(key, 302, 202)
        self.assertEqual(args[args.index("-window_id") + 1], str(win.id))

        self.show_from_tray_streaming(key)

        self.app.proc.kill()
        self.app.wait(10)
        self.assert_stream_ends(key)


class Nvenc(StreamCase):
    def test_gpu_box_falls_back_to_libx264(self):
        key = "e2e-nvenc"
        self.app.start()
        self.app.type_key(key)
        self.app.keys("Tab", "space")  # "GPUエンコードを使用する"
        width, height = h.screen_size()
        _, args = self.start_and_check(key, width, height)
        # This machine has no NVIDIA encoder: what publishes is the fallback.
        self.assertIn("libx264", args)
        self.assertNotIn("h264_nvenc", args)
        self.show_from_tray_streaming(key)


class Restart(StreamCase):
    extra_env = {"WRENFIELD_RESTART_INTERVAL_MS": "10000"}

    def test_periodic_restart_publishes_anew(self):
        key = "e2e-restart"
        self.app.start()
        self.app.type_key(key)
        width, height = h.screen_size()
        first_pid, _ = self.start_and_check(key, width, height)
        first = self.ingest.publisher_id(key)
        self.assertIsNotNone(first)

        second = h.wait_for(lambda: (lambda p: p if p not in (None, first) else None)(self.ingest.publisher_id(key)),
                            40, interval=0.1, what="a new publish after the restart")
        self.assertNotEqual(second, first)
        h.wait_for(lambda: first_pid not in h.ffmpeg_publishing_to(self.ingest.host), GONE_TIMEOUT,
                   what="the old FFmpeg to end")
        # The stream goes on: the new publish carries video.
        info = self.ingest.probe(key)
        self.assertEqual((info["codec_name"], int(info["width"]), int(info["height"])), ("h264", width, height))
        self.assertEqual(len(h.ffmpeg_publishing_to(self.ingest.host)), 1)



class IngestRestart(StreamCase):
    def test_stream_comes_back_after_the_ingest_restarts(self):
        key = "e2e-ingest-restart"
        self.app.start()
        self.app.type_key(key)
        width, height = h.screen_size()
        first_pid, _ = self.start_and_check(key, width, height)

        self.ingest.stop()
        h.wait_for(lambda: self.ingest.publishing(key) is None, GONE_TIMEOUT, what="the ingest to go")
        time.sleep(1)
        self.ingest.start()
        # No nine-minute wait: the dead FFmpeg is noticed and replaced.
        h.wait_for(lambda: self.ingest.publishing(key), PUBLISH_TIMEOUT, what="the stream to come back")
        pids = h.ffmpeg_publishing_to(self.ingest.host)
        self.assertEqual(len(pids), 1, f"one FFmpeg publishes, found {pids}")
        self.assertNotEqual(pids[0], first_pid)
        info = self.ingest.probe(key)
        self.assertEqual((info["codec_name"], int(info["width"]), int(info["height"])), ("h264", width, height))


if __name__ == "__main__":
    unittest.main()
