#include <windows.h>

#include <algorithm>

#include "config/config_file.h"

namespace config {

namespace {

platform::Error lastError() { return platform::systemError(static_cast<int>(GetLastError())); }

bool isFolder(const std::filesystem::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::size_t maxBytes) {
  // Opening a folder this way fails, which is what Load wants.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  // Only a file on disk: a pipe or a device could block or never end.
  LARGE_INTEGER size{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
    CloseHandle(h);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[4096];
  // The size may change under us; one byte past the limit is enough to know.
  while (out.size() <= maxBytes) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, maxBytes + 1 - out.size()));
    DWORD n = 0;
    if (!ReadFile(h, buf, want, &n, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  if (out.size() > maxBytes) return std::nullopt;
  return out;
}

platform::MaybeError makeFolders(const std::filesystem::path& dir) {
  if (dir.empty() || isFolder(dir)) return std::nullopt;
  if (GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES)
    return platform::systemError(ERROR_DIRECTORY);
  const auto parent = dir.parent_path();
  if (parent != dir && parent != dir.root_path()) {
    if (auto err = makeFolders(parent)) return err;
  }
  // The folder inherits the ACL of %AppData%, which is already the user's
  // own; there are no permission bits to ask for.
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isFolder(dir)) return std::nullopt;
    return platform::systemError(static_cast<int>(err));
  }
  return std::nullopt;
}

platform::MaybeError writeFileSynced(const std::filesystem::path& file, std::string_view bytes) {
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) {
      const auto err = lastError();
      CloseHandle(h);
      return err;
    }
    bytes.remove_prefix(n);
  }
  // Without this a crash soon after the rename can leave an empty file.
  if (!FlushFileBuffers(h)) {
    const auto err = lastError();
    CloseHandle(h);
    return err;
  }
  if (!CloseHandle(h)) return lastError();
  return std::nullopt;
}

platform::MaybeError replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastError();
  return std::nullopt;
}

platform::MaybeError removeFile(const std::filesystem::path& file) {
  if (!DeleteFileW(file.c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return platform::systemError(static_cast<int>(err));
  }
  return std::nullopt;
}

}  // namespace config
