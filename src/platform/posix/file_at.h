#pragma once
// The file calls of file.h and state_dir.h in one form: a name relative to an open directory
// (AT_FDCWD for a path as it is), and the path that error texts name.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/file.h"

namespace vkt::platform::posix {

// Owned by the user or by root. `shown` names it.
Status CheckOwner(const struct stat& st, const std::string& shown);

// Whether what `st` describes may be read or appended to as a state file: a regular file owned by
// the user or by root, writable by no one else, with no other name. `shown` names it.
Status CheckStateFile(const struct stat& st, const std::string& shown);
// The same of what is known to be a regular file.
Status CheckRegularStateFile(const struct stat& st, const std::string& shown);

// The whole content of the file; with `check`, what was opened passes CheckStateFile first.
Result<std::string> ReadAt(int dir, const char* name, const std::string& shown, bool check);
Result<File> CreateNewAt(int dir, const char* name, FileMode mode, const std::string& shown);
Result<std::optional<FileMode>> ExistingModeAt(int dir, const char* name, const std::string& shown);
Result<bool> RemoveAt(int dir, const char* name, const std::string& shown);
Result<bool> ExistsAt(int dir, const char* name, const std::string& shown);
Result<std::optional<FileLock>> TryLockAt(int dir, const char* name, LockMode mode,
                                          const std::string& shown);
// The log for appending; with `check`, what was opened passes CheckStateFile first.
Result<int> OpenLogAt(int dir, const char* name, const std::string& shown, bool check);

}  // namespace vkt::platform::posix
