#include "platform/session_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_ffmpeg/fake_support.h"

namespace {

// Windows has no Wayland sessions whatever its environment says.
constexpr bool kWaylandExists = WAYLAND_EXISTS;

TEST(WaylandSession, FromTheSessionTypeOrTheWaylandDisplay) {
  const struct {
    std::optional<std::string> type, display;
    bool wayland;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"x11", std::nullopt, false},
      {"tty", "", false},
      {"Wayland", std::nullopt, false},  // the value is lower case by definition
      {"wayland", std::nullopt, true},
      {std::nullopt, "wayland-0", true},
      {"x11", "wayland-1", true},  // a compositor nested in an X session
      {"wayland", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(unset)") + " / " + c.display.value_or("(unset)"));
    fake::ScopedEnv type("XDG_SESSION_TYPE", c.type);
    fake::ScopedEnv display("WAYLAND_DISPLAY", c.display);
    EXPECT_EQ(platform::WaylandSession(), c.wayland && kWaylandExists);
  }
}

}  // namespace
