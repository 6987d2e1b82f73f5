// Real X11 enumeration. Runs inside a private Xvfb (scripts/with-display):
// windows made here with xcb, monitors reshaped with xrandr, and optionally
// a real window manager.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "winlist/internal.h"
#include "winlist/winlist.h"

// Checks window and monitor enumeration against a live X server by comparing what the library
// reports with what the test itself set up. The fixture opens an xcb connection per test, creates
// windows on it and waits until the server has them before the library is asked. One table holds
// the sample windows together with their expected titles, and serves both with and without a
// window manager. Monitor tests change server-wide state through xrandr and undo it at their end,
// because the server outlives them. The last test swaps DISPLAY in the process environment and
// puts it back.
extern char** environ;

namespace winlist {
namespace {

using namespace std::chrono_literals;

// Starts a program found through PATH and returns without waiting; the child inherits this
// process's environment, DISPLAY included. Gives -1 if it cannot be started, otherwise a pid that
// the caller has to reap with waitpid.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp wants non-const pointers; they borrow the strings of argv, which outlive the
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Gives the exit code, or -1 when the program did not start or was ended by a signal, so 0 means
// it ran and succeeded.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `command` is a shell builtin, hence the detour through sh.
bool onPath(const std::string& program) {
  return run({"sh", "-c", "command -v " + program + " >/dev/null"}) == 0;
}

// Polls until `ok` holds or a generous deadline passes.
template <class F>
bool eventually(F ok) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try: the condition may have come true during the final sleep.
  return ok();
}

// An X server resets when its last client leaves, dropping monitors set with
// xrandr and racing the next test's connection; one client stays throughout.
class KeepServer : public ::testing::Environment {
 public:
  void SetUp() override {
    // xcb_connect returns a non-null object even when connecting fails, so TearDown releases it
    // either way; without DISPLAY the pointer stays null.
    if (std::getenv("DISPLAY")) conn_ = xcb_connect(nullptr, nullptr);
  }
  void TearDown() override {
    if (conn_) xcb_disconnect(conn_);
  }

 private:
  xcb_connection_t* conn_ = nullptr;
};
// Registered during static initialization, before the tests run; googletest takes ownership of the
// object and deletes it.
[[maybe_unused]] auto* const keepServer = ::testing::AddGlobalTestEnvironment(new KeepServer);

// The property that carries a sample window's title; None sets neither.
enum class Name { NetWmName, WmName, None };

// Holds the connection, screen and atoms of one test. After a skip in SetUp, TearDown still runs
// with conn null, hence its check.
class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display; run through scripts/with-display";
    conn = xcb_connect(nullptr, &screenNumber);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // DISPLAY may name a screen other than the first, as in ":0.1"; step to the one xcb_connect
    // reported.
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    screen = it.data;
    utf8 = atom("UTF8_STRING");
    netWmName = atom("_NET_WM_NAME");
  }
  void TearDown() override {
    if (conn) xcb_disconnect(conn);  // destroys every window made here
  }

  xcb_atom_t atom(const char* name) {
    // The 0 (only_if_exists) makes the server create a missing atom, so a name works before any
    // other client has used it. The reply is malloc'd and ours to free.
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  // A round trip: the server handles one connection's requests in order, so once this reply
  // arrives the earlier ones have been carried out. Without it, a query over another connection
  // could run before a window exists or its title is set.
  void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

  xcb_window_t window(const std::string& title, Name how, bool map) {
    const xcb_window_t w = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // Counted in bytes at format 8, so a NUL inside the title is sent along with what follows it.
    const auto len = static_cast<std::uint32_t>(title.size());
    if (how == Name::NetWmName) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, netWmName, utf8, 8, len, title.data());
    } else if (how == Name::WmName) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, len,
                          title.data());
    }
    if (map) xcb_map_window(conn, w);
    sync();
    return w;
  }

  bool clientListHas(xcb_window_t w) {
    const xcb_atom_t clientList = atom("_NET_CLIENT_LIST");
    // The 4096 counts 32-bit units, so up to 4096 window ids are read.
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, screen->root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    bool found = false;
    // A property that does not exist comes back with format 0 and counts as not found.
    if (r && r->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      // The length is in bytes: 12 bytes are 3 ids.
      const int n = xcb_get_property_value_length(r) / 4;
      found = std::find(ids, ids + n, w) != ids + n;
    }
    std::free(r);
    return found;
  }

  // The part of the listing that belongs to this test's windows.
  static std::vector<WindowInfo> mine(const std::vector<WindowInfo>& all,
                                      const std::set<xcb_window_t>& ours) {
    // Keeps the order of the full listing, which checkListing needs for its check of the title
    // order.
    std::vector<WindowInfo> out;
    for (const auto& w : all) {
      if (ours.count(static_cast<xcb_window_t>(w.HWND))) out.push_back(w);
    }
    return out;
  }

  xcb_connection_t* conn = nullptr;
  int screenNumber = 0;
  xcb_screen_t* screen = nullptr;
  xcb_atom_t utf8 = XCB_NONE;
  xcb_atom_t netWmName = XCB_NONE;
};

