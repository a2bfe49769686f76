#include "platform/state_dir.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/windows/owner_only.h"
#include "platform/windows/system_error.h"
#include "platform/windows/utf8.h"

// windows.h names ReplaceFileW this way; ours is the one declared in platform/file.h.
#undef ReplaceFile

namespace vkt::platform {
namespace {

HANDLE Handle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// What lets an account change an object: its data (for a directory, adding entries), removing
// it or its entries, and changing who may do what with it.
constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                               WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// What lets an account read a file's content, or give itself the right to.
constexpr DWORD kReadAccess = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

// The accounts that may own and change the state: the user this process runs as, and the
// system's own, SYSTEM and the Administrators group (as sshd on Windows allows for ~/.ssh).
class Trusted {
 public:
  static Result<Trusted> Get() {
    Trusted trusted;
    auto user = CurrentTokenUser();
    if (!user) return user.error();
    trusted.user_ = std::move(*user);
    DWORD size = sizeof trusted.system_;
    DWORD adminSize = sizeof trusted.admins_;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, trusted.system_, &size) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, trusted.admins_, &adminSize)) {
      return MakeError("CreateWellKnownSid: " + SystemErrorText(GetLastError()));
    }
    return trusted;
  }

  bool Has(PSID sid) const {
    return EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid) ||
           EqualSid(sid, const_cast<unsigned char*>(system_)) ||
           EqualSid(sid, const_cast<unsigned char*>(admins_));
  }

 private:
  std::vector<unsigned char> user_;
  unsigned char system_[SECURITY_MAX_SID_SIZE] = {};
  unsigned char admins_[SECURITY_MAX_SID_SIZE] = {};
};

// "Everyone (S-1-1-0)", or the SID alone when it names no account.
std::string AccountText(PSID sid) {
  std::string sidText = "an unknown account";
  wchar_t* wide = nullptr;
  if (ConvertSidToStringSidW(sid, &wide)) {
    sidText = Narrow(wide);
    LocalFree(wide);
  }
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return sidText;
  const std::string account = domain[0] ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
  return account + " (" + sidText + ")";
}

// The object of `handle` is owned by a trusted account, and its access list allows `access` to
// no one else. Entries that only pass on to what is created inside do not count, nor do denials.
Status CheckSecurity(HANDLE handle, const std::string& shown, DWORD access,
                     const char* allowedWhat) {
  auto trusted = Trusted::Get();
  if (!trusted) return trusted.error();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return PathError("stat", shown, rc);
  const std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
  if (owner == nullptr || !trusted->Has(owner)) {
    return MakeError(shown + " is owned by " + (owner ? AccountText(owner) : "no one") +
                     ", neither by you nor by Administrators or SYSTEM");
  }
  if (dacl == nullptr) return MakeError(shown + " has no access list, so everyone " + allowedWhat);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return PathError("stat", shown, GetLastError());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & access) && !trusted->Has(sid)) {
      return MakeError(shown + " " + allowedWhat + ": its access list allows it to " +
                       AccountText(sid));
    }
  }
  return {};
}

