/*
 * Reads variables from the process environment, an unset one looking like an empty one, and finds
 * the home directory from HOME or else from the user database.
 */
#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vkt::platform {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Wiped<std::string> TakeEnv(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return {};
  const size_t size = std::strlen(value);
  Wiped<std::string> taken;
  taken.value.assign(value, size);
  // The value is wiped where it lies in the environment, as unsetenv need not erase the bytes; the
  // copy must be taken before.
  OPENSSL_cleanse(value, size);
  ::unsetenv(name);
  return taken;
}

std::string FallbackHomeDir() {
  std::string home = GetEnv("HOME");
  if (!home.empty()) return home;
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // The buffer was too small: it doubles up to 1 MiB, which from 4096 takes eight rounds.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return "";
    return found->pw_dir;
  }
}

}  // namespace vkt::platform
