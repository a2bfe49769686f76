/*
 * Deletes the user's credentials by walking the same list that UserCredentialFiles hands out, so a
 * path added to that list is removed as well.
 */
#include "enrol/user_credentials.h"

namespace vkt::enrol {

std::vector<std::string> UserCredentialFiles(const common::StatePaths& paths) {
  std::vector<std::string> files;
  for (const std::string* path : {&paths.SSHUserCertFilePath, &paths.SSHUserKeyFilePath,
                                  &paths.TLSClientCertFilePath, &paths.TLSClientKeyFilePath}) {
    files.push_back(*path);
    // Left behind by a run that ended while it replaced the files.
    files.push_back(*path + ".tmp");
  }
  return files;
}

Removal RemoveUserCredentials(const common::StatePaths& paths) {
  Removal out;
  for (const std::string& path : UserCredentialFiles(paths)) {
    auto removed = paths.Remove(path);
    // A false result is not a failure: that path goes into neither list.
    if (!removed) {
      out.failures.push_back(removed.error());
    } else if (*removed) {
      out.removed.push_back(path);
    }
  }
  return out;
}

}  // namespace vkt::enrol
