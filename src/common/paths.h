#pragma once
// The home directory, the state directory ~/.vkt and the paths of the files in it. Paths are
// joined as plain text with "/", whatever the platform's separator; nothing is cleaned, so a file
// name such as ../key is appended unchanged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/reporter.h"
#include "platform/file.h"
#include "platform/state_dir.h"

namespace vkt::common {

// HOMEDRIVE followed directly by HOMEPATH; when that is empty, USERPROFILE. When all three are
// empty (as on Linux and macOS), HOME and then the account database decide.
std::string UserHomeDir();

// The home directory followed by "/.vkt"; ".vkt" (under the working directory) when there is no
// home directory.
std::string StateDirPath();

// The state directory of a run and the full paths of its files, each the directory, "/" and the
// file's name, with the directory as the run opened it: every file is reached through that
// handle, never by its path again.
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
  std::string LogFilePath;

  // The directory, opened once (OpenStateDir); shared by the copies of these paths.
  std::shared_ptr<const platform::StateDir> handle;

  // The files of the state directory `dir`, not opened: the file calls below fail.
  static StatePaths In(std::string dir);
  // The files of the state directory `dir`, opened. With `create`, a missing directory is created
  // owner-only (0700) first, as it holds private keys and trust anchors (its missing parents get
  // 0777 before the umask). An existing directory is left as it is; nothing is checked here.
  static Result<StatePaths> Open(std::string dir, bool create);
  // `dir`, "/" and `name`, as given: a name such as ../key is appended unchanged.
  std::string File(std::string_view name) const;

  // The state file at `path` (a path above, or one made by File), reached through the handle:
  // platform::StateDir's calls of the same names.
  Result<std::string> Read(const std::string& path) const;
  Result<bool> Exists(const std::string& path) const;
  Result<bool> Remove(const std::string& path) const;
  Status CheckPrivateKey(const std::string& path) const;
  // Every file above that vkt reads, opens or appends to.
  std::vector<std::string> ReadFiles() const;
  // The handle and the name in it of the state file at `path`.
  Result<std::pair<const platform::StateDir*, std::string>> Locate(const std::string& path) const;
};

// Takes the lock of the state directory (its lock file vkt.lock), waiting while another run holds
// it (WaitForLock: a notice after a second, an error after a minute). Held exclusively across
// every replacement or removal of state files, so that concurrent runs leave a set of files that
// belong together; shared by a run that only reads them, so that it reads one such set.
Result<platform::FileLock> LockStateDir(const StatePaths& paths, Reporter& reporter,
                                        platform::LockMode mode = platform::LockMode::Exclusive);

// Takes the lock file `path`, trying again while another run holds it: once `notice` has passed,
// the reporter's notice says what vkt waits for; once `giveUp` has passed, the wait ends in an
// error.
// `tryLock` takes it once, or finds it held (nullopt); `path` names it in the texts.
using TryLock = std::function<Result<std::optional<platform::FileLock>>()>;
Result<platform::FileLock> WaitForLock(const std::string& path, const TryLock& tryLock,
                                       std::chrono::milliseconds notice,
                                       std::chrono::milliseconds giveUp, Reporter& reporter);

}  // namespace vkt::common
