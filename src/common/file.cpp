#include "common/file.h"

#include <set>

namespace vkt::common {

namespace {

// A file of the replacement as the state directory's handle reaches it.
struct Target {
  const platform::StateDir* dir;
  std::string name;
};

// Writes the staged copy of `out` as `stage` beside `target`, with its final bits, and flushes it
// to the disk. A new file may be read by others but written by its owner alone; a rewritten one
// keeps its bits without write for group or others.
Status Stage(const FileOutput& out, const Target& target, const std::string& stage,
             std::vector<std::string>& staged) {
  // Also refuses a directory at the target now, before anything is renamed.
  auto existing = target.dir->ExistingMode(target.name);
  if (!existing) return existing.error();
  std::optional<platform::FileMode> mode = *existing;
  if (mode) *mode &= ~platform::FileMode{022};
  if (out.privateKey) mode = platform::kOwnerOnlyFileMode;
  // Left over from a run that died while staging; the lock makes the name ours now.
  (void)target.dir->Remove(stage);
  auto file =
      target.dir->CreateNew(stage, mode ? platform::kOwnerOnlyFileMode : platform::kSharedFileMode);
  const std::string shown = target.dir->PathOf(stage);
  if (!file) return file.error();
  staged.push_back(stage);
  if (mode) {
    if (auto st = platform::SetMode(*file, *mode, shown); !st) return st;
  }
  if (auto st = platform::WriteAll(*file, out.data.value, shown); !st) return st;
  if (auto st = platform::SyncFile(*file, shown); !st) return st;
  return file->Close(shown);
}

}  // namespace

Status ReplaceFiles(const StatePaths& paths, const std::vector<FileOutput>& files) {
  std::vector<Target> targets;
  for (const FileOutput& out : files) {
    auto at = paths.Locate(out.path);
    if (!at) return at.error();
    targets.push_back({at->first, at->second});
  }
  std::vector<std::string> staged;
  auto discardFrom = [&](size_t first) {
    for (size_t i = first; i < staged.size(); ++i) (void)targets[i].dir->Remove(staged[i]);
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto st = Stage(files[i], targets[i], targets[i].name + ".tmp", staged); !st) {
      discardFrom(0);
      return st;
    }
  }
  std::set<const platform::StateDir*> dirs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto st = targets[i].dir->Replace(staged[i], targets[i].name); !st) {
      discardFrom(i);
      return st;
    }
    dirs.insert(targets[i].dir);
  }
  // The new names are in place; a directory that cannot be flushed changes nothing now.
  for (const platform::StateDir* dir : dirs) (void)dir->Sync();
  return {};
}

}  // namespace vkt::common
