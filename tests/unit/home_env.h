#pragma once
// Sets HOMEDRIVE, HOMEPATH, USERPROFILE and HOME for one test (nullopt unsets) and restores them.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>

#include "platform/windows/utf8.h"
#else
#include <unistd.h>
#endif

namespace vkt::test {

inline long ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

class HomeEnv {
 public:
  HomeEnv(std::optional<std::string> drive, std::optional<std::string> path,
          std::optional<std::string> profile, std::optional<std::string> home) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    Set("HOMEDRIVE", drive);
    Set("HOMEPATH", path);
    Set("USERPROFILE", profile);
    Set("HOME", home);
  }
  // Only HOME, as on Linux.
  explicit HomeEnv(const std::string& home)
      : HomeEnv(std::nullopt, std::nullopt, std::nullopt, home) {}
  ~HomeEnv() {
    for (size_t i = 0; i < 4; ++i) Set(kNames[i], saved_[i]);
  }
  HomeEnv(const HomeEnv&) = delete;
  HomeEnv& operator=(const HomeEnv&) = delete;

 private:
  static void Set(const char* name, const std::optional<std::string>& v) {
#ifdef _WIN32
    // The program reads the wide environment; the values are UTF-8. An empty value removes the
    // variable: Windows has no empty variables.
    _wputenv_s(platform::Widen(name).c_str(), platform::Widen(v ? *v : "").c_str());
#else
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
#endif
  }
  static constexpr const char* kNames[] = {"HOMEDRIVE", "HOMEPATH", "USERPROFILE", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// A fresh home directory for one test, made the home by HOME alone, removed afterwards.
class TempHome {
 public:
  explicit TempHome(const std::string& tag)
      : dir_(std::filesystem::temp_directory_path() /
             ("vkt_" + tag + "_" + std::to_string(ProcessId()))),
        env_(Make(dir_)) {}
  ~TempHome() { std::filesystem::remove_all(dir_); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path state(const std::string& name = "") const { return dir_ / ".vkt" / name; }

 private:
  static std::string Make(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
  }
  std::filesystem::path dir_;
  HomeEnv env_;
};

}  // namespace vkt::test
