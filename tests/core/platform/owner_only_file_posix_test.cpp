#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "fake_ffmpeg/fake_support.h"
#include "platform/owner_only_file.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() : path(fake::MakeTempDir("wrenfield-owner-only")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

// Another user's file would let them read what we write (the key).
TEST(OwnerOnlyFilePosix, LeavesAnotherUsersFileAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  TempDir dir;
  auto log = dir.path / "ffmpeg_error.log";
  std::ofstream(log) << "theirs\n";
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  ::chmod(log.c_str(), 0666);
  platform::MaybeError err;
  EXPECT_FALSE(platform::OwnerOnlyFile::open(log, &err));
  ASSERT_TRUE(err);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  std::ifstream f(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "theirs\n");
}

// A FIFO would block the opening (no reader) or carry the log to whoever
// reads it; neither happens, and nothing waits.
TEST(OwnerOnlyFilePosix, RefusesAFifoWithOrWithoutAReader) {
  TempDir dir;
  auto log = dir.path / "ffmpeg_error.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
  EXPECT_FALSE(platform::OwnerOnlyFile::open(log));

  int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  platform::MaybeError err;
  auto f = platform::OwnerOnlyFile::open(log, &err);
  EXPECT_FALSE(f);
  EXPECT_TRUE(err);
  if (f) f->write("secret");
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
}
