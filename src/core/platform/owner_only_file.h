#pragma once
// A file for text that must stay private (FFmpeg's log holds the ingest
// address with the key), opened so that whoever else can write to the folder
// cannot redirect it: never through a link, never a file someone else owns
// (they could read it), never anything but a plain file with one name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace platform {

class OwnerOnlyFile {
 public:
  // Opens `path` for writing. A missing file is created readable and
  // writable by the current user only (0600; on Windows an access list that
  // names only the current user). An existing one is used only when it is a
  // regular file owned by the current user, reached without a symbolic link
  // or reparse point, with no second hard link; it is then narrowed to the
  // same access and emptied (only after those checks, so a refused file is
  // left as it was). Never blocks (a FIFO is refused). Returns nullptr and
  // sets *error (when given) otherwise. Any thread.
  static std::unique_ptr<OwnerOnlyFile> open(const std::filesystem::path& path, MaybeError* error = nullptr);

  ~OwnerOnlyFile();
  OwnerOnlyFile(const OwnerOnlyFile&) = delete;
  OwnerOnlyFile& operator=(const OwnerOnlyFile&) = delete;

  // Appends all of `bytes`; false when the system refuses (disk full...).
  // One thread at a time.
  bool write(std::string_view bytes);

  // Flushes what was written to stable storage (fsync, FlushFileBuffers);
  // false when the system refuses. One thread at a time.
  bool sync();

  // The descriptor (POSIX) or HANDLE (Windows), owned by this object and not
  // inheritable; a child's standard stream is made from a duplicate.
  std::intptr_t nativeHandle() const { return handle_; }

 private:
  explicit OwnerOnlyFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace platform
