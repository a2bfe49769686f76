/*
 * Keeps one directory descriptor for the life of a StateDir and resolves names against it with the
 * *at calls; the path string serves error texts once the directory is open. Open yields the
 * object, a move hands the descriptor on, and the destructor closes it. Reading, locking, creating
 * and removing are passed to the posix helpers with the descriptor, the name and the full path for
 * messages. The Check methods only look at ownership and mode bits and change nothing, so callers
 * decide when to run them.
 */
#include "platform/state_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "platform/error_text.h"
#include "platform/posix/file_at.h"

namespace vkt::platform {
namespace {

int Fd(intptr_t native) { return static_cast<int>(native); }

}  // namespace

Result<StateDir> StateDir::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Said as the checks of an open one would say it, where they apply.
    const int err = errno;
    // errno is already saved in `err`, since lstat may overwrite it; lstat rather than stat, so
    // that a link is seen as itself.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PathError("open", path, err);
    if (S_ISLNK(st.st_mode)) return MakeError(path + " is a link, which is not followed");
    if (auto owner = posix::CheckOwner(st, path); !owner) return owner.error();
    return PathError("open", path, err);
  }
  return StateDir(fd, path);
}

// The source gives up the descriptor, so that only one destructor closes it; its path is copied
// and stays readable.
StateDir::StateDir(StateDir&& other) noexcept : native_(other.native_), path_(other.path_) {
  other.native_ = File::kNone;
}

StateDir::~StateDir() {
  if (native_ != File::kNone) ::close(Fd(native_));
}

std::string StateDir::PathOf(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

Status StateDir::CheckPrivate() const {
  struct stat st;
  if (::fstat(Fd(native_), &st) != 0) return PathError("stat", path_, errno);
  if (auto owner = posix::CheckOwner(st, path_); !owner) return owner;
  // Mode 0755 passes; 0775 fails, as its group write bit 0020 is set.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return MakeError(path_ + " is writable by group or others");
  return {};
}

Status StateDir::CheckFile(std::string_view name) const {
  struct stat st;
  // A string_view need not end in NUL, hence the std::string, which lives until the call returns.
  if (::fstatat(Fd(native_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return PathError("stat", PathOf(name), errno);
  }
  // A link is the user's own or root's; what it names is checked when it is opened. Anything but
  // a file is left to the opening, which says what is wrong with it.
  if (S_ISLNK(st.st_mode)) return posix::CheckOwner(st, PathOf(name));
  if (!S_ISREG(st.st_mode)) return {};
  return posix::CheckRegularStateFile(st, PathOf(name));
}

Status StateDir::CheckPrivateKey(std::string_view name) const {
  struct stat st;
  // Flag 0 follows a link, so the bits judged are those of the key file itself; unlike in
  // CheckFile, a missing file is an error.
  if (::fstatat(Fd(native_), std::string(name).c_str(), &st, 0) != 0)
    return PathError("stat", PathOf(name), errno);
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    char bits[8];
    // The mask drops the file type bits: 0100640 prints as "0640", which with its NUL fits in
    // `bits`.
    std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return MakeError(PathOf(name) + " has permissions " + bits +
                     ", so other users can read it; make it yours alone with: chmod 600 " +
                     PathOf(name));
  }
  return {};
}

Result<std::string> StateDir::Read(std::string_view name) const {
  return posix::ReadAt(Fd(native_), std::string(name).c_str(), PathOf(name), true);
}

Result<int> StateDir::OpenLog(std::string_view name) const {
  return posix::OpenLogAt(Fd(native_), std::string(name).c_str(), PathOf(name), true);
}

Result<bool> StateDir::Exists(std::string_view name) const {
  return posix::ExistsAt(Fd(native_), std::string(name).c_str(), PathOf(name));
}

Result<std::optional<FileMode>> StateDir::ExistingMode(std::string_view name) const {
  return posix::ExistingModeAt(Fd(native_), std::string(name).c_str(), PathOf(name));
}

Result<File> StateDir::CreateNew(std::string_view name, FileMode mode) const {
  return posix::CreateNewAt(Fd(native_), std::string(name).c_str(), mode, PathOf(name));
}

Status StateDir::Replace(std::string_view from, std::string_view to) const {
  // An existing `to` is replaced in one step, so a reader finds either the old file or the new
  // one.
  if (::renameat(Fd(native_), std::string(from).c_str(), Fd(native_), std::string(to).c_str()))
    return PathError("rename", PathOf(to), errno);
  return {};
}

Result<bool> StateDir::Remove(std::string_view name) const {
  return posix::RemoveAt(Fd(native_), std::string(name).c_str(), PathOf(name));
}

Result<std::optional<FileLock>> StateDir::TryLock(std::string_view name, LockMode mode) const {
  return posix::TryLockAt(Fd(native_), std::string(name).c_str(), mode, PathOf(name));
}

Status StateDir::Sync() const {
  if (::fsync(Fd(native_)) != 0) return PathError("sync", path_, errno);
  return {};
}

Result<std::vector<std::string>> StateDir::FileNames() const {
  // A directory stream of its own: reading moves the position of the descriptor it is made from.
  const int fd = ::openat(Fd(native_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    // A failed fdopendir leaves `fd` to us; after a successful one the stream owns it, and
    // closedir closes it.
    if (fd >= 0) ::close(fd);
    return PathError("open", path_, err);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st;
    // Links are followed, so a link to a regular file is listed too; "." and ".." drop out as
    // directories, as does an entry that cannot be examined.
    if (::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

Status CheckHomeDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (auto owner = posix::CheckOwner(st, path); !owner) return owner;
  // Mode 1777 passes through its sticky bit, 0777 does not, and 0755 needs none.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    return MakeError(path + " is writable by group or others without the sticky bit");
  }
  return {};
}

}  // namespace vkt::platform
