/*
 * Runs a fake FFmpeg through the process layer and checks starting, output capture, waiting and
 * killing. The fixture steers the fake through environment variables that the child inherits, so a
 * test has to set them before it starts anything. The fake answers through files in the fixture's
 * temporary folder: its arguments, its own id and that of its grandchild. Tests that need a living
 * child select the "run" mode in place of the default "exit", and those that reap do so after a
 * wait has reported the end.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/platform/process_test_support.h"
#include "fake_ffmpeg/fake_support.h"

using namespace std::chrono_literals;

namespace {

// Relies on the build placing the helper programs in the same folder as this test; the result of
// executablePath is used unchecked.
std::filesystem::path besideUs(const char* name) { return platform::executablePath()->parent_path() / name; }

}  // namespace

std::filesystem::path FakePath() { return besideUs(FAKE_FFMPEG_NAME); }
std::filesystem::path HostPath() { return besideUs(PROCESS_HOST_NAME); }

// dir is declared first in the class and therefore initialised first, which the paths built from
// it here depend on. The variables given nullopt are left for single tests to set.
ProcessTest::ProcessTest()
    : dir(fake::MakeTempDir("wrenfield-process")),
      record(dir / "record.txt"),
      recordEnv("FAKE_FFMPEG_RECORD", record.string()),
      modeEnv("FAKE_FFMPEG_MODE", "exit"),
      exitIfEnv("FAKE_FFMPEG_EXIT_IF_ARG", std::nullopt),
      outputEnv("FAKE_FFMPEG_OUTPUT", std::nullopt),
      stdoutEnv("FAKE_FFMPEG_STDOUT", std::nullopt),
      grandchildEnv("FAKE_FFMPEG_GRANDCHILD", std::nullopt),
      pidfileEnv("FAKE_FFMPEG_PIDFILE", (dir / "grandchild.pid").string()),
      selfPidEnv("FAKE_FFMPEG_SELF_PIDFILE", (dir / "self.pid").string()) {}

// The error_code overload keeps a failed removal, such as a file still in use, from throwing out
// of a destructor.
ProcessTest::~ProcessTest() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Uses EXPECT because ASSERT cannot return from a function with a result. A failed start is
// recorded and the caller gets the process pointer as it is, so callers assert on it before use.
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
  // stem() drops the extension, so the same check holds with and without ".exe".
  EXPECT_EQ(self->stem(), "process_test");
}

// Each list must reach the child exactly: on Windows this is the quoting.
TEST_F(ProcessTest, ArgumentsArriveExactly) {
  // Under the usual Windows parsing rules a backslash before a double quote escapes it.
  // "C:\Program Files\" needs quotes for its space, and its last backslash would swallow the
  // closing one unless doubled. The last row would change if a shell stood in between.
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
  // Each child has ended before the next starts, so the record lists the launches in the order of
  // the cases.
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
  // Shown to the user after "ffmpeg起動失敗: ", so in the window's language.
  EXPECT_EQ(started.error->message(), "「wrenfield-no-such-program-7f3a」が見つかりません");

  // A path with folders in it takes the place of the bare name above, so this failure does not
  // depend on a search.
  options.program = dir / "missing" / "program";
  started = platform::Process::start(options);
  EXPECT_FALSE(started.process);
  EXPECT_TRUE(started.error);

  // runCapture has no error result: a program that cannot start looks the same as one that printed
  // nothing.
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

  // Replaces the value set above until the end of the test. The fake still lies beside this test
  // program, so an empty result also shows that our own folder is not searched.
  fake::ScopedEnv emptyPath("PATH", "");
  EXPECT_FALSE(platform::findProgram("ffmpeg"));
}

TEST_F(ProcessTest, CaptureMergesOutputAndErrors) {
  fake::ScopedEnv out("FAKE_FFMPEG_STDOUT", "to stdout\n");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", "[dshow] \"カメラ\" (video)\n");
  auto text = platform::runCapture(FakePath(), {"-list_devices", "true"}, 20s);
  // Searches for each text separately, since the order in which the two streams arrive is not part
  // of the check.
  EXPECT_NE(text.find("to stdout\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[dshow] \"カメラ\" (video)\n"), std::string::npos) << text;
}

TEST_F(ProcessTest, CaptureIsBoundedAndKeepsWhatWasPrinted) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", "partial listing\n");
  auto begin = std::chrono::steady_clock::now();
  auto text = platform::runCapture(FakePath(), {}, 1500ms);
  // The child keeps running, so the capture must last for its whole 1500 ms limit; 100 ms of slack
  // allows for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1400ms);
  EXPECT_EQ(text, "partial listing\n");
}

// A chatty child neither blocks on us nor fills our memory: the first MiB is
// kept, the rest read and dropped while the child runs to its end.
TEST_F(ProcessTest, CaptureKeepsTheFirstMebibyteAndLetsTheChildFinish) {
  // 8 << 20 is 8388608 bytes, eight times what the capture keeps.
  fake::ScopedEnv spam("FAKE_FFMPEG_SPAM", std::to_string(8 << 20));
  fake::ScopedEnv done("FAKE_FFMPEG_SPAM_DONE", (dir / "spam.done").string());
  auto text = platform::runCapture(FakePath(), {}, 120s);
  EXPECT_EQ(text.size(), platform::MaxCapturedOutput);
  // rfind with position 0 can match at the start alone, so 0 means the text begins with these two
  // lines: the beginning was kept, not the end.
  EXPECT_EQ(text.rfind("[flv @ 0x5581a0c0] Failed to update header with correct duration 0.\n"
                       "[flv @ 0x5581a0c0] Failed to update header with correct duration 1.\n",
                       0),
            0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "spam.done"));
}

// The error pipe carries standard error alone, byte for byte, to its end.
TEST_F(ProcessTest, ErrorPipeCarriesStandardErrorOnly) {
  // Mixes "\r\n", a lone "\r", a multi-byte character and a missing final line end, so translating
  // line ends or waiting for whole lines would show up.
  const std::string text = "first line\r\nframe=  1 fps=0.0\rlast, no line end \xe6\x97\xa5";
  fake::ScopedEnv out("FAKE_FFMPEG_STDOUT", "to stdout\n");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", text);
  auto p = startFake({}, std::nullopt, platform::ProcessOptions::Output::ErrorPipe);
  ASSERT_TRUE(p);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  platform::Process::Read r;
  // A Timeout just goes round again, and the deadline keeps a lost End from hanging the test. The
  // text is 51 bytes, so pieces of 7 take at least eight reads, and seven full ones stop at 49,
  // inside the last three-byte character. got collects across calls.
  while ((r = p->readSome(got, 7, 1s)) != platform::Process::Read::End &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(r, platform::Process::Read::End);
  EXPECT_EQ(got, text);
  // End is lasting: asking again gives the same answer and adds nothing, as got was already
  // compared in full.
  EXPECT_EQ(p->readSome(got, 7, 0ms), platform::Process::Read::End);
  EXPECT_TRUE(p->waitFor(20s));
  p->reap();
}

TEST_F(ProcessTest, ReadSomeTimesOutWhileTheChildIsSilent) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto p = startFake({}, std::nullopt, platform::ProcessOptions::Output::ErrorPipe);
  ASSERT_TRUE(p);
  std::string got;
  EXPECT_EQ(p->readSome(got, 4096, 200ms), platform::Process::Read::Timeout);
  EXPECT_EQ(got, "");
  // Killing the child closes its end of the pipe, which turns the earlier Timeout into End.
  p->killTree();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  platform::Process::Read r;
  while ((r = p->readSome(got, 4096, 1s)) != platform::Process::Read::End &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(r, platform::Process::Read::End);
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
  // The end stays known after reap, so a wait of zero length still succeeds.
  EXPECT_TRUE(p->waitFor(0ms));
}

TEST_F(ProcessTest, KillTreeEndsWhatTheChildStarted) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv grandchild("FAKE_FFMPEG_GRANDCHILD", "1");
  auto p = startFake({});
  ASSERT_TRUE(p);
  auto grandchildPid = fake::ReadPidFile(dir / "grandchild.pid", 20s);
  ASSERT_TRUE(grandchildPid);
  // Without proof that the grandchild was alive, finding it gone later would mean nothing.
  EXPECT_FALSE(fake::ProcessGone(*grandchildPid, 0ms));
  auto program = programPid();
  ASSERT_TRUE(program);
  p->killTree();
  EXPECT_TRUE(p->waitFor(20s));
  // An end that wait reports has fully happened: what the program held (a
  // lock, a socket) is free by now.
  EXPECT_TRUE(fake::ProcessGone(*program, 0ms));
  p->reap();
  // The grandchild gets time to disappear, unlike the program above: the reported end covers the
  // program, not what it started.
  EXPECT_TRUE(fake::ProcessGone(*grandchildPid, 20s));
}

TEST_F(ProcessTest, DestroyingAProcessEndsIt) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto p = startFake({});
  ASSERT_TRUE(p);
  // Taken before reset(), which destroys the object that knows the id.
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
  // The second text is shorter on purpose. Written over the first without truncation, "2nd\n" on
  // "first\n" would leave "2nd\nt\n".
  p = startFake({}, log);
  ASSERT_TRUE(p && p->waitFor(20s));
  p->reap();
  std::ifstream f2(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f2), {}), "2nd\n");
}

TEST_F(ProcessTest, UnopenableErrorFileStillStarts) {
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", "nowhere\n");
  // A log that cannot be opened costs the output but not the launch: the child still runs and
  // records its argument, and the absent folder is not created.
  auto p = startFake({"x"}, dir / "no-such-dir" / "child.log");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->waitFor(20s));
  p->reap();
  EXPECT_EQ(fake::ReadRecord(record).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

// Neither the child nor anything it started may outlive the program that
// started it, even when that program is killed outright.
TEST_F(ProcessTest, ChildAndItsOwnChildrenDieWithTheirKilledHost) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv grandchild("FAKE_FFMPEG_GRANDCHILD", "1");
  platform::ProcessOptions options;
  options.program = HostPath();
  // The host starts the fake as its own child, so the chain is this test, the host, the fake, then
  // the grandchild.
  options.args = {FakePath().string(), (dir / "child.pid").string()};
  auto host = platform::Process::start(options);
  ASSERT_TRUE(host.process) << host.error->message();
  // The host reports its own id in this file, because pid() may name a supervisor, and the kill
  // below must hit the host itself.
  auto hostPid = fake::ReadPidFile(dir / "child.pid.host", 20s);
  auto program = programPid();
  auto grandchildPid = fake::ReadPidFile(dir / "grandchild.pid", 20s);
  ASSERT_TRUE(hostPid && program && grandchildPid);
  EXPECT_FALSE(fake::ProcessGone(*program, 0ms));
  EXPECT_FALSE(fake::ProcessGone(*grandchildPid, 0ms));

  // Kills just the host, with no killTree, so the fake and its grandchild must end through what
  // the process layer set up at their start.
  fake::KillOnly(*hostPid);
  EXPECT_TRUE(host.process->waitFor(20s));
  host.process->reap();
  EXPECT_TRUE(fake::ProcessGone(*program, 20s));
  EXPECT_TRUE(fake::ProcessGone(*grandchildPid, 20s));
}

// Without the option, standard input stays empty and there is nothing to write.
TEST_F(ProcessTest, WithoutAnInputPipeWritesFail) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  auto p = startFake({});
  ASSERT_TRUE(p);
  // The child is still running here, so the write fails for want of a pipe and not because its
  // reader has ended.
  EXPECT_FALSE(p->writeInput("x", 1));
}
