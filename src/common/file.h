#pragma once
// The all-or-nothing replacement of the files a command writes in the state directory.

#include <string>
#include <vector>

#include "base/result.h"
#include "base/wiped.h"
#include "common/paths.h"
#include "platform/file.h"

namespace vkt::common {

// One file of a replacement. The content is wiped when it goes, as it may be a private key.
struct FileOutput {
  std::string path;
  Wiped<std::string> data;
  bool privateKey = false;
};

// Replaces the files as one set, each a file of the state directory `paths` reached through its
// handle. Each is staged as "<path>.tmp" beside its target and flushed to the disk; only when
// every one is staged are they renamed over their targets, one atomic rename each, so a link at a
// target is replaced rather than written through. A failure while staging removes what was staged
// and leaves every target as it was. A new file gets 0644 before the umask and a rewritten one
// keeps its permission bits but write for group and others (a state file that others could write
// is refused); a private key always ends owner-only (0600). The caller holds the state
// directory's lock (LockStateDir), which also keeps the staging names its own.
Status ReplaceFiles(const StatePaths& paths, const std::vector<FileOutput>& files);

}  // namespace vkt::common
