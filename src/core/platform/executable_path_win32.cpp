/*
 * Finds the running executable and compares or classifies paths through Win32 calls, with failures
 * becoming nullopt or false. Two paths are the same file when the identities read from their
 * opened handles match.
 */
#include <windows.h>

#include <vector>

#include "platform/executable_path.h"
#include "platform/wide_string.h"

namespace platform {

namespace {

// The volume and file index of an existing file or folder, links followed.
std::optional<BY_HANDLE_FILE_INFORMATION> identity(const std::filesystem::path& p) {
  // Access 0 asks for metadata only, and backup semantics are what lets a folder be opened.
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != FALSE;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return info;
}

}  // namespace

std::optional<std::filesystem::path> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A truncated path returns n equal to the buffer size, so only a smaller n is complete. The
    // buffer doubles from 260 up to 33280, then gives up.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ia = identity(a);
  const auto ib = identity(b);
  // File indexes are unique only within one volume, so the serial must match as well.
  return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

bool isProgramFile(const std::filesystem::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(wide(utf8)); }

std::string utf8Path(const std::filesystem::path& p) { return narrow(p.native()); }

}  // namespace platform
