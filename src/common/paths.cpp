#include "common/paths.h"

#include <thread>

#include "platform/env.h"

namespace vkt::common {
std::string UserHomeDir() {
  std::string home = platform::GetEnv("HOMEDRIVE") + platform::GetEnv("HOMEPATH");
  if (home.empty()) home = platform::GetEnv("USERPROFILE");
  if (home.empty()) home = platform::FallbackHomeDir();
  return home;
}

std::string StateDirPath() { return UserHomeDir() + "/.vkt"; }

StatePaths StatePaths::In(std::string dir) {
  StatePaths t;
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
  return t;
}

std::string StatePaths::File(std::string_view name) const { return Dir + "/" + std::string(name); }

void CreateStateDir(const StatePaths& paths) {
  (void)platform::MakeDirAll(paths.Dir, platform::kOwnerOnlyDirMode);
}

Result<platform::FileLock> LockStateDir(const StatePaths& paths, Reporter& reporter,
                                        platform::LockMode mode) {
  return WaitForLock(paths.LockFilePath, std::chrono::seconds(1), std::chrono::minutes(1), reporter,
                     mode);
}

Result<platform::FileLock> WaitForLock(const std::string& path, std::chrono::milliseconds notice,
                                       std::chrono::milliseconds giveUp, Reporter& reporter,
                                       platform::LockMode mode) {
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    auto lock = platform::TryLockFile(path, mode);
    if (!lock) return lock.error();
    if (*lock) return std::move(**lock);
    const auto waited = std::chrono::steady_clock::now() - start;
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
