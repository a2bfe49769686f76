#include "agent/log_file.h"

#include <iostream>

#include "common/log.h"
#include "common/paths.h"
#include "common/process_end.h"
#include "platform/file.h"
#include "platform/path.h"

namespace vkt::agent {

void InitLogFile(const std::string&) {
  // Unlike the other state files, the log's directory goes through the platform's joiner, so an
  // empty home directory puts it in .vkt under the working directory.
  const std::string dir = platform::JoinPath(common::UserHomeDir(), ".vkt");
  (void)platform::MakeDirAll(dir, platform::kOwnerOnlyDirMode);
  // Keys and trust anchors live there: a directory that another user controls could hand them a
  // certificate of their own or a link for the log.
  if (auto st = platform::CheckPrivateDir(dir); !st) {
    std::cout << "Error: Refusing the state directory: " << st.error().message << std::endl;
    Exit();
  }
  const std::string path = platform::JoinPath(dir, "velkari.log");
  auto fd = platform::OpenLogFile(path);
  if (!fd) {
    std::cout << "Error: Failed opening logfile at: " << path << std::endl;
    Exit();
  }
  common::SetLogOutput(*fd, path);
}

}  // namespace vkt::agent
