/*
 * Checks that one copy per application id becomes the first and that later copies can reach it. A
 * test takes a guard with Acquire, asks whether it is the first, and lets a later copy call
 * ActivateFirst, which should run the first copy's callback. Random ids and private folders keep
 * tests from meeting each other's copies. For starts in other processes, startHost launches a host
 * that reports through files named after its tag, and waitForFile polls for them.
 */
#include "instance/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/instance/instance_test_support.h"
#include "platform/executable_path.h"

using namespace std::chrono_literals;
using instance::SingleInstance;

namespace {

std::string uniqueAppId() {
  std::random_device rd;
  std::ostringstream id;
  id << "wrenfield-test-" << std::hex << rd() << rd();
  return id.str();
}

std::filesystem::path makeRuntimeDir() {
  auto d = fake::MakeTempDir("wrenfield-runtime");
  // Replaces the whole mode instead of adding to it, so group and others end up with no access, as
  // the XDG rules ask of a runtime folder.
  std::filesystem::permissions(d, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return d;
}

}  // namespace

// Members are built in the order the class declares them, so runtime must stay declared before
// runtimeEnv, which takes its path.
InstanceTest::InstanceTest()
    : dir(fake::MakeTempDir("wrenfield-instance")),
      runtime(makeRuntimeDir()),
      appId(uniqueAppId()),
      runtimeEnv("XDG_RUNTIME_DIR", runtime.string()) {}

InstanceTest::~InstanceTest() {
  // The error_code overloads don't throw; an exception leaving a destructor would end the whole
  // test program over a leftover file.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(runtime, ec);
}

std::unique_ptr<platform::Process> InstanceTest::startHost(const std::string& tag) {
  platform::ProcessOptions options;
  options.program = platform::executablePath()->parent_path() / INSTANCE_HOST_NAME;
  options.args = {appId, dir.string(), tag};
  auto started = platform::Process::start(options);
  // ASSERT can't be used in a function that returns a value, so callers have to check the pointer
  // themselves.
  EXPECT_FALSE(started.error) << started.error->message();
  return std::move(started.process);
}

void InstanceTest::killHost(platform::Process& host, const std::string& tag) {
  // Read before the kill, since a host killed too early would never write it. The pid is the
  // host's own, which need not be that of the process we started, so both are killed below. A
  // failed ASSERT here leaves only this helper, not the calling test.
  const auto pid = waitForFile(dir / (tag + ".pid"));
  ASSERT_TRUE(pid) << tag;
  host.killTree();
  fake::KillOnly(std::stoll(*pid));
  host.wait();
  host.reap();
  ASSERT_TRUE(HostGone(std::stoll(*pid), 10s)) << tag;
}

// Tries the file before looking at the clock, so even a zero timeout gets one attempt. It returns
// whatever the first successful open finds, empty text included, so a writer has to make the file
// appear with its text complete.
std::optional<std::string> InstanceTest::waitForFile(const std::filesystem::path& file,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream f(file, std::ios::binary);
    if (f) {
      std::ostringstream text;
      text << f.rdbuf();
      return text.str();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// The fixture keeps the accepted names' files in a private runtime folder.
TEST_F(InstanceTest, OnlyPlainAppIdsAreAccepted) {
  // The edges of the rule: 64 characters pass and 65 don't, and a dot or dash is fine inside an id
  // but not in front.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"test.wrenfield.share", true},
      {"a", true},
      {"A-b_c.9", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {".hidden", false},
      {"-flag", false},
      {"a/b", false},
      {"..", false},
      {"a\\b", false},
      {"a b", false},
      {"名前", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.valid) {
      auto guard = SingleInstance::Acquire(c.id, nullptr);
      EXPECT_TRUE(guard->IsFirst());
      EXPECT_TRUE(guard->Guarded());
    } else {
      EXPECT_THROW(SingleInstance::Acquire(c.id, nullptr), std::invalid_argument);
    }
  }
}

TEST_F(InstanceTest, SecondInTheSameProcessReachesTheFirst) {
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> activations{0};
  auto first = SingleInstance::Acquire(appId, [&] { ++activations; });
  EXPECT_TRUE(first->IsFirst());
  EXPECT_TRUE(first->Guarded());

  auto second = SingleInstance::Acquire(appId, [] { ADD_FAILURE() << "a later copy never listens"; });
  EXPECT_FALSE(second->IsFirst());
  EXPECT_TRUE(second->Guarded());
  // The answer comes after the callback, so the count is already up.
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
  EXPECT_EQ(activations, 2);

  // Asking itself must not run its own callback either, so the count stays at 2.
  EXPECT_EQ(first->ActivateFirst(), instance::Handover::Unreached) << "the first copy has no one to ask";
  EXPECT_EQ(activations, 2);
}

TEST_F(InstanceTest, TheNextStartAfterTheFirstEndsIsFirst) {
  auto first = SingleInstance::Acquire(appId, nullptr);
  auto second = SingleInstance::Acquire(appId, nullptr);
  ASSERT_FALSE(second->IsFirst());
  // The second copy is still alive but does not inherit the role; only a new Acquire can become
  // the first.
  first.reset();

  std::atomic<int> activations{0};
  auto next = SingleInstance::Acquire(appId, [&] { ++activations; });
  EXPECT_TRUE(next->IsFirst());
  // The copy that saw the old first reaches the new one.
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
  EXPECT_EQ(activations, 1);
}

TEST_F(InstanceTest, AStartInAnotherProcessReachesTheFirst) {
  auto host = startHost("a");
  ASSERT_TRUE(host);
  ASSERT_EQ(waitForFile(dir / "a.role"), "first");

  auto second = SingleInstance::Acquire(appId, nullptr);
  EXPECT_FALSE(second->IsFirst());
  EXPECT_EQ(second->ActivateFirst(), instance::Handover::Shown);
  EXPECT_EQ(waitForFile(dir / "a.activations"), "1");

  // And the other way round: the host as the later start.
  killHost(*host, "a");
  std::atomic<int> activations{0};
  auto first = SingleInstance::Acquire(appId, [&] { ++activations; });
  ASSERT_TRUE(first->IsFirst());
  auto later = startHost("b");
  ASSERT_TRUE(later);
  EXPECT_EQ(waitForFile(dir / "b.role"), "second reached");
  // The later host is not killed: the test relies on it ending by itself once it has reported.
  later->wait();
  later->reap();
  EXPECT_EQ(activations, 1);
}

// The guard of a copy that was killed (no destructor ran, its files stay)
// must not keep later starts out or send them into the void.
TEST_F(InstanceTest, AKilledFirstCopyDoesNotBlockTheNextStart) {
  auto host = startHost("dead");
  ASSERT_TRUE(host);
  ASSERT_EQ(waitForFile(dir / "dead.role"), "first");
  // Returns only once the host is gone, because its lock and socket live until its last thread has
  // ended.
  killHost(*host, "dead");

  std::atomic<int> activations{0};
  auto next = SingleInstance::Acquire(appId, [&] { ++activations; });
  EXPECT_TRUE(next->IsFirst());
  EXPECT_TRUE(next->Guarded());

  auto later = startHost("later");
  ASSERT_TRUE(later);
  EXPECT_EQ(waitForFile(dir / "later.role"), "second reached");
  later->wait();
  later->reap();
  EXPECT_EQ(activations, 1);
}

TEST_F(InstanceTest, SimultaneousStartsElectExactlyOneFirst) {
  constexpr int kStarts = 4;
  std::vector<std::unique_ptr<platform::Process>> hosts;
  // Nothing is awaited between the starts, so that they can overlap and compete for the role.
  for (int i = 0; i < kStarts; ++i) hosts.push_back(startHost("s" + std::to_string(i)));

  int firsts = 0, reached = 0;
  std::string firstTag;
  for (int i = 0; i < kStarts; ++i) {
    const std::string tag = "s" + std::to_string(i);
    const auto role = waitForFile(dir / (tag + ".role"));
    ASSERT_TRUE(role) << tag;
    if (*role == "first") {
      ++firsts;
      firstTag = tag;
    } else {
      EXPECT_EQ(*role, "second reached") << tag;
      reached += *role == "second reached";
    }
  }
  EXPECT_EQ(firsts, 1);
  // With no first copy, or several, there is no single tag whose count could be compared. In a
  // good run 1 host is first, 3 reach it, and its file says 3.
  if (firsts == 1) {
    // Every later start asked the first copy once.
    EXPECT_EQ(waitForFile(dir / (firstTag + ".activations")), std::to_string(reached));
  }
  for (int i = 0; i < kStarts; ++i) killHost(*hosts[i], "s" + std::to_string(i));
}