// One sample window: the raw title bytes and how to set them, then the title the listing should
// show. The id is filled in once the window has been created.
struct Made {
  std::string title;
  Name how;
  bool map;
  std::optional<std::string> listedAs;  // nullopt: must not be listed
  xcb_window_t id = 0;
};

// Tests refer to rows by index (0 beta, 1 Alpha, 2 アプリ, 3 and 4 the twins), so moving a row breaks
// them. A new listed title also has to go into the fixed order at the end of checkListing.
std::vector<Made> sampleWindows() {
  return {
      {"beta", Name::NetWmName, true, "beta"},
      {"Alpha", Name::WmName, true, "Alpha"},
      {"アプリ", Name::NetWmName, true, "アプリ"},
      {"Twin", Name::NetWmName, true, "Twin"},
      {"Twin", Name::WmName, true, "Twin"},
      {"caf\xE9", Name::WmName, true, "café"},  // WM_NAME is Latin-1
      {std::string("cut\0here", 8), Name::NetWmName, true, "cut"},
      {"hidden", Name::NetWmName, false, std::nullopt},
      {"", Name::None, true, std::nullopt},
      {"", Name::NetWmName, true, std::nullopt},
  };
}

void checkListing(const std::vector<WindowInfo>& all, const std::vector<WindowInfo>& ours,
                  const std::vector<Made>& made) {
  // The whole listing is in byte order of titles, none of them empty.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_LE(all[i].Title, all[i + 1].Title);
  for (const auto& w : all) EXPECT_FALSE(w.Title.empty());

  // Both sides are sorted as (title, id) pairs because the two "Twin" windows may be listed in
  // either order. A wrong id, a missing window or one that must not be listed still makes the
  // comparison fail.
  std::vector<std::pair<std::string, std::uintptr_t>> want, got;
  for (const auto& m : made) {
    if (m.listedAs) want.emplace_back(*m.listedAs, m.id);
  }
  for (const auto& w : ours) got.emplace_back(w.Title, w.HWND);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  std::vector<std::string> order;
  for (const auto& w : ours) order.push_back(w.Title);
  // Byte order, not alphabetical: capitals (A is 0x41, T is 0x54) come before small letters (b is
  // 0x62), and アプリ, whose UTF-8 starts with 0xE3, comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "Twin", "Twin", "beta", "café", "cut", "アプリ"}));
}

TEST_F(X11, WindowsWithoutWindowManager) {
  std::vector<Made> made = sampleWindows();
  std::set<xcb_window_t> ids;
  // Stores the new id in the row and in the set at once; the rows supply the expected ids, the set
  // filters the listing.
  for (auto& m : made) ids.insert(m.id = window(m.title, m.how, m.map));

  const auto all = EnumVisibleWindows();
  checkListing(all, mine(all, ids), made);

  EXPECT_EQ(FindWindowByTitle("Alpha"), std::optional<std::uintptr_t>(made[1].id));
  EXPECT_EQ(FindWindowByTitle("アプリ"), std::optional<std::uintptr_t>(made[2].id));
  EXPECT_EQ(FindWindowByTitle("hidden"), std::nullopt);
  EXPECT_EQ(FindWindowByTitle("alpha"), std::nullopt);
  EXPECT_EQ(FindWindowByTitle(""), std::nullopt);
  const auto twin = FindWindowByTitle("Twin");
  ASSERT_TRUE(twin);
  // Nothing decides between equal titles, so either window is a right answer.
  EXPECT_TRUE(*twin == made[3].id || *twin == made[4].id);

  // A window unmapped after being shown drops out; a title change shows.
  xcb_unmap_window(conn, made[0].id);
  // Row 1 got its title through WM_NAME, so the same property is replaced here; the sync below
  // covers both the unmap and the rename.
  const std::string renamed = "renamed";
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, made[1].id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(renamed.size()), renamed.data());
  sync();
  EXPECT_EQ(FindWindowByTitle("beta"), std::nullopt);
  EXPECT_EQ(FindWindowByTitle("renamed"), std::optional<std::uintptr_t>(made[1].id));
}

