/*
 * Opens, reads, writes, locks, replaces and removes files and makes directories with Win32 calls,
 * returning failures as values. A File owns one handle: CreateNewFile hands it out, WriteAll,
 * SetMode and SyncFile borrow it, and Close or the destructor gives it up. Modes have two meanings
 * here: without group and other bits they select the protected owner-only access list, otherwise
 * the entries inherited from the directory. The functions near the end work on C runtime
 * descriptors, which OpenLogFile makes out of a handle.
 */
#include "platform/file.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/error_text.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/system_error.h"
#include "platform/windows/utf8.h"

// windows.h names ReplaceFileW this way; ours is the one declared in platform/file.h.
#undef ReplaceFile

namespace vkt::platform {
namespace {

// Every call takes the wide form of the UTF-8 path, so names outside the ANSI code page work.
// Handles are never inherited: SECURITY_ATTRIBUTES is either absent or says so.

HANDLE Handle(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// Without group and other bits a mode stands for the owner-only ACL.
bool OwnerOnly(FileMode mode) { return (mode & 077) == 0; }

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// kNone counts as already closed, so a moved-from or closed File can pass through here without an
// error.
Status CloseNative(intptr_t native) {
  if (native == File::kNone) return {};
  if (!CloseHandle(reinterpret_cast<HANDLE>(native)))
    return MakeError(SystemErrorText(GetLastError()));
  return {};
}

}  // namespace

// The handle held so far is closed before the new one is taken. Without the self check, assigning
// a File to itself would close the handle it goes on holding.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)CloseNative(native_);
    native_ = other.native_;
    other.native_ = kNone;
  }
  return *this;
}

// A failed close cannot be reported from here; a caller that needs to know calls Close first.
File::~File() { (void)CloseNative(native_); }

// The member is cleared before the handle is closed, so the destructor does not close it again,
// even after a failure. Calling this a second time succeeds and does nothing.
Status File::Close(const std::string& path) {
  const intptr_t native = native_;
  native_ = kNone;
  if (native != kNone && !CloseHandle(reinterpret_cast<HANDLE>(native))) {
    return PathError("close", path, GetLastError());
  }
  return {};
}

// Reads in 64 KiB pieces up to the end instead of asking for the size first, so a file that grows
// meanwhile is still read to the end found. The share flags let others write, rename or delete it
// during the read.
Result<std::string> ReadFile(const std::string& path) {
  File file(reinterpret_cast<intptr_t>(CreateFileW(
      Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (Handle(file) == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // The leading :: selects the Win32 function; the plain name would find the one being defined
    // here.
    if (!::ReadFile(Handle(file), buf, sizeof buf, &n, nullptr)) {
      return PathError("read", path, GetLastError());
    }
    // A successful read of zero bytes is the end of the file; an empty file therefore gives an
    // empty string.
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// The mode applies to the last directory alone: parents made on the way get default security. A
// directory that already exists is a success and keeps the access list it has.
Status MakeDirAll(const std::string& path, FileMode mode) {
  const std::wstring wide = Widen(path);
  // Parents first, from after the drive or share on; their failures show in the last one's.
  size_t start = 1;
  // For "C:\a\b" the search starts at index 3, past the root, and finds the separator at 4, so
  // "C:\a" is made first and the whole path after the loop.
  if (wide.size() >= 2 && wide[1] == L':') start = 3;
  // For "\\srv\share\a" the separator after the server is at 5 and the one after the share at 11,
  // where the loop starts. With no separator after the share, start becomes the length and the
  // loop makes no parents.
  if (wide.size() >= 2 && IsSeparator(wide[0]) && IsSeparator(wide[1])) {
    start = wide.find_first_of(L"\\/", 2);  // after the server
    start = start == std::wstring::npos ? wide.size() : wide.find_first_of(L"\\/", start + 1);
    if (start == std::wstring::npos) start = wide.size();
  }
  for (size_t sep = wide.find_first_of(L"\\/", start); sep != std::wstring::npos;
       sep = wide.find_first_of(L"\\/", sep + 1)) {
    (void)CreateDirectoryW(wide.substr(0, sep).c_str(), nullptr);
  }
  SECURITY_ATTRIBUTES* attributes = nullptr;
  // The empty error only fills the variable when no descriptor is wanted, and is not looked at
  // then. The variable must outlive CreateDirectoryW, because attributes points into it.
  auto security = OwnerOnly(mode)
                      ? OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::Directory)
                      : Result<OwnerOnlySecurity>(MakeError(""));
  if (OwnerOnly(mode)) {
    if (!security) return security.error();
    attributes = security->Attributes();
  }
  if (CreateDirectoryW(wide.c_str(), attributes)) return {};
  // Saved at once, since GetFileAttributesW may replace the last error.
  const DWORD err = GetLastError();
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  // The same error comes back when a plain file has the name, so the attributes decide whether
  // this is a success.
  if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return {};
  }
  return PathError("mkdir", path, err);
}

// WRITE_DAC is asked for so that SetMode can later change the access list through this handle.
// Without FILE_SHARE_WRITE nobody else can open the file for writing while it is held.
Result<File> CreateNewFile(const std::string& path, FileMode mode) {
  SECURITY_ATTRIBUTES* attributes = nullptr;
  auto security = OwnerOnly(mode) ? OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::File)
                                  : Result<OwnerOnlySecurity>(MakeError(""));
  if (OwnerOnly(mode)) {
    if (!security) return security.error();
    attributes = security->Attributes();
  }
  // CREATE_NEW fails for anything already at the path, a link included.
  File file(reinterpret_cast<intptr_t>(CreateFileW(Widen(path).c_str(),
                                                   GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                                                   FILE_SHARE_READ | FILE_SHARE_DELETE, attributes,
                                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (Handle(file) == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  return file;
}

Status WriteAll(File& file, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A DWORD cannot hold every size_t, so at most 1 GiB goes out per call: 2.5 GiB is offered as
    // 1, 1 and 0.5. The view advances by what was actually written.
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(Handle(file), data.data(), chunk, &n, nullptr)) {
      return PathError("write", path, GetLastError());
    }
    data.remove_prefix(n);
  }
  return {};
}

// FlushFileBuffers needs a handle with write access, such as the one from CreateNewFile.
Status SyncFile(File& file, const std::string& path) {
  if (!FlushFileBuffers(Handle(file))) return PathError("sync", path, GetLastError());
  return {};
}

// Owner-only is applied through the handle, any other mode through the path, so the path must
// still name the open file.
Status SetMode(File& file, FileMode mode, const std::string& path) {
  if (OwnerOnly(mode)) {
    auto security = OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::File);
    if (!security) return security.error();
    if (auto st = security->ApplyTo(Handle(file)); !st) {
      return MakeError("chmod " + path + ": " + st.error().message);
    }
    return {};
  }
  // Any other mode: the entries the directory hands down, as a file created there gets them.
  ACL empty;
  // The list has no entries, so the bare ACL header is room enough.
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
    return PathError("chmod", path, GetLastError());
  }
  std::wstring wide = Widen(path);
  // Dropping the protection with no entries of its own makes the system fill the list from the
  // parent directory. An empty list that stayed protected would shut everyone out.
  const DWORD rc =
      SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &empty, nullptr);
  if (rc != ERROR_SUCCESS) return PathError("chmod", path, rc);
  return {};
}

// A missing file gives an empty optional, not an error, so a caller can tell "not there yet" from
// "cannot be examined".
Result<std::optional<FileMode>> ExistingMode(const std::string& path) {
  std::wstring wide = Widen(path);
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::optional<FileMode>();
    }
    return PathError("stat", path, err);
  }
  // A protected DACL is what owner-only files have; everything else takes the directory's.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return PathError("stat", path, rc);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const BOOL got = GetSecurityDescriptorControl(descriptor, &control, &revision);
  // The system allocated the descriptor for us; the control bits were copied out before it is
  // freed.
  LocalFree(descriptor);
  const bool ownerOnly = got && (control & SE_DACL_PROTECTED);
  return std::optional<FileMode>(ownerOnly ? kOwnerOnlyFileMode : kSharedFileMode);
}

// MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning into a
// copy that could be seen half done.
Status ReplaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return PathError("rename", to, GetLastError());
  }
  return {};
}

// True means this call removed the file, false that there was none. Other failures, such as a file
// in use, are errors.
Result<bool> RemoveFile(const std::string& path) {
  if (DeleteFileW(Widen(path).c_str())) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return PathError("remove", path, err);
}

// The file system journals directory entries itself, and MoveFileEx was asked to write through.
Result<bool> PathExists(const std::string& path) {
  if (GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = GetLastError();
  // Only these two codes mean absent; a refused access, for one, must not pass for a missing file.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return PathError("stat", path, err);
}

// Always succeeds without touching the disk; a rename relies on the write-through flag in
// ReplaceFile.
Status SyncDir(const std::string&) { return {}; }

// An empty optional means that someone else holds a conflicting lock. The file is created when
// missing; the owner-only descriptor affects just that case, an existing file keeps its access
// list.
Result<std::optional<FileLock>> TryLockFile(const std::string& path, LockMode mode) {
  auto security = OwnerOnlySecurity::ForCurrentUser(OwnerOnlySecurity::Kind::File);
  if (!security) return security.error();
  File file(reinterpret_cast<intptr_t>(
      CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security->Attributes(),
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (Handle(file) == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  // The system drops the lock with the handle.
  OVERLAPPED whole{};
  const DWORD exclusive = mode == LockMode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  // Offset zero with the largest length covers the whole file, even an empty one. Failing
  // immediately is what turns a held lock into ERROR_LOCK_VIOLATION instead of a wait.
  if (!LockFileEx(Handle(file), exclusive | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return PathError("lock", path, err);
  }
  return std::optional<FileLock>(FileLock(std::move(file)));
}

Result<int> OpenLogFile(const std::string& path) {
  // Append-only access: every write goes to the end, also with other writers; no waiting on open.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  // Binary: the log's lines end in LF alone.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  // Until the conversion succeeds the handle is still ours to close; afterwards it belongs to the
  // descriptor, and CloseDescriptor closes both.
  if (fd < 0) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return PathError("open", path, err);
  }
  return fd;
}

// Makes one read, which may return less than asked; zero is the end of the data. The size is
// capped because _read returns its count as an int.
Result<size_t> ReadDescriptor(int fd, std::span<uint8_t> buf) {
  const auto size = static_cast<unsigned>(std::min<size_t>(buf.size(), 1u << 30));
  for (;;) {
    const int n = _read(fd, buf.data(), size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return MakeError(ErrnoText(errno));
  }
}

// May write only part of the data and returns how much; unlike WriteAll, it leaves the rest to the
// caller.
Result<size_t> WriteDescriptor(int fd, std::string_view data) {
  const auto size = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
  for (;;) {
    const int n = _write(fd, data.data(), size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return MakeError(ErrnoText(errno));
  }
}

void CloseDescriptor(int fd) { _close(fd); }

// Keeps numbers 0 to 2 occupied, so that a file opened later cannot get one of them and receive
// what is meant for standard output or error.
void ReopenClosedStdDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) >= 0) continue;
    // The lowest free number is taken, which is `fd` itself as the lower ones are open by now.
    const int null = _wopen(L"NUL", _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (null >= 0 && null != fd) {
      _dup2(null, fd);
      _close(null);
    }
  }
}

}  // namespace vkt::platform
