#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/owner_only_file.h"

namespace platform {

namespace {

void fail(MaybeError* error, const std::filesystem::path& path, const std::string& why) {
  if (error) *error = Error("\"" + path.string() + "\": " + why);
}

}  // namespace

std::unique_ptr<OwnerOnlyFile> OwnerOnlyFile::open(const std::filesystem::path& path, MaybeError* error) {
  // No O_TRUNC: what is there is emptied only once it proved to be ours.
  // O_NONBLOCK: opening a FIFO for writing would wait for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    int e = errno;
    fail(error, path, e == ELOOP ? "is a symbolic link" : systemError(e).message());
    return nullptr;
  }
  std::unique_ptr<OwnerOnlyFile> file(new OwnerOnlyFile(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    fail(error, path, systemError(errno).message());
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    fail(error, path, "is not a regular file");
    return nullptr;
  }
  if (st.st_uid != ::geteuid()) {
    fail(error, path, "belongs to another user");
    return nullptr;
  }
  // A second name may be a link someone made to a file of ours elsewhere.
  if (st.st_nlink != 1) {
    fail(error, path, "has more than one name");
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fchmod(fd, 0600) != 0 ||
      ::ftruncate(fd, 0) != 0) {
    fail(error, path, systemError(errno).message());
    return nullptr;
  }
  return file;
}

OwnerOnlyFile::~OwnerOnlyFile() { ::close(static_cast<int>(handle_)); }

bool OwnerOnlyFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool OwnerOnlyFile::sync() {
  for (;;) {
    if (::fsync(static_cast<int>(handle_)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace platform
