#pragma once
// Helpers for the SSH engine tests: the scripted peer, a scratch folder, running ssh-keygen and
// openssl, keys made in memory.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "ssh/keys.h"
#include "ssh_scripted_peer.h"

namespace vkt::ssh::testing {

// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    // A random name, taken only when nothing is there yet.
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() / ("vkt-ssh-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command quietly; true when it exits 0.
inline bool Run(const std::string& command) {
  return std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) == 0;
}

// Quotes a word for the shell.
inline std::string Sh(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ssh-keygen's -t and -b for each key type under test.
struct KeySpec {
  const char* name;     // for test names
  const char* keygen;   // ssh-keygen -t/-b arguments
  const char* sshType;  // the key's type name on the wire
};

inline void PrintTo(const KeySpec& spec, std::ostream* os) { *os << spec.name; }

inline const KeySpec kKeySpecs[] = {
    {"ed25519", "-t ed25519", "ssh-ed25519"},
    {"p256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
    {"p384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
    {"p521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521"},
    {"rsa", "-t rsa -b 2048", "ssh-rsa"},
};

// Makes an unencrypted key pair with ssh-keygen at `path` (and path + ".pub").
inline void KeygenPair(const std::string& path, const KeySpec& spec,
                       const std::string& extra = "") {
  ASSERT_TRUE(Run(std::string("ssh-keygen -q ") + spec.keygen + " -N '' -C test " + extra + " -f " +
                  Sh(path)))
      << spec.name;
}

// A fresh in-memory private key of the same kind as `spec`.
inline PKeyPtr GenerateKey(const KeySpec& spec) {
  std::string t = spec.sshType;
  if (t == "ssh-ed25519") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (t == "ssh-rsa") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  const char* group = t == "ecdsa-sha2-nistp256"   ? "P-256"
                      : t == "ecdsa-sha2-nistp384" ? "P-384"
                                                   : "P-521";
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
}

inline std::unique_ptr<Signer> NewSigner(const KeySpec& spec) {
  auto signer = NewSignerFromKey(GenerateKey(spec));
  EXPECT_TRUE(signer.ok()) << (signer ? "" : signer.error().message);
  return signer ? std::move(*signer) : nullptr;
}

inline std::string TestName(const ::testing::TestParamInfo<KeySpec>& info) {
  return info.param.name;
}

}  // namespace vkt::ssh::testing
