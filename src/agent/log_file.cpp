#include "agent/log_file.h"

#include <fcntl.h>
#include <iostream>

#include "common/file.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process_end.h"
#include "platform/path.h"

namespace vkt::agent {

void InitLogFile(const std::string&) {
  // Unlike the other state files, the log's directory goes through the platform's joiner, so an
  // empty home directory puts it in .vkt under the working directory.
  const std::string dir = platform::JoinPath(common::UserHomeDir(), ".vkt");
  (void)common::MakeDirAll(dir);
  const std::string path = platform::JoinPath(dir, "velkari.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::cout << "Error: Failed opening logfile at: " << path << std::endl;
    Exit();
  }
  common::SetLogOutput(fd, path);
}

}  // namespace vkt::agent
