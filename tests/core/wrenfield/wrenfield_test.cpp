/*
 * Checks how publishing (rtmp) and viewing (rtspt) addresses are built from a host and a stream
 * key. The host comes from WRENFIELD_HOST or, if that is unset or empty, the build default, so
 * each test first fixes the variable with a HostOverride that lives until the test ends.
 */
#include "wrenfield/wrenfield.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace wrenfield {
namespace {

// Sets WRENFIELD_HOST for one test and restores it afterwards.
class HostOverride {
 public:
  explicit HostOverride(const char* value) {
    // Copied before set() runs, since changing the variable may invalidate getenv's pointer.
    if (const char* old = std::getenv("WRENFIELD_HOST")) old_ = old;
    set(value);
  }
  ~HostOverride() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* value) {
#ifdef _WIN32
    // An empty value removes the variable here, so null and "" have the same effect on Windows.
    _putenv_s("WRENFIELD_HOST", value ? value : "");
#else
    if (value) setenv("WRENFIELD_HOST", value, 1); else unsetenv("WRENFIELD_HOST");
#endif
  }
  std::optional<std::string> old_;
};

TEST(Addresses, UseTheBuildDefaultWithoutOverride) {
  HostOverride none(nullptr);
  EXPECT_EQ(Host(), WRENFIELD_DEFAULT_HOST);
  EXPECT_EQ(RTMPURL("abc"), std::string("rtmp://") + WRENFIELD_DEFAULT_HOST + "/live/abc");
  EXPECT_EQ(ViewURL("abc"), std::string("rtspt://") + WRENFIELD_DEFAULT_HOST + "/live/abc");
}

TEST(Addresses, EnvironmentOverridesTheHostIncludingAPort) {
  HostOverride local("127.0.0.1:1935");
  EXPECT_EQ(RTMPURL("world-dev-abc123"), "rtmp://127.0.0.1:1935/live/world-dev-abc123");
  EXPECT_EQ(ViewURL("world-dev-abc123"), "rtspt://127.0.0.1:1935/live/world-dev-abc123");
}

TEST(Addresses, KeyIsInsertedUnescaped) {
  HostOverride host("h.example");
  for (const std::string key : {"a b", "a/b?c=d&e", "日本", "%41", " "}) {
    EXPECT_EQ(RTMPURL(key), "rtmp://h.example/live/" + key);
    EXPECT_EQ(ViewURL(key), "rtspt://h.example/live/" + key);
  }
}

// Only the viewer address is checked for an empty key: it is empty, not a URL ending in "/live/".
TEST(Addresses, EmptyKeyHasNoViewerAddress) {
  HostOverride host("h.example");
  EXPECT_EQ(ViewURL(""), "");
}

TEST(Addresses, EmptyOverrideFallsBackToTheDefault) {
  HostOverride empty("");
  EXPECT_EQ(Host(), WRENFIELD_DEFAULT_HOST);
}

}  // namespace
}  // namespace wrenfield
