/*
 * Settles which algorithms a client offers, by filtering each of its four name lists against what
 * the engine's own tables list.
 */
#include "config.h"

#include <algorithm>

#include "internal/cipher.h"
#include "internal/kex.h"

namespace vkt::ssh {
namespace {

// The defaults are everything the engine implements.
std::vector<std::string> Known(const std::vector<std::string>& names,
                               const std::vector<std::string>& defaults) {
  if (names.empty()) return defaults;
  std::vector<std::string> known;
  // Walking the caller's list, not the defaults, keeps the caller's order of preference; a name
  // given twice stays twice.
  for (const auto& n : names) {
    if (std::find(defaults.begin(), defaults.end(), n) != defaults.end()) known.push_back(n);
  }
  return known;
}

}  // namespace

AlgorithmConfig AlgorithmConfig::WithDefaults() const {
  return {Known(kex, DefaultKexAlgorithms()), Known(hostKey, DefaultHostKeyAlgorithms()),
          Known(ciphers, DefaultCiphers()), Known(macs, DefaultMacs())};
}

}  // namespace vkt::ssh
