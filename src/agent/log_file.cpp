#include "agent/log_file.h"

#include "common/log.h"
#include "common/paths.h"
#include "platform/file.h"
#include "platform/path.h"

namespace vkt::agent {

Status InitLogFile() {
  // Unlike the other state files, the log's directory goes through the platform's joiner, so an
  // empty home directory puts it in .vkt under the working directory.
  const std::string dir = platform::JoinPath(common::UserHomeDir(), ".vkt");
  (void)platform::MakeDirAll(dir, platform::kOwnerOnlyDirMode);
  // Keys and trust anchors live there: a directory that another user controls could hand them a
  // certificate of their own or a link for the log.
  if (auto st = platform::CheckPrivateDir(dir); !st) {
    return Told("Error: Refusing the state directory: " + st.error().message);
  }
  const std::string path = platform::JoinPath(dir, "velkari.log");
  auto fd = platform::OpenLogFile(path);
  if (!fd) {
    return Told("Error: Failed opening logfile at: " + path);
  }
  common::SetLogOutput(*fd, path);
  return {};
}

}  // namespace vkt::agent
