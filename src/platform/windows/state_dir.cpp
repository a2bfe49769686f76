#include "platform/state_dir.h"

#include <filesystem>
#include <system_error>

namespace vkt::platform {

// The directory by its path: Windows' own rules for the state directory's files, and handles
// relative to the directory's, are not in place yet.
Result<StateDir> StateDir::Open(const std::string& path) {
  auto there = PathExists(path);
  if (!there) return there.error();
  if (!*there) return MakeError("open " + path + ": no such file or directory");
  return StateDir(0, path);
}

StateDir::StateDir(StateDir&& other) noexcept : native_(other.native_), path_(other.path_) {}

StateDir::~StateDir() = default;

std::string StateDir::PathOf(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

Status StateDir::CheckPrivate() const { return {}; }

Status StateDir::CheckFile(std::string_view) const { return {}; }

Status StateDir::CheckPrivateKey(std::string_view) const { return {}; }

Result<std::string> StateDir::Read(std::string_view name) const { return ReadFile(PathOf(name)); }

Result<int> StateDir::OpenLog(std::string_view name) const { return OpenLogFile(PathOf(name)); }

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

Status CheckHomeDir(const std::string&) { return {}; }

}  // namespace vkt::platform
