#include "platform/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_ffmpeg/fake_support.h"
#include "core/platform/process_test_support.h"

using namespace std::chrono_literals;

namespace {

std::filesystem::path besideUs(const char* name) { return platform::executablePath()->parent_path() / name; }

}  // namespace

std::filesystem::path FakePath() { return besideUs(FAKE_FFMPEG_NAME); }
std::filesystem::path HostPath() { return besideUs(PROCESS_HOST_NAME); }

ProcessTest::ProcessTest()
    : dir(fake::MakeTempDir("wrenfield-process")),
      record(dir / "record.txt"),
      recordEnv("FAKE_FFMPEG_RECORD", record.string()),
      modeEnv("FAKE_FFMPEG_MODE", "exit"),
      exitIfEnv("FAKE_FFMPEG_EXIT_IF_ARG", std::nullopt),
      outputEnv("FAKE_FFMPEG_OUTPUT", std::nullopt),
      stdoutEnv("FAKE_FFMPEG_STDOUT", std::nullopt),
      grandchildEnv("FAKE_FFMPEG_GRANDCHILD", std::nullopt),
      pidfileEnv("FAKE_FFMPEG_PIDFILE", (dir / "grandchild.pid").string()) {}

ProcessTest::~ProcessTest() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<platform::Process> ProcessTest::startFake(std::vector<std::string> args,
                                                          std::optional<std::filesystem::path> stderrFile,
                                                          platform::ProcessOptions::Output output) {
  platform::ProcessOptions options;
  options.program = FakePath();
  options.args = std::move(args);
  options.stderrFile = std::move(stderrFile);
  options.output = output;
  auto started = platform::Process::start(options);
  EXPECT_FALSE(started.error) << started.error->message();
  return std::move(started.process);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto self = platform::executablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*self));
  EXPECT_EQ(self->stem(), "process_test");
}

// Each list must reach the child exactly: on Windows this is the quoting.
TEST_F(ProcessTest, ArgumentsArriveExactly) {
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "-i", "desktop"},
      {"with space", "two  spaces", " lead", "trail "},
      {"", "empty before and after", ""},
      {"tab\there", "new\nline"},
      {"quote\"inside", "\"wrapped\"", "\"", "\"\""},
      {"trailing\\", "trailing space\\ ", "C:\\Program Files\\", "\\\\server\\share\\"},
      {"back\\\\slash\\\"quote", "a\\\\b", "\\\"", "\\\\\"x\\\\"},
      {"日本語 のタイトル", "title=メモ帳 - 無題", "video=カメラ \"内蔵\""},
      {"%PATH%", "$HOME", "`ls`", "*", "?", "semi;colon&pipe|<>^", "'single'"},
  };
  for (const auto& args : cases) {
    auto p = startFake(args);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->waitFor(20s));
    p->reap();
  }
  auto launches = fake::ReadRecord(record);
  ASSERT_EQ(launches.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(launches[i], cases[i]) << "case " << i;
}

TEST_F(ProcessTest, MissingProgramFailsToStart) {
  platform::ProcessOptions options;
  options.program = "wrenfield-no-such-program-7f3a";
  auto started = platform::Process::start(options);
  EXPECT_FALSE(started.process);
  ASSERT_TRUE(started.error);
  EXPECT_NE(started.error->message().find("wrenfield-no-such-program-7f3a"), std::string::npos);

  options.program = dir / "missing" / "program";
  started = platform::Process::start(options);
  EXPECT_FALSE(started.process);
  EXPECT_TRUE(started.error);

  EXPECT_EQ(platform::runCapture("wrenfield-no-such-program-7f3a", {}, 1s), "");
}

TEST_F(ProcessTest, BareNameIsFoundOnTheSearchPathOnly) {
  auto binDir = dir / "bin";
  std::filesystem::create_directory(binDir);
  std::filesystem::copy_file(FakePath(), binDir / FakePath().filename());
  fake::ScopedEnv path("PATH", binDir.string());
  auto found = platform::findProgram("ffmpeg");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_path(), binDir);

  fake::ScopedEnv emptyPath("PATH", "");
  EXPECT_FALSE(platform::findProgram("ffmpeg"));
}