TEST_F(X11, WindowsUnderWindowManager) {
  if (!onPath("openbox")) GTEST_SKIP() << "openbox is not installed";
  const pid_t wm = spawn({"openbox", "--sm-disable"});
  ASSERT_GT(wm, 0);
  // Openbox announces itself before it adopts windows, and a window mapped
  // in between stays unmanaged: it is ready once it manages a probe.
  const bool up = eventually([&] {
    const xcb_window_t probe = window("probe", Name::NetWmName, true);
    bool managed = false;
    // Waits up to 20 x 50 ms = 1 s for this probe; if it stays unmanaged, the next round maps a
    // new one.
    for (int i = 0; i < 20 && !managed; ++i) {
      std::this_thread::sleep_for(50ms);
      managed = clientListHas(probe);
    }
    xcb_destroy_window(conn, probe);
    sync();
    return managed;
  });
  // EXPECT rather than ASSERT: a failed start must still reach the kill and waitpid at the end, or
  // the child would outlive the test.
  EXPECT_TRUE(up) << "openbox did not start";

  if (up) {
    std::vector<Made> made = sampleWindows();
    std::set<xcb_window_t> ids;
    for (auto& m : made) ids.insert(m.id = window(m.title, m.how, m.map));
    std::size_t expected = 0;
    for (const auto& m : made) expected += m.listedAs ? 1 : 0;
    // The window manager adopts windows asynchronously.
    std::vector<WindowInfo> all;
    // The result is not checked here: after a timeout, checkListing gets the last listing and
    // reports what differs.
    eventually([&] {
      all = EnumVisibleWindows();
      return mine(all, ids).size() >= expected;
    });
    // Listed by their own ids, not by the frames the manager wrapped them in.
    checkListing(all, mine(all, ids), made);
    EXPECT_EQ(FindWindowByTitle("Alpha"), std::optional<std::uintptr_t>(made[1].id));

    // Once the manager is gone its leftovers are not believed: the windows,
    // handed back to the root, are found there.
    kill(wm, SIGTERM);
    int status = 0;
    // Reaped before looking again, so the lookups below start when the manager's process has
    // ended.
    waitpid(wm, &status, 0);
    EXPECT_TRUE(
        eventually([&] { return FindWindowByTitle("Alpha") == std::optional<std::uintptr_t>(made[1].id); }));
    return;
  }

  kill(wm, SIGTERM);
  int status = 0;
  waitpid(wm, &status, 0);
}

// Relies on the monitor tests having deleted what they defined, since those monitors would
// otherwise still be on the server.
TEST_F(X11, SingleScreenIsTheMainMonitor) {
  const auto monitors = EnumMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  const auto& m = monitors[0];
  EXPECT_EQ(m.ID, 1);
  EXPECT_TRUE(m.IsPrimary);
  EXPECT_EQ(m.X, 0);
  EXPECT_EQ(m.Y, 0);
  EXPECT_EQ(m.Width, screen->width_in_pixels);
  EXPECT_EQ(m.Height, screen->height_in_pixels);
  EXPECT_FALSE(m.Name.empty());
  EXPECT_EQ(m.DisplayName(), "メイン (" + std::to_string(m.Width) + "x" + std::to_string(m.Height) + ")");
}

TEST_F(X11, DesktopSizeIsTheScreens) {
  const auto size = DesktopSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Width, screen->width_in_pixels);
  EXPECT_EQ(size->Height, screen->height_in_pixels);
}

TEST_F(X11, MonitorsDefinedWithSetmonitor) {
  if (!onPath("xrandr")) GTEST_SKIP() << "xrandr is not installed";
  // Our connection stays open meanwhile, so the server keeps these monitors
  // (an X server resets when its last client leaves).
  ASSERT_EQ(run({"xrandr", "--setmonitor", "LEFTHALF", "960/254x1080/286+0+0", "screen"}), 0);
  // The geometry reads width/mm x height/mm + x + y. LEFTHALF claims the output "screen", which
  // replaces that output's automatic monitor; RIGHTHALF has no output. That makes two monitors,
  // not three.
  ASSERT_EQ(run({"xrandr", "--setmonitor", "RIGHTHALF", "960/254x1080/286+960+0", "none"}), 0);
  auto monitors = EnumMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].Name, "LEFTHALF");
  EXPECT_EQ(monitors[0].ID, 1);
  EXPECT_TRUE(monitors[0].IsPrimary);  // none is flagged: the first listed counts
  EXPECT_EQ(monitors[0].DisplayName(), "メイン (960x1080)");
  EXPECT_EQ(monitors[1].Name, "RIGHTHALF");
  EXPECT_EQ(monitors[1].ID, 2);
  EXPECT_FALSE(monitors[1].IsPrimary);
  EXPECT_EQ(monitors[1].X, 960);
  EXPECT_EQ(monitors[1].Y, 0);
  EXPECT_EQ(monitors[1].DisplayName(), "モニター2 (960x1080)");

  // A monitor left of and above the origin keeps its negative position.
  ASSERT_EQ(run({"xrandr", "--setmonitor", "UPLEFT", "800/254x600/286+-800+-600", "none"}), 0);
  monitors = EnumMonitors();
  ASSERT_EQ(monitors.size(), 3u);
  // Looked up by name, so the test does not depend on where a non-primary monitor is listed.
  const auto up =
      std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.Name == "UPLEFT"; });
  ASSERT_NE(up, monitors.end());
  EXPECT_EQ(up->X, -800);
  EXPECT_EQ(up->Y, -600);
  EXPECT_EQ(up->Width, 800);
  EXPECT_EQ(up->Height, 600);
  EXPECT_EQ(up->DisplayName(), "モニター" + std::to_string(up->ID) + " (800x600)");
  // IDs are 1..n and the first entry is the one primary.
  std::set<std::int64_t> ids;
  for (const auto& m : monitors) ids.insert(m.ID);
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(std::count_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.IsPrimary; }),
            1);

  // The server keeps running between tests, so these would show up in the next one's listing.
  for (const char* name : {"LEFTHALF", "RIGHTHALF", "UPLEFT"}) run({"xrandr", "--delmonitor", name});
}

