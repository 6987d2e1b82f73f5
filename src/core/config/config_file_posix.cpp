#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config_file.h"

namespace config {

namespace {

platform::Error lastError() { return platform::systemError(errno); }

bool isFolder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

platform::MaybeError makeFolders(const std::filesystem::path& dir) {
  if (dir.empty() || isFolder(dir)) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return platform::systemError(ENOTDIR);
  const auto parent = dir.parent_path();
  if (parent != dir) {
    if (auto err = makeFolders(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Lost a race with someone creating it: fine if it is a folder now.
    if (err == EEXIST && isFolder(dir)) return std::nullopt;
    return platform::systemError(err);
  }
  return std::nullopt;
}

platform::MaybeError writeFileSynced(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto err = lastError();
      ::close(fd);
      return err;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Without this a crash soon after the rename can leave an empty file.
  if (::fsync(fd) != 0) {
    const auto err = lastError();
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return lastError();
  return std::nullopt;
}

platform::MaybeError replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return std::nullopt;
}

}  // namespace config
