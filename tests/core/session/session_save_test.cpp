// A key that could not be saved (a read-only settings folder, a full disk):
// the start goes on, and the status line says so once, after the start's own
// result.
#include <gtest/gtest.h>

#include "core/session/session_fixture.h"
#include "session/session.h"

namespace sessiontest {
namespace {

const std::string kStopped = "停止中";
const std::string kStreaming = "配信中";
const std::string kDiedError = "ffmpegが起動直後に終了しました";

// Counts exact text matches, skipping the first `from` calls. `from` must not exceed calls.size(),
// or the start iterator would pass the end.
std::size_t count(const std::vector<StatusCall>& calls, const std::string& text, std::size_t from = 0) {
  return static_cast<std::size_t>(std::count_if(calls.begin() + static_cast<std::ptrdiff_t>(from),
                                                calls.end(),
                                                [&](const StatusCall& c) { return c.text == text; }));
}

// The parameter picks the order of two queued jobs: true runs the start's result before the
// streaming report, false after it.
class UnsavedKey : public SessionTest, public ::testing::WithParamInterface<bool> {};

// The start task's result and the listener's streaming report have no order
// between them; neither order may hide the message.
TEST_P(UnsavedKey, IsSaidOnceAfterALiveStartsResult) {
  const bool resultFirst = GetParam();
  saveError = platform::Error("read-only file system");
  Make();
  s->StartPressed(Input("key-s", session::ModeDesktop));
  // The attempt is recorded although it fails, so one entry means that the key was offered for
  // saving once.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].StreamKey, "key-s");
  // The save has already failed by now, but the message has to wait: the start's own reports would
  // replace it on the row.
  EXPECT_NE(view.StatusText(), session::MsgKeyNotSaved) << "said before the start's result";

  ASSERT_TRUE(loop.AwaitQueued(3));  // connecting, streaming, the result
  ASSERT_TRUE(AwaitPublishEvidence());
  const auto posters = loop.QueuedPosters();
  ASSERT_EQ(posters.size(), 3u);
  // Job 0 is the listener's connecting report. Exactly one of jobs 1 and 2 must share its poster,
  // so the two comparisons have to differ; if they agree, the indices below would mean nothing.
  ASSERT_NE(posters[1] == posters[0], posters[2] == posters[0]) << "not two reports and one result";
  const std::size_t result = posters[1] == posters[0] ? 2 : 1;
  // The two indices are 1 and 2 and add up to 3: a result at 2 puts the report at 1, and the other
  // way round.
  const std::size_t report = 3 - result;
  loop.RunQueuedInOrder(resultFirst ? std::vector<std::size_t>{0, result, report}
                                    : std::vector<std::size_t>{0, report, result});
  loop.RunPending();

  EXPECT_TRUE(s->Live());
  EXPECT_TRUE(s->Locked());
  EXPECT_EQ(view.StatusText(), session::MsgKeyNotSaved) << view.Transcript();
  EXPECT_EQ(view.Dot(), session::ColorStreaming);
  EXPECT_EQ(launchesAtLeast(1).size(), 1u);

  loop.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(session::FailureDuration));
  // Only the start of the text is compared, as a live row may carry figures after the word.
  EXPECT_EQ(view.StatusText().rfind(kStreaming, 0), 0u) << view.Transcript();
  // Taken once the message has left the row, so the count below sees only a repeat.
  const std::size_t after = view.statuses.size();
  loop.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(3 * session::HealthInterval));
  EXPECT_EQ(count(view.statuses, session::MsgKeyNotSaved, after), 0u) << "said more than once";
  EXPECT_TRUE(s->Live());
}

INSTANTIATE_TEST_SUITE_P(Orders, UnsavedKey, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("ResultFirst") : std::string("ReportFirst");
                         });

TEST_F(SessionTest, AnUnsavedKeyIsSaidAfterAFailedStartsMessage) {
  Setup setup;
  setup.timing = ExitTiming();
  saveError = platform::Error("no space left on device");
  Make(setup);
  // Set before the press, because the launch that follows it has to be the one that dies.
  SetFake("exit");
  s->StartPressed(Input("key-f", session::ModeDesktop));
  const std::string failure = session::MsgStartFailedPrefix + kDiedError;
  ASSERT_TRUE(RunUntilStatus(failure));
  // Counts all jobs posted so far, not those still queued, since RunUntilStatus has already run
  // some of them.
  ASSERT_TRUE(loop.RunUntil([&] { return loop.AllPosters().size() >= 3; }));
  loop.RunPending();
  EXPECT_EQ(view.StatusText(), failure) << view.Transcript();

  // The two messages take turns: the failure keeps its full time, the key message then gets its
  // own, and only after both does the idle text return.
  loop.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(session::FailureDuration));
  EXPECT_EQ(view.StatusText(), session::MsgKeyNotSaved) << view.Transcript();
  loop.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(session::FailureDuration));
  EXPECT_EQ(view.StatusText(), kStopped) << view.Transcript();
  EXPECT_EQ(count(view.statuses, session::MsgKeyNotSaved), 1u);
}

TEST_F(SessionTest, AStartStoppedBeforeItsResultStillSaysTheKeyWasNotSaved) {
  saveError = platform::Error("read-only file system");
  Make();
  s->StartPressed(Input("key-b", session::ModeDesktop));
  ASSERT_TRUE(loop.AwaitQueued(3));  // connecting, streaming, the result
  // None of the three queued jobs has run yet, so the start's result is handled after the stop.
  s->StopPressed();
  // The start's reports and the stop's own come after it.
  ASSERT_TRUE(loop.RunUntil([&] { return loop.AllPosters().size() >= 4; }));
  loop.RunPending();
  EXPECT_EQ(view.StatusText(), session::MsgKeyNotSaved) << view.Transcript();
  // The message replaces only the words; the dot already shows the stopped state.
  EXPECT_EQ(view.Dot(), session::ColorStopped);
  loop.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(session::FailureDuration));
  EXPECT_EQ(view.StatusText(), kStopped) << view.Transcript();
}

}  // namespace
}  // namespace sessiontest
