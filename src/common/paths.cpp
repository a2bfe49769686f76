#include "common/paths.h"

#include <thread>

#include "platform/env.h"

namespace vkt::common {
namespace {
PathTable& MutablePaths() {
  static PathTable table;
  return table;
}
}  // namespace

std::string UserHomeDir() {
  std::string home = platform::GetEnv("HOMEDRIVE") + platform::GetEnv("HOMEPATH");
  if (home.empty()) home = platform::GetEnv("USERPROFILE");
  if (home.empty()) home = platform::FallbackHomeDir();
  return home;
}

std::string StateDirPath() { return UserHomeDir() + "/.vkt"; }

std::string StateFilePath(std::string_view name) {
  return StateDirPath() + "/" + std::string(name);
}

void CreateStateDir() { (void)platform::MakeDirAll(StateDirPath(), platform::kOwnerOnlyDirMode); }

Result<platform::FileLock> LockStateDir(Reporter& reporter) {
  return WaitForLock(StateFilePath("vkt.lock"), std::chrono::seconds(1), std::chrono::minutes(1),
                     reporter);
}

Result<platform::FileLock> WaitForLock(const std::string& path, std::chrono::milliseconds notice,
                                       std::chrono::milliseconds giveUp, Reporter& reporter) {
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    auto lock = platform::TryLockFile(path);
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

const PathTable& Paths() { return MutablePaths(); }

void FillPathTable() {
  const std::string dir = StateDirPath() + "/";
  PathTable& t = MutablePaths();
  t.ConfigFilePath = dir + "config.json";
  t.TLSRootCACertFilePath = dir + "tls_root_ca.crt";
  t.SSHUserCertFilePath = dir + "ssh_user-cert.pub";
  t.SSHUserKeyFilePath = dir + "ssh_user";
  t.SSHHostCACertFilePath = dir + "ssh_host_ca-cert.pub";
  t.TLSClientCertFilePath = dir + "tls_client.crt";
  t.TLSClientKeyFilePath = dir + "tls_client.key";
  t.HostIdFilePath = dir + "host_id";
  t.SSHHostCertFilePath = dir + "ssh_host-cert.pub";
  t.SSHHostKeyFilePath = dir + "ssh_host";
  t.SSHUserCAPubKeyFilePath = dir + "ssh_user_ca.pub";
  t.TLSServerCertFilePath = dir + "tls_server.crt";
  t.TLSServerKeyFilePath = dir + "tls_server.key";
}

}  // namespace vkt::common
