/*
 * Finds the state directory, names its files and takes its lock. In builds the paths as text, and
 * Open adds the directory handle to them. The file calls pass a full path to Locate, which turns
 * it back into the handle and a name within it, then forward to the handle. LockStateDir goes the
 * same way and leaves the waiting to WaitForLock, which knows nothing of the directory and works
 * with whatever `tryLock` it is given.
 */
#include "common/paths.h"

#include <thread>

#include "platform/env.h"

namespace vkt::common {
std::string UserHomeDir() {
  // Either variable alone makes the text non-empty and ends the search, so USERPROFILE counts only
  // when both are empty.
  std::string home = platform::GetEnv("HOMEDRIVE") + platform::GetEnv("HOMEPATH");
  if (home.empty()) home = platform::GetEnv("USERPROFILE");
  if (home.empty()) home = platform::FallbackHomeDir();
  return home;
}

std::string StateDirPath() {
  const std::string home = UserHomeDir();
  return home.empty() ? ".vkt" : home + "/.vkt";
}

StatePaths StatePaths::In(std::string dir) {
  StatePaths t;
  // Dir must be set before the first File call, which reads it.
  t.Dir = std::move(dir);
  t.ConfigFilePath = t.File("config.json");
  t.TLSRootCACertFilePath = t.File("tls_root_ca.crt");
  t.SSHUserCertFilePath = t.File("ssh_user-cert.pub");
  t.SSHUserKeyFilePath = t.File("ssh_user");
  t.SSHHostCACertFilePath = t.File("ssh_host_ca-cert.pub");
  t.TLSClientCertFilePath = t.File("tls_client.crt");
  t.TLSClientKeyFilePath = t.File("tls_client.key");
  t.HostIdFilePath = t.File("host_id");
  t.SSHHostCertFilePath = t.File("ssh_host-cert.pub");
  t.SSHHostKeyFilePath = t.File("ssh_host");
  t.SSHUserCAPubKeyFilePath = t.File("ssh_user_ca.pub");
  t.TLSServerCertFilePath = t.File("tls_server.crt");
  t.TLSServerKeyFilePath = t.File("tls_server.key");
  t.LockFilePath = t.File("vkt.lock");
  t.LogFilePath = t.File("velkari.log");
  return t;
}

std::string StatePaths::File(std::string_view name) const { return Dir + "/" + std::string(name); }

Result<StatePaths> StatePaths::Open(std::string dir, bool create) {
  StatePaths paths = In(std::move(dir));
  // The result is dropped because the open that follows decides: if the directory is still
  // missing, its error is the one returned.
  if (create) (void)platform::MakeDirAll(paths.Dir, platform::kOwnerOnlyDirMode);
  auto handle = platform::StateDir::Open(paths.Dir);
  if (!handle) return handle.error();
  // Copies of the paths share this handle, and the directory stays open until the last copy is
  // gone.
  paths.handle = std::make_shared<const platform::StateDir>(std::move(*handle));
  return paths;
}

// Kept by hand in step with In: a state file added there needs its entry here too.
std::vector<std::string> StatePaths::ReadFiles() const {
  return {ConfigFilePath,
          TLSRootCACertFilePath,
          SSHUserCertFilePath,
          SSHUserKeyFilePath,
          SSHHostCACertFilePath,
          TLSClientCertFilePath,
          TLSClientKeyFilePath,
          HostIdFilePath,
          SSHHostCertFilePath,
          SSHHostKeyFilePath,
          SSHUserCAPubKeyFilePath,
          TLSServerCertFilePath,
          TLSServerKeyFilePath,
          LockFilePath,
          LogFilePath};
}

// The pointer returned is borrowed from `handle`, so it must not outlive the last copy of these
// paths.
Result<std::pair<const platform::StateDir*, std::string>> StatePaths::Locate(
    const std::string& path) const {
  if (!handle) return MakeError("open " + path + ": the state directory is not open");
  // The slash is part of the prefix, so with Dir "/a/.vkt" the path "/a/.vkt2/x" is refused. The
  // comparison is plain text: a path must spell the directory exactly as Dir does.
  const std::string prefix = Dir + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) {
    return MakeError("open " + path + ": not in the state directory " + Dir);
  }
  // "<dir>//x" names x inside the directory, as the path did.
  const size_t name = path.find_first_not_of('/', prefix.size());
  // A path that is just the directory and slashes gives an empty name.
  return std::pair{handle.get(), name == std::string::npos ? std::string() : path.substr(name)};
}

Result<std::string> StatePaths::Read(const std::string& path) const {
  auto at = Locate(path);
  if (!at) return at.error();
  return at->first->Read(at->second);
}

Result<bool> StatePaths::Exists(const std::string& path) const {
  auto at = Locate(path);
  if (!at) return at.error();
  return at->first->Exists(at->second);
}

Result<bool> StatePaths::Remove(const std::string& path) const {
  auto at = Locate(path);
  if (!at) return at.error();
  return at->first->Remove(at->second);
}

Status StatePaths::CheckPrivateKey(const std::string& path) const {
  auto at = Locate(path);
  if (!at) return at.error();
  return at->first->CheckPrivateKey(at->second);
}

Result<platform::FileLock> LockStateDir(const StatePaths& paths, Reporter& reporter,
                                        platform::LockMode mode) {
  auto at = paths.Locate(paths.LockFilePath);
  if (!at) return at.error();
  // Captures `at` by reference, which holds because WaitForLock is done with the call before this
  // function returns.
  const auto tryLock = [&] { return at->first->TryLock(at->second, mode); };
  return WaitForLock(paths.LockFilePath, tryLock, std::chrono::seconds(1), std::chrono::minutes(1),
                     reporter);
}

Result<platform::FileLock> WaitForLock(const std::string& path, const TryLock& tryLock,
                                       std::chrono::milliseconds notice,
                                       std::chrono::milliseconds giveUp, Reporter& reporter) {
  // The steady clock keeps the limits right when the system time is changed during the wait.
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    // Tried before the time is looked at, so even a zero `giveUp` gets one attempt. An error ends
    // the wait at once; an empty optional means the lock is held and the loop goes on.
    auto lock = tryLock();
    if (!lock) return lock.error();
    if (*lock) return std::move(**lock);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Tested before the notice, so a wait that has passed both limits ends in the error without
    // announcing a wait first.
    if (waited >= giveUp) {
      return MakeError("lock " + path + ": still held by another vkt run; gave up waiting");
    }
    if (!told && waited >= notice) {
      reporter.Notice("Waiting for another vkt run to finish (lock file " + path + ")...");
      told = true;
    }
    // Polling, as the platforms' lock calls cannot wait with a time limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vkt::common
