#pragma once
// A client's settings: who logs in with which keys, how the server is checked, which algorithms
// are offered; and what a key exchange chose from them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_key_callback.h"
#include "keys.h"

namespace vkt::ssh {

// Algorithm names in order of preference; an empty list means the defaults, fastest first.
struct AlgorithmConfig {
  std::vector<std::string> kex;
  std::vector<std::string> hostKey;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;

  // Every empty list given the defaults, and names this engine does not implement dropped from
  // the others (which may leave one empty).
  AlgorithmConfig WithDefaults() const;
};

// What a key exchange chose; the MACs are empty for ciphers that authenticate by themselves.
struct Negotiated {
  std::string kex, hostKey, cipherIn, cipherOut, macIn, macOut;
  bool strictKex = false;
};

// Receives a server's banner text exactly as sent.
using BannerCallback = std::function<void(const std::string& message)>;

struct ClientConfig {
  std::string user;
  // Public-key authentication, tried in order. A signer whose public key is a certificate
  // presents the certificate.
  std::vector<std::shared_ptr<const Signer>> signers;
  HostKeyCallback hostKeyCallback;  // required
  BannerCallback bannerCallback;    // optional
  AlgorithmConfig algorithms;
  std::string clientVersion;  // empty: the engine's identification string
  uint64_t rekeyBytes = 0;    // 0: the RFC 4344 amount for the negotiated cipher
};

}  // namespace vkt::ssh
