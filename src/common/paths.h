#pragma once
// The home directory, the state directory ~/.vkt and the paths of the files in it. Paths are
// joined as plain text with "/", whatever the platform's separator; nothing is cleaned, so a file
// name such as ../key is appended unchanged.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/reporter.h"
#include "platform/file.h"

namespace vkt::common {

// HOMEDRIVE followed directly by HOMEPATH; when that is empty, USERPROFILE. When all three are
// empty (as on Linux and macOS), HOME and then the account database decide.
std::string UserHomeDir();

// The home directory followed by "/.vkt".
std::string StateDirPath();

// The state directory of a run and the full paths of its files, each the directory, "/" and the
// file's name.
struct StatePaths {
  std::string Dir;
  std::string ConfigFilePath;
  std::string TLSRootCACertFilePath;
  std::string SSHUserCertFilePath;
  std::string SSHUserKeyFilePath;
  std::string SSHHostCACertFilePath;
  std::string TLSClientCertFilePath;
  std::string TLSClientKeyFilePath;
  std::string HostIdFilePath;
  std::string SSHHostCertFilePath;
  std::string SSHHostKeyFilePath;
  std::string SSHUserCAPubKeyFilePath;
  std::string TLSServerCertFilePath;
  std::string TLSServerKeyFilePath;
  std::string LockFilePath;

  // The files of the state directory `dir`.
  static StatePaths In(std::string dir);
  // `dir`, "/" and `name`, as given: a name such as ../key is appended unchanged.
  std::string File(std::string_view name) const;
};

// Creates the state directory owner-only (0700), as it holds private keys and trust anchors, and
// its missing parents with 0777 before the umask; an existing directory is left as it is. A
// failure is ignored: the file operation that follows reports the problem.
void CreateStateDir(const StatePaths& paths);

// Takes the lock of the state directory (its lock file vkt.lock), waiting while another run holds
// it (WaitForLock: a notice after a second, an error after a minute). Held exclusively across
// every replacement or removal of state files, so that concurrent runs leave a set of files that
// belong together; shared by a run that only reads them, so that it reads one such set.
Result<platform::FileLock> LockStateDir(const StatePaths& paths, Reporter& reporter,
                                        platform::LockMode mode = platform::LockMode::Exclusive);

// Takes the lock file `path`, trying again while another run holds it: once `notice` has passed,
// the reporter's notice says what vkt waits for; once `giveUp` has passed, the wait ends in an
// error.
Result<platform::FileLock> WaitForLock(const std::string& path, std::chrono::milliseconds notice,
                                       std::chrono::milliseconds giveUp, Reporter& reporter,
                                       platform::LockMode mode = platform::LockMode::Exclusive);

}  // namespace vkt::common
