/*
 * Does file work on POSIX descriptors and turns failures into error values that name the path.
 * Several of the path functions pass AT_FDCWD to their counterparts in namespace posix, which take
 * a name relative to an open directory, so both ways in share one implementation. A File owns its
 * descriptor and closes it when destroyed, so the early error returns need no cleanup. Where
 * `check` is set, the opened descriptor is examined rather than the name, so what was examined is
 * also what is read or appended to.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "platform/error_text.h"
#include "platform/posix/file_at.h"

namespace vkt::platform {

namespace {

int Fd(const File& file) { return static_cast<int>(file.native()); }

}  // namespace

// Closes the descriptor held so far, then takes the other's and leaves kNone there, so that only
// one of the two closes it. Without the self check, assigning a File to itself would close the
// descriptor it goes on holding.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (native_ != kNone) ::close(static_cast<int>(native_));
    native_ = other.native_;
    other.native_ = kNone;
  }
  return *this;
}

File::~File() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
}

// Unlike the destructor, this reports close's error, which can be the first sign that earlier
// writes failed. The descriptor is given up even then, so that the destructor does not close a
// number that may be in use again.
Status File::Close(const std::string& path) {
  const int rc = ::close(static_cast<int>(native_));
  native_ = kNone;
  if (rc != 0) return PathError("close", path, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  return posix::ReadAt(AT_FDCWD, path.c_str(), path, false);
}

// For "/a/b/c" the loop makes "/a" and "/a/b" with the shared mode, and only the last step applies
// `mode`, to "/a/b/c". The search starts at 1 to pass over the root's slash.
Status MakeDirAll(const std::string& path, FileMode mode) {
  // Parents first; their failures show in the last mkdir's error.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    (void)::mkdir(path.substr(0, slash).c_str(), kSharedDirMode);
  }
  if (::mkdir(path.c_str(), mode) == 0) {
    // The umask only ever takes bits away; an owner-only directory needs all of the owner's.
    if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
    return {};
  }
  // Saved because the stat below may overwrite errno, and the error should be mkdir's.
  const int err = errno;
  struct stat st;
  // A directory that already exists is a success and keeps the mode it has. stat follows links, so
  // a link to a directory counts too.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return PathError("mkdir", path, err);
}

Result<File> CreateNewFile(const std::string& path, FileMode mode) {
  return posix::CreateNewAt(AT_FDCWD, path.c_str(), mode, path);
}

Status WriteAll(File& file, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(Fd(file), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncFile(File& file, const std::string& path) {
  if (::fsync(Fd(file)) != 0) return PathError("sync", path, errno);
  return {};
}

Status SetMode(File& file, FileMode mode, const std::string& path) {
  if (::fchmod(Fd(file), mode) != 0) return PathError("chmod", path, errno);
  return {};
}

Result<std::optional<FileMode>> ExistingMode(const std::string& path) {
  return posix::ExistingModeAt(AT_FDCWD, path.c_str(), path);
}

// rename switches the name in one step: whoever opens `to` gets the old file or the new one, not a
// mixture. Both paths must be on the same file system.
Status ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", to, errno);
  return {};
}

Result<bool> RemoveFile(const std::string& path) {
  return posix::RemoveAt(AT_FDCWD, path.c_str(), path);
}

Result<bool> PathExists(const std::string& path) {
  return posix::ExistsAt(AT_FDCWD, path.c_str(), path);
}

// A new or changed name lives in the directory, so syncing the file alone does not promise that
// the name survives a crash.
Status SyncDir(const std::string& path) {
  File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Fd(dir) < 0) return PathError("open", path, errno);
  if (::fsync(Fd(dir)) != 0) return PathError("sync", path, errno);
  return {};
}

Result<std::optional<FileLock>> TryLockFile(const std::string& path, LockMode mode) {
  return posix::TryLockAt(AT_FDCWD, path.c_str(), mode, path);
}

Result<int> OpenLogFile(const std::string& path) {
  return posix::OpenLogAt(AT_FDCWD, path.c_str(), path, false);
}

namespace posix {

Status CheckOwner(const struct stat& st, const std::string& shown) {
  if (st.st_uid == ::getuid() || st.st_uid == 0) return {};
  return MakeError(shown + " is owned by uid " + std::to_string(st.st_uid) +
                   ", neither by you nor by root");
}

Status CheckStateFile(const struct stat& st, const std::string& shown) {
  // As reading one says, whatever else is wrong with it.
  if (S_ISDIR(st.st_mode)) return PathError("read", shown, EISDIR);
  if (!S_ISREG(st.st_mode)) return MakeError(shown + " is not a regular file");
  return CheckRegularStateFile(st, shown);
}

Status CheckRegularStateFile(const struct stat& st, const std::string& shown) {
  if (auto owner = CheckOwner(st, shown); !owner) return owner;
  // Mode 0644 passes; 0664 is refused for the group's write bit.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return MakeError(shown + " is writable by group or others");
  // Another name for the same file lets whoever made it read or change it there.
  if (st.st_nlink != 1) {
    return MakeError(shown + " has " + std::to_string(st.st_nlink) + " names (hard links)");
  }
  return {};
}

namespace {

Status CheckOpened(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", shown, errno);
  return CheckStateFile(st, shown);
}

}  // namespace

Result<std::string> ReadAt(int dir, const char* name, const std::string& shown, bool check) {
  // O_NONBLOCK: a FIFO in a state file's place is refused by the check instead of waiting for a
  // writer; a regular file reads as ever.
  File file(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | (check ? O_NONBLOCK : 0)));
  if (Fd(file) < 0) return PathError("open", shown, errno);
  if (check) {
    if (auto st = CheckOpened(Fd(file), shown); !st) return st.error();
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(Fd(file), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", shown, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<File> CreateNewAt(int dir, const char* name, FileMode mode, const std::string& shown) {
  // With O_EXCL an existing name is an error, even a link that leads nowhere, so the file returned
  // was created by this call. The umask may take bits away from `mode`.
  File file(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (Fd(file) < 0) return PathError("open", shown, errno);
  return file;
}

// An empty optional means that nothing has this name, which is no error. The mask drops the file
// type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
Result<std::optional<FileMode>> ExistingModeAt(int dir, const char* name,
                                               const std::string& shown) {
  struct stat st;
  if (::fstatat(dir, name, &st, 0) != 0) {
    if (errno == ENOENT) return std::optional<FileMode>();
    return PathError("stat", shown, errno);
  }
  if (S_ISDIR(st.st_mode)) return PathError("open", shown, EISDIR);
  return std::optional<FileMode>(st.st_mode & 07777);
}

Result<bool> RemoveAt(int dir, const char* name, const std::string& shown) {
  if (::unlinkat(dir, name, 0) == 0) return true;
  if (errno == ENOENT) return false;
  return PathError("remove", shown, errno);
}

Result<bool> ExistsAt(int dir, const char* name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dir, name, &st, 0) == 0) return true;
  if (errno == ENOENT) return false;
  return PathError("stat", shown, errno);
}

// An empty optional means that someone else holds a conflicting lock; errors are for real
// failures. The lock belongs to the open file, so the descriptor moves into the FileLock instead
// of being closed here. The file is created when missing.
Result<std::optional<FileLock>> TryLockAt(int dir, const char* name, LockMode mode,
                                          const std::string& shown) {
  File file(::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFileMode));
  if (Fd(file) < 0) return PathError("open", shown, errno);
  const int operation = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(Fd(file), operation | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return PathError("lock", shown, errno);
  }
  return std::optional<FileLock>(FileLock(std::move(file)));
}

Result<int> OpenLogAt(int dir, const char* name, const std::string& shown, bool check) {
  // O_NONBLOCK makes opening a FIFO without a reader fail (ENXIO) instead of waiting.
  // O_NOFOLLOW: a link planted in the log's place must not redirect what is appended.
  File file(::openat(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                     kSharedFileMode));
  if (Fd(file) < 0) return PathError("open", shown, errno);
  if (check) {
    if (auto st = CheckOpened(Fd(file), shown); !st) return st.error();
  }
  // Only the open needed O_NONBLOCK; it is cleared so that later writes wait instead of failing
  // with EAGAIN.
  const int flags = ::fcntl(Fd(file), F_GETFL);
  if (flags < 0 || ::fcntl(Fd(file), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return PathError("open", shown, errno);
  }
  // Release hands the descriptor to the caller, who must close it; otherwise `file` would close it
  // on return.
  return static_cast<int>(file.Release());
}

}  // namespace posix

// A single read, repeated only when a signal interrupts it: it may fill just part of `buf`, and 0
// for a non-empty `buf` means the end of the input.
Result<size_t> ReadDescriptor(int fd, std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return MakeError(ErrnoText(errno));
  }
}

// A single write that may be partial, unlike WriteAll; the caller has to send what remains.
Result<size_t> WriteDescriptor(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return MakeError(ErrnoText(errno));
  }
}

void CloseDescriptor(int fd) { ::close(fd); }

// If one of 0 to 2 stayed closed, the next file opened would get that number and could receive
// what is meant for standard output or errors.
void ReopenClosedStdDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, which is `fd` itself as the lower ones are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace vkt::platform