TEST_F(X11, FlaggedPrimaryComesFirst) {
  if (!onPath("xrandr")) GTEST_SKIP() << "xrandr is not installed";
  // With no output claimed, the automatic monitor of "screen" remains beside SIDE. SIDE is defined
  // first, yet the flagged "screen" has to lead the list.
  ASSERT_EQ(run({"xrandr", "--setmonitor", "SIDE", "640/254x480/286+1920+0", "none"}), 0);
  ASSERT_EQ(run({"xrandr", "--output", "screen", "--primary"}), 0);
  const auto monitors = EnumMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].IsPrimary);
  EXPECT_EQ(monitors[0].Name, "screen");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(monitors[0].DisplayName().rfind("メイン (", 0), 0u);
  EXPECT_EQ(monitors[1].Name, "SIDE");
  EXPECT_FALSE(monitors[1].IsPrimary);
  EXPECT_EQ(monitors[1].DisplayName(), "モニター" + std::to_string(monitors[1].ID) + " (640x480)");
  run({"xrandr", "--delmonitor", "SIDE"});
  run({"xrandr", "--noprimary"});
}

TEST_F(X11, OlderRandrFallbacks) {
  if (!onPath("xrandr")) GTEST_SKIP() << "xrandr is not installed";
  // CRTCs (RandR 1.3): the output's name, its primary flag, else the first.
  auto crtcs = enumX11Monitors(3);
  ASSERT_EQ(crtcs.size(), 1u);
  EXPECT_EQ(crtcs[0].Name, "screen");
  EXPECT_TRUE(crtcs[0].IsPrimary);
  EXPECT_EQ(crtcs[0].Width, screen->width_in_pixels);
  EXPECT_EQ(crtcs[0].Height, screen->height_in_pixels);
  // A monitor of RandR 1.5 is no CRTC: the older view does not show it.
  ASSERT_EQ(run({"xrandr", "--setmonitor", "EXTRA", "640/254x480/286+1920+0", "none"}), 0);
  // Same server state through both views: 3 gives just the CRTC, 5 gives the CRTC's monitor and
  // EXTRA.
  EXPECT_EQ(enumX11Monitors(3).size(), 1u);
  EXPECT_EQ(enumX11Monitors(5).size(), 2u);
  run({"xrandr", "--delmonitor", "EXTRA"});

  // No RandR at all: the screen is the one, main, monitor.
  const auto plain = enumX11Monitors(0);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].ID, 1);
  EXPECT_TRUE(plain[0].IsPrimary);
  EXPECT_EQ(plain[0].X, 0);
  EXPECT_EQ(plain[0].Width, screen->width_in_pixels);
  EXPECT_EQ(plain[0].DisplayName(), "メイン (" + std::to_string(screen->width_in_pixels) + "x" +
                                        std::to_string(screen->height_in_pixels) + ")");
}

TEST(X11NoDisplay, EmptyListsWithoutCrash) {
  const char* saved = std::getenv("DISPLAY");
  // Copied, because setenv and unsetenv may invalidate the pointer getenv returned; afterwards
  // `saved` is only tested for null.
  const std::string keep = saved ? saved : "";
  // Covers DISPLAY unset, empty, and naming a display where no server is expected. The cast gives
  // the list one element type, which a bare nullptr would prevent.
  for (const char* display : {static_cast<const char*>(nullptr), "", ":4321"}) {
    if (display) {
      setenv("DISPLAY", display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    EXPECT_TRUE(EnumVisibleWindows().empty()) << (display ? display : "(unset)");
    EXPECT_TRUE(EnumMonitors().empty());
    EXPECT_EQ(FindWindowByTitle("x"), std::nullopt);
    EXPECT_FALSE(DesktopSize());
  }
  if (saved) {
    setenv("DISPLAY", keep.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace winlist
