#pragma once
// The state directory, opened once: every file in it is reached through that handle (openat and
// its kin on POSIX systems), so that a directory put in its place after the checks, a link
// included, cannot take the files elsewhere. Names are relative to the directory, as given: a
// name such as ../key reaches beside it. posix/state_dir.cpp and windows/state_dir.cpp.
//
// Errors name files by Path() + "/" + name and read as those of file.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file.h"

namespace vkt::platform {

class StateDir {
 public:
  // Opens the directory at `path`; a link in its place is not followed but refused.
  static Result<StateDir> Open(const std::string& path);

  StateDir(StateDir&& other) noexcept;
  StateDir& operator=(StateDir&&) = delete;
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  ~StateDir();

  const std::string& Path() const { return path_; }
  std::string PathOf(std::string_view name) const;

  // The directory is under the user's control alone, as sshd's StrictModes asks of ~/.ssh:
  // owned by the user or by root, and writable by no one else.
  Status CheckPrivate() const;
  // A file that vkt reads or appends to, when it is there: owned by the user or by root, writable
  // by no one else, with no other name (hard link); the error says which of these it is not. A
  // link there must be the user's own or root's (what it names is checked when it is opened);
  // anything but a file or a link is left to the opening, which says what is wrong with it.
  Status CheckFile(std::string_view name) const;

  // The private key file is kept from other users: no group or other permission bits (on
  // Windows, where key files carry an owner-only ACL, it passes).
  Status CheckPrivateKey(std::string_view name) const;

  // The file's content; what was opened is a regular file that passes CheckFile first.
  Result<std::string> Read(std::string_view name) const;
  // The log for appending, created when missing (not through a link); what was opened is a
  // regular file that passes CheckFile first. Returns the C runtime descriptor (see OpenLogFile).
  Result<int> OpenLog(std::string_view name) const;
  // The other calls of file.h, on a name here.
  Result<bool> Exists(std::string_view name) const;
  Result<std::optional<FileMode>> ExistingMode(std::string_view name) const;
  Result<File> CreateNew(std::string_view name, FileMode mode) const;
  Status Replace(std::string_view from, std::string_view to) const;
  Result<bool> Remove(std::string_view name) const;
  Result<std::optional<FileLock>> TryLock(std::string_view name, LockMode mode) const;
  // Returns once the directory's entries have reached the disk (see SyncDir).
  Status Sync() const;
  // The names of the regular files in it.
  Result<std::vector<std::string>> FileNames() const;

 private:
  StateDir(intptr_t native, std::string path) : native_(native), path_(std::move(path)) {}
  intptr_t native_;
  std::string path_;
};

// Whether the home directory `path` keeps others from putting their own directory in the place
// of the state directory: owned by the user or by root, and writable by no one else unless the
// sticky bit is set (then only the owner of an entry may rename or remove it). A missing path
// passes: creating the state directory reports it.
Status CheckHomeDir(const std::string& path);

}  // namespace vkt::platform
