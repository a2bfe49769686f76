#include "common/file.h"

#include <set>

namespace vkt::common {

namespace {

// Writes the staged copy of `out` at `stage`, with its final bits, and flushes it to the disk.
Status Stage(const FileOutput& out, const std::string& stage, std::vector<std::string>& staged) {
  // Also refuses a directory at the target now, before anything is renamed.
  auto existing = platform::ExistingMode(out.path);
  if (!existing) return existing.error();
  const std::optional<platform::FileMode> mode =
      out.privateKey ? platform::kOwnerOnlyFileMode : *existing;
  // Left over from a run that died while staging; the lock makes the name ours now.
  (void)platform::RemoveFile(stage);
  auto file = platform::CreateNewFile(
      stage, mode ? platform::kOwnerOnlyFileMode : platform::kSharedFileMode);
  if (!file) return file.error();
  staged.push_back(stage);
  if (mode) {
    if (auto st = platform::SetMode(*file, *mode, stage); !st) return st;
  }
  if (auto st = platform::WriteAll(*file, out.data.value, stage); !st) return st;
  if (auto st = platform::SyncFile(*file, stage); !st) return st;
  return file->Close(stage);
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

Status ReplaceFiles(const std::vector<FileOutput>& files) {
  std::vector<std::string> staged;
  auto discardFrom = [&staged](size_t first) {
    for (size_t i = first; i < staged.size(); ++i) (void)platform::RemoveFile(staged[i]);
  };
  for (const FileOutput& out : files) {
    if (auto st = Stage(out, out.path + ".tmp", staged); !st) {
      discardFrom(0);
      return st;
    }
  }
  std::set<std::string> dirs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto st = platform::ReplaceFile(staged[i], files[i].path); !st) {
      discardFrom(i);
      return st;
    }
    dirs.insert(DirOf(files[i].path));
  }
  // The new names are in place; a directory that cannot be flushed changes nothing now.
  for (const std::string& dir : dirs) (void)platform::SyncDir(dir);
  return {};
}

}  // namespace vkt::common
