/*
 * Checks that opening the log gives an empty file of our own or fails with an error, and never
 * touches another file through it. The fixture supplies a fresh folder with no log in it; put and
 * contents write and read files around the call to open.
 */
#include "platform/owner_only_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "fake_ffmpeg/fake_support.h"

namespace fs = std::filesystem;

namespace {

// Binary, so line ends and NUL bytes come back as written. A missing file reads as empty text, so
// absence needs its own check.
std::string contents(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class OwnerOnlyFileTest : public ::testing::Test {
 protected:
  OwnerOnlyFileTest() : dir(fake::MakeTempDir("wrenfield-owner-only")), log(dir / "ffmpeg_error.log") {}
  ~OwnerOnlyFileTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, log;
};

}  // namespace

TEST_F(OwnerOnlyFileTest, CreatesOrEmptiesAFileOfOurs) {
  // The missing case has to come first, as it leaves a file behind.
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing" : "missing");
    if (existed) put(log, "an older and much longer log with rtmp://host/live/secret\n");
    platform::MaybeError err;
    auto f = platform::OwnerOnlyFile::open(log, &err);
    ASSERT_TRUE(f) << err->message();
    // 12 counts the literal's 11 characters and its closing NUL, so two NULs must survive.
    EXPECT_TRUE(f->write(std::string("new\r\n\0bytes", 12)));
    f.reset();
    EXPECT_EQ(contents(log), std::string("new\r\n\0bytes", 12));
  }
}

// Someone who can write to the folder must not be able to point our write
// at another file: whatever is there is left exactly as it was.
TEST_F(OwnerOnlyFileTest, RefusesWhatCouldRedirectTheWrite) {
  const fs::path target = dir / "precious.txt";
  const struct {
    const char* name;
    std::function<bool()> plant;  // false: this system cannot make it
  } cases[] = {
      {"symbolic link to a file",
       [&] {
         std::error_code ec;
         fs::create_symlink(target, log, ec);
         return !ec;
       }},
      {"symbolic link to nothing yet",
       [&] {
         fs::remove(target);
         std::error_code ec;
         fs::create_symlink(target, log, ec);
         return !ec;
       }},
      {"second name of a file",
       [&] {
         std::error_code ec;
         fs::create_hard_link(target, log, ec);
         return !ec;
       }},
      {"folder", [&] { return fs::create_directory(log); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes a link itself, not what it points to. The target is then written afresh, because one
    // case deletes it.
    fs::remove_all(log, ec);
    put(target, "keep me\n");
    if (!c.plant()) {
      std::cout << "[ skipped  ] " << c.name << ": cannot be made here\n";
      continue;
    }
    // Taken after planting and before opening, since opening through a dangling link could create
    // the target.
    bool targetExisted = fs::exists(target);
    platform::MaybeError err;
    auto f = platform::OwnerOnlyFile::open(log, &err);
    EXPECT_FALSE(f);
    EXPECT_TRUE(err);
    // If open wrongly succeeds, this write makes the damage visible in the target.
    if (f) f->write("overwritten");
    if (targetExisted) {
      EXPECT_EQ(contents(target), "keep me\n");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}
