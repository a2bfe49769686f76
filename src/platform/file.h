#pragma once
// The file-system calls of the state directory: reading, creating directories, staging a file
// and putting it in place atomically, permission bits, an exclusive lock between processes, the
// log file's opening and the standard descriptors. posix/file.cpp and windows/file.cpp hold the
// two implementations.
//
// Errors read "<op> <path>: <reason>" with the reason in lower case ("open /h/.vkt/x: no such
// file or directory"); nothing here logs, prints or ends the process.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vkt::platform {

// Permission bits in the POSIX form. On Windows, a mode without group and other bits means an
// ACL that grants the owner alone; any other mode means the ACL inherited from the directory.
using FileMode = uint32_t;
// Before the umask: readable by others, writable by the owner alone, as a state file that others
// could write is refused.
inline constexpr FileMode kSharedFileMode = 0644;
inline constexpr FileMode kOwnerOnlyFileMode = 0600;
inline constexpr FileMode kSharedDirMode = 0777;  // before the umask
inline constexpr FileMode kOwnerOnlyDirMode = 0700;

// An open file, closed when the object goes. The value is the system's descriptor or handle.
class File {
 public:
  File() = default;
  explicit File(intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  intptr_t native() const { return native_; }
  // Gives the descriptor or handle up without closing it.
  intptr_t Release() {
    const intptr_t native = native_;
    native_ = kNone;
    return native;
  }
  // Closes now, so that a failing close (a delayed write error) can be reported.
  Status Close(const std::string& path);

  static constexpr intptr_t kNone = -1;

 private:
  intptr_t native_ = kNone;
};

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

// Creates the directory `path` with its missing parents. The parents get kSharedDirMode before
// the umask, the last element `mode` (exactly, for kOwnerOnlyDirMode). A directory that is
// already there is left as it is, bits included; that is no error.
Status MakeDirAll(const std::string& path, FileMode mode);

// Creates the file `path` for writing. It must not exist yet: anything there, a link included,
// makes this fail, so nothing is ever written through a link. The file gets `mode` before the
// umask and is not inherited by child processes.
Result<File> CreateNewFile(const std::string& path, FileMode mode);

// Writes all of `data`, going on after short writes and interruptions.
Status WriteAll(File& file, std::string_view data, const std::string& path);

// Returns once the file's content has reached the disk.
Status SyncFile(File& file, const std::string& path);

// Gives the open file exactly `mode`, whatever the umask.
Status SetMode(File& file, FileMode mode, const std::string& path);

// The permission bits of the file `path` names, following links; nullopt when nothing is there.
// A directory there is an error, as no file can be put in its place.
Result<std::optional<FileMode>> ExistingMode(const std::string& path);

// Puts the file `from` in the place of `to` in one step: any reader finds either the old file or
// the new one whole. A link at `to` is replaced itself, its target is left alone. Both paths are
// in the same directory.
Status ReplaceFile(const std::string& from, const std::string& to);

// Removes the file (a link itself, not its target): true when one was removed, false when nothing
// was there, which is no error.
Result<bool> RemoveFile(const std::string& path);

// Whether anything is at `path`, following links: false when nothing is, an error when the
// system cannot tell.
Result<bool> PathExists(const std::string& path);

// Returns once the directory's entries (new names from ReplaceFile) have reached the disk. Does
// nothing where the system keeps them durable by itself.
Status SyncDir(const std::string& path);

// A lock between processes, held until the object goes.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(File file) : file_(std::move(file)) {}

 private:
  File file_;
};

// Exclusive: one holder, for a run that replaces files. Shared: any number of holders, none of them
// exclusive, for a run that only reads them.
enum class LockMode { Exclusive, Shared };

// Takes the lock on the lock file `path` (created owner-only when missing) when no other process
// holds it in a way that excludes `mode`; nullopt when one does. The lock goes with the process if
// it dies.
Result<std::optional<FileLock>> TryLockFile(const std::string& path,
                                            LockMode mode = LockMode::Exclusive);

// Opens the log file for appending (created with kSharedFileMode before the umask) and returns
// its C runtime descriptor. The opening never blocks: a FIFO that nobody reads fails instead of
// waiting for a reader. A link in the log's place is not followed: it fails the opening. What is
// opened is written to in the usual blocking way.
Result<int> OpenLogFile(const std::string& path);

// One read from the C runtime descriptor `fd`, going on after interruptions: the count read, 0
// at the end of the input. Errors carry the system's text alone ("bad file descriptor").
Result<size_t> ReadDescriptor(int fd, std::span<uint8_t> buf);

// One write to `fd`, going on after interruptions: the count written, which may be short. Errors
// carry the system's text alone.
Result<size_t> WriteDescriptor(int fd, std::string_view data);

// Closes the C runtime descriptor `fd`.
void CloseDescriptor(int fd);

// Gives every closed standard descriptor (input, output, error) the null device, so that no file
// opened later takes its number and receives what is meant for the console. Runs first in main.
void ReopenClosedStdDescriptors();

}  // namespace vkt::platform
