#include "agent/log_file.h"

#include "common/log.h"
#include "platform/path.h"
#include "platform/state_dir.h"

namespace vkt::agent {
namespace {

Error Refused(const std::string& why) {
  return Told("Error: Refusing the state directory: " + why);
}

// What another user may have put there stays there whatever its bits become now: the remedy is a
// directory made afresh.
Error RefusedContent(const std::string& why, const std::string& dir) {
  return Refused(why + "; move " + dir + " away, then run vkt init and vkt login again");
}

// Keys and trust anchors live there: a directory that another user controls, or a file in it that
// another user wrote or can write, could hand them a certificate of their own, a bastion of their
// own or a link for the log.
Status CheckState(const common::StatePaths& paths) {
  const platform::StateDir& dir = *paths.handle;
  if (auto st = dir.CheckPrivate(); !st) return RefusedContent(st.error().message, paths.Dir);
  for (const std::string& path : paths.ReadFiles()) {
    auto at = paths.Locate(path);
    if (!at) return at.error();
    if (auto st = dir.CheckFile(at->second); !st) {
      return RefusedContent(st.error().message, paths.Dir);
    }
  }
  return {};
}

Result<common::StatePaths> CheckedState(bool create) {
  const std::string dir = common::StateDirPath();
  if (auto st = platform::CheckHomeDir(common::UserHomeDir()); !st) {
    return Refused(st.error().message + ", so others could put a directory of their own in " +
                   "the place of " + dir);
  }
  auto paths = common::StatePaths::Open(dir, create);
  if (!paths) return RefusedContent(paths.error().message, dir);
  if (auto st = CheckState(*paths); !st) return st.error();
  return paths;
}

}  // namespace

Result<common::StatePaths> LookAtState() { return CheckedState(false); }

Result<common::StatePaths> OpenState() {
  auto paths = CheckedState(true);
  if (!paths) return paths;
  const std::string home = common::UserHomeDir();
  // The log's path as the messages name it, in the platform's form.
  const std::string shown = platform::JoinPath(platform::JoinPath(home, ".vkt"), "velkari.log");
  auto fd = paths->handle->OpenLog("velkari.log");
  if (!fd) return Told("Error: Failed opening logfile at: " + shown);
  common::SetLogOutput(*fd, shown);
  return paths;
}

}  // namespace vkt::agent