TEST_F(ProcessTest, CaptureMergesOutputAndErrors) {
  fake::ScopedEnv out("FAKE_FFMPEG_STDOUT", "to stdout\n");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", "[dshow] \"カメラ\" (video)\n");
  auto text = platform::runCapture(FakePath(), {"-list_devices", "true"}, 20s);
  EXPECT_NE(text.find("to stdout\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[dshow] \"カメラ\" (video)\n"), std::string::npos) << text;
}

TEST_F(ProcessTest, CaptureIsBoundedAndKeepsWhatWasPrinted) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", "partial listing\n");
  auto begin = std::chrono::steady_clock::now();
  auto text = platform::runCapture(FakePath(), {}, 1500ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1400ms);
  EXPECT_EQ(text, "partial listing\n");
}

TEST_F(ProcessTest, WaitReportsTheEndOnlyAfterKill) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto p = startFake({});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->waitFor(300ms));
  p->killTree();
  EXPECT_TRUE(p->waitFor(20s));
  p->reap();
  p->killTree();  // after reap: must not touch anything
  EXPECT_TRUE(p->waitFor(0ms));
}

TEST_F(ProcessTest, KillTreeEndsWhatTheChildStarted) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv grandchild("FAKE_FFMPEG_GRANDCHILD", "1");
  auto p = startFake({});
  ASSERT_TRUE(p);
  auto grandchildPid = fake::ReadPidFile(dir / "grandchild.pid", 20s);
  ASSERT_TRUE(grandchildPid);
  EXPECT_FALSE(fake::ProcessGone(*grandchildPid, 0ms));
  auto childPid = p->pid();
  p->killTree();
  EXPECT_TRUE(p->waitFor(20s));
  p->reap();
  EXPECT_TRUE(fake::ProcessGone(childPid, 20s));
  EXPECT_TRUE(fake::ProcessGone(*grandchildPid, 20s));
}

TEST_F(ProcessTest, DestroyingAProcessEndsIt) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto p = startFake({});
  ASSERT_TRUE(p);
  auto pid = p->pid();
  p.reset();
  EXPECT_TRUE(fake::ProcessGone(pid, 20s));
}

TEST_F(ProcessTest, ErrorFileIsTruncatedAtEachStart) {
  auto log = dir / "child.log";
  {
    std::ofstream f(log);
    f << "an old and much longer text that must disappear\n";
  }
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", "first\n");
  auto p = startFake({}, log);
  ASSERT_TRUE(p && p->waitFor(20s));
  p->reap();
  std::ifstream f1(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f1), {}), "first\n");

  fake::ScopedEnv err2("FAKE_FFMPEG_OUTPUT", "2nd\n");
  p = startFake({}, log);
  ASSERT_TRUE(p && p->waitFor(20s));
  p->reap();
  std::ifstream f2(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f2), {}), "2nd\n");
}

TEST_F(ProcessTest, UnopenableErrorFileStillStarts) {
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", "nowhere\n");
  auto p = startFake({"x"}, dir / "no-such-dir" / "child.log");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->waitFor(20s));
  p->reap();
  EXPECT_EQ(fake::ReadRecord(record).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

// The child must not outlive the program that started it, even when that
// program is killed outright.
TEST_F(ProcessTest, ChildDiesWithItsKilledHost) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  platform::ProcessOptions options;
  options.program = HostPath();
  options.args = {FakePath().string(), (dir / "child.pid").string()};
  auto host = platform::Process::start(options);
  ASSERT_TRUE(host.process) << host.error->message();
  auto childPid = fake::ReadPidFile(dir / "child.pid", 20s);
  ASSERT_TRUE(childPid);
  EXPECT_FALSE(fake::ProcessGone(*childPid, 0ms));

  fake::KillOnly(host.process->pid());
  EXPECT_TRUE(host.process->waitFor(20s));
  host.process->reap();
  EXPECT_TRUE(fake::ProcessGone(*childPid, 20s));
}
