#pragma once
// The user's short-lived credentials in the state directory: the SSH key and certificate, the TLS
// key and certificate. Trust anchors, config.json and a host's credentials are not among them.

#include <string>
#include <vector>

#include "base/result.h"
#include "common/paths.h"

namespace vkt::enrol {

// The credential files, each followed by its staging name ("<path>.tmp"), certificates first.
std::vector<std::string> UserCredentialFiles(const common::StatePaths& paths);

struct Removal {
  std::vector<std::string> removed;  // the paths removed, in that order
  std::vector<Error> failures;       // one per file that is still there
};

// Removes every credential file that is there, going on past one that cannot be removed. The
// caller holds the state lock.
Removal RemoveUserCredentials(const common::StatePaths& paths);

}  // namespace vkt::enrol
