#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "config/config_file.h"

namespace config {

namespace {

platform::Error lastError() { return platform::systemError(errno); }

bool isFolder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
  // nothing for a regular file, the only kind read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[4096];
  // The size may change under us; one byte past the limit is enough to know.
  while (out.size() <= maxBytes) {
    const std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > maxBytes) return std::nullopt;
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

platform::MaybeError removeFile(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return lastError();
  return std::nullopt;
}

}  // namespace config
