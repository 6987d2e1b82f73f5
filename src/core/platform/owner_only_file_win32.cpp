/*
 * Opens or creates a disk file for writing, checks through the open handle that it is a plain file
 * with a single name and an owner matching this process, and only then empties it. Checking the
 * handle rather than the path means the object examined is the one later written. The process
 * token supplies the SIDs both for the access list and for the ownership test. The handle passes
 * to an OwnerOnlyFile before the first check, so a refusal closes it by destroying that object.
 */
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/owner_only_file.h"
#include "platform/wide_string.h"

namespace platform {

namespace {

void fail(MaybeError* error, const std::filesystem::path& path, const std::string& why) {
  if (error) *error = Error("\"" + narrow(path.native()) + "\": " + why);
}

// TOKEN_USER or TOKEN_OWNER of this process.
std::vector<unsigned char> tokenInfo(TOKEN_INFORMATION_CLASS what) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This call is expected to fail: it only stores the needed size, which the second call then
  // fills. If size stays 0, the caller gets an empty vector.
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) buf.clear();
  CloseHandle(token);
  return buf;
}

// The returned SID points into `user`, so that vector must outlive each use of it.
PSID userSid(const std::vector<unsigned char>& user) {
  return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// Files we create are owned by the token's default owner, which for an
// elevated administrator is the Administrators group rather than the user.
bool ownedByUs(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &sd) != ERROR_SUCCESS)
    return false;
  auto user = tokenInfo(TokenUser);
  auto defaultOwner = tokenInfo(TokenOwner);
  bool ours = owner && ((userSid(user) && EqualSid(owner, userSid(user))) ||
                        (!defaultOwner.empty() &&
                         EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(defaultOwner.data())->Owner)));
  // owner points into sd, so the comparisons must be finished before this.
  LocalFree(sd);
  return ours;
}

// A protected DACL that grants the current user alone full access.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor() {
  auto user = tokenInfo(TokenUser);
  LPWSTR sid = nullptr;
  if (!userSid(user) || !ConvertSidToStringSidW(userSid(user), &sid)) return nullptr;
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  // The caller owns the result and releases it with LocalFree.
  return sd;
}

}  // namespace

std::unique_ptr<OwnerOnlyFile> OwnerOnlyFile::open(const std::filesystem::path& path, MaybeError* error) {
  PSECURITY_DESCRIPTOR sd = ownerOnlyDescriptor();
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // OPEN_ALWAYS, not CREATE_ALWAYS: nothing is emptied before the checks.
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, not followed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, share, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Saved at once, because later calls such as LocalFree may overwrite the thread's last error.
  DWORD openError = GetLastError();
  auto freeSd = [&] {
    if (sd) LocalFree(sd);
  };
  if (h == INVALID_HANDLE_VALUE) {
    freeSd();
    fail(error, path, systemError(static_cast<int>(openError)).message());
    return nullptr;
  }
  std::unique_ptr<OwnerOnlyFile> file(new OwnerOnlyFile(reinterpret_cast<std::intptr_t>(h)));
  BY_HANDLE_FILE_INFORMATION info{};
  const char* refused = nullptr;
  // This test comes first because it also fills info, which the next branches read. Pipes and
  // consoles fail the disk test.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
    refused = "is not a regular file";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    refused = "is a link (reparse point)";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    refused = "is not a regular file";
  } else if (info.nNumberOfLinks != 1) {
    refused = "has more than one name";
  } else if (!ownedByUs(h)) {
    refused = "belongs to another user";
  }
  if (refused) {
    freeSd();
    fail(error, path, refused);
    return nullptr;
  }
  if (sd) {
    // An existing file keeps its old access list through OPEN_ALWAYS.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present) {
      SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr);
    }
  }
  // dacl points into sd, so the descriptor has to last until SetSecurityInfo has returned.
  freeSd();
  LARGE_INTEGER zero{};
  // SetEndOfFile cuts the file at the current position, so moving to the start first makes the
  // length zero.
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    fail(error, path, systemError(static_cast<int>(GetLastError())).message());
    return nullptr;
  }
  return file;
}

OwnerOnlyFile::~OwnerOnlyFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool OwnerOnlyFile::write(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so larger views go out in pieces: 2.5 GiB becomes 1, 1 and
    // 0.5 GiB when each write completes.
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    // Success with nothing written counts as failure, or the loop would never end. After false,
    // earlier pieces may already be in the file.
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool OwnerOnlyFile::sync() { return FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != FALSE; }

}  // namespace platform
