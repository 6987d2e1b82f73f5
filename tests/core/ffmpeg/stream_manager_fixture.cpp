#include "core/ffmpeg/stream_manager_fixture.h"

ffmpeg::StreamConfig Config(capture::TargetMode mode, bool nvenc) {
  ffmpeg::StreamConfig cfg;
  cfg.StreamKey = "key-123";
  cfg.FPS = 10;
  cfg.Width = 1920;
  cfg.Height = 1080;
  cfg.Bitrate = "1000k";
  cfg.Target.Mode = mode;
  if (mode == capture::TargetWindow) cfg.Target.WindowTitle = "メモ帳 \"a b\"";
  if (mode == capture::TargetCamera) cfg.Target.WindowTitle = "USB カメラ";
  if (mode == capture::TargetMonitor) cfg.Target = {capture::TargetMonitor, "", -1920, 0, 1920, 1080};
  cfg.UseNVENC = nvenc;
  return cfg;
}

std::vector<ffmpeg::StateChange> Drain(ffmpeg::StreamManager& m) {
  std::vector<ffmpeg::StateChange> out;
  while (auto c = m.StateCh().tryPop()) out.push_back(std::move(*c));
  return out;
}

std::vector<std::string> Describe(const std::vector<ffmpeg::StateChange>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports)
    out.push_back(ffmpeg::String(r.State) + (r.Err ? ":" + r.Err->message() : ""));
  return out;
}

StreamManagerTest::StreamManagerTest()
    : oldCwd(std::filesystem::current_path()),
      dir(fake::MakeTempDir("wrenfield-stream")),
      record(dir / "record.txt"),
      recordEnv("FAKE_FFMPEG_RECORD", record.string()),
      modeEnv("FAKE_FFMPEG_MODE", "exit"),
      exitIfEnv("FAKE_FFMPEG_EXIT_IF_ARG", std::nullopt),
      outputEnv("FAKE_FFMPEG_OUTPUT", std::nullopt),
      grandchildEnv("FAKE_FFMPEG_GRANDCHILD", std::nullopt),
      pidfileEnv("FAKE_FFMPEG_PIDFILE", (dir / "grandchild.pid").string()),
      selfPidEnv("FAKE_FFMPEG_SELF_PIDFILE", (dir / "self.pid").string()) {
  std::filesystem::current_path(dir);  // where ffmpeg_error.log goes
}

StreamManagerTest::~StreamManagerTest() {
  manager.Stop();
  std::filesystem::current_path(oldCwd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