// A file or directory of the state opened without following a reparse point (a symbolic link
// or a junction), which is refused. `access` is what the handle is for; READ_CONTROL comes along
// for the checks.
Result<File> OpenNoLink(const std::string& path, DWORD access, DWORD disposition, DWORD share,
                        DWORD flags) {
  File file(reinterpret_cast<intptr_t>(
      CreateFileW(Widen(path).c_str(), access | READ_CONTROL | FILE_READ_ATTRIBUTES, share, nullptr,
                  disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (Handle(file.native()) == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(file.native()), &info))
    return PathError("stat", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return MakeError(path + " is a link, which is not followed");
  return file;
}

// A file vkt reads or appends to: a file, with one name, passing CheckSecurity for writing.
Status CheckOpenedFile(HANDLE handle, const std::string& shown) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return PathError("stat", shown, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return PathError("read", shown, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  if (info.nNumberOfLinks != 1) {
    return MakeError(shown + " has " + std::to_string(info.nNumberOfLinks) + " names (hard links)");
  }
  return CheckSecurity(handle, shown, kWriteAccess, "is writable by others");
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// The directory is held open, without letting anyone delete or rename it, for as long as the
// run lasts: the paths of its files keep naming the directory that was checked. (Windows
// refuses to rename a directory that has an open handle without FILE_SHARE_DELETE.)
Result<StateDir> StateDir::Open(const std::string& path) {
  auto dir = OpenNoLink(path, FILE_LIST_DIRECTORY, OPEN_EXISTING,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
  if (!dir) return dir.error();
  return StateDir(dir->Release(), path);
}

StateDir::StateDir(StateDir&& other) noexcept : native_(other.native_), path_(other.path_) {
  other.native_ = File::kNone;
}

StateDir::~StateDir() {
  if (native_ != File::kNone) CloseHandle(Handle(native_));
}

std::string StateDir::PathOf(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

Status StateDir::CheckPrivate() const {
  return CheckSecurity(Handle(native_), path_, kWriteAccess, "is writable by others");
}

Status StateDir::CheckFile(std::string_view name) const {
  auto there = Exists(name);
  if (!there || !*there) return there ? Status() : Status(there.error());
  auto file = OpenNoLink(PathOf(name), 0, OPEN_EXISTING, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return file.error();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(file->native()), &info))
    return PathError("stat", PathOf(name), GetLastError());
  // Anything but a file is left to the opening, which says what is wrong with it.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {};
  return CheckOpenedFile(Handle(file->native()), PathOf(name));
}

Status StateDir::CheckPrivateKey(std::string_view name) const {
  auto file = OpenNoLink(PathOf(name), 0, OPEN_EXISTING, kShareAll, 0);
  if (!file) return file.error();
  auto readable = CheckSecurity(Handle(file->native()), PathOf(name), kReadAccess,
                                "can be read by other users");
  if (!readable) {
    return MakeError(readable.error().message + "; make it yours alone with: icacls \"" +
                     PathOf(name) + "\" /inheritance:r /grant:r \"%USERNAME%:F\"");
  }
  return {};
}

Result<std::string> StateDir::Read(std::string_view name) const {
  const std::string path = PathOf(name);
  auto file = OpenNoLink(path, GENERIC_READ, OPEN_EXISTING, kShareAll, 0);
  if (!file) return file.error();
  if (auto st = CheckOpenedFile(Handle(file->native()), path); !st) return st.error();
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(Handle(file->native()), buf, sizeof buf, &n, nullptr))
      return PathError("read", path, GetLastError());
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Result<int> StateDir::OpenLog(std::string_view name) const {
  // Append-only access: every write goes to the end, also with other writers.
  const std::string path = PathOf(name);
  auto file = OpenNoLink(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, kShareAll,
                         FILE_ATTRIBUTE_NORMAL);
  if (!file) return file.error();
  if (auto st = CheckOpenedFile(Handle(file->native()), path); !st) return st.error();
  // Binary: the log's lines end in LF alone. The descriptor owns the handle from here on.
  const int fd = _open_osfhandle(file->native(), _O_APPEND | _O_BINARY);
  if (fd < 0) return PathError("open", path, GetLastError());
  (void)file->Release();
  return fd;
}

Result<bool> StateDir::Exists(std::string_view name) const { return PathExists(PathOf(name)); }

Result<std::optional<FileMode>> StateDir::ExistingMode(std::string_view name) const {
  return platform::ExistingMode(PathOf(name));
}

Result<File> StateDir::CreateNew(std::string_view name, FileMode mode) const {
  return CreateNewFile(PathOf(name), mode);
}

Status StateDir::Replace(std::string_view from, std::string_view to) const {
  return ReplaceFile(PathOf(from), PathOf(to));
}

Result<bool> StateDir::Remove(std::string_view name) const { return RemoveFile(PathOf(name)); }

Result<std::optional<FileLock>> StateDir::TryLock(std::string_view name, LockMode mode) const {
  return TryLockFile(PathOf(name), mode);
}

Status StateDir::Sync() const { return SyncDir(path_); }

// Paths are UTF-8 (the program runs with UTF-8 as its code page), hence the u8 conversions.
Result<std::vector<std::string>> StateDir::FileNames() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(fs::path(std::u8string(path_.begin(), path_.end())), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  if (ec) return MakeError("open " + path_ + ": " + ec.message());
  return names;
}

Status CheckHomeDir(const std::string& path) {
  // The home itself may be a link, as it may on POSIX systems: what it names is checked.
  const File home(
      reinterpret_cast<intptr_t>(CreateFileW(Widen(path).c_str(), READ_CONTROL, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  // A missing home passes: creating the state directory reports it.
  if (Handle(home.native()) == INVALID_HANDLE_VALUE) return {};
  return CheckSecurity(Handle(home.native()), path, kWriteAccess, "is writable by others");
}

}  // namespace vkt::platform
